/*
 * Holds the installed bridge pointer and the default message-protection calls, which ignore their
 * arguments and only return a status.
 */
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

// A bridge that does not override this returns 1201 and leaves the minor status and output
// descriptor as the caller set them.
uint32_t securityBridge::kovasso_gss_wrap(security_struct**, uint32_t*, int, uint32_t, qxgss_buffer_desc_struct*,
                                          int*, qxgss_buffer_desc_struct*) {
  return 1201;
}

uint32_t securityBridge::kovasso_gss_unwrap(security_struct**, uint32_t*, qxgss_buffer_desc_struct*,
                                            qxgss_buffer_desc_struct*, int*, uint32_t*) {
  return 1201;
}

uint32_t securityBridge::do_gss_release_buffer(uint32_t*, qxgss_buffer_desc_struct*) { return 1201; }

}  // namespace corvantasql
