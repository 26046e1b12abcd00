// Helpers shared by the Kerberos bridge's operations: the status pair, the
// system objects behind the library's records, and the unbound-function
// answer.
#pragma once

#include "gssp2gss/gssp2gss.h"

namespace gssp2gss_int {

inline OM_uint32 result(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  gssp_set_minor(pMinor, minor);
  return major;
}
inline OM_uint32 unavailable(OM_uint32* pMinor) {
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT);
}
inline gssp2gss_ctx_id_desc_int_struct* ctxOf(qxgss_ctx_id_t h) {
  return reinterpret_cast<gssp2gss_ctx_id_desc_int_struct*>(h);
}
inline gssp2gss_cred_id_int_desc_struct* credOf(qxgss_cred_id_t h) {
  return reinterpret_cast<gssp2gss_cred_id_int_desc_struct*>(h);
}
inline qxgss_ctx_id_t sysCtx(const gssp2gss_ctx_id_desc_int_struct* p) {
  return p != nullptr ? static_cast<qxgss_ctx_id_t>(p->phGssContext) : nullptr;
}
inline qxgss_cred_id_t sysCred(const gssp2gss_cred_id_int_desc_struct* p) {
  return p != nullptr ? static_cast<qxgss_cred_id_t>(p->phGssCredential) : nullptr;
}
inline qxgss_name_t sysName(const qxgss_name_desc_struct* p) {
  return p != nullptr ? static_cast<qxgss_name_t>(p->pGssName) : nullptr;
}
inline auto& sys() { return Gssp2gssFtnTable; }

}  // namespace gssp2gss_int
