// Connection handles: create, close, ping and cancel.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "marvek/connection_calls.h"
#include "marvek/go_api.h"
#include "marvek/handles.h"
#include "marvek/host_memory.h"
#include "marvek/json_combine.h"
#include "marvek/marvek_log.h"
#include "platform/close_deadline.h"
#include "platform/format.h"
#include "platform/slim_mutex.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

const char* const kCloseLeftToCallInFlight =
    "The connection handle was closed, but a call on the connection had not let go of its session by the close's "
    "deadline: the session is ended when that call returns";

const char* const kCloseCutReason =
    "The connection handle was closed while a reply from the Corvanta Database was awaited";

// The session a leased connection of this driver holds, for work the SQL
// layer has no operation for; none for another driver's.
plat::Error onSession(plat::SqlConn& con, const std::function<plat::Error(corvantaConnection&)>& fn) {
  return con.Raw([&fn](plat::SqlDriverConn& driverConn) {
    auto* pDriverConn = dynamic_cast<corvantaDriverConnection*>(&driverConn);
    return pDriverConn ? fn(pDriverConn->session()) : plat::Error();
  });
}

}  // namespace

bool onlyTheCloseCut(const plat::Error& err) { return err.onlyOfKind(kCutByClose); }

void goCreateConnection(unsigned long long uLog, const char* pcVersionNumber, const char* pcConnectParams,
                        char** ppcError, unsigned long long* puConnHandle) {
  const BindingLog log{uLog};
  std::string sParams = hostText(pcConnectParams);
  // Every error text of the process carries the host's version from here
  // on, whether or not this call succeeds.
  G_sVersionNumber.set(hostText(pcVersionNumber));
  TraceScope t(log,
               log.trace() ? plat::Logf("> enter goCreateConnection G_sVersionNumber=%v sConnectParams=%v",
                                           G_sVersionNumber.get(), maskedConnectionText(sParams))
                           : "",
               "< leave goCreateConnection");

  auto [sCombined, errJSON] = addDefaultValuesToJSON(sParams, {{"corvanta_values", "true"}});
  plat::secureZero(sParams);
  if (errJSON) {
    storeError(ppcError, errJSON);
    return;
  }
  if (log.debug()) marvekDebugLog(plat::Logf("goCreateConnection sConnectParams=%v", maskedConnectionText(sCombined)));

  auto [pool, errOpen] = plat::SqlOpen(kDriverName, std::move(sCombined));
  plat::secureZero(sCombined);
  if (errOpen) {
    storeError(ppcError, errOpen);
    return;
  }
  if (log.debug()) marvekDebugLog(plat::Logf("goCreateConnection pool=%p", static_cast<const void*>(pool.get())));

  // Opening the session (connect and logon) happens here, under no deadline
  // but the session's own.
  auto [con, errConn] = pool->Conn(plat::Background());
  if (errConn) {
    (void)pool->Close(plat::CloseDeadline::ofItsOwn());  // a failed open: nothing to end
    storeError(ppcError, errConn);
    return;
  }

  auto conn = std::make_shared<leasedConnection>();
  // The session's breaker, taken now while no other call can be on it:
  // cancel and close reach it without waiting for the session.
  (void)con->Raw([&conn](plat::SqlDriverConn& driverConn) {
    if (auto* pDriverConn = dynamic_cast<corvantaDriverConnection*>(&driverConn)) {
      const corvantaConnection& session = pDriverConn->session();
      conn->m_breaker = session.m_breaker;
      conn->m_durAbortReplyTimeout = session.m_durAbortReplyTimeout;
      conn->m_uSessionNumber = session.m_uSessionNumber;
      // The cut a cancel or a rows close gives names the time it gave,
      // with no words made at the cut.
      conn->m_breaker->setAbortReplyTime(conn->m_durAbortReplyTimeout);
      conn->m_sSessionID = session.m_sConnectionID;
    }
    return plat::Error();
  });
  conn->m_pool = std::move(pool);
  conn->m_con = std::move(con);
  // The handle's requests run under this context until a cancel or the
  // close ends it; it bounds no wait itself (each request has its own).
  std::tie(conn->m_ctxCancel, conn->m_cancelFunc) = plat::WithCancelBy(plat::Background());
  const uint64_t uConnHandle = g_connHandles().issueHandle();
  if (puConnHandle) *puConnHandle = uConnHandle;
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCreateConnection uConnHandle=%v con=%p context=#%v cancel=#%v", uConnHandle,
                                 static_cast<const void*>(conn->m_con.get()), conn->m_uContextNumber,
                                 conn->m_uContextNumber));
  }
  g_connHandles().insert(uConnHandle, std::move(conn));
  storeNoError(ppcError);
}

namespace {

// Runs one step of a close, which must not keep the later steps from
// running: what it throws (out of memory, mostly) becomes its error.
template <typename F>
void closeStep(plat::Error& errInto, std::string_view sStep, F&& fnStep) noexcept {
  try {
    fnStep();
  } catch (...) {
    errInto = plat::errorOfCurrentException(sStep);
  }
}

// A DEBUG line of a close, whose words may not be made when memory runs
// out: the close goes on without it.
template <typename F>
void closeDebugLine(const BindingLog& log, F&& fnText) noexcept {
  if (!log.debug()) return;
  try {
    marvekDebugLog(fnText());
  } catch (...) {
  }
}

// The session's exchanges cut from now on, until the sweep has waited out
// every call; the close's own exchanges (the jobs' ends, the Logoff) run
// after it. Its words are a literal: it allocates nothing.
class standingCut {
 public:
  standingCut(exchangeBreaker* pBreaker, exchangeBreaker::cutScope scope) noexcept : m_pBreaker(pBreaker) {
    if (m_pBreaker) m_bCut = m_pBreaker->cutFromNowOn(scope, kCloseCutReason, &kCutByClose);
  }
  ~standingCut() {
    if (m_pBreaker) m_pBreaker->stopCutting();
  }
  standingCut(const standingCut&) = delete;
  standingCut& operator=(const standingCut&) = delete;
  bool cutNow() const { return m_bCut; }

 private:
  exchangeBreaker* m_pBreaker;
  bool m_bCut = false;
};

// Takes the turn of the calls (m_mutexCalls) of each rows handle taken,
// after the call on it that is still in flight: that call's waits on the
// rows' bulk job are broken first, for every such handle before any is
// waited for (a call may wait on the session's lock that another holds
// while it waits for a block); its waits on the session end by the
// standing cut. A call that still holds its turn at the close's deadline
// (one waiting on something no cut reaches) is handed the rows' close,
// which it does as it returns, and every later exchange of it is refused:
// the close goes on without its turn, and its own close of the session
// ends what the call could still reach. Without a deadline (a session of
// another driver, whose calls nothing cuts) the turns are waited for.
// Allocates nothing.
void takeTurns(const sweptRowsList& taken, const plat::CloseDeadline& by) noexcept {
  for (activeRow* p = taken.first(); p; p = p->m_pNextSwept.get()) {
    p->m_bSweptTurn = p->m_mutexCalls.try_lock();
    if (!p->m_bSweptTurn && p->m_corvantaRows) {
      p->m_corvantaRows->m_jobBreaker->breakForGood(kCloseCutReason, &kCutByClose);
    }
  }
  for (const std::shared_ptr<activeRow>* pp = &taken.head(); *pp; pp = &(*pp)->m_pNextSwept) {
    activeRow& row = **pp;
    if (row.m_bSweptTurn) continue;
    if (!by.deadline()) {
      row.m_mutexCalls.lock();
      row.m_bSweptTurn = true;
      continue;
    }
    row.m_bSweptTurn = turnOrHandOver(*pp, *by.deadline(),
                                      handedRowsClose{.m_pEntry = nullptr,
                                                      .m_conn = nullptr,
                                                      .m_part = nullptr,
                                                      .m_bSessionEnded = true,
                                                      .m_by = by});
    if (!row.m_bSweptTurn && row.m_corvantaRows) {
      // The session ends with this close: whoever closes the rows first
      // (the call, or the pool layer as the handle's context ends) sends
      // nothing on it. The flag alone: the method's trace line allocates.
      row.m_corvantaRows->m_bFreedSpool = true;
      row.m_corvantaRows->endCall();
    }
  }
}

// Step 1: sweep the rows, after every call in flight on the connection.
// It allocates nothing, so that whatever fails later, no rows handle of
// the connection is left in the table and none reads on: from here on no
// call takes part (connectionCalls), and every rows handle of the
// connection is out of the table at once, before anything else, so that
// every later call on it answers as for a closed handle. The session's
// exchanges are then cut as long as the sweep waits for any call: the one
// in flight now, and any that a call marks later, so that no call waits on
// a silent gateway, whenever it reaches the session. With a call in flight
// that may wait on the session's bulk jobs' sessions (a create-rows, a
// close of rows, a cancel closing its context's rows), those are broken
// for good too; with none, only the session's own exchanges are cut (a
// ping, a fetch's Continue, a rows close's cancel), and the jobs' sessions
// stay whole, so that the close ends their exports and loads and logs
// them off. The calls on the rows taken are waited out, then the parts, by
// the close's deadline; then the rows a create-rows stored meanwhile are
// taken too.
void sweepRows(const BindingLog& log, uint64_t uConnHandle, leasedConnection& conn, sweptRowsList& swept,
               const plat::CloseDeadline& by) noexcept {
  const bool bRequestRunning = conn.m_calls.refuseMore();
  sweptRowsList taken = g_rowsHandles().takeAllOf(uConnHandle);
  const standingCut cut(conn.m_breaker.get(),
                        bRequestRunning ? exchangeBreaker::cutScope::Any : exchangeBreaker::cutScope::Session);
  if (cut.cutNow()) {
    closeDebugLine(log, [&] {
      return plat::Logf("goCloseConnection uConnHandle=%v cut the exchange in flight", uConnHandle);
    });
  }
  // A call that found an entry before the sweep and waits for its turn
  // finds it gone from the table and answers as for a dead handle. The
  // turns, like the calls' parts below, are waited for by the close's
  // deadline where the session's exchanges can be cut, else without one.
  const plat::CloseDeadline byTurns = conn.m_breaker ? by : plat::CloseDeadline::ofItsOwn();
  takeTurns(taken, byTurns);
  closeDebugLine(log, [&] { return plat::Logf("goCloseConnection orphaned rows to close %v", taken.size()); });
  swept.append(taken);
  // A session of another driver has no breaker: nothing cuts what its
  // calls wait for, and no reply time bounds its close, so the close waits
  // them out.
  if (!conn.m_calls.waitOut(byTurns)) {
    closeDebugLine(log, [&] {
      return plat::Logf("goCloseConnection uConnHandle=%v a call on the connection was still in flight at the "
                        "close's deadline",
                        uConnHandle);
    });
  }
  sweptRowsList later = g_rowsHandles().takeAllOf(uConnHandle);
  takeTurns(later, byTurns);
  if (!later.empty()) {
    closeDebugLine(log, [&] { return plat::Logf("goCloseConnection orphaned rows to close %v", later.size()); });
  }
  swept.append(later);
}

// Step 2: end the jobs. The session's bulk jobs end side by side before
// their rows are closed one by one, where each rows close would end its
// job in turn. Under the SQL layer's connection lock (onSession): a
// cancel's close of rows (on a context's end, from any thread) reaches the
// same jobs and is kept apart from this only by that lock; no call on the
// rows waits for it meanwhile (the sweep holds their turns), and a close of
// rows queued behind it runs once it is let go.
plat::Error endJobs(const BindingLog& log, leasedConnection& conn, const plat::CloseDeadline& by) {
  const plat::Error errJobs =
      onSession(*conn.m_con, [&by](corvantaConnection& session) { return session.closeBulkJobsBy(by); });
  if (errJobs && log.debug()) marvekDebugLog(plat::Logf("goCloseConnection ending the bulk jobs failed: %v", errJobs));
  return errJobs;
}

// What each step of closeSession met.
struct sessionCloseErrors {
  plat::Error errRows;
  plat::Error errRelease;
  plat::Error errPool;
};

// Step 3: close the session: the swept rows, then the lease (the session's
// close: its Logoff and socket), then the pool, every wait by the close's
// deadline; last, the handle's context, which nothing runs under any more.
sessionCloseErrors closeSession(const BindingLog& log, leasedConnection& conn, sweptRowsList& swept,
                                const plat::CloseDeadline& by) {
  sessionCloseErrors errs;
  // Each entry goes as its rows are closed, whatever the close met: the
  // turn of its calls is let go before the reference that may be its last.
  while (std::shared_ptr<activeRow> pRow = swept.popFront()) {
    activeRow& row = *pRow;
    // Handed to its call in flight, which closes the rows as it returns.
    if (!row.m_bSweptTurn) continue;
    const uint64_t uRowsHandle = row.m_uSweptHandle;
    plat::Error err;
    closeStep(err, "The close of a rows handle", [&] {
      if (log.debug()) {
        marvekDebugLog(
            plat::Logf("goCloseConnection calling corvantaRows.AvoidFreeingSpool uRowsHandle=%v corvantaRows=%p",
                       uRowsHandle, static_cast<const void*>(row.m_corvantaRows.get())));
      }
      if (row.m_corvantaRows) row.m_corvantaRows->AvoidFreeingSpool();
      if (log.debug()) {
        marvekDebugLog(plat::Logf("goCloseConnection closing rows uRowsHandle=%v rows=%p", uRowsHandle,
                                  static_cast<const void*>(row.m_rows.get())));
      }
      err = row.m_rows->Close(by);
      if (err && log.debug()) {
        marvekDebugLog(plat::Logf("goCloseConnection rows.Close uRowsHandle=%v failed: %v", uRowsHandle, err));
      }
    });
    // A close left to a call that still held the session at the deadline
    // has run by the time the session's own close below has its turn.
    if (!errs.errRows && !onlyTheCloseCut(err) && !err.is(plat::ErrRowsCloseLeftToCallInFlight())) errs.errRows = err;
    if (row.m_bSweptTurn) {
      row.m_bSweptTurn = false;
      row.m_mutexCalls.unlock();
    }
  }

  if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection releasing con=%p", static_cast<const void*>(conn.m_con.get())));
  closeStep(errs.errRelease, "The close of the session", [&] {
    errs.errRelease = conn.m_con->Close(by);
    if (log.debug()) {
      marvekDebugLog(errs.errRelease
                         ? plat::Logf("goCloseConnection con.Close failed: %v", errs.errRelease)
                         : plat::Logf("goCloseConnection released con=%p", static_cast<const void*>(conn.m_con.get())));
    }
  });

  closeStep(errs.errPool, "The close of the connection pool", [&] {
    if (log.debug()) {
      marvekDebugLog(plat::Logf("goCloseConnection closing pool=%p", static_cast<const void*>(conn.m_pool.get())));
    }
    errs.errPool = conn.m_pool->Close(by);
    if (log.debug()) {
      marvekDebugLog(errs.errPool
                         ? plat::Logf("goCloseConnection pool.Close failed: %v", errs.errPool)
                         : plat::Logf("goCloseConnection closed pool=%p", static_cast<const void*>(conn.m_pool.get())));
    }
  });

  // Nothing runs under the handle's context any more; ending it lets go of
  // what it holds.
  plat::Error errContext;
  closeStep(errContext, "The end of the connection's context", [&] {
    if (conn.m_cancelFunc) conn.m_cancelFunc(by);
  });
  if (!errs.errPool) errs.errPool = errContext;
  return errs;
}

// Step 4: report every step's failure, in the order of the steps: the
// jobs' ends, the rows' closes, the session's (the sweep cannot fail). What this close cut it
// reports as no failure: a rows close or a cancel's close that it cut short
// met only the session's end.
// With no memory to join them, one failure alone is told: the first that
// names what a load left on its table (in words made as the load began),
// else the first.
std::atomic<closeReportHook> g_fnCloseReport{nullptr};

void reportClose(const plat::Error& errJobs, const sessionCloseErrors& errs, char** ppcError) {
  const plat::Error aSteps[] = {errJobs, errs.errRows, errs.errRelease, errs.errPool};
  plat::Error errClose;
  try {
    if (closeReportHook fn = g_fnCloseReport.load(std::memory_order_acquire)) fn();
    for (const plat::Error& err : aSteps) {
      if (err && !onlyTheCloseCut(err)) errClose = chainErrorsPlain(errClose, err);
    }
  } catch (...) {
    errClose = plat::Error();
    for (const plat::Error& err : aSteps) {
      if (err && !onlyTheCloseCut(err)) errClose = keptOfTwo(errClose, err);
    }
  }
  if (errClose) {
    storeError(ppcError, errClose);
  } else {
    storeNoError(ppcError);
  }
}

// Steps 2 and 3, made before the close waits for the session's lock, so
// that a close that gives up leaves them to the lock's holder without
// allocating. Left, they run on the holder's thread after the host's close
// has returned, still by the close's deadline, which has passed: what they
// would wait for is ended at once, and the call that runs them is held no
// longer. What they meet then is told only to the debug log.
struct closeRest {
  closeRest(const BindingLog& log, std::shared_ptr<leasedConnection> conn) : m_log(log), m_conn(std::move(conn)) {}

  void run(const plat::CloseDeadline& by, bool bLeftToHolder) {
    m_bStarted = true;
    closeStep(m_errJobs, "The end of the connection's bulk jobs", [&] { m_errJobs = endJobs(m_log, *m_conn, by); });
    m_errs = closeSession(m_log, *m_conn, m_swept, by);
    if (bLeftToHolder && m_log.debug()) {
      marvekDebugLog(plat::Logf("goCloseConnection finished by the call that held the session: jobs %v, rows %v, "
                                "session %v, pool %v",
                                m_errJobs, m_errs.errRows, m_errs.errRelease, m_errs.errPool));
    }
  }

  const BindingLog m_log;
  const std::shared_ptr<leasedConnection> m_conn;
  sweptRowsList m_swept;
  bool m_bStarted = false;  // read by the close only where it ran on its thread
  plat::Error m_errJobs;
  sessionCloseErrors m_errs;
};

}  // namespace

void setCloseReportHook(closeReportHook fn) { g_fnCloseReport.store(fn, std::memory_order_release); }

void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goCloseConnection uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Logf("< leave goCloseConnection uConnHandle=%v", uConnHandle) : "");

  // Found and removed in one step: of two closes of one handle, one gets it.
  std::shared_ptr<leasedConnection> conn = g_connHandles().take(uConnHandle);
  if (!conn) {
    if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection %v", invalidConnHandleText(uConnHandle)));
    storeErrorText(ppcError, invalidConnHandleText(uConnHandle));
    return;
  }
  // One deadline for every wait of this close, taken as it starts and
  // handed to each step: the rows' cancels, the bulk jobs' ends and the
  // session's own close all end by it, so a silent gateway holds the close
  // one Abort reply time, not one per wait.
  const plat::CloseDeadline by(plat::monoNow() + conn->m_durAbortReplyTimeout);
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCloseConnection delete from map uConnHandle=%v pool=%p con=%p", uConnHandle,
                                 static_cast<const void*>(conn->m_pool.get()),
                                 static_cast<const void*>(conn->m_con.get())));
  }

  // Each step runs whatever the one before it met. The sweep allocates
  // nothing: every rows handle of the connection is gone from the table
  // once it has run, and its rows end here even when their close fails (the
  // entry is let go, and the rows with it). A step that ran out of memory
  // still leaves the jobs to end (and a load to be named) and the session
  // to be logged off.
  sweptRowsList swept;
  sweepRows(log, uConnHandle, *conn, swept, by);

  // The jobs' ends and the session's close run under the session's lock,
  // taken by the close's deadline where the session can be cut, and a
  // second more: the calls the close cut end by that deadline, and let go
  // just after it. A call that holds the lock past that (one waiting on
  // what no cut reaches) is left them, to run as it lets go, and the close
  // returns, saying so. Out of memory to leave them, the close waits for
  // the lock.
  std::shared_ptr<closeRest> pRest;
  bool bAsked = false;  // the lock was asked for: the work ran here or was left
  bool bRanHere = false;
  try {
    pRest = std::make_shared<closeRest>(log, conn);
    pRest->m_swept.append(swept);
    std::optional<plat::MonoTime> tLock;
    if (conn->m_breaker && by.deadline()) tLock = *by.deadline() + std::chrono::seconds(1);
    bRanHere = conn->m_con->RunLockedBy(tLock, [pRest, by](bool bLeftToHolder) { pRest->run(by, bLeftToHolder); });
    bAsked = true;
  } catch (...) {
    // The work could not be made (nothing ran), or it ran here and threw.
  }
  if (!bAsked && !(pRest && pRest->m_bStarted)) {
    if (pRest) swept.append(pRest->m_swept);
    plat::Error errJobs;
    closeStep(errJobs, "The end of the connection's bulk jobs", [&] { errJobs = endJobs(log, *conn, by); });
    const sessionCloseErrors errs = closeSession(log, *conn, swept, by);
    reportClose(errJobs, errs, ppcError);
    return;
  }
  if (bRanHere || !bAsked) {
    reportClose(pRest->m_errJobs, pRest->m_errs, ppcError);
    return;
  }
  // The handle's context ends with the rest, as the holder lets go: ended
  // now, it would make the holder's own ending begin again as a cancel's.
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCloseConnection uConnHandle=%v left the session's close to the call that holds it",
                              uConnHandle));
  }
  storeErrorText(ppcError, kCloseLeftToCallInFlight);
}

void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goPingConnection uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Logf("< leave goPingConnection uConnHandle=%v", uConnHandle) : "");
  if (pnStatus) *pnStatus = 0;
  std::shared_ptr<leasedConnection> conn = g_connHandles().find(uConnHandle);
  if (!conn) {
    if (log.debug()) marvekDebugLog(plat::Logf("goPingConnection %v", invalidConnHandleText(uConnHandle)));
    return;
  }
  // Not under the handle's context: a cancel does not touch a ping. A
  // close waits it out, and cuts its exchange, whenever it begins.
  const connectionCalls::part part(conn->m_calls, connectionCalls::reach::Session);
  if (!part) {
    if (log.debug()) marvekDebugLog(plat::Logf("goPingConnection %v", invalidConnHandleText(uConnHandle)));
    return;
  }
  const plat::Error err = conn->m_con->PingContext(plat::Background());
  if (err) {
    if (log.debug()) marvekDebugLog(plat::Logf("goPingConnection uConnHandle=%v ping failed: %v", uConnHandle, err));
    return;
  }
  if (pnStatus) *pnStatus = 1;
}

void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
  const BindingLog log{uLog};
  TraceScope t(log, log.trace() ? plat::Logf("> enter goCancelRequest uConnHandle=%v", uConnHandle) : "",
               log.trace() ? plat::Logf("< leave goCancelRequest uConnHandle=%v", uConnHandle) : "");
  // Taken as the cancel starts: the deadline of every wait it causes (see
  // below) is one Abort reply time from here.
  const plat::MonoTime tStart = plat::monoNow();
  cancellableContext fresh;
  // The next requests' context: no wait of this cancel runs under it.
  std::tie(fresh.m_ctx, fresh.m_cancel) = plat::WithCancelBy(plat::Background());
  // The replaced context and the handle's entry in one look-up: a close
  // that takes the handle right after still leaves this cancel its entry,
  // its request lock and its deadline.
  std::optional<contextSwap> swap = g_connHandles().swapContext(uConnHandle, fresh);
  if (!swap) {
    fresh.m_cancel(plat::CloseDeadline::ofItsOwn());  // nothing ran under it
    if (log.debug()) marvekDebugLog(plat::Logf("goCancelRequest %v", invalidConnHandleText(uConnHandle)));
    storeErrorText(ppcError, invalidConnHandleText(uConnHandle));
    return;
  }
  cancellableContext& old = swap->m_old;
  leasedConnection& conn = *swap->m_conn;
  const plat::MonoTime tDeadline = tStart + conn.m_durAbortReplyTimeout;
  // The old context is ended first, before anything that allocates: a
  // cancel that meets a failed allocation afterwards has still ended the
  // request (the swap has taken the context out of the handle, and nothing
  // else would end it).
  // Outside the table's lock: the requests and rows of the old context end
  // on this thread or, when a call is in flight on the session, right after
  // it, on that call's thread. On this thread the cancel waits for the
  // replies their ends must have (a rows' cancel parcel, a Bulkdrain job's
  // END BULKDRAIN; a job's sessions end without their Logoff), and no
  // longer than the Abort reply time from its start. Either way they end
  // together (their Bulkdrain jobs side by side) by the cancel's one
  // deadline, which the context's end carries to whichever thread closes
  // them. A rows
  // close on this thread is a part of the connection's calls that may
  // reach the jobs: a close of the connection meanwhile waits it out and
  // cuts what it waits for. (A close already under way takes no part from
  // it and sweeps the rows itself.)
  {
    const connectionCalls::part part(conn.m_calls, connectionCalls::reach::Jobs);
    if (old.m_cancel) old.m_cancel(plat::CloseDeadline(tDeadline));
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v new context=#%v cancel=#%v", uConnHandle,
                                 fresh.m_uNumber, fresh.m_uNumber));
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v calling context=#%v cancel=#%v", uConnHandle,
                                 old.m_uNumber, old.m_uNumber));
  }
  // A request that runs under the context ended through it, with an Abort,
  // and so did a call that reads its rows further (their Continues run
  // under a child of it): each of their later exchanges is refused. A call
  // in flight that waits without a context (the cancel of a rows close) is
  // not ended by the cancel: its reply is read, and the session goes on.
  // Only a gateway still silent after an Abort's reply time has it cut, and
  // the session is lost with it.
  // Its words are a literal: the cancel gives the deadline with no memory
  // left, and a cancel that fails later has still given it.
  if (conn.m_breaker) {
    if (conn.m_breaker->cutUnlessAnsweredBy(
            tDeadline,
            "The request was cancelled while a reply from the Corvanta Database was awaited, and none came within "
            "the Abort reply time")) {
      if (log.debug()) {
        marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v the exchange in flight is cut unless answered "
                                     "within %v",
                                     uConnHandle, formatDuration(conn.m_durAbortReplyTimeout)));
      }
    }
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v completed context=#%v cancel=#%v", uConnHandle,
                                 old.m_uNumber, old.m_uNumber));
  }
}

}  // namespace corvantasql
