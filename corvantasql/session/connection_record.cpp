// The connection's identity counter, its deferred-LOB registry and the two
// operations that close its socket.
#include <atomic>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

namespace {
std::atomic<uint64_t> g_uConnectionCounter{0};
}

// The text is the count in hexadecimal, one higher than the value fetch_add returns: the first
// call gives "1", the 26th "1a". The counter is shared by the whole process, and the atomic add
// alone keeps two threads from drawing the same number.
std::string corvantaConnection::newConnectionID() {
  return plat::Sprintf("%x", g_uConnectionCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Takes over the value and keeps it until unRegisterDeferredLob is called with the returned token.
int32_t corvantaConnection::registerDeferredLob(plat::Bytes abValue) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter registerDeferredLob %v", String()));
  int32_t nToken = 0;
  {
    // Drawing the token and storing under it happen in one locked step, so concurrent callers
    // cannot share a token.
    std::lock_guard lock(m_mutexDeferredLobs);
    nToken = ++m_nDeferredLobToken;
    m_mapDeferredLobs[nToken] = std::move(abValue);
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave registerDeferredLob %v token=%v", String(), nToken));
  return nToken;
}

// Hands a value out once: a second call with the same token finds nothing and returns empty bytes.
// Since a stored value may be empty too, only pbFound tells the two apart.
plat::Bytes corvantaConnection::unRegisterDeferredLob(int32_t nToken, bool* pbFound) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter unRegisterDeferredLob %v token=%v", String(), nToken));
  plat::Bytes ab;
  {
    std::lock_guard lock(m_mutexDeferredLobs);
    auto it = m_mapDeferredLobs.find(nToken);
    if (it != m_mapDeferredLobs.end()) {
      ab = std::move(it->second);
      m_mapDeferredLobs.erase(it);
      if (pbFound != nullptr) *pbFound = true;
    } else if (pbFound != nullptr) {
      *pbFound = false;
    }
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave unRegisterDeferredLob %v token=%v", String(), nToken));
  return ab;
}

void corvantaConnection::alwaysCloseSocket(Error* pErr) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter alwaysCloseSocket %v", String()));
  if (m_socket) {
    // A done-callback of an exchange, or a cut from another thread, may
    // still reach for this socket.
    m_watchExchange.stop();
    m_breaker->forget(m_socket.get());
    Error err = m_socket->close();
    if (err) {
      // An error the caller already holds stands; a failed close is then only logged.
      if (pErr && !*pErr) *pErr = err;
      if (hasDebugLog()) debugLog(plat::Logf("Failure closing socket: %v", err));
    }
    // Runs even when the close failed, so a later call takes the branch below.
    m_socket.reset();
  } else if (hasDebugLog()) {
    debugLog(plat::Logf("alwaysCloseSocket: Socket is already closed %v", String()));
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave alwaysCloseSocket %v", String()));
}

void corvantaConnection::closeSocketOnError(const Error* pErr) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter closeSocketOnError %v", String()));
  // Passing nullptr keeps a close failure out of the caller's error.
  if (pErr && *pErr) alwaysCloseSocket(nullptr);
  if (hasTraceLog()) traceLog(plat::Logf("< leave closeSocketOnError %v", String()));
}

}  // namespace corvantasql
