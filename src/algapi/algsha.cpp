/*
 * Computes and checks SHA1, SHA256 and SHA512 digests and their HMACs through libcrypto. One
 * template holds the logic, and a macro at the end stamps out the exported functions for each
 * family. A caller allocates a context, sets a key if it wants HMACs, passes requests carrying
 * data and digest buffers, and finally frees the context. Results are computed into the context's
 * own buffer, then copied out or compared. Apart from the allocator, which returns a pointer, the
 * calls return 1 on success and 0 on failure, with the reason in the status word.
 */
#include "algapi/algsha.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "algapi/alg_evp.h"

namespace {

// One family's fixed values: its QOP digest number, libcrypto's name for
// it, its digest length and its guard word.
struct Family {
  ALG_uint32 digest;
  const char* pszName;
  // In bytes. It sizes the context's md array and is the smallest DigestBufferLength a request may
  // give.
  ALG_uint32 length;
  ALG_uint32 guard;
};
// These objects are reference template arguments of Sha, so they need static storage duration;
// being constexpr lets their length serve as an array bound.
constexpr Family kSha1{ALG_DIGEST_SHA1, "SHA1", 20, ALG_SHA1_GUARD};
constexpr Family kSha256{ALG_DIGEST_SHA256, "SHA256", 32, ALG_SHA256_GUARD};
constexpr Family kSha512{ALG_DIGEST_SHA512, "SHA512", 64, ALG_SHA512_GUARD};

// The guard word sits behind md, so its offset depends on the family: 20 for SHA1, 32 for SHA256
// and 64 for SHA512. A context therefore has to go back to the family that allocated it.
template <ALG_uint32 L>
struct AlgSHACtx {
  unsigned char md[L];
  ALG_uint32 version;
  // Room for the largest key setKey accepts, 256 bits; a shorter key leaves the tail zero.
  unsigned char key[32];
  ALG_uint32 keylen;  // bytes; 0 until an HMAC key is set
};

template <const Family& F>
struct Sha {
  using Ctx = AlgSHACtx<F.length>;

  // Reads the guard through the pointer, so a non-null pCtx must point to readable memory with
  // this family's layout. On success the status is left alone; the calling routine sets it when
  // its work is done.
  static Ctx* checked(void* pCtx, ALG_uint32* pStatus) {
    if (!pCtx) {
      alg_INT_SetStatus(pStatus, ALG_E_SHA_NULL);
      return nullptr;
    }
    auto* p = static_cast<Ctx*>(pCtx);
    if (p->version != F.guard) {
      alg_INT_SetStatus(pStatus, ALG_E_SHA_GUARD);
      return nullptr;
    }
    return p;
  }

  // The checks every generate and verify routine makes of its request.
  static Ctx* checkedRequest(void* pCtx, const AlgDigest* pReq, bool bVerify, ALG_uint32* pStatus) {
    Ctx* p = checked(pCtx, pStatus);
    if (!p) return nullptr;
    // The first failing test decides the code. For SHA256 a DigestBufferLength of 20 gives
    // ALG_E_SHA_BUFFER, while a verify with room for 32 bytes but a DigestLength of 20 gives
    // ALG_E_SHA_LENGTH. A null Data pointer is refused even when DataLength is 0.
    ALG_uint32 code = ALG_SUCCESS;
    if (!pReq || !pReq->Data || !pReq->Digest)
      code = ALG_E_SHA_PARAMETER;
    else if (pReq->QOP.iDigest != F.digest)
      code = ALG_E_SHA_QOP;
    else if (pReq->DigestBufferLength < F.length)
      code = ALG_E_SHA_BUFFER;
    else if (bVerify && pReq->DigestLength != F.length)
      code = ALG_E_SHA_LENGTH;
    if (code != ALG_SUCCESS) {
      alg_INT_SetStatus(pStatus, code);
      return nullptr;
    }
    return p;
  }

  static bool digest(Ctx* p, const AlgDigest* pReq) {
    const EVP_MD* pMd = alg_INT_Digest(F.digest);
    // The size output is null because the family already fixes how many bytes land in md.
    return pMd && EVP_Digest(pReq->Data, pReq->DataLength, p->md, nullptr, pMd, nullptr) == 1;
  }

  static bool hmac(Ctx* p, const AlgDigest* pReq) {
    EVP_MAC* pMac = alg_INT_Hmac();
    if (!pMac) return false;
    AlgEvpMacCtx mac(EVP_MAC_CTX_new(pMac));
    if (!mac) return false;
    // A length of 0 makes OpenSSL measure the name with strlen. The const_cast is there because
    // the constructor takes a non-const pointer; the name is only read.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(F.pszName), 0),
        OSSL_PARAM_construct_end()};
    size_t nOut = 0;
    // The && chain stops at the first step that fails. The final test also refuses a MAC whose
    // length is not the family's.
    return EVP_MAC_init(mac.get(), p->key, p->keylen, params) == 1 &&
           EVP_MAC_update(mac.get(), pReq->Data, pReq->DataLength) == 1 &&
           EVP_MAC_final(mac.get(), p->md, &nOut, F.length) == 1 && nOut == F.length;
  }

  static void* allocate(ALG_uint32* pStatus) {
    // The braces zero the whole context, so keylen starts at 0 and the HMAC routines refuse to run
    // until setKey succeeds.
    auto* p = new (std::nothrow) Ctx{};
    if (!p) {
      alg_INT_SetStatus(pStatus, ALG_E_SHA_NO_MEMORY);
      return nullptr;
    }
    p->version = F.guard;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return p;
  }

  static ALG_int32 release(void* pCtx, ALG_uint32* pStatus) {
    Ctx* p = checked(pCtx, pStatus);
    if (!p) return 0;
    // Wipes the key, the last result and the guard before the memory goes back; OPENSSL_cleanse is
    // used because a plain memset before delete may be optimised away. The caller's pointer is
    // dead afterwards.
    OPENSSL_cleanse(p, sizeof *p);
    delete p;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }

  // Needs neither buffers nor a matching QOP in the request, so a caller can learn the length
  // before it allocates the digest buffer.
  static ALG_int32 returnLength(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus) {
    if (!checked(pCtx, pStatus)) return 0;
    if (!pReq) {
      alg_INT_SetStatus(pStatus, ALG_E_SHA_PARAMETER);
      return 0;
    }
    pReq->DigestLength = F.length;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }

  static ALG_int32 generate(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus) {
    Ctx* p = checkedRequest(pCtx, pReq, false, pStatus);
    if (!p) return 0;
    // A failed computation thus leaves zeros, not stale bytes, in the output. Because this happens
    // before Data is read, Digest must not overlap Data.
    std::memset(pReq->Digest, 0, F.length);
    if (!digest(p, pReq)) {
      alg_INT_SetStatus(pStatus, ALG_E_CRYPTO_CONTEXT);
      return 0;
    }
    std::memcpy(pReq->Digest, p->md, F.length);
    pReq->DigestLength = F.length;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }

  static ALG_int32 verify(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus) {
    Ctx* p = checkedRequest(pCtx, pReq, true, pStatus);
    if (!p) return 0;
    if (!digest(p, pReq)) {
      alg_INT_SetStatus(pStatus, ALG_E_CRYPTO_CONTEXT);
      return 0;
    }
    // A mismatch and a failed computation both return 0; only the status tells them apart.
    const bool bEqual = CRYPTO_memcmp(p->md, pReq->Digest, F.length) == 0;
    alg_INT_SetStatus(pStatus, bEqual ? ALG_SUCCESS : ALG_E_SHA_MISMATCH);
    return bEqual ? 1 : 0;
  }

  // Keeps the first iKeySize / 8 bytes of the caller's key. With iKeySize 128 and 32 bytes
  // supplied, bytes 0 to 15 are used; with iKeySize 256 and 16 bytes supplied, the call fails with
  // ALG_E_DIGEST_KEY_BELOW_SIZE. A refused call leaves an earlier key in place.
  static ALG_int32 setKey(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey, ALG_uint32 keyLength,
                          ALG_uint32* pStatus) {
    Ctx* p = checked(pCtx, pStatus);
    if (!p) return 0;
    ALG_uint32 code = ALG_SUCCESS;
    if (!pQOP || !pKey)
      code = ALG_E_SHA_PARAMETER;
    else if (keyLength < 16)
      code = ALG_E_DIGEST_KEY_SHORT;
    else if (pQOP->iKeySize != 128 && pQOP->iKeySize != 192 && pQOP->iKeySize != 256)
      code = ALG_E_DIGEST_KEY_SIZE;
    else if (keyLength < pQOP->iKeySize / 8)
      code = ALG_E_DIGEST_KEY_BELOW_SIZE;
    if (code != ALG_SUCCESS) {
      alg_INT_SetStatus(pStatus, code);
      return 0;
    }
    // Clears all 32 bytes, since going from a 256-bit to a 128-bit key would otherwise leave the
    // old bytes 16 to 31 behind.
    OPENSSL_cleanse(p->key, sizeof p->key);
    p->keylen = pQOP->iKeySize / 8;
    std::memcpy(p->key, pKey, p->keylen);
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }

  static ALG_int32 generateHmac(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus) {
    Ctx* p = checkedRequest(pCtx, pReq, false, pStatus);
    if (!p) return 0;
    // Tested before the output is touched, so a call without a key leaves the caller's Digest
    // buffer as it was.
    if (p->keylen == 0) {
      alg_INT_SetStatus(pStatus, ALG_E_HMAC_NO_KEY);
      return 0;
    }
    std::memset(pReq->Digest, 0, F.length);
    if (!hmac(p, pReq)) {
      alg_INT_SetStatus(pStatus, ALG_E_HMAC_GENERATE);
      return 0;
    }
    std::memcpy(pReq->Digest, p->md, F.length);
    pReq->DigestLength = F.length;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }

  static ALG_int32 verifyHmac(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus) {
    Ctx* p = checkedRequest(pCtx, pReq, true, pStatus);
    if (!p) return 0;
    if (p->keylen == 0) {
      alg_INT_SetStatus(pStatus, ALG_E_HMAC_NO_KEY);
      return 0;
    }
    if (!hmac(p, pReq)) {
      alg_INT_SetStatus(pStatus, ALG_E_HMAC_VERIFY);
      return 0;
    }
    // Compared in constant time: the time taken tells nothing of where
    // a forged MAC first differs.
    const bool bEqual = CRYPTO_memcmp(p->md, pReq->Digest, F.length) == 0;
    alg_INT_SetStatus(pStatus, bEqual ? ALG_SUCCESS : ALG_E_SHA_MISMATCH);
    return bEqual ? 1 : 0;
  }
};

}  // namespace

// P is pasted into the exported names and F picks the template instance: SHA1 with kSha1 yields
// SHA1_GenerateHMAC, which calls Sha<kSha1>::generateHmac.
#define ALG_DEFINE_SHA_FAMILY(P, F)                                                                \
  void* P##_AllocateDigestContext(ALG_uint32* s) { return Sha<F>::allocate(s); }                   \
  ALG_int32 P##_FreeDigestContext(void* c, ALG_uint32* s) { return Sha<F>::release(c, s); }        \
  ALG_int32 P##_ReturnDigestLength(void* c, AlgDigest* r, ALG_uint32* s) {                         \
    return Sha<F>::returnLength(c, r, s);                                                          \
  }                                                                                                \
  ALG_int32 P##_GenerateDigest(void* c, AlgDigest* r, ALG_uint32* s) { return Sha<F>::generate(c, r, s); } \
  ALG_int32 P##_VerifyDigest(void* c, AlgDigest* r, ALG_uint32* s) { return Sha<F>::verify(c, r, s); }     \
  ALG_int32 P##_GenerateHMAC(void* c, AlgDigest* r, ALG_uint32* s) {                               \
    return Sha<F>::generateHmac(c, r, s);                                                          \
  }                                                                                                \
  ALG_int32 P##_VerifyHMAC(void* c, AlgDigest* r, ALG_uint32* s) { return Sha<F>::verifyHmac(c, r, s); } \
  ALG_int32 P##_SetKeyInDigestCtx(void* c, const AlgQOP* q, const unsigned char* k, ALG_uint32 n,  \
                                  ALG_uint32* s) {                                                 \
    return Sha<F>::setKey(c, q, k, n, s);                                                          \
  }

ALG_DEFINE_SHA_FAMILY(SHA1, kSha1)
ALG_DEFINE_SHA_FAMILY(SHA256, kSha256)
ALG_DEFINE_SHA_FAMILY(SHA512, kSha512)

#undef ALG_DEFINE_SHA_FAMILY
