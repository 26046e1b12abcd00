// Rows handles: create rows, result metadata, the date-time form, fetching
// one row or many, the next result set, and close.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/value/sql_values.h"
#include "marvek/connection_calls.h"
#include "marvek/go_api.h"
#include "marvek/handles.h"
#include "marvek/host_memory.h"
#include "marvek/marvek_log.h"
#include "marvek/row_stream_sink.h"
#include "marvek/value_stream.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// A rows call's turn on its handle: the entry with its m_mutexCalls taken,
// or the invalid-handle error (with its DEBUG line naming the operation).
// A close of the handle or of its connection can take the entry out of the
// table after the call found it and before its turn came; the rows are
// then closed or about to be, and their session may be ended by a close of
// the connection that no longer finds the handle, so the call answers as
// for a dead handle. The entry is found with its mutex taken at once when
// no other call holds it (a fetch per row is spared a reference's two
// atomic counts), else as a shared entry that is waited for and then must
// still be the table's.
class RowsCall {
 public:
  RowsCall(const BindingLog& log, std::string_view sOperation, unsigned long long uRowsHandle) {
    m_pRow = g_rowsHandles().findWithCallsLocked(uRowsHandle);
    if (m_pRow) return;
    m_pShared = g_rowsHandles().find(uRowsHandle);
    if (m_pShared) {
      runRowsFoundHook(uRowsHandle);
      m_pShared->m_mutexCalls.lock();
      // Whoever takes an entry out of the table waits for its calls before
      // it closes the rows: once this call has its turn, an entry still in
      // the table stays live until the turn ends.
      if (g_rowsHandles().find(uRowsHandle) == m_pShared) {
        m_pRow = m_pShared.get();
        return;
      }
      endCallTurn(*m_pShared);
    }
    const std::string sDead = deadRowsHandleText(uRowsHandle);
    if (log.debug()) marvekDebugLog(plat::Logf("%v %v", sOperation, sDead));
    m_err = plat::Errorf("%v", sDead);
  }
  // The mutex lives in the entry: it is let go before the reference that
  // may be the entry's last. A close handed to this call meanwhile is
  // finished on the way.
  ~RowsCall() {
    if (m_pRow) endCallTurn(*m_pRow);
  }
  RowsCall(const RowsCall&) = delete;
  RowsCall& operator=(const RowsCall&) = delete;

  // Null for a dead handle; err() then says so.
  activeRow* get() const { return m_pRow; }
  activeRow* operator->() const { return m_pRow; }
  const plat::Error& err() const { return m_err; }

 private:
  std::shared_ptr<activeRow> m_pShared;  // when found by reference
  activeRow* m_pRow = nullptr;           // with m_mutexCalls taken
  plat::Error m_err;
};

// A rows object that the pool layer closed because its request's context
// ended has not reached the end of its result: that is not "no more rows".
// A failure of a call on rows that a cancel closed meanwhile (on another
// thread) is that interruption too; other errors come back as they are.
plat::Error interruptionOf(unsigned long long uRowsHandle, const plat::Error& err, plat::SqlRows* pRows = nullptr) {
  plat::Error errCause = err;
  if (pRows && !err.is(plat::ErrCanceled()) && !err.is(plat::ErrDeadlineExceeded())) {
    if (plat::Error errRows = pRows->Err(); errRows.is(plat::ErrCanceled()) || errRows.is(plat::ErrDeadlineExceeded()))
      errCause = errRows;
  }
  if (errCause.is(plat::ErrCanceled()) || errCause.is(plat::ErrDeadlineExceeded())) {
    return plat::Error::Wrap(
        plat::Messagef("The request of rows handle %v was cancelled before its result was read to the end: %v",
                      uRowsHandle, errCause),
        errCause);
  }
  return err;
}

// The next row of the rows object, appended to out as a row stream. False
// with no error at the end of the current result. The row is read and
// written under one take of the connection's lock, straight from the
// response's bytes by the result set's column writers.
plat::Result<bool> fetchOneRow(const BindingLog& log, activeRow& row, HostBlock& out, bool bLittleEndian) {
  rowStreamSink sink(out, row.m_streamPlan, bLittleEndian, log.debug() ? &marvekDebugLog : nullptr);
  plat::Result<bool> r = row.m_rows->NextTo(sink);
  if (!r.err && sink.outOfMemory()) r.err = plat::Error::New(kOutOfMemoryText);
  return r;
}

// Drops the block when one huge row made it grow: no handle keeps that
// much memory for the rows after it.
void trimRowBuffer(HostBlock& block) {
  if (block.capacity() > (size_t(1) << 20)) {
    block.clear();
    std::free(block.release());
  }
}

// The most room taken ahead for a batch, from its first row's size.
constexpr uint64_t kBatchReserveBytes = uint64_t(4) << 20;

// A request that the database carried out before a cancel closed its rows
// (a load committed, rows changed): its words say so first, with the
// cancellation behind them, for a host told only that it was cancelled
// would run it again.
plat::Error completedBeforeCancelError(const leasedConnection& conn, const plat::Error& errContext) {
  const plat::Error errCancel = conn.m_breaker ? interruptErrorOfSession(conn.m_uSessionNumber, errContext) : errContext;
  return driverErrorOfSession(conn.m_uSessionNumber, errCancel,
                              "The Corvanta Database carried the request out before the cancel reached it: the "
                              "cancel closed only its rows, which were not handed out");
}

// The R family's error out: the text's byte count and address, or 0 and 0.
// A text with no address location to go to is freed at once.
void marshalError(const plat::Error& err, int* pnErrorByteCount, unsigned long long* puErrorPtr) {
  char* pc = nullptr;
  if (err) storeError(&pc, err);
  marshalOutputString(pc, pnErrorByteCount, puErrorPtr);
  if (!puErrorPtr) std::free(pc);
}

// The request of a create rows call whose handle never reached the host: a
// fault (out of memory) thrown out of the request, or out of the call after
// it, skips the request's own ways of ending its bulk job, and no call of
// the host's names the handle to end it with. Left so, the job and its
// sessions would last until the connection's close. While such a fault
// unwinds the call, the request's rows are closed (a Bulkdrain job ends
// with them), and the job its text names is taken out of the session's map
// and ended (a Bulkfill load still running is rolled back), the
// application session still open. Nothing on the way may throw: a close
// that cannot get the memory it asks for is let go, and the job's sessions
// go with the job. A load that is left holding its table is named by the
// connection's close. The rows' close and the job's end are one clean-up
// of the host's call: one deadline for all their waits, taken as it starts
// (the request's, when a host's cancel ended it first).
class requestNotHandedOut {
 public:
  requestNotHandedOut(leasedConnection& conn, const plat::Context& request, uint64_t uRowsHandle,
                      const std::string& sPrefixed)
      : m_conn(conn),
        m_ctxRequest(request),
        m_uRowsHandle(uRowsHandle),
        m_sPrefixed(sPrefixed),
        m_nUncaught(std::uncaught_exceptions()) {}
  ~requestNotHandedOut() {
    if (!m_bHandedOut && std::uncaught_exceptions() > m_nUncaught) end();
  }
  requestNotHandedOut(const requestNotHandedOut&) = delete;
  requestNotHandedOut& operator=(const requestNotHandedOut&) = delete;

  // The rows the request returned: held, so that they are still open here.
  void keep(const std::shared_ptr<plat::SqlRows>& rows) noexcept { m_rows = rows; }
  // The handle is in the table: its close ends the job.
  void handedOut() noexcept { m_bHandedOut = true; }

 private:
  void end() noexcept {
    m_by = plat::cleanUpDeadline(m_ctxRequest, m_conn.m_durAbortReplyTimeout);
    // Found before the rows' close, which takes them out of the registry.
    m_request = CorvantaRowsFromHandle(0, m_uRowsHandle);
    if (m_request && (!m_request->m_con || m_request->m_sRequestText != m_sPrefixed)) m_request.reset();
    if (m_rows) {
      try {
        (void)m_rows->Close(m_by);
      } catch (...) {
      }
    }
    try {
      // A callable of one pointer is held by the function object without
      // memory of its own.
      (void)m_conn.m_con->Raw([this](plat::SqlDriverConn&) {
        endLocked();
        return plat::Error();
      });
    } catch (...) {
    }
    m_rows.reset();
    m_request.reset();
  }

  // Under the connection's lock, as every call on its session.
  void endLocked() noexcept {
    if (!m_request) return;
    CorvantaRows& request = *m_request;
    // The request's session, which keeps its jobs by their text.
    corvantaConnection& con = request.con();
    if (!m_rows) {
      try {
        (void)request.Close(m_by);
      } catch (...) {
      }
    }
    unregisterCorvantaRows(request);
    // Found by comparing the keys, which copies none.
    std::shared_ptr<bulkJob> job;
    const std::string_view sKey = trimSpace(request.m_sNativeSQL);
    for (const auto& [sJobKey, pJob] : con.m_mapRequestToManager) {
      if (sJobKey == sKey) {
        job = pJob;
        break;
      }
    }
    if (!job) return;
    auto* pFill = dynamic_cast<bulkfillManager*>(job.get());
    if (pFill) {
      try {
        (void)pFill->closeBulkfillBy(m_by);
      } catch (...) {
      }
    } else if (auto* pDrain = dynamic_cast<bulkdrainManager*>(job.get())) {
      try {
        (void)pDrain->closeBulkdrainBy(m_by);
      } catch (...) {
      }
    }
    // A load its close could not end stays with the session, whose close
    // names it and ends it; any other job is gone with its sessions.
    if (pFill && pFill->leftOpenError()) return;
    for (auto it = con.m_mapRequestToManager.begin(); it != con.m_mapRequestToManager.end(); ++it) {
      if (it->second == job) {
        con.m_mapRequestToManager.erase(it);
        break;
      }
    }
  }

  leasedConnection& m_conn;
  const plat::Context& m_ctxRequest;
  plat::CloseDeadline m_by = plat::CloseDeadline::ofItsOwn();  // set as the clean-up starts
  const uint64_t m_uRowsHandle;
  const std::string& m_sPrefixed;
  const int m_nUncaught;
  bool m_bHandedOut = false;
  std::shared_ptr<plat::SqlRows> m_rows;
  // The driver's rows of this very request, registered by its prefix.
  std::shared_ptr<CorvantaRows> m_request;
};

}  // namespace

void createRows(unsigned long long uLog, unsigned long long uConnHandle, const char* pcRequestText,
                unsigned long long uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                unsigned long long* puRowsHandle, bool bLittleEndian) {
  using Clock = std::chrono::steady_clock;
  const BindingLog log{uLog};
  const std::string sRequestText = hostText(pcRequestText);
  TraceScope t(log,
               log.trace() ? plat::Logf("> enter createRows uConnHandle=%v sRequestText=%v", uConnHandle, sRequestText)
                           : "",
               log.trace() ? plat::Logf("< leave createRows uConnHandle=%v", uConnHandle) : "");

  // A count the host got wrong is refused before a byte is read.
  const plat::Error errCount = checkBindStreamByteCount(uBindValuesByteCount);
  const plat::ByteView abStream = (errCount || !pcBindValues)
                                      ? plat::ByteView()
                                      : plat::ByteView(static_cast<const uint8_t*>(pcBindValues), size_t(uBindValuesByteCount));
  if (log.debug()) {
    marvekDebugLogHexDump(plat::Logf("createRows uBindValuesByteCount=%v abyBindValues=", uBindValuesByteCount),
                          abStream);
  }

  std::optional<connectionForRequest> conn = g_connHandles().findForRequest(uConnHandle);
  if (!conn) {
    if (log.debug()) marvekDebugLog(plat::Logf("createRows %v", invalidConnHandleText(uConnHandle)));
    storeErrorText(ppcError, invalidConnHandleText(uConnHandle));
    return;
  }

  const Clock::time_point tDecode = Clock::now();
  // A batch goes to the request in the host's bytes, read here only for its
  // shape: the request composes a batch of plain values straight from them
  // and decodes them only for the general way. With DEBUG lines, and for a
  // stream that does not decode, it is decoded here as ever.
  size_t nStreamRows = 0;
  const bool bUndecoded = !log.debug() && !errCount && pcBindValues != nullptr &&
                          scanBindValues(abStream, bLittleEndian, nStreamRows) && nStreamRows > 1;
  BindRows aRows;
  if (!bUndecoded) {
    BindValueFn fnOnValue;
    if (log.debug()) {
      fnOnValue = [&](size_t nRow, size_t nColumn, size_t nOffset, const HostValue& v) {
        const unsigned nNext = nOffset < abStream.size() ? abStream[nOffset] : 0;
        marvekDebugLog(plat::Logf("createRows bind row %v column %v byte offset %v type %v value %v", nRow, nColumn,
                                     nOffset, nNext, v));
      };
    }
    plat::Result<BindRows> decoded =
        deserializeBindValues(pcBindValues, uBindValuesByteCount, bLittleEndian, fnOnValue);
    if (decoded.err) {
      storeError(ppcError, decoded.err);
      return;
    }
    aRows = std::move(decoded.value);
  }
  if (log.timing()) {
    marvekTimingLog(plat::Logf("createRows deserialize bind values took %.f ms", millisecondsSince(tDecode)));
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("createRows bound row count %v for connection %v", aRows.size(), uConnHandle));
  }

  // A close under way either waits for this call to store its rows handle
  // (and cuts what the request waits for meanwhile) or has begun already:
  // then the request does not run.
  const connectionCalls::part part(conn->m_conn->m_calls, connectionCalls::reach::Jobs);
  if (!part) {
    if (log.debug()) marvekDebugLog(plat::Logf("createRows %v", invalidConnHandleText(uConnHandle)));
    storeErrorText(ppcError, invalidConnHandleText(uConnHandle));
    return;
  }

  // Issued before the request runs, so that the request itself carries it
  // to the driver.
  const uint64_t uRowsHandle = g_rowsHandles().issueHandle();
  if (puRowsHandle) *puRowsHandle = uRowsHandle;
  const std::string sPrefixed = plat::Sprintf("{fn corvanta_rows_handle(%v)}%v", uRowsHandle, sRequestText);
  if (log.debug()) {
    marvekDebugLog(plat::Logf("createRows uRowsHandle=%v context=#%v cancel=#%v sRequestText=%v", uRowsHandle,
                                 conn->m_uContextNumber, conn->m_uContextNumber, sPrefixed));
  }

  std::vector<plat::SqlArg> aArgs;
  if (bUndecoded) {
    aArgs.emplace_back(batchArgument(hostBindStream{abStream, bLittleEndian, nStreamRows, &decodeBindStream}));
  } else if (aRows.size() == 1) {
    aArgs.reserve(aRows[0].size());
    for (HostValue& v : aRows[0]) aArgs.emplace_back(toSqlValue(std::move(v)));
  } else if (aRows.size() > 1) {
    aArgs.emplace_back(batchArgument(std::move(aRows)));
  }
  aRows.clear();

  const Clock::time_point tQuery = Clock::now();
  requestNotHandedOut notHandedOut(*conn->m_conn, conn->m_ctxCancel, uRowsHandle, sPrefixed);
  auto [rows, errQuery] = conn->m_conn->m_con->QueryContext(conn->m_ctxCancel, sPrefixed, std::move(aArgs));
  notHandedOut.keep(rows);
  if (log.timing()) {
    marvekTimingLog(plat::Logf("createRows call to QueryContext took %.f ms", millisecondsSince(tQuery)));
  }
  if (errQuery) {
    if (log.debug()) marvekDebugLog(plat::Logf("createRows QueryContext failed: %v", errQuery));
    // The context's own error, bare: it ended before the request reached
    // the session (another call held it), and is worded as the session
    // words an interrupted request.
    const bool bBare = errQuery.sameAs(plat::ErrCanceled()) || errQuery.sameAs(plat::ErrDeadlineExceeded());
    storeError(ppcError, bBare && conn->m_conn->m_breaker
                             ? interruptErrorOfSession(conn->m_conn->m_uSessionNumber, errQuery)
                             : errQuery);
    return;
  }

  runRequestDoneHook(uRowsHandle);
  // The driver's rows of this very request: registered under the handle
  // by the request's own prefix.
  std::shared_ptr<CorvantaRows> corvantaRows = CorvantaRowsFromHandle(uLog, uRowsHandle);
  if (corvantaRows && !(corvantaRows->m_stmtKeepAlive && corvantaRows->m_sRequestText == sPrefixed)) {
    corvantaRows.reset();  // another request's rows: never handed out under this handle
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("createRows uRowsHandle=%v corvantaRows=%p", uRowsHandle,
                                 static_cast<const void*>(corvantaRows.get())));
  }
  if (!corvantaRows) {
    // A cancel that came after the request's success and before this
    // look-up closed the rows of the old context: the request was carried
    // out, and then cancelled.
    const plat::Error errRows = rows->Err();
    // Closed already by the cancel, which gave its own deadline: nothing
    // more waits, and what might is bounded by that deadline.
    (void)rows->Close(plat::cleanUpDeadline(conn->m_ctxCancel, conn->m_conn->m_durAbortReplyTimeout));
    if (errRows.is(plat::ErrCanceled()) || errRows.is(plat::ErrDeadlineExceeded())) {
      if (log.debug()) marvekDebugLog(plat::Logf("createRows uRowsHandle=%v cancelled: %v", uRowsHandle, errRows));
      storeError(ppcError, completedBeforeCancelError(*conn->m_conn, errRows));
      return;
    }
    storeErrorText(ppcError, plat::Sprintf("Missing CorvantaRows for rows handle %v", uRowsHandle));
    return;
  }

  auto row = std::make_shared<activeRow>();
  row->m_uConnHandle = uConnHandle;
  row->m_rows = rows;
  row->m_corvantaRows = std::move(corvantaRows);
  // Made now, so that a close of the connection remembers the handle it
  // sweeps without allocating.
  row->m_markSwept = RowsHandleTable::markFor(uRowsHandle, uConnHandle);
  // In the table before a close of the connection sweeps it (the close
  // waits for this call's part): the request's outcome is this call's, and
  // the close ends the rows with the session.
  g_rowsHandles().insert(uRowsHandle, std::move(row));
  notHandedOut.handedOut();
  storeNoError(ppcError);
}

void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                      unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goResultMetaData uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Logf("< leave goResultMetaData uRowsHandle=%v", uRowsHandle) : "");
  // One call at a time on the handle, whichever host threads make them.
  const RowsCall row(log, "goResultMetaData", uRowsHandle);
  if (!row.get()) {
    storeError(ppcError, row.err());
    return;
  }
  const uint64_t uActivityCount = row->m_corvantaRows->ActivityCount();
  if (puActivityCount) *puActivityCount = uActivityCount;
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goResultMetaData uRowsHandle=%v uActivityCount=%v corvantaRows=%p", uRowsHandle,
                                 uActivityCount, static_cast<const void*>(row->m_corvantaRows.get())));
  }

  auto [aTypes, errTypes] = row->m_rows->ColumnTypes();
  if (errTypes) {
    if (log.debug()) marvekDebugLog(plat::Logf("goResultMetaData rows.ColumnTypes failed: %v", errTypes));
    storeError(ppcError, errTypes);
    return;
  }
  std::vector<ColumnMetadata> aColumns;
  aColumns.reserve(aTypes.size());
  for (plat::SqlColumnType& ct : aTypes) {
    ColumnMetadata c;
    c.m_sName = std::move(ct.sName);
    c.m_sDatabaseTypeName = std::move(ct.sDatabaseTypeName);
    c.m_nLength = ct.length.nLength;
    c.m_bHasPrecisionScale = ct.precisionScale.bKnown;
    c.m_nPrecision = ct.precisionScale.nPrecision;
    c.m_nScale = ct.precisionScale.nScale;
    c.m_bNullable = ct.nullable.bNullable;
    c.m_scanType = hostTypeOf(ct.scanType).value_or(T_string);
    aColumns.push_back(std::move(c));
  }
  plat::Bytes ab;
  serializeColumnMetadata(ab, aColumns);
  if (ab.size() > size_t(INT_MAX)) {
    storeErrorText(ppcError, plat::Sprintf("Column metadata of %v bytes is too large to hand out", ab.size()));
    return;
  }
  void* p = newHostBuffer(ab);
  if (!p) {
    storeErrorText(ppcError, kOutOfMemoryText);
    return;
  }
  storeNoError(ppcError);
  handOut(ppcColumnMetaData, p);
  if (pnColumnMetaDataByteCount) *pnColumnMetaDataByteCount = int(ab.size());
}

void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, int* pnPOSIXlt) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goResultPOSIXlt uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Logf("< leave goResultPOSIXlt uRowsHandle=%v", uRowsHandle) : "");
  const RowsCall row(log, "goResultPOSIXlt", uRowsHandle);
  if (!row.get()) {
    storeError(ppcError, row.err());
    return;
  }
  const int nPOSIXlt = row->m_corvantaRows->ResultPOSIXlt() ? 1 : 0;
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goResultPOSIXlt uRowsHandle=%v nPOSIXlt=%v corvantaRows=%p", uRowsHandle, nPOSIXlt,
                                 static_cast<const void*>(row->m_corvantaRows.get())));
  }
  if (pnPOSIXlt) *pnPOSIXlt = nPOSIXlt;
}

void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                int* pnColumnValuesByteCount, void** ppcColumnValues) {
  const BindingLog log{uLog};
  // Made only with TRACE lines on: a call per row should not build two
  // empty texts.
  std::optional<TraceScope> t;
  if (log.trace()) {
    t.emplace(log, plat::Logf("> enter goFetchRow uRowsHandle=%v", uRowsHandle),
              plat::Logf("< leave goFetchRow uRowsHandle=%v", uRowsHandle), plat::SourceLocation::current());
  }
  const RowsCall call(log, "goFetchRow", uRowsHandle);
  activeRow* const row = call.get();
  if (!row) {
    storeError(ppcError, call.err());
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goFetchRow uRowsHandle=%v corvantaRows=%p", uRowsHandle,
                                 static_cast<const void*>(row->m_corvantaRows.get())));
  }
  if (row->m_corvantaRows->IsClosed()) {
    if (log.debug()) marvekDebugLog("goFetchRow no more rows because corvantaRows.IsClosed returned true");
    if (plat::Error errClosed = row->m_rows->Err()) {
      storeError(ppcError, interruptionOf(uRowsHandle, errClosed));
      return;
    }
    if (ppcColumnValues) *ppcColumnValues = nullptr;
    return;
  }
  // Rows closed meanwhile give their error from the fetch itself, as the
  // column count gave it before.
  HostBlock& block = row->m_rowBlock;
  block.clear();
  auto [bRow, errRow] = fetchOneRow(log, *row, block, false);
  if (errRow) {
    if (log.debug()) marvekDebugLog(plat::Logf("goFetchRow failed: %v", errRow));
    storeError(ppcError, interruptionOf(uRowsHandle, errRow, row->m_rows.get()));
    return;
  }
  if (!bRow) {
    if (log.debug()) marvekDebugLog(plat::Logf("goFetchRow uRowsHandle=%v has no further row", uRowsHandle));
    if (ppcColumnValues) *ppcColumnValues = nullptr;
    return;
  }
  const plat::ByteView ab = block.view();
  if (ab.size() > size_t(INT_MAX)) {
    storeErrorText(ppcError, plat::Sprintf("A row of %v bytes is too large to hand out", ab.size()));
    trimRowBuffer(block);
    return;
  }
  void* p = newHostBuffer(ab);
  if (!p) {
    storeErrorText(ppcError, kOutOfMemoryText);
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goFetchRow returning nColumnValuesByteCount=%v", ab.size()));
    marvekDebugLogHexDump(plat::Logf("goFetchRow returning pcColumnValues=%p", p), ab);
  }
  storeNoError(ppcError);
  handOut(ppcColumnValues, p);
  if (pnColumnValuesByteCount) *pnColumnValuesByteCount = int(ab.size());
  trimRowBuffer(block);
}

void rgoFetchRowsBody(unsigned long long uLog, unsigned long long uRowsHandle, int* pnErrorByteCount,
                      unsigned long long* puErrorPtr, long long* pnRowCount, const void* pcDesiredRowCount,
                      long long* pnColumnValuesByteCount, void** ppcColumnValues) {
  const BindingLog log{uLog};
  const int64_t nDesired =
      pcDesiredRowCount ? readDesiredRowCount(static_cast<const uint8_t*>(pcDesiredRowCount)) : 0;
  TraceScope t(log, log.trace() ? plat::Logf("> enter rgoFetchRows uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Logf("< leave rgoFetchRows uRowsHandle=%v nRowCount=%v", uRowsHandle, nDesired)
                           : "");
  if (log.debug()) marvekDebugLog(plat::Logf("rgoFetchRows nDesiredRowCount=%v", nDesired));
  if (nDesired == 0) {
    if (log.debug()) marvekDebugLog("rgoFetchRows returns no row because desired row count is zero");
    return;
  }

  if (ppcColumnValues) *ppcColumnValues = nullptr;
  const RowsCall row(log, "rgoFetchRows", uRowsHandle);
  if (!row.get()) {
    marshalError(row.err(), pnErrorByteCount, puErrorPtr);
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("rgoFetchRows uRowsHandle=%v corvantaRows=%p", uRowsHandle,
                                 static_cast<const void*>(row->m_corvantaRows.get())));
  }
  if (row->m_corvantaRows->IsClosed()) {
    if (log.debug()) marvekDebugLog("rgoFetchRows no more rows because corvantaRows.IsClosed returned true\n");
    plat::Error errClosed = row->m_rows->Err();
    marshalError(errClosed ? interruptionOf(uRowsHandle, errClosed) : plat::Error(), pnErrorByteCount, puErrorPtr);
    return;
  }
  // Once a batch: rows closed meanwhile end the call here, with no row
  // count given back.
  if (plat::Error errColumns = row->m_rows->ColumnCount().err) {
    if (log.debug()) marvekDebugLog(plat::Logf("rgoFetchRows rows.Columns failed: %v", errColumns));
    marshalError(interruptionOf(uRowsHandle, errColumns, row->m_rows.get()), pnErrorByteCount, puErrorPtr);
    return;
  }

  // The rows are written straight into the block the host receives, a
  // batch of them under one take of the connection's lock: no row is
  // gathered elsewhere and copied. The first row comes alone, so that the
  // block's room can be taken ahead from its size.
  HostBlock block;
  rowStreamSink sink(block, row->m_streamPlan, true, log.debug() ? &marvekDebugLog : nullptr);
  int64_t nFetched = 0;
  bool bEnded = false;
  while (wantsAnotherRow(nDesired, nFetched)) {
    const bool bFirst = nFetched == 0 && nDesired > 1;
    const size_t nMax = bFirst || nDesired == 1 ? 1 : nDesired == -1 ? SIZE_MAX : size_t(nDesired - nFetched);
    const plat::SqlRows::Batch batch = row->m_rows->NextBatchTo(sink, nMax);
    nFetched += int64_t(batch.nRows);
    if (sink.outOfMemory()) {
      // The row that ran out is not counted: it is not whole.
      if (pnRowCount) *pnRowCount = nFetched - 1;
      marshalError(plat::Error::New(kOutOfMemoryText), pnErrorByteCount, puErrorPtr);
      return;
    }
    if (batch.bEnded) {
      if (pnRowCount) *pnRowCount = nFetched;
      if (batch.err) {
        if (log.debug()) marvekDebugLog(plat::Logf("rgoFetchRows failed: %v", batch.err));
        marshalError(interruptionOf(uRowsHandle, batch.err, row->m_rows.get()), pnErrorByteCount, puErrorPtr);
        return;
      }
      bEnded = true;
      break;
    }
    if (bFirst && nFetched == 1) {
      // Room for the batch as rows of the size the last batch's took on
      // average (or, first, like this row and half again) would fill it, up
      // to a few megabytes; growth takes over beyond. A block grown row by
      // row is copied at every growth.
      const uint64_t uRows = std::min<uint64_t>(uint64_t(nDesired), kBatchReserveBytes);
      const uint64_t uLast = row->m_streamPlan.m_nBatchRowBytes;
      const uint64_t uGuess = std::max<uint64_t>(uLast + uLast / 8, block.size() + block.size() / 2);
      const uint64_t uRowBytes = std::min<uint64_t>(uGuess, kBatchReserveBytes);
      (void)block.reserve(size_t(std::min<uint64_t>(uRows * uRowBytes + 1, kBatchReserveBytes)));
    }
  }
  if (log.debug()) marvekDebugLog(plat::Logf("rgoFetchRows nFetchedRowCount=%v", nFetched));
  if (bEnded && nFetched == 0) {
    if (log.debug()) marvekDebugLog(plat::Logf("rgoFetchRows uRowsHandle=%v has no further row", uRowsHandle));
    if (pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
    marshalError(plat::Error(), pnErrorByteCount, puErrorPtr);
    return;
  }
  if (nFetched > 0) row->m_streamPlan.m_nBatchRowBytes = block.size() / size_t(nFetched);
  const uint8_t abEnd[1] = {kTagTerminator};
  if (pnRowCount) *pnRowCount = nFetched;
  if (!block.append(abEnd)) {
    marshalError(plat::Error::New(kOutOfMemoryText), pnErrorByteCount, puErrorPtr);
    return;
  }
  const size_t nBytes = block.size();
  void* p = block.release();
  if (!p) {
    marshalError(plat::Error::New(kOutOfMemoryText), pnErrorByteCount, puErrorPtr);
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("rgoFetchRows returning nColumnValuesByteCount=%v", nBytes));
    marvekDebugLogHexDump(plat::Logf("rgoFetchRows nFetchedRowCount=%v, returning pcColumnValues=%p", nFetched, p),
                          plat::ByteView(static_cast<const uint8_t*>(p), nBytes));
  }
  handOut(ppcColumnValues, p);
  if (pnColumnValuesByteCount) *pnColumnValuesByteCount = static_cast<long long>(nBytes);
  marshalError(plat::Error(), pnErrorByteCount, puErrorPtr);
}

void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError, char* pcAvail) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goNextResult uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Logf("< leave goNextResult uRowsHandle=%v", uRowsHandle) : "");
  const RowsCall row(log, "goNextResult", uRowsHandle);
  if (!row.get()) {
    storeError(ppcError, row.err());
    return;
  }
  const bool bMoved = row->m_rows->NextResultSet();
  if (!bMoved) {
    if (plat::Error errMove = row->m_rows->Err()) {
      if (log.debug()) marvekDebugLog(plat::Logf("goNextResult rows.NextResultSet failed: %v", errMove));
      storeError(ppcError, interruptionOf(uRowsHandle, errMove));
      return;
    }
  }
  if (log.debug()) marvekDebugLog(plat::Logf("goNextResult uRowsHandle=%v moved=%v", uRowsHandle, bMoved));
  storeNoError(ppcError);
  if (pcAvail) *pcAvail = bMoved ? 'Y' : 'N';
}

void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goCloseRows uRowsHandle=%v", uRowsHandle) : "",
               log.trace() ? plat::Logf("< leave goCloseRows uRowsHandle=%v", uRowsHandle) : "");
  // A part of the connection's calls first: a close of the connection
  // that comes now waits this close out and cuts whatever it waits for,
  // job sessions included. One that came first takes the handle with the
  // rest of the connection's rows (a connection handle already gone is
  // such a close under way): to this call the handle is dead.
  // The close's one deadline, taken as it starts: the call in flight, the
  // wait for its turn and the rows' cancel end by it.
  const plat::MonoTime tStart = plat::monoNow();
  std::shared_ptr<leasedConnection> conn;
  uint64_t uFoundConn = 0;
  if (std::shared_ptr<activeRow> found = g_rowsHandles().find(uRowsHandle)) {
    uFoundConn = found->m_uConnHandle;
    conn = g_connHandles().find(uFoundConn);
  }
  // Shared: a close handed to the call in flight keeps it. Out of memory
  // for it, the close takes a part of its own frame and hands nothing
  // over: it waits for the call's turn instead.
  std::shared_ptr<connectionCalls::part> part;
  std::optional<connectionCalls::part> partHere;
  if (conn) {
    try {
      part = std::make_shared<connectionCalls::part>(conn->m_calls, connectionCalls::reach::Jobs);
    } catch (const std::bad_alloc&) {
      partHere.emplace(conn->m_calls, connectionCalls::reach::Jobs);
    }
  }
  const bool bPart = part ? bool(*part) : (partHere && bool(*partHere));
  // Found and removed in one step: of two closes of one handle, one gets
  // it, and of this close and a close of the connection, one sweeps it, so
  // an entry taken here was not closed with its connection.
  std::shared_ptr<activeRow> row = bPart ? g_rowsHandles().take(uRowsHandle) : nullptr;
  if (!row) {
    // A handle its connection's close swept is told so once more, and its
    // mark let go: the host is done with it.
    // One found in the table whose connection's close has begun is that
    // close's to sweep.
    uint64_t uSweptBy = g_rowsHandles().forgetSwept(uRowsHandle);
    if (!uSweptBy && uFoundConn && !bPart) uSweptBy = uFoundConn;
    const std::string sDead =
        uSweptBy ? sweptRowsHandleText(uRowsHandle, uSweptBy) : invalidRowsHandleText(uRowsHandle);
    if (log.debug()) marvekDebugLog(plat::Logf("goCloseRows %v", sDead));
    storeErrorText(ppcError, sDead);
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCloseRows delete from map uRowsHandle=%v rows=%p", uRowsHandle,
                                 static_cast<const void*>(row->m_rows.get())));
  }
  runRowsTakenHook(uRowsHandle);
  const plat::MonoTime tDeadline = tStart + conn->m_durAbortReplyTimeout;
  // After a call on the handle that is still in flight, which the close
  // ends as a whole: the rows' call context first (allocating nothing), so
  // that its Continue in flight ends with an Abort, awaited an Abort reply
  // time, and every later exchange of the call is refused at once. One that
  // waits on a bulk job's sessions (a fetch whose block does not come) is
  // ended at once: the close must not wait for a gateway that may never
  // answer. One that waits on the session without a context gets as long
  // as a cancel would give it: its reply may still come and keep the
  // session (the exchange may be another call's, which the close must not
  // break outright).
  if (!row->m_mutexCalls.try_lock()) {
    if (row->m_corvantaRows) {
      row->m_corvantaRows->endCall();
      row->m_corvantaRows->m_jobBreaker->breakForGood(
          "The rows were closed while a reply from the Corvanta Database was awaited");
    }
    if (conn->m_breaker) {
      // Literal words: the close gives the deadline even with no memory left.
      (void)conn->m_breaker->cutUnlessAnsweredBy(
          tDeadline,
          "The rows were closed while a reply from the Corvanta Database was awaited, and none came within the "
          "Abort reply time");
    }
    // The call's Abort went out just after the close began and is awaited
    // an Abort reply time from then: a second more covers its start. A call
    // still in flight then (one waiting on something no cut reaches) is
    // handed the rest of the close, which it does as it returns: by a reply
    // time of its own, since the host's close has returned by then.
    if (!part) {
      row->m_mutexCalls.lock();
    } else if (!turnOrHandOver(row, tDeadline + std::chrono::seconds(1),
                        handedRowsClose{.m_pEntry = nullptr,
                                        .m_conn = conn,
                                        .m_part = part,
                                        .m_bSessionEnded = false,
                                        .m_by = plat::CloseDeadline::ofItsOwn()})) {
      if (log.debug()) marvekDebugLog(plat::Logf("goCloseRows uRowsHandle=%v left to the call's end", uRowsHandle));
      storeErrorText(ppcError, plat::Sprintf("The rows were closed, but the call in flight on them had not returned "
                                             "within %v: they are closed when it returns",
                                             formatDuration(conn->m_durAbortReplyTimeout)));
      return;
    }
  }
  // The close's own turn: nothing is handed to it, it lets go plainly.
  std::lock_guard<plat::HandOverMutex> lkCalls(row->m_mutexCalls, std::adopt_lock);
  // A close of the connection begun meanwhile ends the session right
  // after: the rows send no cancel, as the rows it sweeps send none.
  if (conn->m_calls.closing() && row->m_corvantaRows) row->m_corvantaRows->AvoidFreeingSpool();
  // The host's close of one rows handle: every wait by its one deadline,
  // its wait for the session included. A session of another driver, whose
  // calls nothing cuts, has no reply time to bound it by: its rows close
  // waits for the session, as its connection's close waits for its calls.
  const plat::Error errClose =
      row->m_rows->Close(conn->m_breaker ? plat::CloseDeadline(tDeadline) : plat::CloseDeadline::ofItsOwn());
  if (errClose) {
    if (log.debug()) marvekDebugLog(plat::Logf("goCloseRows rows.Close failed: %v", errClose));
    storeError(ppcError, errClose);
    return;
  }
  storeNoError(ppcError);
}

}  // namespace corvantasql
