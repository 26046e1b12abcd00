#include "qvel/qvel_mech_common.h"

#include <cstdlib>
#include <cstring>

#include "qvel/qvelcrypto.h"

OM_uint32 qvel_mech_seal_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtxDescStruct* pSecCtx, bool fDer,
                           const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput) {
  OM_uint32 major;
  if (fDer) {
    qxgss_buffer_desc tag{0, nullptr}, mac{0, nullptr}, msg{0, nullptr};
    major = qvel_generic_new_wrap_f(mapper, pMinor, pSecCtx, pInput, pHdr, &tag, &mac, &msg);
    if (major == GSS_S_COMPLETE) major = Qvel_ASN1_EncodeWrapToken(pMinor, &msg, pHdr, &mac, &tag, pOutput);
    gssp_release_buffer(nullptr, &tag);
    gssp_release_buffer(nullptr, &mac);
    // Without confidentiality the message part is the plaintext.
    gssp_release_secure_buffer(nullptr, &msg);
  } else {
    major = qvel_generic_wrap_f(mapper, pMinor, pSecCtx, pInput, pHdr, pOutput);
  }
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
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return false;
  std::memcpy(p, psz, n + 1);
  *pOut = qxgss_buffer_desc{n, p};
  return true;
}
