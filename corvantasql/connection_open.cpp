// Opening a session (discovery, connect, configuration exchange, logon) is
// not built yet; until it is, every open fails with a clear error. The
// definition is weak so that tests of the driver above it can put a
// stand-in in its place.
#include "corvantasql/connection.h"

namespace corvantasql {

[[gnu::weak]] plat::Result<std::unique_ptr<corvantaConnection>> newCorvantaConnection(const ConParams&) {
  return {nullptr, formatError(Error(), "Opening a session is not built yet")};
}

}  // namespace corvantasql
