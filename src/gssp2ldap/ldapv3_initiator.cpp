// The LDAP initiator (the driver's side). Token 1 offers the capabilities
// and the local cipher suites; the gateway answers with its group, public
// key and QOPs; token 2 carries the client's public key and, when the
// gateway takes it there, the wrapped logon text; otherwise token 3 does;
// the gateway's last token holds the user-property records.
//
//   token 1: header | init message | cipher-suites parcel
//   reply 1: header | init message | P | G | gateway public key | [QOP parcel]
//   token 2: header | [init message] | client public key | [wrapped logon text]
//   token 3: wrap token of (header | logon text | 0)
//   reply 3: header | user-property records
#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"
#include "qvel/qvel_initmsg.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_status.h"

namespace {

// Offsets into a token: kHdr is where the body begins and kFixed is where the variable part begins
// behind an init message. The sizes below are computed with QX2_INITMSG_LENGTH but the copies go
// to kFixed, so kFixed must equal kHdr plus QX2_INITMSG_LENGTH.
constexpr std::size_t kHdr = QX2_HDR_LENGTH;
constexpr std::size_t kFixed = QX2_FIRST_TOKEN_FIXED;

using ldapv3_int::asCtx;

void versionInto(std::uint8_t* p) {
  qxgss_version_desc_struct v{};
  OM_uint32 minor = 0;
  // On failure the target is left as it was. The callers pass a zeroed message, so the version
  // then goes out as four zero bytes and the handshake continues.
  if (gssp_inquire_version(&minor, &v) != GSS_S_COMPLETE) return;
  p[0] = v.MajorRelease;
  p[1] = v.MinorRelease;
  p[2] = v.MaintenanceRelease;
  p[3] = v.EmergencyRelease;
}

// The same 0x10 bit is tested in the gateway's headers by ldapv3_init_sec_context. Since that test
// can clear LDAP_F_DELEG, later tokens state what is left of the delegation and not what was first
// asked for.
std::uint8_t contextFlag(const LdapSecCtxDescStruct& ctx) { return (ctx.fFlags & LDAP_F_DELEG) ? 0x10 : 0; }

OM_uint32 sendFirstToken(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, qxgss_buffer_t output_token) {
  gssp_cipher_suites_desc suites{0, nullptr};
  OM_uint32 minor = 0;
  if (gssp_get_offered_cipher_suites(&minor, &suites) != GSS_S_COMPLETE) return ldap_result(pMinor, GSS_S_FAILURE, minor);
  // The suites have to be fetched first because their length decides the token's size. They belong
  // to this function and are freed on the failure path as well as after the copy.
  OM_uint32 major = ldapv3_INT_allocatetoken(pMinor, output_token, kFixed + suites.length);
  if (major != GSS_S_COMPLETE) {
    std::free(suites.ciphersuites);
    return major;
  }
  auto* p = static_cast<unsigned char*>(output_token->value);
  Qx2TokenHdr hdr;
  // The length field counts the body without the header, here the init message and the suites.
  // This is the only token that states capabilities; the later ones pass 0 in that place.
  QX2_INT_BuildTokenHdr(1, QX2_MSG_CLIENT_CONTEXT, 1, 0, LDAP_CAP_CLIENT_OFFER, contextFlag(*pCtx), 0,
                        static_cast<std::uint32_t>(QX2_INITMSG_LENGTH + suites.length), 0, &hdr);
  std::memcpy(p, hdr.DoNotUse, kHdr);
  InitMsg_struct msg{};
  versionInto(msg.MethodVersion);
  std::memcpy(pCtx->HostMethodVersion, msg.MethodVersion, 4);
  msg.cbParcelLength = suites.length;
  QX2_INT_PutInitMsg(msg, p + kHdr);
  // The guard keeps a null suites pointer away from memcpy, which does not allow one even for zero
  // bytes.
  if (suites.length != 0) std::memcpy(p + kFixed, suites.ciphersuites, suites.length);
  std::free(suites.ciphersuites);
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// The gateway's first reply taken apart; every length is checked against
// the bytes that arrived before any key or parcel byte is read.
struct ServerKeys {
  // The pointers refer to the caller's input token and own nothing. They are valid only during the
  // call that received the token, so whatever must last is copied into the context.
  InitMsg_struct InitMsg;
  const unsigned char* pP;
  const unsigned char* pG;
  const unsigned char* pPublicKey;
  const unsigned char* pParcel;
  std::uint32_t cbParcel;
};

OM_uint32 parseServerKeys(OM_uint32* pMinor, const qxgss_buffer_desc& token, std::uint32_t caps, ServerKeys* pOut) {
  // Besides protecting the read of the init message, this keeps the subtraction token.length -
  // kFixed below from wrapping to a huge value.
  if (token.length < kFixed) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
  const auto* p = static_cast<const unsigned char*>(token.value);
  QX2_INT_GetInitMsg(p + kHdr, &pOut->InitMsg);
  const InitMsg_struct& m = pOut->InitMsg;
  // P, G and the public key are numbers of P's width: the algorithm layer
  // reads as many bytes as P from each.
  if (m.cbPKeyLength == 0 || m.cbGKeyLength != m.cbPKeyLength || m.cbPublicKey != m.cbPKeyLength) {
    return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
  }
  // A parcel length from a gateway without the four-QOP capability is ignored and not treated as
  // an error.
  const std::uint32_t cbParcel = (caps & QX2_CAP_FOUR_QOPS) ? m.cbParcelLength : 0;
  // Summed in 64 bits because the lengths come from the peer: three lengths of 0x80000000 add up
  // to 0x180000000, which 32 bits would cut to 0x80000000. With 256-byte numbers and a 40-byte
  // parcel, 808 bytes must follow the fixed part. Surplus bytes are accepted and ignored.
  const std::uint64_t cbNeeded = std::uint64_t{m.cbPKeyLength} + m.cbGKeyLength + m.cbPublicKey + cbParcel;
  if (cbNeeded > token.length - kFixed) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
  pOut->pP = p + kFixed;
  pOut->pG = pOut->pP + m.cbPKeyLength;
  pOut->pPublicKey = pOut->pG + m.cbGKeyLength;
  pOut->pParcel = pOut->pPublicKey + m.cbPublicKey;
  pOut->cbParcel = cbParcel;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// Undoes the keying of a failed first reply: the context stays in its
// state, clean, for the caller to delete.
void dropKeys(LdapSecCtx_int_t pCtx) {
  // Each slot is tested because the failure may have come before, during or after the keying. The
  // pointers must end up null, since ldapv3_INT_freesecctx later releases whatever is not null and
  // would otherwise free it a second time.
  for (int i = 0; i < LDAP_QOP_COUNT; ++i) {
    if (pCtx->pQvelSecCtx[i] != nullptr) QvelSecCtx_delete_f(ldapv3_INT_mapper, nullptr, &pCtx->pQvelSecCtx[i]);
    if (pCtx->pAlgCtx[i] != nullptr) AlgINIT_FreeContext(pCtx->pAlgCtx[i], nullptr);
    pCtx->pAlgCtx[i] = nullptr;
  }
  if (pCtx->pAlgDHCtx != nullptr) AlgDH_Free(pCtx->pAlgDHCtx, nullptr);
  pCtx->pAlgDHCtx = nullptr;
  std::free(pCtx->pAlgQopEx);
  pCtx->pAlgQopEx = nullptr;
  pCtx->algQopCount = 0;
  pCtx->pLegacyAlgQop = nullptr;
  // The complement is computed as an int, so the cast brings it back to 16 bits: the mask is
  // 0xffef and clears only bit 4. Without this step ldapv3_export_sec_context would go on to use
  // the Diffie-Hellman context just released.
  pCtx->fFlags &= static_cast<std::uint16_t>(~LDAP_F_PROT_READY);
}

// Requests confidentiality under QOP 0. That is why sendKeys examines the mode of entry 0 alone
// before it lets the logon text travel.
OM_uint32 wrapLogon(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, qxgss_buffer_t pIn, qxgss_buffer_t pOut) {
  int conf = 0;
  return ldapv3_wrap(pMinor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), 1, 0, pIn, &conf, pOut);
}

// Builds token 2 and advances the state as its last act. The order is fixed: group check,
// Diffie-Hellman setup, choice of levels, shared secret, keys, and only then the wrapping of the
// logon text. It can fail with the context partly keyed; receiveServerKeys cleans up after it.
OM_uint32 sendKeys(OM_uint32* pMinor, ldapv3_cred_t pCred, LdapSecCtx_int_t pCtx, qxgss_name_t target_name,
                   const ServerKeys& keys, qxgss_buffer_t output_token) {
  const std::uint32_t caps = pCtx->peerCapabilities;
  // The DER wrap token needs V3 headers and a MAC key: a gateway that
  // asks for it without both could not read (or be read by) this side.
  if ((caps & QX2_CAP_DER_WRAP) && !((caps & QX2_CAP_V3_HEADERS) && (caps & QX2_CAP_FOUR_QOPS))) {
    return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_MODES_MISMATCH);
  }
  const std::uint32_t cbP = keys.InitMsg.cbPKeyLength;
  // The properties are null when configuration failed, and without them there is no list of groups
  // to judge the gateway's prime against.
  if (ldap_mechprops == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_ARGUMENT);
  OM_uint32 minor = 0;
  // A group weaker than any this configuration lists, or than 2048 bits
  // (unless an old gateway's groups are allowed), is not accepted.
  if (gssp_check_peer_dh(&minor, ldap_mechprops, keys.pP, cbP, keys.pPublicKey, cbP,
                         (caps & QX2_CAP_FOUR_QOPS) != 0) != GSS_S_COMPLETE) {
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  // Nothing from the reply is copied into the context until the group check has passed, apart from
  // the capabilities and flags the caller took from the header.
  std::memcpy(pCtx->PeerMethodVersion, keys.InitMsg.MethodVersion, 4);
  OM_uint32 major = ldapv3_INT_buildsecctx(pMinor, pCtx, pCred->PrincipalName, target_name);
  if (major != GSS_S_COMPLETE) return major;
  major = ldapv3_INT_setdhctx(pMinor, pCtx, keys.pP, cbP, keys.pG, keys.InitMsg.cbGKeyLength);
  if (major != GSS_S_COMPLETE) return major;
  if (caps & QX2_CAP_FOUR_QOPS) {
    // The descriptor has no const form, hence the cast. It still points into the caller's input
    // token.
    gssp_qop_parcel_desc parcel{keys.cbParcel, const_cast<unsigned char*>(keys.pParcel)};
    std::uint32_t count = 0;
    AlgQOPEx* pEntries = nullptr;
    if (gssp_inquire_qops(&minor, &parcel, &count, &pEntries) != GSS_S_COMPLETE) {
      std::free(pEntries);
      return ldap_result(pMinor, GSS_S_FAILURE, minor);
    }
    // The context's key arrays have exactly LDAP_QOP_COUNT slots and each needs its entry, so a
    // shorter or longer list cannot be used.
    if (pEntries == nullptr || count != LDAP_QOP_COUNT) {
      std::free(pEntries);
      return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_QOP_COUNT);
    }
    // From here the context owns the entries. The failures below must not free them, because
    // dropKeys does.
    pCtx->pAlgQopEx = pEntries;
    pCtx->algQopCount = count;
    // Only levels this side offered are keyed: a gateway's choice outside
    // the configuration or the cipher suites sent is refused.
    major = gssp_check_chosen_qops(&minor, ldapv3_oid, count, pEntries);
    if (major != GSS_S_COMPLETE) return ldap_result(pMinor, major, minor);
    // The trailer token form carries no authentication tag: the logon text
    // cannot travel under a tagged QOP 0 without the DER wrap token.
    const ALG_uint32 mode = pEntries[0].legacyQOP.iMode;
    const bool fTagged = mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM ||
                         mode == ALG_MODE_GCM96;
    if (fTagged && !(caps & QX2_CAP_DER_WRAP)) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_MODES_MISMATCH);
  } else {
    // The context borrows the process-wide fixed level, so this pointer is cleared but not freed
    // when the context goes away.
    pCtx->pLegacyAlgQop = &ldapv3_algqop;
  }
  ALG_uint32 status = 0;
  // The shared secret has to exist before ldapv3_INT_setalgctx, because the key of each QOP is a
  // slice of it.
  if (!AlgDH_ComputeKey(pCtx->pAlgDHCtx, keys.pPublicKey, cbP, &status)) {
    return ldap_result(pMinor, GSS_S_FAILURE, status);
  }
  major = ldapv3_INT_setalgctx(pMinor, pCtx);
  if (major != GSS_S_COMPLETE) return major;
  major = ldapv3_INT_setqvelsecctx(pMinor, pCtx);
  if (major != GSS_S_COMPLETE) return major;
  // Set only after both sets of contexts are in place, and before the logon text is wrapped with
  // them. If a later step fails, dropKeys takes the flag back together with the keys.
  pCtx->fFlags |= LDAP_F_PROT_READY;

  std::vector<unsigned char> publicKey(cbP);
  ALG_uint32 n = cbP;
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_PUBLIC, publicKey.data(), &n, &status)) {
    return ldap_result(pMinor, GSS_S_FAILURE, status);
  }
  // Decides the number of round trips: with this capability the logon text travels in token 2 and
  // the property records come next; without it token 2 carries the bare public key and sendLogon
  // follows.
  const bool fLogonHere = (caps & QX2_CAP_LDAP_LOGDATA) != 0;
  qxgss_buffer_desc wrapped{0, nullptr};
  if (fLogonHere) {
    qxgss_buffer_desc text{0, nullptr};
    major = ldapv3_INT_getthename(pMinor, pCred, &text);
    if (major != GSS_S_COMPLETE) return major;
    static unsigned char s_empty = 0;
    // An empty logon text is wrapped from a valid address with length 0. The pointer is reset
    // afterwards, because the release must not try to free a static byte.
    if (text.value == nullptr) text.value = &s_empty;
    major = wrapLogon(pMinor, pCtx, &text, &wrapped);
    if (text.value == &s_empty) text.value = nullptr;
    // The clear text is released before the result of the wrap is examined, so a failed wrap does
    // not leave it behind.
    gssp_release_secure_buffer(nullptr, &text);
    if (major != GSS_S_COMPLETE) return major;
  }
  // With a 256-byte key and 120 wrapped bytes the body is the init message plus 376 bytes; without
  // the logon text it is just the 256 bytes of the key.
  const std::size_t cbBody = fLogonHere ? QX2_INITMSG_LENGTH + cbP + wrapped.length : cbP;
  major = ldapv3_INT_allocatetoken(pMinor, output_token, kHdr + cbBody);
  if (major != GSS_S_COMPLETE) {
    gssp_release_buffer(nullptr, &wrapped);
    return major;
  }
  auto* p = static_cast<unsigned char*>(output_token->value);
  if (fLogonHere) {
    // The zeroed message fills in only the two lengths that apply to this token, so the fields for
    // P, G and the parcel tell the gateway that none follow.
    InitMsg_struct msg{};
    versionInto(msg.MethodVersion);
    msg.cbPublicKey = keys.InitMsg.cbPublicKey;
    msg.cbEncryptedLogdata = static_cast<std::uint32_t>(wrapped.length);
    QX2_INT_PutInitMsg(msg, p + kHdr);
    std::memcpy(p + kFixed, publicKey.data(), cbP);
    if (wrapped.length != 0) std::memcpy(p + kFixed + cbP, wrapped.value, wrapped.length);
  } else {
    // Without an init message the key starts directly behind the header, at kHdr and not at
    // kFixed.
    std::memcpy(p + kHdr, publicKey.data(), cbP);
  }
  gssp_release_buffer(nullptr, &wrapped);
  const bool fV3 = (caps & QX2_CAP_V3_HEADERS) != 0;
  Qx2TokenHdr hdr;
  // The header version follows the gateway's capability. The logon-data type is used only when a
  // V3 header and the logon text coincide; the other combinations go out as a server-context
  // message, even if they carry the logon text.
  QX2_INT_BuildTokenHdr(fV3 ? 3 : 1, (fV3 && fLogonHere) ? QX2_MSG_LDAP_LOGDATA : QX2_MSG_SERVER_CONTEXT, 2, 0, 0,
                        contextFlag(*pCtx), 0, static_cast<std::uint32_t>(cbBody), 0, &hdr);
  std::memcpy(p, hdr.DoNotUse, kHdr);
  // Set after the last step that can fail, so an error leaves the state at LDAP_CTX_SEND_KEYS. The
  // value selects which branch of ldapv3_init_sec_context takes the gateway's next token.
  pCtx->fCompletionStatus = fLogonHere ? LDAP_CTX_USER_PROPERTIES : LDAP_CTX_BINDABLE;
  return ldap_result(pMinor, GSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
}

OM_uint32 receiveServerKeys(OM_uint32* pMinor, ldapv3_cred_t pCred, LdapSecCtx_int_t pCtx, qxgss_name_t target_name,
                            const qxgss_buffer_desc& token, qxgss_buffer_t output_token) {
  ServerKeys keys{};
  OM_uint32 major = parseServerKeys(pMinor, token, pCtx->peerCapabilities, &keys);
  // Parsing changes nothing in the context, so there are no keys to drop on this path.
  if (major != GSS_S_COMPLETE) return major;
  major = sendKeys(pMinor, pCred, pCtx, target_name, keys, output_token);
  // The success value of sendKeys is GSS_S_CONTINUE_NEEDED, since a reply is still due. Comparing
  // with GSS_S_COMPLETE here would throw away good keys.
  if (major != GSS_S_CONTINUE_NEEDED) dropKeys(pCtx);
  return major;
}

// Token 3: the logon text behind a header of its own, wrapped whole.
OM_uint32 sendLogon(OM_uint32* pMinor, ldapv3_cred_t pCred, LdapSecCtx_int_t pCtx, qxgss_buffer_t output_token) {
  qxgss_buffer_desc text{0, nullptr};
  OM_uint32 major = ldapv3_INT_getthename(pMinor, pCred, &text);
  if (major != GSS_S_COMPLETE) return major;
  const std::size_t cbText = text.value != nullptr ? text.length : 0;
  // One byte more than header and text. That closing 0 is not written below but comes from the
  // buffer's initial content, so QvelSecret has to start out zeroed. For a 20-byte text the inner
  // header states a length of 21.
  QvelSecret plain(kHdr + cbText + 1);
  Qx2TokenHdr hdr;
  QX2_INT_BuildTokenHdr((pCtx->peerCapabilities & QX2_CAP_V3_HEADERS) ? 3 : 1, QX2_MSG_LDAP_LOGDATA, 2, 0, 0,
                        contextFlag(*pCtx), 0, static_cast<std::uint32_t>(cbText + 1), 0, &hdr);
  std::memcpy(plain.data(), hdr.DoNotUse, kHdr);
  if (cbText != 0) std::memcpy(plain.data() + kHdr, text.value, cbText);
  // The text now lives in plain, so the deciphered buffer is released before anything below can
  // return.
  gssp_release_secure_buffer(nullptr, &text);
  qxgss_buffer_desc in{plain.size(), plain.data()};
  if (output_token == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_NULL_TOKEN);
  major = wrapLogon(pMinor, pCtx, &in, output_token);
  if (major != GSS_S_COMPLETE) return major;
  // The state advances only after a successful wrap. A failure leaves the context in
  // LDAP_CTX_BINDABLE with its keys, unlike a failed first reply.
  pCtx->fCompletionStatus = LDAP_CTX_USER_PROPERTIES;
  return ldap_result(pMinor, GSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
}

// The gateway's last token: the records, as many bytes as its header
// says, converted to host order. Records that cannot be read are an
// error: the caller must not act on half of them.
OM_uint32 receiveProperties(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, const qxgss_buffer_desc& token,
                            const Qx2TokenHdr& hdr) {
  const std::uint32_t cbRecords = QX2_INT_GetMsgLength(&hdr);
  // The subtraction cannot wrap because ldapv3_init_sec_context has already refused tokens shorter
  // than a header. Bytes beyond the stated length are ignored.
  if (cbRecords > token.length - kHdr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
  qxgss_buffer_desc copy{0, nullptr};
  // A length of 0 is valid: establishment completes with an empty property buffer.
  if (cbRecords != 0) {
    copy.value = std::malloc(cbRecords);
    if (copy.value == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_NO_MEMORY);
    copy.length = cbRecords;
    std::memcpy(copy.value, static_cast<const unsigned char*>(token.value) + kHdr, cbRecords);
    // The conversion works in place, which is why it is given a copy and not the caller's token.
    // The context is not touched until the conversion has succeeded.
    if (!ldapv3_INT_normalize_props(static_cast<unsigned char*>(copy.value), cbRecords, 0)) {
      gssp_release_secure_buffer(nullptr, &copy);
      return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
    }
  }
  // The old buffer is released before its descriptor is overwritten, and the context then owns the
  // copy.
  gssp_release_secure_buffer(nullptr, &pCtx->UserProperties);
  pCtx->UserProperties = copy;
  pCtx->fCompletionStatus = LDAP_CTX_SETUP_COMPLETE;
  pCtx->fFlags |= LDAP_F_TRANS;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

}  // namespace

// Called repeatedly with the same handle until it no longer returns GSS_S_CONTINUE_NEEDED. A null
// handle starts a context and the stored state selects the step for each later call. A failure in
// a later call leaves the handle set, so the caller has to delete the context.
OM_uint32 ldapv3_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                                  qxgss_ctx_id_t* context_handle, qxgss_name_t target_name,
                                  qxgss_OID /*mech_type*/, OM_uint32 req_flags, OM_uint32 /*time_req*/,
                                  qxgss_channel_bindings_t /*input_chan_bindings*/, qxgss_buffer_t input_token,
                                  qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec) {
  if (actual_mech_type != nullptr) *actual_mech_type = ldapv3_oid;
  auto pCred = reinterpret_cast<ldapv3_cred_t>(initiator_cred_handle);
  if (pCred == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CRED);
  if (pCred->PrincipalName == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_DEFECTIVE_CRED);
  }
  if (context_handle == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_ARGUMENT);

  if (*context_handle == nullptr) {
    // Contexts here depend on QOPs for their keys, so a configuration that marks the mechanism as
    // ignoring them is refused before anything is allocated.
    if (ldapv3_fMechanismIgnoresQop) return ldap_result(minor_status, GSS_S_FAILURE, QXGSS_MINOR_IGNORES_QOP_WRONG);
    LdapSecCtx_int_t pNew = nullptr;
    OM_uint32 major = ldapv3_INT_newsecctx(minor_status, req_flags, &pNew);
    if (major != GSS_S_COMPLETE) return major;
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(pNew);
    major = sendFirstToken(minor_status, pNew, output_token);
    if (major != GSS_S_COMPLETE) {
      // Only a failed first call frees the context itself, so the caller is left with a null
      // handle and nothing to delete.
      ldapv3_INT_freesecctx(&pNew);
      *context_handle = nullptr;
      return major;
    }
    pNew->fCompletionStatus = LDAP_CTX_SEND_KEYS;
    ldapv3_INT_setretargs(pNew, ret_flags, time_rec);
    return ldap_result(minor_status, GSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
  }

  LdapSecCtx_int_t pCtx = asCtx(*context_handle);
  Qx2TokenHdr hdr{};
  // A finished context expects nothing more from the peer, so a further call may come without an
  // input token. In the other states the header must be present and readable before the switch
  // uses it.
  if (pCtx->fCompletionStatus != LDAP_CTX_SETUP_COMPLETE) {
    if (input_token == nullptr || input_token->value == nullptr || input_token->length == 0) {
      return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NULL_BUFFER);
    }
    // ExtractHeader receives only an address and no length, so the size has to be checked first.
    if (input_token->length < kHdr) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_HEADER);
    const OM_uint32 minor =
        ldapv3_INT_mapper(QX2_INT_ExtractHeader_f(static_cast<const unsigned char*>(input_token->value), &hdr));
    if (minor != LDAP_S_SUCCESS) return ldap_result(minor_status, GSS_S_FAILURE, minor);
  }
  OM_uint32 major = GSS_S_FAILURE;
  switch (pCtx->fCompletionStatus) {
    case LDAP_CTX_SEND_KEYS:
    case LDAP_CTX_BINDABLE:
    case LDAP_CTX_USER_PROPERTIES: {
      const std::uint8_t flag = QX2_INT_GetFlags(&hdr);
      // Follows the most recent header: each token from the gateway sets or clears the flag anew.
      if (flag & QX2_FLAG_CONFIDENTIAL) pCtx->fFlags |= LDAP_F_PEER_CONF;
      else pCtx->fFlags &= static_cast<std::uint16_t>(~LDAP_F_PEER_CONF);
      // Delegation survives only if both sides still want it. With req_flags of 2 the low bit is
      // missing and the flag is cleared whatever the gateway says; with 255 only the gateway's
      // 0x10 bit decides. Nothing in this function sets the flag again once it is cleared.
      if ((pCtx->fFlags & LDAP_F_DELEG) && ((req_flags != 255 && !(req_flags & 1)) || !(flag & 0x10))) {
        pCtx->fFlags &= static_cast<std::uint16_t>(~LDAP_F_DELEG);
      }
      if (pCtx->fCompletionStatus == LDAP_CTX_SEND_KEYS) {
        // Stored before the reply is parsed, because the capabilities decide whether a QOP parcel
        // is expected. Later headers do not change them, so the whole context works with those of
        // the first reply.
        pCtx->peerCapabilities = QX2_INT_CapabilitiesHostOrder(&hdr);
        major = receiveServerKeys(minor_status, pCred, pCtx, target_name, *input_token, output_token);
      } else if (pCtx->fCompletionStatus == LDAP_CTX_BINDABLE) {
        // The gateway's token only triggers this step: its header has been read above, and its
        // body is not passed on.
        major = sendLogon(minor_status, pCred, pCtx, output_token);
      } else {
        major = receiveProperties(minor_status, pCtx, *input_token, hdr);
        // There is nothing left to send, and the empty buffer tells the caller so.
        if (major == GSS_S_COMPLETE && output_token != nullptr) *output_token = qxgss_buffer_desc{0, nullptr};
      }
      break;
    }
    // Calling again after completion changes nothing and reports success with no token to send.
    case LDAP_CTX_SETUP_COMPLETE:
      if (output_token != nullptr) *output_token = qxgss_buffer_desc{0, nullptr};
      major = ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
      break;
    // LDAP_CTX_NEW and LDAP_CTX_COMPUTE_KEY end here: a started context is moved on to
    // LDAP_CTX_SEND_KEYS before its handle is returned with success.
    default:
      return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_CONTEXT_STATE);
  }
  // Flags and lifetime are written only when the step succeeded; after an error the caller's
  // variables keep their earlier values.
  if (major == GSS_S_COMPLETE || major == GSS_S_CONTINUE_NEEDED) ldapv3_INT_setretargs(pCtx, ret_flags, time_rec);
  return major;
}

// Present so that the function table has an entry for accepting. It reads no input and leaves the
// output arguments as they were, so callers must go by the status alone.
OM_uint32 ldapv3_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* /*context_handle*/,
                                    qxgss_cred_id_t /*acceptor_cred_handle*/, qxgss_buffer_t /*input_token*/,
                                    qxgss_channel_bindings_t /*input_chan_bindings*/, qxgss_name_t* /*src_name*/,
                                    qxgss_OID* /*mech_type*/, qxgss_buffer_t /*output_token*/,
                                    OM_uint32* /*ret_flags*/, OM_uint32* /*time_rec*/,
                                    qxgss_cred_id_t* /*delegated_cred_handle*/) {
  return ldap_result(minor_status, GSS_S_UNAVAILABLE, LDAP_E_NOT_SUPPORTED);
}
