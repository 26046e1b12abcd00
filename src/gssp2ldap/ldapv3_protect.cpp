// LDAP message protection: the header of each wrap and MIC token, the
// QOP's protection state and the sequence numbers are chosen here; the
// cryptographic work is the qvel layer's.
#include "gssp2ldap/ldapv3_context.h"
#include "qvel/qvel_mech_common.h"

namespace {

using ldapv3_int::asCtx;

bool ready(const LdapSecCtxDescStruct& ctx) { return (ctx.fFlags & LDAP_F_PROT_READY) != 0; }

// Both the caller's QOP and one read from a token that is not yet verified pass through here
// before they index pQvelSecCtx. The range test must come first, or the null test would itself
// read outside the array. Without the four-QOP capability only 0 is accepted.
bool qopValid(const LdapSecCtxDescStruct& ctx, std::uint32_t qop) {
  if (ctx.peerCapabilities & QX2_CAP_FOUR_QOPS) {
    return qop < static_cast<std::uint32_t>(LDAP_QOP_COUNT) && ctx.pQvelSecCtx[qop] != nullptr;
  }
  return qop == 0 && ctx.pQvelSecCtx[0] != nullptr;
}

OM_uint32 noContext(OM_uint32* pMinor) {
  // GSS-API keeps calling errors and routine errors in separate bit fields of the major status, so
  // the two can be combined.
  return ldap_result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, LDAP_E_NULL_CONTEXT);
}
OM_uint32 badQop(OM_uint32* pMinor) { return ldap_result(pMinor, GSS_S_BAD_QOP, LDAP_E_INVALID_INPUT); }

// The header carries the current mySeqNum but does not advance it; callers do that once the token
// has been made. V1 headers have zero for both QOP and sequence number. Confidentiality is flagged
// only for wrap tokens, whatever conf_req_flag a MIC caller passes.
void buildHeader(const LdapSecCtxDescStruct& ctx, bool fMic, int conf_req_flag, std::uint32_t qop,
                 Qx2TokenHdr* pHdr) {
  const std::uint8_t flags = (!fMic && conf_req_flag != 0) ? QX2_FLAG_CONFIDENTIAL : 0;
  if (ctx.peerCapabilities & QX2_CAP_V3_HEADERS) {
    QX2_INT_BuildTokenHdr(3, fMic ? QX2_MSG_MIC_V3 : QX2_MSG_WRAP_V3, 2, 0, QX2_CAP_V3_HEADERS, flags, qop, 0,
                          ctx.mySeqNum, pHdr);
  } else {
    QX2_INT_BuildTokenHdr(1, fMic ? QX2_MSG_MIC_V1 : QX2_MSG_WRAP_V1, 2, 0, 0, flags, 0, 0, 0, pHdr);
  }
}

// Compares the number in the header with the one expected next, so it must run before peerSeqNum
// is advanced. The context's replay and sequence flags are passed along to govern the check. V1
// tokens carry no number and yield 0.
OM_uint32 sequenceBits(const LdapSecCtxDescStruct& ctx, const Qx2TokenHdr& hdr) {
  if ((ctx.peerCapabilities & QX2_CAP_V3_HEADERS) == 0) return 0;
  return QX2_INT_CheckTokenSequence(ctx.peerSeqNum, QX2_INT_GetSequenceNumber(&hdr),
                                    (ctx.fFlags & LDAP_F_REPLAY) != 0, (ctx.fFlags & LDAP_F_SEQUENCE) != 0);
}

// The header of a legacy token: its last 16 bytes.
OM_uint32 trailer(OM_uint32* pMinor, const qxgss_buffer_desc& token, Qx2TokenHdr* pHdr, OM_uint32 majorShort) {
  // The length test protects the pointer arithmetic below: in a 40-byte token the header starts at
  // byte 24, while one under 16 bytes would put it before the buffer. majorShort lets unwrap
  // answer with a general failure and verify_mic with a defective token.
  if (token.length < QX2_TOKEN_HDR_LEN) return ldap_result(pMinor, majorShort, LDAP_E_HEADER);
  const auto* p = static_cast<const unsigned char*>(token.value);
  const OM_uint32 minor = ldapv3_INT_mapper(QX2_INT_ExtractHeader_f(p + token.length - QX2_TOKEN_HDR_LEN, pHdr));
  if (minor != LDAP_S_SUCCESS) return ldap_result(pMinor, GSS_S_FAILURE, minor);
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

}  // namespace

// Seals under the state of the requested QOP. The output is emptied before the other checks, so a
// refused call does not leave a stale pointer that the caller might release.
OM_uint32 ldapv3_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag, qxgss_qop_t qop_req,
                      qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer) {
  if (output_message_buffer == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
  }
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  if (input_message_buffer == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
  }
  LdapSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return noContext(minor_status);
  if (!ready(*p)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  // An empty message may come with a null value; only a null value with a non-zero length is
  // refused.
  if (input_message_buffer->value == nullptr && input_message_buffer->length != 0) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
  }
  if (conf_state != nullptr) *conf_state = 0;
  Qx2TokenHdr hdr;
  buildHeader(*p, false, conf_req_flag, qop_req, &hdr);
  QvelSecCtx_t q = p->pQvelSecCtx[qop_req];
  OM_uint32 minor = 0, major;
  // The peer's capabilities alone choose between the DER form and the legacy layout with its
  // trailing header; unwrap tests the same bit, so both directions agree on the format.
  major = qvel_mech_seal_f(ldapv3_INT_mapper, &minor, q, (p->peerCapabilities & QX2_CAP_DER_WRAP) != 0, input_message_buffer,
                           &hdr, output_message_buffer);
  if (major != GSS_S_COMPLETE) return ldap_result(minor_status, GSS_S_FAILURE, minor);
  // The number is used up only when a token was produced, so a failed seal leaves no gap for the
  // peer to notice. get_mic shares the counter: a first wrap takes 1 and a MIC after it takes 2.
  ++p->mySeqNum;
  // Reports what the finished header says, not what the caller asked for.
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// The header has to be found first, because it names the QOP whose state can open the token. Only
// after the token has opened are its sequence number judged and the expected number advanced.
OM_uint32 ldapv3_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                        qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state) {
  if (conf_state != nullptr) *conf_state = 0;
  LdapSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return noContext(minor_status);
  if (!ready(*p)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  if (output_message_buffer == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
  }
  *output_message_buffer = qxgss_buffer_desc{0, nullptr};
  // Unlike an empty message in wrap, an empty token is an error, since even a token for no data
  // holds a header.
  if (input_message_buffer == nullptr || input_message_buffer->value == nullptr ||
      input_message_buffer->length == 0) {
    return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NULL_BUFFER);
  }
  Qx2TokenHdr hdr;
  OM_uint32 minor = 0, major;
  const bool fDer = (p->peerCapabilities & QX2_CAP_DER_WRAP) != 0;
  qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr};
  // The DER form is split into message, header, MAC and tag, which are then passed on separately.
  // The legacy form has only its header read here and goes to the qvel layer whole.
  if (fDer) {
    major = Qvel_ASN1_ViewWrapToken(&minor, &msg, &hdr, &mac, &tag, input_message_buffer);
    if (major != GSS_S_COMPLETE) {
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
  } else {
    major = trailer(minor_status, *input_message_buffer, &hdr, GSS_S_FAILURE);
    if (major != GSS_S_COMPLETE) return major;
  }
  const std::uint32_t qop = QX2_INT_GetQOP(&hdr);
  // This QOP comes from the peer and nothing has been authenticated yet, so it must be checked
  // before it selects a state.
  if (!qopValid(*p, qop)) {
    return badQop(minor_status);
  }
  if (qop_state != nullptr) *qop_state = qop;
  QvelSecCtx_t q = p->pQvelSecCtx[qop];
  if (fDer) {
    major = qvel_generic_new_unwrap_f(ldapv3_INT_mapper, &minor, q, &msg, &hdr, &tag, &mac, output_message_buffer);
  } else {
    major = qvel_generic_unwrap_f(ldapv3_INT_mapper, &minor, q, input_message_buffer, &hdr, output_message_buffer);
  }
  if (major != GSS_S_COMPLETE) {
    // A failed unwrap may have left data in the output, which must not reach the caller as if it
    // were verified; it is released as a secure buffer because it may hold plaintext.
    gssp_release_secure_buffer(nullptr, output_message_buffer);
    return ldap_result(minor_status, GSS_S_FAILURE, minor);
  }
  // The comparison needs the number expected for this token, so it comes before the increment. A
  // token that failed to open never gets here and leaves the expected number as it was.
  const OM_uint32 supplementary = sequenceBits(*p, hdr);
  ++p->peerSeqNum;
  if (conf_state != nullptr) *conf_state = (QX2_INT_GetFlags(&hdr) & QX2_FLAG_CONFIDENTIAL) ? 1 : 0;
  // The major status may carry sequence information although the message was opened and delivered,
  // so a non-zero result here is not in itself a failure.
  return ldap_result(minor_status, supplementary, LDAP_S_SUCCESS);
}

// Makes a detached token: the message is read but not returned, and the header is built without
// the confidentiality flag.
OM_uint32 ldapv3_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                         qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token) {
  LdapSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return noContext(minor_status);
  if (msg_token == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  if (!qopValid(*p, qop_req)) return badQop(minor_status);
  if (!ready(*p)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  if (message_buffer == nullptr || (message_buffer->length != 0 && message_buffer->value == nullptr)) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
  }
  *msg_token = qxgss_buffer_desc{0, nullptr};
  Qx2TokenHdr hdr;
  buildHeader(*p, true, 0, qop_req, &hdr);
  OM_uint32 minor = 0;
  OM_uint32 major =
      qvel_generic_getmic_f(ldapv3_INT_mapper, &minor, p->pQvelSecCtx[qop_req], message_buffer, &hdr, msg_token);
  if (major != GSS_S_COMPLETE) {
    // Drops whatever the qvel layer may have allocated before failing, so the caller has no token
    // to free or send by mistake.
    gssp_release_buffer(nullptr, msg_token);
    return ldap_result(minor_status, GSS_S_FAILURE, minor);
  }
  // Shared with wrap, so the peer sees one unbroken sequence across both kinds of token.
  ++p->mySeqNum;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                            qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state) {
  LdapSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return noContext(minor_status);
  if (!ready(*p)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  if (token_buffer == nullptr || token_buffer->value == nullptr || token_buffer->length == 0) {
    return ldap_result(minor_status, GSS_S_DEFECTIVE_TOKEN, LDAP_E_HEADER);
  }
  Qx2TokenHdr hdr;
  // Even with DER wrapping negotiated, a MIC token is read in the trailing-header layout.
  OM_uint32 major = trailer(minor_status, *token_buffer, &hdr, GSS_S_DEFECTIVE_TOKEN);
  if (major != GSS_S_COMPLETE) return major;
  const std::uint32_t qop = QX2_INT_GetQOP(&hdr);
  if (!qopValid(*p, qop)) return badQop(minor_status);
  if (qop_state != nullptr) *qop_state = qop;
  if (message_buffer == nullptr || (message_buffer->length != 0 && message_buffer->value == nullptr)) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
  }
  // The MIC is what precedes the header, viewed in the caller's buffer without a copy: a 36-byte
  // token has a 20-byte MIC. trailer has already refused anything under 16 bytes, so the
  // subtraction cannot wrap; exactly 16 gives an empty MIC, which is left to the qvel layer to
  // judge.
  qxgss_buffer_desc mic{token_buffer->length - QX2_TOKEN_HDR_LEN, token_buffer->value};
  OM_uint32 minor = 0;
  major = qvel_generic_verifymic_f(ldapv3_INT_mapper, &minor, p->pQvelSecCtx[qop], message_buffer, &mic, &hdr);
  if (major != GSS_S_COMPLETE) return ldap_result(minor_status, GSS_S_FAILURE, minor);
  // Uses the same expected number as unwrap, and likewise only once the MIC has been verified, so
  // a forged token cannot move the count.
  const OM_uint32 supplementary = sequenceBits(*p, hdr);
  ++p->peerSeqNum;
  return ldap_result(minor_status, supplementary, LDAP_S_SUCCESS);
}

// Answers a size question only: no token is built and neither sequence number changes.
OM_uint32 ldapv3_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                                 qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size) {
  LdapSecCtx_int_t p = asCtx(context_handle);
  if (p == nullptr) return noContext(minor_status);
  const bool fFour = (p->peerCapabilities & QX2_CAP_FOUR_QOPS) != 0;
  // Checks the range alone; whether the level has a protection state is tested further down, just
  // before it is used.
  if (fFour ? qop_req > 3 : qop_req != 0) return badQop(minor_status);
  if (max_input_size == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  }
  if (!ready(*p)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  // Below 16 bytes there is no room even for the header, so the largest message is 0. That is a
  // successful answer, not an error, and is given without consulting the protection state.
  if (req_output_size <= 15) {
    *max_input_size = 0;
    return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
  }
  // A level can be in range and still have no state, and the call below needs one.
  if (p->pQvelSecCtx[qop_req] == nullptr) return badQop(minor_status);
  OM_uint32 minor = 0;
  OM_uint32 major = qvel_generic_wrap_size_limit_f(ldapv3_INT_mapper, &minor, p->pQvelSecCtx[qop_req],
                                                   conf_req_flag, req_output_size, max_input_size);
  if (major != GSS_S_COMPLETE) return ldap_result(minor_status, GSS_S_FAILURE, minor);
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}
