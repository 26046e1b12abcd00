// Encrypted passwords: the decryption of the key and value files is not in
// the driver yet, so a plain text passes unchanged and a reference is a
// clear error.
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

plat::Result<std::string> corvantaConnection::DecryptPass(std::string_view sText, bool) const {
  if (sText.find("ENCRYPTED_PASSWORD(") == std::string_view::npos) return {std::string(sText), Error()};
  return {{}, makeDriverError(Error(), "Encrypted passwords are not available in this version of the driver")};
}

}  // namespace corvantasql
