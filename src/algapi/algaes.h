// AES, the layer's one cipher: nine modes behind one encryption and one
// decryption routine, with the layer's IV folding and the PKCS5 padding of
// the stream modes CFB and OFB.
#pragma once

#include "algapi/alg_types.h"

inline constexpr ALG_uint32 ALG_AES_GUARD = 0x7890abcdu;

void* AES_AllocateCipherContext(ALG_uint32* pStatus);
ALG_int32 AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                               ALG_uint32 keyLength, ALG_uint32* pStatus);
ALG_int32 AES_FreeCipherContext(void* pCtx, ALG_uint32* pStatus);
ALG_int32 AES_ReturnLength(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AES_EncryptData(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus);
ALG_int32 AES_DecryptData(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus);

// Folds any IV into one block: shorter ones are zero-extended, bytes past
// the block are added (mod 256) onto byte i mod block size.
void alg_INT_ComputeIV(const AlgCipherIV* pReq, unsigned char* pBlock, ALG_uint32 blockSize);
