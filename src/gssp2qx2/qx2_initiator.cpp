// The QX2 initiator (the driver's side): token 1 offers the capabilities
// and the local cipher suites; token 2 brings the server's group, public
// key and QOPs; token 3 answers with the client's public key (and the
// wrapped secret when the server asks for proof); token 4 is the server's
// verdict on that proof.
#include <cstdlib>
#include <cstring>

#include "gssp2qx2/qx2_context.h"
#include "gssp2qx2/qx2_tokens.h"
#include "qxgss/gssp_protect_settings.h"
#include "qxgss/gsspqop.h"

namespace {

using qx2_int::asCtx;

// Uses a minor status of its own, so the error already stored in the caller's minor_status
// survives the cleanup. The caller's handle becomes null, and any copy of the context pointer is
// dangling afterwards.
void deleteContext(qxgss_ctx_id_t* context_handle) {
  OM_uint32 minor = 0;
  QX2_delete_sec_context(&minor, context_handle, nullptr);
}

// Leaves the caller with an empty token, meaning there is nothing to send to the peer; a null
// buffer is accepted.
void emptyBuffer(qxgss_buffer_t p) {
  if (p == nullptr) return;
  OM_uint32 minor = 0;
  gssp_release_buffer(&minor, p);
}

// Token 1: header, init message with the version and parcel length, and
// the cipher-suites parcel.
OM_uint32 sendFirstToken(OM_uint32* pMinor, qxgss_buffer_t output_token) {
  if (output_token == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  gssp_cipher_suites_desc suites{0, nullptr};
  OM_uint32 major = gssp_get_offered_cipher_suites(pMinor, &suites);
  // The precise error is already in pMinor; only the major status is reduced to GSS_S_FAILURE.
  if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;
  major = QX2_INT_AllocateOutputToken(pMinor, output_token, QX2_FIRST_TOKEN_FIXED + suites.length);
  if (major != GSS_S_COMPLETE) {
    // The suites list belongs to this method once it has been fetched, so it is freed here as well
    // as after the copy at the end.
    std::free(suites.ciphersuites);
    return GSS_S_FAILURE;
  }
  Qx2OutputMessage out;
  QX2_INT_BuildOutputMessageStruct(output_token, true, &out);
  Qx2TokenHdr hdr;
  // The length given to the header covers the init message plus the suites, but not the header
  // itself.
  QX2_INT_BuildTokenHdr(1, QX2_MSG_CLIENT_CONTEXT, 1, 0, QX2_CAP_CLIENT_OFFER, 0, 0,
                        static_cast<std::uint32_t>(QX2_INITMSG_LENGTH + suites.length), 0, &hdr);
  std::memcpy(out.pTokenHdr, hdr.DoNotUse, QX2_HDR_LENGTH);
  InitMsg_struct msg{};
  qxgss_version_desc_struct version{};
  OM_uint32 minor = 0;
  // Failing to learn the version is not fatal: MethodVersion then stays at the zeros from the
  // initialisation of msg.
  if (gssp_inquire_version(&minor, &version) == GSS_S_COMPLETE) {
    msg.MethodVersion[0] = version.MajorRelease;
    msg.MethodVersion[1] = version.MinorRelease;
    msg.MethodVersion[2] = version.MaintenanceRelease;
    msg.MethodVersion[3] = version.EmergencyRelease;
  }
  msg.cbParcelLength = suites.length;
  QX2_INT_PutInitMsg(msg, out.pInitMsg);
  if (suites.length != 0) std::memcpy(out.pKeys, suites.ciphersuites, suites.length);
  std::free(suites.ciphersuites);
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

}  // namespace

// Token 3: the client's public key and, when the server verifies the
// secret, the wrap token of the whole shared secret.
OM_uint32 QX2_INT_SendKeysToServer(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, qxgss_buffer_t output_token) {
  if (output_token == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  const std::uint32_t cbKey = pCtx->cbPKeySize;
  std::vector<unsigned char> publicKey(cbKey);
  ALG_uint32 n = cbKey, status = 0;
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_PUBLIC, publicKey.data(), &n, &status)) {
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  qxgss_buffer_desc proof{0, nullptr};
  // The proof is built only on the server's request. Otherwise proof stays empty and the token
  // carries the public key alone.
  if (pCtx->fVerifyDHKey == 1) {
    QvelSecret secret(cbKey);
    n = cbKey;
    if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_SECRET, secret.data(), &n, &status)) {
      return qx2_result(pMinor, GSS_S_FAILURE, status);
    }
    qxgss_buffer_desc in{cbKey, secret.data()};
    int conf = 0;
    // Protection is declared ready here because QX2_wrap is about to run on a context whose
    // establishment has not finished; receiveServerKeys sets the same field only after this method
    // returns.
    pCtx->fProtReady = 1;
    OM_uint32 major = QX2_wrap(pMinor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), 1, 0, &in, &conf, &proof);
    if (major != GSS_S_COMPLETE) return major;
  }
  // With a 256-byte group and no proof the body is 256 bytes. With a proof its length is added,
  // and the header length comes on top in the allocation.
  const std::size_t cbBody = cbKey + proof.length;
  OM_uint32 major = QX2_INT_AllocateOutputToken(pMinor, output_token, QX2_HDR_LENGTH + cbBody);
  if (major != GSS_S_COMPLETE) {
    // The proof is owned by this method, so every exit after the wrap releases it.
    gssp_release_buffer(nullptr, &proof);
    return major;
  }
  Qx2TokenHdr hdr;
  // The header format follows what the server announced in token 2, so peerCapabilities must be
  // stored before this method is called.
  const std::uint32_t version = (pCtx->peerCapabilities & QX2_CAP_V3_HEADERS) ? 3 : 1;
  QX2_INT_BuildTokenHdr(version, QX2_MSG_CLIENT_CONTEXT, 2, 0, 0, 0, 0, static_cast<std::uint32_t>(cbBody), 0, &hdr);
  auto* p = static_cast<unsigned char*>(output_token->value);
  std::memcpy(p, hdr.DoNotUse, QX2_HDR_LENGTH);
  // The public key always fills exactly cbKey bytes, so the proof starts at a fixed offset and
  // needs no length field of its own in this body.
  std::memcpy(p + QX2_HDR_LENGTH, publicKey.data(), cbKey);
  if (proof.length != 0) std::memcpy(p + QX2_HDR_LENGTH + cbKey, proof.value, proof.length);
  gssp_release_buffer(nullptr, &proof);
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

namespace {

// Handles token 2 and produces token 3. The order matters: the group is checked before a key is
// generated in it, the Diffie-Hellman context and the QOPs must exist before the secret is
// computed and split, and the keys must be in place before the answer is wrapped. On failure the
// partly built members stay in pCtx and go when the context is deleted.
OM_uint32 receiveServerKeys(OM_uint32* pMinor, qxgss_cred_id_t cred, Qx2SecCtx_int_t pCtx, qxgss_name_t target_name,
                            qxgss_buffer_t input_token, qxgss_buffer_t output_token) {
  if (input_token == nullptr || input_token->length == 0 || input_token->value == nullptr) {
    return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  }
  Qx2ServerKeys keys;
  OM_uint32 major = QX2_INT_ParseServerKeys(pMinor, input_token, &keys);
  if (major != GSS_S_COMPLETE) return major;
  // A group weaker than any this configuration lists, or than 2048 bits
  // (unless an old gateway's groups are allowed and it did not answer with
  // four QOPs), is not accepted, whatever the algorithm layer would allow.
  const std::uint32_t nMinBits =
      gssp_min_peer_dh_bits(QX2_INT_MinConfiguredPrimeBits(), (keys.Capabilities & QX2_CAP_FOUR_QOPS) != 0);
  // Significant bits are counted, not bytes, so leading zeros cannot make a short prime look long.
  // A 256-byte prime starting 00 80 counts as 2040 bits and falls below a minimum of 2048.
  if (QX2_INT_PrimeBits(keys.pP, keys.InitMsg.cbPKeyLength) < nMinBits) {
    return qx2_result(pMinor, GSS_S_DEFECTIVE_TOKEN, QX2_E_INVALID_KEY);
  }
  // Stored before any keying, because QX2_INT_SetQvelSecCtx and QX2_INT_SendKeysToServer both
  // choose their form from these capabilities.
  pCtx->peerCapabilities = keys.Capabilities;
  std::memcpy(pCtx->PeerMethodVersion, keys.InitMsg.MethodVersion, 4);
  // Without a credential the context simply has no source name.
  const qxgss_name_desc_struct* pSrc =
      cred != nullptr ? reinterpret_cast<qxgss_cred_id_int_t>(cred)->PrincipalName : nullptr;
  // The 0 marks this side as the initiator. Only the exact value 1 asks for proof; a 2 in the
  // message is turned into 0.
  major = QX2_INT_BuildSecCtx(pMinor, pCtx, pSrc, target_name, 0, keys.pP, keys.InitMsg.cbPKeyLength, keys.pG,
                              keys.InitMsg.cbGKeyLength, keys.InitMsg.fVerifyDHKey == 1 ? 1 : 0);
  if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;
  if (keys.Capabilities & QX2_CAP_FOUR_QOPS) {
    gssp_qop_parcel_desc parcel{keys.cbParcel, const_cast<unsigned char*>(keys.pParcel)};
    std::uint32_t count = 0;
    AlgQOPEx* pEntries = nullptr;
    OM_uint32 minor = 0;
    // On success the entries become this method's to pass on. QX2_INT_TakeQops then takes them
    // over or frees them, so there is no free here on either outcome.
    if (gssp_inquire_qops(&minor, &parcel, &count, &pEntries) != GSS_S_COMPLETE) {
      return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_QOP_COUNT);
    }
    major = QX2_INT_TakeQops(pMinor, pCtx, count, pEntries);
    if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;
    // Only levels this side offered are keyed: a gateway's choice outside
    // the configuration or the cipher suites sent is refused.
    major = gssp_check_chosen_qops(&minor, pCtx->pMechOid, count, pCtx->pAlgQopEx);
    if (major != GSS_S_COMPLETE) return qx2_result(pMinor, major, minor);
  } else {
    // A server without the four-QOP capability sends no choice that is used here; the single
    // legacy QOP comes from this side's own settings.
    major = QX2_INT_TakeLegacyQop(pMinor, pCtx);
  }
  if (major != GSS_S_COMPLETE) return GSS_S_FAILURE;
  major = QX2_INT_ComputeAndSplit(pMinor, pCtx, keys.pPublicKey, keys.InitMsg.cbPublicKey);
  if (major != GSS_S_COMPLETE) return major;
  // Numbering must start before token 3 is built, because the proof in it is already a wrapped
  // message. Without the V3 capability both counters keep the zero from allocation.
  if (pCtx->peerCapabilities & QX2_CAP_V3_HEADERS) pCtx->mySeqNum = pCtx->peerSeqNum = 1;
  major = QX2_INT_SendKeysToServer(pMinor, pCtx, output_token);
  if (major != GSS_S_COMPLETE) return major;
  pCtx->fProtReady = 1;
  // With a proof outstanding the context waits for token 4. Otherwise this side is finished as
  // soon as token 3 has been built.
  if (pCtx->fVerifyDHKey == 1) {
    pCtx->fCompletionStatus = CTX_VERIFY_KEY;
    return qx2_result(pMinor, GSS_S_CONTINUE_NEEDED, QX2_S_CONTINUE_NEEDED);
  }
  pCtx->fCompletionStatus = CTX_SETUP_COMPLETE;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

}  // namespace

// Runs one step per call, chosen by fCompletionStatus: CTX_NEW sends token 1, CTX_SEND_KEYS
// answers token 2, and CTX_VERIFY_KEY reads the verdict if a proof was sent, ending in
// CTX_SETUP_COMPLETE. A failure in the first step deletes the context. Later failures leave it in
// the caller's handle, to be deleted by the caller.
OM_uint32 QX2_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                               qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID /*mech_type*/,
                               OM_uint32 /*req_flags*/, OM_uint32 /*time_req*/,
                               qxgss_channel_bindings_t /*input_chan_bindings*/, qxgss_buffer_t input_token,
                               qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  if (ret_flags != nullptr) *ret_flags = 0;
  if (context_handle == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  if (*context_handle == nullptr) {
    Qx2SecCtx_int_t pNew = nullptr;
    OM_uint32 major = QX2_INT_NewSecCtx(minor_status, &pNew);
    if (major != GSS_S_COMPLETE) return major;
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(pNew);
  }
  if (actual_mech_type != nullptr) {
    OM_uint32 major = QX2_INT_GetOid(minor_status, actual_mech_type);
    if (major != GSS_S_COMPLETE) return major;
  }
  Qx2SecCtx_int_t pCtx = asCtx(*context_handle);
  OM_uint32 major = GSS_S_FAILURE;
  switch (pCtx->fCompletionStatus) {
    case CTX_NEW:
      // A null handle starts a new exchange, so a token arriving with it belongs to nothing and is
      // refused.
      if (input_token != nullptr && input_token->length != 0) {
        deleteContext(context_handle);
        return qx2_result(minor_status, GSS_S_DEFECTIVE_TOKEN, QX2_E_TOKEN);
      }
      major = sendFirstToken(minor_status, output_token);
      // Returns directly instead of going through QX2_INT_ClientReturns, because pCtx has just
      // been freed. The flags were already set to 0 at the start.
      if (major != GSS_S_COMPLETE) {
        deleteContext(context_handle);
        return GSS_S_FAILURE;
      }
      pCtx->ClientOrServer = 0;
      pCtx->fCompletionStatus = CTX_SEND_KEYS;
      major = qx2_result(minor_status, GSS_S_CONTINUE_NEEDED, QX2_S_CONTINUE_NEEDED);
      break;
    case CTX_SEND_KEYS:
      major = receiveServerKeys(minor_status, initiator_cred_handle, pCtx, target_name, input_token, output_token);
      break;
    case CTX_VERIFY_KEY:
      if (input_token == nullptr || input_token->length == 0 || input_token->value == nullptr ||
          output_token == nullptr) {
        major = qx2_result(minor_status, GSS_S_FAILURE, QX2_E_TOKEN);
        break;
      }
      // Emptied before the verdict is read, so that neither outcome leaves a token to send.
      emptyBuffer(output_token);
      // The first byte alone decides: 0 means the server got the same secret, anything else, such
      // as 1, is a mismatch. The context then stays in CTX_VERIFY_KEY and never becomes complete.
      if (static_cast<const unsigned char*>(input_token->value)[0] != 0) {
        major = qx2_result(minor_status, GSS_S_FAILURE, QX2_E_SECRET_MISMATCH);
        break;
      }
      pCtx->fCompletionStatus = CTX_SETUP_COMPLETE;
      major = qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
      break;
    case CTX_SETUP_COMPLETE:
      // A further call on a finished context changes nothing: it reports completion again with an
      // empty token.
      if (output_token == nullptr) {
        major = qx2_result(minor_status, GSS_S_FAILURE, QX2_E_TOKEN);
        break;
      }
      emptyBuffer(output_token);
      major = qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
      break;
    default:
      major = qx2_result(minor_status, GSS_S_FAILURE, output_token == nullptr ? QX2_E_TOKEN : QX2_E_INTERNAL);
      break;
  }
  // Reached by the failing branches above too, in which case the flags come back as 0.
  QX2_INT_ClientReturns(pCtx, major, ret_flags, time_rec);
  return major;
}
