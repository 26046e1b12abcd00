#include "corvantasql/wire/exchange_breaker.h"

#include <utility>

namespace corvantasql {

exchangeBreaker::inFlight::inFlight(exchangeBreaker& breaker, plat::StreamConn* pSocket, bool bBounded)
    : m_breaker(breaker) {
  std::lock_guard lock(breaker.m_mutex);
  breaker.m_pSocket = pSocket;
  breaker.m_bBounded = bBounded;
}

exchangeBreaker::inFlight::~inFlight() {
  std::lock_guard lock(m_breaker.m_mutex);
  m_breaker.m_pSocket = nullptr;
  m_breaker.m_bBounded = false;
}

bool exchangeBreaker::cut(cutScope scope, std::string sReason) {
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
