// The generic SQL layer's operations of a connection, each run on the
// session the connection owns.
#include "corvantasql/driver/driver_connection.h"

#include "corvantasql/base/log.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "platform/format.h"

namespace corvantasql {

// The session must not be null: the operations below dereference it without a check.
corvantaDriverConnection::corvantaDriverConnection(std::shared_ptr<corvantaConnection> session)
    : m_session(std::move(session)) {}

plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaDriverConnection::Prepare(std::string_view sRequestText) {
  sqlTraceScope t(*m_session, "Conn.Prepare");
  // Comes after the trace scope is opened, so a refused call still writes its enter and leave
  // lines.
  if (!m_session->m_socket) return {nullptr, m_session->closedConnectionError()};
  // Passes the shared pointer itself rather than a reference to the session, which lets the
  // statement share ownership.
  return {newCorvantaStatement(m_session, plat::Background(), sRequestText), Error()};
}

plat::Result<std::shared_ptr<plat::SqlDriverStmt>> corvantaDriverConnection::PrepareContext(
    const plat::Context& ctx, std::string_view sRequestText) {
  sqlTraceScope t(*m_session, "ConnPrepareContext.PrepareContext");
  if (!m_session->m_socket) return {nullptr, m_session->closedConnectionError()};
  return {newCorvantaStatement(m_session, ctx, sRequestText), Error()};
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> corvantaDriverConnection::ExecContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  // No trace scope or socket check here, unlike in Prepare; the whole call is handed to
  // execOnSession.
  return execOnSession(m_session, ctx, sRequestText, args);
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> corvantaDriverConnection::QueryContext(
    const plat::Context& ctx, std::string_view sRequestText, std::span<plat::NamedValue> args) {
  return queryOnSession(m_session, ctx, sRequestText, args);
}

plat::Error corvantaDriverConnection::CheckNamedValue(plat::NamedValue& nv) {
  sqlTraceScope t(*m_session, "NamedValueChecker.CheckNamedValue");
  if (!m_session->m_socket) return m_session->closedConnectionError();
  if (m_session->hasDebugLog()) {
    debugLog(plat::Logf("CheckNamedValue: Ordinal=%v TypeOf=%v", nv.nOrdinal, plat::sqlTypeName(nv.value)));
  }
  // The value is left as it came; the only failure this check can report is a missing socket.
  return Error();
}

plat::Error corvantaDriverConnection::Ping(const plat::Context& ctx) {
  sqlTraceScope t(*m_session, "Pinger.Ping");
  if (!m_session->m_socket) return m_session->closedConnectionError();
  return executeSessionCommand(m_session, ctx, "{fn corvanta_bypass_tx_commands}--ping");
}

plat::Error corvantaDriverConnection::Close(const plat::CloseDeadline& by) { return m_session->Close(by); }

// Works in two phases: first the Bulkdrain jobs of all the rows are ended together, then each rows
// object is closed in turn. The answer has one error slot for each entry of aRows, in the same
// order.
std::vector<plat::Error> corvantaDriverConnection::CloseRows(std::span<plat::SqlDriverRows* const> aRows,
                                                             const plat::CloseDeadline& by) {
  std::vector<bulkdrainManager*> aJobs;
  std::vector<size_t> aJobRows;  // the index in aRows of each job's rows
  for (size_t i = 0; i < aRows.size(); ++i) {
    // Rows of another type, or without a Bulkdrain job, are skipped here and only closed in the
    // last loop.
    auto* pRows = dynamic_cast<CorvantaRows*>(aRows[i]);
    if (pRows && pRows->m_bulkdrainManager) {
      // A borrowed pointer: the rows keep owning the job, and they are not closed until the jobs
      // have been ended.
      aJobs.push_back(pRows->m_bulkdrainManager.get());
      aJobRows.push_back(i);
    }
  }
  // Every slot starts without an error, so rows that had no job carry nothing over from the first
  // phase.
  std::vector<plat::Error> aErrors(aRows.size());
  if (!aJobs.empty()) {
    // The jobs get the deadline bounded by the session's abort reply timeout, while the row closes
    // below get the caller's deadline as it is.
    const std::vector<plat::Error> aJobErrors =
        endBulkdrainsBy(*m_session, aJobs, by.bounded(m_session->m_durAbortReplyTimeout));
    // Maps job order back to row order. If rows 0 and 2 of three have jobs, aJobRows is {0, 2} and
    // the second job's error lands in aErrors[2].
    for (size_t k = 0; k < aJobs.size(); ++k) aErrors[aJobRows[k]] = aJobErrors[k];
  }
  // Each job found ended: a rows close ends only its own request now.
  for (size_t i = 0; i < aRows.size(); ++i) aErrors[i] = m_session->chainErrors(aErrors[i], aRows[i]->Close(by));
  // A slot can hold two failures chained together, the job's and that of the rows' own close.
  return aErrors;
}

plat::Error corvantaDriverConnection::Query(std::string_view, std::span<plat::NamedValue>) {
  sqlTraceScope t(*m_session, "Queryer.Query");
  return m_session->makeDriverError(Error(), "Deprecated method driver.Queryer.Query");
}

}  // namespace corvantasql
