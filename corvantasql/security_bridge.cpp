#include "corvantasql/security_bridge.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<securityBridge*> g_pSecurityBridge{nullptr};
}

securityBridge* getSecurityBridge() { return g_pSecurityBridge.load(std::memory_order_acquire); }

securityBridge* setSecurityBridge(securityBridge* pBridge) {
  return g_pSecurityBridge.exchange(pBridge, std::memory_order_acq_rel);
}

}  // namespace corvantasql
