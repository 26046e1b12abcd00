// The driver's own requests on a session, each through a statement made
// for it.
#include "corvantasql/request/session_requests.h"

#include "corvantasql/request/statement.h"
#include "corvantasql/session/connection.h"

namespace corvantasql {

// Whether tracing is on is read once and kept, so the enter and leave lines come as a pair even if
// it changes in between. The connection and the label's characters are only referred to and must
// outlive the scope.
sqlTraceScope::sqlTraceScope(const corvantaConnection& con, std::string_view sLabel, std::string_view sSQL, bool bSQL,
                             const plat::SourceLocation& loc)
    : m_con(con), m_bOn(con.hasTraceLog()), m_sLabel(sLabel), m_loc(loc) {
  if (!m_bOn) return;
  // Built only when tracing is on, and kept as a string of its own because the destructor prints
  // it again.
  if (bSQL) m_sSuffix = plat::Sprintf(" sql=%v", sSQL);
  traceLog(plat::Logf("> enter %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
}

sqlTraceScope::~sqlTraceScope() {
  if (m_bOn) traceLog(plat::Logf("< leave %v %v%v", m_sLabel, m_con, m_sSuffix), m_loc);
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> execOnSession(const std::shared_ptr<corvantaConnection>& con,
                                                                   const plat::Context& ctx,
                                                                   std::string_view sRequestText,
                                                                   std::span<plat::NamedValue> args) {
  sqlTraceScope t(*con, "ExecerContext.ExecContext");
  // Checked with the trace scope already open, so a refused request still leaves both its lines;
  // con itself must not be null, as it is dereferenced above.
  if (!con->m_socket) return {nullptr, con->closedConnectionError()};
  return newCorvantaStatement(con, ctx, sRequestText)->ExecContext(ctx, args);
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> queryOnSession(const std::shared_ptr<corvantaConnection>& con,
                                                                  const plat::Context& ctx,
                                                                  std::string_view sRequestText,
                                                                  std::span<plat::NamedValue> args) {
  sqlTraceScope t(*con, "Conn.QueryContext", sRequestText, true);
  if (!con->m_socket) return {nullptr, con->closedConnectionError()};
  return newCorvantaStatement(con, ctx, sRequestText)->QueryContext(ctx, args);
}

plat::Error executeSessionCommand(const std::shared_ptr<corvantaConnection>& con, const plat::Context& ctx,
                                  std::string_view sRequestText) {
  // With tracing on, a command writes two nested pairs of lines: this outer one carries the SQL
  // text, the inner one from execOnSession does not. The closed-socket check is left to that call.
  sqlTraceScope t(*con, "executeSessionCommand", sRequestText, true);
  return execOnSession(con, ctx, sRequestText, {}).err;
}

}  // namespace corvantasql
