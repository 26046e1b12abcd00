// newCorvantaRows: the rows object of each request, its escape
// translation, its registration under the rows handle, its time-out, the
// dispatch to its way of execution and the transaction commands around it.
#include "corvantasql/request/request_dispatch.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/logon.h"
#include "corvantasql/request/procedure_text.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/request/statement.h"
#include "platform/ascii.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// The record with the values it has before the escape translation: the
// connection's parameters and the limits of its server.
std::shared_ptr<CorvantaRows> makeRows(std::shared_ptr<corvantaStatement> stmt, bool bResultSetExpected) {
  auto rows = std::make_shared<CorvantaRows>();
  setRowsStatement(*rows, std::move(stmt));
  const corvantaConnection& c = rows->con();
  const ConParams& p = c.m_params;
  const config& cfg = c.m_config;
  rows->m_bFakeResultSets = p.M_bFakeResultSets;
  rows->m_bColumnName = p.M_bColumnName;
  rows->m_bPOSIXlt = p.M_bPOSIXlt;
  rows->m_uRequestTimeout = p.M_uRequestTimeout;
  rows->m_bUseLOB = bResultSetExpected && p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0;
  rows->m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
  rows->m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0;
  const uint32_t uMaxBody = p.M_uMaxMessageBodySize;
  rows->m_bWantBigRows = std::min(uMaxBody, cfg.M_uMaxAvailableBytesInResponseRow) > kBigRowsThreshold;
  rows->m_uRequestLimit = std::min(uMaxBody, cfg.M_uMaxRequestSizeInBytes);
  rows->m_uResponseLimit = std::min(uMaxBody, cfg.M_uMaxResponseSizeInBytes);
  rows->m_uErrorQueryCount = p.M_uErrorQueryCount;
  rows->m_uErrorQueryInterval = p.M_uErrorQueryInterval;
  rows->m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
  rows->m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
  rows->m_sErrorTableDatabase = p.M_sErrorTableDatabase;
  rows->m_bManageErrorTables = p.M_bManageErrorTables;
  rows->m_uSessions = p.M_uSessions;
  rows->m_sFieldSeparator = p.M_sFieldSeparator;
  rows->m_sFieldQuote = p.M_sFieldQuote;
  rows->m_bIsGoverned = p.M_bGovern;
  rows->m_bCorvantaValues = p.M_bCorvantaValues;
  rows->m_bCommitRequest = c.m_bAutoCommit;
  return rows;
}

// A list of rows in the first bound value: a batch.
bool holdsRows(const std::vector<NamedValue>& aValues) {
  return !aValues.empty() && (aValues[0].value.is<BoundBatch>() || aValues[0].value.is<BoundRows>());
}

// A load session's request takes only the rows that fit its message. Its
// caller lends it every row still to send and gets them all back here, in
// the box they came in, so that the rest go out in the next pass without
// a copy.
void handBackLoadRows(std::span<plat::NamedValue> args, std::vector<NamedValue>& aValues) {
  if (args.empty() || aValues.empty()) return;
  plat::SqlOpaque* pBox = std::get_if<plat::SqlOpaque>(&args[0].value);
  if (pBox == nullptr) return;
  if (BoundRows* pRows = std::get_if<BoundRows>(&aValues[0].value)) {
    if (BoundRows* pHome = pBox->getIfUnique<BoundRows>()) *pHome = std::move(*pRows);
  } else if (BoundBatch* pBare = std::get_if<BoundBatch>(&aValues[0].value)) {
    if (BoundBatch* pHome = pBox->getIfUnique<BoundBatch>()) *pHome = std::move(*pBare);
  }
}

}  // namespace

requestDispatch::requestDispatch(std::shared_ptr<CorvantaRows> rows, std::span<plat::NamedValue> args)
    : m_rows(std::move(rows)), m_con(m_rows->con()), m_args(args) {}

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::run(const plat::Context& ctx) {
  CorvantaRows& r = *m_rows;
  corvantaConnection& c = m_con;
  const bool bDebug = c.hasDebugLog();
  if (bDebug) {
    debugLog(plat::Logf("newCorvantaRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v", r.m_bUseLOB,
                           r.m_bWantSIP, r.m_bSendSIP, r.m_uResponseLimit));
  }

  // An error here ends the request before it is registered or sends
  // anything.
  if (Error err = toNativeSQL(r)) return {m_rows, err};
  if (!m_args.empty() && !r.m_sCSVPathName.empty()) {
    return {m_rows, c.makeDriverErrorCode(Error(), kErrorCSVImportBoundValues,
                                          "Bound parameter values cannot be specified when using escape function "
                                          "CORVANTA_READ_CSV")};
  }
  if (bDebug) {
    debugLog(plat::Logf(
        "newCorvantaRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v m_bWantSIP=%v m_byRPO=%c "
        "m_byLOBSelect=%c m_sNativeSQL=%v",
        r.m_uRowsHandle, r.m_uRequestTimeout, r.m_bUseLOB, r.m_bWantSIP, char(r.m_byRPO), char(r.m_byLOBSelect),
        r.m_sNativeSQL));
  }

  // The binding layer finds the rows by their handle. A handle that another
  // live request holds is not taken over: that request's rows would be
  // lost to the binding layer, and this one's found in their place.
  if (r.m_uRowsHandle != 0 && !registerCorvantaRows(m_rows)) {
    return {m_rows, c.makeDriverError(Error(), "Rows handle %v is already in use by another request", r.m_uRowsHandle)};
  }

  if (r.m_bNoExecute) {
    r.m_bFreedSpool = true;
    r.m_nFakeState = 1;
    return {m_rows, Error()};
  }

  // The request deadline bounds the execution only, not later fetches: it
  // is released when the request returns.
  plat::CancelFunc cancelDeadline;
  m_ctxHost = ctx;
  // The rows' later calls live under the caller's context, not the
  // request's deadline.
  std::tie(r.m_ctxCall, r.m_endCall) = plat::WithCancel(ctx);
  if (r.m_uRequestTimeout != 0) {
    std::tie(m_ctx, cancelDeadline) = plat::WithTimeout(ctx, std::chrono::seconds(r.m_uRequestTimeout));
  } else {
    m_ctx = ctx;
  }
  struct releaseDeadline {
    plat::CancelFunc& f;
    ~releaseDeadline() {
      if (f) f();
    }
  } releaseOnReturn{cancelDeadline};

  m_bAnsi = isAnsiMode(c);
  plat::Result<std::shared_ptr<CorvantaRows>> result{m_rows, Error()};
  if (Error err = openImportFile()) {
    result.err = err;
  } else if (Error errDecode = decodeBatchForOtherWays()) {
    result.err = errDecode;
  } else {
    bool bNormal = true;
    if (r.m_bTryBulkfill || r.m_bRequireBulkfill) {
      result = bulkfillDispatch(&bNormal);
    } else if (r.m_bTryBulkdrain || r.m_bRequireBulkdrain) {
      result = bulkdrainDispatch(&bNormal);
    }
    if (bNormal && !result.err) {
      result.value = m_rows;
      result.err = normalPath();
    }
  }
  result.err = c.chainErrors(m_errJobs, result.err);
  finish(result.err);
  if (r.m_fileImporter) {
    (void)r.m_fileImporter->close();
    r.m_fileImporter.reset();
  }
  return result;
}

Error requestDispatch::decodeBatchForOtherWays() {
  const CorvantaRows& r = *m_rows;
  if (m_args.empty()) return Error();
  // Only an ordinary request's batch path and a Bulkfill load read a batch
  // in the host's bytes; the load and export sessions, the Bulkdrain way
  // and the file importer read rows of host values.
  const bool bOrdinary = sessionKindOf(m_con.m_params.M_sPartition) == sessionKind::ordinary &&
                         !r.m_bTryBulkdrain && !r.m_bRequireBulkdrain && r.m_sCSVPathName.empty() &&
                         !r.m_fileImporter;
  if (bOrdinary) return Error();
  if (Error err = decodeBatchArgument(m_args[0].value)) return m_con.makeDriverError(err, "A bound value cannot be used");
  return Error();
}

Error requestDispatch::boundValues(bool bKeepStream) {
  if (m_bValuesTaken) return Error();
  m_bValuesTaken = true;
  plat::Result<std::vector<NamedValue>> v = toBoundValues(m_args, bKeepStream);
  if (v.err) return m_con.makeDriverError(v.err, "A bound value cannot be used");
  m_aValues = std::move(v.value);
  return Error();
}

void requestDispatch::endBulkfillJobs() {
  CorvantaRows& r = *m_rows;
  const bool bEndsJobs = r.m_bCommitRequest && !r.m_bBypassTxCommands;
  const bool bRollsBack = plat::equalFoldASCII(r.m_sNativeSQL, "ABORT") || plat::equalFoldASCII(r.m_sNativeSQL, "ROLLBACK");
  if (!bEndsJobs && !bRollsBack) return;
  // The jobs are taken out first: ending one may change the map.
  std::vector<std::shared_ptr<bulkfillManager>> aJobs;
  for (auto& [sKey, job] : m_con.m_mapRequestToManager) {
    if (auto pFill = std::dynamic_pointer_cast<bulkfillManager>(job)) aJobs.push_back(std::move(pFill));
  }
  m_aEndedFills.reserve(m_aEndedFills.size() + aJobs.size());
  for (const std::shared_ptr<bulkfillManager>& pFill : aJobs) {
    const bool bEnd = bEndsJobs && !pFill->alreadyAutoCommitted() && !pFill->saveErrorsAndWarnings();
    if (!bEnd && !bRollsBack) continue;
    corvantaConnection* pApp = pFill->getAppCon();
    (pApp ? *pApp : m_con).m_mapRequestToErrors.erase(r.m_sNativeSQL);
    pFill->setWarnings({});
    m_aEndedFills.push_back(pFill);
    m_errJobs = m_con.chainErrors(m_errJobs, bEnd ? pFill->endBulkfill(m_ctx) : pFill->rollbackBulkfill(m_ctx));
  }
}

Error requestDispatch::normalPath() {
  endBulkfillJobs();
  // What the loads' ends did (END LOADING committed the rows, say) their
  // answers told only to the loads' stages: a failure after them (the
  // transaction's end out of memory) must not take it with it.
  try {
    return afterLoadEnds();
  } catch (const std::exception& e) {
    if (Error err = failedPastLoadEnds(e)) return err;
    throw;
  }
}

Error requestDispatch::failedPastLoadEnds(const std::exception& e) const noexcept {
  Error errWords;
  for (const std::shared_ptr<bulkfillManager>& pFill : m_aEndedFills) {
    Error errLoad = pFill->stageWords();
    if (!errLoad) continue;
    if (!errWords) {
      errWords = std::move(errLoad);
      continue;
    }
    try {
      errWords = m_con.chainErrors(errWords, errLoad);
    } catch (const std::exception&) {
      return keptOfTwo(errWords, errLoad);
    }
  }
  if (!errWords) return errWords;
  try {
    return m_con.chainErrors(
        m_con.makeDriverError(Error(), "Unexpected failure in the Corvanta SQL driver: %v", e.what()), errWords);
  } catch (const std::exception&) {
    return errWords;  // made beforehand: told with no memory to spare
  }
}

Error requestDispatch::afterLoadEnds() {
  CorvantaRows& r = *m_rows;

  // A receive-only request reads the response of one sent before it: no
  // command may go out in between, or its reply would be read in that
  // response's place.
  if (!r.m_bCommitRequest && !r.m_bBypassTxCommands && !m_bAnsi && !m_con.m_bInTransaction && !r.m_bReceiveOnly) {
    std::string sBegin = std::string(kBypassTxCommands) + "BT";
    // The transaction commands run under no context. They run inside a
    // create-rows, whose waits a close of the connection cuts at once and a
    // cancel after an Abort reply time, through the session's breaker.
    if (Error err = executeSessionCommand(m_rows->m_con, plat::Background(), sBegin)) return err;
  }

  Error err = execute();

  // A send-only request's transaction ends after the receive-only request
  // that reads its response, for the same reason.
  if (r.m_bCommitRequest && !r.m_bBypassTxCommands && !r.m_bSendOnly) err = chainError(err, endTransaction());
  return err;
}

Error requestDispatch::endTransaction() {
  const std::string_view sWord = m_bAnsi ? "COMMIT" : "ET";
  const std::string sEnd = std::string(kBypassTxCommands) + std::string(sWord);
  for (int n = 0; m_con.m_bInTransaction; ++n) {
    if (n == kMaxTransactionEndCommands) {
      return m_con.makeDriverError(Error(),
                                   "The Corvanta Database still reports an open transaction after %v %v commands",
                                   n, sWord);
    }
    if (Error err = executeSessionCommand(m_rows->m_con, plat::Background(), sEnd)) return err;
  }
  return Error();
}

Error requestDispatch::execute() {
  CorvantaRows& r = *m_rows;
  const sessionKind kind = sessionKindOf(m_con.m_params.M_sPartition);
  const bool bLoad = kind == sessionKind::bulkfillLoad;
  const bool bExport = kind == sessionKind::bulkdrainExport;

  // A request of escape functions only, such as a commit, sends nothing.
  if (r.m_bCommitRequest && r.m_sNativeSQL.empty() && !r.m_bSendRunStartupParcel && !r.m_bSendOnly &&
      !r.m_bReceiveOnly && !bLoad && !bExport) {
    r.m_bFreedSpool = true;
    return Error();
  }

  if (isCreateProcedure(r)) return executeCreateProcedure(r, m_ctx);
  if (m_args.empty() && !r.m_fileImporter) return r.executeSQLRequest(m_ctx, {}, {});
  if (bLoad && !m_con.m_bulkfillBindMetadata.empty()) {
    if (Error err = boundValues()) return err;
    Error err = r.executeSQLRequest(plat::Background(), m_aValues, m_con.m_bulkfillBindMetadata);
    handBackLoadRows(m_args, m_aValues);
    return err;
  }
  if (bExport) return bulkdrainMetadataParameters();
  if (r.m_fileImporter) return csvImportLoop();

  if (Error err = boundValues(!m_bMetadataFromBulkfill)) return err;
  if (m_bMetadataFromBulkfill ? m_bBatchInsert : holdsRows(m_aValues)) return batchSegments();

  if (!m_bMetadataFromBulkfill) {
    plat::Result<std::vector<bindMetadata>> v = validateBindValues(r, m_aValues, m_tokens);
    if (v.err) return v.err;
    m_aBindMetadata = std::move(v.value);
  }
  return r.executeSQLRequest(m_ctx, m_aValues, m_aBindMetadata);
}

void requestDispatch::finish(const Error& err) {
  CorvantaRows& r = *m_rows;
  // The deferred values of a send-only request wait for the receive-only
  // request that serves the database's requests for them. Otherwise the
  // request is over: a value the database did not ask for is dropped.
  if (err || !r.m_bSendOnly) m_tokens.removeAll(m_con);
  if (!err) return;
  // A failed request's rows reach nobody: they leave the registry, and a
  // response the database still holds for them is cancelled.
  unregisterCorvantaRows(r);
  if (!r.m_bFreedSpool && !r.m_bSendOnly && r.m_bRequestNumbered && m_con.m_socket) {
    // The request's own clean-up, on the way out of the host's call: one
    // deadline for every wait of it.
    Error errClose = r.Close(plat::cleanUpDeadline(m_ctx, m_con.m_durAbortReplyTimeout));
    if (errClose && m_con.hasDebugLog()) debugLog(plat::Logf("newCorvantaRows: close after failure: %v", errClose));
  }
}

plat::Result<std::shared_ptr<CorvantaRows>> newCorvantaRows(std::shared_ptr<corvantaStatement> stmt,
                                                            const plat::Context& ctx,
                                                            std::span<plat::NamedValue> args,
                                                            bool bResultSetExpected) {
  const corvantaConnection& c = *stmt->m_con;
  const bool bTrace = c.hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter newCorvantaRows %v bind=%v", *stmt, bindValuesText(args)));
  std::shared_ptr<CorvantaRows> rows = makeRows(std::move(stmt), bResultSetExpected);
  requestDispatch request(std::move(rows), args);
  plat::Result<std::shared_ptr<CorvantaRows>> result = request.run(ctx);
  if (bTrace) traceLog(plat::Logf("< leave newCorvantaRows %v", *result.value));
  return result;
}

}  // namespace corvantasql
