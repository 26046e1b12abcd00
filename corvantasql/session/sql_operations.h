// The generic SQL layer's operations of a connection: preparing, running
// requests with and without rows, checking a bound value, the ping and the
// session commands. Each runs through a statement of the request's own,
// rooms above the session, so the connection hands each over to a table
// of them installed once per process by the driver's start-up
// (driver/connection_sql.h). Until one is installed, each fails with a
// driver error that says so and sends nothing.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection;

// One function for each of corvantaConnection's operations of the same
// name (connection.h says what each does).
class connectionSqlOperations {
 public:
  virtual ~connectionSqlOperations() = default;
  virtual plat::Result<std::shared_ptr<plat::SqlDriverStmt>> prepare(corvantaConnection& con,
                                                                     std::string_view sRequestText) = 0;
  virtual plat::Result<std::shared_ptr<plat::SqlDriverStmt>> prepareContext(corvantaConnection& con,
                                                                            const plat::Context& ctx,
                                                                            std::string_view sRequestText) = 0;
  virtual plat::Result<std::shared_ptr<plat::SqlDriverResult>> execContext(corvantaConnection& con,
                                                                           const plat::Context& ctx,
                                                                           std::string_view sRequestText,
                                                                           std::span<plat::NamedValue> args) = 0;
  virtual plat::Result<std::shared_ptr<plat::SqlDriverRows>> queryContext(corvantaConnection& con,
                                                                          const plat::Context& ctx,
                                                                          std::string_view sRequestText,
                                                                          std::span<plat::NamedValue> args) = 0;
  virtual plat::Error checkNamedValue(corvantaConnection& con, plat::NamedValue& nv) = 0;
  virtual plat::Error ping(corvantaConnection& con, const plat::Context& ctx) = 0;
  virtual plat::Error query(corvantaConnection& con, std::string_view sRequestText,
                            std::span<plat::NamedValue> args) = 0;
  virtual plat::Error executeSessionCommand(corvantaConnection& con, const plat::Context& ctx,
                                            std::string_view sRequestText) = 0;
};

// The installed table (nullptr while none is), and its installation, which
// returns the one replaced. Not owned here: it must outlive every
// connection that uses it.
connectionSqlOperations* getConnectionSqlOperations();
connectionSqlOperations* setConnectionSqlOperations(connectionSqlOperations* p);

}  // namespace corvantasql
