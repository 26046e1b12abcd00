// Config Response bodies: the fixed part with its counted lists, then the
// items. Any bytes must give a record or a malformed-parcel error, never a
// read past the bytes; the lists hold exactly the counted entries; a
// refused body leaves an empty record.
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
  plat::Result<config> r = parseConfigResponse(con, ab);
  const config& c = r.value;
  if (r.err) {
    check(r.err.text().find("] [Corvanta SQL Driver] Malformed PCLCONFIGRESP parcel: ") != std::string::npos);
    check(c.M_aVProcs.empty() && c.M_auAMPNumbers.empty() && c.M_aCharsets.empty() && c.M_uFirstSessionNumber == 0);
  } else {
    check(c.M_aVProcs.size() == c.M_uIFPCount);
    check(c.M_auAMPNumbers.size() == c.M_uAMPCount);
    check(c.M_aCharsets.size() == c.M_uCharsetCount);
    // The fixed part alone takes 20 bytes and 4, 2 and 32 per entry.
    check(nSize >= 20 + 4 * size_t(c.M_uIFPCount) + 2 * size_t(c.M_uAMPCount) + 32 * size_t(c.M_uCharsetCount));
    check(c.M_sInDoubtSessionsExist.size() == 1 || c.M_sInDoubtSessionsExist.size() == 2);
    for (const charset& cs : c.M_aCharsets) check(cs.M_sCharsetName.size() <= 30);
    check(c.M_sVellumVersion.size() <= 30 && c.M_sDatabaseVersion.size() <= 32);
  }
  // The JSON form of a decoded record (texts from the wire included) can
  // always be written; it is slow enough to keep to the decoded ones.
  if (!r.err) check(!toJSON(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).empty());
  return 0;
}
