// The connection that the generic SQL layer opens through the driver and
// its pool holds: it owns one logged-on session, counted, and runs the
// layer's operations on it. Requests run through statements made for them,
// which hold the session counted, so rows that the layer hands out keep
// the session alive after this connection is gone. Its close ends the
// session, the session's bulk jobs first.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class corvantaConnection;

class corvantaDriverConnection : public plat::SqlDriverConn {
 public:
  explicit corvantaDriverConnection(std::shared_ptr<corvantaConnection> session);

  // The session; never null.
  corvantaConnection& session() const { return *m_session; }
  const std::shared_ptr<corvantaConnection>& sessionPtr() const { return m_session; }

  // Without a socket each of the operations below but Query and Close
  // fails with "Connection is closed" and touches no network.
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> Prepare(std::string_view sRequestText) override;
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> PrepareContext(const plat::Context& ctx,
                                                                    std::string_view sRequestText) override;
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const plat::Context& ctx,
                                                                   std::string_view sRequestText,
                                                                   std::span<plat::NamedValue> args) override;
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const plat::Context& ctx,
                                                                  std::string_view sRequestText,
                                                                  std::span<plat::NamedValue> args) override;
  // Accepts every value unchanged, so lists of rows and CorvantaValue
  // records reach the request as they are.
  plat::Error CheckNamedValue(plat::NamedValue& nv) override;
  // Runs "{fn corvanta_bypass_tx_commands}--ping" as a session command.
  plat::Error Ping(const plat::Context& ctx) override;
  // The session's close (its bulk jobs, its Logoff, its socket).
  plat::Error Close(const plat::CloseDeadline& by) override;
  // The rows a cancel ends: their Bulkdrain jobs end side by side by the
  // one deadline, as a close ends them, before each rows is closed.
  std::vector<plat::Error> CloseRows(std::span<plat::SqlDriverRows* const> aRows,
                                     const plat::CloseDeadline& by) override;
  // The legacy query without a context: always "Deprecated method
  // driver.Queryer.Query".
  plat::Error Query(std::string_view sRequestText, std::span<plat::NamedValue> args);

 private:
  const std::shared_ptr<corvantaConnection> m_session;
};

}  // namespace corvantasql
