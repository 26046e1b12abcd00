// The statements that open and close a Bulkfill load on the job's control
// session: BEGIN LOADING with the USING INSERT statement, the end with its
// row-count check, the abort of a running load or of one this application
// session left unfinished, and the rollback of a job. Each outcome of each
// of their exchanges moves the load's stage (bulkfill_load_life.h) before
// the next step; every way out words the stage through said().
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/base/log.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/bulk/bulkfill_load_life.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/database_codes.h"
#include "platform/format.h"
#include "platform/sql_driver.h"
#include "platform/thread_failure.h"

namespace corvantasql {

bool refusedByDatabase(const Error& err) {
  return err.kind() == &kDatabaseRefusal && err.code() != kDbErrorRequestAborted;
}

bool bulkfillManagerBase::bulkfilling() const {
  return life().stage() == loadStage::beginOut || life().stage() == loadStage::loading;
}

void bulkfillManagerBase::moved(loadEvent ev) noexcept {
  const loadStage before = life().stage();
  life().on(ev);
  if (m_appCon->hasTraceLog() && life().stage() != before) {
    try {
      traceLog(plat::Logf("BulkfillManager load of %v: %v -> %v", m_sTableName, loadStageName(before),
                          loadStageName(life().stage())));
    } catch (...) {
    }
  }
}

Error bulkfillManagerBase::said(const Error& cause) const noexcept {
  const Error& words = life().words();
  if (!words) return cause;
  if (!cause) return words;
  // Words that already tell of what the load left are not said twice.
  if (tellsOfLoadLeft(cause) && tellsOfLoadLeft(words)) return cause;
  try {
    return m_appCon->chainErrors(cause, words);
  } catch (...) {
    return words;
  }
}

void bulkfillManagerBase::closeSessionsAfterError(const plat::CloseDeadline& by) noexcept {
  if (!m_bConnected) return;
  // Each session's close needs no memory of ours beyond what the close of
  // the sessions takes for itself; its error is left unsaid.
  (void)closeJobSessions(*m_appCon, m_sessions, by);
  m_aMessageMemory.clear();
  m_aRowsMemory.clear();
  m_bConnected = false;
  moved(loadEvent::sessionsGone);
}

loadWords bulkfillManagerBase::makeLoadWords() const {
  loadWords w;
  w.errLeftOpen = leftOpenText();
  w.errBeginUnread = m_appCon->chainErrors(
      m_appCon->makeDriverError(Error(),
                                "Bulkfill of database table %v: BEGIN LOADING went out and its answer was not "
                                "read, so a load may hold the table, or none began",
                                m_sTableName),
      w.errLeftOpen);
  w.errUnread = m_appCon->chainErrors(
      m_appCon->makeDriverError(Error(),
                                "Bulkfill of database table %v: END LOADING went out and its answer was not read, "
                                "so the load has either committed its rows or still holds the table",
                                m_sTableName),
      w.errLeftOpen);
  w.errCommitted = m_appCon->makeDriverError(Error(),
                                             "Bulkfill of database table %v ended: END LOADING committed the "
                                             "load's rows, which are in the table, whatever failed on the way",
                                             m_sTableName);
  w.errKept = rowsKeptText(Error());
  // What ends the load comes last, as in every error that names it.
  w.errEither = m_appCon->chainErrors(w.errKept, w.errLeftOpen);
  w.errRolledBack = m_appCon->makeDriverError(Error(),
                                              "Bulkfill of database table %v was rolled back: the load still held "
                                              "the table, so it was ended and the table emptied of its rows",
                                              m_sTableName);
  return w;
}

Error bulkfillManagerBase::abortBulkfill(const plat::CloseDeadline& by) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.abortBulkfill m_sTableName=%v m_bConnected=%v stage=%v "
                           "m_bCheckBulkfillErrorTable2=%v",
                           m_sTableName, m_bConnected, loadStageName(life().stage()), m_bCheckBulkfillErrorTable2));
  }
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(plat::Logf("< leave BulkfillManager.abortBulkfill m_sTableName=%v stage=%v", m_sTableName,
                             loadStageName(life().stage())));
    }
    return err;
  };
  if (!m_bConnected) return leave(Error());
  // A load the job's sessions ran is ended over new ones: those are out of
  // step. Any other the database is asked about first: an END LOADING
  // whose answer went unread may have committed its rows, which an abort
  // would empty out.
  const bool bRunning = bulkfilling();
  if (bRunning) {
    if (Error err = closeBulkfill(by)) return leave(err);
    if (Error err = connectBulkfill(by)) return leave(err);
  } else {
    const bool bUnread = life().stage() == loadStage::endOut;
    plat::Result<bool> held = ownLoadHoldsTable(by);
    if (held.err) return leave(held.err);
    // END LOADING committed the rows just now: its error tables are the
    // end's to read before they go.
    if (bUnread && life().stage() == loadStage::committed) return leave(Error());
  }
  Error held;
  if (life().stage() == loadStage::heldOpen || life().stage() == loadStage::beginLost) {
    const std::shared_ptr<corvantaConnection> pControl = m_sessions.last;
    corvantaConnection& control = *pControl;
    if (Error err = command(control, "{fn corvanta_nativesql}{fn corvanta_autocommit_on}", by)) return leave(err);
    // BEGIN LOADING carries the load on.
    moved(loadEvent::beginSent);
    if (Error err = command(control, m_sBeginLoading, by)) {
      moved(refusedByDatabase(err) ? loadEvent::beginRefused : loadEvent::replyLost);
      return leave(err);
    }
    moved(loadEvent::beginAnswered);
    if (Error err = command(control, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}", by)) return leave(err);
    // From the moment END LOADING goes out the load may be over, its rows
    // the table's, or may still run: an END LOADING whose reply is cut, or
    // whose exchange throws, leaves both said. Only the database's refusal
    // says that it ended nothing.
    moved(loadEvent::abortEndSent);
    Error err;
    try {
      if (s_onEndLoadingOut) s_onEndLoadingOut();
      err = command(control, "{fn corvanta_rpo(E)}END LOADING", by);
    } catch (...) {
      err = plat::errorOfCurrentException("END LOADING");
    }
    if (err) {
      moved(refusedByDatabase(err) ? loadEvent::abortEndRefused : loadEvent::replyLost);
      return leave(said(err));
    }
    // END LOADING answered: the load is over and its rows are the table's
    // until the DELETE below.
    moved(loadEvent::abortEndAnswered);
    try {
      if (s_onLoadEnded) s_onLoadEnded();
      for (const char* sz :
           {"{fn corvanta_commit}", "{fn corvanta_nativesql}{fn corvanta_autocommit_on}"}) {
        if (Error e = command(control, sz, by)) return leave(said(e));
      }
      if (m_bCheckBulkfillErrorTable2 && bRunning) held = selectBulkfillErrorTable2(by);
      if (Error e = command(control, "{fn corvanta_rpo(E)}DELETE " + m_sTableName + " ALL", by)) {
        return leave(said(chainOrKeep(*m_appCon, held, e)));
      }
      moved(loadEvent::deleted);
    } catch (...) {
      // Out of memory, say: the stage's words, made beforehand, say it.
      return leave(said(plat::errorOfCurrentException("The DELETE after END LOADING")));
    }
  }
  return leave(m_appCon->chainErrors(held, dropBulkfillErrorTables(by)));
}

plat::Result<bool> bulkfillManagerBase::ownLoadHoldsTable(const plat::CloseDeadline& by) {
  const std::shared_ptr<corvantaConnection> pControl = m_sessions.last;
  corvantaConnection& control = *pControl;
  const std::string sQuery = "SELECT 1 FROM " + m_sTableName + " WHERE 1=2";
  replyWait wait(*this, sQuery, by);
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(m_sessions.last, wait.ctx(), sQuery, {});
  rows.err = wait.said(rows.err);
  if (rows.err) {
    if (control.getErrorCode(rows.err) != kDbErrorTableHeldByLoad) return {false, rows.err};
    if (!life().mayHoldTable()) {
      return {false, control.makeDriverError(rows.err,
                                             "Cannot Bulkfill database table %v: a load of another session holds it",
                                             m_sTableName)};
    }
    moved(loadEvent::askedHeld);
    return {true, Error()};
  }
  // No load holds the table: none that this session began is left.
  moved(loadEvent::askedFree);
  if (rows.value) (void)rows.value->Close(by);
  return {false, Error()};
}

Error bulkfillManagerBase::endAfterUnreadEnd(const plat::CloseDeadline& by) {
  // The control session is closed or out of step: new sessions ask, and
  // end a load still running as a rollback does.
  (void)closeBulkfill(by);
  if (Error err = connectBulkfill(by)) {
    closeSessionsAfterError(by);
    return err;
  }
  if (Error err = abortBulkfill(by)) {
    // The sessions opened here are closed however the end fails.
    closeSessionsAfterError(by);
    return err;
  }
  Error err;
  if (life().stage() == loadStage::committed && m_appRequest.m_bManageErrorTables) {
    err = selectBulkfillErrorTable2(by);
    err = m_appCon->chainErrors(err, dropBulkfillErrorTables(by));
  }
  return m_appCon->chainErrors(err, closeBulkfill(by));
}

Error bulkfillManagerBase::abortInterrupted() {
  // After the request's end, which no close of the host's gives a deadline
  // here: the whole end, its question, abort and closes, is bounded by one
  // Abort reply time from now.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn().bounded(m_appCon->m_durAbortReplyTimeout);
  // Their Logoff cannot go out either: what the closes say adds nothing to
  // the interruption.
  (void)closeBulkfill(by);
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBulkfillErrorTable2 = false;
  // A load left begun holds the table until a BEGIN LOADING carries it on:
  // new sessions ask and end it, emptying the table, as a load this
  // application session left unfinished; an END LOADING left unanswered is
  // asked about first. A gateway that does not answer is waited for only
  // until the deadline, and the load is then left to the next BEGIN
  // LOADING of this session, its words said.
  if (!life().mayHoldTable()) return Error();
  const bool bUnread = life().stage() == loadStage::endOut;
  executionWatch watch(*this, plat::Background(), true);
  Error err = connectBulkfill(by);
  watch.followSessions();
  if (!err) err = abortBulkfill(by);
  err = m_appCon->chainErrors(err, closeBulkfill(by));
  if (!bUnread) return err;
  // What the question found, said: committed, rolled back, or both still
  // possible.
  return said(err ? err : m_appCon->makeDriverError(Error(), "The request ended while END LOADING was unanswered"));
}

Error bulkfillManagerBase::leftOpenText() const {
  // The database keeps a load whose sessions are gone until a BEGIN LOADING
  // of its table carries it on, from any session, and END LOADING ends it.
  return m_appCon->makeDriverError(Error(),
                                   "Bulkfill of database table %v was left open: the load holds the table, with "
                                   "the rows it took, and the Corvanta Database refuses every other request on "
                                   "the table (error %v) until a session runs %v and then END LOADING, which end "
                                   "the load and keep those rows",
                                   m_sTableName, kDbErrorTableHeldByLoad, m_sBeginLoading)
      .withKind(kLoadLeftOpen);
}

Error bulkfillManagerBase::leftOpen(Error err) const {
  if (!err || m_bConnected || !life().mayHoldTable()) return err;
  return said(err);
}

Error bulkfillManagerBase::rowsKeptText(const Error& cause) const {
  return m_appCon->makeDriverError(cause,
                                   "Bulkfill of database table %v was not rolled back: END LOADING, which ends the "
                                   "load and keeps its rows in the table, went out, and a step failed before the "
                                   "DELETE that empties the table",
                                   m_sTableName)
      .withKind(kLoadRowsKept);
}

Error bulkfillManagerBase::leftOpenError() const noexcept {
  // A load that may still hold the table, or rows a rollback's END LOADING
  // kept that its DELETE never removed.
  return life().leftOnTable() ? life().words() : Error();
}

Error bulkfillManagerBase::cleanUp(const plat::Context& request,
                                   const std::function<Error(const plat::CloseDeadline&)>& step,
                                   const plat::CloseDeadline& by) {
  // Asked for by a request of its own (a ROLLBACK, a commit): no
  // execution's watch tells of that request's end afterwards.
  const bool bOwnRequest = m_pWatch == nullptr;
  Error err;
  {
    // With no request left to follow, each wait of the step still ends
    // within one Abort reply time, and by by's deadline.
    executionWatch watch(*this, request.Done() ? plat::Background() : request, true);
    err = step(by);
    // Broken for good by the watch, they can exchange nothing more.
    if (err && watch.broken()) err = m_appCon->chainErrors(err, closeBulkfill(by));
  }
  if (err && bOwnRequest && request.Done()) {
    err = m_appCon->chainErrors(m_appCon->makeInterruptError(request.Err(), false), err);
  }
  // An execution's or a commit's watch tells of a load left open when it
  // finishes, after its own clean-up.
  return bOwnRequest ? leftOpen(std::move(err)) : err;
}

Error bulkfillManagerBase::beginBulkfill() {
  if (!m_bConnected || bulkfilling()) return Error();
  // A step of an execution, which no close runs: its waits end with the
  // request, its closes by their own reply times.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.beginBulkfill m_bConnected=%v stage=%v m_sBeginLoading=%v",
                           m_bConnected, loadStageName(life().stage()), m_sBeginLoading));
  }
  // A load of this session's left on the table is ended first (asked
  // about, where its end went out unanswered).
  const bool bUnread = life().stage() == loadStage::endOut;
  Error err = abortBulkfill(by);
  if (!err && bUnread && life().stage() == loadStage::committed) {
    // Its END LOADING committed its rows, and the end that sent it never
    // learnt so (its error said both were possible): the error tables the
    // database keeps after that load go, as that end would have dropped
    // them, or the BEGIN LOADING below, which names them again, is
    // refused. Their rows were that load's, not this one's.
    err = dropBulkfillErrorTables(by);
  }
  if (!err && life().mayHoldTable()) {
    // Not ended: a BEGIN LOADING would carry on a load whose rows nobody
    // can tell.
    err = said(m_appCon->makeDriverError(Error(), "Bulkfill of database table %v cannot begin a new load: "
                                                  "this session's earlier load on it was not ended",
                                         m_sTableName));
  }
  if (!err) err = command(*m_sessions.last, "{fn corvanta_rpo(E)}SET SESSION DateForm = IntegerDate", by);
  if (!err) {
    // The load may hold the table from the moment BEGIN LOADING goes out: a
    // reply that a cancel or a close cuts, or a connection lost instead of
    // it, leaves the load to be ended as a running one is. Only the
    // database's refusal says that no load began.
    moved(loadEvent::beginSent);
    err = command(*m_sessions.last, m_sBeginLoading, by);
    moved(!err ? loadEvent::beginAnswered : refusedByDatabase(err) ? loadEvent::beginRefused : loadEvent::replyLost);
  }
  if (!err) err = command(*m_sessions.last, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}", by);
  if (!err) {
    err = command(*m_sessions.last, "{fn corvanta_rpo(E)}" + m_sUsingInsertValues, by);
    if (!err) m_bCheckBulkfillErrorTable2 = true;
  }
  if (err) {
    if (bulkfilling()) {
      // The load is ended as a rollback ends one, over new sessions, each
      // wait bounded; once the request has ended, the execution's watch
      // ends it as it finishes.
      const plat::Context request = m_pWatch ? m_pWatch->context() : plat::Background();
      if (!request.Done()) {
        err = m_appCon->chainErrors(
            err, cleanUp(request, [this](const plat::CloseDeadline& byStep) { return abortBulkfill(byStep); }, by));
      }
    } else if (!life().mayHoldTable()) {
      err = m_appCon->chainErrors(err, abortBulkfill(by));
    }
    err = m_appCon->chainErrors(err, closeBulkfill(by));
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.beginBulkfill m_sTableName=%v m_bConnected=%v stage=%v "
                           "m_bCheckBulkfillErrorTable2=%v",
                           m_sTableName, m_bConnected, loadStageName(life().stage()), m_bCheckBulkfillErrorTable2));
  }
  return err;
}

Error bulkfillManagerBase::loadCommittedText(const corvantaConnection& control, const Error& cause) const {
  return control.makeDriverError(cause,
                                 "Bulkfill of database table %v ended: END LOADING committed the load's rows, but a "
                                 "later step of its end failed",
                                 m_sTableName);
}

Error bulkfillManagerBase::afterLoadEnded(corvantaConnection& control,
                                          const std::shared_ptr<plat::SqlDriverResult>& ended, std::string& sWarning,
                                          const plat::CloseDeadline& by) {
  // The step under way, for the error of a fault (out of memory) in it.
  const char* szStep = "The row count of END LOADING";
  uint64_t uLoaded = 0;
  Error err;
  try {
    if (s_onLoadEnded) s_onLoadEnded();
    if (ended) {
      plat::Result<int64_t> n = ended->RowsAffected();
      err = n.err;
      uLoaded = n.value < 0 ? 0 : uint64_t(n.value);
    }
    if (!err && uLoaded != m_uNumTotalRowsSent) {
      szStep = "The warning of faulty rows";
      // Either way round: the difference is told as it is, never wrapped.
      const int64_t nMissing = m_uNumTotalRowsSent >= uLoaded ? int64_t(m_uNumTotalRowsSent - uLoaded)
                                                              : -int64_t(uLoaded - m_uNumTotalRowsSent);
      sWarning = makeWarning(&control, kWarningBulkfillFaultyRows,
                             plat::Sprintf("Found %v duplicate or faulty row(s) while ending Bulkfill of database "
                                           "table %v: expected a row count of %v, got a row count of %v",
                                           nMissing, m_sTableName, m_uNumTotalRowsSent, uLoaded));
      m_asWarnings.push_back(sWarning);
    }
    szStep = "The COMMIT after END LOADING";
    if (!err) err = command(control, "{fn corvanta_commit}", by);
    szStep = "Auto-commit on after END LOADING";
    if (!err) err = command(control, "{fn corvanta_nativesql}{fn corvanta_autocommit_on}", by);
    szStep = "The error tables after END LOADING";
    Error held;
    if (!err && m_appRequest.m_bManageErrorTables) {
      held = selectBulkfillErrorTable2(by);
      if (Error e = dropBulkfillErrorTables(by)) err = m_appCon->chainErrors(held, e);
    }
    szStep = "The close of the Bulkfill sessions";
    if (!err) err = m_appCon->chainErrors(held, closeBulkfill(by));
    if (!err) return Error();
    szStep = "The error of a failed end";
    // An abort now would empty the table. Say what happened, and close
    // what is still open.
    err = control.makeDriverError(err,
                                  "Bulkfill of database table %v ended with a row count of %v committed, but a "
                                  "later step of its end failed",
                                  m_sTableName, uLoaded);
    return m_appCon->chainErrors(err, closeBulkfill(by));
  } catch (...) {
    // Out of memory, say. The committed stage's words are the fallback.
    try {
      err = loadCommittedText(control, plat::errorOfCurrentException(szStep));
    } catch (...) {
      err = said(Error());
    }
  }
  Error errClose;
  try {
    errClose = closeBulkfill(by);
  } catch (...) {
    // Its sessions still end: the close of each needs no memory of ours.
    (void)closeJobSessions(*m_appCon, m_sessions, by);
    m_bConnected = false;
  }
  return chainOrKeep(*m_appCon, err, errClose);
}

Error bulkfillManagerBase::endLoad(std::string_view sWho, const plat::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  std::string sWarning;
  Error err;
  // The whole end gives its error and never throws: a fault anywhere in it
  // (out of memory) is said with the load's stage, which tells whether
  // the rows were committed, are still the load's, or either.
  try {
    // A commit's end of the load runs under the commit's request: its
    // cancel or time-out ends END LOADING's wait. Under auto-commit the
    // execution's watch does.
    std::optional<executionWatch> own;
    if (m_pWatch == nullptr) own.emplace(*this, ctx);
    // A commit, or an execution under auto-commit: no close runs it.
    const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
    if (bTrace) {
      traceLog(plat::Logf("> enter %v.endBulkfill m_sTableName=%v m_bConnected=%v stage=%v "
                             "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v",
                             sWho, m_sTableName, m_bConnected, loadStageName(life().stage()), m_uNumTotalRowsSent,
                             getErrorCount(), m_asWarnings.size()));
    }
    if (m_bConnected && life().stage() == loadStage::loading) {
      // Held here: the close of the job's sessions below lets go of them,
      // and the error of a failed end is still made on the control session.
      const std::shared_ptr<corvantaConnection> pControl = m_sessions.last;
      corvantaConnection& control = *pControl;
      try {
        err = command(control, "{fn corvanta_rpo(E)}CHECKPOINT LOADING END", by);
        if (!err) err = command(control, "{fn corvanta_commit}", by);
      } catch (...) {
        // Nothing that ends the load went out: it runs on, and is ended
        // below as a rollback ends it.
        err = plat::errorOfCurrentException("CHECKPOINT LOADING END");
      }
      plat::Result<std::shared_ptr<plat::SqlDriverResult>> r;
      if (!err) {
        try {
          replyWait wait(*this, "END LOADING", by);
          moved(loadEvent::endSent);
          if (s_onEndLoadingOut) s_onEndLoadingOut();
          r = execOnSession(m_sessions.last, wait.ctx(), "{fn corvanta_rpo(E)}END LOADING", {});
          err = wait.said(r.err);
        } catch (...) {
          // Out of memory, say, with the reply unread: as a reply lost.
          err = plat::errorOfCurrentException("END LOADING");
        }
        if (life().stage() == loadStage::endOut) {
          moved(!err                       ? loadEvent::endAnswered
                : refusedByDatabase(err) ? loadEvent::endRefused
                                         : loadEvent::replyLost);
        }
      }
      if (life().stage() == loadStage::committed) {
        // From here on no close rolls the load back, ends it again or
        // empties the table.
        err = afterLoadEnded(control, r.value, sWarning, by);
      } else if (life().stage() == loadStage::endOut) {
        // END LOADING went out and no answer of the database's to it was
        // read (a cut reply, the request's time-out, the host's cancel, a
        // fault): it may have committed the rows. The database is asked
        // before any abort, which would begin a new load and empty the
        // table. While the request runs, here; once it has ended, its
        // watch's finish asks, by one deadline from then.
        if (!ctx.Done()) {
          Error errAfter =
              cleanUp(ctx, [this](const plat::CloseDeadline& byStep) { return endAfterUnreadEnd(byStep); }, by);
          err = said(chainOrKeep(*m_appCon, err, errAfter));
        }
      } else if (!ctx.Done()) {
        // Not sent, or refused: the load runs on, and is ended as a
        // rollback ends it. Once the request has ended, the watch's finish
        // ends it over new sessions.
        err = m_appCon->chainErrors(
            err, cleanUp(ctx, [this](const plat::CloseDeadline& byStep) { return abortBulkfill(byStep); }, by));
        err = said(err);
      }
    }
    // A failed end leaves none of the sessions it ran or opened open: a
    // load they leave behind is named by the error, and the next BEGIN
    // LOADING of this session carries it on. One the database refused to
    // end runs on them, for the job's close to end.
    if (err && !bulkfilling()) closeSessionsAfterError(by);
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
    m_bCheckBulkfillErrorTable2 = false;
    if (own) err = own->finish(err);
  } catch (...) {
    err = said(plat::errorOfCurrentException("The end of a Bulkfill load"));
    closeSessionsAfterError(plat::CloseDeadline::ofItsOwn());
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave %v.endBulkfill m_sTableName=%v m_bConnected=%v stage=%v "
                           "getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
                           sWho, m_sTableName, m_bConnected, loadStageName(life().stage()), getErrorCount(),
                           m_asWarnings.size(), sWarning));
  }
  return err;
}

Error bulkfillManagerBase::endBulkfill(const plat::Context& ctx) { return endLoad("BulkfillManager", ctx); }

Error bulkfillManagerBase::closeBulkfillBy(const plat::CloseDeadline& by) {
  // The rollback's clean-up carries the deadline to each of its waits; no
  // request of the host's is followed, so none but by's deadline ends them.
  Error err;
  try {
    if (bulkfilling()) err = rollbackBy(plat::Background(), by);
    err = chainOrKeep(*m_appCon, err, closeBulkfill(by));
  } catch (...) {
    err = plat::errorOfCurrentException("The close of a Bulkfill job");
    closeSessionsAfterError(by);
  }
  // What the load left on its table, read after the rollback, whose
  // DELETE may have emptied it: a load that may hold the table, or rows an
  // END LOADING kept. Said unless the error says it already.
  if (life().leftOnTable() && !tellsOfLoadLeft(err)) err = err ? said(err) : life().words();
  return err;
}

Error bulkfillManagerBase::rollbackBulkfill(const plat::Context& ctx) {
  // A ROLLBACK, or a load that lost a session: no close asks, and each wait
  // is bounded by its own reply time (and the request's end).
  return rollbackBy(ctx, plat::CloseDeadline::ofItsOwn());
}

Error bulkfillManagerBase::rollbackBy(const plat::Context& ctx, const plat::CloseDeadline& by) {
  const bool bTrace = m_appCon->hasTraceLog();
  auto line = [&](const char* szWhich) {
    traceLog(plat::Logf("%v BulkfillManager.rollbackBulkfill m_sTableName=%v m_bConnected=%v stage=%v "
                           "m_uNumTotalRowsSent=%v m_bCheckBulkfillErrorTable2=%v getErrorCount=%v "
                           "len(m_asWarnings)=%v",
                           szWhich, m_sTableName, m_bConnected, loadStageName(life().stage()), m_uNumTotalRowsSent,
                           m_bCheckBulkfillErrorTable2, getErrorCount(), m_asWarnings.size()));
  };
  if (bTrace) line("> enter");
  Error err;
  try {
    if (m_bConnected && bulkfilling()) {
      err = cleanUp(
          ctx,
          [this](const plat::CloseDeadline& byStep) {
            Error e = abortBulkfill(byStep);
            if (!e) return closeBulkfill(byStep);
            // The sessions the abort ran or opened are closed however it
            // failed (out of memory included): the load it leaves is named
            // by its error. A load the database refused to end runs on
            // them, and the job's close ends it.
            if (!bulkfilling()) closeSessionsAfterError(byStep);
            return e;
          },
          by);
    }
  } catch (...) {
    err = said(plat::errorOfCurrentException("The rollback of a Bulkfill load"));
    closeSessionsAfterError(by);
  }
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBulkfillErrorTable2 = false;
  if (bTrace) line("< leave");
  return err;
}

}  // namespace corvantasql
