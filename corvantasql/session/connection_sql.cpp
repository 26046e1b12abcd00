// The connection's operations for the generic SQL layer: statements,
// requests with and without rows, value checks and the ping.
// Each runs through a statement made for it, so this file reaches up to
// the request's statement.
#include "corvantasql/session/connection.h"

#include "corvantasql/base/log.h"
#include "corvantasql/request/statement.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Writes a connection operation's enter and leave lines, both placed at the
// operation that opened the scope.
class SqlTraceScope {
 public:
  // The default for loc is evaluated where the scope is constructed, which is what gives the log
  // lines the operation's place instead of this constructor's.
  SqlTraceScope(const corvantaConnection& con, std::string_view sLabel, std::string_view sSQL = {}, bool bSQL = false,
             const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_con(con), m_bOn(con.hasTraceLog()), m_sLabel(sLabel), m_loc(loc) {
    // The suffix is built once and owned, so the leave line does not need the SQL text any more.
    if (m_bOn) m_sSuffix = bSQL ? plat::Sprintf(" sql=%v", sSQL) : std::string();
    if (m_bOn) traceLog(plat::Sprintf("> enter %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
  }
  ~SqlTraceScope() {
    if (m_bOn) traceLog(plat::Sprintf("< leave %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
  }
  // A copy would write the leave line a second time.
  SqlTraceScope(const SqlTraceScope&) = delete;
  SqlTraceScope& operator=(const SqlTraceScope&) = delete;

 private:
  // The destructor still prints the connection, so it must outlive the scope.
  const corvantaConnection& m_con;
  // Read once at the start: switching the trace log during an operation cannot leave an enter line
  // without its leave line.
  bool m_bOn;
  // Only a view, so the label must outlive the scope; the operations below pass literals.
  std::string_view m_sLabel;
  std::string m_sSuffix;
  plat::SourceLocation m_loc;
};

}  // namespace

// Works as PrepareContext does, but with the background context, so the caller has no context to
// cancel the statement with.
plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaConnection::Prepare(std::string_view sRequestText) {
  SqlTraceScope t(*this, "Conn.Prepare");
  if (!m_socket) return {nullptr, makeDriverError(Error(), "Connection is closed")};
  return {newCorvantaStatement(this, plat::Background(), sRequestText), Error()};
}

plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaConnection::PrepareContext(
    const plat::Context& ctx, std::string_view sRequestText) {
  SqlTraceScope t(*this, "ConnPrepareContext.PrepareContext");
  if (!m_socket) return {nullptr, makeDriverError(Error(), "Connection is closed")};
  return {newCorvantaStatement(this, ctx, sRequestText), Error()};
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> corvantaConnection::ExecContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  SqlTraceScope t(*this, "ExecerContext.ExecContext");
  // Checked before a statement is made, so a closed session gives a null result with an error.
  if (!m_socket) return {nullptr, makeDriverError(Error(), "Connection is closed")};
  return newCorvantaStatement(this, ctx, sRequestText)->ExecContext(ctx, args);
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> corvantaConnection::QueryContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  SqlTraceScope t(*this, "Conn.QueryContext", sRequestText, true);
  if (!m_socket) return {nullptr, makeDriverError(Error(), "Connection is closed")};
  // The statement is a temporary of this expression; the rows it returns are what the caller
  // keeps.
  return newCorvantaStatement(this, ctx, sRequestText)->QueryContext(ctx, args);
}

// Accepts any value while the session has a socket and leaves nv unchanged; the type is only
// logged.
Error corvantaConnection::CheckNamedValue(plat::NamedValue& nv) {
  SqlTraceScope t(*this, "NamedValueChecker.CheckNamedValue");
  if (!m_socket) return makeDriverError(Error(), "Connection is closed");
  if (hasDebugLog()) debugLog(plat::Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", nv.nOrdinal, plat::sqlTypeName(nv.value)));
  return Error();
}

// The ping is a real request run through executeSessionCommand and ExecContext, so whatever error
// that request meets is the ping's result.
Error corvantaConnection::Ping(const plat::Context& ctx) {
  SqlTraceScope t(*this, "Pinger.Ping");
  if (!m_socket) return makeDriverError(Error(), "Connection is closed");
  return executeSessionCommand(ctx, "{fn corvanta_bypass_tx_commands}--ping");
}

// Fails whether the session is open or closed, and ignores its arguments; QueryContext is the
// working call.
Error corvantaConnection::Query(std::string_view, std::span<plat::NamedValue>) {
  SqlTraceScope t(*this, "Queryer.Query");
  return makeDriverError(Error(), "Deprecated method driver.Queryer.Query");
}

// Runs the text without arguments and keeps only the error, dropping the result. The socket check
// is left to ExecContext.
Error corvantaConnection::executeSessionCommand(const plat::Context& ctx, std::string_view sRequestText) {
  SqlTraceScope t(*this, "executeSessionCommand", sRequestText, true);
  return ExecContext(ctx, sRequestText, {}).err;
}

}  // namespace corvantasql
