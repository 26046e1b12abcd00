// The algorithm layer: the security library's only door to cryptography.
// One-time initialisation, algorithm contexts chosen by an AlgQOP, the
// dispatch of every cipher and digest operation, the cipher-suite table,
// Diffie-Hellman key agreement and random bytes.
#pragma once

#include "algapi/alg_types.h"

// An algorithm context: an AES part and a digest part, either of which
// may be absent. Released with AlgINIT_FreeContext.
struct AlgContextRecord;
using AlgCtx = AlgContextRecord*;

ALG_int32 AlgINIT_InitializeLibrary(ALG_uint32* pStatus);
AlgCtx AlgINIT_AllocateContext(const AlgQOP* pQOP, ALG_uint32* pStatus);
ALG_int32 AlgINIT_FreeContext(AlgCtx ctx, ALG_uint32* pStatus);

ALG_int32 AlgCIPHER_InitializeContext(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                      ALG_int32 keyLength, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_ReturnEncryptedLength(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_GetMaxInputLength(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_GetMaxInputLengthIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_Encrypt(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_EncryptIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_Decrypt(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus);
ALG_int32 AlgCIPHER_DecryptIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus);

ALG_int32 AlgDIGEST_SetKeyInDigestCtx(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                      ALG_uint32 keyLength, ALG_uint32* pStatus);
ALG_int32 AlgDIGEST_ReturnLength(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus);
ALG_int32 AlgDIGEST_Generate(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus);
ALG_int32 AlgDIGEST_Verify(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus);
ALG_int32 AlgDIGEST_GenerateHMAC(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus);
ALG_int32 AlgDIGEST_VerifyHMAC(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus);

// A heap copy of the cipher-suite table (free it with std::free).
ALG_int32 AlgGetCipherSuites(ALG_uint32* pCount, AlgCipherSuites** ppSuites, ALG_uint32* pStatus);
inline constexpr ALG_uint32 ALG_CIPHER_SUITE_COUNT = 17;

ALG_int32 AlgPRNG_Generate(unsigned char* pOut, ALG_uint32 count, ALG_uint32* pStatus);
