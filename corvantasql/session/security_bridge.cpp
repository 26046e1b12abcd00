#include "corvantasql/session/security_bridge.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<securityBridge*> g_pSecurityBridge{nullptr};
}

securityBridge* getSecurityBridge() { return g_pSecurityBridge.load(std::memory_order_acquire); }

securityBridge* setSecurityBridge(securityBridge* pBridge) {
  // The swap is one atomic step, so two concurrent installers each get back the pointer they
  // really replaced. Its release half pairs with the acquire load in getSecurityBridge, making the
  // bridge's contents visible to readers. Passing nullptr brings back the default.
  return g_pSecurityBridge.exchange(pBridge, std::memory_order_acq_rel);
}

uint32_t securityBridge::kovasso_gss_wrap(security_struct**, uint32_t*, int, uint32_t, qxgss_buffer_desc_struct*,
                                          int*, qxgss_buffer_desc_struct*) {
  // Nothing is written through the pointers, so the caller must test the status before it reads
  // any output.
  return KOVASSO_BADPARM_FAIL;
}

uint32_t securityBridge::kovasso_gss_unwrap(security_struct**, uint32_t*, qxgss_buffer_desc_struct*,
                                            qxgss_buffer_desc_struct*, int*, uint32_t*) {
  return KOVASSO_BADPARM_FAIL;
}

uint32_t securityBridge::do_gss_release_buffer(uint32_t*, qxgss_buffer_desc_struct* pBuffer) {
  if (pBuffer == nullptr) return KOVASSO_BADPARM_FAIL;
  // Both fields must be empty: a null value with length 5 is refused.
  if (pBuffer->value == nullptr && pBuffer->length == 0) return kKovassoSuccess;
  return KOVASSO_BADPARM_FAIL;
}

uint32_t securityBridge::do_gss_inquire_version_v2(uint64_t, uint32_t* puMinorStatus, qxgss_version* pVersion,
                                                   qxgss_buffer_desc_struct* pMessage) {
  if (puMinorStatus) *puMinorStatus = 0;
  if (pVersion) *pVersion = qxgss_version{};
  // An emptied descriptor passes the default do_gss_release_buffer, so the caller may release it
  // unconditionally.
  if (pMessage) *pMessage = qxgss_buffer_desc_struct{};
  return kKovassoSuccess;
}

uint32_t securityBridge::gss_get_available_mechs(security_struct**, uint64_t, uint32_t*, qxgss_buffer_desc_struct*,
                                                 size_t) {
  return KOVASSO_MECHUNAVAILABLE;
}

uint32_t securityBridge::gss_set_user_mech_info(security_struct**, uint64_t, uint32_t*, const char*, const char*,
                                                size_t) {
  return KOVASSO_MECHUNAVAILABLE;
}

uint32_t securityBridge::gss_set_mech_char_set(security_struct**, uint32_t*, uint32_t) {
  return KOVASSO_MECHUNAVAILABLE;
}

uint32_t securityBridge::gss_set_gtw_negomech_level(security_struct**, uint32_t) { return KOVASSO_MECHUNAVAILABLE; }

uint32_t securityBridge::gss_init(security_struct**, uint64_t, uint32_t*, uint32_t*, const void*, const char*, size_t,
                                  const char*, size_t, const char*, size_t, const char*) {
  return KOVASSO_MECHUNAVAILABLE;
}

int securityBridge::gss_gen_cred_from_logon(security_struct**) { return 0; }

uint32_t securityBridge::gss_call(security_struct**, uint64_t, uint32_t*, qxgss_buffer_desc_struct*,
                                  qxgss_buffer_desc_struct*) {
  return KOVASSO_MECHUNAVAILABLE;
}

uint32_t securityBridge::gss_get_actual_mech_name(security_struct**, uint64_t, uint32_t*,
                                                  qxgss_buffer_desc_struct*) {
  return KOVASSO_MECHUNAVAILABLE;
}

std::string securityBridge::minorStatusText(security_struct**, uint32_t) { return {}; }

uint32_t securityBridge::gss_term(security_struct** ppSecurity, uint64_t, uint32_t* puMinorStatus) {
  // Checked first, so a null status pointer fails even when there is no context to release.
  if (puMinorStatus == nullptr) return KOVASSO_BADPARM_FAIL;
  *puMinorStatus = 0;
  if (ppSecurity == nullptr || *ppSecurity == nullptr) return kKovassoSuccess;
  return KOVASSO_BADPARM_FAIL;
}

namespace {

class unavailableBridge final : public securityBridge {
 public:
  // No mechanism is available on this side, so none is shared.
  uint32_t gss_append_common_mechs_list(security_struct**, uint64_t, uint32_t* puMinorStatus,
                                        plat::ByteView) override {
    if (puMinorStatus) *puMinorStatus = 0;
    return kKovassoSuccess;
  }
};

}  // namespace

securityBridge& unavailableSecurityBridge() {
  static unavailableBridge s_bridge;
  return s_bridge;
}

securityBridge& activeSecurityBridge() {
  // Loaded once, so the pointer tested is the pointer dereferenced even if another thread swaps
  // the bridge meanwhile.
  securityBridge* p = getSecurityBridge();
  return p ? *p : defaultSecurityBridge();
}

}  // namespace corvantasql
