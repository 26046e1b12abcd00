// Connection handles: create, close, ping and cancel.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvantasql/base/close_deadline.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/version.h"
#include "marvek/go_api.h"
#include "marvek/handles.h"
#include "marvek/host_memory.h"
#include "marvek/json_combine.h"
#include "marvek/marvek_log.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

const char* const kCloseCutReason =
    "The connection handle was closed while a reply from the Corvanta Database was awaited";

// An error of a step of the close that only tells of a cut this close made
// itself (a reply it cut short, a session it broke for good to do so): the
// session is ended by the close either way, so that is no failure of it.
bool onlyTheCloseCut(const plat::Error& err) {
  return err && err.text().find(kCloseCutReason) != std::string::npos;
}

// The session a leased connection of this driver holds, for work the SQL
// layer has no operation for; none for another driver's.
plat::Error onSession(plat::SqlConn& con, const std::function<plat::Error(corvantaConnection&)>& fn) {
  return con.Raw([&fn](plat::SqlDriverConn& driverConn) {
    auto* pDriverConn = dynamic_cast<corvantaDriverConnection*>(&driverConn);
    return pDriverConn ? fn(pDriverConn->session()) : plat::Error();
  });
}

}  // namespace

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
    (void)pool->Close();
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
    }
    return plat::Error();
  });
  conn->m_pool = std::move(pool);
  conn->m_con = std::move(con);
  std::tie(conn->m_ctxCancel, conn->m_cancelFunc) = plat::WithCancel(plat::Background());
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
  // One deadline for every wait of this close, taken as it starts: the
  // rows' cancels, the bulk jobs' ends and the session's own close all end
  // by it, so a silent gateway holds the close one Abort reply time, not
  // one per wait.
  const plat::MonoTime tDeadline = plat::monoNow() + conn->m_durAbortReplyTimeout;
  const closeDeadlineScope closeBy(tDeadline);
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCloseConnection delete from map uConnHandle=%v pool=%p con=%p", uConnHandle,
                                 static_cast<const void*>(conn->m_pool.get()),
                                 static_cast<const void*>(conn->m_con.get())));
  }

  // Only what waits is cut: a call in flight that waits on a silent gateway
  // would hold every step below, and its session is lost with the cut. A
  // create-rows, a close of rows taken out of the table, or a cancel
  // closing its context's rows (each holds m_mutexRequests shared) may
  // wait on the session or on any of its bulk jobs' sessions, which are
  // then broken for good; with none running, only an exchange in flight on
  // the session is cut (a ping, a fetch's Continue, a rows close's cancel),
  // and the jobs' sessions stay whole, so that the close ends their exports
  // and loads and logs them off.
  const char* const pszCutReason = kCloseCutReason;
  bool bRequestRunning = true;
  if (conn->m_mutexRequests.try_lock()) {
    bRequestRunning = false;
    conn->m_bClosing = true;
    conn->m_mutexRequests.unlock();
  }
  if (conn->m_breaker &&
      conn->m_breaker->cut(bRequestRunning ? exchangeBreaker::cutScope::Any : exchangeBreaker::cutScope::Session,
                           pszCutReason)) {
    if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection uConnHandle=%v cut the exchange in flight", uConnHandle));
  }

  // A create-rows whose request is done goes on to store its rows handle:
  // it is let finish, so that the sweep below finds it.
  if (bRequestRunning) {
    std::unique_lock<std::shared_mutex> lkRequests(conn->m_mutexRequests);
    conn->m_bClosing = true;
  }

  // The rows still open on the connection: the session is about to end, so
  // their requests need no cancel of their own.
  std::vector<orphanedRows> aOrphans = g_rowsHandles().takeAllOf(uConnHandle);
  if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection orphaned rows to close %v", aOrphans.size()));
  // Each rows handle after the call on it that is still in flight, which
  // is cut when it waits, as a close of the rows cuts it. A call that found
  // the entry before the sweep and waits for its turn finds it gone from
  // the table and answers as for a dead handle.
  std::vector<std::unique_lock<plat::SlimMutex>> aCalls;
  aCalls.reserve(aOrphans.size());
  for (orphanedRows& o : aOrphans) {
    activeRow& row = *o.m_row;
    std::unique_lock<plat::SlimMutex> lkCalls(row.m_mutexCalls, std::try_to_lock);
    if (!lkCalls.owns_lock()) {
      if (row.m_corvantaRows) row.m_corvantaRows->m_jobBreaker->breakForGood(pszCutReason);
      if (conn->m_breaker) (void)conn->m_breaker->cut(exchangeBreaker::cutScope::Session, pszCutReason);
      lkCalls.lock();
    }
    aCalls.push_back(std::move(lkCalls));
  }

  // The session's bulk jobs end side by side before their rows are closed
  // one by one below, where each rows close would end its job in turn.
  const plat::Error errJobs =
      onSession(*conn->m_con, [tDeadline](corvantaConnection& session) { return session.closeBulkJobsBy(tDeadline); });
  if (errJobs && log.debug()) marvekDebugLog(plat::Logf("goCloseConnection ending the bulk jobs failed: %v", errJobs));

  plat::Error errRows;
  for (orphanedRows& o : aOrphans) {
    activeRow& row = *o.m_row;
    if (log.debug()) {
      marvekDebugLog(plat::Logf("goCloseConnection calling corvantaRows.AvoidFreeingSpool uRowsHandle=%v corvantaRows=%p",
                                   o.m_uRowsHandle, static_cast<const void*>(row.m_corvantaRows.get())));
    }
    if (row.m_corvantaRows) row.m_corvantaRows->AvoidFreeingSpool();
    if (log.debug()) {
      marvekDebugLog(plat::Logf("goCloseConnection closing rows uRowsHandle=%v rows=%p", o.m_uRowsHandle,
                                   static_cast<const void*>(row.m_rows.get())));
    }
    const plat::Error err = row.m_rows->Close();
    if (err && log.debug()) {
      marvekDebugLog(plat::Logf("goCloseConnection rows.Close uRowsHandle=%v failed: %v", o.m_uRowsHandle, err));
    }
    if (!errRows && !onlyTheCloseCut(err)) errRows = err;
  }
  aCalls.clear();
  aOrphans.clear();

  if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection releasing con=%p", static_cast<const void*>(conn->m_con.get())));
  const plat::Error errRelease = conn->m_con->Close();
  if (log.debug()) {
    marvekDebugLog(errRelease ? plat::Logf("goCloseConnection con.Close failed: %v", errRelease)
                              : plat::Logf("goCloseConnection released con=%p", static_cast<const void*>(conn->m_con.get())));
  }

  if (log.debug()) marvekDebugLog(plat::Logf("goCloseConnection closing pool=%p", static_cast<const void*>(conn->m_pool.get())));
  const plat::Error errPool = conn->m_pool->Close();
  if (log.debug()) {
    marvekDebugLog(errPool ? plat::Logf("goCloseConnection pool.Close failed: %v", errPool)
                           : plat::Logf("goCloseConnection closed pool=%p", static_cast<const void*>(conn->m_pool.get())));
  }

  // Nothing runs under the handle's context any more; ending it lets go of
  // what it holds.
  if (conn->m_cancelFunc) conn->m_cancelFunc();

  // Every step's failure, in the order of the steps: the jobs' ends, the
  // rows' closes, the session's. What this close cut it reports as no
  // failure: a rows close or a cancel's close that it cut short met only
  // the session's end.
  plat::Error errClose;
  for (const plat::Error& err : {errJobs, errRows, errRelease, errPool}) {
    if (err && !onlyTheCloseCut(err)) errClose = chainErrorsPlain(errClose, err);
  }
  if (errClose) {
    storeError(ppcError, errClose);
  } else {
    storeNoError(ppcError);
  }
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
  // Not under the handle's context: a cancel does not touch a ping.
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
  std::tie(fresh.m_ctx, fresh.m_cancel) = plat::WithCancel(plat::Background());
  std::optional<cancellableContext> old = g_connHandles().swapContext(uConnHandle, fresh);
  if (!old) {
    fresh.m_cancel();
    if (log.debug()) marvekDebugLog(plat::Logf("goCancelRequest %v", invalidConnHandleText(uConnHandle)));
    storeErrorText(ppcError, invalidConnHandleText(uConnHandle));
    return;
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v new context=#%v cancel=#%v", uConnHandle,
                                 fresh.m_uNumber, fresh.m_uNumber));
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v calling context=#%v cancel=#%v", uConnHandle,
                                 old->m_uNumber, old->m_uNumber));
  }
  // A call in flight that waits without a context (fetching more rows, the
  // cancel of a rows close) is not ended by the cancel: its reply is read,
  // and the session goes on. Only a gateway still silent after an Abort's
  // reply time has it cut, and the session is lost with it. A request that
  // runs under the context ends through it, with an Abort.
  const std::shared_ptr<leasedConnection> conn = g_connHandles().find(uConnHandle);
  const plat::MonoTime tDeadline = tStart + (conn ? conn->m_durAbortReplyTimeout : std::chrono::nanoseconds(0));
  if (conn && conn->m_breaker) {
    if (conn->m_breaker->cutUnlessAnsweredBy(
            tDeadline,
            plat::Sprintf("The request was cancelled while a reply from the Corvanta Database was awaited, and none "
                          "came within %v",
                          formatDuration(conn->m_durAbortReplyTimeout)))) {
      if (log.debug()) {
        marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v the exchange in flight is cut unless answered "
                                     "within %v",
                                     uConnHandle, formatDuration(conn->m_durAbortReplyTimeout)));
      }
    }
  }
  // Outside the table's lock: the requests and rows of the old context end
  // on this thread or, when a call is in flight on the session, right after
  // it; the canceller never waits for them. A rows close on this thread
  // waits for its cancel's reply no longer than an Abort's, and a close of
  // the connection meanwhile sees it as a request running and cuts it. (A
  // close that holds the lock already has swept the rows: nothing to wait
  // for.)
  // The closes on this thread share the cancel's one deadline (the rows'
  // cancels, the Bulkdrain jobs' ends).
  {
    std::shared_lock<std::shared_mutex> lkRequests;
    if (conn) lkRequests = std::shared_lock<std::shared_mutex>(conn->m_mutexRequests, std::try_to_lock);
    std::optional<closeDeadlineScope> closeBy;
    if (conn) closeBy.emplace(tDeadline);
    if (old->m_cancel) old->m_cancel();
  }
  if (log.debug()) {
    marvekDebugLog(plat::Logf("goCancelRequest uConnHandle=%v completed context=#%v cancel=#%v", uConnHandle,
                                 old->m_uNumber, old->m_uNumber));
  }
}

}  // namespace corvantasql
