// Building a QX2 context's key material: the Diffie-Hellman context, the
// negotiated QOPs, the shared secret and its split into one algorithm
// context and one qvel protection state per QOP, and the acceptor's
// Diffie-Hellman parameters from the mechanism properties.
#include <cctype>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gssp2qx2/qx2_context.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspprops.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspqop.h"

namespace {

// Asks for as many bytes as out holds, so callers size it to cbPKeySize. The algorithm layer's
// status is passed on as the minor status.
OM_uint32 readSecret(OM_uint32* pMinor, const Qx2SecCtxDescStruct& ctx, QvelSecret& out) {
  ALG_uint32 n = static_cast<ALG_uint32>(out.size());
  ALG_uint32 status = 0;
  if (!AlgDH_GetDHKey(ctx.pAlgDHCtx, ALG_DH_KEY_SECRET, out.data(), &n, &status)) {
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Counts the bits from the highest set bit down, reading p as a big-endian number. For 00 05 the
// second byte is the first non-zero one: no whole bytes follow, and 5 needs 3 shifts, so the
// result is 3. For 01 00 it is 8 + 1 = 9. An empty or all-zero number gives 0.
std::uint32_t significantBits(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == 0) continue;
    std::uint32_t bits = static_cast<std::uint32_t>(n - i - 1) * 8;
    for (unsigned char c = p[i]; c != 0; c >>= 1) ++bits;
    return bits;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast keeps a negative char away from toupper, for which that would be undefined. A
  // lower-case 'b' becomes 'B' and yields 1 + 10 = 11.
  return std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}

}  // namespace

OM_uint32 QX2_INT_AllocateOutputToken(OM_uint32* pMinor, qxgss_buffer_t pToken, std::size_t length) {
  if (pToken == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  // A zero length still allocates one byte, so a null value can only mean lack of memory. The
  // memory is zero-filled. A buffer that pToken held before is overwritten, not freed.
  pToken->value = std::calloc(length != 0 ? length : 1, 1);
  if (pToken->value == nullptr) {
    pToken->length = 0;
    return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  }
  pToken->length = length;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Creates an empty context. The zeroed memory matters, because QX2_INT_FreeSecCtx and the keying
// methods read a null member as not built yet. The replay and sequence settings are copied, so a
// context keeps the values it was created with.
OM_uint32 QX2_INT_NewSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t* ppCtx) {
  if (QX2_fMechanismIgnoresQop) return qx2_result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_IGNORES_QOP_WRONG);
  auto* p = static_cast<Qx2SecCtx_int_t>(std::calloc(1, sizeof(Qx2SecCtxDescStruct)));
  if (p == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  p->fReplay = QX2_fReplayDetection;
  p->fSequence = QX2_fOutOfSequenceDetection;
  p->fCompletionStatus = CTX_NEW;
  *ppCtx = p;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_INT_SetDHCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const unsigned char* pP, std::uint32_t cbP,
                           const unsigned char* pG, std::uint32_t cbG) {
  ALG_uint32 status = 0;
  // The upper limit keeps cbP * 8 within 32 bits: the largest size let through is 0x1fffffff
  // bytes, which gives 0xfffffff8 bits.
  if (cbP == 0 || cbP > 0xffffffffu / 8) return qx2_result(pMinor, GSS_S_FAILURE, ALG_E_DH_SIZE);
  AlgDHCtx dh = AlgDH_Allocate(cbP * 8, &status);
  if (dh == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, status);
  // The private key can be generated only once P and G are set, and the short-circuit keeps that
  // order. The context receives dh and the key size only after all three succeed, so a failure
  // here leaves it as it was.
  if (!AlgDH_SetDHKey(dh, ALG_DH_KEY_P, pP, cbP, &status) || !AlgDH_SetDHKey(dh, ALG_DH_KEY_G, pG, cbG, &status) ||
      !AlgDH_GenerateKey(dh, &status)) {
    AlgDH_Free(dh, nullptr);
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  pCtx->pAlgDHCtx = dh;
  pCtx->cbPKeySize = cbP;
  pCtx->cbKeyLength = static_cast<std::uint16_t>(cbP);
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Fills in the names, the side, the OID and the Diffie-Hellman context. Either name may be null.
// It does not undo its work on failure: what was already stored stays in pCtx for
// QX2_INT_FreeSecCtx to release.
OM_uint32 QX2_INT_BuildSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const qxgss_name_desc_struct* pSrcName,
                              const qxgss_name_desc_struct* pTargetName, std::uint8_t ClientOrServer,
                              const unsigned char* pP, std::uint32_t cbP, const unsigned char* pG, std::uint32_t cbG,
                              std::uint32_t fVerifyDHKey) {
  OM_uint32 minor = 0;
  if ((pSrcName != nullptr && gssp_duplicate_name(&minor, pSrcName, &pCtx->pSrcName) != GSS_S_COMPLETE) ||
      (pTargetName != nullptr && gssp_duplicate_name(&minor, pTargetName, &pCtx->pTargetName) != GSS_S_COMPLETE)) {
    return qx2_result(pMinor, GSS_S_FAILURE, minor);
  }
  pCtx->ClientOrServer = ClientOrServer;
  OM_uint32 major = QX2_INT_GetOid(pMinor, &pCtx->pMechOid);
  if (major != GSS_S_COMPLETE) return major;
  major = QX2_INT_SetDHCtx(pMinor, pCtx, pP, cbP, pG, cbG);
  if (major != GSS_S_COMPLETE) return major;
  pCtx->fVerifyDHKey = fVerifyDHKey;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_INT_TakeQops(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, std::uint32_t count, AlgQOPEx* pEntries) {
  // pEntries belongs to this method from the call on, so it is freed on refusal as well, and
  // callers must not free it themselves. The exact count matters because the per-QOP slots of the
  // context are walked up to QX2_QOP_COUNT.
  if (count != QX2_QOP_COUNT || pEntries == nullptr) {
    std::free(pEntries);
    return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_QOP_COUNT);
  }
  // Frees an earlier list before it is replaced; free accepts the null of a fresh context.
  std::free(pCtx->pAlgQopEx);
  pCtx->pAlgQopEx = pEntries;
  pCtx->algQopCount = count;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Gives the context a single QOP, looked up locally as the mechanism's QOP 0. pAlgQopEx stays null
// in this case, and that is how the methods below recognise a legacy context.
OM_uint32 QX2_INT_TakeLegacyQop(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx) {
  qxgss_OID pOid = nullptr;
  OM_uint32 major = QX2_INT_GetOid(pMinor, &pOid);
  if (major != GSS_S_COMPLETE) return major;
  AlgQOP qop{};
  OM_uint32 minor = 0;
  if (gssp_mechqop_to_algqop(&minor, pOid, 0, &qop) != GSS_S_COMPLETE) {
    // The library's code for a missing legacy QOP is replaced by QX2's own one; other codes pass
    // through unchanged.
    if (minor == QXGSS_MINOR_NO_LEGACY_QOP) minor = QX2_E_LEGACY_QOP_DISABLED;
    return qx2_result(pMinor, GSS_S_FAILURE, minor);
  }
  auto* p = static_cast<AlgQOP*>(std::malloc(sizeof(AlgQOP)));
  if (p == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  *p = qop;
  std::free(pCtx->pLegacyAlgQop);
  pCtx->pLegacyAlgQop = p;
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Finds the part of the shared secret that belongs to QOP i. The slices lie one after another from
// the start, each as long as its QOP's key. With keys of 256, 256 and 128 bits, slice 2 starts at
// 32 + 32 = 64 and is 16 bytes long. The outputs are written only when the result is true.
bool QX2_INT_KeySlice(const Qx2SecCtxDescStruct& ctx, int i, std::uint32_t* pOffset, std::uint32_t* pLength) {
  // Summed in 64 bits, so large key sizes cannot wrap around and slip past the comparison with
  // cbPKeySize.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  if (ctx.pAlgQopEx != nullptr) {
    if (i < 0 || static_cast<std::uint32_t>(i) >= ctx.algQopCount) return false;
    for (int j = 0; j <= i; ++j) {
      const std::uint32_t bits = ctx.pAlgQopEx[j].legacyQOP.iKeySize;
      // A key must be a whole, non-zero number of bytes; 0 or 12 bits fails the entire lookup,
      // even when it belongs to an earlier QOP.
      if (bits == 0 || bits % 8 != 0) return false;
      if (j < i) offset += bits / 8;
      length = bits / 8;
    }
  } else {
    // The legacy form has one slice, at offset 0, so any index but 0 is refused.
    if (i != 0 || ctx.pLegacyAlgQop == nullptr) return false;
    const std::uint32_t bits = ctx.pLegacyAlgQop->iKeySize;
    if (bits == 0 || bits % 8 != 0) return false;
    length = bits / 8;
  }
  // The slice must lie inside the secret: a group too small for the
  // negotiated key sizes is refused rather than keyed past the secret.
  if (offset + length > ctx.cbPKeySize) return false;
  *pOffset = static_cast<std::uint32_t>(offset);
  *pLength = length;
  return true;
}

// Creates one keyed algorithm context per QOP, either for all of them or for none. It needs the
// computed secret and the QOPs to be in the context already.
OM_uint32 QX2_INT_SetAlgCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx) {
  // A filled slot 0 means the keying was done before, so a repeated call succeeds without touching
  // the existing contexts.
  if (pCtx->pAlgCtx[0] != nullptr) return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
  const int n = pCtx->pAlgQopEx != nullptr ? static_cast<int>(pCtx->algQopCount) : 1;
  if (n < 1 || n > QX2_QOP_COUNT) return qx2_result(pMinor, GSS_S_NO_CONTEXT, QX2_E_QOP_COUNT);
  // Every slice is checked before any context is keyed.
  for (int i = 0; i < n; ++i) {
    std::uint32_t off = 0, len = 0;
    if (!QX2_INT_KeySlice(*pCtx, i, &off, &len)) return qx2_result(pMinor, GSS_S_NO_CONTEXT, QX2_E_INVALID_KEY);
  }
  QvelSecret secret(pCtx->cbPKeySize);
  OM_uint32 major = readSecret(pMinor, *pCtx, secret);
  if (major != GSS_S_COMPLETE) return GSS_S_NO_CONTEXT;
  for (int i = 0; i < n; ++i) {
    const AlgQOP& qop = pCtx->pAlgQopEx != nullptr ? pCtx->pAlgQopEx[i].legacyQOP : *pCtx->pLegacyAlgQop;
    std::uint32_t off = 0, len = 0;
    QX2_INT_KeySlice(*pCtx, i, &off, &len);
    // The algorithm layer gets everything from the slice's start to the end of the secret, not
    // just len bytes. With a 256-byte secret and offset 64 that is 192 bytes.
    const std::uint32_t cbAvailable = pCtx->cbPKeySize - off;
    ALG_uint32 status = 0;
    AlgCtx alg = AlgINIT_AllocateContext(&qop, &status);
    bool fOk = alg != nullptr &&
               AlgCIPHER_InitializeContext(alg, &qop, secret.data() + off, static_cast<ALG_int32>(cbAvailable),
                                           &status) != 0;
    // The digest is keyed only for negotiated QOPs; a legacy context goes without this step.
    if (fOk && pCtx->pAlgQopEx != nullptr) {
      fOk = AlgDIGEST_SetKeyInDigestCtx(alg, &qop, secret.data() + off, cbAvailable, &status) != 0;
    }
    // The failing context is not in its slot yet, so it is freed on its own, followed by those
    // stored earlier. Setting their slots to null keeps QX2_INT_FreeSecCtx from freeing them
    // again, and keeps slot 0 from looking keyed.
    if (!fOk) {
      if (alg != nullptr) AlgINIT_FreeContext(alg, nullptr);
      for (int j = 0; j < i; ++j) {
        AlgINIT_FreeContext(pCtx->pAlgCtx[j], nullptr);
        pCtx->pAlgCtx[j] = nullptr;
      }
      // A failure that left status at 0 still has to report a non-zero minor status.
      return qx2_result(pMinor, GSS_S_NO_CONTEXT, status != 0 ? status : QX2_E_ALG_CONTEXT);
    }
    pCtx->pAlgCtx[i] = alg;
  }
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Builds one qvel protection state per QOP on top of the algorithm contexts, so QX2_INT_SetAlgCtx
// must have run first.
OM_uint32 QX2_INT_SetQvelSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx) {
  const int n = pCtx->pAlgQopEx != nullptr ? static_cast<int>(pCtx->algQopCount) : 1;
  QvelSecret secret(pCtx->cbPKeySize);
  OM_uint32 major = readSecret(pMinor, *pCtx, secret);
  if (major != GSS_S_COMPLETE) return GSS_S_NO_CONTEXT;
  const bool fKeyed = (pCtx->peerCapabilities & QX2_CAP_V3_HEADERS) != 0;
  for (int i = 0; i < n; ++i) {
    const AlgQOP& qop = pCtx->pAlgQopEx != nullptr ? pCtx->pAlgQopEx[i].legacyQOP : *pCtx->pLegacyAlgQop;
    std::uint32_t off = 0, len = 0;
    if (!QX2_INT_KeySlice(*pCtx, i, &off, &len)) return qx2_result(pMinor, GSS_S_NO_CONTEXT, QX2_E_INVALID_KEY);
    // Without the V3 capability the peer's protection is unkeyed.
    qxgss_buffer_desc key{0, nullptr};
    // The key is exactly this QOP's slice, unlike the longer range handed to the algorithm
    // context. It points into secret, which lives until this method returns.
    if (fKeyed) key = qxgss_buffer_desc{len, secret.data() + off};
    OM_uint32 minor = 0;
    major = QvelSecCtx_init_f(QX2_INT_mapper, &minor, pCtx->pAlgCtx[i], &qop, &key, pCtx->peerCapabilities,
                              &pCtx->pQvelSecCtx[i]);
    if (major != GSS_S_COMPLETE) {
      // Undoes the states already built. Their own status is not collected, because the error to
      // report is the one from the failed initialisation. The algorithm contexts stay in pCtx
      // until it is freed.
      for (int j = 0; j < i; ++j) QvelSecCtx_delete_f(QX2_INT_mapper, nullptr, &pCtx->pQvelSecCtx[j]);
      return qx2_result(pMinor, GSS_S_NO_CONTEXT, minor);
    }
  }
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_INT_ComputeAndSplit(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const unsigned char* pPeerKey,
                                  std::uint32_t cbPeerKey) {
  ALG_uint32 status = 0;
  // The peer's public key must have the length of the prime. With a 256-byte group, a key sent as
  // 255 bytes because a leading zero was dropped is refused.
  if (cbPeerKey != pCtx->cbPKeySize) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_TOKEN);
  if (!AlgDH_ComputeKey(pCtx->pAlgDHCtx, pPeerKey, cbPeerKey, &status)) {
    return qx2_result(pMinor, GSS_S_FAILURE, status);
  }
  // The algorithm contexts come first because the qvel states are initialised with them.
  OM_uint32 major = QX2_INT_SetAlgCtx(pMinor, pCtx);
  if (major != GSS_S_COMPLETE) return major;
  return QX2_INT_SetQvelSecCtx(pMinor, pCtx);
}

// Reads one Diffie-Hellman number from a property holding it as hex text. GSS_S_COMPLETE with
// Length 0 means there was no usable text, so callers have to look at the length as well as the
// status. On success Data is allocated and belongs to the caller.
OM_uint32 QX2_INT_GetOneKey(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int id, gssp_keystring_desc* pKey) {
  *pKey = gssp_keystring_desc{0, nullptr};
  qxgss_data_mech_prop_t* pRecord = nullptr;
  OM_uint32 major = gssp_inquire_one_mech_property(pMinor, pOid, id, &pRecord);
  if (major != GSS_S_COMPLETE) return major;
  const auto* p = reinterpret_cast<const unsigned char*>(pRecord);
  const std::size_t cbRecord = pRecord->qxgss_Length;
  // A string record has its text length at byte 8 and the text from byte 10, so anything shorter
  // than 10 bytes cannot even hold the length.
  if (pRecord->qxgss_Type != QXGSS_PROP_TYPE_STRING || cbRecord < 10) {
    // Not a key text: the key stays empty and the exchange fails later.
    std::free(pRecord);
    return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
  }
  std::uint16_t cbText = 0;
  std::memcpy(&cbText, p + 8, sizeof cbText);
  // The stated length is cut to what the record really contains: a 50-byte record claiming 100
  // characters yields 40.
  if (std::size_t{10} + cbText > cbRecord) cbText = static_cast<std::uint16_t>(cbRecord - 10);
  std::string text(reinterpret_cast<const char*>(p + 10), cbText);
  std::free(pRecord);
  // Matches only 160 digits made of 05 and 158 zeros, and only for the older G property. Read as
  // written, those 80 bytes would be 5 shifted left by 632 bits.
  if (id == QXGSS_PROP_DH_KEY_G && text.size() == 160 && text.compare(0, 2, "05") == 0 &&
      text.find_first_not_of('0', 2) == std::string::npos) {
    // A generator written left-aligned means the number 5.
    text = std::string(158, '0') + "05";
  }
  // Two digits make one byte, so three digits would give a single byte and the last digit is not
  // used.
  const std::uint32_t n = static_cast<std::uint32_t>(text.size() / 2);
  if (n == 0) return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
  auto* pData = static_cast<unsigned char*>(std::malloc(n));
  if (pData == nullptr) return qx2_result(pMinor, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The first digit of a pair is the high half: "1f" becomes 1 * 16 + 15 = 31.
    pData[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  }
  pKey->Data = pData;
  pKey->Length = n;
  if (qx2_debug_on) {
    std::printf("ASCII string for %s key: \n%s\n", id == QXGSS_PROP_DH_KEY_P || id == QXGSS_PROP_DH_KEY_P2048 ? "P" : "G",
                text.c_str());
    QX2_INT_printmem(pData, n, stdout, 0);
  }
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Fetches the acceptor's group and its wish for proof of the secret; fFourQops selects the 2048
// pair of properties. The caller owns both numbers only on success, since each failure path frees
// what was read before it. Either number may still be empty, as QX2_INT_GetOneKey allows.
OM_uint32 QX2_INT_GetPGKeys(OM_uint32* pMinor, std::uint32_t fFourQops, gssp_keystring_desc* pP,
                            gssp_keystring_desc* pG, std::uint32_t* pfVerifyDHKey) {
  qxgss_OID pOid = nullptr;
  OM_uint32 major = QX2_INT_GetOid(pMinor, &pOid);
  if (major != GSS_S_COMPLETE) return major;
  major = QX2_INT_GetOneKey(pMinor, pOid, fFourQops ? QXGSS_PROP_DH_KEY_P2048 : QXGSS_PROP_DH_KEY_P, pP);
  if (major != GSS_S_COMPLETE) return major;
  major = QX2_INT_GetOneKey(pMinor, pOid, fFourQops ? QXGSS_PROP_DH_KEY_G2048 : QXGSS_PROP_DH_KEY_G, pG);
  if (major != GSS_S_COMPLETE) {
    std::free(pP->Data);
    *pP = gssp_keystring_desc{0, nullptr};
    return major;
  }
  *pfVerifyDHKey = 0;
  qxgss_data_mech_prop_t* pRecord = nullptr;
  major = gssp_inquire_one_mech_property(pMinor, pOid, QXGSS_PROP_VERIFY_DH_KEY, &pRecord);
  if (major != GSS_S_COMPLETE) {
    std::free(pP->Data);
    std::free(pG->Data);
    *pP = *pG = gssp_keystring_desc{0, nullptr};
    return major;
  }
  // The value takes four bytes after the first eight, hence the minimum of 12. A record of another
  // type or a shorter one leaves the flag at 0. Any non-zero value becomes 1, the value the other
  // methods compare with.
  if (pRecord->qxgss_Type == QXGSS_PROP_TYPE_BOOLEAN && pRecord->qxgss_Length >= 12) {
    std::uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(pRecord) + 8, sizeof v);
    *pfVerifyDHKey = v != 0 ? 1 : 0;
  }
  std::free(pRecord);
  return qx2_result(pMinor, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Returns the size of the smallest prime configured here, for use as a lower bound on a server's
// group. With primes of 1024 and 2048 bits the result is 1024. A result of 0 means that no prime
// could be read, not that an error is reported.
std::uint32_t QX2_INT_MinConfiguredPrimeBits() {
  qxgss_OID pOid = nullptr;
  if (QX2_INT_GetOid(nullptr, &pOid) != GSS_S_COMPLETE) return 0;
  std::uint32_t nMin = 0;
  for (int id : {QXGSS_PROP_DH_KEY_P, QXGSS_PROP_DH_KEY_P2048}) {
    gssp_keystring_desc k{0, nullptr};
    if (QX2_INT_GetOneKey(nullptr, pOid, id, &k) != GSS_S_COMPLETE) continue;
    const std::uint32_t bits = significantBits(k.Data, k.Length);
    std::free(k.Data);
    // A property without usable text counts as 0 bits and is skipped; otherwise one missing prime
    // would pull the minimum down to 0. In the same test, nMin == 0 stands for no prime found so
    // far.
    if (bits != 0 && (nMin == 0 || bits < nMin)) nMin = bits;
  }
  return nMin;
}

// Lets the initiator measure the server's prime by the same count as the configured ones, so the
// two figures can be compared.
std::uint32_t QX2_INT_PrimeBits(const unsigned char* p, std::size_t n) { return significantBits(p, n); }

// A complete context starts from 0x1b0 and an unfinished one from 0x30. Replay and sequence
// detection are reported only when the peer has V3 headers, even if they are switched on locally.
// A complete context with both ends up with 0x1b0 + 0x04 + 0x08 = 0x1bc.
OM_uint32 QX2_INT_ContextFlags(const Qx2SecCtxDescStruct& ctx, bool fComplete) {
  OM_uint32 flags = fComplete ? 0x1b0u : 0x30u;
  if (ctx.peerCapabilities & QX2_CAP_V3_HEADERS) {
    if (ctx.fReplay) flags |= 0x04u;
    if (ctx.fSequence) flags |= 0x08u;
  }
  return flags;
}

namespace {
// Fills the optional outputs at the end of an establishment step. The lifetime is written whatever
// the outcome, but the flags are computed only for a completed or continuing exchange and are 0
// for any error or a null context.
void returns(const Qx2SecCtxDescStruct* pCtx, OM_uint32 major, OM_uint32* ret_flags, OM_uint32* time_rec) {
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  if (ret_flags == nullptr) return;
  if (pCtx == nullptr || (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED)) {
    *ret_flags = 0;
    return;
  }
  *ret_flags = QX2_INT_ContextFlags(*pCtx, major == GSS_S_COMPLETE);
}
}  // namespace

void QX2_INT_ClientReturns(const Qx2SecCtxDescStruct* pCtx, OM_uint32 major, OM_uint32* ret_flags,
                           OM_uint32* time_rec) {
  returns(pCtx, major, ret_flags, time_rec);
}
// The acceptor's counterpart of QX2_INT_ClientReturns. Both go through the same helper, so a
// change there affects both sides.
void QX2_INT_ServerReturns(const Qx2SecCtxDescStruct* pCtx, OM_uint32 major, OM_uint32* ret_flags,
                           OM_uint32* time_rec) {
  returns(pCtx, major, ret_flags, time_rec);
}
