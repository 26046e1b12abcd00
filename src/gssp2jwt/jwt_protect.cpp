// JWT message protection: every token this side makes carries a V3
// header and every wrap token is the DER form, for any QOP; the received
// sequence numbers are checked against the expected ones. The
// cryptographic work is the qvel layer's.
#include "gssp2jwt/jwt_context.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qveltoken.h"

namespace {

using jwt_int::asCtx;

OM_uint32 badQop(OM_uint32* pMinor) { return jwt_result(pMinor, GSS_S_BAD_QOP, JWT_E_INVALID_INPUT); }

// The range test comes first so that a QOP read from a received token cannot index past the array;
// a null slot is a level that has no keys.
bool qopValid(const JwtSecCtxDescStruct& ctx, std::uint32_t qop) {
  return qop < static_cast<std::uint32_t>(JWT_QOP_COUNT) && ctx.pQvelSecCtx[qop] != nullptr;
}

// Supplementary bits for a received sequence number, and the next number
// expected: one past the highest seen, never moved back by a replay.
OM_uint32 checkSequence(JwtSecCtxDescStruct* p, const Qx2TokenHdr& hdr) {
  const std::uint64_t received = QX2_INT_GetSequenceNumber(&hdr);
  // Judged against the number expected before this token, so it has to come before the update
  // below.
  const OM_uint32 bits = QX2_INT_CheckTokenSequence(p->peerSeqNum, received, p->fReplay != 0, p->fSequence != 0);
  // With 5 expected, a token numbered 8 makes 9 the next; a late 6 then leaves it at 9. The
  // highest 64-bit value is left out, as adding 1 would wrap to 0.
  if (received >= p->peerSeqNum && received != ~std::uint64_t{0}) p->peerSeqNum = received + 1;
  return bits;
}

}  // namespace

// Protects one message under the chosen QOP. mySeqNum is shared with JWT_get_mic, so wrap and MIC
// tokens draw from one run of numbers.
OM_uint32 JWT_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag, qxgss_qop_t qop_req,
                   qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer) {
  JwtSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  if (!p->fProtReady) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NOT_READY);
  if (output_message_buffer == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_TOKEN);
  if (input_message_buffer == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, JWT_E_TOKEN);
  // An empty message passes with length 0, but still needs a non-null value pointer.
  if (input_message_buffer->value == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_TOKEN);
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  if (conf_state != nullptr) *conf_state = 0;
  Qx2TokenHdr hdr;
  QX2_INT_BuildTokenHdr(3, QX2_MSG_WRAP_V3, 2, p->ClientOrServer, 1, conf_req_flag != 0 ? QX2_FLAG_CONFIDENTIAL : 0,
                        qop_req, 0, p->mySeqNum, &hdr);
  OM_uint32 minor = 0;
  const OM_uint32 major = qvel_mech_seal_f(JWT_INT_mapper, &minor, p->pQvelSecCtx[qop_req], true, input_message_buffer,
                                           &hdr, output_message_buffer);
  if (major != GSS_S_COMPLETE) return jwt_result(minor_status, GSS_S_FAILURE, minor);
  // Counted only on success: a failed seal uses up no number, so the peer sees no gap.
  ++p->mySeqNum;
  // Read back from the header, which the seal call was given by address, not from the request.
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Opens a wrap token in a fixed order: parse, pick the QOP, verify and decrypt, then check the
// sequence.
OM_uint32 JWT_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                     qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state) {
  if (conf_state != nullptr) *conf_state = 0;
  JwtSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  if (!p->fProtReady) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NOT_READY);
  if (output_message_buffer == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_TOKEN);
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  if (input_message_buffer == nullptr || input_message_buffer->length == 0 || input_message_buffer->value == nullptr) {
    return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_TOKEN);
  }
  qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr};
  Qx2TokenHdr hdr;
  OM_uint32 minor = 0;
  // msg, mac and tag are not released in this method, so they must not own memory; the input
  // buffer has to stay unchanged until the unwrap is done.
  OM_uint32 major = Qvel_ASN1_ViewWrapToken(&minor, &msg, &hdr, &mac, &tag, input_message_buffer);
  if (major != GSS_S_COMPLETE) {
    return jwt_result(minor_status, GSS_S_FAILURE, minor);
  }
  const std::uint32_t qop = QX2_INT_GetQOP(&hdr);
  // Reported straight from the header, before verification: on a failed return the value is only
  // what the token claims.
  if (qop_state != nullptr) *qop_state = qop;
  if (!qopValid(*p, qop)) {
    return badQop(minor_status);
  }
  major = qvel_generic_new_unwrap_f(JWT_INT_mapper, &minor, p->pQvelSecCtx[qop], &msg, &hdr, &tag, &mac,
                                    output_message_buffer);
  if (major != GSS_S_COMPLETE) {
    // Plaintext may already be in the buffer when the unwrap fails, so it is released with
    // zeroing.
    gssp_release_secure_buffer(nullptr, output_message_buffer);
    return jwt_result(minor_status, GSS_S_FAILURE, minor);
  }
  // Runs only after the unwrap succeeded, so a token that fails verification does not move
  // peerSeqNum.
  const OM_uint32 supplementary = checkSequence(p, hdr);
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  // The sequence bits go back as the major status while the message stays in the output buffer:
  // the caller has to look at them to notice a replayed or misplaced message.
  return jwt_result(minor_status, supplementary, JWT_S_SUCCESS);
}

OM_uint32 JWT_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                      qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token) {
  JwtSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, JWT_E_INVALID_CONTEXT);
  if (!p->fProtReady) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NOT_READY);
  if (msg_token == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
  if (message_buffer == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  if (message_buffer->value == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_TOKEN);
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  *msg_token = qxgss_buffer_desc{0, nullptr};
  Qx2TokenHdr hdr;
  QX2_INT_BuildTokenHdr(3, QX2_MSG_MIC_V3, 2, p->ClientOrServer, 1, 0, qop_req, 0, p->mySeqNum, &hdr);
  OM_uint32 minor = 0;
  OM_uint32 major = qvel_generic_getmic_f(JWT_INT_mapper, &minor, p->pQvelSecCtx[qop_req], message_buffer, &hdr, msg_token);
  if (major != GSS_S_COMPLETE) {
    gssp_release_buffer(nullptr, msg_token);
    return jwt_result(minor_status, GSS_S_FAILURE, minor);
  }
  // Same counter as in JWT_wrap: a wrap token numbered 4 is followed by a MIC token numbered 5.
  ++p->mySeqNum;
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Checks a MIC over a message the caller supplies. The QOP and the sequence number come from the
// token's header; peerSeqNum is shared with JWT_unwrap, so both kinds of token count in one order
// of arrival.
OM_uint32 JWT_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                         qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state) {
  JwtSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  if (!p->fProtReady) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NOT_READY);
  if (message_buffer == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  // The header is the token's last 16 bytes: a shorter token has none.
  if (token_buffer == nullptr || token_buffer->value == nullptr || token_buffer->length < QX2_TOKEN_HDR_LEN) {
    return jwt_result(minor_status, GSS_S_DEFECTIVE_TOKEN, JWT_E_HEADER);
  }
  const auto* pBytes = static_cast<const unsigned char*>(token_buffer->value);
  // What precedes the header is the MIC: a 48-byte token has 32 bytes of it, and one of exactly 16
  // bytes gives length 0, which is left to the verify call.
  const std::size_t cbMic = token_buffer->length - QX2_TOKEN_HDR_LEN;
  Qx2TokenHdr hdr;
  const OM_uint32 minorHdr = JWT_INT_mapper(QX2_INT_ExtractHeader_f(pBytes + cbMic, &hdr));
  if (minorHdr != JWT_S_SUCCESS) return jwt_result(minor_status, GSS_S_DEFECTIVE_TOKEN, minorHdr);
  const std::uint32_t qop = QX2_INT_GetQOP(&hdr);
  if (qop_state != nullptr) *qop_state = qop;
  if (!qopValid(*p, qop)) return badQop(minor_status);
  const qxgss_buffer_desc mic{cbMic, const_cast<unsigned char*>(pBytes)};
  OM_uint32 minor = 0;
  OM_uint32 major = qvel_generic_verifymic_f(JWT_INT_mapper, &minor, p->pQvelSecCtx[qop], message_buffer, &mic, &hdr);
  // Unlike in JWT_unwrap, the layer's major status is passed on as it is.
  if (major != GSS_S_COMPLETE) return jwt_result(minor_status, major, minor);
  const OM_uint32 supplementary = checkSequence(p, hdr);
  return jwt_result(minor_status, supplementary, JWT_S_SUCCESS);
}

OM_uint32 JWT_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                              qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size) {
  JwtSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, JWT_E_INVALID_CONTEXT);
  if (!p->fProtReady) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NOT_READY);
  if (max_input_size == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
  // Sizes up to 15 give 0 with success, before the QOP is looked at: a bad QOP shows only from 16
  // upwards.
  if (req_output_size <= 15) {
    *max_input_size = 0;
    return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
  }
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  // Here the layer is handed minor_status itself, along with the mapper, and its major status is
  // returned directly.
  return qvel_generic_wrap_size_limit_f(JWT_INT_mapper, minor_status, p->pQvelSecCtx[qop_req], conf_req_flag,
                                        req_output_size, max_input_size);
}
