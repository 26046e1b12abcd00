// The key material of a JWT context: the server's Diffie-Hellman group
// (checked against the configuration before it is used), the shared
// secret, its split into one key slice per QOP, and the encrypted payload
// that carries the token under QOP 0.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_context.h"
#include "qvel/qveltoken.h"

namespace {

// Largest prime the algorithm layer takes, in bytes (2048 bits).
constexpr std::uint32_t kMaxPrimeBytes = 256;

void freeDH(JwtSecCtx_int_t pCtx) {
  if (pCtx->pAlgDHCtx != nullptr) AlgDH_Free(pCtx->pAlgDHCtx, nullptr);
  pCtx->pAlgDHCtx = nullptr;
}

}  // namespace

// The two bits are added whatever the peer declared: peer capabilities of 0 still give V3 headers
// and DER wrapping.
std::uint32_t JWT_INT_QvelCapabilities(std::uint32_t peerCapabilities) {
  return peerCapabilities | QX2_CAP_V3_HEADERS | QX2_CAP_DER_WRAP;
}

// Records who the two sides are and sets up the DH group. It can run again on the same context
// after a failed exchange: the source name is copied only if there is none yet, the other fields
// are simply overwritten.
OM_uint32 JWT_INT_SetSecCtx(const qxgss_name_desc_struct* pSrcName, const qxgss_name_desc_struct* /*pTargetName*/,
                            std::uint8_t ClientOrServer, std::uint8_t PeerLibraryType, qxgss_OID pMechOid,
                            const TokenHeader_desc& hdr, const KeyExchageParamsDescStruct& params,
                            JwtSecCtx_int_t pCtx, OM_uint32* pMinor) {
  if (pSrcName != nullptr && pCtx->pSrcName == nullptr) {
    OM_uint32 minor = 0;
    OM_uint32 major = gssp_duplicate_name(&minor, pSrcName, &pCtx->pSrcName);
    if (major != GSS_S_COMPLETE) return jwt_result(pMinor, major, minor);
  }
  pCtx->ClientOrServer = ClientOrServer;
  pCtx->PeerLibraryType = PeerLibraryType;
  pCtx->pMechOid = pMechOid != nullptr ? pMechOid : jwt_oid;
  pCtx->peerCapabilities = hdr.capabilities;
  if (params.KeyExchangeType != DIFFIE_HELLMAN) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_KEY_EXCHANGE);
  pCtx->keyExchnageType = DIFFIE_HELLMAN;
  OM_uint32 major = JWT_INT_SetDHCtx(pCtx, params.DHParams, pMinor);
  if (major != GSS_S_COMPLETE) return major;
  // Taken only after JWT_INT_SetDHCtx has held the prime to 1 to 256 bytes; it later sizes the
  // buffers for the secret and the public key.
  pCtx->cbSharedKeySize = params.DHParams.P.Length;
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Checks the server's parameters, then makes this side's key pair in its group. The peer's public
// key is checked here but used only in JWT_INT_UpdatePeerPublicKey, which relies on that check and
// must come after.
OM_uint32 JWT_INT_SetDHCtx(JwtSecCtx_int_t pCtx, const DHParamsDescStruct& dh, OM_uint32* pMinor) {
  const std::uint32_t cbP = dh.P.Length;
  // Every length the server declared is checked before a key byte is
  // used: the prime within what the algorithm layer takes, the generator
  // no longer than the prime, the public key exactly the prime's length.
  if (dh.P.Data == nullptr || cbP == 0 || cbP > kMaxPrimeBytes || dh.G.Data == nullptr || dh.G.Length == 0 ||
      dh.G.Length > cbP || dh.PeerPublicKey.Data == nullptr || dh.PeerPublicKey.Length != cbP) {
    return jwt_result(pMinor, GSS_S_DEFECTIVE_TOKEN, JWT_E_TOKEN);
  }
  // A group weaker than the shortest prime this configuration lists is
  // refused, whatever the algorithm layer would allow.
  if (jwt_mechprops != nullptr) {
    OM_uint32 minor = 0;
    // JWT always negotiates four QOPs: the 2048-bit group is required.
    OM_uint32 major = gssp_check_peer_dh(&minor, jwt_mechprops, dh.P.Data, cbP, dh.PeerPublicKey.Data,
                                         dh.PeerPublicKey.Length, true);
    if (major != GSS_S_COMPLETE) return jwt_result(pMinor, major, minor);
  }
  ALG_uint32 status = 0;
  if (pCtx->pAlgDHCtx == nullptr) {
    pCtx->pAlgDHCtx = AlgDH_Allocate(cbP * 8, &status);
    if (pCtx->pAlgDHCtx == nullptr) return jwt_result(pMinor, GSS_S_NO_CONTEXT, status);
  }
  // Prime and generator must be in place before the key pair is generated. The chain stops at the
  // first failure, so status is that call's, and the half-filled context is freed.
  if (!AlgDH_SetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_P, dh.P.Data, cbP, &status) ||
      !AlgDH_SetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_G, dh.G.Data, dh.G.Length, &status) ||
      !AlgDH_GenerateKey(pCtx->pAlgDHCtx, &status)) {
    freeDH(pCtx);
    return jwt_result(pMinor, GSS_S_FAILURE, status);
  }
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Combines the peer's key with this side's private key. The result stays inside the DH context
// until JWT_INT_ComputeSharedSecret reads it out.
OM_uint32 JWT_INT_UpdatePeerPublicKey(JwtSecCtx_int_t pCtx, const KeyExchageParamsDescStruct& params,
                                      OM_uint32* pMinor) {
  if (params.KeyExchangeType != DIFFIE_HELLMAN) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_KEY_EXCHANGE);
  const gssp_keystring_desc& key = params.DHParams.PeerPublicKey;
  ALG_uint32 status = 0;
  if (!AlgDH_ComputeKey(pCtx->pAlgDHCtx, key.Data, key.Length, &status)) {
    freeDH(pCtx);
    return jwt_result(pMinor, GSS_S_FAILURE, status);
  }
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Copies the secret out into a buffer the caller owns and has to release with zeroing, as
// secondStep does.
OM_uint32 JWT_INT_ComputeSharedSecret(JwtSecCtx_int_t pCtx, qxgss_buffer_t pSharedKey, OM_uint32* pMinor) {
  if (pCtx->keyExchnageType != DIFFIE_HELLMAN) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_KEY_EXCHANGE);
  const std::uint32_t cb = pCtx->cbSharedKeySize;
  // At least one byte is asked for, since calloc of 0 may return null and would look like a lack
  // of memory.
  auto* p = static_cast<unsigned char*>(std::calloc(cb != 0 ? cb : 1, 1));
  if (p == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_NO_MEMORY);
  ALG_uint32 n = cb, status = 0;
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_SECRET, p, &n, &status)) {
    OPENSSL_cleanse(p, cb);
    std::free(p);
    return jwt_result(pMinor, GSS_S_FAILURE, status);
  }
  pSharedKey->value = p;
  pSharedKey->length = n;
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Finds the slice of QOP i by adding up the key sizes before it. With sizes of 128 and 256 bits,
// slice 0 is offset 0, length 16, and slice 1 is offset 16, length 32, which needs a secret of at
// least 48 bytes. On false the outputs are left as they were.
bool JWT_INT_KeySlice(const JwtSecCtxDescStruct& ctx, int i, std::uint32_t cbSecret, std::uint32_t* pOffset,
                      std::uint32_t* pLength) {
  if (ctx.pAlgQopEx == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= ctx.algQopCount) return false;
  // 64 bits wide, so that adding up large key sizes cannot wrap and pass the length check.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  for (int j = 0; j <= i; ++j) {
    const std::uint32_t bits = ctx.pAlgQopEx[j].legacyQOP.iKeySize;
    if (bits == 0 || bits % 8 != 0) return false;
    if (j < i) offset += bits / 8;
    length = bits / 8;
  }
  // The slices follow each other from the start of the secret; a secret
  // too short for them is refused rather than keyed past its end.
  if (offset + length > cbSecret) return false;
  *pOffset = static_cast<std::uint32_t>(offset);
  *pLength = length;
  return true;
}

OM_uint32 JWT_INT_SetAlgCtx(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc& sharedKey, OM_uint32* pMinor) {
  // Slot 0 stands for the whole set: if it is filled the old keys stay, which is why secondStep
  // clears the slots after a failure.
  if (pCtx->pAlgCtx[0] != nullptr) return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
  const auto cbSecret = static_cast<std::uint32_t>(sharedKey.length);
  // Every slice is checked before the first context is allocated, so a secret that is too short
  // leaves nothing half built.
  for (int i = 0; i < JWT_QOP_COUNT; ++i) {
    std::uint32_t off = 0, len = 0;
    if (!JWT_INT_KeySlice(*pCtx, i, cbSecret, &off, &len)) {
      return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_INVALID_INPUT);
    }
  }
  const auto* pSecret = static_cast<const unsigned char*>(sharedKey.value);
  for (int i = 0; i < JWT_QOP_COUNT; ++i) {
    const AlgQOP& qop = pCtx->pAlgQopEx[i].legacyQOP;
    std::uint32_t off = 0, len = 0;
    JWT_INT_KeySlice(*pCtx, i, cbSecret, &off, &len);
    // The layer takes its key from the start of what it is given; it is
    // given the rest of the secret, never more.
    const std::uint32_t cbAvailable = cbSecret - off;
    ALG_uint32 status = 0;
    AlgCtx alg = AlgINIT_AllocateContext(&qop, &status);
    if (alg == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, status);
    // Stored before it is keyed, so that on failure the cleanup of pCtx finds and frees it.
    pCtx->pAlgCtx[i] = alg;
    if (!AlgCIPHER_InitializeContext(alg, &qop, pSecret + off, static_cast<ALG_int32>(cbAvailable), &status) ||
        !AlgDIGEST_SetKeyInDigestCtx(alg, &qop, pSecret + off, cbAvailable, &status)) {
      return jwt_result(pMinor, GSS_S_FAILURE, status);
    }
  }
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Builds one qvel context per QOP from its exact slice, on top of the cipher context of the same
// index; JWT_INT_SetAlgCtx must have run.
OM_uint32 JWT_INT_SetQvelSecCtx(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc& sharedKey, OM_uint32* pMinor) {
  const auto cbSecret = static_cast<std::uint32_t>(sharedKey.length);
  auto* pSecret = static_cast<unsigned char*>(sharedKey.value);
  const std::uint32_t caps = JWT_INT_QvelCapabilities(pCtx->peerCapabilities);
  for (int i = 0; i < JWT_QOP_COUNT; ++i) {
    std::uint32_t off = 0, len = 0;
    OM_uint32 minor = JWT_E_INVALID_INPUT;
    OM_uint32 major = GSS_S_FAILURE;
    if (JWT_INT_KeySlice(*pCtx, i, cbSecret, &off, &len)) {
      const qxgss_buffer_desc key{len, pSecret + off};
      major = QvelSecCtx_init_f(JWT_INT_mapper, &minor, pCtx->pAlgCtx[i], &pCtx->pAlgQopEx[i].legacyQOP, &key, caps,
                                &pCtx->pQvelSecCtx[i]);
    }
    if (major != GSS_S_COMPLETE) {
      // One failure removes the whole set, so qopValid does not find some levels usable and others
      // not. The cipher contexts stay for the caller to free.
      for (int j = 0; j < JWT_QOP_COUNT; ++j) QvelSecCtx_delete_f(JWT_INT_mapper, nullptr, &pCtx->pQvelSecCtx[j]);
      return jwt_result(pMinor, GSS_S_NO_CONTEXT, minor);
    }
  }
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Fills the PeerPublicKey field with this side's own key, since that is what it is to the
// receiver. The group is left empty because the server supplied it. The buffer passes to pParams.
OM_uint32 JWT_INT_GetMypublicKey(JwtSecCtx_int_t pCtx, KeyExchageParamsDescStruct* pParams, OM_uint32* pMinor) {
  const std::uint32_t cb = pCtx->cbSharedKeySize;
  auto* p = static_cast<unsigned char*>(std::calloc(cb != 0 ? cb : 1, 1));
  if (p == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_NO_MEMORY);
  ALG_uint32 n = cb, status = 0;
  if (!AlgDH_GetDHKey(pCtx->pAlgDHCtx, ALG_DH_KEY_PUBLIC, p, &n, &status)) {
    std::free(p);
    return jwt_result(pMinor, GSS_S_FAILURE, status);
  }
  std::memset(pParams, 0, sizeof *pParams);
  pParams->KeyExchangeType = DIFFIE_HELLMAN;
  pParams->DHParams.PeerPublicKey = gssp_keystring_desc{n, p};
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Encodes token and log data, then wraps them through JWT_wrap with confidentiality under QOP 0.
// That needs fProtReady and uses up one sequence number.
OM_uint32 JWT_INT_EncryptPayload(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc* pToken,
                                 const qxgss_buffer_desc* pExtLogData, qxgss_buffer_t pEncrypted, OM_uint32* pMinor) {
  if (pToken == nullptr || pToken->value == nullptr || pToken->length == 0 || pEncrypted == nullptr) {
    return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_INVALID_ARGUMENT);
  }
  qxgss_buffer_desc payload{0, nullptr};
  OM_uint32 major = JWT_EncodeEncryptedPayload(pMinor, pToken, pExtLogData, &payload);
  if (major != GSS_S_COMPLETE) return major;
  // The DER payload holds the token in the clear: zeroed once wrapped.
  major = JWT_wrap(pMinor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), 1, 0, &payload, nullptr, pEncrypted);
  gssp_release_secure_buffer(nullptr, &payload);
  if (major != GSS_S_COMPLETE) return major;
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// A minor status other than the two tested leaves the flags at 0; the two values match the base
// flags JWT_inquire_context gives before and after completion.
void JWT_INT_ClientReturns(JwtSecCtx_int_t /*pCtx*/, OM_uint32 minor, OM_uint32* ret_flags, OM_uint32* time_rec) {
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  if (ret_flags == nullptr) return;
  *ret_flags = 0;
  if (minor == JWT_S_CONTINUE_NEEDED) *ret_flags = 0x30u;
  if (minor == JWT_S_SUCCESS) *ret_flags = 0xb0u;
}
