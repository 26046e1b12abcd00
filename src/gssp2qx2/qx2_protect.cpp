// QX2 message protection: the header of each wrap and MIC token, the
// QOP's protection state and the sequence numbers are chosen here; the
// cryptographic work is the qvel layer's.
#include <cstring>

#include "gssp2qx2/qx2_context.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qvelcrypto.h"
#include "qvel/qveltoken.h"

namespace {

using qx2_int::asCtx;

// Protects outgoing messages and checks incoming ones on a context whose protection is ready. Wrap
// and get_mic build a header from the peer's capability bits and mySeqNum, pass it to the qvel
// context of the requested QOP and step mySeqNum once that succeeds. Unwrap and verify_mic go the
// other way: the header comes out of the token first, because it names the QOP whose context must
// do the check, and only then is its number compared with peerSeqNum. Wrap and MIC tokens share
// one counter per direction, so they have to be processed in the order they were sent.
OM_uint32 commonChecks(OM_uint32* pMinor, const Qx2SecCtxDescStruct* p) {
  if (p == nullptr) return qx2_result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  if (!p->fProtReady) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_NOT_READY);
  return GSS_S_COMPLETE;
}

// A peer without the four-QOP capability can use QOP 0 only, so a request for 1 is refused there.
// With the capability, the range test has to come first: it keeps a number taken from a received
// token from indexing past pQvelSecCtx, and the null test then refuses a QOP that has no context.
bool qopValid(const Qx2SecCtxDescStruct& ctx, std::uint32_t qop) {
  if (ctx.peerCapabilities & QX2_CAP_FOUR_QOPS) return qop < static_cast<std::uint32_t>(QX2_QOP_COUNT) &&
                                                        ctx.pQvelSecCtx[qop] != nullptr;
  return qop == 0;
}

// Shared by both directions: a QOP the caller asked for and one named by a received token fail
// with the same pair of codes.
OM_uint32 badQop(OM_uint32* pMinor) { return qx2_result(pMinor, GSS_S_BAD_QOP, QX2_E_INVALID_INPUT); }

// Picks the header version by capability. A V3 header carries mySeqNum, while a V1 header carries
// 0 in its place, so the receiver has no number to compare.
void buildHeader(const Qx2SecCtxDescStruct& ctx, bool fMic, int conf_req_flag, std::uint32_t qop, Qx2TokenHdr* pHdr) {
  // A MIC token never carries the confidentiality flag, whatever conf_req_flag holds, since its
  // message travels unencrypted outside the token.
  const std::uint8_t flags = (!fMic && conf_req_flag != 0) ? QX2_FLAG_CONFIDENTIAL : 0;
  if (ctx.peerCapabilities & QX2_CAP_V3_HEADERS) {
    QX2_INT_BuildTokenHdr(3, fMic ? QX2_MSG_MIC_V3 : QX2_MSG_WRAP_V3, 2, ctx.ClientOrServer, 1, flags, qop, 0,
                          ctx.mySeqNum, pHdr);
  } else {
    QX2_INT_BuildTokenHdr(1, fMic ? QX2_MSG_MIC_V1 : QX2_MSG_WRAP_V1, 2, ctx.ClientOrServer, 0xff, flags, qop, 0, 0,
                          pHdr);
  }
}

// The QOP a received header names: byte 3 of a V3 header; V1 wrap and MIC
// headers carry 0 (their checker refuses anything else).
std::uint32_t receivedQop(const Qx2TokenHdr& hdr) { return QX2_INT_GetQOP(&hdr); }

// The result becomes the major status of a token that has already verified, so unwrap and
// verify_mic can deliver their result and still report a replay or ordering condition. Without V3
// headers it is 0, because a V1 header holds no real number.
OM_uint32 sequenceBits(const Qx2SecCtxDescStruct& ctx, const Qx2TokenHdr& hdr) {
  if ((ctx.peerCapabilities & QX2_CAP_V3_HEADERS) == 0) return 0;
  return QX2_INT_CheckTokenSequence(ctx.peerSeqNum, QX2_INT_GetSequenceNumber(&hdr), ctx.fReplay != 0,
                                    ctx.fSequence != 0);
}

}  // namespace

OM_uint32 QX2_wrap(OM_uint32* minor_status, qxgss_ctx_id_t sec_ctx_ext, int conf_req_flag, qxgss_qop_t qop_req,
                   qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer) {
  Qx2SecCtx_int_t p = asCtx(sec_ctx_ext);
  OM_uint32 major = commonChecks(minor_status, p);
  if (major != GSS_S_COMPLETE) return major;
  // The output is checked and cleared before the input is looked at, so the input and QOP failures
  // below leave an empty descriptor instead of a stale pointer the caller might release.
  if (output_message_buffer == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  }
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  if (input_message_buffer == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, QX2_E_INVALID_INPUT);
  }
  // An empty message still needs a non-null value pointer: a descriptor of length 0 with a null
  // value is refused here.
  if (input_message_buffer->value == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_TOKEN);
  if (conf_state != nullptr) *conf_state = 0;
  // This must precede the use of qop_req as an index into pQvelSecCtx.
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  Qx2TokenHdr hdr;
  buildHeader(*p, false, conf_req_flag, qop_req, &hdr);
  QvelSecCtx_t q = p->pQvelSecCtx[qop_req];
  OM_uint32 minor = 0;
  // The DER capability selects the token format. QX2_unwrap chooses by the same bit and does not
  // detect the format from the bytes, so both ends must hold the same capabilities.
  major = qvel_mech_seal_f(QX2_INT_mapper, &minor, q, (p->peerCapabilities & QX2_CAP_DER_WRAP) != 0, input_message_buffer,
                           &hdr, output_message_buffer);
  // Whatever major qvel returned, the caller sees GSS_S_FAILURE; the cause survives in the minor,
  // already translated by QX2_INT_mapper.
  if (major != GSS_S_COMPLETE) return qx2_result(minor_status, GSS_S_FAILURE, minor);
  // Stepped only after a successful seal, so a failed call uses up no number and the next token
  // still carries the one the peer expects.
  ++p->mySeqNum;
  // Reports what the header says, not what was requested, so any non-zero conf_req_flag comes back
  // as 1.
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t sec_ctx_ext, qxgss_buffer_t input_message_buffer,
                     qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state) {
  // Cleared ahead of the context check, so a caller reads 0 after every failure, including a
  // missing context.
  if (conf_state != nullptr) *conf_state = 0;
  Qx2SecCtx_int_t p = asCtx(sec_ctx_ext);
  OM_uint32 major = commonChecks(minor_status, p);
  if (major != GSS_S_COMPLETE) return major;
  if (output_message_buffer == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  }
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  if (input_message_buffer == nullptr || input_message_buffer->length == 0 || input_message_buffer->value == nullptr) {
    return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  Qx2TokenHdr hdr;
  OM_uint32 minor = 0;
  const bool fDer = (p->peerCapabilities & QX2_CAP_DER_WRAP) != 0;
  qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr};
  if (fDer) {
    // In the DER format the header, message, MAC and tag are separate elements, so the parser has
    // to fill all four before the QOP is known.
    major = Qvel_ASN1_ViewWrapToken(&minor, &msg, &hdr, &mac, &tag, input_message_buffer);
    if (major != GSS_S_COMPLETE) {
      return qx2_result(minor_status, GSS_S_FAILURE, minor);
    }
  } else {
    // The trailer can only be read from a token that holds one.
    if (input_message_buffer->length < QX2_TOKEN_HDR_LEN) {
      return qx2_result(minor_status, GSS_S_DEFECTIVE_TOKEN, QX2_E_HEADER);
    }
    const auto* pBytes = static_cast<const unsigned char*>(input_message_buffer->value);
    // In the plain format the header is a trailer: it fills the last QX2_TOKEN_HDR_LEN bytes. The
    // mapper turns qvel's 0 into QX2_S_SUCCESS, which is why the result can be compared with that
    // code.
    minor = QX2_INT_mapper(
        QX2_INT_ExtractHeader_f(pBytes + input_message_buffer->length - QX2_TOKEN_HDR_LEN, &hdr));
    if (minor != QX2_S_SUCCESS) return qx2_result(minor_status, GSS_S_FAILURE, minor);
  }
  const std::uint32_t qop = receivedQop(hdr);
  // Filled before the QOP is validated, so the caller can see which QOP the token named even when
  // the call returns GSS_S_BAD_QOP.
  if (qop_state != nullptr) *qop_state = qop;
  if (!qopValid(*p, qop)) {
    return badQop(minor_status);
  }
  QvelSecCtx_t q = p->pQvelSecCtx[qop];
  if (fDer) {
    major = qvel_generic_new_unwrap_f(QX2_INT_mapper, &minor, q, &msg, &hdr, &tag, &mac, output_message_buffer);
  } else {
    major = qvel_generic_unwrap_f(QX2_INT_mapper, &minor, q, input_message_buffer, &hdr, output_message_buffer);
  }
  if (major != GSS_S_COMPLETE) {
    // Whatever output the failed check left behind goes through the secure release, so the caller
    // is not handed data that did not verify.
    gssp_release_secure_buffer(nullptr, output_message_buffer);
    return qx2_result(minor_status, GSS_S_FAILURE, minor);
  }
  // The comparison has to come before the increment: with peerSeqNum at 5 this token is measured
  // against 5, and the next one against 6.
  const OM_uint32 supplementary = sequenceBits(*p, hdr);
  ++p->peerSeqNum;
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  return qx2_result(minor_status, supplementary, QX2_S_SUCCESS);
}

OM_uint32 QX2_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                      qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token) {
  Qx2SecCtx_int_t p = asCtx(context_handle);
  OM_uint32 major = commonChecks(minor_status, p);
  if (major != GSS_S_COMPLETE) return major;
  if (msg_token == nullptr) return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  *msg_token = qxgss_buffer_desc{0, nullptr};
  if (message_buffer == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  if (message_buffer->value == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_TOKEN);
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  Qx2TokenHdr hdr;
  buildHeader(*p, true, 0, qop_req, &hdr);
  OM_uint32 minor = 0;
  major = qvel_generic_getmic_f(QX2_INT_mapper, &minor, p->pQvelSecCtx[qop_req], message_buffer, &hdr, msg_token);
  if (major != GSS_S_COMPLETE) {
    gssp_release_buffer(nullptr, msg_token);
    // Unlike QX2_wrap, qvel's major is passed through here unchanged.
    return qx2_result(minor_status, major, minor);
  }
  ++p->mySeqNum;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                         qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state) {
  Qx2SecCtx_int_t p = asCtx(context_handle);
  OM_uint32 major = commonChecks(minor_status, p);
  if (major != GSS_S_COMPLETE) return major;
  if (message_buffer == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  if (token_buffer == nullptr || token_buffer->length == 0 || token_buffer->value == nullptr) {
    return qx2_result(minor_status, GSS_S_DEFECTIVE_TOKEN, QX2_E_HEADER);
  }
  if (token_buffer->length < QX2_TOKEN_HDR_LEN) return qx2_result(minor_status, GSS_S_DEFECTIVE_TOKEN, QX2_E_HEADER);
  const auto* pBytes = static_cast<const unsigned char*>(token_buffer->value);
  // The MIC comes first and the header last, so a token of QX2_TOKEN_HDR_LEN + 20 bytes holds a
  // 20-byte MIC. The length check above keeps this subtraction from wrapping around.
  const std::size_t cbMic = token_buffer->length - QX2_TOKEN_HDR_LEN;
  Qx2TokenHdr hdr;
  OM_uint32 minor = QX2_INT_mapper(QX2_INT_ExtractHeader_f(pBytes + cbMic, &hdr));
  if (minor != QX2_S_SUCCESS) return qx2_result(minor_status, GSS_S_DEFECTIVE_TOKEN, minor);
  const std::uint32_t qop = receivedQop(hdr);
  if (qop_state != nullptr) *qop_state = qop;
  if (!qopValid(*p, qop)) return badQop(minor_status);
  // A view into the caller's token, not a copy. The cast is needed only because the descriptor's
  // value pointer is not const.
  qxgss_buffer_desc mic{cbMic, const_cast<unsigned char*>(pBytes)};
  major = qvel_generic_verifymic_f(QX2_INT_mapper, &minor, p->pQvelSecCtx[qop], message_buffer, &mic, &hdr);
  if (major != GSS_S_COMPLETE) return qx2_result(minor_status, major, minor);
  // Reached only for a verified MIC, so a token that fails verification neither reports a sequence
  // condition nor moves peerSeqNum.
  const OM_uint32 supplementary = sequenceBits(*p, hdr);
  ++p->peerSeqNum;
  return qx2_result(minor_status, supplementary, QX2_S_SUCCESS);
}

OM_uint32 QX2_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                              qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size) {
  Qx2SecCtx_int_t p = asCtx(context_handle);
  OM_uint32 major = commonChecks(minor_status, p);
  if (major != GSS_S_COMPLETE) return major;
  if (max_input_size == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  }
  // A limit of 15 or less is answered with 0 and success before the QOP is examined; from 16 up
  // the QOP must be valid and qvel computes the answer.
  if (req_output_size <= 15) {
    *max_input_size = 0;
    return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
  }
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  return qvel_generic_wrap_size_limit_f(QX2_INT_mapper, minor_status, p->pQvelSecCtx[qop_req], conf_req_flag,
                                        req_output_size, max_input_size);
}
