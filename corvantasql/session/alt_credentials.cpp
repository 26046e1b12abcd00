// Alternative credentials: encrypted passwords and the browser logon. Both
// need pieces the driver does not have yet (the decryption of the key and
// value files, the identity provider's flow), so they answer what they can:
// a plain text passes unchanged, everything else is a clear error.
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

plat::Result<std::string> corvantaConnection::DecryptPass(std::string_view sText, bool) const {
  if (sText.find("ENCRYPTED_PASSWORD(") == std::string_view::npos) return {std::string(sText), Error()};
  return {{}, makeDriverError(Error(), "Encrypted passwords are not available in this version of the driver")};
}

Error corvantaConnection::browserAuth() {
  if (hasTraceLog()) traceLog(plat::Sprintf("> enter browserAuth %v", String()));
  Error err = makeDriverError(Error(), "The browser logon mechanism BROWSER is not available in this version of the "
                                       "driver");
  if (hasTraceLog()) traceLog(plat::Sprintf("< leave browserAuth %v", String()));
  return err;
}

}  // namespace corvantasql
