// The layer's initialisation, its routine tables, algorithm contexts and
// the dispatch of every cipher and digest operation.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "algapi/alg_evp.h"
#include "algapi/alg_routines.h"
#include "algapi/algaes.h"
#include "algapi/algapi.h"
#include "algapi/algsha.h"

namespace {

// Readers test only for kReady, so the first two states look the same to them: the layer cannot be
// used yet.
enum : int { kNotInitialized = 1, kInitializing = 2, kReady = 3 };

// Read once without the mutex: the release store of 3 publishes the
// routine tables filled before it.
std::atomic<int> iAlgLibInit{kNotInitialized};
// Serialises initialisation only; the dispatch below reads the tables without it.
std::mutex alg_mutex;
// Kept for callers that serialise on it; the layer itself needs no lock
// once initialised.
std::mutex* AlgCryptoLocks = nullptr;

// Unused slots stay zeroed, and an empty tag makes the lookups skip them. Contexts hold pointers
// to these entries, so the arrays must keep their place for the life of the process.
CipherFnPtr GlobalCipherArray[2];
DigestFnPtr GlobalDigestArray[4];

// Takes the array by reference so that N is its real size. At most N - 1 characters are copied,
// which leaves the last byte zero; a longer tag would be cut and no longer match its lookup.
template <size_t N>
void copyTag(char (&szDest)[N], const char* pszTag) {
  std::memset(szDest, 0, N);
  std::strncpy(szDest, pszTag, N - 1);
}

// Returns true when the caller must give up, with the status already set.
bool notReady(ALG_uint32* pStatus) {
  if (alg_INT_IsReady()) return false;
  alg_INT_SetStatus(pStatus, ALG_E_NOT_INITIALIZED);
  return true;
}

}  // namespace

// The record behind an AlgCtx handle.
struct AlgContextRecord {
  // The two contexts are opaque here and are passed back only to routines of the table entry that
  // made them. A part that was not requested has both its context and its table pointer null.
  void* pstCipherCtx;
  void* pstDigestCtx;
  const CipherFnPtr* pfnCipher;
  const DigestFnPtr* pfnDigest;
};

// The acquire load pairs with the release store in AlgINIT_InitializeLibrary: a thread that sees
// kReady also sees the filled tables.
bool alg_INT_IsReady() { return iAlgLibInit.load(std::memory_order_acquire) == kReady; }

// Clearing first leaves the second slot with an empty tag and null routines. Call it before kReady
// is published, since readers take no lock.
ALG_int32 alg_INT_LoadAllCipherRoutines() {
  std::memset(GlobalCipherArray, 0, sizeof GlobalCipherArray);
  CipherFnPtr& aes = GlobalCipherArray[0];
  copyTag(aes.szTag, "AES");
  aes.pfnCipherAllocate = AES_AllocateCipherContext;
  aes.pfnCipherInitialze = AES_InitializeCipher;
  aes.pfnCipherFree = AES_FreeCipherContext;
  aes.pfnCipherGetMaxInputLengthIV = AES_GetMaxInputLength;
  aes.pfnCipherReturnLengthIV = AES_ReturnLength;
  aes.pfnCipherEncryptIV = AES_EncryptData;
  aes.pfnCipherDecryptIV = AES_DecryptData;
  return 1;
}

// Pastes the prefix onto the routine names, so SHA1 yields SHA1_AllocateDigestContext and so on; a
// new digest must define the full set under one prefix. The expansion is several statements ending
// in its own semicolon, so it must not be the body of an unbraced if.
#define ALG_FILL_DIGEST(E, P, TAG)                      \
  copyTag((E).szTag, TAG);                              \
  (E).pfnDigestAllocate = P##_AllocateDigestContext;    \
  (E).pfnDigestFree = P##_FreeDigestContext;            \
  (E).pfnDigestReturnLength = P##_ReturnDigestLength;   \
  (E).pfnDigestGenerate = P##_GenerateDigest;           \
  (E).pfnDigestVerify = P##_VerifyDigest;               \
  (E).pfnDigestGenerateHMAC = P##_GenerateHMAC;         \
  (E).pfnDigestVerifyHMAC = P##_VerifyHMAC;             \
  (E).pfnDigestSetKeyInDigestCtx = P##_SetKeyInDigestCtx;

ALG_int32 alg_INT_LoadAllDigestRoutines() {
  std::memset(GlobalDigestArray, 0, sizeof GlobalDigestArray);
  ALG_FILL_DIGEST(GlobalDigestArray[0], SHA1, "SHA1")
  ALG_FILL_DIGEST(GlobalDigestArray[1], SHA256, "SHA256")
  ALG_FILL_DIGEST(GlobalDigestArray[2], SHA512, "SHA512")
  return 1;
}
#undef ALG_FILL_DIGEST

// Contexts point into this table, so release them first: afterwards their cipher calls end in
// ALG_E_NOT_LOADED, and AlgINIT_FreeContext finds no routine to release the cipher part with.
// iAlgLibInit is not changed here.
ALG_int32 alg_INT_UnloadAllCipherRoutines() {
  std::memset(GlobalCipherArray, 0, sizeof GlobalCipherArray);
  return 1;
}

// The digest counterpart, with the same need to release contexts beforehand.
ALG_int32 alg_INT_UnloadAllDigestRoutines() {
  std::memset(GlobalDigestArray, 0, sizeof GlobalDigestArray);
  return 1;
}

// The match is exact and case-sensitive. The result points into the static table and is not the
// caller's to free; null means an unknown tag, a null tag or an unloaded table.
const CipherFnPtr* GetCipherPointer(const char* pszTag) {
  if (!pszTag) return nullptr;
  for (const CipherFnPtr& e : GlobalCipherArray)
    if (e.szTag[0] && std::strcmp(e.szTag, pszTag) == 0) return &e;
  return nullptr;
}

const DigestFnPtr* GetDigestPointer(const char* pszTag) {
  if (!pszTag) return nullptr;
  for (const DigestFnPtr& e : GlobalDigestArray)
    if (e.szTag[0] && std::strcmp(e.szTag, pszTag) == 0) return &e;
  return nullptr;
}

// May be called repeatedly and from several threads. Once the layer is ready the call returns
// without the mutex; before that, one thread does the work while the others wait.
ALG_int32 AlgINIT_InitializeLibrary(ALG_uint32* pStatus) {
  if (alg_INT_IsReady()) {
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }
  std::lock_guard<std::mutex> lock(alg_mutex);
  // Checked again because another thread may have finished while this one waited. A relaxed load
  // is enough here, as the mutex already orders the two threads.
  if (iAlgLibInit.load(std::memory_order_relaxed) == kReady) {
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }
  iAlgLibInit.store(kInitializing, std::memory_order_relaxed);
  // An existing lock is kept, so callers that hold the pointer never see it replaced.
  if (!AlgCryptoLocks) AlgCryptoLocks = new (std::nothrow) std::mutex();
  if (!AlgCryptoLocks) {
    // Going back to the first state lets a later call try again from the start.
    iAlgLibInit.store(kNotInitialized, std::memory_order_relaxed);
    alg_INT_SetStatus(pStatus, ALG_E_MUTEX);
    return 0;
  }
  alg_INT_LoadAllCipherRoutines();
  alg_INT_LoadAllDigestRoutines();
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  // Fetch libcrypto's objects now rather than on the first message.
  alg_INT_AesCipher(ALG_MODE_CBC, 128);
  // This must stay the last step: moved above the table loading, it would let other threads
  // dispatch through entries still being filled.
  iAlgLibInit.store(kReady, std::memory_order_release);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

// Builds a context with the parts the QOP names. A cipher or digest value not recognised here
// gives no error, only a context without that part; its operations then fail with
// ALG_E_NO_CONTEXT. The key is set later, through AlgCIPHER_InitializeContext or
// AlgDIGEST_SetKeyInDigestCtx.
AlgCtx AlgINIT_AllocateContext(const AlgQOP* pQOP, ALG_uint32* pStatus) {
  if (notReady(pStatus)) return nullptr;
  if (!pQOP) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return nullptr;
  }
  // The braces null all four members, so the paths below can tell an absent part from a present
  // one.
  auto* pRec = new (std::nothrow) AlgContextRecord{};
  if (!pRec) {
    alg_INT_SetStatus(pStatus, ALG_E_NO_MEMORY);
    return nullptr;
  }
  const CipherFnPtr* pCipher = pQOP->iCipher == ALG_CIPHER_AES ? GetCipherPointer("AES") : nullptr;
  const DigestFnPtr* pDigest = nullptr;
  if (pQOP->iDigest == ALG_DIGEST_SHA1)
    pDigest = GetDigestPointer("SHA1");
  else if (pQOP->iDigest == ALG_DIGEST_SHA512)
    pDigest = GetDigestPointer("SHA512");
  else if (pQOP->iDigest == ALG_DIGEST_SHA256)
    pDigest = GetDigestPointer("SHA256");
  if (pCipher && pCipher->pfnCipherAllocate) {
    pRec->pfnCipher = pCipher;
    pRec->pstCipherCtx = pCipher->pfnCipherAllocate(nullptr);
    if (!pRec->pstCipherCtx) {
      delete pRec;
      return nullptr;
    }
  }
  if (pDigest && pDigest->pfnDigestAllocate) {
    pRec->pfnDigest = pDigest;
    pRec->pstDigestCtx = pDigest->pfnDigestAllocate(nullptr);
    if (!pRec->pstDigestCtx) {
      // The record does not release its parts by itself, so the cipher part made just before has
      // to be freed here.
      if (pRec->pstCipherCtx) pRec->pfnCipher->pfnCipherFree(pRec->pstCipherCtx, nullptr);
      delete pRec;
      return nullptr;
    }
  }
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return pRec;
}

ALG_int32 AlgINIT_FreeContext(AlgCtx ctx, ALG_uint32* pStatus) {
  if (notReady(pStatus)) return 0;
  if (!ctx) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  // Each part goes back to the routine set that allocated it, and this must happen before the wipe
  // below clears the pointers.
  if (ctx->pstCipherCtx && ctx->pfnCipher && ctx->pfnCipher->pfnCipherFree)
    ctx->pfnCipher->pfnCipherFree(ctx->pstCipherCtx, nullptr);
  if (ctx->pstDigestCtx && ctx->pfnDigest && ctx->pfnDigest->pfnDigestFree)
    ctx->pfnDigest->pfnDigestFree(ctx->pstDigestCtx, nullptr);
  // After the wipe the freed memory no longer holds pointers to the released parts.
  OPENSSL_cleanse(ctx, sizeof *ctx);
  delete ctx;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

namespace {

// The context's cipher (or digest) entry and routine, or the dispatch
// failure: not initialised, no such part, no such routine.
template <typename Table, typename Routine>
bool partRoutine(AlgCtx ctx, const Table* AlgContextRecord::*pTable, void* AlgContextRecord::*pPartCtx, Routine Table::*pMember,
                 Routine& fn, ALG_uint32* pStatus) {
  if (notReady(pStatus)) return false;
  if (!ctx || !(ctx->*pTable) || !(ctx->*pPartCtx)) {
    alg_INT_SetStatus(pStatus, ALG_E_NO_CONTEXT);
    return false;
  }
  // The pointers to members let one template serve both halves of the record: for encryption
  // pTable selects pfnCipher, pPartCtx selects pstCipherCtx and pMember the routine within the
  // entry. fn is assigned only after the context checks, so callers must not use it when false is
  // returned.
  fn = (ctx->*pTable)->*pMember;
  if (!fn) {
    alg_INT_SetStatus(pStatus, ALG_E_NOT_LOADED);
    return false;
  }
  return true;
}

template <typename Routine>
bool cipherRoutine(AlgCtx ctx, Routine CipherFnPtr::*pMember, Routine& fn, ALG_uint32* pStatus) {
  return partRoutine(ctx, &AlgContextRecord::pfnCipher, &AlgContextRecord::pstCipherCtx, pMember, fn, pStatus);
}

template <typename Routine>
bool digestRoutine(AlgCtx ctx, Routine DigestFnPtr::*pMember, Routine& fn, ALG_uint32* pStatus) {
  return partRoutine(ctx, &AlgContextRecord::pfnDigest, &AlgContextRecord::pstDigestCtx, pMember, fn, pStatus);
}

// Dispatches the two length queries. The request goes on unchecked, even when null, because a
// query need not supply data buffers; the cipher's own routine has to judge it.
ALG_int32 cipherIV(AlgCtx ctx, pfnAlgCipherOp CipherFnPtr::*pMember, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  pfnAlgCipherOp fn = nullptr;
  if (!cipherRoutine(ctx, pMember, fn, pStatus)) return 0;
  return fn(ctx->pstCipherCtx, pReq, pStatus);
}

// The plain forms run the IV routine with a one-byte zero IV (an all-zero
// block) and no tag, and copy back only the length they compute.
AlgCipherIV plainToIV(const AlgCipher& req, unsigned char* pZeroIV) {
  AlgCipherIV iv{};
  iv.PlainData = req.PlainData;
  iv.PlainDataLen = req.PlainDataLen;
  iv.PlainDataBufferLength = req.PlainDataBufferLength;
  iv.CipherData = req.CipherData;
  iv.CipherDataLen = req.CipherDataLen;
  iv.CipherDataBufferLength = req.CipherDataBufferLength;
  iv.QOP = req.QOP;
  iv.IVData = pZeroIV;
  iv.IVLength = 1;
  return iv;
}

// Encryption and decryption both need the two data pointers and a non-empty IV, so even an empty
// message must come with non-null buffers. Tag fields are left to the cipher routine.
ALG_int32 cipherEncryptOrDecrypt(AlgCtx ctx, pfnAlgCipherOp CipherFnPtr::*pMember, AlgCipherIV* pReq,
                                 ALG_uint32* pStatus) {
  pfnAlgCipherOp fn = nullptr;
  if (!cipherRoutine(ctx, pMember, fn, pStatus)) return 0;
  if (!pReq || !pReq->IVData || pReq->IVLength == 0 || !pReq->PlainData || !pReq->CipherData) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  return fn(ctx->pstCipherCtx, pReq, pStatus);
}

}  // namespace

ALG_int32 AlgCIPHER_InitializeContext(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey, ALG_int32 keyLength,
                                      ALG_uint32* pStatus) {
  pfnAlgSetKey fn = nullptr;
  if (!cipherRoutine(ctx, &CipherFnPtr::pfnCipherInitialze, fn, pStatus)) return 0;
  // Tested before the cast, which would turn -1 into 4294967295.
  if (keyLength < 0) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  return fn(ctx->pstCipherCtx, pQOP, pKey, static_cast<ALG_uint32>(keyLength), pStatus);
}

ALG_int32 AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  return cipherIV(ctx, &CipherFnPtr::pfnCipherReturnLengthIV, pReq, pStatus);
}

ALG_int32 AlgCIPHER_GetMaxInputLengthIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  return cipherIV(ctx, &CipherFnPtr::pfnCipherGetMaxInputLengthIV, pReq, pStatus);
}

ALG_int32 AlgCIPHER_EncryptIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  return cipherEncryptOrDecrypt(ctx, &CipherFnPtr::pfnCipherEncryptIV, pReq, pStatus);
}

ALG_int32 AlgCIPHER_DecryptIV(AlgCtx ctx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  return cipherEncryptOrDecrypt(ctx, &CipherFnPtr::pfnCipherDecryptIV, pReq, pStatus);
}

ALG_int32 AlgCIPHER_ReturnEncryptedLength(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus) {
  pfnAlgCipherOp fn = nullptr;
  if (!cipherRoutine(ctx, &CipherFnPtr::pfnCipherReturnLengthIV, fn, pStatus)) return 0;
  if (!pReq) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  unsigned char zero = 0;
  AlgCipherIV iv = plainToIV(*pReq, &zero);
  const ALG_int32 ok = fn(ctx->pstCipherCtx, &iv, pStatus);
  // Copied on success only, so a failed query leaves the caller's length as it was.
  if (ok) pReq->CipherDataLen = iv.CipherDataLen;
  return ok;
}

ALG_int32 AlgCIPHER_GetMaxInputLength(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus) {
  pfnAlgCipherOp fn = nullptr;
  if (!cipherRoutine(ctx, &CipherFnPtr::pfnCipherGetMaxInputLengthIV, fn, pStatus)) return 0;
  if (!pReq) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  unsigned char zero = 0;
  AlgCipherIV iv = plainToIV(*pReq, &zero);
  const ALG_int32 ok = fn(ctx->pstCipherCtx, &iv, pStatus);
  // Copied back whatever the result. If the routine did not touch the field, the caller gets its
  // own value again, since plainToIV carried it in.
  pReq->PlainDataLen = iv.PlainDataLen;
  return ok;
}

namespace {

// Shared body of the two calls without an IV. bEncrypt only chooses which length is reported back;
// the direction itself comes from pMember. A failure leaves both of the caller's lengths
// unchanged, though the output buffer may have been written to.
ALG_int32 plainEncryptOrDecrypt(AlgCtx ctx, pfnAlgCipherOp CipherFnPtr::*pMember, AlgCipher* pReq, bool bEncrypt,
                                ALG_uint32* pStatus) {
  pfnAlgCipherOp fn = nullptr;
  if (!cipherRoutine(ctx, pMember, fn, pStatus)) return 0;
  if (!pReq || !pReq->PlainData || !pReq->CipherData) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  unsigned char zero = 0;
  AlgCipherIV iv = plainToIV(*pReq, &zero);
  // Runs on the local copy, so lengths the routine changes reach the caller only through the
  // assignments below.
  const ALG_int32 ok = fn(ctx->pstCipherCtx, &iv, pStatus);
  // The plain form has nowhere to hand a tag back to.
  std::free(iv.AuthTag);
  if (ok) {
    if (bEncrypt)
      pReq->CipherDataLen = iv.CipherDataLen;
    else
      pReq->PlainDataLen = iv.PlainDataLen;
  }
  return ok;
}

}  // namespace

ALG_int32 AlgCIPHER_Encrypt(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus) {
  return plainEncryptOrDecrypt(ctx, &CipherFnPtr::pfnCipherEncryptIV, pReq, true, pStatus);
}

ALG_int32 AlgCIPHER_Decrypt(AlgCtx ctx, AlgCipher* pReq, ALG_uint32* pStatus) {
  return plainEncryptOrDecrypt(ctx, &CipherFnPtr::pfnCipherDecryptIV, pReq, false, pStatus);
}

// Passes the key through unchecked; its length is already unsigned, so the sign test of the cipher
// variant has no counterpart here.
ALG_int32 AlgDIGEST_SetKeyInDigestCtx(AlgCtx ctx, const AlgQOP* pQOP, const unsigned char* pKey,
                                      ALG_uint32 keyLength, ALG_uint32* pStatus) {
  pfnAlgSetKey fn = nullptr;
  if (!digestRoutine(ctx, &DigestFnPtr::pfnDigestSetKeyInDigestCtx, fn, pStatus)) return 0;
  return fn(ctx->pstDigestCtx, pQOP, pKey, keyLength, pStatus);
}

// Each use defines one public function that differs only in the table member it calls. The request
// is not checked here, so a null one reaches the digest routine.
#define ALG_DIGEST_DISPATCH(NAME, MEMBER)                                      \
  ALG_int32 NAME(AlgCtx ctx, AlgDigest* pReq, ALG_uint32* pStatus) {           \
    pfnAlgDigestOp fn = nullptr;                                               \
    if (!digestRoutine(ctx, &DigestFnPtr::MEMBER, fn, pStatus)) return 0;      \
    return fn(ctx->pstDigestCtx, pReq, pStatus);                               \
  }

ALG_DIGEST_DISPATCH(AlgDIGEST_ReturnLength, pfnDigestReturnLength)
ALG_DIGEST_DISPATCH(AlgDIGEST_Generate, pfnDigestGenerate)
ALG_DIGEST_DISPATCH(AlgDIGEST_Verify, pfnDigestVerify)
ALG_DIGEST_DISPATCH(AlgDIGEST_GenerateHMAC, pfnDigestGenerateHMAC)
ALG_DIGEST_DISPATCH(AlgDIGEST_VerifyHMAC, pfnDigestVerifyHMAC)
#undef ALG_DIGEST_DISPATCH

namespace {

// Fills the property columns of rows that have no property, as for the three digests. The table's
// 17 rows are nine modes, one padding, three key lengths, three digests and one key exchange. When
// adding a row, raise ALG_CIPHER_SUITE_COUNT with it: too many rows do not compile, but too few
// leave zeroed entries at the end.
constexpr ALG_uint32 kNone = 0xFFFFFFFFu;
// {type, value, property type, property value}: 16 confidentiality,
// 17 integrity, 18 key exchange; 19 mode, 20 padding, 21 key length,
// 22 prime length.
constexpr AlgCipherSuites AlgCipherSuiteArray[ALG_CIPHER_SUITE_COUNT] = {
    {16, ALG_CIPHER_AES, 19, ALG_MODE_CBC},     {16, ALG_CIPHER_AES, 19, ALG_MODE_ECB},
    {16, ALG_CIPHER_AES, 19, ALG_MODE_OFB},     {16, ALG_CIPHER_AES, 19, ALG_MODE_CFB},
    {16, ALG_CIPHER_AES, 19, ALG_MODE_GCM},     {16, ALG_CIPHER_AES, 19, ALG_MODE_CCM},
    {16, ALG_CIPHER_AES, 19, ALG_MODE_CTR},     {16, ALG_CIPHER_AES, 19, ALG_MODE_AEADGCM},
    {16, ALG_CIPHER_AES, 19, ALG_MODE_GCM96},   {16, ALG_CIPHER_AES, 20, ALG_PADDING_PKCS5},
    {16, ALG_CIPHER_AES, 21, 128},              {16, ALG_CIPHER_AES, 21, 192},
    {16, ALG_CIPHER_AES, 21, 256},              {17, ALG_DIGEST_SHA1, kNone, kNone},
    {17, ALG_DIGEST_SHA256, kNone, kNone},      {17, ALG_DIGEST_SHA512, kNone, kNone},
    {18, ALG_KEYEXCH_DH, 22, 2048},
};

}  // namespace

// Works before initialisation too, because the table is constant. Both outputs are written only
// once the copy is complete, so a failure leaves them untouched.
ALG_int32 AlgGetCipherSuites(ALG_uint32* pCount, AlgCipherSuites** ppSuites, ALG_uint32* pStatus) {
  if (!pCount || !ppSuites) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  // Each call makes a fresh copy, which the caller may change without affecting the table or other
  // callers.
  auto* p = static_cast<AlgCipherSuites*>(std::malloc(sizeof AlgCipherSuiteArray));
  if (!p) {
    alg_INT_SetStatus(pStatus, ALG_E_NO_MEMORY);
    return 0;
  }
  std::memcpy(p, AlgCipherSuiteArray, sizeof AlgCipherSuiteArray);
  *ppSuites = p;
  *pCount = ALG_CIPHER_SUITE_COUNT;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}
