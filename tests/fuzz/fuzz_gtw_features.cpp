// Gateway configuration parcels from their header on: the feature flag and
// the features. Any bytes must give a record or a malformed-parcel error,
// never a read past the bytes or past the parcel's declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvantasql/wire/config_exchange.h"
#include "corvantasql/session/connection.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  const std::vector<uint8_t> ab(pData, pData + nSize);
  plat::Result<gtwConfig> r = parseGtwConfig(con, ab);
  const gtwConfig& g = r.value;
  if (r.err) {
    check(r.err.text().find("] [Corvanta SQL Driver] Malformed ") != std::string::npos);
    check(g.m_abyQXGSSVersion.empty() && !g.M_bSupportsTLS && g.M_sOIDCScope.empty());
  } else {
    check(g.m_abyQXGSSVersion.empty() || g.m_abyQXGSSVersion.size() == 4);
    check(g.M_sQXGSSVersion.empty() == g.m_abyQXGSSVersion.empty());
    check(g.M_sIdentityProviderClientID.size() + g.M_sIdentityProviderURL.size() + g.M_sOIDCScope.size() <= nSize);
    if (!g.M_bSupportsTLS) check(g.isLegacyPortAvailable() && !g.isHTTPSPortAvailable());
  }
  check(!toJSON(g).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).empty());
  return 0;
}
