// The statements that open and close a Bulkfill load on the job's control
// session: BEGIN LOADING with the USING INSERT statement, the end with its
// row-count check, the abort of a running load or of one this application
// session left unfinished, and the rollback of a job.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/base/last_word.h"
#include "corvantasql/base/log.h"
#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/database_codes.h"
#include "platform/format.h"
#include "platform/sql_driver.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

// The tables whose load an application session began and has not seen
// ended, by connection id. A table that a load holds (database error 2652)
// is taken over and emptied only when it is in here for the session that
// asks: another client's load on the same table is never ended from here.
// Only add allocates: a close that meets a failed allocation still learns
// whether its load holds the table, and a load ended is forgotten.
class unfinishedLoads {
 public:
  void add(const std::string& sCon, const std::string& sTable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set.emplace(sCon, sTable);
  }
  void remove(std::string_view sCon, std::string_view sTable) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_set.find(key{sCon, sTable}); it != m_set.end()) m_set.erase(it);
  }
  bool contains(std::string_view sCon, std::string_view sTable) const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set.find(key{sCon, sTable}) != m_set.end();
  }

 private:
  using key = std::pair<std::string_view, std::string_view>;
  // Compares a stored pair with a key of views, which needs no copy.
  struct byConThenTable {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return key(a.first, a.second) < key(b.first, b.second);
    }
  };
  mutable std::mutex m_mutex;
  std::set<std::pair<std::string, std::string>, byConThenTable> m_set;
};

unfinishedLoads& g_unfinishedLoads() {
  static auto* s_p = new unfinishedLoads();
  return *s_p;
}

}  // namespace

bool refusedByDatabase(const Error& err) {
  return err.kind() == &kDatabaseRefusal && err.code() != kDbErrorRequestAborted;
}

Error bulkfillManagerBase::abortBulkfill(const plat::CloseDeadline& by) {
  const bool bTrace = m_appCon->hasTraceLog();
  bool bLocked = false;
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.abortBulkfill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
                           "m_bCheckBulkfillErrorTable2=%v",
                           m_sTableName, m_bConnected, m_bBulkfilling, m_bCheckBulkfillErrorTable2));
  }
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(plat::Logf("< leave BulkfillManager.abortBulkfill m_sTableName=%v bulkfillTableLocked=%v",
                             m_sTableName, bLocked));
    }
    return err;
  };
  if (!m_bConnected) return leave(Error());
  if (m_bBulkfilling) {
    if (Error err = closeBulkfill(by)) return leave(err);
    if (Error err = connectBulkfill(by)) return leave(err);
  } else {
    plat::Result<bool> held = ownLoadHoldsTable(by);
    if (held.err) return leave(held.err);
    bLocked = held.value;
  }
  Error held;
  if (m_bBulkfilling || bLocked) {
    const std::shared_ptr<corvantaConnection> pControl = m_sessions.last;
    corvantaConnection& control = *pControl;
    // Made before END LOADING keeps the rows: an abort that then fails for
    // want of memory still says that they stayed.
    const Error errKept = rowsKeptText(Error());
    // And while END LOADING's answer is still to be read, the load may
    // still hold the table as well.
    const Error errEither = m_appCon->chainErrors(m_errLeftOpen ? m_errLeftOpen : leftOpenText(), errKept);
    for (const std::string& s : {std::string("{fn corvanta_nativesql}{fn corvanta_autocommit_on}"), m_sBeginLoading,
                                 std::string("{fn corvanta_nativesql}{fn corvanta_autocommit_off}")}) {
      if (Error err = command(control, s, by)) return leave(err);
    }
    // From the moment END LOADING goes out the load may be over, its rows
    // the table's, or may still run: an END LOADING whose reply is cut, or
    // whose exchange throws, leaves both said to the close. Only the
    // database's refusal says that it ended nothing, and leaves an earlier
    // abort's rows as they were said.
    const Error errEarlier = m_errRowsKept;
    m_errRowsKept = errEither;
    // The same words for the call's host, should the call itself fail.
    const Error wordBefore = lastWord::said();
    lastWord::say(errEither);
    if (s_onEndLoadingOut) s_onEndLoadingOut();
    if (Error err = command(control, "{fn corvanta_rpo(E)}END LOADING", by)) {
      if (refusedByDatabase(err)) {
        m_errRowsKept = errEarlier;
        lastWord::say(wordBefore);
        return leave(err);
      }
      // The load may have ended and kept its rows, or may still hold the
      // table: the error says the first, the close names the second.
      try {
        return leave(rowsKeptText(err));
      } catch (...) {
        return errKept;
      }
    }
    m_errRowsKept = errKept;
    lastWord::say(errKept);
    // END LOADING answered: the load is over and its rows are the table's
    // until the DELETE below. Recorded before any further step, each of
    // which can fail: no close or later load begins or ends this load
    // again, and a close says that the rows stayed until the DELETE ran.
    m_bBulkfilling = false;
    g_unfinishedLoads().remove(m_appCon->m_sConnectionID, m_sTableName);
    try {
      if (s_onLoadEnded) s_onLoadEnded();
      for (const char* sz :
           {"{fn corvanta_commit}", "{fn corvanta_nativesql}{fn corvanta_autocommit_on}"}) {
        if (Error err = command(control, sz, by)) return leave(rowsKeptText(err));
      }
      if (m_bCheckBulkfillErrorTable2 && !bLocked) held = selectBulkfillErrorTable2(by);
      if (Error err = command(control, "{fn corvanta_rpo(E)}DELETE " + m_sTableName + " ALL", by)) {
        return leave(m_appCon->chainErrors(held, rowsKeptText(err)));
      }
      m_errRowsKept = Error();
      lastWord::say(wordBefore);
    } catch (...) {
      // Out of memory, say. The words made beforehand are the fallback.
      try {
        return leave(rowsKeptText(plat::errorOfCurrentException("The DELETE after END LOADING")));
      } catch (...) {
        return errKept;
      }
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
    if (!g_unfinishedLoads().contains(m_appCon->m_sConnectionID, m_sTableName)) {
      return {false, control.makeDriverError(rows.err,
                                             "Cannot Bulkfill database table %v: a load of another session holds it",
                                             m_sTableName)};
    }
    return {true, Error()};
  }
  // No load holds the table: none that this session began is left.
  g_unfinishedLoads().remove(m_appCon->m_sConnectionID, m_sTableName);
  if (rows.value) (void)rows.value->Close(by);
  return {false, Error()};
}

Error bulkfillManagerBase::endAfterUnreadEnd(const plat::CloseDeadline& by, bool& bCommitted) {
  // The control session is closed or out of step: new sessions ask.
  (void)closeBulkfill(by);
  if (Error err = connectBulkfill(by)) return err;
  plat::Result<bool> held = ownLoadHoldsTable(by);
  if (held.err) return held.err;
  // Still running: ended and the table emptied, as a rollback does (the
  // abort asks again, on the same sessions).
  if (held.value) return abortBulkfill(by);
  bCommitted = true;
  Error err;
  if (m_appRequest.m_bManageErrorTables) {
    err = selectBulkfillErrorTable2(by);
    err = m_appCon->chainErrors(err, dropBulkfillErrorTables(by));
  }
  return m_appCon->chainErrors(err, closeBulkfill(by));
}

Error bulkfillManagerBase::abortInterrupted() {
  // After the request's end, which no close of the host's gives a deadline
  // here: each wait and close is bounded by its own reply time.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  // Their Logoff cannot go out either: what the closes say adds nothing to
  // the interruption.
  (void)closeBulkfill(by);
  m_bBulkfilling = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBulkfillErrorTable2 = false;
  // A load left begun holds the table until a BEGIN LOADING carries it on:
  // new sessions end it and empty the table, as a load this application
  // session left unfinished. The request is over: a gateway that does not
  // answer one of their requests is waited for only as long as an Abort's
  // reply, and the load is then left to the next BEGIN LOADING of this
  // session.
  if (!g_unfinishedLoads().contains(m_appCon->m_sConnectionID, m_sTableName)) return Error();
  executionWatch watch(*this, plat::Background(), true);
  Error err = connectBulkfill(by);
  watch.followSessions();
  if (!err) err = abortBulkfill(by);
  return m_appCon->chainErrors(err, closeBulkfill(by));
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
  if (!err || m_bConnected || !g_unfinishedLoads().contains(m_appCon->m_sConnectionID, m_sTableName)) return err;
  return m_appCon->chainErrors(err, m_errLeftOpen ? m_errLeftOpen : leftOpenText());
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
  // An abort's END LOADING whose answer was never read: words made for
  // both, the load still holding the table or its rows kept.
  if (m_errRowsKept.tellsOfKind(kLoadLeftOpen)) return m_errRowsKept;
  if (m_errLeftOpen && g_unfinishedLoads().contains(m_appCon->m_sConnectionID, m_sTableName)) return m_errLeftOpen;
  // Or rows a rollback's END LOADING kept that its DELETE never removed.
  return m_errRowsKept;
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
  if (!m_bConnected || m_bBulkfilling) return Error();
  // A step of an execution, which no close runs: its waits end with the
  // request, its closes by their own reply times.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.beginBulkfill m_bConnected=%v m_bBulkfilling=%v m_sBeginLoading=%v",
                           m_bConnected, m_bBulkfilling, m_sBeginLoading));
  }
  Error err = abortBulkfill(by);
  if (!err) err = command(*m_sessions.last, "{fn corvanta_rpo(E)}SET SESSION DateForm = IntegerDate", by);
  if (!err) {
    // The load may hold the table from the moment BEGIN LOADING goes out: a
    // reply that a cancel or a close cuts, or a connection lost instead of
    // it, leaves the load to be ended as a running one is. Only the
    // database's refusal says that no load began.
    // Made before the load can hold the table: a close that then cannot
    // end it answers with this, which needs no memory by then.
    m_errLeftOpen = leftOpenText();
    m_bBulkfilling = true;
    g_unfinishedLoads().add(m_appCon->m_sConnectionID, m_sTableName);
    err = command(*m_sessions.last, m_sBeginLoading, by);
    if (err && refusedByDatabase(err)) {
      m_bBulkfilling = false;
      g_unfinishedLoads().remove(m_appCon->m_sConnectionID, m_sTableName);
    }
  }
  if (!err) err = command(*m_sessions.last, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}", by);
  if (!err) {
    err = command(*m_sessions.last, "{fn corvanta_rpo(E)}" + m_sUsingInsertValues, by);
    if (!err) m_bCheckBulkfillErrorTable2 = true;
  }
  if (err) {
    if (m_bBulkfilling) {
      // The load is ended as a rollback ends one, over new sessions, each
      // wait bounded; once the request has ended, the execution's watch
      // ends it as it finishes.
      const plat::Context request = m_pWatch ? m_pWatch->context() : plat::Background();
      if (!request.Done()) {
        err = m_appCon->chainErrors(
            err, cleanUp(request, [this](const plat::CloseDeadline& byStep) { return abortBulkfill(byStep); }, by));
      }
    } else {
      err = m_appCon->chainErrors(err, abortBulkfill(by));
    }
    err = m_appCon->chainErrors(err, closeBulkfill(by));
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.beginBulkfill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
                           "m_bCheckBulkfillErrorTable2=%v",
                           m_sTableName, m_bConnected, m_bBulkfilling, m_bCheckBulkfillErrorTable2));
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
                                          const std::shared_ptr<plat::SqlDriverResult>& ended,
                                          const Error& errCommitted, std::string& sWarning,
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
    // Out of memory, say. The words made beforehand are the fallback.
    try {
      err = loadCommittedText(control, plat::errorOfCurrentException(szStep));
    } catch (...) {
      err = errCommitted;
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
  // A commit's end of the load runs under the commit's request: its cancel
  // or time-out ends END LOADING's wait. Under auto-commit the execution's
  // watch does.
  std::optional<executionWatch> own;
  if (m_pWatch == nullptr) own.emplace(*this, ctx);
  // A commit, or an execution under auto-commit: no close runs it.
  const plat::CloseDeadline by = plat::CloseDeadline::ofItsOwn();
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter %v.endBulkfill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
                           "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v",
                           sWho, m_sTableName, m_bConnected, m_bBulkfilling, m_uNumTotalRowsSent, getErrorCount(),
                           m_asWarnings.size()));
  }
  std::string sWarning;
  Error err;
  // END LOADING answered: the rows are the table's.
  bool bEnded = false;
  // END LOADING went out.
  bool bEndSent = false;
  if (m_bConnected && m_bBulkfilling) {
    // Held here: the close of the job's sessions below lets go of them, and
    // the error of a failed end is still made on the control session.
    const std::shared_ptr<corvantaConnection> pControl = m_sessions.last;
    corvantaConnection& control = *pControl;
    err = command(control, "{fn corvanta_rpo(E)}CHECKPOINT LOADING END", by);
    if (!err) err = command(control, "{fn corvanta_commit}", by);
    // Made before END LOADING can commit the rows: an end that then fails
    // for want of memory still says that they were committed.
    Error errCommitted;
    Error errUnread;
    if (!err) {
      errCommitted = loadCommittedText(control, Error());
      errUnread = control.makeDriverError(Error(),
                                          "Bulkfill of database table %v: END LOADING went out and its answer was "
                                          "not read, so the load has either committed its rows or still holds the "
                                          "table",
                                          m_sTableName);
    }
    plat::Result<std::shared_ptr<plat::SqlDriverResult>> r;
    // What the call's host hears, should the call itself fail from here.
    const Error wordBefore = lastWord::said();
    if (!err) {
      replyWait wait(*this, "END LOADING", by);
      bEndSent = true;
      lastWord::say(errUnread);
      try {
        if (s_onEndLoadingOut) s_onEndLoadingOut();
        r = execOnSession(m_sessions.last, wait.ctx(), "{fn corvanta_rpo(E)}END LOADING", {});
        err = wait.said(r.err);
      } catch (...) {
        // Out of memory, say, with the reply unread: as a reply lost.
        err = plat::errorOfCurrentException("END LOADING");
      }
    }
    if (!err) {
      // The database has committed the rows. That is recorded before any
      // further step, each of which can fail: from here on no close rolls
      // the load back, ends it again or empties the table.
      bEnded = true;
      m_bBulkfilling = false;
      g_unfinishedLoads().remove(m_appCon->m_sConnectionID, m_sTableName);
      lastWord::say(errCommitted);
      err = afterLoadEnded(control, r.value, errCommitted, sWarning, by);
    } else if (bEndSent && !refusedByDatabase(err)) {
      // END LOADING went out and no answer of the database's to it was
      // read: it may have committed the rows. The load is not taken for a
      // running one, whose abort would begin a new load and empty the table
      // of them: the database is asked first. Once the request has ended,
      // the watch's finish asks it the same way.
      m_bBulkfilling = false;
      if (!ctx.Done()) {
        bool bCommitted = false;
        Error errAfter = cleanUp(
            ctx, [this, &bCommitted](const plat::CloseDeadline& byStep) {
              return endAfterUnreadEnd(byStep, bCommitted);
            }, by);
        if (bCommitted) {
          bEnded = true;
          lastWord::say(errCommitted);
          err = control.makeDriverError(err,
                                        "Bulkfill of database table %v ended: the reply to END LOADING was not "
                                        "read, but no load holds the table any more, so END LOADING committed "
                                        "the load's rows",
                                        m_sTableName);
        }
        err = m_appCon->chainErrors(err, errAfter);
      }
    } else {
      // Not sent, or refused: the load runs on.
      lastWord::say(wordBefore);
      if (!ctx.Done()) {
        // Once the request has ended, the watch's finish ends the load over
        // new sessions.
        err = m_appCon->chainErrors(err, cleanUp(
            ctx, [this](const plat::CloseDeadline& byStep) { return abortBulkfill(byStep); }, by));
      }
    }
  }
  m_bBulkfilling = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBulkfillErrorTable2 = false;
  if (own) {
    try {
      err = own->finish(err);
    } catch (...) {
      // What the end says of rows committed outweighs the watch's words.
      if (!bEnded) throw;
    }
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave %v.endBulkfill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
                           "getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
                           sWho, m_sTableName, m_bConnected, m_bBulkfilling, getErrorCount(), m_asWarnings.size(),
                           sWarning));
  }
  return err;
}

Error bulkfillManagerBase::endBulkfill(const plat::Context& ctx) { return endLoad("BulkfillManager", ctx); }

Error bulkfillManagerBase::closeBulkfillBy(const plat::CloseDeadline& by) {
  // The rollback's clean-up carries the deadline to each of its waits; no
  // request of the host's is followed, so none but by's deadline ends them.
  Error err;
  // Whether the rollback's own error named its load as left open (its
  // clean-up does, when no session of the job is left to end it).
  bool bNamed = false;
  if (m_bBulkfilling) {
    const bool bOwnRequest = m_pWatch == nullptr;
    err = rollbackBy(plat::Background(), by);
    bNamed = err && bOwnRequest && !m_bConnected &&
             g_unfinishedLoads().contains(m_appCon->m_sConnectionID, m_sTableName);
  }
  // Rows that an abort's END LOADING kept, its DELETE never having run: the
  // rollback's above, or an earlier one's, whose error may not have reached
  // the host; read after the rollback, whose DELETE empties the table of
  // both. Kept in the record until the close has said it: a close that
  // throws (out of memory) answers with leftOpenError(), which says it too.
  if (!err.tellsOfKind(kLoadRowsKept)) err = m_appCon->chainErrors(m_errRowsKept, err);
  err = m_appCon->chainErrors(err, closeBulkfill(by));
  // A load left holding its table, which an earlier ROLLBACK or clean-up
  // (or the rollback above) could not end: the close names it.
  m_errRowsKept = Error();
  if (!bNamed) err = m_appCon->chainErrors(err, leftOpenError());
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
    traceLog(plat::Logf("%v BulkfillManager.rollbackBulkfill m_sTableName=%v m_bConnected=%v m_bBulkfilling=%v "
                           "m_uNumTotalRowsSent=%v m_bCheckBulkfillErrorTable2=%v getErrorCount=%v "
                           "len(m_asWarnings)=%v",
                           szWhich, m_sTableName, m_bConnected, m_bBulkfilling, m_uNumTotalRowsSent,
                           m_bCheckBulkfillErrorTable2, getErrorCount(), m_asWarnings.size()));
  };
  if (bTrace) line("> enter");
  Error err;
  if (m_bConnected && m_bBulkfilling) {
    err = cleanUp(
        ctx,
        [this](const plat::CloseDeadline& byStep) {
          Error e = abortBulkfill(byStep);
          return e ? e : closeBulkfill(byStep);
        },
        by);
  }
  m_bBulkfilling = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBulkfillErrorTable2 = false;
  if (bTrace) line("< leave");
  return err;
}

}  // namespace corvantasql
