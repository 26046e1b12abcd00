// Closing a session. A closed connection has nothing to do; ending a live
// session (its bulk jobs, the Logoff, the security context) comes with the
// logon work, and until then such a close fails with a clear error and
// leaves the session as it is.
#include "corvantasql/connection.h"

#include "corvantasql/log.h"
#include "platform/format.h"

namespace corvantasql {

Error corvantaConnection::Close() {
  if (hasTraceLog()) traceLog(plat::Sprintf("> enter Conn.Close %v", *this));
  Error err;
  if (!m_socket) {
    if (hasDebugLog()) debugLog(plat::Sprintf("Conn.Close: Socket is already closed %v", *this));
  } else {
    err = makeDriverError(Error(), "Closing a session is not built yet");
  }
  if (hasTraceLog()) traceLog(plat::Sprintf("< leave Conn.Close %v", *this));
  return err;
}

}  // namespace corvantasql
