// The statement and result facade between the generic SQL layer and the
// driver's request path.
#include "corvantasql/request/statement.h"

#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// A statement built without newCorvantaStatement may have no connection, so m_con is tested before
// it is used. Callers read the answer once per call, so one value decides both their enter and
// leave lines.
bool traceOn(const corvantaStatement& stmt) { return stmt.m_con && stmt.m_con->hasTraceLog(); }

// A request that failed after it registered its rows leaves the registry:
// the layer drops the rows, and nobody would ever close them.
void forgetFailedRows(const std::shared_ptr<CorvantaRows>& rows) {
  // Rows may be null here, as a request can fail before its rows object exists.
  if (rows) unregisterCorvantaRows(*rows);
}

}  // namespace

// Only the values after the first get a space ahead of them: unnamed values 7 and 8 with ordinals
// 1 and 2 give "[{ 1 7} { 2 8}]", and no values give "[]".
std::string bindValuesText(std::span<plat::NamedValue> args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += plat::Sprintf("{%v %v %v}", args[i].sName, args[i].nOrdinal, args[i].value);
  }
  s += ']';
  return s;
}

std::string corvantaStatement::String() const {
  return statementText(m_con.get(), static_cast<const void*>(this), m_sRequestText);
}

void formatValue(std::string& out, const corvantaStatement& stmt, char) { out += stmt.String(); }

// A null statement clears all three fields, so the rows then hold neither a session nor a
// statement.
void setRowsStatement(CorvantaRows& rows, std::shared_ptr<corvantaStatement> stmt) {
  rows.m_con = stmt ? stmt->m_con : nullptr;
  rows.m_sRequestText = stmt ? stmt->m_sRequestText : std::string();
  // The move comes last because the two lines above still read stmt.
  rows.m_stmtKeepAlive = std::move(stmt);
}

std::shared_ptr<corvantaStatement> newCorvantaStatement(std::shared_ptr<corvantaConnection> con,
                                                        const plat::Context&, std::string_view sRequestText) {
  // Read before con is moved into the statement below. After that move con is empty, which is why
  // the leave line prints the statement instead.
  const bool bTrace = con && con->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter newCorvantaStatement %v", *con));
  // Shared ownership is what lets QueryContext and ExecContext find their own shared pointer
  // through weak_from_this.
  auto stmt = std::make_shared<corvantaStatement>();
  stmt->m_con = std::move(con);
  stmt->m_sRequestText = std::string(sRequestText);
  if (bTrace) traceLog(plat::Logf("< leave newCorvantaStatement %v", *stmt));
  return stmt;
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> corvantaStatement::QueryContext(
    const plat::Context& ctx, std::span<plat::NamedValue> args) {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter Stmt.QueryContext %v bind=%v", *this, bindValuesText(args)));
  // The lock gives null for a statement no shared_ptr owns, where shared_from_this would throw.
  // The request needs this pointer because its rows keep the statement alive.
  std::shared_ptr<corvantaStatement> self = weak_from_this().lock();
  if (!self) return {nullptr, Error::New("a statement runs requests only when newCorvantaStatement made it")};
  // On success the rows are returned open, for the caller to read and close; compare
  // newCorvantaResult, which closes them itself.
  auto [rows, err] = newCorvantaRows(self, ctx, args, true);
  if (err) forgetFailedRows(rows);
  if (bTrace) traceLog(plat::Logf("< leave Stmt.QueryContext %v", *this));
  return {std::move(rows), err};
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> corvantaStatement::ExecContext(
    const plat::Context& ctx, std::span<plat::NamedValue> args) {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter Stmt.ExecContext %v bind=%v", *this, bindValuesText(args)));
  std::shared_ptr<corvantaStatement> self = weak_from_this().lock();
  if (!self) return {nullptr, Error::New("a statement runs requests only when newCorvantaStatement made it")};
  // No registry clean-up is needed here, since newCorvantaResult does it for a failed request.
  auto [res, err] = newCorvantaResult(self, ctx, args);
  if (bTrace) traceLog(plat::Logf("< leave Stmt.ExecContext %v", *this));
  return {std::move(res), err};
}

int corvantaStatement::NumInput() {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter Stmt.NumInput %v", *this));
  if (bTrace) traceLog(plat::Logf("< leave Stmt.NumInput %v", *this));
  return -1;
}

plat::Error corvantaStatement::Close() {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter Stmt.Close %v", *this));
  if (bTrace) traceLog(plat::Logf("< leave Stmt.Close %v", *this));
  return Error();
}

plat::Error corvantaStatement::Query(std::span<plat::NamedValue>) {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter Stmt.Query %v", *this));
  // Both branches carry the same text; the connection builds the error when there is one.
  Error err = m_con ? m_con->makeDriverError(Error(), "Deprecated method driver.Stmt.Query")
                    : Error::New("Deprecated method driver.Stmt.Query");
  if (bTrace) traceLog(plat::Logf("< leave Stmt.Query %v", *this));
  return err;
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> corvantaStatement::Exec(std::span<plat::NamedValue> args) {
  return ExecContext(plat::Background(), args);
}

std::string corvantaResult::String() const {
  // A result has no rows when its request failed before making them, and the leave line of
  // newCorvantaResult still prints it.
  std::string sRows = m_rows ? m_rows->String() : std::string("<nil>");
  return plat::Sprintf("%v res=%p", sRows, static_cast<const void*>(this));
}

void formatValue(std::string& out, const corvantaResult& res, char) { out += res.String(); }

// The statement must not be null, as it is dereferenced at once. The result is made before the
// request runs, so the caller gets one back on failure too.
plat::Result<std::shared_ptr<corvantaResult>> newCorvantaResult(const std::shared_ptr<corvantaStatement>& stmt,
                                                                const plat::Context& ctx,
                                                                std::span<plat::NamedValue> args) {
  const bool bTrace = traceOn(*stmt);
  if (bTrace) traceLog(plat::Logf("> enter newCorvantaResult %v bind=%v", *stmt, bindValuesText(args)));
  auto res = std::make_shared<corvantaResult>();
  auto [rows, err] = newCorvantaRows(stmt, ctx, args, false);
  // Stored before the error is looked at, so that a failed request's rows, if there are any, stay
  // reachable through the result.
  res->m_rows = rows;
  // Success without rows is turned into an error, so the last branch below can dereference rows
  // without a test of its own.
  if (!err && !rows) err = Error::New("the request gave no rows object");
  if (err) {
    forgetFailedRows(rows);
  } else if (!rows->m_bSendOnly) {
    // The response is not read any further: closing ends the request on the
    // database unless its spool is already freed. Part of the host's call,
    // by one deadline for the whole close.
    err = rows->Close(plat::cleanUpDeadline(ctx, rows->con().m_durAbortReplyTimeout));
  }
  if (bTrace) traceLog(plat::Logf("< leave newCorvantaResult %v", *res));
  return {std::move(res), err};
}

plat::Result<int64_t> corvantaResult::RowsAffected() {
  const bool bTrace = m_rows && m_rows->m_con && m_rows->m_con->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter Result.RowsAffected %v", *this));
  // Taken from memory without asking the database, so it works after the rows are closed. Without
  // rows the count is 0, and no error is given in either case.
  const int64_t n = m_rows ? int64_t(m_rows->m_uActivityCount) : 0;
  if (bTrace) traceLog(plat::Logf("< leave Result.RowsAffected %v", *this));
  return {n, Error()};
}

plat::Result<int64_t> corvantaResult::LastInsertId() {
  // con() is called only once m_con is known to be set; otherwise a plain error with the same text
  // is returned.
  if (m_rows && m_rows->m_con) {
    return {0, m_rows->con().makeDriverError(Error(), "LastInsertId is not supported")};
  }
  return {0, Error::New("LastInsertId is not supported")};
}

}  // namespace corvantasql
