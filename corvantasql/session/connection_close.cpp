// The end of a session: its bulk jobs, the Logoff, the security context and
// the socket, in that order. Nothing on the way stops the rest: every step
// runs, the socket is always closed, and the caller receives one error.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "corvantasql/base/close_deadline.h"
#include "corvantasql/base/side_by_side.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/base/text_helpers.h"
#include "platform/context.h"
#include "platform/format.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// Runs `fn` when the scope ends, however it ends.
template <typename F>
class atScopeEnd {
 public:
  explicit atScopeEnd(F fn) : m_fn(std::move(fn)) {}
  ~atScopeEnd() { m_fn(); }
  atScopeEnd(const atScopeEnd&) = delete;
  atScopeEnd& operator=(const atScopeEnd&) = delete;

 private:
  F m_fn;
};

// Rolls back the Bulkfill jobs still loading and closes every job, every
// wait ending by tDeadline; the map is empty afterwards. The Bulkfill jobs
// end in turn, then the Bulkdrain jobs side by side: an export's end waits
// only on sessions of its own (END BULKDRAIN, the replies in flight, its
// Logoffs), so a gateway that answers none of them holds the close until
// tDeadline once, not once per export. The jobs' errors in the map's
// order, earlier first.
Error closeBulkJobs(corvantaConnection& con, plat::MonoTime tDeadline) {
  // Taken out first, so that a job's close cannot disturb the walk.
  auto mapJobs = std::move(con.m_mapRequestToManager);
  con.m_mapRequestToManager.clear();
  std::vector<Error> aErrors(mapJobs.size());
  std::vector<std::function<void()>> aDrains;
  size_t i = 0;
  for (auto& [sKey, job] : mapJobs) {
    if (con.hasDebugLog()) debugLog(plat::Logf("found in con.m_mapRequestToManager key=%v", sKey));
    Error& err = aErrors[i++];
    if (auto* pFill = dynamic_cast<bulkfillManager*>(job.get())) {
      err = pFill->closeBulkfillBy(tDeadline);
    } else if (auto* pDrain = dynamic_cast<bulkdrainManager*>(job.get())) {
      aDrains.emplace_back([&con, &err, pDrain, tDeadline] {
        try {
          err = pDrain->closeBulkdrainBy(tDeadline);
        } catch (const std::exception& e) {
          // Its sessions end with the job when the map below lets it go.
          err = con.makeDriverError(Error(), "A Bulkdrain job could not be ended: %v", e.what());
        }
      });
    }
  }
  runSideBySide(aDrains);
  Error errBulk;
  i = 0;
  for (auto& [sKey, job] : mapJobs) {
    errBulk = con.chainErrors(errBulk, aErrors[i++]);
    if (con.hasDebugLog()) debugLog(plat::Logf("delete from con.m_mapRequestToManager key=%v", sKey));
  }
  return errBulk;
}

// The Logoff exchange: one empty PCLLOGOFF parcel, a reply that must carry
// a result. It is not abortable (an Abort would be one more wait): a
// gateway that does not answer within m_durLogoffReplyTimeout, or by the
// close's deadline when that comes first, ends it.
Error sendLogoff(corvantaConnection& con, plat::MonoTime tDeadline) {
  const plat::MonoTime tNow = plat::monoNow();
  if (tDeadline <= tNow) {
    // The earlier waits of the close (its jobs', say) used its deadline
    // up: a Logoff sent now could not be waited for, and its reply would
    // go unread.
    return con.makeDriverError(Error(),
                               "The Logoff message was not sent: the close had used up its %v waiting for earlier "
                               "replies, so the session was closed without it",
                               formatDuration(con.m_durAbortReplyTimeout));
  }
  const plat::Bytes aParcels[] = {makeParcelEx(false, PCLLOGOFF, std::span<const plat::ByteView>{})};
  plat::Bytes abMessage = con.makeMessage(kClassRequest, kKindLogoff, kNewRequestNumber, aParcels);
  const plat::MonoTime tOwn = tNow + con.m_durLogoffReplyTimeout;
  const bool bOwnFirst = tOwn <= tDeadline;
  auto [ctx, cancel] = plat::WithDeadline(plat::Background(), bOwnFirst ? tOwn : tDeadline);
  exchangeResult r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, abMessage, false, false);
  const bool bTimedOut = ctx.Err().is(plat::ErrDeadlineExceeded());
  cancel();
  if (r.err) {
    if (bTimedOut) {
      // The close's deadline lies one Abort reply time after its start.
      return con.makeDriverError(
          r.err, "The Corvanta Database did not answer the Logoff message within %v",
          formatDuration(bOwnFirst ? con.m_durLogoffReplyTimeout : con.m_durAbortReplyTimeout));
    }
    return r.err;
  }
  return processMessageSuccessOrError(con, r.abReply, true);
}

}  // namespace

corvantaConnection::~corvantaConnection() {
  // Jobs still in the map (a session dropped without its close) end while
  // the session they use is whole: they log their own sessions off.
  std::map<std::string, std::shared_ptr<bulkJob>> jobs = std::move(m_mapRequestToManager);
  m_mapRequestToManager.clear();
  jobs.clear();
  if (m_pSecurity != nullptr) freeGssMemory(nullptr);
  // The breaker may outlive the session: it must not keep the socket.
  m_breaker->forget(m_socket.get());
}

// Under a host's close or cancel (closeDeadlineScope), that call's one
// deadline.
Error corvantaConnection::Close() { return closeBy(closeDeadlineWithin(m_durAbortReplyTimeout)); }

Error corvantaConnection::closeBulkJobsBy(plat::MonoTime tDeadline) { return closeBulkJobs(*this, tDeadline); }

Error corvantaConnection::closeBy(plat::MonoTime tDeadline) {
  if (s_onCloseBy) s_onCloseBy(*this, tDeadline);
  if (hasTraceLog()) traceLog(plat::Logf("> enter Conn.Close %v", *this));
  Error result;
  // The bulk jobs end whatever became of this session's own socket: their
  // sessions have sockets of their own, and a job holds the rows that run
  // it, which hold this session, so a job left open would keep the session,
  // its security context and its parameters, and its own sessions logged
  // on, for as long as the process lives.
  if (!m_socket) {
    if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: Socket is already closed %v", *this));
    result = closeBulkJobs(*this, tDeadline);
    if (hasTraceLog()) traceLog(plat::Logf("< leave Conn.Close %v", *this));
    return result;
  }
  {
    // The socket goes last, whatever happens before.
    atScopeEnd closeSocket([this, &result] { alwaysCloseSocket(&result); });
    if (!m_bLoggedOn) {
      if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: Session is already logged off %v", *this));
      result = closeBulkJobs(*this, tDeadline);
    } else {
      m_bLoggedOn = false;
      atScopeEnd freeSecurity([this, &result] { freeGssMemory(&result); });
      Error errBulk = closeBulkJobs(*this, tDeadline);
      // A job's session broken for good (its request ended, or the
      // connection that runs the job was closed) would have its Logoff cut
      // as it went out: the session ends with its socket instead.
      if (m_breaker->brokenForGood()) {
        if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: no Logoff on a session broken for good %v", *this));
        result = errBulk;
      } else {
        Error errLogoff = sendLogoff(*this, tDeadline);
        result = chainErrors(errBulk, errLogoff);
      }
    }
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave Conn.Close %v", *this));
  return result;
}

void corvantaConnection::freeGssMemory(Error* pErr) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter freeGssMemory %v", *this));
  uint32_t uMinor = 0;
  const uint32_t uMajor = activeSecurityBridge().gss_term(&m_pSecurity, m_params.M_uLog, &uMinor);
  if (uMajor != 0) {
    Error err = makeSecurityError("gss_term", uMajor, uMinor);
    if (pErr && !*pErr) *pErr = err;
    if (hasDebugLog()) debugLog(plat::Logf("Failure freeing GSS memory: %v", err));
  } else if (hasDebugLog()) {
    debugLog("gss_term SUCCESS");
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave freeGssMemory %v", *this));
}

}  // namespace corvantasql
