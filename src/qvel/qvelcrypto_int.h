// The cipher and digest steps of the protection layer over the algorithm
// layer's requests. Each returns a major status and stores a status
// (0 success, QVEL_NO_MEMORY, QVEL_INVALID_INPUT for a null request, or the
// algorithm layer's own code) through pStatus, which may be null.
#pragma once

#include "algapi/algapi.h"
#include "qxgss/qxgss_status.h"

// Encrypt / decrypt with the request's IV. When the output pointer of the
// request (CipherData / PlainData) is null, the output is sized with the
// length operation and allocated here, stored with its size in the
// request, and freed again if the operation fails.
OM_uint32 QX2_INT_Encrypt(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq);
OM_uint32 QX2_INT_Decrypt(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq);
// Plain digest / HMAC; a null Digest is allocated at the digest length.
OM_uint32 QX2_INT_ComputeHash(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq);
OM_uint32 QX2_INT_ComputeHMAC(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq);
// Compare with the request's Digest: a mismatch or any failure gives
// GSS_S_BAD_SIG with the algorithm layer's status.
OM_uint32 QX2_INT_VerifyHash(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq);
OM_uint32 QX2_INT_VerifyHMAC(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgDigest* pReq);
OM_uint32 QX2_INT_ReturnEncryptedLength(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq);
OM_uint32 QX2_INT_GetMaxInputLength(OM_uint32* pStatus, AlgCtx pAlgCtx, AlgCipherIV* pReq);
