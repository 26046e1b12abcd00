// Per-message protection of the Kerberos bridge: the system library's
// wrap and MIC tokens behind the bridge's header, QOP always 0.
#include "gssp2gss/gssp2gss_int.h"
#include "platform/bytes.h"

using namespace gssp2gss_int;

namespace {

// A handle whose system context has not been created yet counts as no context too, so the system
// library is not called with a null context from these paths.
bool noContext(const gssp2gss_ctx_id_desc_int_struct* p) { return p == nullptr || p->phGssContext == nullptr; }

// Used on the error paths of wrap and get_mic: when framing succeeds, the framing function has
// already released the system's token. The scratch minor keeps the error the caller is about to
// see.
void releaseSystem(qxgss_buffer_t pBuffer) {
  if (pBuffer->value != nullptr && sys().ftn_gssp_release_buffer != nullptr) {
    OM_uint32 scratch = 0;
    sys().ftn_gssp_release_buffer(&scratch, pBuffer);
  }
}

}  // namespace

OM_uint32 gssp2gss_wrap_size_limit(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t, OM_uint32 reqOut,
                                   OM_uint32* pMaxIn) {
  // A null entry in the function table means the system library does not offer the call; it is
  // answered as unavailable instead of being called.
  if (sys().ftn_gssp_wrap_size_limit == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_wrap_size_limit(pMinor, sysCtx(ctxOf(ctx)), conf, 0, reqOut, pMaxIn);
}

OM_uint32 gssp2gss_wrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t, qxgss_buffer_t pIn,
                        int* pConfState, qxgss_buffer_t pOut) {
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(ctx);
  if (noContext(p)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  if (sys().ftn_gssp_wrap == nullptr) return unavailable(pMinor);
  // The system's token goes to a local buffer, because the caller's buffer receives a new
  // allocation with the header in front.
  qxgss_buffer_desc sysOut{0, nullptr};
  OM_uint32 major = sys().ftn_gssp_wrap(pMinor, sysCtx(p), conf, 0, pIn, pConfState, &sysOut);
  // GSS_ERROR looks at the error bits alone, so a major with just supplementary bits goes on to
  // the framing.
  if (GSS_ERROR(major)) return major;
  major = GSSP2GSS_INT_ConstructWrappedMsgOut(pMinor, p, &sysOut, pOut);
  if (GSS_ERROR(major)) releaseSystem(&sysOut);
  return major;
}

OM_uint32 gssp2gss_unwrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pIn, qxgss_buffer_t pOut,
                          int* pConfState, qxgss_qop_t* pQop) {
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(ctx);
  if (noContext(p)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  if (sys().ftn_gssp_unwrap == nullptr) return unavailable(pMinor);
  if (pIn == nullptr || pIn->value == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_BUFFER);
  // After the split, body points into pIn's own memory. It needs no release, and pIn must stay
  // intact until the system call has returned.
  qxgss_buffer_desc body{0, nullptr};
  OM_uint32 minor = GSSP2GSS_INT_DecomposeWrappedInMsg(p->ContextAddOn.PeerType, pIn, &body);
  // The split returns a bare minor, so the major is supplied here.
  if (minor != GSSP2GSS_S_SUCCESS) return result(pMinor, GSS_S_FAILURE, minor);
  // The system library fills pOut directly, so the plain text is its allocation and not one of the
  // bridge's.
  OM_uint32 major = sys().ftn_gssp_unwrap(pMinor, sysCtx(p), &body, pOut, pConfState, pQop);
  if (GSS_ERROR(major)) return major;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_get_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_qop_t, qxgss_buffer_t pMessage,
                           qxgss_buffer_t pToken) {
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(ctx);
  if (noContext(p)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  if (sys().ftn_gssp_get_mic == nullptr) return unavailable(pMinor);
  qxgss_buffer_desc sysOut{0, nullptr};
  OM_uint32 major = sys().ftn_gssp_get_mic(pMinor, sysCtx(p), 0, pMessage, &sysOut);
  if (GSS_ERROR(major)) return major;
  // Copies the system's MIC behind a header of type SIGNATUREMSG and, on success, releases the
  // original. On failure the original is still owned here, hence the release below.
  major = GSSP2GSS_INT_SetupOutputToken(pMinor, SIGNATUREMSG, NOTAPPLICABLE, 0, p, &sysOut, pToken);
  if (GSS_ERROR(major)) releaseSystem(&sysOut);
  return major;
}

OM_uint32 gssp2gss_verify_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pMessage, qxgss_buffer_t pToken,
                              qxgss_qop_t* pQop) {
  gssp2gss_ctx_id_desc_int_struct* p = ctxOf(ctx);
  if (noContext(p)) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  if (sys().ftn_gssp_verify_mic == nullptr) return unavailable(pMinor);
  // The length check has to come before the header is read, and it also keeps the subtraction
  // further down from wrapping below zero.
  if (pMessage == nullptr || pMessage->value == nullptr || pMessage->length == 0 || pToken == nullptr ||
      pToken->value == nullptr || pToken->length < GSSP2GSS_HEADER_LENGTH)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  tokenHdr_s h{};
  GSSP2GSS_INT_ExtractHeader(static_cast<const std::uint8_t*>(pToken->value), &h);
  // Tested before the length, so that an old peer gets its own error code and not that of a
  // defective token.
  if (h.Version < 2) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_OLD_VERSION);
  // The header's length must match exactly: a token of 44 bytes has to announce 28, so both
  // cut-off tokens and trailing bytes are refused.
  if (pToken->length - GSSP2GSS_HEADER_LENGTH != h.ulMsgLength)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  // The body points into the token, just behind the header. No padding is taken off, since get_mic
  // adds none, unlike wrap.
  qxgss_buffer_desc body{h.ulMsgLength, static_cast<std::uint8_t*>(pToken->value) + GSSP2GSS_HEADER_LENGTH};
  // The system's major is returned untouched, so supplementary bits reach the caller.
  return sys().ftn_gssp_verify_mic(pMinor, sysCtx(p), pMessage, &body, pQop);
}
