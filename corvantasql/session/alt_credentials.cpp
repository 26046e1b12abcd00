// Alternative credentials: the browser logon. It needs a piece the driver
// does not have yet (the identity provider's flow), so it answers with a
// clear error. Encrypted passwords are in encrypted_password.cpp.
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

Error corvantaConnection::browserAuth() {
  if (hasTraceLog()) traceLog(plat::Sprintf("> enter browserAuth %v", String()));
  Error err = makeDriverError(Error(), "The browser logon mechanism BROWSER is not available in this version of the "
                                       "driver");
  if (hasTraceLog()) traceLog(plat::Sprintf("< leave browserAuth %v", String()));
  return err;
}

}  // namespace corvantasql
