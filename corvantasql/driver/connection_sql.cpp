// The connection's operations for the generic SQL layer: statements,
// requests with and without rows, value checks and the ping. Each runs
// through a statement made for it; the connection reaches them through the
// table installed here (session/sql_operations.h).
#include "corvantasql/driver/connection_sql.h"

#include "corvantasql/base/log.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/sql_operations.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Writes a connection operation's enter and leave lines, both placed at the
// operation that opened the scope.
class SqlTraceScope {
 public:
  // Both lines name the caller because the default loc is evaluated where the scope is declared.
  // The label is kept as a view, so it must outlive the scope, as the string literals passed below
  // do.
  SqlTraceScope(const corvantaConnection& con, std::string_view sLabel, std::string_view sSQL = {}, bool bSQL = false,
             const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_con(con), m_bOn(con.hasTraceLog()), m_sLabel(sLabel), m_loc(loc) {
    // The request text is formatted into an owned string, and only when tracing is on. bSQL, not
    // an empty sSQL, decides whether the suffix appears, so an empty request passed with true
    // still logs " sql=".
    if (m_bOn) m_sSuffix = bSQL ? plat::Sprintf(" sql=%v", sSQL) : std::string();
    if (m_bOn) traceLog(plat::Sprintf("> enter %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
  }
  ~SqlTraceScope() {
    // Uses the flag read at entry, so an enter line gets its leave line even if the trace setting
    // changes in between. The connection is formatted again here and shows its state after the
    // operation.
    if (m_bOn) traceLog(plat::Sprintf("< leave %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
  }
  // A copy would write a second leave line when destroyed.
  SqlTraceScope(const SqlTraceScope&) = delete;
  SqlTraceScope& operator=(const SqlTraceScope&) = delete;

 private:
  const corvantaConnection& m_con;
  bool m_bOn;
  std::string_view m_sLabel;
  std::string m_sSuffix;
  plat::SourceLocation m_loc;
};

// Holds no state of its own, so one instance can serve every connection. Each operation takes the
// connection as an argument and opens a trace scope first, so early returns are traced too.
class driverConnectionSql : public connectionSqlOperations {
 public:
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> prepare(corvantaConnection& con,
                                                             std::string_view sRequestText) override {
    SqlTraceScope t(con, "Conn.Prepare");
    // Checked before a statement is made, so a closed connection fails here.
    if (!con.m_socket) return {nullptr, con.closedConnectionError()};
    // Without a context from the caller, the statement gets the background one, which carries no
    // deadline or cancellation.
    return {newCorvantaStatement(&con, plat::Background(), sRequestText), Error()};
  }

  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> prepareContext(corvantaConnection& con, const plat::Context& ctx,
                                                                    std::string_view sRequestText) override {
    SqlTraceScope t(con, "ConnPrepareContext.PrepareContext");
    if (!con.m_socket) return {nullptr, con.closedConnectionError()};
    return {newCorvantaStatement(&con, ctx, sRequestText), Error()};
  }

  plat::Result<std::shared_ptr<plat::SqlDriverResult>> execContext(corvantaConnection& con, const plat::Context& ctx,
                                                                   std::string_view sRequestText,
                                                                   std::span<plat::NamedValue> args) override {
    SqlTraceScope t(con, "ExecerContext.ExecContext");
    if (!con.m_socket) return {nullptr, con.closedConnectionError()};
    // The statement is a temporary that lives until this return expression has been evaluated; no
    // handle to it is kept here.
    return newCorvantaStatement(&con, ctx, sRequestText)->ExecContext(ctx, args);
  }

  plat::Result<std::shared_ptr<plat::SqlDriverRows>> queryContext(corvantaConnection& con, const plat::Context& ctx,
                                                                  std::string_view sRequestText,
                                                                  std::span<plat::NamedValue> args) override {
    SqlTraceScope t(con, "Conn.QueryContext", sRequestText, true);
    if (!con.m_socket) return {nullptr, con.closedConnectionError()};
    return newCorvantaStatement(&con, ctx, sRequestText)->QueryContext(ctx, args);
  }

  Error checkNamedValue(corvantaConnection& con, plat::NamedValue& nv) override {
    SqlTraceScope t(con, "NamedValueChecker.CheckNamedValue");
    if (!con.m_socket) return con.closedConnectionError();
    if (con.hasDebugLog()) {
      // Logs the position and type name, leaving the bound value out of the log.
      debugLog(plat::Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", nv.nOrdinal, plat::sqlTypeName(nv.value)));
    }
    return Error();
  }

  Error ping(corvantaConnection& con, const plat::Context& ctx) override {
    SqlTraceScope t(con, "Pinger.Ping");
    if (!con.m_socket) return con.closedConnectionError();
    // The text holds only an escape function and a SQL comment. The ping succeeds when this
    // command returns no error.
    return con.executeSessionCommand(ctx, "{fn corvanta_bypass_tx_commands}--ping");
  }

  Error query(corvantaConnection& con, std::string_view, std::span<plat::NamedValue>) override {
    SqlTraceScope t(con, "Queryer.Query");
    // Fails whether or not there is a socket, so the socket is not checked.
    return con.makeDriverError(Error(), "Deprecated method driver.Queryer.Query");
  }

  Error executeSessionCommand(corvantaConnection& con, const plat::Context& ctx,
                              std::string_view sRequestText) override {
    SqlTraceScope t(con, "executeSessionCommand", sRequestText, true);
    // Only the error is passed on; whatever result the command gives is dropped.
    return con.ExecContext(ctx, sRequestText, {}).err;
  }
};

}  // namespace

void installConnectionSql() {
  // Built on the first call and kept until the process exits, so the installed pointer stays
  // valid. A repeated call installs the same pointer again.
  static driverConnectionSql s_operations;
  setConnectionSqlOperations(&s_operations);
}

}  // namespace corvantasql
