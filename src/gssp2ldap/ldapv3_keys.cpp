// Building an LDAP context's key material: the Diffie-Hellman context from
// the gateway's group, and the shared secret's split into one algorithm
// context and one qvel protection state per QOP.
#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"

namespace {

// The caller sizes out before the call, here to cbPKeySize bytes, and that size is handed to the
// library as the room available. On failure the library's own status becomes the minor code.
OM_uint32 readSecret(OM_uint32* pMinor, const LdapSecCtxDescStruct& ctx, QvelSecret& out) {
  ALG_uint32 n = static_cast<ALG_uint32>(out.size());
  ALG_uint32 status = 0;
  if (!AlgDH_GetDHKey(ctx.pAlgDHCtx, ALG_DH_KEY_SECRET, out.data(), &n, &status)) {
    return ldap_result(pMinor, GSS_S_FAILURE, status);
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// A negotiated table takes precedence over the legacy entry. In the legacy case i is ignored and
// pLegacyAlgQop is dereferenced, so one of the two pointers must be set. The index is not
// range-checked here; callers keep it below qopCount.
const AlgQOP& qopOf(const LdapSecCtxDescStruct& ctx, int i) {
  return ctx.pAlgQopEx != nullptr ? ctx.pAlgQopEx[i].legacyQOP : *ctx.pLegacyAlgQop;
}

// Tests the same pointer as qopOf, so the two must change together, or loops would index past the
// single legacy entry.
int qopCount(const LdapSecCtxDescStruct& ctx) { return ctx.pAlgQopEx != nullptr ? LDAP_QOP_COUNT : 1; }

}  // namespace

OM_uint32 ldapv3_INT_allocatetoken(OM_uint32* pMinor, qxgss_buffer_t pToken, std::size_t length) {
  if (pToken == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_NULL_TOKEN);
  // calloc may return null for a zero size, which would look like a lack of memory, so an empty
  // token gets one byte. Its length is still reported as 0, with a non-null value.
  pToken->value = std::calloc(length != 0 ? length : 1, 1);
  if (pToken->value == nullptr) {
    pToken->length = 0;
    return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_NO_MEMORY);
  }
  pToken->length = length;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// The zero fill matters: the later steps take a null pAlgDHCtx, pAlgCtx slot or name as "not built
// yet". ppCtx is written only on success.
OM_uint32 ldapv3_INT_newsecctx(OM_uint32* pMinor, OM_uint32 req_flags, LdapSecCtx_int_t* ppCtx) {
  auto* p = static_cast<LdapSecCtx_int_t>(std::calloc(1, sizeof(LdapSecCtxDescStruct)));
  if (p == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_NO_MEMORY);
  p->fFlags = LDAP_F_CONF | LDAP_F_INTEG;
  const gssp_mechprops_desc* pProps = ldap_mechprops;
  if (pProps != nullptr) {
    // Delegation takes both the low bit of the request and a non-zero property: req_flags 1 with
    // DelegateCredentials 2 sets it, while req_flags 2 does not.
    if ((req_flags == 255 && (pProps->DelegateCredentials & 1)) ||
        ((req_flags & 1) && pProps->DelegateCredentials != 0)) {
      p->fFlags |= LDAP_F_DELEG;
    }
    // Replay and sequence detection follow the mechanism properties alone, whatever the caller
    // requested. Both flags later decide how sequence numbers of incoming tokens are judged.
    if (pProps->ReplayDetection & 1) p->fFlags |= LDAP_F_REPLAY;
    if (pProps->OutOfSequenceDetection & 1) p->fFlags |= LDAP_F_SEQUENCE;
  }
  p->fCompletionStatus = LDAP_CTX_NEW;
  *ppCtx = p;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// A name is copied only while its slot is empty, so a repeated call keeps the first names. If the
// target name fails to copy, the source name stays in the context.
OM_uint32 ldapv3_INT_buildsecctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, const qxgss_name_desc_struct* pSrcName,
                                 const qxgss_name_desc_struct* pTargetName) {
  OM_uint32 minor = 0;
  if (pCtx->pSrcName == nullptr && pSrcName != nullptr &&
      gssp_duplicate_name(&minor, pSrcName, &pCtx->pSrcName) != GSS_S_COMPLETE) {
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  if (pCtx->pTargetName == nullptr && pTargetName != nullptr &&
      gssp_duplicate_name(&minor, pTargetName, &pCtx->pTargetName) != GSS_S_COMPLETE) {
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  pCtx->ClientOrServer = 0;
  pCtx->PeerLibraryType = 0;
  pCtx->pMechOid = ldapv3_oid;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_INT_setdhctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, const unsigned char* pP, std::uint32_t cbP,
                              const unsigned char* pG, std::uint32_t cbG) {
  // A second call keeps the existing key pair and ignores the group passed in, since a fresh
  // private key would no longer match a public key already handed out.
  if (pCtx->pAlgDHCtx != nullptr) return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
  ALG_uint32 status = 0;
  // The library takes the size in bits, so cbP * 8 must fit 32 bits. The largest length allowed,
  // 536870911 bytes, gives 4294967288 bits; one byte more would wrap to 0.
  if (cbP == 0 || cbP > 0xffffffffu / 8) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_LENGTH_MISMATCH);
  AlgDHCtx dh = AlgDH_Allocate(cbP * 8, &status);
  if (dh == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, status);
  // Key generation needs both P and G, so the order is fixed, and the first failing step skips the
  // rest.
  if (!AlgDH_SetDHKey(dh, ALG_DH_KEY_P, pP, cbP, &status) || !AlgDH_SetDHKey(dh, ALG_DH_KEY_G, pG, cbG, &status) ||
      !AlgDH_GenerateKey(dh, &status)) {
    AlgDH_Free(dh, nullptr);
    return ldap_result(pMinor, GSS_S_FAILURE, status);
  }
  // The context takes ownership only now, so a non-null pAlgDHCtx means a complete key pair. The
  // length of P is kept because it also serves as the length of the shared secret.
  pCtx->pAlgDHCtx = dh;
  pCtx->cbPKeySize = cbP;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// Slices lie back to back in QOP order. With key sizes of 256 and 128 bits, level 1 starts at byte
// 32 and is 16 bytes long, so the secret must have at least 48 bytes. The outputs are written only
// on success.
bool ldapv3_INT_keyslice(const LdapSecCtxDescStruct& ctx, int i, std::uint32_t* pOffset, std::uint32_t* pLength) {
  if (i < 0 || i >= qopCount(ctx) || (ctx.pAlgQopEx == nullptr && ctx.pLegacyAlgQop == nullptr)) return false;
  // Summed in 64 bits so that large key sizes cannot wrap and slip through the length check below.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  for (int j = 0; j <= i; ++j) {
    const std::uint32_t bits = qopOf(ctx, j).iKeySize;
    if (bits == 0 || bits % 8 != 0) return false;
    if (j < i) offset += bits / 8;
    length = bits / 8;
  }
  // A secret too short for the negotiated key sizes is refused rather than
  // keyed past its end.
  if (offset + length > ctx.cbPKeySize) return false;
  *pOffset = static_cast<std::uint32_t>(offset);
  *pLength = length;
  return true;
}

OM_uint32 ldapv3_INT_setalgctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx) {
  // A filled slot 0 marks the work as done, which makes repeated calls harmless.
  if (pCtx->pAlgCtx[0] != nullptr) return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
  const int n = qopCount(*pCtx);
  // Every slice is checked before the secret is read or a context allocated, so a bad key size
  // leaves nothing to undo. It also lets the second loop ignore keyslice's result.
  for (int i = 0; i < n; ++i) {
    std::uint32_t off = 0, len = 0;
    if (!ldapv3_INT_keyslice(*pCtx, i, &off, &len)) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_INVALID_KEY);
  }
  QvelSecret secret(pCtx->cbPKeySize);
  OM_uint32 major = readSecret(pMinor, *pCtx, secret);
  if (major != GSS_S_COMPLETE) return major;
  // Only the negotiated levels carry an HMAC key; the legacy level keys
  // its cipher alone.
  const bool fHmac = pCtx->pAlgQopEx != nullptr;
  for (int i = 0; i < n; ++i) {
    const AlgQOP& qop = qopOf(*pCtx, i);
    std::uint32_t off = 0, len = 0;
    ldapv3_INT_keyslice(*pCtx, i, &off, &len);
    // Cipher and HMAC are given everything from the slice's start to the end of the secret, not
    // just len bytes: with a 128-byte secret and offset 32, that is 96 bytes. keyslice has ensured
    // that off does not exceed cbPKeySize.
    const std::uint32_t cbAvailable = pCtx->cbPKeySize - off;
    ALG_uint32 status = 0;
    AlgCtx alg = AlgINIT_AllocateContext(&qop, &status);
    if (alg == nullptr) continue;  // the protection state then refuses it
    bool fOk = AlgCIPHER_InitializeContext(alg, &qop, secret.data() + off, static_cast<ALG_int32>(cbAvailable),
                                           &status) != 0;
    if (fOk && fHmac) fOk = AlgDIGEST_SetKeyInDigestCtx(alg, &qop, secret.data() + off, cbAvailable, &status) != 0;
    // alg is not in a slot yet and must be freed on its own. Clearing the slots as well leaves
    // slot 0 null, so a later call starts afresh instead of taking the keys as set.
    if (!fOk) {
      AlgINIT_FreeContext(alg, nullptr);
      for (int j = 0; j < LDAP_QOP_COUNT; ++j) {
        if (pCtx->pAlgCtx[j] != nullptr) AlgINIT_FreeContext(pCtx->pAlgCtx[j], nullptr);
        pCtx->pAlgCtx[j] = nullptr;
      }
      return ldap_result(pMinor, GSS_S_FAILURE, status != 0 ? status : LDAP_E_INVALID_KEY);
    }
    pCtx->pAlgCtx[i] = alg;
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// Runs after ldapv3_INT_setalgctx, whose algorithm contexts it hands to the protection states.
OM_uint32 ldapv3_INT_setqvelsecctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx) {
  const int n = qopCount(*pCtx);
  // Without V3 headers the protection states get no key of their own.
  const bool fKeyed = (pCtx->peerCapabilities & QX2_CAP_V3_HEADERS) != 0;
  QvelSecret secret(fKeyed ? pCtx->cbPKeySize : 0);
  if (fKeyed) {
    // Both directions start counting at 1. Without V3 headers the counters are left alone, as
    // those tokens carry no number.
    pCtx->mySeqNum = pCtx->peerSeqNum = 1;
    OM_uint32 major = readSecret(pMinor, *pCtx, secret);
    if (major != GSS_S_COMPLETE) return major;
  }
  for (int i = 0; i < n; ++i) {
    std::uint32_t off = 0, len = 0;
    if (!ldapv3_INT_keyslice(*pCtx, i, &off, &len)) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_INVALID_KEY);
    qxgss_buffer_desc key{0, nullptr};
    // A negotiated level gets just its own slice, the legacy level the whole secret. The key
    // points into the local secret, so it is valid only until this function returns.
    if (fKeyed) key = pCtx->pAlgQopEx != nullptr ? qxgss_buffer_desc{len, secret.data() + off}
                                                 : qxgss_buffer_desc{secret.size(), secret.data()};
    OM_uint32 minor = 0;
    OM_uint32 major = QvelSecCtx_init_f(ldapv3_INT_mapper, &minor, pCtx->pAlgCtx[i], &qopOf(*pCtx, i), &key,
                                        pCtx->peerCapabilities, &pCtx->pQvelSecCtx[i]);
    if (major != GSS_S_COMPLETE) {
      // One failing level takes down those already built, so that no context is left with only
      // some of its levels usable.
      for (int j = 0; j < LDAP_QOP_COUNT; ++j) {
        if (pCtx->pQvelSecCtx[j] != nullptr) QvelSecCtx_delete_f(ldapv3_INT_mapper, nullptr, &pCtx->pQvelSecCtx[j]);
      }
      return ldap_result(pMinor, GSS_S_FAILURE, minor);
    }
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// Translates the internal flags into GSS-API's bits; a context fresh from ldapv3_INT_newsecctx
// with no optional flags gives 0x30, confidentiality and integrity. A null context yields 0, and
// the lifetime is reported as indefinite.
void ldapv3_INT_setretargs(const LdapSecCtxDescStruct* pCtx, OM_uint32* ret_flags, OM_uint32* time_rec) {
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  if (ret_flags == nullptr) return;
  OM_uint32 f = 0;
  if (pCtx != nullptr) {
    const std::uint16_t b = pCtx->fFlags;
    if (b & LDAP_F_DELEG) f |= 0x01;
    if (b & LDAP_F_MUTUAL) f |= 0x02;
    if (b & LDAP_F_REPLAY) f |= 0x04;
    if (b & LDAP_F_SEQUENCE) f |= 0x08;
    if (b & LDAP_F_CONF) f |= 0x10;
    if (b & LDAP_F_INTEG) f |= 0x20;
    if (b & LDAP_F_PROT_READY) f |= 0x80;
    if (b & LDAP_F_TRANS) f |= 0x100;
  }
  *ret_flags = f;
}
