// The routine tables behind the layer's dispatch: one entry per algorithm,
// found by its short tag. Filled once by the layer's initialisation and
// only read afterwards.
#pragma once

#include "algapi/alg_types.h"

using pfnAlgAllocate = void* (*)(ALG_uint32* pStatus);
using pfnAlgFree = ALG_int32 (*)(void* pCtx, ALG_uint32* pStatus);
using pfnAlgSetKey = ALG_int32 (*)(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                   ALG_uint32 keyLength, ALG_uint32* pStatus);
using pfnAlgCipherOp = ALG_int32 (*)(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus);
using pfnAlgDigestOp = ALG_int32 (*)(void* pCtx, AlgDigest* pReq, ALG_uint32* pStatus);
using pfnAlgError = void (*)();

// One row per cipher. The context from pfnCipherAllocate is an untyped pointer, so it must go back
// only to functions of the same row, and it needs a key before the operations accept it, as the
// AES context does.
struct CipherFnPtr {
  char szLibraryName[50];
  char szTag[15];
  void* hLibrary;
  pfnAlgAllocate pfnCipherAllocate;
  pfnAlgSetKey pfnCipherInitialze;
  pfnAlgFree pfnCipherFree;
  pfnAlgError pfnCipherError;
  // These four share one signature, so the compiler cannot notice two of them swapped when a row
  // is filled.
  pfnAlgCipherOp pfnCipherGetMaxInputLengthIV;
  pfnAlgCipherOp pfnCipherReturnLengthIV;
  pfnAlgCipherOp pfnCipherEncryptIV;
  pfnAlgCipherOp pfnCipherDecryptIV;
};

// The digest counterpart of CipherFnPtr, with its own member order, so rows of the two cannot be
// filled by one positional list.
struct DigestFnPtr {
  char szLibraryName[50];
  char szTag[15];
  void* hLibrary;
  pfnAlgAllocate pfnDigestAllocate;
  pfnAlgFree pfnDigestFree;
  pfnAlgDigestOp pfnDigestReturnLength;
  pfnAlgDigestOp pfnDigestGenerate;
  pfnAlgDigestOp pfnDigestVerify;
  pfnAlgError pfnDigestError;
  pfnAlgDigestOp pfnDigestGenerateHMAC;
  pfnAlgDigestOp pfnDigestVerifyHMAC;
  // Has the same signature as the cipher's key setter, QOP included.
  pfnAlgSetKey pfnDigestSetKeyInDigestCtx;
};

ALG_int32 alg_INT_LoadAllCipherRoutines();
ALG_int32 alg_INT_LoadAllDigestRoutines();
ALG_int32 alg_INT_UnloadAllCipherRoutines();
ALG_int32 alg_INT_UnloadAllDigestRoutines();
const CipherFnPtr* GetCipherPointer(const char* pszTag);
const DigestFnPtr* GetDigestPointer(const char* pszTag);

// Whether the layer has been initialised (state 3).
bool alg_INT_IsReady();
