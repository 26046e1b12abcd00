// One execution of a Bulkfill job: the bound rows are validated, numbered
// and dealt round-robin over the load sessions; the first execution of a
// load fixes the bound types and declares the row layout; each load
// session sends its rows request after request, and the rows the database
// refused are looked up in error table 1.
#include <algorithm>
#include <limits>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/bulk/bulkfill_read_ahead.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "corvantasql/wire/vocab.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

bool holdsBatch(const std::vector<NamedValue>& aValues) {
  return !aValues.empty() && (aValues[0].value.is<BoundBatch>() || aValues[0].value.is<BoundRows>());
}

size_t batchRowCount(const BoundValue& v) {
  if (const BoundBatch* p = std::get_if<BoundBatch>(&v)) return p->stream ? p->stream->nRows : p->aRows.size();
  if (const BoundRows* p = std::get_if<BoundRows>(&v)) return p->aRows.size();
  return 0;
}

// A validated batch's bare rows as the named rows an ordinary batch request
// takes (ordinals 1..n, no names), for the INSERT that runs instead of a
// load whose bound types the table cannot take.
void nameBatchRows(NamedValue& first) {
  BoundBatch* pBare = std::get_if<BoundBatch>(&first.value);
  if (pBare == nullptr) return;
  BoundRows named;
  named.aRows.resize(pBare->aRows.size());
  for (size_t r = 0; r < pBare->aRows.size(); ++r) {
    std::vector<HostValue>& bare = pBare->aRows[r];
    std::vector<NamedValue>& row = named.aRows[r];
    row.resize(bare.size());
    for (size_t i = 0; i < bare.size(); ++i) {
      row[i].nOrdinal = int64_t(i) + 1;
      row[i].value = std::move(bare[i]);
    }
  }
  first.value = std::move(named);
}

constexpr std::string_view kLoadSendOnly = "{fn corvanta_provide(request_scope_send_only)}";

// The load sessions' send-only and receive-only requests.
class loadSessionChannel : public loadChannel {
 public:
  loadSessionChannel(std::vector<std::shared_ptr<corvantaConnection>>& aSessions, const plat::Context& ctx,
                     uint32_t uFirstRowNumber)
      : m_aSessions(aSessions), m_ctx(ctx), m_uFirstRowNumber(uFirstRowNumber) {}

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    corvantaConnection& con = *m_aSessions[i];
    con.m_nBulkfillCurrentRow = 0;
    con.m_uBulkfillFirstBatchRow = firstUnsentBatchRow(rows, m_uFirstRowNumber);
    std::vector<plat::NamedValue> args;
    if (!rows.bBatch) {
      for (const NamedValue& nv : rows.aSingle) {
        const HostValue* p = std::get_if<HostValue>(&nv.value);
        args.push_back(plat::NamedValue{nv.sName, int(nv.nOrdinal), p ? toSqlValue(*p) : plat::SqlValue()});
      }
      return execOnSession(m_aSessions[i], m_ctx, kLoadSendOnly, args).err;
    }
    if (rows.pLearned) {
      // Bodies composed on this thread already: the request is lent them
      // all and takes those that fit.
      BoundBatch composed;
      composed.pComposed = &rows.next;
      args.push_back(plat::NamedValue{"", 1, plat::SqlOpaque::of(std::string(kHostRowsTypeName), std::move(composed))});
      return execOnSession(m_aSessions[i], m_ctx, kLoadSendOnly, args).err;
    }
    // The request borrows the rows and hands them all back, so that the
    // ones it could not hold go out in the session's next request without a
    // copy.
    const size_t nRows = rows.aaRows.size();
    args.push_back(plat::NamedValue{
        "", 1, plat::SqlOpaque::of(std::string(kHostRowsTypeName), BoundBatch{std::move(rows.aaRows)})});
    Error err = execOnSession(m_aSessions[i], m_ctx, kLoadSendOnly, args).err;
    plat::SqlOpaque& box = std::get<plat::SqlOpaque>(args[0].value);
    if (BoundBatch* p = box.getIfUnique<BoundBatch>()) rows.aaRows = std::move(p->aRows);
    if (rows.aaRows.size() != nRows && !err) {
      err = con.makeDriverError(Error(), "A load session's request kept %v of its %v rows", nRows - rows.aaRows.size(),
                                nRows);
    }
    return err;
  }

  plat::Result<uint64_t> receiveOnly(size_t i) override {
    corvantaConnection& con = *m_aSessions[i];
    plat::Result<std::shared_ptr<plat::SqlDriverResult>> r =
        execOnSession(m_aSessions[i], m_ctx, "{fn corvanta_provide(request_scope_receive_only)}", {});
    if (r.err) return {0, r.err};
    if (!r.value) return {0, con.makeDriverError(Error(), "A load session's request gave no result")};
    plat::Result<int64_t> n = r.value->RowsAffected();
    if (n.err) return {0, n.err};
    return {n.value < 0 ? 0 : uint64_t(n.value), Error()};
  }

  int rowsTaken(size_t i) const override { return m_aSessions[i]->m_nBulkfillCurrentRow; }
  // Each load session is a connection of its own: each is driven from a
  // thread of its own, and the context is safe to share.
  bool concurrent() const override { return true; }
  // A load session's request limit, as its request takes it.
  uint64_t requestRoom(size_t i) const override {
    const corvantaConnection& con = *m_aSessions[i];
    return std::min(con.m_params.M_uMaxMessageBodySize, con.m_config.M_uMaxRequestSizeInBytes);
  }

 private:
  std::vector<std::shared_ptr<corvantaConnection>>& m_aSessions;
  const plat::Context& m_ctx;
  const uint32_t m_uFirstRowNumber;  // of the execution: the host's batch row 1
};

}  // namespace

bulkfillManagerBase::executionWatch::executionWatch(bulkfillManagerBase& job, const plat::Context& ctx,
                                                    bool bCleanUp)
    : m_job(job),
      m_ctx(ctx),
      m_bCleanUp(bCleanUp),
      m_end(ctx, "The request ended while the Bulkfill load awaited a reply from the Corvanta Database"),
      m_pOuter(job.m_pWatch) {
  // A job connected by an earlier execution has its sessions already.
  followSessions();
  // Installed last, once nothing more can throw: a watch that failed to be
  // made leaves the job's pointer as it was, never pointing into a frame
  // that is gone.
  job.m_pWatch = this;
}

bulkfillManagerBase::executionWatch::~executionWatch() { m_job.m_pWatch = m_pOuter; }

void bulkfillManagerBase::executionWatch::followSessions() {
  if (s_onFollow) s_onFollow();
  m_end.add(m_job.m_sessions.first.get());
  for (const std::shared_ptr<corvantaConnection>& p : m_job.m_sessions.middle) m_end.add(p.get());
  m_end.add(m_job.m_sessions.last.get());
}

Error bulkfillManagerBase::executionWatch::finish(Error err) {
  // From here on the end of this request's context reaches no session of
  // the job. The callback ran when it could not be kept from running.
  const bool bBroken = !m_end.stop() && m_ctx.Done();
  try {
    // A load that ended before the context did (its sessions closed by an
    // auto-commit's end) lost nothing to it.
    if (!bBroken || (!err && !m_job.m_bConnected)) return m_job.leftOpen(std::move(err));
    corvantaConnection& app = *m_job.m_appCon;
    err = app.chainErrors(app.makeInterruptError(m_ctx.Err(), false), err);
    // The sessions can exchange nothing more: the load cannot be carried on
    // by a later execution.
    return m_job.leftOpen(app.chainErrors(err, m_job.abortInterrupted()));
  } catch (...) {
    // Out of memory, say: the load's stage tells what is left.
    return m_job.said(plat::errorOfCurrentException("The end of a Bulkfill execution"));
  }
}

bulkfillManagerBase::replyWait::replyWait(const bulkfillManagerBase& job, std::string sWhat,
                                          const plat::CloseDeadline& by)
    : m_job(job), m_sWhat(std::move(sWhat)) {
  const executionWatch* pWatch = job.m_pWatch;
  if (pWatch == nullptr) return;
  m_request = pWatch->context();
  m_ctx = m_request;
  if (!pWatch->boundsEachWait()) return;
  // Never past the deadline of a close that runs the clean-up.
  const plat::MonoTime tDeadline = by.within(job.m_appCon->m_durAbortReplyTimeout);
  std::tie(m_ctx, m_cancel) = plat::WithDeadline(m_request, tDeadline);
  // Replies read without this context (a logon's) end through the breaker.
  // The request's end breaks it through the watch, with its own reason.
  // The words are made now: the deadline's end breaks with them allocating
  // nothing, for what a callback throws is dropped, and the break with it.
  m_watch = m_ctx.onDone([breaker = pWatch->breaker(), request = m_request,
                          reason = exchangeBreaker::reasonText::copyOf(
                              plat::Sprintf("No reply to %v came within %v", m_sWhat,
                                            formatDuration(job.m_appCon->m_durAbortReplyTimeout)))] {
    if (!request.Done()) breaker->breakForGood(reason);
  });
}

bulkfillManagerBase::replyWait::~replyWait() {
  // Stopped first: the cancel ends the context.
  m_watch.stop();
  if (m_cancel) m_cancel();
}

Error bulkfillManagerBase::replyWait::said(Error err) const {
  if (!err || !m_cancel || !m_ctx.Done() || m_request.Done()) return err;
  return m_job.m_appCon->makeDriverError(err, "The Bulkfill clean-up cut its wait for the reply to %v: none came "
                                              "within %v, and its sessions can exchange nothing more",
                                         m_sWhat, formatDuration(m_job.m_appCon->m_durAbortReplyTimeout));
}

Error bulkfillManagerBase::command(corvantaConnection& con, std::string_view sText,
                                   const plat::CloseDeadline& by) const {
  // Named by the statement, past the escape functions that steer it.
  std::string_view sName = sText;
  while (sName.starts_with("{fn ")) {
    const size_t n = sName.find('}');
    if (n == std::string_view::npos) break;
    sName.remove_prefix(n + 1);
  }
  replyWait wait(*this, std::string(sName.empty() ? sText : sName), by);
  return wait.said(executeSessionCommand(con.shared_from_this(), wait.ctx(), sText));
}

plat::Result<uint64_t> bulkfillManagerBase::sendPasses(std::vector<loadSessionRows>& aPerSession,
                                                       uint32_t uFirstRowNumber, const plat::Context& ctx) {
  loadSessionChannel channel(m_sessions.middle, ctx, uFirstRowNumber);
  plat::Result<uint64_t> r = sendInPasses(aPerSession, channel);
  if (r.err) r.err = rollBackAfterLostSession(r.err, ctx);
  return r;
}

Error bulkfillManagerBase::rollBackAfterLostSession(const Error& err, const plat::Context& ctx) {
  // A load that lost one of its sessions cannot be carried on: it is rolled
  // back now, so that the request ends with the job cleared away instead of
  // a load that nothing can finish.
  // Once the request has ended (a cancel, its time-out), the execution's
  // watch ends the load as it finishes, by one deadline for the whole end.
  bool bLost = false;
  for (const auto& p : m_sessions.middle) bLost = bLost || !p || !p->m_socket;
  if (!bLost || ctx.Done()) return err;
  return m_appCon->chainErrors(err, rollbackBulkfill(ctx));
}

Error bulkfillManagerBase::compareStoredBindTypes() {
  const std::vector<bindMetadata>& aStored = m_sessions.middle[0]->m_bulkfillBindMetadata;
  for (size_t i = 0; i < aStored.size() && i < m_aBindMetadata.size(); ++i) {
    const uint16_t uNew = m_aBindMetadata[i].m_uCookedDataType;
    const uint16_t uOld = aStored[i].m_uCookedDataType;
    if (uNew != uOld) {
      return on(m_sessions.last.get())
          .makeDriverErrorCode(Error(), kErrorBulkfillParamType, "Bound parameter %v type %v (%v) differs from expected type %v (%v)", i + 1,
                               dataTypeInfo(uNew).sTypeName, uNew, dataTypeInfo(uOld).sTypeName, uOld);
    }
  }
  return Error();
}

plat::Result<std::string> bulkfillManagerBase::getUsingInsertValues() {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter BulkfillManager.getUsingInsertValues m_sTableName=%v", m_sTableName));
  const std::vector<columnMetadata>& aParams = m_preparedRows->m_aParamMetadata;
  const std::vector<bindMetadata> aBind = m_sessions.middle[0]->m_bulkfillBindMetadata;
  uint64_t uEstimate = rowSizeEstimateStart(aParams.size());
  std::vector<std::string> asCasts;
  Error err;
  bool bRefused = false;
  for (size_t i = 0; i < aParams.size(); ++i) {
    if (i >= aBind.size()) {
      err = on(m_sessions.last.get())
                .makeDriverError(Error(), "Bound parameter %v has no bound type for the load", i + 1);
      break;
    }
    typeCast c = castColumn(i + 1, aParams[i], aBind[i].m_uCookedDataType, aBind[i].m_uByteCount);
    if (c.eOutcome != typeCast::outcome::cast) {
      err = c.err;
      bRefused = true;
      break;
    }
    asCasts.push_back(c.sCast);
    uEstimate += c.uBytes;
  }
  std::string sText = usingInsertText(aParams, asCasts, true);
  if (err || bRefused) {
    // The next execution stores its bound types again.
    for (auto& p : m_sessions.middle) p->m_bulkfillBindMetadata.clear();
  } else if (rowSizeExceedsLimit(m_appCon->m_config.M_uMaxUsingDataSizeInBytes, uEstimate)) {
    err = on(m_sessions.last.get())
              .makeDriverErrorCode(Error(), kErrorBulkfillRowTooLarge,
                                   "Cannot Bulkfill because the potential row data size of %v bytes exceeds 64000 bytes",
                                   uEstimate);
  }
  if (bTrace) traceLog(plat::Logf("< leave BulkfillManager.getUsingInsertValues usingInsertValues=%v", sText));
  return {std::move(sText), err};
}

Error bulkfillManagerBase::setUpFirstRow() {
  if (!m_sessions.middle[0]->m_bulkfillBindMetadata.empty()) return compareStoredBindTypes();
  for (auto& p : m_sessions.middle) p->m_bulkfillBindMetadata = m_aBindMetadata;
  plat::Result<std::string> text = getUsingInsertValues();
  m_sUsingInsertValues = std::move(text.value);
  // A step of an execution: the job's close by one deadline, the
  // request's when a host's cancel or close ended it.
  const plat::Context request = m_pWatch ? m_pWatch->context() : plat::Background();
  if (text.err) {
    return m_appCon->chainErrors(text.err,
                                 closeBulkfill(plat::cleanUpDeadline(request, m_appCon->m_durAbortReplyTimeout)));
  }
  if (!m_asWarningsAtTypeCast.empty()) {
    m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
    return closeBulkfill(plat::cleanUpDeadline(request, m_appCon->m_durAbortReplyTimeout));
  }
  return Error();
}

Error bulkfillManagerBase::decodeHostBatch(std::vector<NamedValue>& aValues) {
  // A batch still in the host's bytes is decoded for the general way, as
  // the request decodes bound values.
  BoundBatch* pHost = aValues.empty() ? nullptr : std::get_if<BoundBatch>(&aValues[0].value);
  if (pHost == nullptr || !pHost->stream) return Error();
  if (Error err = decodeBatch(*pHost)) return m_appCon->makeDriverError(err, "A bound value cannot be used");
  return Error();
}

plat::Result<bool> bulkfillManagerBase::dealInOneGo(std::vector<NamedValue>& aValues,
                                                   std::vector<loadSessionRows>& aPer, deferredLobTokens& tokens,
                                                   loadBatchComposer::readingPtr pReading) {
  // A batch of plain values is read once here and composed by each load
  // session on its own thread, straight from the host's rows; any other
  // batch (or a load whose sessions log) takes the general way, untouched.
  CorvantaRows& prepared = *m_preparedRows;
  BoundBatch* pHost = std::get_if<BoundBatch>(&aValues[0].value);
  if (aPer.empty() || pHost == nullptr) return {false, Error()};
  for (const auto& p : m_sessions.middle) {
    if (!p || p->hasDebugLog() || p->hasTraceLog()) return {false, Error()};
  }
  const size_t nRows = pHost->stream ? pHost->stream->nRows : pHost->aRows.size();
  // Rows past the last number a load can give take the general way, which
  // says so where it gets there.
  if (nRows > size_t(std::numeric_limits<int32_t>::max() - m_nCurrentRowNumber)) return {false, Error()};
  auto pLearned = std::make_shared<loadBatchComposer>();
  // The batch is read by as many threads as the load sessions will use,
  // unless it was read while they logged on.
  const bool bLearned =
      pReading ? pLearned->learn(prepared, *pHost, std::move(pReading))
               : pLearned->learn(prepared, *pHost, aPer.size(), loadBatchComposer::kMinRowsPerThread, &m_aRowsMemory);
  if (!bLearned || pLearned->width() != prepared.m_aParamMetadata.size()) return {false, Error()};
  m_aBindMetadata = pLearned->metadata();
  if (Error err = setUpFirstRow()) return {true, err};
  if (!m_asWarningsAtTypeCast.empty()) {
    // The rows go out in an ordinary batch request instead, validated as
    // the general way validates them (which refuses none of them).
    pLearned.reset();
    if (Error err = decodeHostBatch(aValues)) return {true, err};
    plat::Result<std::vector<bindMetadata>> v = validateBatchValuesBare(prepared, aValues, tokens, 1);
    if (v.err) return {true, v.err};
    m_aBindMetadata = std::move(v.value);
    nameBatchRows(aValues[0]);
    aPer.clear();
    return {true, Error()};
  }
  dealLearnedRows(aPer, m_nBulkfillConIndex, pLearned, uint32_t(m_nCurrentRowNumber) + 1);
  m_pLearned = std::move(pLearned);
  m_nCurrentRowNumber += int32_t(nRows);
  return {true, Error()};
}

plat::Result<std::vector<loadSessionRows>> bulkfillManagerBase::distributeRows(std::vector<NamedValue>& aValues,
                                                                             uint64_t uToSend,
                                                                             loadBatchComposer::readingPtr pReading) {
  std::vector<loadSessionRows> aPer(m_sessions.middle.size());
  CorvantaRows& prepared = *m_preparedRows;
  prepared.m_bSendSIP = false;
  const size_t nParams = prepared.m_aParamMetadata.size();
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
                           "numExpectedBoundParameterValues=%v len(m_bulkfillCon)=%v numRowsToSend=%v "
                           "uFirstRowNumber=%v",
                           m_sTableName, m_bBatchInsert, nParams, aPer.size(), uToSend, m_nCurrentRowNumber + 1));
  }
  deferredLobTokens tokens;
  if (m_bBatchInsert && !bTrace) {
    plat::Result<bool> dealt = dealInOneGo(aValues, aPer, tokens, std::move(pReading));
    if (dealt.err) return {{}, dealt.err};
    if (dealt.value) return {std::move(aPer), Error()};
  }
  if (Error err = validateLoadValues(aValues, tokens)) return {{}, err};
  plat::Result<bool> dealt =
      m_bBatchInsert ? dealBatchRows(aValues, aPer, nParams) : dealSingleRow(aValues, aPer, nParams);
  if (dealt.err) return {{}, dealt.err};
  // Not dealt: the rows go out in an ordinary request instead.
  if (!dealt.value) return {{}, Error()};
  if (bTrace) traceDistributed(aPer, nParams);
  return {std::move(aPer), Error()};
}

Error bulkfillManagerBase::validateLoadValues(std::vector<NamedValue>& aValues, deferredLobTokens& tokens) {
  CorvantaRows& prepared = *m_preparedRows;
  if (Error err = decodeHostBatch(aValues)) return err;
  // A batch's rows get room for the hidden row number appended to each.
  // A batch's rows are left bare (no name and ordinal per value): the load
  // sessions' requests compose them as they are, in about half the memory.
  plat::Result<std::vector<bindMetadata>> v = m_bBatchInsert
                                                  ? validateBatchValuesBare(prepared, aValues, tokens, 1)
                                                  : validateBindValues(prepared, aValues, tokens);
  if (!tokens.empty()) {
    // A value too long to travel inside a row would wait on the
    // application session for a request that never asks for it.
    tokens.removeAll(*m_appCon);
    if (!v.err) {
      v.err = m_appCon->makeDriverError(Error(), "A bound value is too long for a Bulkfill row: at most %v bytes of "
                                                 "text and %v bytes of a byte array travel inside a row",
                                        kMaxInlineTextBytes, kMaxInlineByteArrayBytes);
    }
  }
  if (v.err) return v.err;
  m_aBindMetadata = std::move(v.value);
  return Error();
}

plat::Result<bool> bulkfillManagerBase::dealBatchRows(std::vector<NamedValue>& aValues,
                                                      std::vector<loadSessionRows>& aPer, size_t nParams) {
  BoundBatch* pRows = std::get_if<BoundBatch>(&aValues[0].value);
  if (pRows == nullptr) return {false, m_appCon->makeDriverError(Error(), "The validated batch holds no rows")};
  std::vector<std::vector<HostValue>>& aAll = pRows->aRows;
  const size_t nRows = aAll.size();
  const size_t nSessions = aPer.size();
  if (m_nBulkfillConIndex >= nSessions) m_nBulkfillConIndex = 0;
  // The rows of the session dealt to first stay in the batch's own list,
  // moved down in place, and that list becomes the session's: one row in
  // every nSessions (with one session, every row) is never moved into a
  // new list.
  const size_t nFirst = m_nBulkfillConIndex;
  size_t nKept = 0;
  reserveShares(aPer, nRows, nFirst);
  for (size_t i = 0; i < nRows; ++i) {
    std::vector<HostValue>& row = aAll[i];
    if (row.size() != nParams) {
      return {false, on(m_sessions.last.get())
                         .makeDriverErrorCode(Error(), kErrorBulkfillBatchRowParamCount,
                                              "Batched row %v actual bound parameter count %v differs from expected "
                                              "bound parameter count %v",
                                              i + 1, row.size(), nParams)};
    }
    if (i == 0) {
      plat::Result<bool> first = setUpFirstBatchRow(aValues);
      if (first.err || !first.value) return first;
    }
    plat::Result<uint32_t> n = takeRowNumber();
    if (n.err) return {false, n.err};
    if (nSessions != 0 && i % nSessions == 0) {
      if (nKept != i) aAll[nKept] = std::move(row);
      ++nKept;
      aPer[nFirst].auRowNumbers.push_back(n.value);
      if (++m_nBulkfillConIndex == nSessions) m_nBulkfillConIndex = 0;
    } else {
      // The row numbers are appended on each session's own thread.
      dealRowNumberedLater(aPer, m_nBulkfillConIndex, std::move(row), n.value);
    }
  }
  if (nSessions != 0) {
    aAll.resize(nKept);
    aPer[nFirst].bBatch = true;
    aPer[nFirst].aaRows = std::move(aAll);
  }
  return {true, Error()};
}

// Each other session's share, made room for once.
void bulkfillManagerBase::reserveShares(std::vector<loadSessionRows>& aPer, size_t nRows, size_t nFirst) {
  const size_t nSessions = aPer.size();
  const size_t nShare = nRows / std::max<size_t>(nSessions, 1) + 1;
  for (size_t k = 0; k < nSessions; ++k) {
    if (k != nFirst) aPer[k].aaRows.reserve(nShare);
    aPer[k].auRowNumbers.reserve(nShare);
  }
}

// False when the type casts gave warnings: the rows go out in an ordinary
// batch request instead.
plat::Result<bool> bulkfillManagerBase::setUpFirstBatchRow(std::vector<NamedValue>& aValues) {
  if (Error err = setUpFirstRow()) return {false, err};
  if (!m_asWarningsAtTypeCast.empty()) {
    nameBatchRows(aValues[0]);
    return {false, Error()};
  }
  return {true, Error()};
}

plat::Result<bool> bulkfillManagerBase::dealSingleRow(std::vector<NamedValue>& aValues,
                                                      std::vector<loadSessionRows>& aPer, size_t nParams) {
  if (aValues.size() != nParams) {
    return {false, on(m_sessions.last.get())
                       .makeDriverErrorCode(Error(), kErrorBulkfillParamCount,
                                            "Actual bound parameter count %v differs from expected bound parameter "
                                            "count %v",
                                            aValues.size(), nParams)};
  }
  if (Error err = setUpFirstRow()) return {false, err};
  if (!m_asWarningsAtTypeCast.empty()) return {false, Error()};
  plat::Result<uint32_t> n = takeRowNumber();
  if (n.err) return {false, n.err};
  dealRow(aPer, m_nBulkfillConIndex, aValues, false, true, n.value);
  return {true, Error()};
}

void bulkfillManagerBase::traceDistributed(const std::vector<loadSessionRows>& aPer, size_t nParams) const {
  std::string sCounts;
  size_t nUsed = 0;
  for (const loadSessionRows& s : aPer) {
    sCounts += (sCounts.empty() ? "" : " ") + std::to_string(s.rowCount());
    nUsed += s.empty() ? 0 : 1;
  }
  traceLog(plat::Logf("< leave BulkfillManager.distributeRows m_sTableName=%v numActualBoundParameterValues=%v "
                         "numBulkfillConsToBeUsed=%v numRowsInBulkfillCon=[%v]",
                         m_sTableName, nParams, nUsed, sCounts));
}

plat::Result<uint32_t> bulkfillManagerBase::takeRowNumber() {
  if (m_nCurrentRowNumber == std::numeric_limits<int32_t>::max()) {
    return {0, m_appCon->makeDriverError(Error(), "A Bulkfill load cannot number more than %v rows", m_nCurrentRowNumber)};
  }
  return {uint32_t(++m_nCurrentRowNumber), Error()};
}

Error bulkfillManagerBase::checkErrorTable1(uint64_t uToSend, uint64_t uSent, uint32_t uFirst) {
  if (uSent == uToSend || !m_appRequest.m_bManageErrorTables) return Error();
  if (uSent > uToSend) {
    return on(m_sessions.first.get())
        .makeDriverError(Error(), "The Corvanta Database accepted %v rows where %v rows were sent", uSent, uToSend);
  }
  if (Error err = verifyBulkfillErrorTable1RowCount(uToSend - uSent, uFirst)) return err;
  return selectBulkfillErrorTable1Rows(uToSend, uSent, uFirst);
}

Error bulkfillManagerBase::executeInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues,
                                         const plat::Context& ctx) {
  try {
    return runInsert(uActivityCount, aValues, ctx);
  } catch (...) {
    // Out of memory, say, anywhere in the execution: its sessions may be
    // out of step with a load that runs on. The load is ended as a
    // rollback ends it, or named as left, so that the same INSERT again
    // loads afresh or is told what holds the table.
    // The rollback and the close are one clean-up of the host's call: one
    // deadline for all their waits, not a reply time for each.
    Error err = plat::errorOfCurrentException("A Bulkfill execution");
    const plat::CloseDeadline by = plat::cleanUpDeadline(ctx, m_appCon->m_durAbortReplyTimeout);
    if (bulkfilling()) err = chainOrKeep(*m_appCon, err, rollbackBy(ctx, by));
    try {
      err = chainOrKeep(*m_appCon, err, closeBulkfill(by));
    } catch (...) {
      (void)closeJobSessions(*m_appCon, m_sessions, by);
      m_bConnected = false;
      moved(loadEvent::sessionsGone);
    }
    return said(err);
  }
}

Error bulkfillManagerBase::runInsert(uint64_t& uActivityCount, std::vector<NamedValue>& aValues,
                                     const plat::Context& ctx) {
  executionWatch watch(*this, ctx);
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
                           "getErrorCount=%v len(m_asWarnings)=%v %v",
                           m_sTableName, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String()));
  }
  uint64_t uToSend = 0, uSent = 0;
  uint32_t uFirst = 0;
  auto leave = [&](Error err) {
    err = watch.finish(std::move(err));
    if (bTrace) {
      traceLog(plat::Logf("< leave BulkfillManager.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
                             "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
                             "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                             m_sTableName, m_bAlreadyAutoCommitted, m_bBatchInsert, uToSend, uFirst, uSent,
                             m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String()));
    }
    return err;
  };
  const bool bAutoCommit = m_appCon->m_bAutoCommit;
  if (bAutoCommit) m_bSaveErrorsWarnings = true;
  if (aValues.empty()) return leave(m_appCon->makeDriverErrorCode(Error(), kErrorNoBoundValues, "No bound parameter values specified"));
  m_bBatchInsert = holdsBatch(aValues);
  uToSend = m_bBatchInsert ? batchRowCount(aValues[0].value) : 1;
  uFirst = uint32_t(m_nCurrentRowNumber) + 1;
  if (m_bBatchInsert && uToSend == 0) return leave(m_appCon->makeDriverErrorCode(Error(), kErrorEmptyBatch, "Empty batch contains no rows"));
  // A new job's batch is read while its sessions log on, as that many
  // sessions will want it read; the reading is over (the batch no longer
  // read) before anything else is done with the batch.
  loadBatchComposer::readingPtr pReading;
  {
    batchReadAhead ahead;
    const BoundBatch* pHost = m_bBatchInsert ? std::get_if<BoundBatch>(&aValues[0].value) : nullptr;
    if (!m_bConnected && pHost != nullptr && !bTrace && loadBatchComposer::takes(*m_preparedRows)) {
      // The rows' flag as distributeRows clears it before the batch is read.
      ahead.start(*pHost, false, expectedSessionsCount());
    }
    // The execution's own logons, the call's own work with no bound of
    // its own: their waits end with the request, and the close of a failed
    // one's sessions begins after them, bounding itself by one reply time.
    if (Error err = connectBulkfill(plat::CloseDeadline::ofItsOwn())) return leave(err);
    watch.followSessions();
    pReading = ahead.take(m_sessions.middle.size());
  }
  // The batch the sessions compose from refers to the host's memory: the
  // job lets it go before this call returns, whichever way it returns.
  struct forgetLearned {
    std::shared_ptr<loadBatchComposer>& p;
    ~forgetLearned() { p.reset(); }
  } forget{m_pLearned};
  plat::Result<std::vector<loadSessionRows>> aPer = distributeRows(aValues, uToSend, std::move(pReading));
  if (aPer.err) return leave(aPer.err);
  if (!m_asWarningsAtTypeCast.empty()) return leave(Error());
  if (Error err = beginBulkfill()) return leave(err);
  lendMessageMemory(aPer.value, m_aMessageMemory);
  plat::Result<uint64_t> sent = sendPasses(aPer.value, uFirst, ctx);
  // Sessions that failed and were closed take their memory with them.
  if (m_bConnected) keepMessageMemory(aPer.value, m_aMessageMemory);
  aPer.value.clear();  // the sessions' last hold on the batch
  if (m_pLearned && m_bConnected) m_pLearned->giveBackMemory(m_aRowsMemory);
  uSent = sent.value;
  if (sent.err) return leave(sent.err);
  Error held = checkErrorTable1(uToSend, uSent, uFirst);
  m_uNumTotalRowsSent += uSent;
  uActivityCount = uSent;
  if (bAutoCommit) {
    m_bAlreadyAutoCommitted = true;
    // endBulkfill never throws: what it says of the load is kept whatever
    // the join meets.
    return leave(chainOrKeep(*m_appCon, held, endBulkfill(ctx)));
  }
  return leave(held);
}

}  // namespace corvantasql
