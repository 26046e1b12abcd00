// Any connection-parameter text must give a record or an error, never a
// crash or a hang. A record that parses must also open an extra session:
// its delegated parameters, written back as JSON, parse again to the same
// delegated parameters.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "corvantasql/session/conparams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view sJSON(reinterpret_cast<const char*>(pData), nSize);
  plat::Result<corvantasql::ConParams> r = corvantasql::ParseConParams(sJSON);
  if (r.err) {
    if (r.err.text().empty()) __builtin_trap();
    return 0;
  }
  (void)r.value.logText();
  auto mapDelegated = r.value.getDelegatedConParams();
  plat::Result<corvantasql::ConParams> extra = corvantasql::ParseConParams(nlohmann::json(mapDelegated).dump());
  if (extra.err || extra.value.getDelegatedConParams() != mapDelegated) __builtin_trap();
  return 0;
}
