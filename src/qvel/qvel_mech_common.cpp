/*
 * Seals a message in one of two token forms, finds a minor code's text in a caller's table and
 * copies a text to the heap for the caller to release. The functions share no state.
 */
#include "qvel/qvel_mech_common.h"

#include <cstdlib>
#include <cstring>

#include "qvel/qvelcrypto.h"

OM_uint32 qvel_mech_seal_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtxDescStruct* pSecCtx, bool fDer,
                           const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput) {
  OM_uint32 major;
  if (fDer) {
    major = qvel_generic_seal_der_f(mapper, pMinor, pSecCtx, pInput, pHdr, pOutput);
  } else {
    major = qvel_generic_wrap_f(mapper, pMinor, pSecCtx, pInput, pHdr, pOutput);
  }
  // Drops whatever a failed seal may have left in the output, so callers need no clean-up of their
  // own.
  if (major != GSS_S_COMPLETE) gssp_release_buffer(nullptr, pOutput);
  return major;
}

const char* qvel_mech_message_text(std::span<const QvelMechMessage> table, OM_uint32 errcode) {
  for (const QvelMechMessage& m : table) {
    if (m.code == errcode) return m.text;
  }
  return "?";
}

bool qvel_mech_copy_text(const char* psz, qxgss_buffer_t pOut) {
  const std::size_t n = std::strlen(psz);
  // The terminator is copied but not counted: "?" gives length 1 in a 2-byte block.
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return false;
  std::memcpy(p, psz, n + 1);
  *pOut = qxgss_buffer_desc{n, p};
  return true;
}
