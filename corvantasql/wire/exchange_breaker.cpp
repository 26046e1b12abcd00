#include "corvantasql/wire/exchange_breaker.h"

#include <utility>

namespace corvantasql {

exchangeBreaker::inFlight::inFlight(exchangeBreaker& breaker, plat::StreamConn* pSocket, bool bBounded,
                                    const replyDue* pDue)
    : m_breaker(breaker) {
  std::lock_guard lock(breaker.m_mutex);
  breaker.m_pSocket = pSocket;
  breaker.m_bBounded = bBounded;
  // Broken for good: the exchange fails as a cut one at its first read or
  // write, with the reason of the break.
  if (breaker.m_bBroken && pSocket != nullptr && !pSocket->shutdown()) {
    breaker.m_pCutSocket = pSocket;
    breaker.m_sCutReason = breaker.m_sBrokenReason;
    breaker.m_pCutKind = breaker.m_pBrokenKind;
    return;
  }
  // Cut from now on (a close waits for the call that marks it): the same,
  // with the reason of that cut.
  if (breaker.m_bCutting && !(bBounded && breaker.m_cuttingScope == cutScope::Unbounded) && pSocket != nullptr &&
      !pSocket->shutdown()) {
    breaker.m_pCutSocket = pSocket;
    breaker.m_sCutReason = breaker.m_sCuttingReason;
    breaker.m_pCutKind = breaker.m_pCuttingKind;
    return;
  }
  // A socket already closed takes no deadline; its exchange fails anyway.
  if (pDue != nullptr && pSocket != nullptr && !pSocket->setReadDeadline(pDue->deadline)) {
    (void)pSocket->setWriteDeadline(pDue->deadline);
    breaker.m_pDueSocket = pSocket;
    breaker.m_sDueReason = pDue->sReason;
  }
}

exchangeBreaker::inFlight::~inFlight() {
  std::lock_guard lock(m_breaker.m_mutex);
  // A deadline given by a cancel ends with the exchange it was given to.
  if (m_breaker.m_pDueSocket != nullptr && m_breaker.m_pDueSocket == m_breaker.m_pSocket) {
    (void)m_breaker.m_pDueSocket->setReadDeadline(std::nullopt);
    (void)m_breaker.m_pDueSocket->setWriteDeadline(std::nullopt);
  }
  m_breaker.m_pDueSocket = nullptr;
  m_breaker.m_sDueReason.clear();
  m_breaker.m_pSocket = nullptr;
  m_breaker.m_bBounded = false;
}

bool exchangeBreaker::cut(cutScope scope, std::string sReason, const plat::ErrorKind* pKind) {
  std::vector<std::shared_ptr<exchangeBreaker>> aFollowers;
  if (scope == cutScope::Any) {
    std::lock_guard lock(m_mutex);
    for (const std::weak_ptr<exchangeBreaker>& w : m_aFollowers) {
      if (std::shared_ptr<exchangeBreaker> p = w.lock()) aFollowers.push_back(std::move(p));
    }
  }
  // Outside this breaker's lock: a follower takes its own.
  for (const std::shared_ptr<exchangeBreaker>& p : aFollowers) p->breakForGood(sReason, pKind);
  std::lock_guard lock(m_mutex);
  if (m_pSocket == nullptr) return false;
  if (m_bBounded && scope == cutScope::Unbounded) return false;
  // Session and Any cut whatever bounds the exchange; only Any reached the
  // followers above.
  // A stream that cannot be shut down (a test's stand-in) stays as it is.
  if (m_pSocket->shutdown()) return false;
  // The read that the shutdown woke asks for the reason under the same
  // lock, so it finds it.
  m_pCutSocket = m_pSocket;
  m_sCutReason = std::move(sReason);
  m_pCutKind = pKind;
  return true;
}

bool exchangeBreaker::cutFromNowOn(cutScope scope, std::string sReason, const plat::ErrorKind* pKind) {
  {
    // Set before the cut: an exchange marked between the two is cut either
    // way.
    std::lock_guard lock(m_mutex);
    m_bCutting = true;
    m_cuttingScope = scope;
    m_sCuttingReason = sReason;
    m_pCuttingKind = pKind;
  }
  return cut(scope, std::move(sReason), pKind);
}

void exchangeBreaker::stopCutting() {
  std::lock_guard lock(m_mutex);
  m_bCutting = false;
  m_sCuttingReason.clear();
  m_pCuttingKind = nullptr;
}

bool exchangeBreaker::cutUnlessAnsweredBy(plat::MonoTime deadline, std::string sReason) {
  std::lock_guard lock(m_mutex);
  if (m_pSocket == nullptr || m_bBounded) return false;
  if (m_pDueSocket == m_pSocket) return true;
  // The exchange moves no deadline of its own, so these are its only ones;
  // a socket already closed takes none and is left alone.
  if (m_pSocket->setReadDeadline(deadline)) return false;
  (void)m_pSocket->setWriteDeadline(deadline);
  m_pDueSocket = m_pSocket;
  m_sDueReason = std::move(sReason);
  return true;
}

void exchangeBreaker::breakForGood(std::string sReason, const plat::ErrorKind* pKind) {
  std::vector<std::shared_ptr<exchangeBreaker>> aFollowers;
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) return;
    m_bBroken = true;
    m_sBrokenReason = sReason;
    m_pBrokenKind = pKind;
    if (m_pSocket != nullptr && !m_pSocket->shutdown()) {
      m_pCutSocket = m_pSocket;
      m_sCutReason = m_sBrokenReason;
      m_pCutKind = pKind;
    }
    for (const std::weak_ptr<exchangeBreaker>& w : m_aFollowers) {
      if (std::shared_ptr<exchangeBreaker> p = w.lock()) aFollowers.push_back(std::move(p));
    }
  }
  for (const std::shared_ptr<exchangeBreaker>& p : aFollowers) p->breakForGood(sReason, pKind);
}

void exchangeBreaker::addFollower(const std::shared_ptr<exchangeBreaker>& follower) {
  if (!follower || follower.get() == this) return;
  std::string sReason;
  const plat::ErrorKind* pKind = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) {
      sReason = m_sBrokenReason;
      pKind = m_pBrokenKind;
    } else {
      // The followers of sessions already gone make room.
      std::erase_if(m_aFollowers, [](const std::weak_ptr<exchangeBreaker>& w) { return w.expired(); });
      m_aFollowers.push_back(follower);
      return;
    }
  }
  // Joined after the break: broken at once.
  follower->breakForGood(std::move(sReason), pKind);
}

bool exchangeBreaker::brokenForGood() const {
  std::lock_guard lock(m_mutex);
  return m_bBroken;
}

std::string exchangeBreaker::reasonFor(const plat::StreamConn* pSocket) const {
  std::lock_guard lock(m_mutex);
  return pSocket != nullptr && pSocket == m_pCutSocket ? m_sCutReason : std::string();
}

std::string exchangeBreaker::reasonFor(const plat::StreamConn* pSocket, const plat::Error& err) const {
  std::lock_guard lock(m_mutex);
  if (pSocket == nullptr) return std::string();
  if (pSocket == m_pCutSocket) return m_sCutReason;
  return pSocket == m_pDueSocket && plat::isTimeout(err) ? m_sDueReason : std::string();
}

const plat::ErrorKind* exchangeBreaker::kindFor(const plat::StreamConn* pSocket) const {
  std::lock_guard lock(m_mutex);
  return pSocket != nullptr && pSocket == m_pCutSocket ? m_pCutKind : nullptr;
}

void exchangeBreaker::forget(const plat::StreamConn* pSocket) {
  if (pSocket == nullptr) return;
  std::lock_guard lock(m_mutex);
  if (m_pSocket == pSocket) m_pSocket = nullptr;
  if (m_pDueSocket == pSocket) {
    m_pDueSocket = nullptr;
    m_sDueReason.clear();
  }
  if (m_pCutSocket == pSocket) {
    m_pCutSocket = nullptr;
    m_sCutReason.clear();
    m_pCutKind = nullptr;
  }
}

}  // namespace corvantasql
