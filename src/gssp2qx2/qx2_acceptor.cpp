// The QX2 acceptor (the gateway's side, kept for tests and for hosts that
// accept): token 1 brings the client's offer and cipher suites, token 2
// answers with the group, the server's public key and the chosen QOPs,
// token 3 brings the client's public key and, when asked for, its proof of
// the secret; token 4 is the one-byte verdict.
#include <cstdlib>
#include <cstring>

#include "gssp2qx2/qx2_context.h"
#include "gssp2qx2/qx2_tokens.h"
#include "qvel/qvel_userprops.h"
#include "qxgss/gsspqop.h"

namespace {

using qx2_int::asCtx;

// The answer to the client's capability word.
std::uint32_t answerCapabilities(std::uint32_t client) {
  // V3 headers are the condition for the other two capabilities: an offer without that bit is
  // answered with 0, whatever else it asks for. With it, the full offer 0x15 comes back as 0x15,
  // while bits unknown to this side are dropped.
  if ((client & QX2_CAP_V3_HEADERS) == 0) return 0;
  return (client & (QX2_CAP_FOUR_QOPS | QX2_CAP_DER_WRAP)) | QX2_CAP_V3_HEADERS;
}

// Clearing the descriptor after the free makes a second call harmless, and an empty descriptor can
// be passed as well.
void freeKey(gssp_keystring_desc& k) {
  std::free(k.Data);
  k = gssp_keystring_desc{0, nullptr};
}

// Token 2: header, init message, P, G, the server's public key and, with
// four QOPs, the QOP parcel.
OM_uint32 sendKeysToClient(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, std::uint32_t answered,
                           const gssp_keystring_desc& P, const gssp_keystring_desc& G,
                           const gssp_qop_parcel_desc& parcel, qxgss_buffer_t output_token) {
  if (output_token == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  // The parcel is sent according to the answered word, so its length field, the token size and the
  // copy at the end all depend on this one value.
  const std::uint32_t cbParcel = (answered & QX2_CAP_FOUR_QOPS) ? parcel.length : 0;
  // P's length counts twice: once for the prime and once for the server's public key, which is
  // given a field as wide as the prime. With a 256-byte P and a 1-byte G, the keys take 513 bytes.
  // The size_t factor makes the sum run in size_t.
  const std::size_t cbBody = QX2_INITMSG_LENGTH + 2 * std::size_t{P.Length} + G.Length + cbParcel;
  OM_uint32 major = QX2_INT_AllocateOutputToken(pMinor, output_token, QX2_HDR_LENGTH + cbBody);
  if (major != GSS_S_COMPLETE) return major;
  Qx2OutputMessage out;
  QX2_INT_BuildOutputMessageStruct(output_token, true, &out);
  Qx2TokenHdr hdr;
  // The length given to the header is that of the body alone, without QX2_HDR_LENGTH.
  QX2_INT_BuildTokenHdr((answered & QX2_CAP_V3_HEADERS) ? 3 : 1, QX2_MSG_SERVER_CONTEXT, 1, 1, answered, 0, 0,
                        static_cast<std::uint32_t>(cbBody), 0, &hdr);
  std::memcpy(out.pTokenHdr, hdr.DoNotUse, QX2_HDR_LENGTH);
  InitMsg_struct msg{};
  qxgss_version_desc_struct version{};
  OM_uint32 minor = 0;
  // The version is informative: if the inquiry fails, the four bytes stay zero and the token is
  // still sent. The local minor keeps such a failure out of the caller's status.
  if (gssp_inquire_version(&minor, &version) == GSS_S_COMPLETE) {
    msg.MethodVersion[0] = version.MajorRelease;
    msg.MethodVersion[1] = version.MinorRelease;
    msg.MethodVersion[2] = version.MaintenanceRelease;
    msg.MethodVersion[3] = version.EmergencyRelease;
  }
  msg.cbPKeyLength = P.Length;
  msg.cbGKeyLength = G.Length;
  msg.cbPublicKey = P.Length;
  msg.fVerifyDHKey = pCtx->fVerifyDHKey;
  msg.cbParcelLength = cbParcel;
  QX2_INT_PutInitMsg(msg, out.pInitMsg);
  // The order from here on is P, G, public key, parcel. It must agree with the lengths in the init
  // message, which are what describes the layout to the client.
  unsigned char* p = out.pKeys;
  std::memcpy(p, P.Data, P.Length);
  p += P.Length;
  std::memcpy(p, G.Data, G.Length);
  p += G.Length;
  ALG_uint32 n = P.Length, status = 0;
  // The public key is written straight into the token, with n passing in the room available. On
  // failure the token is released, so that no half-filled one is left for the caller to send.
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_PUBLIC, p, &n, &status)) {
    gssp_release_buffer(nullptr, output_token);
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  p += P.Length;
  if (cbParcel != 0) std::memcpy(p, parcel.qopparcel, cbParcel);
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Handles token 1: takes over the client's offer, settles the QOPs, sets up the Diffie-Hellman
// context and answers with token 2. Failures come back as errors, and QX2_accept_sec_context then
// deletes the context.
OM_uint32 receiveClientHello(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, qxgss_cred_id_t cred,
                             qxgss_buffer_t input_token, qxgss_buffer_t output_token) {
  if (input_token == nullptr || input_token->length == 0 || input_token->value == nullptr) {
    return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  }
  Qx2ClientHello hello;
  OM_uint32 major = QX2_INT_ParseClientHello(pMinor, input_token, &hello);
  if (major != GSS_S_COMPLETE) return major;
  qxgss_OID pOid = nullptr;
  major = QX2_INT_GetOid(pMinor, &pOid);
  if (major != GSS_S_COMPLETE) return major;
  // The server acts on the client's offer; it answers with its own word.
  pCtx->peerCapabilities = hello.Capabilities;
  std::memcpy(pCtx->PeerMethodVersion, hello.InitMsg.MethodVersion, 4);
  // With V3 headers both directions count from 1; otherwise the numbers keep the zero of a fresh
  // context.
  if (hello.Capabilities & QX2_CAP_V3_HEADERS) pCtx->mySeqNum = pCtx->peerSeqNum = 1;
  gssp_qop_parcel_desc parcel{0, nullptr};
  if (hello.Capabilities & QX2_CAP_FOUR_QOPS) {
    gssp_cipher_suites_desc suites{hello.cbParcel, const_cast<unsigned char*>(hello.pParcel)};
    std::uint32_t count = 0;
    AlgQOPEx* pEntries = nullptr;
    OM_uint32 minor = 0;
    // An offer of four QOPs without cipher suites is refused before any calculation. Both cases
    // report QX2_E_QOP_COUNT, and the more detailed local minor is dropped.
    if (hello.cbParcel == 0 ||
        gssp_calculate_qops(&minor, pOid, &suites, &parcel, &count, &pEntries) != GSS_S_COMPLETE) {
      return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_QOP_COUNT);
    }
    major = QX2_INT_TakeQops(pMinor, pCtx, count, pEntries);
  } else {
    major = QX2_INT_TakeLegacyQop(pMinor, pCtx);
  }
  if (major != GSS_S_COMPLETE) {
    std::free(parcel.qopparcel);
    return GSS_S_FAILURE;
  }
  gssp_keystring_desc P{0, nullptr}, G{0, nullptr};
  std::uint32_t fVerify = 0;
  major = QX2_INT_GetPGKeys(pMinor, hello.Capabilities & QX2_CAP_FOUR_QOPS, &P, &G, &fVerify);
  // Each step runs only if the one before succeeded, so the frees below serve success and failure
  // alike. The context must be built before the token, because sendKeysToClient reads the server's
  // public key from its Diffie-Hellman context.
  if (major == GSS_S_COMPLETE) {
    const qxgss_name_desc_struct* pTarget =
        cred != nullptr ? reinterpret_cast<qxgss_cred_id_int_t>(cred)->PrincipalName : nullptr;
    major = QX2_INT_BuildSecCtx(pMinor, pCtx, nullptr, pTarget, 1, P.Data, P.Length, G.Data, G.Length, fVerify);
  }
  if (major == GSS_S_COMPLETE) {
    major = sendKeysToClient(pMinor, pCtx, answerCapabilities(hello.Capabilities), P, G, parcel, output_token);
  }
  freeKey(P);
  freeKey(G);
  std::free(parcel.qopparcel);
  if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;
  // The state moves on only once token 2 exists; it routes the next call to receiveClientKey.
  pCtx->fCompletionStatus = CTX_COMPUTE_KEY;
  return qx2_result(pMinor, GSS_S_CONTINUE_NEEDED, QX2_S_CONTINUE_NEEDED);
}

// Unwraps the client's proof and compares it with this side's secret: 0
// when they agree.
OM_uint32 verifySecretKey(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const unsigned char* pWrap, std::size_t cbWrap,
                          unsigned char* pVerdict) {
  *pVerdict = 1;
  // Sized to the prime, the same width at which the secret is fetched below.
  QvelSecret secret(pCtx->cbPKeySize);
  ALG_uint32 n = pCtx->cbPKeySize, status = 0;
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_SECRET, secret.data(), &n, &status)) {
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  qxgss_buffer_desc in{cbWrap, const_cast<unsigned char*>(pWrap)};
  qxgss_buffer_desc out{0, nullptr};
  int conf = 0;
  qxgss_qop_t qop = 0;
  // The proof is an ordinary wrapped message, so the session keys must already be in place;
  // receiveClientKey computes them first.
  OM_uint32 major = QX2_unwrap(pMinor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), &in, &out, &conf, &qop);
  if (GSS_ERROR(major)) return major;
  // The length test comes first and keeps the comparison inside both buffers. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (out.length == secret.size() && CRYPTO_memcmp(out.value, secret.data(), out.length) == 0) *pVerdict = 0;
  gssp_release_secure_buffer(nullptr, &out);
  // Success here means only that the comparison took place. A mismatch is told by the verdict,
  // still 1, so the caller has to test both.
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 receiveClientKey(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, qxgss_buffer_t input_token,
                           qxgss_buffer_t output_token) {
  if (input_token == nullptr || input_token->length == 0 || input_token->value == nullptr) {
    return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  }
  Qx2ClientKey key;
  OM_uint32 major = QX2_INT_ParseClientKey(pMinor, input_token, pCtx->cbPKeySize, &key);
  if (major != GSS_S_COMPLETE) return major;
  // Must precede the verification, which needs both the shared secret and the keys derived from
  // it.
  major = QX2_INT_ComputeAndSplit(pMinor, pCtx, key.pPublicKey, pCtx->cbPKeySize);
  if (major != GSS_S_COMPLETE) return major;
  if (pCtx->fVerifyDHKey == 1) {
    if (output_token == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
    // Raised ahead of the proof because unwrapping it already uses message protection.
    pCtx->fProtReady = 1;
    unsigned char verdict = 1;
    OM_uint32 minor = 0;
    major = verifySecretKey(&minor, pCtx, key.pWrapToken, key.cbWrapToken, &verdict);
    // A proof that does not agree ends the logon here.
    if (GSS_ERROR(major)) return qx2_result(pMinor, major, QX2_E_SECRET_MISMATCH);
    if (verdict != 0) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_SECRET_MISMATCH);
    // The new token is zeroed, so its single byte already reads 0, the verdict for agreement, and
    // needs no write.
    major = QX2_INT_AllocateOutputToken(pMinor, output_token, 1);
    if (major != GSS_S_COMPLETE) return major;
  } else {
    if (output_token == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
    // Without verification there is no token 4; the emptied buffer tells the caller that nothing
    // is to be sent.
    gssp_release_buffer(nullptr, output_token);
  }
  pCtx->fProtReady = 1;
  pCtx->fCompletionStatus = CTX_SETUP_COMPLETE;
  qxgss_buffer_desc props{0, nullptr};
  OM_uint32 minor = 0;
  // The exchange proves no user identity, so the properties are filled with the authenticated flag
  // at 0.
  const std::uint8_t notAuthenticated = 0;
  major = qvel_fill_mechinfo_f(QX2_INT_mapper, &minor, nullptr, &props, &notAuthenticated, pCtx->pMechOid);
  if (major != GSS_S_COMPLETE) {
    gssp_release_secure_buffer(nullptr, &props);
    return qx2_result(pMinor, major, minor);
  }
  // The old properties are released only once the new ones exist. The context then owns the
  // buffer, so props is not released here.
  gssp_release_secure_buffer(nullptr, &pCtx->UserProperties);
  pCtx->UserProperties = props;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

}  // namespace

// Runs one step of the logon per call, chosen by the state stored in the context. The first call
// takes token 1 and returns GSS_S_CONTINUE_NEEDED with token 2; the second takes token 3 and
// completes. The caller must pass the same handle variable both times.
OM_uint32 QX2_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                 qxgss_channel_bindings_t /*input_chan_bindings*/, qxgss_name_t* /*src_name*/,
                                 qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                 OM_uint32* time_rec, qxgss_cred_id_t* /*delegated_cred_handle*/) {
  // Cleared before any check, so the early error returns leave defined flags.
  if (ret_flags != nullptr) *ret_flags = 0;
  if (context_handle == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  // A null handle starts a new logon; the fresh context is zeroed, which puts it in CTX_NEW.
  if (*context_handle == nullptr) {
    Qx2SecCtx_int_t pNew = nullptr;
    OM_uint32 major = QX2_INT_NewSecCtx(minor_status, &pNew);
    if (major != GSS_S_COMPLETE) return major;
    pNew->ClientOrServer = 1;
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(pNew);
  }
  if (mech_type != nullptr) {
    OM_uint32 major = QX2_INT_GetOid(minor_status, mech_type);
    if (major != GSS_S_COMPLETE) return major;
  }
  Qx2SecCtx_int_t pCtx = asCtx(*context_handle);
  OM_uint32 major = GSS_S_FAILURE;
  switch (pCtx->fCompletionStatus) {
    case CTX_NEW:
      major = receiveClientHello(minor_status, pCtx, acceptor_cred_handle, input_token, output_token);
      if (GSS_ERROR(major)) {
        // Every failure before the keys exist leaves no context behind.
        OM_uint32 minor = 0;
        // The deletion gets its own minor so that the cause stored by receiveClientHello survives.
        // The return skips QX2_INT_ServerReturns, since pCtx no longer points at a live context.
        QX2_delete_sec_context(&minor, context_handle, nullptr);
        return major;
      }
      break;
    case CTX_COMPUTE_KEY:
      // A failure here, unlike one in the first step, leaves the context in the handle, and the
      // caller has to delete it.
      major = receiveClientKey(minor_status, pCtx, input_token, output_token);
      break;
    // A further call on an established context succeeds with an empty token; the input token is
    // not looked at.
    case CTX_SETUP_COMPLETE:
      if (output_token == nullptr) {
        major = qx2_result(minor_status, GSS_S_FAILURE, QX2_E_TOKEN);
        break;
      }
      gssp_release_buffer(nullptr, output_token);
      major = qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
      break;
    // Reached by CTX_SEND_KEYS and CTX_VERIFY_KEY, which none of the acceptor's steps stores.
    default:
      major = qx2_result(minor_status, GSS_S_FAILURE, output_token == nullptr ? QX2_E_TOKEN : QX2_E_INTERNAL);
      break;
  }
  QX2_INT_ServerReturns(pCtx, major, ret_flags, time_rec);
  return major;
}
