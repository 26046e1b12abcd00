// Per-message protection: the protection state of one QOP, the legacy wrap
// and MIC tokens with the header as trailer, and the DER wrap token's
// cryptography (its encoding is in qvelcryptoasn1.cpp).
//
// Every received length is checked before anything is subtracted from it
// or any byte is read; every block that held plaintext or key-derived
// bytes is zero-filled before it is freed; no output is handed out on a
// failure.
#include "qvel/qvelcrypto.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "qvel/qvelcrypto_int.h"
#include "qxgss/gsspapi.h"

namespace {

// Room left under the algorithm layer's 32-bit lengths for the digest,
// the header, padding and the DER framing around a message.
constexpr std::uint64_t kMaxMessage = std::numeric_limits<ALG_uint32>::max() - 1024u;
// The framing of a DER wrap token (outer element, message element, header
// element and the MAC and tag headers) that the size limit sets aside.
constexpr std::uint32_t kDerFramingAllowance = 48;
constexpr std::size_t kHdr = QX2_TOKEN_HDR_LEN;

OM_uint32 finish(qvel_status_mapper_f mapper, OM_uint32* pMinor, OM_uint32 status, OM_uint32 major) {
  if (pMinor) *pMinor = mapper ? mapper(static_cast<std::int32_t>(status)) : status;
  return major;
}

// A malloc block that is zero-filled (when it may hold secrets) and freed
// unless handed over.
class Block {
 public:
  Block() = default;
  Block(std::size_t n, bool fSecret) : m_p(static_cast<unsigned char*>(std::malloc(n ? n : 1))), m_n(n), m_fSecret(fSecret) {}
  // Takes over a block allocated elsewhere (the algorithm layer's tag).
  Block(unsigned char* p, std::size_t n, bool fSecret) : m_p(p), m_n(n), m_fSecret(fSecret) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& o) noexcept : m_p(o.m_p), m_n(o.m_n), m_fSecret(o.m_fSecret) { o.m_p = nullptr; }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      reset();
      m_p = o.m_p;
      m_n = o.m_n;
      m_fSecret = o.m_fSecret;
      o.m_p = nullptr;
    }
    return *this;
  }
  ~Block() { reset(); }

  explicit operator bool() const { return m_p != nullptr; }
  unsigned char* get() const { return m_p; }
  std::size_t size() const { return m_n; }
  // Hands the block to the caller's buffer with the length it should show.
  // Secret bytes past that length are zero-filled first.
  void handTo(qxgss_buffer_t pOut, std::size_t nShown) {
    if (m_fSecret && nShown < m_n) OPENSSL_cleanse(m_p + nShown, m_n - nShown);
    pOut->value = m_p;
    pOut->length = nShown;
    m_p = nullptr;
  }

 private:
  void reset() {
    if (!m_p) return;
    if (m_fSecret) OPENSSL_cleanse(m_p, m_n);
    std::free(m_p);
    m_p = nullptr;
  }
  unsigned char* m_p = nullptr;
  std::size_t m_n = 0;
  bool m_fSecret = false;
};

void setEmpty(qxgss_buffer_t p) {
  if (p) *p = {0, nullptr};
}

bool isConfidential(const Qx2TokenHdr* pHdr) { return (QX2_INT_GetFlags(pHdr) & QX2_FLAG_CONFIDENTIAL) != 0; }

bool isTaggedMode(ALG_uint32 mode) {
  return mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM || mode == ALG_MODE_GCM96;
}

// The modes whose tag is their only authentication: no HMAC beside it.
bool isMacFreeMode(ALG_uint32 mode) { return mode == ALG_MODE_AEADGCM || mode == ALG_MODE_GCM96; }

bool hasCap(const QvelSecCtxDescStruct* s, std::uint32_t bit) { return (s->fCapabilities & bit) != 0; }

std::uint32_t digestLength(const QvelSecCtxDescStruct* s) {
  return static_cast<std::uint32_t>(s->WrapDigestBuffer.length);
}

bool bufferUsable(const qxgss_buffer_desc* p) { return p && (p->length == 0 || p->value); }

const unsigned char* bytesOf(const qxgss_buffer_desc* p) { return static_cast<const unsigned char*>(p->value); }

bool headerIs(const Qx2TokenHdr* pHdr, std::uint8_t version, std::uint8_t type) {
  return QX2_INT_GetVersion(pHdr) == version && QX2_INT_GetMsgType(pHdr) == type;
}

// The header's last eight bytes as one number: the sequence number of a V3
// header. Whenever the header is the IV, this number must grow from one
// confidential token to the next, so that no IV is used twice.
std::uint64_t ivSequence(const Qx2TokenHdr* pHdr) { return QX2_INT_GetSequenceNumber(pHdr); }

bool ivFresh(const QvelSecCtxDescStruct* s, const Qx2TokenHdr* pHdr) {
  return !s->fSealedAny || ivSequence(pHdr) > s->ullLastSealedSeq;
}

void markSealed(QvelSecCtxDescStruct* s, const Qx2TokenHdr* pHdr) {
  s->ullLastSealedSeq = ivSequence(pHdr);
  s->fSealedAny = 1;
}

// Digest or HMAC of [p, p+n) into the direction's digest buffer.
// The algorithm layer wants a data pointer even for no bytes.
const unsigned char* nonNull(const unsigned char* p) {
  static const unsigned char kNothing = 0;
  return p ? p : &kNothing;
}

OM_uint32 computeDigest(QvelSecCtxDescStruct* s, bool fSend, bool fHmac, const unsigned char* p, std::size_t n,
                        OM_uint32* pStatus) {
  AlgDigest& req = fSend ? s->WrapDigestCtx : s->UnwrapDigestCtx;
  qxgss_buffer_desc& out = fSend ? s->WrapDigestBuffer : s->UnwrapDigestBuffer;
  req.Data = const_cast<unsigned char*>(nonNull(p));
  req.DataLength = static_cast<ALG_uint32>(n);
  req.Digest = static_cast<unsigned char*>(out.value);
  req.DigestBufferLength = static_cast<ALG_uint32>(out.length);
  req.DigestLength = 0;
  OM_uint32 major = fHmac ? QX2_INT_ComputeHMAC(pStatus, s->pAlgCtx, &req) : QX2_INT_ComputeHash(pStatus, s->pAlgCtx, &req);
  req.Data = nullptr;
  req.Digest = nullptr;
  if (major == GSS_S_COMPLETE && fSend) s->ulLastWrapMacLength = req.DigestLength;
  return major;
}

// Compares the digest or HMAC of [p, p+n) with nExpected bytes at pExpected.
OM_uint32 verifyDigest(QvelSecCtxDescStruct* s, bool fHmac, const unsigned char* p, std::size_t n,
                       const unsigned char* pExpected, std::size_t nExpected, OM_uint32* pStatus) {
  AlgDigest& req = s->UnwrapDigestCtx;
  req.Data = const_cast<unsigned char*>(nonNull(p));
  req.DataLength = static_cast<ALG_uint32>(n);
  req.Digest = const_cast<unsigned char*>(pExpected);
  req.DigestBufferLength = static_cast<ALG_uint32>(nExpected);
  req.DigestLength = static_cast<ALG_uint32>(nExpected);
  OM_uint32 major = fHmac ? QX2_INT_VerifyHMAC(pStatus, s->pAlgCtx, &req) : QX2_INT_VerifyHash(pStatus, s->pAlgCtx, &req);
  req.Data = nullptr;
  req.Digest = nullptr;
  return major;
}

void clearCipher(AlgCipherIV& req) {
  req.PlainData = nullptr;
  req.CipherData = nullptr;
  req.IVData = nullptr;
  req.IVLength = 0;
  req.AuthTag = nullptr;
  req.AuthTagLength = 0;
}

OM_uint32 encryptedLength(QvelSecCtxDescStruct* s, std::size_t nPlain, std::uint32_t* pnCipher, OM_uint32* pStatus) {
  AlgCipherIV& req = s->WrapCipherCtx;
  req.PlainDataLen = static_cast<ALG_uint32>(nPlain);
  OM_uint32 major = QX2_INT_ReturnEncryptedLength(pStatus, s->pAlgCtx, &req);
  if (major == GSS_S_COMPLETE) *pnCipher = req.CipherDataLen;
  return major;
}

// The header as IV (it is copied into NonZeroIV), or the all-zero IV of
// peers without V3 headers: one zero byte, which folds to a zero block.
const unsigned char* ivFor(QvelSecCtxDescStruct* s, const Qx2TokenHdr* pHdr, std::uint32_t* pnIv) {
  static const unsigned char kZero = 0;
  if (!pHdr) {
    *pnIv = 1;
    return &kZero;
  }
  std::memcpy(s->NonZeroIV.value, pHdr->DoNotUse, kHdr);
  *pnIv = kHdr;
  return static_cast<const unsigned char*>(s->NonZeroIV.value);
}

// Encrypts [pPlain, +nPlain) into pOut (room nRoom); hands out the tag the
// algorithm layer made, if any, through pTag.
OM_uint32 encrypt(QvelSecCtxDescStruct* s, const Qx2TokenHdr* pIvHdr, unsigned char* pPlain, std::size_t nPlain,
                  unsigned char* pOut, std::size_t nRoom, std::uint32_t* pnOut, Block* pTag, OM_uint32* pStatus) {
  AlgCipherIV& req = s->WrapCipherCtx;
  std::uint32_t nIv = 0;
  req.IVData = const_cast<unsigned char*>(ivFor(s, pIvHdr, &nIv));
  req.IVLength = nIv;
  req.PlainData = pPlain;
  req.PlainDataLen = static_cast<ALG_uint32>(nPlain);
  req.PlainDataBufferLength = static_cast<ALG_uint32>(nPlain);
  req.CipherData = pOut;
  req.CipherDataLen = 0;
  req.CipherDataBufferLength = static_cast<ALG_uint32>(nRoom);
  req.AuthTag = nullptr;
  req.AuthTagLength = 0;
  OM_uint32 major = QX2_INT_Encrypt(pStatus, s->pAlgCtx, &req);
  if (major == GSS_S_COMPLETE) {
    *pnOut = req.CipherDataLen;
    if (req.AuthTag) *pTag = Block(req.AuthTag, req.AuthTagLength, false);
  } else if (req.AuthTag) {
    std::free(req.AuthTag);
  }
  clearCipher(req);
  return major;
}

// Decrypts [pCipher, +nCipher) into a fresh secret block sized by the
// plaintext bound; *pnPlain receives the plaintext length.
OM_uint32 decrypt(QvelSecCtxDescStruct* s, const Qx2TokenHdr* pIvHdr, const unsigned char* pCipher,
                  std::size_t nCipher, const qxgss_buffer_desc* pTag, Block* pPlain, std::uint32_t* pnPlain,
                  OM_uint32* pStatus) {
  AlgCipherIV& req = s->UnwrapCipherCtx;
  req.CipherData = const_cast<unsigned char*>(pCipher);
  req.CipherDataLen = static_cast<ALG_uint32>(nCipher);
  req.CipherDataBufferLength = static_cast<ALG_uint32>(nCipher);
  OM_uint32 major = QX2_INT_GetMaxInputLength(pStatus, s->pAlgCtx, &req);
  if (major != GSS_S_COMPLETE) {
    clearCipher(req);
    return major;
  }
  Block plain(req.PlainDataLen, true);
  if (!plain) {
    clearCipher(req);
    if (pStatus) *pStatus = QVEL_NO_MEMORY;
    return GSS_S_FAILURE;
  }
  std::uint32_t nIv = 0;
  req.IVData = const_cast<unsigned char*>(ivFor(s, pIvHdr, &nIv));
  req.IVLength = nIv;
  req.PlainData = plain.get();
  req.PlainDataBufferLength = req.PlainDataLen;
  req.AuthTag = pTag ? static_cast<unsigned char*>(pTag->value) : nullptr;
  req.AuthTagLength = pTag ? static_cast<ALG_uint32>(pTag->length) : 0;
  major = QX2_INT_Decrypt(pStatus, s->pAlgCtx, &req);
  if (major == GSS_S_COMPLETE) {
    *pnPlain = req.PlainDataLen;
    *pPlain = std::move(plain);
  }
  clearCipher(req);
  return major;
}

void releaseState(QvelSecCtxDescStruct* s) {
  if (!s) return;
  OM_uint32 ignored = 0;
  gssp_release_secure_buffer(&ignored, &s->HashSecretKeyBuffer);
  gssp_release_secure_buffer(&ignored, &s->WrapDigestBuffer);
  gssp_release_secure_buffer(&ignored, &s->UnwrapDigestBuffer);
  gssp_release_secure_buffer(&ignored, &s->NonZeroIV);
  OPENSSL_cleanse(s, sizeof *s);
  std::free(s);
}

bool allocateBuffer(qxgss_buffer_desc* p, std::size_t n) {
  p->value = std::calloc(1, n);
  p->length = p->value ? n : 0;
  return p->value != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

OM_uint32 QvelSecCtx_init_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, AlgCtx pAlgCtx, const AlgQOP* pQOP,
                            const qxgss_buffer_desc* pSecretKey, std::uint32_t fCapabilities,
                            QvelSecCtx_t* pSecCtx) {
  if (!pSecCtx) return finish(mapper, pMinor, QVEL_MEMORY_INACCESSIBLE, GSS_S_CALL_INACCESSIBLE_WRITE);
  if (!pAlgCtx || !pQOP || !pSecretKey || (pSecretKey->length && !pSecretKey->value))
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  auto* s = static_cast<QvelSecCtxDescStruct*>(std::calloc(1, sizeof(QvelSecCtxDescStruct)));
  *pSecCtx = s;
  if (!s) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  auto fail = [&](OM_uint32 status) {
    releaseState(s);
    *pSecCtx = nullptr;
    return finish(mapper, pMinor, status, GSS_S_FAILURE);
  };
  AlgDigest sizing{};
  sizing.QOP = *pQOP;
  ALG_uint32 alg = 0;
  if (!AlgDIGEST_ReturnLength(pAlgCtx, &sizing, &alg)) return fail(alg);
  const std::uint32_t L = sizing.DigestLength;
  if (fCapabilities & QX2_CAP_V3_HEADERS) {
    if (!allocateBuffer(&s->HashSecretKeyBuffer, L)) return fail(QVEL_NO_MEMORY);
    AlgDigest req{};
    req.QOP = *pQOP;
    req.Data = static_cast<unsigned char*>(pSecretKey->value);
    req.DataLength = static_cast<ALG_uint32>(pSecretKey->length);
    req.Digest = static_cast<unsigned char*>(s->HashSecretKeyBuffer.value);
    req.DigestBufferLength = L;
    if (!AlgDIGEST_Generate(pAlgCtx, &req, &alg)) return fail(alg);
  }
  if (!allocateBuffer(&s->WrapDigestBuffer, L) || !allocateBuffer(&s->UnwrapDigestBuffer, L) ||
      !allocateBuffer(&s->NonZeroIV, kHdr))
    return fail(QVEL_NO_MEMORY);
  s->fCapabilities = fCapabilities;
  s->pAlgCtx = pAlgCtx;
  s->WrapDigestCtx.QOP = s->UnwrapDigestCtx.QOP = *pQOP;
  s->WrapCipherCtx.QOP = s->UnwrapCipherCtx.QOP = *pQOP;
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 QvelSecCtx_delete_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t* pSecCtx) {
  if (pSecCtx && *pSecCtx) {
    releaseState(*pSecCtx);
    *pSecCtx = nullptr;
  }
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

// ---------------------------------------------------------------------------
// Legacy tokens

OM_uint32 qvel_generic_wrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                              const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput) {
  if (!s || !bufferUsable(pInput) || !pHdr || !pOutput) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (pInput->length > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const std::size_t M = pInput->length;
  const std::size_t L = digestLength(s);
  const bool fConf = isConfidential(pHdr);
  // The trailer forms carry no authentication tag, and the tagged modes
  // cannot be opened without one (the all-zero IV of peers without V3
  // headers would moreover repeat their nonce on every message).
  if (fConf && isTaggedMode(s->WrapCipherCtx.QOP.iMode))
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = GSS_S_COMPLETE;

  if (hasCap(s, QX2_CAP_V3_HEADERS) && !fConf) {
    // message || D(message || H || hdr) || hdr
    Block out(M + L + kHdr, false);
    if (!out) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(M + L + kHdr));
    if (M) std::memcpy(out.get(), pInput->value, M);
    std::memcpy(out.get() + M, s->HashSecretKeyBuffer.value, L);
    std::memcpy(out.get() + M + L, pHdr->DoNotUse, kHdr);
    major = computeDigest(s, true, false, out.get(), out.size(), &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    std::memcpy(out.get() + M, s->WrapDigestBuffer.value, L);
    out.handTo(pOutput, out.size());
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }
  if (!fConf) {
    // message || D(message) || hdr
    Block out(M + L + kHdr, false);
    if (!out) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    major = computeDigest(s, true, false, bytesOf(pInput), M, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(M + L + kHdr));
    if (M) std::memcpy(out.get(), pInput->value, M);
    std::memcpy(out.get() + M, s->WrapDigestBuffer.value, L);
    std::memcpy(out.get() + M + L, pHdr->DoNotUse, kHdr);
    out.handTo(pOutput, out.size());
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }

  // Confidential: the plaintext is message || H || hdr with V3 headers
  // (its digest then written over H, the header as IV), message ||
  // D(message) without them (all-zero IV). It is laid out in the output
  // block and enciphered in place; the trailer follows the ciphertext.
  const bool fV3 = hasCap(s, QX2_CAP_V3_HEADERS);
  const std::size_t nPlain = M + L + (fV3 ? kHdr : 0);
  std::uint32_t C = 0;
  major = encryptedLength(s, nPlain, &C, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  if (C < nPlain) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (fV3) {
    QX2_INT_SetMsgLength(pHdr, C);
    if (!ivFresh(s, pHdr)) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  }
  Block out(std::size_t{C} + kHdr, true);
  if (!out) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  if (M) std::memcpy(out.get(), pInput->value, M);
  if (fV3) {
    std::memcpy(out.get() + M, s->HashSecretKeyBuffer.value, L);
    std::memcpy(out.get() + M + L, pHdr->DoNotUse, kHdr);
    major = computeDigest(s, true, false, out.get(), nPlain, &status);
  } else {
    major = computeDigest(s, true, false, bytesOf(pInput), M, &status);
  }
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  std::memcpy(out.get() + M, s->WrapDigestBuffer.value, L);
  std::uint32_t nOut = 0;
  Block tag;
  major = encrypt(s, fV3 ? pHdr : nullptr, out.get(), nPlain, out.get(), C, &nOut, &tag, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  if (fV3) markSealed(s, pHdr);
  if (nOut != C) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (!fV3) QX2_INT_SetMsgLength(pHdr, C);
  std::memcpy(out.get() + C, pHdr->DoNotUse, kHdr);
  out.handTo(pOutput, out.size());
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 qvel_generic_unwrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                const qxgss_buffer_desc* pToken, const Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput) {
  if (!s || !bufferUsable(pToken) || !pHdr || !pOutput) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const bool fV3 = hasCap(s, QX2_CAP_V3_HEADERS);
  if (fV3 ? !headerIs(pHdr, 3, QX2_MSG_WRAP_V3) : !headerIs(pHdr, 1, QX2_MSG_WRAP_V1))
    return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  const std::size_t T = pToken->length;
  const std::size_t L = digestLength(s);
  // Every length is checked before anything is subtracted from it.
  if (T < kHdr + L || QX2_INT_GetMsgLength(pHdr) > T) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  if (T > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const unsigned char* p = bytesOf(pToken);
  const bool fConf = isConfidential(pHdr);
  if (fConf && isTaggedMode(s->UnwrapCipherCtx.QOP.iMode))
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = GSS_S_COMPLETE;
  auto digestFailed = [&]() {
    return finish(mapper, pMinor, status, major == GSS_S_BAD_SIG ? GSS_S_FAILURE : major);
  };

  if (fV3 && fConf) {
    Block plain;
    std::uint32_t P = 0;
    major = decrypt(s, pHdr, p, T - kHdr, nullptr, &plain, &P, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    if (P < L + kHdr) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
    unsigned char* pPlain = plain.get();
    if (CRYPTO_memcmp(pPlain + P - kHdr, pHdr->DoNotUse, kHdr) != 0)
      return finish(mapper, pMinor, QVEL_MIC_ERROR, GSS_S_FAILURE);
    // The received digest is set aside and H put in its place.
    unsigned char* pDigest = pPlain + P - kHdr - L;
    std::memcpy(s->UnwrapDigestBuffer.value, pDigest, L);
    std::memcpy(pDigest, s->HashSecretKeyBuffer.value, L);
    major = verifyDigest(s, false, pPlain, P, static_cast<unsigned char*>(s->UnwrapDigestBuffer.value), L, &status);
    if (major != GSS_S_COMPLETE) return digestFailed();
    plain.handTo(pOutput, P - L - kHdr);
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }
  if (fV3) {
    const std::size_t pos = T - L - kHdr;
    Block copy(T, true);
    if (!copy) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    std::memcpy(copy.get(), p, T);
    std::memcpy(copy.get() + pos, s->HashSecretKeyBuffer.value, L);
    major = verifyDigest(s, false, copy.get(), T, p + pos, L, &status);
    if (major != GSS_S_COMPLETE) return digestFailed();
    copy.handTo(pOutput, pos);
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }
  if (fConf) {
    Block plain;
    std::uint32_t P = 0;
    major = decrypt(s, nullptr, p, T - kHdr, nullptr, &plain, &P, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    if (P < L) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
    major = verifyDigest(s, false, plain.get(), P - L, plain.get() + P - L, L, &status);
    if (major != GSS_S_COMPLETE) return digestFailed();
    plain.handTo(pOutput, P - L);
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }
  const std::size_t M = T - L - kHdr;
  major = verifyDigest(s, false, p, M, p + M, L, &status);
  if (major != GSS_S_COMPLETE) return digestFailed();
  Block out(M, false);
  if (!out) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  if (M) std::memcpy(out.get(), p, M);
  out.handTo(pOutput, M);
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

namespace {

// The MIC value of message: HMAC(message || hdr) with V3 headers and the
// DER wrap token, D(message || H || hdr) with V3 headers only, D(message)
// otherwise. fSend picks the direction whose requests are used; the
// value lands in that direction's digest buffer (verification compares).
OM_uint32 micValue(QvelSecCtxDescStruct* s, bool fSend, const qxgss_buffer_desc* pMessage, const Qx2TokenHdr* pHdr,
                   const unsigned char* pExpected, OM_uint32* pStatus) {
  const std::size_t M = pMessage->length;
  const std::size_t L = digestLength(s);
  const bool fHmac = hasCap(s, QX2_CAP_V3_HEADERS) && hasCap(s, QX2_CAP_DER_WRAP);
  Block scratch;
  const unsigned char* pData = bytesOf(pMessage);
  std::size_t nData = M;
  if (hasCap(s, QX2_CAP_V3_HEADERS)) {
    const std::size_t nH = fHmac ? 0 : L;
    scratch = Block(M + nH + kHdr, true);
    if (!scratch) {
      if (pStatus) *pStatus = QVEL_NO_MEMORY;
      return GSS_S_FAILURE;
    }
    if (M) std::memcpy(scratch.get(), pMessage->value, M);
    if (nH) std::memcpy(scratch.get() + M, s->HashSecretKeyBuffer.value, nH);
    std::memcpy(scratch.get() + M + nH, pHdr->DoNotUse, kHdr);
    pData = scratch.get();
    nData = scratch.size();
  }
  if (fSend) return computeDigest(s, true, fHmac, pData, nData, pStatus);
  return verifyDigest(s, fHmac, pData, nData, pExpected, L, pStatus);
}

}  // namespace

OM_uint32 qvel_generic_getmic_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                const qxgss_buffer_desc* pMessage, Qx2TokenHdr* pHdr, qxgss_buffer_t pToken) {
  if (!s || !bufferUsable(pMessage) || !pHdr || !pToken) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (pMessage->length > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const std::size_t L = digestLength(s);
  QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(L));
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = micValue(s, true, pMessage, pHdr, nullptr, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  Block out(L + kHdr, false);
  if (!out) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  std::memcpy(out.get(), s->WrapDigestBuffer.value, L);
  std::memcpy(out.get() + L, pHdr->DoNotUse, kHdr);
  out.handTo(pToken, out.size());
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 qvel_generic_verifymic_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                   const qxgss_buffer_desc* pMessage, const qxgss_buffer_desc* pMic,
                                   const Qx2TokenHdr* pHdr) {
  if (!s || !bufferUsable(pMessage) || !bufferUsable(pMic) || !pHdr)
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (pMessage->length > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const bool fV3 = hasCap(s, QX2_CAP_V3_HEADERS);
  if (fV3 ? !headerIs(pHdr, 3, QX2_MSG_MIC_V3) : !headerIs(pHdr, 1, QX2_MSG_MIC_V1))
    return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  const std::size_t L = digestLength(s);
  // A MIC token is the value and the trailer, nothing more.
  if (pMic->length != L || QX2_INT_GetMsgLength(pHdr) > L + kHdr)
    return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = micValue(s, false, pMessage, pHdr, bytesOf(pMic), &status);
  return finish(mapper, pMinor, status, major);
}

OM_uint32 qvel_generic_wrap_size_limit_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                         std::int32_t conf_req_flag, std::uint32_t req_output_size,
                                         std::uint32_t* pMaxInput) {
  if (!s || !pMaxInput) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  std::uint32_t R = req_output_size < kHdr ? 0 : req_output_size - static_cast<std::uint32_t>(kHdr);
  if (hasCap(s, QX2_CAP_DER_WRAP)) R = R < kDerFramingAllowance ? 0 : R - kDerFramingAllowance;
  if (conf_req_flag) {
    AlgCipherIV& req = s->WrapCipherCtx;
    req.CipherDataLen = R;
    OM_uint32 status = QVEL_SUCCESS;
    OM_uint32 major = QX2_INT_GetMaxInputLength(&status, s->pAlgCtx, &req);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    std::uint32_t P = req.PlainDataLen;
    // The bound that sizes a decryption is not the largest plaintext that
    // enciphers within R bytes in the padded modes (CBC and ECB add 1 to
    // 16 bytes): step down to the last whole block less its pad byte, so
    // that a token wrapped at the limit never exceeds the size asked for.
    std::uint32_t C = 0;
    major = encryptedLength(s, P, &C, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    if (C > R) {
      P = R < 16 ? 0 : (R & ~15u) - 1;
      major = encryptedLength(s, P, &C, &status);
      if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
      if (C > R) P = 0;
    }
    R = P < kHdr ? 0 : P - static_cast<std::uint32_t>(kHdr);
  }
  const std::uint32_t L = digestLength(s);
  *pMaxInput = R > L ? R - L : 0;
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

// ---------------------------------------------------------------------------
// DER wrap token

OM_uint32 qvel_generic_new_wrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                  const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pTag,
                                  qxgss_buffer_t pMac, qxgss_buffer_t pOutput) {
  if (!s || !bufferUsable(pInput) || !pHdr || !pTag || !pMac || !pOutput)
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (pInput->length > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const std::size_t M = pInput->length;
  const std::size_t L = digestLength(s);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = GSS_S_COMPLETE;
  const bool fConf = isConfidential(pHdr);
  if (!fConf) {
    // message || hdr, HMAC'd; the message goes out in clear.
    Block scratch(M + kHdr, false);
    if (!scratch) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    if (M) std::memcpy(scratch.get(), pInput->value, M);
    QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(L + M + kHdr));
    std::memcpy(scratch.get() + M, pHdr->DoNotUse, kHdr);
    major = computeDigest(s, true, true, scratch.get(), scratch.size(), &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    Block mac(L, false);
    if (!mac) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    std::memcpy(mac.get(), s->WrapDigestBuffer.value, L);
    mac.handTo(pMac, L);
    scratch.handTo(pOutput, M);
    setEmpty(pTag);
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }

  const ALG_uint32 mode = s->WrapCipherCtx.QOP.iMode;
  std::uint32_t C = 0;
  major = encryptedLength(s, M + kHdr, &C, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  if (C < M + kHdr) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const std::uint64_t declared = std::uint64_t{s->ulLastWrapMacLength} + C + kHdr;
  QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(declared));
  if (!ivFresh(s, pHdr)) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  // message || hdr, enciphered in place: the block that goes out never
  // holds a second copy of the plaintext, and is zero-filled if it fails.
  Block cipher(C, true);
  if (!cipher) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  if (M) std::memcpy(cipher.get(), pInput->value, M);
  std::memcpy(cipher.get() + M, pHdr->DoNotUse, kHdr);
  std::uint32_t nOut = 0;
  Block tag;
  major = encrypt(s, pHdr, cipher.get(), M + kHdr, cipher.get(), C, &nOut, &tag, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  markSealed(s, pHdr);
  if (nOut != C) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  Block mac;
  if (!isMacFreeMode(mode)) {
    major = computeDigest(s, true, true, cipher.get(), C, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    mac = Block(L, false);
    if (!mac) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    std::memcpy(mac.get(), s->WrapDigestBuffer.value, L);
  }
  if (mac) mac.handTo(pMac, L);
  else setEmpty(pMac);
  if (tag) tag.handTo(pTag, tag.size());
  else setEmpty(pTag);
  cipher.handTo(pOutput, C);
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 qvel_generic_seal_der_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                  const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pToken) {
  if (!s || !bufferUsable(pInput) || !pHdr || !pToken) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  if (pInput->length > kMaxMessage) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const std::size_t M = pInput->length;
  const std::size_t L = digestLength(s);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = GSS_S_COMPLETE;
  const bool fConf = isConfidential(pHdr);
  const ALG_uint32 mode = s->WrapCipherCtx.QOP.iMode;

  // The message element's length, and which of MAC and tag follow it:
  // what new_wrap would hand out.
  std::uint32_t C = static_cast<std::uint32_t>(M);
  if (fConf) {
    major = encryptedLength(s, M + kHdr, &C, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    if (C < M + kHdr) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
    const std::uint64_t declared = std::uint64_t{s->ulLastWrapMacLength} + C + kHdr;
    QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(declared));
    if (!ivFresh(s, pHdr)) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  } else {
    QX2_INT_SetMsgLength(pHdr, static_cast<std::uint32_t>(L + M + kHdr));
  }
  const std::size_t nMac = !fConf || !isMacFreeMode(mode) ? L : 0;
  constexpr std::size_t kTagLength = 16;
  const std::size_t nTag = fConf && isTaggedMode(mode) ? kTagLength : 0;
  std::uint64_t nTotal = 0, nAt = 0;
  if (Qvel_ASN1_SizeWrapToken(pHdr, C, nMac, nTag, &nTotal, &nAt) != QXGSS_MINOR_SUCCESS ||
      nTotal > kMaxMessage + 1024u)
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  // The header element behind the message is wider than the 16 header
  // bytes, so message || hdr can be laid out where the token carries the
  // message; the cipher then works in place and the MAC reads it there.
  // The block is zero-filled if anything fails while it holds plaintext.
  Block token(static_cast<std::size_t>(nTotal), fConf);
  if (!token) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
  if (nAt + M + kHdr > nTotal) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  unsigned char* pMsg = token.get() + nAt;
  if (M) std::memcpy(pMsg, pInput->value, M);
  std::memcpy(pMsg + M, pHdr->DoNotUse, kHdr);
  Block tag;
  if (fConf) {
    std::uint32_t nOut = 0;
    major = encrypt(s, pHdr, pMsg, M + kHdr, pMsg, C, &nOut, &tag, &status);
    if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
    markSealed(s, pHdr);
    if (nOut != C || tag.size() != nTag || (nTag && !tag)) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
    if (nMac) major = computeDigest(s, true, true, pMsg, C, &status);
  } else {
    // The MAC covers message || hdr; the message goes out in clear.
    major = computeDigest(s, true, true, pMsg, M + kHdr, &status);
  }
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  const qxgss_buffer_desc mac{nMac, nMac ? s->WrapDigestBuffer.value : nullptr};
  const qxgss_buffer_desc tagView{nTag, nTag ? tag.get() : nullptr};
  qxgss_buffer_desc whole{static_cast<std::size_t>(nTotal), token.get()};
  if (Qvel_ASN1_WriteWrapTokenAround(pHdr, C, &mac, &tagView, &whole) != QXGSS_MINOR_SUCCESS)
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  token.handTo(pToken, static_cast<std::size_t>(nTotal));
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 qvel_generic_new_unwrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t s,
                                    const qxgss_buffer_desc* pMessage, const Qx2TokenHdr* pHdr,
                                    const qxgss_buffer_desc* pTag, const qxgss_buffer_desc* pMac,
                                    qxgss_buffer_t pOutput) {
  if (!s || !bufferUsable(pMessage) || !pHdr || !pOutput) return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  const qxgss_buffer_desc* pUseTag = pTag && pTag->value && pTag->length ? pTag : nullptr;
  const bool fMac = pMac && pMac->value && pMac->length;
  if (!headerIs(pHdr, 3, QX2_MSG_WRAP_V3)) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  const std::size_t M = pMessage->length;
  const std::size_t L = digestLength(s);
  if (M > kMaxMessage || (fMac && pMac->length > kMaxMessage))
    return finish(mapper, pMinor, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  // The declared length covers at most a MAC, the message and the header.
  if (QX2_INT_GetMsgLength(pHdr) > L + M + kHdr) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  OM_uint32 status = QVEL_SUCCESS;
  OM_uint32 major = GSS_S_COMPLETE;
  auto macFailed = [&]() { return finish(mapper, pMinor, status, major == GSS_S_BAD_SIG ? GSS_S_FAILURE : major); };

  if (!isConfidential(pHdr)) {
    if (!fMac) return finish(mapper, pMinor, QVEL_TOKEN_UNEXPECTED, GSS_S_FAILURE);
    Block scratch(M + kHdr, false);
    if (!scratch) return finish(mapper, pMinor, QVEL_NO_MEMORY, GSS_S_FAILURE);
    if (M) std::memcpy(scratch.get(), pMessage->value, M);
    std::memcpy(scratch.get() + M, pHdr->DoNotUse, kHdr);
    major = verifyDigest(s, true, scratch.get(), scratch.size(), bytesOf(pMac), pMac->length, &status);
    if (major != GSS_S_COMPLETE) return macFailed();
    scratch.handTo(pOutput, M);
    return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
  }

  if (!isMacFreeMode(s->UnwrapCipherCtx.QOP.iMode)) {
    if (!fMac) return finish(mapper, pMinor, QVEL_TOKEN_UNEXPECTED, GSS_S_FAILURE);
    major = verifyDigest(s, true, bytesOf(pMessage), M, bytesOf(pMac), pMac->length, &status);
    if (major != GSS_S_COMPLETE) return macFailed();
  }
  // No mode's plaintext is longer than its ciphertext: a ciphertext too
  // short for the header copy is refused before it is deciphered.
  if (M < kHdr) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  Block plain;
  std::uint32_t P = 0;
  major = decrypt(s, pHdr, bytesOf(pMessage), M, pUseTag, &plain, &P, &status);
  if (major != GSS_S_COMPLETE) return finish(mapper, pMinor, status, major);
  if (P < kHdr) return finish(mapper, pMinor, QVEL_HEADER_NOT_PROPER, GSS_S_FAILURE);
  if (CRYPTO_memcmp(plain.get() + P - kHdr, pHdr->DoNotUse, kHdr) != 0)
    return finish(mapper, pMinor, QVEL_MIC_ERROR, GSS_S_FAILURE);
  plain.handTo(pOutput, P - kHdr);
  return finish(mapper, pMinor, QVEL_SUCCESS, GSS_S_COMPLETE);
}
