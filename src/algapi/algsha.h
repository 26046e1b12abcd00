// The three digest families (SHA1, SHA256, SHA512) of the algorithm
// layer, each with its HMAC keyed by a slice of the session key.
#pragma once

#include "algapi/alg_types.h"

// Each new context carries its family's word, and later calls refuse a context without it,
// reporting ALG_E_SHA_GUARD.
inline constexpr ALG_uint32 ALG_SHA1_GUARD = 0xabcdef90u;
inline constexpr ALG_uint32 ALG_SHA256_GUARD = 0xabcdef96u;
inline constexpr ALG_uint32 ALG_SHA512_GUARD = 0xabcdef96u;

// P##_SetKeyInDigestCtx must succeed before either HMAC call; plain digests need no key. A context
// holds the scratch result of the call in progress, so two threads must not use one context at the
// same time. The verify calls return 0 for a mismatch as well as for an error, so read the status
// to tell which.
#define ALG_DECLARE_SHA_FAMILY(P)                                                                  \
  void* P##_AllocateDigestContext(ALG_uint32* pStatus);                                            \
  ALG_int32 P##_FreeDigestContext(void* pCtx, ALG_uint32* pStatus);                                \
  ALG_int32 P##_ReturnDigestLength(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);              \
  ALG_int32 P##_GenerateDigest(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);                  \
  ALG_int32 P##_VerifyDigest(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);                    \
  ALG_int32 P##_GenerateHMAC(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);                    \
  ALG_int32 P##_VerifyHMAC(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);                      \
  ALG_int32 P##_SetKeyInDigestCtx(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,       \
                                  ALG_uint32 keyLength, ALG_uint32* pStatus);

ALG_DECLARE_SHA_FAMILY(SHA1)
ALG_DECLARE_SHA_FAMILY(SHA256)
ALG_DECLARE_SHA_FAMILY(SHA512)

#undef ALG_DECLARE_SHA_FAMILY
