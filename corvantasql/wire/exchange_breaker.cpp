#include "corvantasql/wire/exchange_breaker.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "corvantasql/base/text_helpers.h"

namespace corvantasql {

exchangeBreaker::reasonText exchangeBreaker::reasonText::literal(const char* psz) noexcept {
  reasonText r;
  // Owned by nobody: a literal lives as long as the program.
  r.m_p = std::shared_ptr<const char>(std::shared_ptr<const char>(), psz != nullptr ? psz : "");
  return r;
}

exchangeBreaker::reasonText exchangeBreaker::reasonText::copyOf(std::string_view s) {
  auto p = std::make_shared<const std::string>(s);
  reasonText r;
  r.m_p = std::shared_ptr<const char>(p, p->c_str());
  return r;
}

exchangeBreaker::reasonText exchangeBreaker::reasonText::within(std::chrono::nanoseconds dur) const noexcept {
  reasonText r = *this;
  r.m_durWithin = dur;
  return r;
}

std::string exchangeBreaker::reasonText::text() const {
  std::string s = m_p ? std::string(m_p.get()) : std::string();
  if (m_durWithin > std::chrono::nanoseconds::zero()) s += " of " + formatDuration(m_durWithin);
  return s;
}

exchangeBreaker::inFlight::inFlight(exchangeBreaker& breaker, plat::StreamConn* pSocket, bool bBounded,
                                    const replyDue* pDue)
    : m_breaker(breaker) {
  // The one step that can throw, before anything is marked.
  const reasonText due = pDue != nullptr ? reasonText::copyOf(pDue->sReason) : reasonText();
  std::lock_guard lock(breaker.m_mutex);
  breaker.m_pSocket = pSocket;
  breaker.m_bBounded = bBounded;
  // Broken for good: the exchange fails as a cut one at its first read or
  // write, with the reason of the break.
  if (breaker.m_bBroken && pSocket != nullptr && !pSocket->shutdown()) {
    breaker.m_pCutSocket = pSocket;
    breaker.m_cutReason = breaker.m_brokenReason;
    breaker.m_pCutKind = breaker.m_pBrokenKind;
    return;
  }
  // Cut from now on (a close waits for the call that marks it): the same,
  // with the reason of that cut.
  if (breaker.m_bCutting && !(bBounded && breaker.m_cuttingScope == cutScope::Unbounded) && pSocket != nullptr &&
      !pSocket->shutdown()) {
    breaker.m_pCutSocket = pSocket;
    breaker.m_cutReason = breaker.m_cuttingReason;
    breaker.m_pCutKind = breaker.m_pCuttingKind;
    return;
  }
  // A socket already closed takes no deadline; its exchange fails anyway.
  if (pDue != nullptr && pSocket != nullptr && !pSocket->setReadDeadline(pDue->deadline)) {
    (void)pSocket->setWriteDeadline(pDue->deadline);
    breaker.m_pDueSocket = pSocket;
    breaker.m_dueReason = due;
    breaker.m_bDueOwn = false;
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
  m_breaker.m_dueReason = reasonText();
  m_breaker.m_bDueOwn = false;
  m_breaker.m_pSocket = nullptr;
  m_breaker.m_bBounded = false;
}

template <typename F>
void exchangeBreaker::forEachFollower(F fn) noexcept {
  for (size_t i = 0;; ++i) {
    std::shared_ptr<exchangeBreaker> p;
    {
      std::lock_guard lock(m_mutex);
      if (i >= m_aFollowers.size()) return;
      p = m_aFollowers[i].lock();
    }
    if (p) fn(*p);
  }
}

bool exchangeBreaker::cut(cutScope scope, std::string sReason, const plat::ErrorKind* pKind) {
  return cutWith(scope, reasonText::copyOf(sReason), pKind);
}

bool exchangeBreaker::cut(cutScope scope, const char* pszReason, const plat::ErrorKind* pKind) noexcept {
  return cutWith(scope, reasonText::literal(pszReason), pKind);
}

bool exchangeBreaker::cutWith(cutScope scope, const reasonText& reason, const plat::ErrorKind* pKind) noexcept {
  // Session and Any cut whatever bounds the exchange; only Any reaches the
  // followers.
  if (scope == cutScope::Any) forEachFollower([&](exchangeBreaker& f) { f.breakWith(reason, pKind); });
  std::lock_guard lock(m_mutex);
  if (m_pSocket == nullptr) return false;
  if (m_bBounded && scope == cutScope::Unbounded) return false;
  // A stream that cannot be shut down (a test's stand-in) stays as it is.
  if (m_pSocket->shutdown()) return false;
  // The read that the shutdown woke asks for the reason under the same
  // lock, so it finds it.
  m_pCutSocket = m_pSocket;
  m_cutReason = reason;
  m_pCutKind = pKind;
  return true;
}

bool exchangeBreaker::cutFromNowOn(cutScope scope, const char* pszReason, const plat::ErrorKind* pKind) noexcept {
  const reasonText reason = reasonText::literal(pszReason);
  {
    // Set before the cut: an exchange marked between the two is cut either
    // way.
    std::lock_guard lock(m_mutex);
    m_bCutting = true;
    m_cuttingScope = scope;
    m_cuttingReason = reason;
    m_pCuttingKind = pKind;
  }
  return cutWith(scope, reason, pKind);
}

void exchangeBreaker::stopCutting() noexcept {
  std::lock_guard lock(m_mutex);
  m_bCutting = false;
  m_cuttingReason = reasonText();
  m_pCuttingKind = nullptr;
}

bool exchangeBreaker::cutUnlessAnsweredBy(plat::MonoTime deadline, std::string sReason) {
  return dueBy(deadline, reasonText::copyOf(sReason));
}

bool exchangeBreaker::cutUnlessAnsweredBy(plat::MonoTime deadline, const char* pszReason) noexcept {
  return dueBy(deadline, reasonText::literal(pszReason));
}

bool exchangeBreaker::dueBy(plat::MonoTime deadline, const reasonText& reason) noexcept {
  std::lock_guard lock(m_mutex);
  if (m_pSocket == nullptr || m_bBounded) return false;
  if (m_pDueSocket == m_pSocket && !m_bDueOwn) return true;
  // The exchange moves no deadline of its own but that of the rest of a
  // reply, which this one replaces; a socket already closed takes none and
  // is left alone.
  if (m_pSocket->setReadDeadline(deadline)) return false;
  (void)m_pSocket->setWriteDeadline(deadline);
  m_pDueSocket = m_pSocket;
  m_dueReason = reason.within(m_durAbortReplyTime);
  m_bDueOwn = false;
  return true;
}

void exchangeBreaker::setAbortReplyTime(std::chrono::nanoseconds dur) noexcept {
  std::lock_guard lock(m_mutex);
  m_durAbortReplyTime = dur;
}

bool exchangeBreaker::dueForRestOfReply(const plat::StreamConn* pSocket, plat::MonoTime deadline,
                                        std::string_view sReason) {
  // The one step that can throw, before anything changes.
  const reasonText reason = reasonText::copyOf(sReason);
  std::lock_guard lock(m_mutex);
  if (pSocket == nullptr || m_pSocket != pSocket || m_bBounded) return false;
  if (m_pDueSocket == m_pSocket && !m_bDueOwn) return false;
  if (m_pSocket->setReadDeadline(deadline)) return false;
  m_pDueSocket = m_pSocket;
  m_dueReason = reason;
  m_bDueOwn = true;
  return true;
}

bool exchangeBreaker::waitsUnbounded(const plat::StreamConn* pSocket) const {
  std::lock_guard lock(m_mutex);
  return pSocket != nullptr && m_pSocket == pSocket && !m_bBounded && (m_pDueSocket != m_pSocket || m_bDueOwn);
}

void exchangeBreaker::stopRestOfReply(const plat::StreamConn* pSocket,
                                      std::optional<plat::MonoTime> restore) noexcept {
  std::lock_guard lock(m_mutex);
  if (pSocket == nullptr || m_pSocket != pSocket || m_pDueSocket != m_pSocket || !m_bDueOwn) return;
  (void)m_pSocket->setReadDeadline(restore);
  m_pDueSocket = nullptr;
  m_dueReason = reasonText();
  m_bDueOwn = false;
}

void exchangeBreaker::breakForGood(std::string sReason, const plat::ErrorKind* pKind) {
  breakWith(reasonText::copyOf(sReason), pKind);
}

void exchangeBreaker::breakForGood(const char* pszReason, const plat::ErrorKind* pKind) noexcept {
  breakWith(reasonText::literal(pszReason), pKind);
}

void exchangeBreaker::breakForGood(const reasonText& reason, const plat::ErrorKind* pKind) noexcept {
  breakWith(reason, pKind);
}

void exchangeBreaker::breakWith(const reasonText& reason, const plat::ErrorKind* pKind) noexcept {
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) return;
    m_bBroken = true;
    m_brokenReason = reason;
    m_pBrokenKind = pKind;
    m_cvBroken.notify_all();
    if (m_pSocket != nullptr && !m_pSocket->shutdown()) {
      m_pCutSocket = m_pSocket;
      m_cutReason = reason;
      m_pCutKind = pKind;
    }
  }
  forEachFollower([&](exchangeBreaker& f) { f.breakWith(reason, pKind); });
}

void exchangeBreaker::addFollower(const std::shared_ptr<exchangeBreaker>& follower) {
  if (!follower || follower.get() == this) return;
  reasonText reason;
  const plat::ErrorKind* pKind = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (m_bBroken) {
      reason = m_brokenReason;
      pKind = m_pBrokenKind;
    } else {
      // The slot of a session already gone makes room, in place.
      for (std::weak_ptr<exchangeBreaker>& w : m_aFollowers) {
        if (w.expired()) {
          w = follower;
          return;
        }
      }
      m_aFollowers.push_back(follower);
      return;
    }
  }
  // Joined after the break: broken at once.
  follower->breakWith(reason, pKind);
}

bool exchangeBreaker::brokenForGood() const {
  std::lock_guard lock(m_mutex);
  return m_bBroken;
}

bool exchangeBreaker::waitBrokenFor(std::chrono::nanoseconds dur) const {
  std::unique_lock lock(m_mutex);
  return m_cvBroken.wait_for(lock, dur, [this] { return m_bBroken; });
}

std::string exchangeBreaker::reasonFor(const plat::StreamConn* pSocket) const {
  std::lock_guard lock(m_mutex);
  return pSocket != nullptr && pSocket == m_pCutSocket ? m_cutReason.text() : std::string();
}

std::string exchangeBreaker::reasonFor(const plat::StreamConn* pSocket, const plat::Error& err) const {
  std::lock_guard lock(m_mutex);
  if (pSocket == nullptr) return std::string();
  if (pSocket == m_pCutSocket) return m_cutReason.text();
  return pSocket == m_pDueSocket && plat::isTimeout(err) ? m_dueReason.text() : std::string();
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
    m_dueReason = reasonText();
    m_bDueOwn = false;
  }
  if (m_pCutSocket == pSocket) {
    m_pCutSocket = nullptr;
    m_cutReason = reasonText();
    m_pCutKind = nullptr;
  }
}

}  // namespace corvantasql
