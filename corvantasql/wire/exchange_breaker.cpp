#include "corvantasql/wire/exchange_breaker.h"

#include <utility>

namespace corvantasql {

exchangeBreaker::inFlight::inFlight(exchangeBreaker& breaker, plat::StreamConn* pSocket, bool bBounded)
    : m_breaker(breaker) {
  std::lock_guard lock(breaker.m_mutex);
  breaker.m_pSocket = pSocket;
  breaker.m_bBounded = bBounded;
  // Broken for good: the exchange fails as a cut one at its first read or
  // write, with the reason of the break.
  if (breaker.m_bBroken && pSocket != nullptr && !pSocket->shutdown()) {
    breaker.m_pCutSocket = pSocket;
    breaker.m_sCutReason = breaker.m_sBrokenReason;
  }
}

exchangeBreaker::inFlight::~inFlight() {
  std::lock_guard lock(m_breaker.m_mutex);
  m_breaker.m_pSocket = nullptr;
  m_breaker.m_bBounded = false;
}

bool exchangeBreaker::cut(cutScope scope, std::string sReason) {
  std::vector<std::shared_ptr<exchangeBreaker>> aFollowers;
  if (scope == cutScope::Any) {
    std::lock_guard lock(m_mutex);
    for (const std::weak_ptr<exchangeBreaker>& w : m_aFollowers) {
      if (std::shared_ptr<exchangeBreaker> p = w.lock()) aFollowers.push_back(std::move(p));
    }
  }
  // Outside this breaker's lock: a follower takes its own.
  for (const std::shared_ptr<exchangeBreaker>& p : aFollowers) p->breakForGood(sReason);
  std::lock_guard lock(m_mutex);
  if (m_pSocket == nullptr) return false;
  if (m_bBounded && scope == cutScope::Unbounded) return false;
  // A stream that cannot be shut down (a test's stand-in) stays as it is.
  if (m_pSocket->shutdown()) return false;
  // The read that the shutdown woke asks for the reason under the same
  // lock, so it finds it.
  m_pCutSocket = m_pSocket;
  m_sCutReason = std::move(sReason);
  return true;
}

void exchangeBreaker::breakForGood(std::string sReason) {
  std::vector<std::shared_ptr<exchangeBreaker>> aFollowers;
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) return;
    m_bBroken = true;
    m_sBrokenReason = sReason;
    if (m_pSocket != nullptr && !m_pSocket->shutdown()) {
      m_pCutSocket = m_pSocket;
      m_sCutReason = m_sBrokenReason;
    }
    for (const std::weak_ptr<exchangeBreaker>& w : m_aFollowers) {
      if (std::shared_ptr<exchangeBreaker> p = w.lock()) aFollowers.push_back(std::move(p));
    }
  }
  for (const std::shared_ptr<exchangeBreaker>& p : aFollowers) p->breakForGood(sReason);
}

void exchangeBreaker::addFollower(const std::shared_ptr<exchangeBreaker>& follower) {
  if (!follower || follower.get() == this) return;
  std::string sReason;
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) {
      sReason = m_sBrokenReason;
    } else {
      // The followers of sessions already gone make room.
      std::erase_if(m_aFollowers, [](const std::weak_ptr<exchangeBreaker>& w) { return w.expired(); });
      m_aFollowers.push_back(follower);
      return;
    }
  }
  // Joined after the break: broken at once.
  follower->breakForGood(std::move(sReason));
}

bool exchangeBreaker::brokenForGood() const {
  std::lock_guard lock(m_mutex);
  return m_bBroken;
}

std::string exchangeBreaker::reasonFor(const plat::StreamConn* pSocket) const {
  std::lock_guard lock(m_mutex);
  return pSocket != nullptr && pSocket == m_pCutSocket ? m_sCutReason : std::string();
}

void exchangeBreaker::forget(const plat::StreamConn* pSocket) {
  if (pSocket == nullptr) return;
  std::lock_guard lock(m_mutex);
  if (m_pSocket == pSocket) m_pSocket = nullptr;
  if (m_pCutSocket == pSocket) {
    m_pCutSocket = nullptr;
    m_sCutReason.clear();
  }
}

}  // namespace corvantasql
