// The connection's operations for the generic SQL layer, as the driver
// runs them: through a statement of the request made for each.
#pragma once

namespace corvantasql {

// Installs the table of them for the process (session/sql_operations.h);
// registerCorvantaDriver, and so the library's start-up, calls it. Calling
// it again does nothing.
void installConnectionSql();

}  // namespace corvantasql
