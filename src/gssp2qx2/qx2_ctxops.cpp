// The life of a QX2 context after establishment: deletion, export of the
// shared secret, and the context queries.
#include <cstdlib>
#include <cstring>

#include "gssp2qx2/qx2_context.h"
#include "qvel/qvelcrypto.h"

namespace {
using qx2_int::asCtx;
}  // namespace

// Tears down a context in whatever state it has reached, which is why each member is tested for
// null first. A failing step does not stop the rest, so nothing stays allocated because of an
// earlier error. Both ppCtx and the pointer it holds must be non-null, since they are dereferenced
// unchecked.
OM_uint32 QX2_INT_FreeSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t* ppCtx) {
  Qx2SecCtx_int_t p = *ppCtx;
  OM_uint32 major = GSS_S_COMPLETE, minor = QX2_S_SUCCESS;
  // Records a failure only while major is still GSS_S_COMPLETE, so a later one cannot replace the
  // first.
  auto keep = [&](OM_uint32 m, OM_uint32 mi) {
    if (m != GSS_S_COMPLETE && major == GSS_S_COMPLETE) {
      major = m;
      minor = mi;
    }
  };
  OM_uint32 mi = 0;
  if (p->pSrcName != nullptr) keep(gssp_release_name(&mi, &p->pSrcName), mi);
  if (p->pTargetName != nullptr) keep(gssp_release_name(&mi, &p->pTargetName), mi);
  if (p->pAlgDHCtx != nullptr) {
    ALG_uint32 status = 0;
    if (!AlgDH_Free(p->pAlgDHCtx, &status)) keep(GSS_S_FAILURE, status);
    p->pAlgDHCtx = nullptr;
  }
  // Walks every slot rather than algQopCount, so a context with the single legacy QOP (slot 0) and
  // one whose keying stopped halfway are both covered. In each slot the qvel state goes before the
  // algorithm context it was initialised with.
  for (int i = 0; i < QX2_QOP_COUNT; ++i) {
    if (p->pQvelSecCtx[i] != nullptr) keep(QvelSecCtx_delete_f(QX2_INT_mapper, &mi, &p->pQvelSecCtx[i]), mi);
    if (p->pAlgCtx[i] != nullptr) AlgINIT_FreeContext(p->pAlgCtx[i], nullptr);
    p->pAlgCtx[i] = nullptr;
  }
  std::free(p->pLegacyAlgQop);
  std::free(p->pAlgQopEx);
  gssp_release_secure_buffer(nullptr, &p->UserProperties);
  // The wipe has to follow the releases above, because it erases the pointers they need, and
  // precede the free. Unlike a plain memset before free, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
  *ppCtx = nullptr;
  return qx2_result(pMinor, major, minor);
}

OM_uint32 QX2_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_buffer_t output_token) {
  // The output token is emptied before the handle is checked, so the caller gets no token even
  // when the call fails.
  if (output_token != nullptr) gssp_release_buffer(nullptr, output_token);
  if (context_handle == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  if (*context_handle == nullptr) return qx2_result(minor_status, GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  // The pointer moves to a local and the caller's handle is cleared first, so the caller cannot
  // keep a dangling handle even if the teardown reports an error.
  Qx2SecCtx_int_t p = asCtx(*context_handle);
  *context_handle = nullptr;
  return QX2_INT_FreeSecCtx(minor_status, &p);
}

// Turns a context into a token carrying just the shared secret, and consumes the context on the
// way. Names, QOPs and sequence numbers are not part of the token.
OM_uint32 QX2_export_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* sec_ctx_ext,
                                 qxgss_buffer_t interprocess_token) {
  if (sec_ctx_ext == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  if (*sec_ctx_ext == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  }
  Qx2SecCtx_int_t p = asCtx(*sec_ctx_ext);
  // Refused until establishment has made protection ready, since the secret read below exists only
  // after the peer's public key has been processed.
  if (!p->fProtReady) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NOT_READY);
  if (interprocess_token == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  }
  const std::uint32_t cb = p->cbPKeySize;
  QvelSecret secret(cb);
  ALG_uint32 n = cb, status = 0;
  if (!AlgDH_GetDHKey(p->pAlgDHCtx, ALG_DH_KEY_SECRET, secret.data(), &n, &status)) {
    return qx2_result(minor_status, GSS_S_FAILURE, status);
  }
  // The layout is the two bytes 2 and 0, a two-byte length, then the secret. With a 256-byte group
  // that is 4 + 256 = 260 bytes. The buffer passes to the caller through interprocess_token.
  auto* pOut = static_cast<unsigned char*>(std::malloc(4 + std::size_t{cb}));
  if (pOut == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  pOut[0] = 2;
  pOut[1] = 0;
  const std::uint16_t len16 = static_cast<std::uint16_t>(cb);
  std::memcpy(pOut + 2, &len16, 2);  // host byte order, as the importer reads it
  std::memcpy(pOut + 4, secret.data(), cb);
  interprocess_token->value = pOut;
  interprocess_token->length = 4 + std::size_t{cb};
  OM_uint32 minor = 0;
  // Deletion comes after the secret has been copied out, and sets the caller's handle to null, so
  // the exported context cannot be used here any more.
  OM_uint32 major = QX2_delete_sec_context(&minor, sec_ctx_ext, nullptr);
  if (major != GSS_S_COMPLETE) return qx2_result(minor_status, major, minor);
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Reports both names as anonymous, whatever names the context stores. It also works on a context
// that is still being established; open and the flags then show that it is not complete.
OM_uint32 QX2_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                              qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                              OM_uint32* ctx_flags, int* locally_initiated, int* open) {
  if (context_handle == nullptr) return qx2_result(minor_status, GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  Qx2SecCtx_int_t p = asCtx(context_handle);
  static const char kAnonymous[] = "<anonymous>";
  // The terminating NUL is left out of the length, giving 11 for this text.
  qxgss_buffer_desc anon{sizeof kAnonymous - 1, const_cast<char*>(kAnonymous)};
  OM_uint32 minor = 0;
  if (src_name != nullptr) {
    *src_name = nullptr;
    OM_uint32 major = gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, src_name);
    if (major != GSS_S_COMPLETE) {
      if (qx2_debug_on) std::printf("%s: gssp_import_name for src_name failed\n", "QX2_inquire_context");
      return qx2_result(minor_status, major, minor);
    }
  }
  if (targ_name != nullptr) {
    *targ_name = nullptr;
    OM_uint32 major = gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, targ_name);
    if (major != GSS_S_COMPLETE) {
      if (qx2_debug_on) std::printf("%s: gssp_import_name for target_name failed\n", "QX2_inquire_context");
      // The source name was already handed out, so it is released when the target name fails.
      if (src_name != nullptr) gssp_release_name(nullptr, src_name);
      return qx2_result(minor_status, major, minor);
    }
  }
  if (mech_type != nullptr) {
    OM_uint32 major = QX2_INT_GetOid(minor_status, mech_type);
    if (major != GSS_S_COMPLETE) return major;
  }
  const bool fComplete = p->fCompletionStatus == CTX_SETUP_COMPLETE;
  if (lifetime_rec != nullptr) *lifetime_rec = 0xffffffffu;
  // ClientOrServer is 0 on the initiator's side, so the value is inverted for the caller.
  if (locally_initiated != nullptr) *locally_initiated = p->ClientOrServer == 0 ? 1 : 0;
  if (open != nullptr) *open = fComplete ? 1 : 0;
  if (ctx_flags != nullptr) *ctx_flags = QX2_INT_ContextFlags(*p, fComplete);
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// The lifetime is the same for every context, so the handle is tested for null but the context
// itself is not read.
OM_uint32 QX2_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec) {
  if (context_handle == nullptr) return qx2_result(minor_status, GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  if (time_rec == nullptr) return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_INVALID_INPUT);
  *time_rec = 0xffffffffu;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}
