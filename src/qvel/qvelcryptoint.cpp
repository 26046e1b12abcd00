// The cipher and digest steps of the protection layer: thin adapters from
// the algorithm layer's 1/0 results to major statuses, with the output
// allocation that the callers leave to them.
#include <openssl/crypto.h>

#include <cstdlib>

#include "qvel/qvel_status.h"
#include "qvel/qvelcrypto_int.h"

namespace {

// Carries encryption, decryption, digest and verification requests to the algorithm layer and
// turns its 1/0 results into GSS major statuses, with the detailed code in *pStatus when that
// pointer is given. Entry points refuse a null request before anything else. When a request has no
// output buffer, the producing paths ask the algorithm layer for the size, allocate it and leave
// the buffer in the request. On success the caller owns that buffer and releases it with free; on
// failure it is freed here and the request's pointer and buffer length are reset, while a caller's
// own buffer is left in place.
OM_uint32 done(OM_uint32* pStatus, OM_uint32 status, OM_uint32 major) {
  if (pStatus) *pStatus = status;
  return major;
}

OM_uint32 ok(OM_uint32* pStatus) { return done(pStatus, QVEL_SUCCESS, GSS_S_COMPLETE); }

unsigned char* allocate(std::size_t n) {
  // Never zero bytes: a null result must mean no memory.
  return static_cast<unsigned char*>(std::malloc(n ? n : 1));
}

using CipherOp = ALG_int32 (*)(AlgCtx, AlgCipherIV*, ALG_uint32*);
using DigestOp = ALG_int32 (*)(AlgCtx, AlgDigest*, ALG_uint32*);

// Shared body of the plain and keyed digest calls; op is the one step in which they differ. pOwned
// stays null when the caller brought a buffer, and that is how the failure path knows whether
// there is something to free.
OM_uint32 runDigest(DigestOp op, OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  unsigned char* pOwned = nullptr;
  if (!pReq->Digest) {
    // The length query runs on a copy, so its result does not reach the caller's request unless
    // the allocation succeeds too.
    AlgDigest sizing = *pReq;
    if (!AlgDIGEST_ReturnLength(pAlgCtx, &sizing, &alg)) return done(pStatus, alg, GSS_S_FAILURE);
    pOwned = allocate(sizing.DigestLength);
    if (!pOwned) return done(pStatus, QVEL_NO_MEMORY, GSS_S_FAILURE);
    pReq->Digest = pOwned;
    pReq->DigestBufferLength = sizing.DigestLength;
  }
  if (!op(pAlgCtx, pReq, &alg)) {
    if (pOwned) {
      std::free(pOwned);
      pReq->Digest = nullptr;
      pReq->DigestBufferLength = 0;
    }
    return done(pStatus, alg, GSS_S_FAILURE);
  }
  return ok(pStatus);
}

// A refusal by op is reported as GSS_S_BAD_SIG whatever its cause, with the cause left in
// *pStatus. A null request is the one case that gives GSS_S_FAILURE.
OM_uint32 runVerify(DigestOp op, OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  if (!op(pAlgCtx, pReq, &alg)) return done(pStatus, alg, GSS_S_BAD_SIG);
  return ok(pStatus);
}

}  // namespace

OM_uint32 QX2_INT_ReturnEncryptedLength(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  if (!AlgCIPHER_ReturnEncryptedLengthIV(pAlgCtx, pReq, &alg)) return done(pStatus, alg, GSS_S_FAILURE);
  return ok(pStatus);
}

OM_uint32 QX2_INT_GetMaxInputLength(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  if (!AlgCIPHER_GetMaxInputLengthIV(pAlgCtx, pReq, &alg)) return done(pStatus, alg, GSS_S_FAILURE);
  return ok(pStatus);
}

OM_uint32 QX2_INT_Encrypt(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  unsigned char* pOwned = nullptr;
  if (!pReq->CipherData) {
    // Unlike the digest path this sizes the request itself, so CipherDataLen is already changed
    // when the allocation or the encryption fails.
    if (!AlgCIPHER_ReturnEncryptedLengthIV(pAlgCtx, pReq, &alg)) return done(pStatus, alg, GSS_S_FAILURE);
    pOwned = allocate(pReq->CipherDataLen);
    if (!pOwned) return done(pStatus, QVEL_NO_MEMORY, GSS_S_FAILURE);
    pReq->CipherData = pOwned;
    pReq->CipherDataBufferLength = pReq->CipherDataLen;
  }
  if (!AlgCIPHER_EncryptIV(pAlgCtx, pReq, &alg)) {
    if (pOwned) {
      std::free(pOwned);
      pReq->CipherData = nullptr;
      pReq->CipherDataBufferLength = 0;
    }
    return done(pStatus, alg, GSS_S_FAILURE);
  }
  return ok(pStatus);
}

OM_uint32 QX2_INT_Decrypt(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq) {
  if (!pReq) return done(pStatus, QVEL_INVALID_INPUT, GSS_S_FAILURE);
  ALG_uint32 alg = 0;
  unsigned char* pOwned = nullptr;
  if (!pReq->PlainData) {
    if (!AlgCIPHER_GetMaxInputLengthIV(pAlgCtx, pReq, &alg)) return done(pStatus, alg, GSS_S_FAILURE);
    // The size is an upper bound taken before decryption, so the buffer may be larger than the
    // plain text that ends up in it.
    pOwned = allocate(pReq->PlainDataLen);
    if (!pOwned) return done(pStatus, QVEL_NO_MEMORY, GSS_S_FAILURE);
    pReq->PlainData = pOwned;
    pReq->PlainDataBufferLength = pReq->PlainDataLen;
  }
  if (!AlgCIPHER_DecryptIV(pAlgCtx, pReq, &alg)) {
    if (pOwned) {
      // A failed decryption may have left partial plain text behind, so the whole buffer is wiped
      // before free; OPENSSL_cleanse is used because a plain memset just before free may be
      // optimised away.
      OPENSSL_cleanse(pOwned, pReq->PlainDataBufferLength);
      std::free(pOwned);
      pReq->PlainData = nullptr;
      pReq->PlainDataBufferLength = 0;
    }
    return done(pStatus, alg, GSS_S_FAILURE);
  }
  return ok(pStatus);
}

OM_uint32 QX2_INT_ComputeHash(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  return runDigest(AlgDIGEST_Generate, pStatus, pAlgCtx, pReq);
}

OM_uint32 QX2_INT_ComputeHMAC(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  return runDigest(AlgDIGEST_GenerateHMAC, pStatus, pAlgCtx, pReq);
}

OM_uint32 QX2_INT_VerifyHash(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  return runVerify(AlgDIGEST_Verify, pStatus, pAlgCtx, pReq);
}

OM_uint32 QX2_INT_VerifyHMAC(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq) {
  return runVerify(AlgDIGEST_VerifyHMAC, pStatus, pAlgCtx, pReq);
}
