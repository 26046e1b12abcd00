// The Bulkfill job's reads of its error tables (the refused rows of one
// execution from error table 1, the duplicate rows of the load from error
// table 2) into the per-request error list, and the dropping of both.
#include <chrono>
#include <limits>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/bulk/bulkfill_error_text.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/database_codes.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Bounds the loop in retryExecuteCreateOrDrop, so a table that stays locked ends in its lock
// time-out error and not in an endless wait.
constexpr int kDropAttempts = 5;
// Limits trace lines only; the list kept for the application holds the whole set of texts.
constexpr size_t kShownTexts = 10;

// The session's expected-and-dropped error code for one command, put back
// afterwards whatever happens.
class droppedErrorCode {
 public:
  // The initializers run before the body, so m_uBefore holds the old code by the time the new one
  // is set. Guards can therefore nest on one connection, each putting back what it found.
  droppedErrorCode(corvantaConnection& con, uint16_t uCode) : m_con(con), m_uBefore(con.m_uDroppedErrorCode) {
    con.m_uDroppedErrorCode = uCode;
  }
  ~droppedErrorCode() { m_con.m_uDroppedErrorCode = m_uBefore; }
  // A copy would put the old code back a second time, perhaps over a code set since then.
  droppedErrorCode(const droppedErrorCode&) = delete;
  droppedErrorCode& operator=(const droppedErrorCode&) = delete;

 private:
  // A reference, so the connection must outlive the guard.
  corvantaConnection& m_con;
  uint16_t m_uBefore;
};

// Joins the texts with single spaces inside brackets. Of 12 texts the first 10 appear, with
// nothing to mark the two left out; an empty list gives "[]".
std::string firstTexts(const std::vector<std::string>& a) {
  std::string s = "[";
  for (size_t i = 0; i < a.size() && i < kShownTexts; ++i) s += (i ? " " : "") + a[i];
  return s + "]";
}

// Runs a query and reads each of its rows into a list of plain values
// with fn; fn's error ends the read. The close's error follows a fetch
// error, and is the result on its own after a clean read; the rows close
// by `by`.
template <typename F>
Error readRows(corvantaConnection& con, const plat::Context& ctx, const plat::CloseDeadline& by,
               const std::string& sQuery, F fn, std::vector<std::string>* pasColumns = nullptr) {
  // shared_from_this needs a connection that a shared_ptr already owns.
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(con.shared_from_this(), ctx, sQuery, {});
  if (rows.err) return rows.err;
  // A missing rows object without an error is turned into one here, because the lines below
  // dereference it.
  if (!rows.value) return con.makeDriverError(Error(), "The query gave no rows: %v", sQuery);
  const std::vector<std::string> asColumns = rows.value->Columns();
  if (pasColumns) *pasColumns = asColumns;
  // One buffer serves the whole read, so fn must copy whatever it wants to keep beyond its own
  // call.
  std::vector<plat::SqlValue> aRow(asColumns.size());
  for (;;) {
    Error err = rows.value->Next(aRow);
    // End of data is the normal way out and is tested first, so that it reaches the plain Close
    // below and is not chained as a fault.
    if (err.is(ErrEndOfData())) break;
    if (!err) err = fn(aRow, asColumns);
    if (err) return con.chainErrors(err, rows.value->Close(by));
  }
  return rows.value->Close(by);
}

// Widens the integer types a driver value may hold to one type. Any other type, a NULL included,
// gives no value, which the callers report as a count that is not a number.
std::optional<int64_t> int64Of(const plat::SqlValue& v) {
  if (auto p = v.getIf<int64_t>()) return *p;
  if (auto p = v.getIf<int32_t>()) return *p;
  if (auto p = v.getIf<int16_t>()) return *p;
  if (auto p = v.getIf<int8_t>()) return *p;
  // An unsigned value above the int64_t maximum would turn negative in the cast, so it gives no
  // value instead.
  if (auto p = v.getIf<uint64_t>(); p && *p <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(*p);
  return std::nullopt;
}

}  // namespace

// Asks for the count of refused rows numbered from uFirst on until it equals uExpected, up to
// m_uErrorQueryCount times with a pause between two asks. A count that still differs after the
// last ask becomes an error, and so does a failed query, which ends the loop at once.
Error bulkfillManagerBase::verifyBulkfillErrorTable1RowCount(uint64_t uExpected, uint32_t uFirst) {
  // The first slot holds the auxiliary session and is dereferenced unchecked, so connectBulkfill
  // must have succeeded before.
  corvantaConnection& aux = *m_sessions.first;
  const bool bTrace = m_appCon->hasTraceLog();
  const bool bDebug = m_appCon->hasDebugLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.verifyBulkfillErrorTable1RowCount m_sTableNameErr1=%v "
                           "uExpectedRowCount=%v uFirstRowNumber=%v",
                           m_sTableNameErr1, uExpected, uFirst));
  }
  const std::string sQuery = errorTable1CountQuery(m_sTableNameErr1, uFirst);
  // A step of an execution, the call's own work with no bound of its own
  // (the error table may be large): its waits end with the request, and
  // each close of a query's rows, read to the end, bounds itself.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  // Starting at 0 means that an expected count of 0 is met before any query is sent.
  int64_t nObtained = 0;
  Error err;
  // The test for a negative count is needed because the cast to uint64_t could make such a count
  // look like a huge expected one. With 3 rows expected and a limit of 2 asks, a table that keeps
  // giving 2 is asked twice, and the third pass makes the error.
  for (uint64_t uAttempt = 1; uint64_t(nObtained) != uExpected || nObtained < 0; ++uAttempt) {
    if (uAttempt > m_appRequest.m_uErrorQueryCount) {
      err = aux.makeDriverErrorCode(Error(), kErrorBulkfillErrorTableRows, "Expected row count %v but obtained row count %v from Bulkfill error table %v",
                                    uExpected, nObtained, m_sTableNameErr1);
      break;
    }
    // The pause between two asks ends when a cancel or a close breaks the
    // job's sessions, as their exchanges do: the next ask is then cut at
    // once and says which ended it.
    if (uAttempt > 1) {
      (void)aux.m_breaker->waitBrokenFor(std::chrono::milliseconds(m_appRequest.m_uErrorQueryInterval));
    }
    if (bDebug) {
      debugLog(plat::Logf("BulkfillManager.verifyBulkfillErrorTable1RowCount m_sTableNameErr1=%v uAttempt=%v",
                             m_sTableNameErr1, uAttempt));
    }
    // Made anew for each ask, so each query is a wait of its own; said then turns the result of
    // the read into the error to report.
    replyWait wait(*this, sQuery, by);
    err = wait.said(readRows(aux, wait.ctx(), by, sQuery,
                             [&](const std::vector<plat::SqlValue>& aRow, const std::vector<std::string>&) {
                               // A row without columns is treated like a value that is not an
                               // integer, which avoids reading aRow[0] of an empty row.
                               std::optional<int64_t> n = aRow.empty() ? std::nullopt : int64Of(aRow[0]);
                               if (!n) {
                                 return aux.makeDriverError(
                                     Error(), "Bulkfill error table %v gave a count that is not a number",
                                     m_sTableNameErr1);
                               }
                               nObtained = *n;
                               return Error();
                             }));
    // Only a wrong count is asked for again; an error of the query itself is final.
    if (err) break;
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.verifyBulkfillErrorTable1RowCount m_sTableNameErr1=%v "
                           "nObtainedRowCount=%v err=%v",
                           m_sTableNameErr1, nObtained, err.text()));
  }
  return err;
}

// Turns each refused row of this execution into a database error text and stores the list under
// the request's SQL text. uToSend and uFirst give the range of row numbers that belong to the
// execution; uSent serves the batch message only.
Error bulkfillManagerBase::selectBulkfillErrorTable1Rows(uint64_t uToSend, uint64_t uSent, uint32_t uFirst) {
  corvantaConnection& aux = *m_sessions.first;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.selectBulkfillErrorTable1Rows m_sTableNameErr1=%v "
                           "numRowsToSend=%v numRowsSent=%v uFirstRowNumber=%v",
                           m_sTableNameErr1, uToSend, uSent, uFirst));
  }
  std::vector<std::string> asErrors;
  const std::string sQuery = errorTable1RowsQuery(m_sTableNameErr1, uFirst);
  // A step of an execution, the call's own work with no bound of its own:
  // as verifyBulkfillErrorTable1RowCount's.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  replyWait wait(*this, sQuery, by);
  Error err = readRows(aux, wait.ctx(), by, sQuery,
                       [&](const std::vector<plat::SqlValue>& aRow, const std::vector<std::string>&) {
                         // Also checks that the row number lies within this execution's range. One
                         // row outside it ends the read with an error, and no list is stored.
                         plat::Result<refusedRow> r = readRefusedRow(aRow, uFirst, uToSend);
                         if (r.err) {
                           return aux.makeDriverError(r.err, "Bulkfill error table %v holds a row that is not one of "
                                                             "this execution's rows",
                                                      m_sTableNameErr1);
                         }
                         const std::string sMessage =
                             refusedRowMessage(m_bBatchInsert, uToSend, uSent, uFirst, r.value,
                                               refusedFieldText(m_sTableName, r.value.sFieldName));
                         // Formatted as an error of the database, with the auxiliary session's
                         // number, since the refusal came from there and not from the driver.
                         asErrors.push_back(formatError(Error(), "[Version %v] [Session %v] [Corvanta Database] [Error %v] %v",
                                                        G_sVersionNumber.get(), aux.m_uSessionNumber,
                                                        uint16_t(r.value.nErrorCode), sMessage)
                                                .text());
                         return Error();
                       });
  err = wait.said(err);
  // Stored only after a clean read, so a failure leaves the earlier entry as it was. The
  // assignment replaces a list already held under the same SQL text; getErrorCount reads this
  // entry.
  if (!err) m_appCon->m_mapRequestToErrors[m_appRequest.m_sNativeSQL] = asErrors;
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.selectBulkfillErrorTable1Rows m_sTableNameErr1=%v errors=%v err=%v",
                           m_sTableNameErr1, firstTexts(asErrors), err.text()));
  }
  return err;
}

// Gives the number of duplicate rows, or -1 together with the error when the count could not be
// read.
plat::Result<int64_t> bulkfillManagerBase::getBulkfillErrorTable2RowCount(const plat::CloseDeadline& by) {
  // The control session, which connectBulkfill puts in the last slot; it must be logged on by now.
  corvantaConnection& control = *m_sessions.last;
  int64_t nCount = -1;
  const std::string sQuery = errorTable2CountQuery(m_sTableNameErr2);
  replyWait wait(*this, sQuery, by);
  Error err = readRows(control, wait.ctx(), by, sQuery,
                       [&](const std::vector<plat::SqlValue>& aRow, const std::vector<std::string>&) {
                         std::optional<int64_t> n = aRow.empty() ? std::nullopt : int64Of(aRow[0]);
                         if (!n) {
                           return control.makeDriverError(Error(), "Bulkfill error table %v gave a count that is not a number",
                                                          m_sTableNameErr2);
                         }
                         nCount = *n;
                         return Error();
                       });
  err = wait.said(err);
  // A count read before a later error, such as one from the close, is discarded as well, so a
  // value other than -1 comes from a clean read.
  return {err ? -1 : nCount, err};
}

// Counts first and reads the rows only when there are some.
Error bulkfillManagerBase::selectBulkfillErrorTable2(const plat::CloseDeadline& by) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter BulkfillManager.selectBulkfillErrorTable2 m_sTableNameErr2=%v", m_sTableNameErr2));
  plat::Result<int64_t> n = getBulkfillErrorTable2RowCount(by);
  Error err = n.err;
  // With a count of 0 the second query is skipped, and the request's stored error list stays
  // untouched.
  if (!err && n.value != 0) err = selectBulkfillErrorTable2Rows(n.value, by);
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.selectBulkfillErrorTable2 m_sTableNameErr2=%v count=%v err=%v",
                           m_sTableNameErr2, n.value, err.text()));
  }
  return err;
}

// Makes one driver error text for each duplicate row. nCount comes from the earlier count query
// and is repeated in each text, while nRow is counted here as the rows arrive.
Error bulkfillManagerBase::selectBulkfillErrorTable2Rows(int64_t nCount, const plat::CloseDeadline& by) {
  corvantaConnection& control = *m_sessions.last;
  std::vector<std::string> asErrors;
  int64_t nRow = 0;
  bool bTooMany = false;
  const std::string sQuery = errorTable2RowsQuery(m_sTableNameErr2);
  replyWait wait(*this, sQuery, by);
  Error err = readRows(control, wait.ctx(), by, sQuery,
                       [&](const std::vector<plat::SqlValue>& aRow, const std::vector<std::string>& asColumns) {
                         if (nRow == std::numeric_limits<int32_t>::max()) {
                           bTooMany = true;
                           return Error::New("too many rows");
                         }
                         // Raised before the text is made, so the first row is called row 1.
                         ++nRow;
                         asErrors.push_back(control
                                                .makeDriverErrorCode(Error(), kErrorBulkfillUniqueViolation,
                                                                     "A row count of %v was found in Bulkfill table %v. "
                                                                     "A row count of 0 was expected. Row %v has Unique "
                                                                     "Primary Index violation for data: %v",
                                                                     nCount, m_sTableNameErr2, nRow,
                                                                     duplicateRowDataText(asColumns, aRow))
                                                .text());
                         return Error();
                       });
  if (bTooMany) return Error();
  err = wait.said(err);
  // Replaces the list held under this SQL text, including one that selectBulkfillErrorTable1Rows
  // may have stored there.
  if (!err) m_appCon->m_mapRequestToErrors[m_appRequest.m_sNativeSQL] = asErrors;
  return err;
}

// Runs the statement again only while it fails with a lock time-out, and at most kDropAttempts
// times. The last such error is the result when the lock does not clear.
Error bulkfillManagerBase::retryExecuteCreateOrDrop(corvantaConnection& con, const std::string& sDDL,
                                                    const plat::CloseDeadline& by) {
  Error err;
  for (int i = 1; i <= kDropAttempts; ++i) {
    err = command(con, sDDL, by);
    // Success and any other error leave at once; repeating the statement is of use only for a lock
    // that may be released.
    if (!err || con.getErrorCode(err) != kDbErrorLockTimeout) return err;
    if (m_appCon->hasDebugLog()) {
      debugLog(plat::Logf("BulkfillManager.retryExecuteCreateOrDrop ddl=%v is ignoring retryable error %v. Now "
                             "sleeping for 5 seconds to allow error condition to clear...",
                             sDDL, kDbErrorLockTimeout));
    }
    // The request's end (a cancel, a time-out) ends the pause.
    const plat::Context request = m_pWatch ? m_pWatch->context() : plat::Background();
    // An ended pause gives back the lock time-out error that led to it.
    if (request.wait(m_durDropRetryPause)) return err;
  }
  return err;
}

// Runs the statement with retries and counts a missing table as success, so dropping a table that
// is already gone does no harm.
Error bulkfillManagerBase::executeCreateOrDrop(corvantaConnection& con, const std::string& sDDL,
                                               const plat::CloseDeadline& by) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter BulkfillManager.executeCreateOrDrop ddl=%v", sDDL));
  // A missing table is expected here and dropped below: its error is made
  // without the stack lines, whose first look-up in a process walks the
  // debug information and would cost every load more than its rows.
  Error err;
  {
    // The inner block ends the guard right after the command, so later commands on this connection
    // report a missing table in full again.
    droppedErrorCode dropped(con, uint16_t(kDbErrorTableMissing));
    err = retryExecuteCreateOrDrop(con, sDDL, by);
  }
  std::string sIgnored;
  // The code is still readable from the error, although it was made without the stack lines.
  if (err && con.getErrorCode(err) == kDbErrorTableMissing) {
    err = Error();
    sIgnored = plat::Sprintf(" ignoring error %v", kDbErrorTableMissing);
  }
  if (bTrace) traceLog(plat::Logf("< leave BulkfillManager.executeCreateOrDrop ddl=%v%v", sDDL, sIgnored));
  return err;
}

// Drops table 1, then table 2. An error on the first returns before the second is tried; calling
// again works, because a table already dropped is passed over.
Error bulkfillManagerBase::dropBulkfillErrorTables(const plat::CloseDeadline& by) {
  corvantaConnection& control = *m_sessions.last;
  if (Error err = executeCreateOrDrop(control, "DROP TABLE " + m_sTableNameErr1, by)) return err;
  return executeCreateOrDrop(control, "DROP TABLE " + m_sTableNameErr2, by);
}

}  // namespace corvantasql
