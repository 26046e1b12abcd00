// The end of a session: its bulk jobs, the Logoff, the security context and
// the socket, in that order. Nothing on the way stops the rest: every step
// runs, the socket is always closed, and the caller receives one error.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
#include "platform/thread_failure.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// Runs `fn` when the scope ends, however it ends. What it throws (out of
// memory) is the close's error, unless it has one already: out of a
// destructor it would end the process.
template <typename F>
class atScopeEnd {
 public:
  atScopeEnd(F fn, Error& result, const char* szStep) : m_fn(std::move(fn)), m_result(result), m_szStep(szStep) {}
  ~atScopeEnd() {
    try {
      m_fn();
    } catch (...) {
      if (!m_result) m_result = plat::errorOfCurrentException(m_szStep);
    }
  }
  atScopeEnd(const atScopeEnd&) = delete;
  atScopeEnd& operator=(const atScopeEnd&) = delete;

 private:
  F m_fn;
  Error& m_result;
  const char* const m_szStep;
};

using jobMap = std::map<std::string, std::shared_ptr<bulkJob>>;

// What a job's close that threw (out of memory) says: a load it leaves
// holding its table is named, in words made as the load began; otherwise
// the fault itself. Allocates nothing it cannot do without.
Error closeFault(const jobMap& mapJobs, std::string_view sWhere) noexcept {
  for (const auto& [sKey, job] : mapJobs) {
    if (const auto* pFill = dynamic_cast<const bulkfillManager*>(job.get())) {
      if (Error err = pFill->leftOpenError()) return err;
    }
  }
  return plat::errorOfCurrentException(sWhere);
}

// Rolls back the Bulkfill jobs still loading and closes every job, every
// wait ending by `by`. The Bulkfill jobs end in turn, then the
// Bulkdrain jobs side by side (endBulkdrainsBy). The jobs' errors in the
// map's order, earlier first.
Error closeEachJob(corvantaConnection& con, jobMap& mapJobs, const plat::CloseDeadline& by) {
  std::vector<Error> aErrors(mapJobs.size());
  std::vector<bulkdrainManager*> aDrains;
  std::vector<size_t> aDrainAt;  // each Bulkdrain job's place in aErrors
  size_t i = 0;
  for (auto& [sKey, job] : mapJobs) {
    if (con.hasDebugLog()) debugLog(plat::Logf("found in con.m_mapRequestToManager key=%v", sKey));
    Error& err = aErrors[i++];
    if (auto* pFill = dynamic_cast<bulkfillManager*>(job.get())) {
      try {
        err = pFill->closeBulkfillBy(by);
      } catch (...) {
        // A load it leaves on its table is named; the other jobs still end.
        err = pFill->leftOpenError();
        if (!err) err = plat::errorOfCurrentException("The close of a Bulkfill job");
      }
    } else if (auto* pDrain = dynamic_cast<bulkdrainManager*>(job.get())) {
      aDrains.push_back(pDrain);
      aDrainAt.push_back(i - 1);
    }
  }
  const std::vector<Error> aDrainErrors = endBulkdrainsBy(con, aDrains, by);
  for (size_t k = 0; k < aDrains.size(); ++k) aErrors[aDrainAt[k]] = aDrainErrors[k];
  Error errBulk;
  i = 0;
  for (auto& [sKey, job] : mapJobs) {
    errBulk = con.chainErrors(errBulk, aErrors[i++]);
    if (con.hasDebugLog()) debugLog(plat::Logf("delete from con.m_mapRequestToManager key=%v", sKey));
  }
  return errBulk;
}

// closeEachJob; the map is empty afterwards. Never throws: the close of a
// session must go on to its Logoff and its socket whatever its jobs meet.
Error closeBulkJobs(corvantaConnection& con, const plat::CloseDeadline& by) noexcept {
  // Taken out first, so that a job's close cannot disturb the walk.
  jobMap mapJobs = std::move(con.m_mapRequestToManager);
  con.m_mapRequestToManager.clear();
  try {
    return closeEachJob(con, mapJobs, by);
  } catch (...) {
    // Out of memory between the jobs' ends. A Bulkfill job not yet ended
    // goes with the map, its sessions with it. A Bulkdrain job may be held
    // by the rows it handed out as well: each ends here, one after another,
    // as its close does with no memory to spare (its sessions closed
    // without their Logoff); one ended already returns at once.
    const Error err = closeFault(mapJobs, "The end of the session's bulk jobs");
    for (auto& [sKey, job] : mapJobs) {
      if (auto* pDrain = dynamic_cast<bulkdrainManager*>(job.get())) {
        try {
          (void)pDrain->closeBulkdrainBy(by);
        } catch (...) {
        }
      }
    }
    return err;
  }
}

// The Logoff exchange: one empty PCLLOGOFF parcel, a reply that must carry
// a result. It is not abortable (an Abort would be one more wait): a
// gateway that does not answer within m_durLogoffReplyTimeout, or by the
// close's deadline when that comes first, ends it.
Error sendLogoff(corvantaConnection& con, const plat::CloseDeadline& by) {
  const plat::MonoTime tNow = plat::monoNow();
  if (by.deadline() && *by.deadline() <= tNow) {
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
  const bool bOwnFirst = !by.deadline() || tOwn <= *by.deadline();
  auto [ctx, cancel] = plat::WithDeadline(plat::Background(), bOwnFirst ? tOwn : *by.deadline());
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

Error corvantaConnection::Close(const plat::CloseDeadline& by) { return closeBy(by); }

Error corvantaConnection::closeBulkJobsBy(const plat::CloseDeadline& by) { return closeBulkJobs(*this, by); }

Error corvantaConnection::closeBy(const plat::CloseDeadline& byCaller) {
  // One deadline for every step of this close.
  const plat::CloseDeadline by = byCaller.bounded(m_durAbortReplyTimeout);
  if (s_onCloseBy) s_onCloseBy(*this, by);
  if (hasTraceLog()) traceLog(plat::Logf("> enter Conn.Close %v", *this));
  Error result;
  // The bulk jobs end whatever became of this session's own socket: their
  // sessions have sockets of their own, and a job holds the rows that run
  // it, which hold this session, so a job left open would keep the session,
  // its security context and its parameters, and its own sessions logged
  // on, for as long as the process lives.
  if (!m_socket) {
    if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: Socket is already closed %v", *this));
    result = closeBulkJobs(*this, by);
    if (hasTraceLog()) traceLog(plat::Logf("< leave Conn.Close %v", *this));
    return result;
  }
  {
    // The socket goes last, whatever happens before.
    atScopeEnd closeSocket([this, &result] { alwaysCloseSocket(&result); }, result, "The close of the session's socket");
    if (!m_bLoggedOn) {
      if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: Session is already logged off %v", *this));
      result = closeBulkJobs(*this, by);
    } else {
      m_bLoggedOn = false;
      atScopeEnd freeSecurity([this, &result] { freeGssMemory(&result); }, result,
                              "The end of the session's security context");
      Error errBulk = closeBulkJobs(*this, by);
      // A job's session broken for good (its request ended, or the
      // connection that runs the job was closed) would have its Logoff cut
      // as it went out: the session ends with its socket instead.
      if (m_breaker->brokenForGood()) {
        if (hasDebugLog()) debugLog(plat::Logf("Conn.Close: no Logoff on a session broken for good %v", *this));
        result = errBulk;
      } else {
        try {
          Error errLogoff = sendLogoff(*this, by);
          result = chainErrors(errBulk, errLogoff);
        } catch (...) {
          // Out of memory: what the jobs said (a load left open) comes
          // first.
          result = errBulk ? errBulk : plat::errorOfCurrentException("The Logoff of the session");
        }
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
