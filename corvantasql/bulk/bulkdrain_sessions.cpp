// A Bulkdrain job's sessions and the export's statements: the logon of the
// control and export sessions, how many export sessions the server grants,
// BEGIN and END BULKDRAIN, the run of the SELECT and the close.
#include <algorithm>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkdrain_job.h"
#include "corvantasql/bulk/bulkfill_casts.h"  // quoteName
#include "corvantasql/bulk/bulkfill_job.h"    // HELP SESSION and its query band
#include "corvantasql/request/session_requests.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "platform/ascii.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

// HELP SESSION's values (from 1) that name the database to switch to: the
// default database first, the current one when that is empty.
constexpr size_t kHelpDefaultDatabase = 75;
constexpr size_t kHelpCurrentDatabase = 5;

std::string helpText(const std::vector<plat::SqlValue>& aRow, size_t nPosition) {
  if (aRow.size() < nPosition) return {};
  const std::string* p = aRow[nPosition - 1].getIf<std::string>();
  return p ? *p : std::string();
}

std::string drainSessionText(const corvantaConnection* p) {
  return p ? plat::Sprintf("%p", static_cast<const void*>(p)) : std::string("<nil>");
}

// The bound values of the application's request as the SQL layer passes
// them to the control session's SELECT.
std::vector<plat::NamedValue> toSqlArguments(std::vector<NamedValue>& aValues) {
  std::vector<plat::NamedValue> args;
  args.reserve(aValues.size());
  for (NamedValue& nv : aValues) {
    plat::SqlValue v;
    if (HostValue* p = std::get_if<HostValue>(&nv.value)) {
      v = toSqlValue(*p);
    } else if (const NullInt64* p = std::get_if<NullInt64>(&nv.value)) {
      if (p->Valid) v = p->Int64;
    } else if (const NullFloat64* p = std::get_if<NullFloat64>(&nv.value)) {
      if (p->Valid) v = p->Float64;
    } else if (const NullString* p = std::get_if<NullString>(&nv.value)) {
      if (p->Valid) v = p->String;
    } else if (const RawBytes* p = std::get_if<RawBytes>(&nv.value)) {
      v = p->ab;
    } else if (BoundBatch* p = std::get_if<BoundBatch>(&nv.value)) {
      v = batchArgument(p->aRows);
    } else if (const BoundRows* p = std::get_if<BoundRows>(&nv.value)) {
      v = plat::SqlOpaque::of(std::string(kHostRowsTypeName), *p);
    }
    args.push_back(plat::NamedValue{nv.sName, int(nv.nOrdinal), std::move(v)});
  }
  return args;
}

}  // namespace

plat::Result<uint32_t> bulkdrainManagerBase::getSessionsCount(uint32_t uRequested) {
  corvantaConnection& control = *m_controlSession;
  const uint32_t uAMPs = control.m_config.M_uAMPCount;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter %v.getSessionsCount m_sSelectStmt=%v ampCnt=%v requestedSessions=%v", traceName(),
                           m_sSelectStmt, uAMPs, uRequested));
  }
  auto leave = [&](uint32_t uPermitted, Error err) -> plat::Result<uint32_t> {
    if (bTrace) {
      traceLog(plat::Logf("< leave %v.getSessionsCount permittedSessions=%v err=%v", traceName(), uPermitted, err));
    }
    return {uPermitted, err};
  };

  // Part of the request that makes the job: its close by one deadline.
  plat::Result<std::vector<plat::SqlValue>> help =
      executeHelpSession(*m_appCon, m_ctx, plat::cleanUpDeadline(m_ctx, m_appCon->m_durAbortReplyTimeout));
  if (help.err && !help.err.is(ErrEndOfData())) return leave(0, help.err);
  const std::vector<plat::SqlValue>& aRow = help.value;
  std::string sDatabase = helpText(aRow, kHelpDefaultDatabase);
  if (sDatabase.empty()) sDatabase = helpText(aRow, kHelpCurrentDatabase);
  const std::string sQueryBand = getQueryBandFromHelpSessionResult(aRow).sSession;

  if (getUnicodePassThroughFromHelpSessionResult(aRow)) {
    if (Error e = executeSessionCommand(m_controlSession, m_ctx,
                                        "{fn corvanta_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON")) {
      return leave(0, e);
    }
  }
  if (!sDatabase.empty()) {
    if (Error e = executeSessionCommand(m_controlSession, m_ctx,
                                        "{fn corvanta_rpo(E)}DATABASE " + quoteName(sDatabase))) {
      return leave(0, e);
    }
  }

  const config& appConfig = m_appCon->m_config;
  if (appConfig.M_uCheckWorkloadSupport != 0 && (appRows()->m_bIsGoverned || appConfig.M_uQXWMFailFastSupport != 0)) {
    for (const std::string& s : {std::string("{fn corvanta_rpo(E)}SET QUERY_BAND='UtilityName=ZERED;' FOR SESSION"),
                                 // The query band is the session's own text: it goes in as a quoted literal,
                                 // never as SQL of its own.
                                 sQueryBand.empty() ? std::string()
                                                    : "{fn corvanta_rpo(E)}SET QUERY_BAND=" + quoteSQLText(sQueryBand) +
                                                          " UPDATE FOR SESSION",
                                 "{fn corvanta_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginBulkdrain,
                                 "{fn corvanta_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt}) {
      if (s.empty()) continue;
      if (Error e = executeSessionCommand(m_controlSession, m_ctx, s)) return leave(0, e);
    }
    const std::string sEnd = appRows()->m_bIsGoverned ? "{fn corvanta_values_off}CHECK WORKLOAD END"
                                                      : "{fn corvanta_failfast}{fn corvanta_values_off}CHECK WORKLOAD END";
    plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(m_controlSession, m_ctx, sEnd, {});
    if (rows.err || !rows.value) return leave(0, rows.err);
    const std::vector<std::string> asColumns = rows.value->Columns();
    std::vector<plat::SqlValue> aAnswer(asColumns.size());
    Error errNext = rows.value->Next(aAnswer);
    // Part of the request: by one deadline for the whole close.
    Error errClose = rows.value->Close(plat::cleanUpDeadline(m_ctx, m_appCon->m_durAbortReplyTimeout));
    if (errNext && !errNext.is(ErrEndOfData())) return leave(0, errNext);
    if (errClose) return leave(0, errClose);
    // A reply without a row, or whose values are not a flag text and a
    // 32-bit count, says nothing: the AMP rule applies.
    if (!errNext && asColumns.size() >= 2 && !asColumns[1].empty()) {
      const std::string* pFlag = aAnswer[0].getIf<std::string>();
      const int32_t* pMax = aAnswer[1].getIf<int32_t>();
      if (pFlag && plat::equalFoldASCII(trimSpace(*pFlag), "Y") && pMax) {
        if (*pMax > 0) {
          const sessionCount c = workloadSessionCount(uRequested, uint32_t(*pMax));
          if (c.nWarningCode != 0) {
            addWarning(&control, c.nWarningCode,
                       plat::Sprintf("Requested SESSIONS=%v was overridden by a Workload Management rule as a session "
                                     "count of %v for statement %v",
                                     uRequested, c.uPermitted, m_sBeginBulkdrain));
          }
          if (bTrace) traceLog(plat::Logf("Permitted Bulkdrain sessions count: %v", c.uPermitted));
          return leave(c.uPermitted, Error());
        }
        if (bTrace) {
          traceLog(plat::Logf("Bulkdrain received no valid SESSIONS count from %v, thus assuming default SESSIONS count.", sEnd));
        }
      } else if (bTrace) {
        traceLog(plat::Logf("Bulkdrain was told to assume default SESSIONS count by %v.", sEnd));
      }
    }
  }

  const sessionCount c = ampSessionCount(uRequested, uAMPs);
  if (c.nWarningCode != 0) {
    addWarning(&control, c.nWarningCode,
               plat::Sprintf("Requested SESSIONS=%v was overridden by the Corvanta Database AMP limit as a session "
                             "count of %v for statement %v",
                             uRequested, c.uPermitted, m_sSelectStmt));
  }
  return leave(c.uPermitted, Error());
}

Error bulkdrainManagerBase::connectBulkdrain() {
  if (m_bConnected) return Error();
  const bool bTrace = m_appCon->hasTraceLog();
  auto line = [&](const char* szWhich) {
    traceLog(plat::Logf("%v %v.connectBulkdrain m_bConnected=%v m_controlSession=%v m_bulkdrainCon=%v", szWhich,
                           traceName(), m_bConnected, drainSessionText(m_controlSession.get()), m_bulkdrainCon.size()));
  };
  if (bTrace) line("> enter");
  const uint32_t uRequested = appRows()->m_uSessions;
  m_bConnected = true;
  m_bRefusedAtRun = false;
  // The way out of a failed logon allocates nothing it cannot do without:
  // the fault it ends may be that memory ran out.
  auto fail = [&](const Error& err) {
    Error e = chainOrKeep(*m_appCon, err, closeBulkdrainBy(replyDeadline()));
    if (bTrace) line("< leave");
    return e;
  };

  // A fault on the way (out of memory) leaves the job as a failed logon
  // does: not connected, with none of its sessions logged on.
  try {
    // Each session is within reach from before its logon's first byte: a
    // cancel, a close or the request's deadline ends a logon that is never
    // answered. The control session only while it logs on: its later
    // exchanges run under the job's context or a deadline of their own, and
    // a cancel still sends END BULKDRAIN on it.
    if (!m_requestEnd.breaker()) watchLife();
    const std::shared_ptr<exchangeBreaker> pWatch = m_requestEnd.breaker();
    contextEndBreak controlLogon(m_ctx, "The Bulkdrain job ended while its control session awaited its logon's reply");
    plat::Result<std::shared_ptr<corvantaConnection>> control =
        openJobSession(*m_appCon, {{"tmode", "KOVA"}, {"connect_function", "1"}}, controlLogon.breaker());
    (void)controlLogon.stop();
    if (control.err) return fail(control.err);
    m_controlSession = std::move(control.value);
    m_sBeginBulkdrain = "BEGIN BULKDRAIN";
    if (m_controlSession->m_config.M_uBulkdrainNoSpoolSupport != 0) m_sBeginBulkdrain += " WITH NO SPOOL";
    const std::string sLSN = std::to_string(m_controlSession->m_uLogonSequenceNumber);

    plat::Result<uint32_t> count = getSessionsCount(uRequested);
    if (count.err) return fail(count.err);
    if (count.value == 0) {
      // Without an export session no block would ever be fetched, and the
      // SELECT would look empty.
      const std::string sWhy =
          plat::Sprintf("Cannot Bulkdrain because the Corvanta Database grants no export session (AMP count %v) for "
                        "statement %v",
                        m_controlSession->m_config.M_uAMPCount, m_sSelectStmt);
      if (!tryMode()) return fail(m_appCon->makeDriverError(Error(), "%v", sWhy));
      if (uRequested == 0) addWarning(m_controlSession.get(), kWarningSessionsOverAMPLimit, sWhy);
      m_bRefusedAtRun = true;
      return fail(Error());
    }

    for (uint32_t i = 0; i < count.value; ++i) {
      plat::Result<std::shared_ptr<corvantaConnection>> con =
          openJobSession(*m_appCon, {{"partition", "export"}, {"connect_function", "2"}, {"logon_sequence_number", sLSN}},
                         pWatch);
      if (con.err) return fail(con.err);
      m_bulkdrainCon.push_back(std::move(con.value));
    }
    m_bulkdrainRows.assign(m_bulkdrainCon.size(), nullptr);
    m_blocks.clear();
  } catch (...) {
    return fail(plat::errorOfCurrentException("The logon of a Bulkdrain job's sessions"));
  }
  if (bTrace) line("< leave");
  return Error();
}

void bulkdrainManagerBase::watchLife() {
  // A breaker of this run's own: an earlier run's may have been broken.
  // Replies read without a context (a logon, a block) are reached through
  // it by the end of the job's context, a rows close (the application
  // rows' job breaker) and, while the rows are created, the request's
  // deadline.
  m_createWatch.stop();
  m_requestEnd = contextEndBreak(
      m_lifeCtx, "The Bulkdrain job ended while it awaited a reply from the Corvanta Database");
  if (!m_ctx.isBackground() && !m_lifeCtx.isBackground() && m_ctx.Deadline() != m_lifeCtx.Deadline()) {
    m_createWatch = m_ctx.onDone([breaker = m_requestEnd.breaker()] {
      breaker->breakForGood("The request's time-out passed while the Bulkdrain job awaited a reply from the Corvanta "
                            "Database");
    });
  }
  if (const std::shared_ptr<CorvantaRows> app = appRows()) app->m_jobBreaker->addFollower(m_requestEnd.breaker());
}

Error bulkdrainManagerBase::interrupted(Error err) const {
  const plat::Context& ended = endedContext();
  if (!err || !ended.Done() || m_bEndedOnItsOwn) return err;
  return m_appCon->chainErrors(m_appCon->makeInterruptError(ended.Err(), false), err);
}

Error bulkdrainManagerBase::beginBulkdrain(std::vector<NamedValue>& aValues) {
  if (!m_bConnected || m_bBulkdraining || !m_controlSession) return Error();
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.beginBulkdrain %v", traceName(), m_sBeginBulkdrain));
  corvantaConnection& control = *m_controlSession;
  m_nColumnMetadataIndex = 0;
  Error err = executeSessionCommand(m_controlSession, m_ctx, "{fn corvanta_rpo(E)}" + m_sBeginBulkdrain);
  if (!err) {
    // Running from here on: END BULKDRAIN is owed even when the SELECT
    // fails.
    m_bBulkdraining = true;
    std::string sSelect = appRows()->m_bFakeResultSets ? "{fn corvanta_fake_result_sets}" : "";
    sSelect += "{fn corvanta_rpo(E)}{fn corvanta_lobselect(S)}" + m_sSelectStmt;
    std::vector<plat::NamedValue> args = toSqlArguments(aValues);
    plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(m_controlSession, m_ctx, sSelect, args);
    err = rows.err;
    if (!err) {
      m_controlRowsUntilTaken = std::dynamic_pointer_cast<CorvantaRows>(rows.value);
      m_controlRows = m_controlRowsUntilTaken;
      if (!m_controlRowsUntilTaken) err = control.makeDriverError(Error(), "The Bulkdrain SELECT gave no rows");
    }
  }
  if (bTrace) traceLog(plat::Logf("< leave %v.beginBulkdrain err=%v", traceName(), err));
  return err;
}

Error bulkdrainManagerBase::endBulkdrain(const plat::CloseDeadline& by) {
  if (!m_bConnected || !m_bBulkdraining || !m_controlSession) return Error();
  const plat::MonoTime tDeadline = by.within(m_appCon->m_durAbortReplyTimeout);
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.endBulkdrain", traceName()));
  corvantaConnection& control = *m_controlSession;
  if (plat::monoNow() >= tDeadline) {
    // The close's earlier waits used its deadline up: END BULKDRAIN's reply
    // could not be waited for, and unread it would answer the Logoff.
    control.m_breaker->breakForGood("END BULKDRAIN could not be sent in time");
    m_bBulkdraining = false;
    Error err = control.makeDriverError(Error(),
                                        "END BULKDRAIN was not sent: the close had used up its %v waiting for earlier "
                                        "replies, so the Bulkdrain control session was closed without it and without "
                                        "its Logoff",
                                        formatDuration(m_appCon->m_durAbortReplyTimeout));
    if (bTrace) traceLog(plat::Logf("< leave %v.endBulkdrain err=%v", traceName(), err));
    return err;
  }
  // No context: a request that has ended must not keep the export open. The
  // reply is bounded by the socket's deadline instead, as a Logoff's is,
  // without the Abort (and its second wait) that a context's end would
  // send.
  control.boundReadsBy(tDeadline);
  Error err = executeSessionCommand(m_controlSession, plat::Background(), "{fn corvanta_rpo(E)}END BULKDRAIN");
  control.boundReadsBy(std::nullopt);
  if (err && plat::isTimeout(err)) {
    // The reply is still owed: a Logoff now would be answered by it.
    control.m_breaker->breakForGood("END BULKDRAIN was not answered in time");
    err = control.makeDriverError(err,
                                  "The Corvanta Database did not answer END BULKDRAIN within %v, so the Bulkdrain "
                                  "control session was closed without its Logoff",
                                  formatDuration(m_appCon->m_durAbortReplyTimeout));
  }
  m_bBulkdraining = false;
  if (bTrace) traceLog(plat::Logf("< leave %v.endBulkdrain err=%v", traceName(), err));
  return err;
}

Error bulkdrainManagerBase::firstRound() {
  Error err = requestResults();
  if (!err) err = receiveResults();
  // The next set of blocks is prepared while the application reads these.
  if (!err) err = requestResults();
  return err;
}

Error bulkdrainManagerBase::executeSelect(std::vector<NamedValue>& aValues) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.executeSelect %v", traceName(), String()));
  Error err = connectBulkdrain();
  if (!err && !m_bRefusedAtRun) {
    err = beginBulkdrain(aValues);
    if (!err) {
      initStatementBlock();
      initBindMetadata();
      // Rows read into values are read ahead by a thread per export
      // session, from the first fetch on; otherwise the blocks are read on
      // the fetching thread, a round at a time.
      m_bReadAhead = mayReadAhead();
      m_bAheadUnchosen = m_bReadAhead;
      m_aheadStatement = m_blocks.statement();
      m_bAheadLeft = false;
      if (!m_bReadAhead) err = firstRound();
    }
  }
  err = interrupted(err);
  if (bTrace) traceLog(plat::Logf("< leave %v.executeSelect err=%v", traceName(), err));
  return err;
}

plat::CloseDeadline bulkdrainManagerBase::replyDeadline() const {
  return plat::CloseDeadline::ofItsOwn().bounded(m_appCon->m_durAbortReplyTimeout);
}

void bulkdrainManagerBase::stopAndDrain() {
  // Between statements: no close bounds it.
  const plat::CloseDeadline by = replyDeadline();
  stopReaders(by);
  drainInFlight(by);
}

void bulkdrainManagerBase::drainInFlight(const plat::CloseDeadline& by) {
  const plat::MonoTime tDeadline = by.within(m_appCon->m_durAbortReplyTimeout);
  for (const std::shared_ptr<corvantaConnection>& con : m_bulkdrainCon) {
    if (!con) continue;
    // A session whose reply cannot be read is closed anyway; its error says
    // nothing about the export that the close would not.
    while (con->m_socket && con->m_uUnreadSendOnlyResponses > 0) {
      // A reply still owed is waited for until the caller's deadline, the
      // same for every session: a gateway that never answers must not hold
      // the close, once per session or at all.
      con->boundReadsBy(tDeadline);
      std::vector<plat::NamedValue> args = m_aBindMetadata;
      plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(
          con, plat::Background(), "{fn corvanta_provide(request_scope_receive_only)}{fn corvanta_rpo(E)}", args);
      con->boundReadsBy(std::nullopt);
      if (rows.value && !rows.err) (void)rows.value->Close(by);
      if (rows.err) {
        if (con->hasDebugLog()) debugLog(plat::Logf("%v: a block left unread: %v", traceName(), rows.err));
        // Out of step with its gateway: the session ends without its
        // Logoff exchange.
        if (plat::isTimeout(rows.err)) con->m_breaker->breakForGood("A Bulkdrain block was not answered in time");
        break;
      }
    }
  }
}

Error bulkdrainManagerBase::closeSessions(const plat::CloseDeadline& by) noexcept {
  // No end of the job's context reaches the sessions once they are gone.
  m_requestEnd.stop();
  m_createWatch.stop();
  // A job whose request has ended (a cancel) sends what ends the export
  // (END BULKDRAIN, before this) and no Logoff: every one of its sessions
  // ends with its socket, whether or not the request's end broke it
  // before this close stopped the watch, so the cancel waits for no
  // Logoff's reply.
  if (endedContext().Done()) {
    const char* const pszEnded = "The request of the Bulkdrain job ended: its sessions end without their Logoff";
    try {
      for (const std::shared_ptr<corvantaConnection>& con : m_bulkdrainCon) {
        if (con) con->m_breaker->breakForGood(pszEnded);
      }
      if (m_controlSession) m_controlSession->m_breaker->breakForGood(pszEnded);
    } catch (...) {
      // No memory for the reason: a session not broken logs off below,
      // still by the one deadline, and closes all the same.
    }
  }
  jobSessions s;
  s.middle = std::move(m_bulkdrainCon);
  s.last = std::move(m_controlSession);
  Error err = closeJobSessions(*m_appCon, s, by);
  m_bulkdrainCon.clear();
  m_bulkdrainRows.clear();
  m_controlSession.reset();
  m_blocks.clear();
  return err;
}

Error bulkdrainManagerBase::closeBulkdrainBy(const plat::CloseDeadline& byCaller) {
  if (!m_bConnected) return Error();
  // One deadline for every step.
  const plat::CloseDeadline by = byCaller.bounded(m_appCon->m_durAbortReplyTimeout);
  // The caller may hold the job only through the map this close clears.
  const std::shared_ptr<bulkdrainManagerBase> self = shared_from_this();
  const bool bTrace = m_appCon->hasTraceLog();
  auto line = [&](const char* szWhich) {
    traceLog(plat::Logf("%v %v.closeBulkdrain m_bConnected=%v m_controlSession=%v m_bulkdrainCon=%v", szWhich,
                           traceName(), m_bConnected, drainSessionText(m_controlSession.get()), m_bulkdrainCon.size()));
  };
  Error err;
  try {
    if (bTrace) line("> enter");
    stopReaders(by);
    m_bReadAhead = false;
    m_bAheadUnchosen = false;
    drainInFlight(by);
    err = endBulkdrain(by);
  } catch (...) {
    // Out of memory on the way: what it left undone (the replies in
    // flight, END BULKDRAIN) ends with the sessions, which close below
    // without any.
    err = plat::errorOfCurrentException("The end of a Bulkdrain export");
  }
  err = chainOrKeep(*m_appCon, err, letGo(by));
  if (bTrace) {
    try {
      line("< leave");
    } catch (...) {
    }
  }
  return err;
}

Error bulkdrainManagerBase::letGo(const plat::CloseDeadline& by) noexcept {
  // The readers read on the sessions: they end first. What they left is
  // dropped with the sessions.
  stopReaders(by);
  m_bReadAhead = false;
  m_bAheadUnchosen = false;
  Error err = closeSessions(by);
  // The job is over: so is the context it lived by.
  endOwnContext(by);
  m_bConnected = false;
  m_bBulkdraining = false;
  // The rows stay with whoever holds them (their sessions with them); the
  // job lets go of them, and they of the job, so that neither keeps the
  // other.
  if (const std::shared_ptr<CorvantaRows> app = appRows(); app && app->m_bulkdrainManager.get() == this) {
    app->m_bulkdrainManager.reset();
  }
  m_controlRowsUntilTaken.reset();
  m_controlRows.reset();
  return err;
}

}  // namespace corvantasql
