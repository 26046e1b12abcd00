/*
 * Encrypts and decrypts with AES through libcrypto, behind an opaque context that is allocated,
 * keyed, used and freed in that order. Each operation checks context and request, folds the IV
 * into one block and has startCipher build a cipher context of its own. CFB and OFB then go to
 * encryptStream and decryptStream, which handle optional padding by hand, while the other modes
 * rely on libcrypto's final step for padding or tag. Operations only read the keyed context, so
 * threads may share it once keyed, each with its own request; keying and freeing must not overlap
 * with use.
 */
#include "algapi/algaes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "algapi/alg_evp.h"

namespace {

constexpr ALG_uint32 kBlock = 16;
constexpr int kTagLength = 16;

// The key is kept as bytes: libcrypto builds its schedule inside each
// call's own cipher context, which is what lets one keyed context serve
// several threads at once.
struct AES_Ctx {
  // Holds ALG_AES_GUARD from allocation until the context is wiped, and marks the memory as an AES
  // context.
  ALG_uint32 version;
  ALG_uint32 iTrueLen;
  // Room for the longest key; a 128-bit key fills the first 16 bytes and the rest stay zero.
  unsigned char key[32];
  ALG_uint32 keylen;  // bits; 0 until keyed
};

AES_Ctx* checkedContext(void* pCtx, ALG_uint32* pStatus) {
  if (!pCtx) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_NULL);
    return nullptr;
  }
  auto* pAes = static_cast<AES_Ctx*>(pCtx);
  // The pointer arrives untyped, so this mark is what tells an AES context from another
  // algorithm's.
  if (pAes->version != ALG_AES_GUARD) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_GUARD);
    return nullptr;
  }
  return pAes;
}

// A context and its key, checked as every length, encryption and
// decryption routine first does.
AES_Ctx* keyedContext(void* pCtx, const AlgCipherIV* pReq, ALG_uint32* pStatus) {
  AES_Ctx* pAes = checkedContext(pCtx, pStatus);
  if (!pAes) return nullptr;
  if (pAes->keylen == 0) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_NO_KEY);
    return nullptr;
  }
  // Tested after the context, so a null request on an unkeyed context reports the missing key.
  if (!pReq) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return nullptr;
  }
  return pAes;
}

// CTR belongs to none of these three groups, so it takes the general path without padding or tag.
bool isStreamMode(ALG_uint32 mode) { return mode == ALG_MODE_CFB || mode == ALG_MODE_OFB; }
bool isBlockPadded(ALG_uint32 mode) { return mode == ALG_MODE_CBC || mode == ALG_MODE_ECB; }
bool isTagged(ALG_uint32 mode) {
  return mode == ALG_MODE_GCM || mode == ALG_MODE_CCM || mode == ALG_MODE_AEADGCM ||
         mode == ALG_MODE_GCM96;
}
bool isValidMode(ALG_uint32 mode) { return mode >= 1 && mode <= 9; }
bool isValidKeySize(ALG_uint32 bits) { return bits == 128 || bits == 192 || bits == 256; }

// (L + 16) rounded down to a multiple of 16: 1 to 16 bytes of padding.
unsigned long long paddedLength(ALG_uint32 len) { return (static_cast<unsigned long long>(len) + kBlock) & ~0xfULL; }

// The key-size checks shared by both directions.
bool keySizeMatches(const AES_Ctx* pAes, const AlgQOP& qop, ALG_uint32* pStatus) {
  if (!isValidKeySize(qop.iKeySize)) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_KEY_SIZE);
    return false;
  }
  // The cipher is picked by keylen, not by the request, so a request for another size is refused
  // instead of being served with the wrong strength.
  if (qop.iKeySize != pAes->keylen) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_KEY_MISMATCH);
    return false;
  }
  if (!isValidMode(qop.iMode)) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_MODE);
    return false;
  }
  return true;
}

// Starts a cipher context for the request's mode: the IV length and tag
// length the mode needs, then key and IV. CCM and GCM96 take the last 12
// bytes of the folded block.
AlgEvpCipherCtx startCipher(const AES_Ctx* pAes, ALG_uint32 mode, const unsigned char* pBlock,
                            bool bEncrypt, const unsigned char* pTag, ALG_uint32* pStatus) {
  AlgEvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    alg_INT_SetStatus(pStatus, ALG_E_CRYPTO_CONTEXT);
    return nullptr;
  }
  const EVP_CIPHER* pCipher = alg_INT_AesCipher(mode, pAes->keylen);
  const int enc = bEncrypt ? 1 : 0;
  // Only the cipher is set here. IV and tag lengths must be known before key and IV go in, hence
  // the second init below.
  if (!pCipher || EVP_CipherInit_ex2(ctx.get(), pCipher, nullptr, nullptr, enc, nullptr) != 1) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_NO_KEY);
    return nullptr;
  }
  bool bOk = true;
  switch (mode) {
    case ALG_MODE_GCM:
    case ALG_MODE_AEADGCM:
      // GCM defaults to a 12-byte IV. With 16 bytes it derives its starting counter by hashing the
      // IV, so this length changes the output.
      bOk = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr) == 1;
      break;
    case ALG_MODE_CCM:
      // CCM needs nonce and tag lengths before the key. When encrypting, pTag is null and only the
      // length is set; when decrypting, the expected tag must already be here, since the update
      // step checks it.
      bOk = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength,
                                const_cast<unsigned char*>(pTag)) == 1;
      break;
    case ALG_MODE_GCM96:
      bOk = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1;
      break;
    default:
      break;
  }
  const unsigned char* pIV = (mode == ALG_MODE_CCM || mode == ALG_MODE_GCM96) ? pBlock + 4 : pBlock;
  if (!bOk || EVP_CipherInit_ex2(ctx.get(), nullptr, pAes->key, pIV, enc, nullptr) != 1) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_NO_KEY);
    return nullptr;
  }
  return ctx;
}

// libcrypto counts in int: a request it cannot express is refused.
bool fitsInt(unsigned long long n) { return n <= static_cast<unsigned long long>(INT_MAX); }

ALG_int32 encryptStream(const AES_Ctx* pAes, AlgCipherIV* pReq, const unsigned char* pBlock, ALG_uint32 pad,
                        ALG_uint32* pStatus) {
  const AlgQOP& qop = pReq->QOP;
  AlgEvpCipherCtx ctx = startCipher(pAes, qop.iMode, pBlock, true, nullptr, pStatus);
  if (!ctx) return 0;
  const int nPlain = static_cast<int>(pReq->PlainDataLen);
  int nOut = 0;
  int nPad = 0;
  unsigned char abPad[kBlock];
  // Each pad byte holds the pad count: 5 bytes of plaintext get 11 bytes of value 11, 16 in all.
  std::memset(abPad, static_cast<int>(pad), sizeof abPad);
  // The pad bytes continue the same stream right after the plaintext.
  if (EVP_EncryptUpdate(ctx.get(), pReq->CipherData, &nOut, pReq->PlainData, nPlain) != 1 ||
      (pad && EVP_EncryptUpdate(ctx.get(), pReq->CipherData + nOut, &nPad, abPad, static_cast<int>(pad)) != 1)) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  // No final step is needed: CFB and OFB hand out every byte during the update.
  pReq->CipherDataLen = static_cast<ALG_uint32>(nOut + nPad);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

// With padding, the caller must have ensured that the length is a nonzero multiple of 16 and that
// the buffer holds all but the last block; otherwise len - kBlock would wrap or the first update
// would overrun.
ALG_int32 decryptStream(const AES_Ctx* pAes, AlgCipherIV* pReq, const unsigned char* pBlock,
                        ALG_uint32* pStatus) {
  const AlgQOP& qop = pReq->QOP;
  const ALG_uint32 len = pReq->CipherDataLen;
  const bool bPadded = qop.iPadding == ALG_PADDING_PKCS5;
  if (!bPadded && pReq->PlainDataBufferLength < len) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_BUFFER);
    return 0;
  }
  AlgEvpCipherCtx ctx = startCipher(pAes, qop.iMode, pBlock, false, nullptr, pStatus);
  if (!ctx) return 0;
  // The padded form's last block is deciphered aside: the caller's
  // buffer need only hold what remains once the padding is stripped.
  const ALG_uint32 nDirect = bPadded ? len - kBlock : len;
  int nOut = 0;
  int nLast = 0;
  unsigned char abLast[kBlock];
  if (EVP_DecryptUpdate(ctx.get(), pReq->PlainData, &nOut, pReq->CipherData, static_cast<int>(nDirect)) != 1 ||
      (bPadded &&
       EVP_DecryptUpdate(ctx.get(), abLast, &nLast, pReq->CipherData + nDirect, static_cast<int>(kBlock)) != 1)) {
    // Either update may have failed after writing plaintext, so both buffers are wiped.
    OPENSSL_cleanse(pReq->PlainData, nDirect);
    OPENSSL_cleanse(abLast, sizeof abLast);
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  if (!bPadded) {
    pReq->PlainDataLen = len;
    alg_INT_SetStatus(pStatus, ALG_SUCCESS);
    return 1;
  }
  const ALG_uint32 pad = abLast[kBlock - 1];
  ALG_uint32 code = ALG_SUCCESS;
  // The range is tested first because the later steps subtract pad: a value above 16 would make
  // kBlock - pad wrap.
  if (pad == 0 || pad > kBlock) {
    code = ALG_E_AES_PAD_VALUE;
  } else if (pReq->PlainDataBufferLength < len - pad) {
    code = ALG_E_AES_BUFFER;
  } else {
    // The whole padding is compared, without stopping at the first difference. With pad 4, bytes
    // 12 to 15 must all be 4.
    for (ALG_uint32 i = kBlock - pad; i < kBlock; ++i) {
      if (abLast[i] != pad) code = ALG_E_AES_PAD_BYTES;
    }
  }
  if (code == ALG_SUCCESS) {
    // Copies what is left of the last block: 12 bytes for pad 4, none for pad 16.
    std::memcpy(pReq->PlainData + nDirect, abLast, kBlock - pad);
    pReq->PlainDataLen = len - pad;
  } else {
    // The leading blocks are already in the caller's buffer, so a padding or size failure has to
    // erase them.
    OPENSSL_cleanse(pReq->PlainData, nDirect);
  }
  OPENSSL_cleanse(abLast, sizeof abLast);
  alg_INT_SetStatus(pStatus, code);
  return code == ALG_SUCCESS ? 1 : 0;
}

// An AES request in one of the modes this cipher knows; otherwise the
// status says which of the two was wrong.
bool isAesModeQop(const AlgQOP& qop, ALG_uint32* pStatus) {
  if (qop.iCipher != ALG_CIPHER_AES) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_QOP);
    return false;
  }
  if (!isValidMode(qop.iMode)) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_MODE);
    return false;
  }
  return true;
}

}  // namespace

// Bytes beyond the block are added, modulo 256, onto it from the start again. With a 20-byte IV,
// bytes 16 to 19 are added to bytes 0 to 3; a shorter IV is filled up with zeros.
void alg_INT_ComputeIV(const AlgCipherIV* pReq, unsigned char* pBlock, ALG_uint32 blockSize) {
  std::memset(pBlock, 0, blockSize);
  if (!pReq->IVData) return;
  const ALG_uint32 head = std::min(pReq->IVLength, blockSize);
  std::memcpy(pBlock, pReq->IVData, head);
  for (ALG_uint32 i = head; i < pReq->IVLength; ++i)
    pBlock[i % blockSize] = static_cast<unsigned char>(pBlock[i % blockSize] + pReq->IVData[i]);
}

void* AES_AllocateCipherContext(ALG_uint32* pStatus) {
  // The braces zero the whole record, so keylen is 0 and operations are refused until a key is
  // set.
  auto* pAes = new (std::nothrow) AES_Ctx{};
  if (!pAes) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_NO_MEMORY);
    return nullptr;
  }
  pAes->version = ALG_AES_GUARD;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return pAes;
}

ALG_int32 AES_FreeCipherContext(void* pCtx, ALG_uint32* pStatus) {
  AES_Ctx* pAes = checkedContext(pCtx, pStatus);
  if (!pAes) return 0;
  // Wiped before release, so the key does not stay behind in freed memory.
  OPENSSL_cleanse(pAes, sizeof *pAes);
  delete pAes;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey, ALG_uint32 keyLength,
                               ALG_uint32* pStatus) {
  AES_Ctx* pAes = checkedContext(pCtx, pStatus);
  if (!pAes) return 0;
  ALG_uint32 code = ALG_SUCCESS;
  // The pointers are tested first because the following cases read through pQOP.
  if (!pQOP || !pKey)
    code = ALG_E_AES_PARAMETER;
  else if (pQOP->iCipher != ALG_CIPHER_AES)
    code = ALG_E_AES_QOP;
  else if (keyLength < 16)
    code = ALG_E_AES_KEY_SHORT;
  else if (!isValidKeySize(pQOP->iKeySize))
    code = ALG_E_AES_KEY_SIZE;
  else if (static_cast<unsigned long long>(keyLength) * 8 < pQOP->iKeySize)
    code = ALG_E_AES_KEY_BELOW_SIZE;
  // Nothing has been stored yet, so a refused key leaves the previous one in force.
  if (code != ALG_SUCCESS) {
    alg_INT_SetStatus(pStatus, code);
    return 0;
  }
  // All 32 bytes are cleared so that a shorter new key does not leave the tail of a longer old
  // one.
  OPENSSL_cleanse(pAes->key, sizeof pAes->key);
  // The QOP's size decides, not keyLength: with 32 bytes given for a 128-bit key, the first 16 are
  // used.
  std::memcpy(pAes->key, pKey, pQOP->iKeySize / 8);
  pAes->keylen = pQOP->iKeySize;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AES_ReturnLength(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  if (!keyedContext(pCtx, pReq, pStatus)) return 0;
  const AlgQOP& qop = pReq->QOP;
  if (!isAesModeQop(qop, pStatus)) return 0;
  const ALG_uint32 len = pReq->PlainDataLen;
  // Kept in 64 bits so that padding cannot wrap: 0xfffffff0 bytes would need 0x100000000, which is
  // refused below.
  unsigned long long out = len;
  if (isBlockPadded(qop.iMode)) {
    // CBC and ECB always gain 1 to 16 bytes: 20 becomes 32, and 32 becomes 48.
    out = paddedLength(len);
  } else if (isStreamMode(qop.iMode)) {
    if (qop.iPadding == ALG_PADDING_PKCS5) {
      out = paddedLength(len);
    } else if (qop.iPadding != ALG_PADDING_NONE) {
      alg_INT_SetStatus(pStatus, ALG_E_AES_PADDING);
      return 0;
    }
  }
  if (out > 0xffffffffULL) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  pReq->CipherDataLen = static_cast<ALG_uint32>(out);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  if (!keyedContext(pCtx, pReq, pStatus)) return 0;
  // Cleared first, so a request refused further down does not keep an old length.
  pReq->PlainDataLen = 0;
  const AlgQOP& qop = pReq->QOP;
  if (!isAesModeQop(qop, pStatus)) return 0;
  const ALG_uint32 len = pReq->CipherDataLen;
  ALG_uint32 bound = len;
  if (isStreamMode(qop.iMode) && qop.iPadding == ALG_PADDING_PKCS5) {
    if (len < kBlock) {
      alg_INT_SetStatus(pStatus, ALG_E_AES_FINAL);
      return 0;
    }
    // At least one byte of the last whole block is padding: 40 bytes of room hold 32 of
    // ciphertext, so at most 31 of plaintext.
    bound = (len & ~0xfu) - 1;
  } else if (isStreamMode(qop.iMode) && qop.iPadding != ALG_PADDING_NONE) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PADDING);
    return 0;
  }
  pReq->PlainDataLen = bound;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AES_EncryptData(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  const AES_Ctx* pAes = keyedContext(pCtx, pReq, pStatus);
  if (!pAes) return 0;
  unsigned char abBlock[kBlock];
  alg_INT_ComputeIV(pReq, abBlock, kBlock);
  const AlgQOP& qop = pReq->QOP;
  const ALG_uint32 len = pReq->PlainDataLen;
  // A buffer smaller than the plaintext is a parameter error; one that only lacks room for padding
  // gets ALG_E_AES_BUFFER later. For 20 bytes in CBC, 19 gives the first, 31 the second, and 32 is
  // enough.
  if (!pReq->PlainData || !pReq->CipherData || pReq->CipherDataBufferLength < len ||
      (pReq->IVLength && !pReq->IVData) || !fitsInt(paddedLength(len))) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  ALG_uint32 pad = 0;
  if (isStreamMode(qop.iMode)) {
    if (qop.iPadding == ALG_PADDING_PKCS5) {
      // A length that is already a multiple of 16 gets a full block of padding, so the last byte
      // is always a count.
      pad = kBlock - len % kBlock;
      if (pReq->CipherDataBufferLength < static_cast<unsigned long long>(len) + pad) {
        alg_INT_SetStatus(pStatus, ALG_E_AES_BUFFER);
        return 0;
      }
    } else if (qop.iPadding != ALG_PADDING_NONE) {
      alg_INT_SetStatus(pStatus, ALG_E_AES_PADDING);
      return 0;
    }
  }
  if (!keySizeMatches(pAes, qop, pStatus)) return 0;
  if (isStreamMode(qop.iMode)) return encryptStream(pAes, pReq, abBlock, pad, pStatus);

  const unsigned long long need = isBlockPadded(qop.iMode) ? paddedLength(len) : len;
  if (pReq->CipherDataBufferLength < need) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_BUFFER);
    return 0;
  }
  AlgEvpCipherCtx ctx = startCipher(pAes, qop.iMode, abBlock, true, nullptr, pStatus);
  if (!ctx) return 0;
  int nOut = 0;
  int nFinal = 0;
  if (EVP_EncryptUpdate(ctx.get(), pReq->CipherData, &nOut, pReq->PlainData, static_cast<int>(len)) != 1) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  // Writes the padded last block for CBC and ECB and completes the tag for GCM, so the tag can
  // only be fetched afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), pReq->CipherData + nOut, &nFinal) != 1) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_FINAL);
    return 0;
  }
  pReq->CipherDataLen = static_cast<ALG_uint32>(nOut + nFinal);
  if (isTagged(qop.iMode)) {
    auto* pTag = static_cast<unsigned char*>(std::malloc(kTagLength));
    if (!pTag) {
      alg_INT_SetStatus(pStatus, ALG_E_NO_MEMORY);
      return 0;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength, pTag) != 1) {
      std::free(pTag);
      // The block was just freed, and null keeps the caller from freeing an older pointer still in
      // the request.
      pReq->AuthTag = nullptr;
      alg_INT_SetStatus(pStatus, ALG_E_AES_TAG_FETCH);
      return 0;
    }
    // Ownership passes to the caller. The former pointer is overwritten, not freed, so a reused
    // request must have its old tag released first.
    pReq->AuthTag = pTag;
    pReq->AuthTagLength = kTagLength;
  }
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AES_DecryptData(void* pCtx, AlgCipherIV* pReq, ALG_uint32* pStatus) {
  const AES_Ctx* pAes = keyedContext(pCtx, pReq, pStatus);
  if (!pAes) return 0;
  const AlgQOP& qop = pReq->QOP;
  if (qop.iCipher != ALG_CIPHER_AES) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_QOP);
    return 0;
  }
  unsigned char abBlock[kBlock];
  alg_INT_ComputeIV(pReq, abBlock, kBlock);
  const ALG_uint32 len = pReq->CipherDataLen;
  if (!pReq->PlainData || !pReq->CipherData || (pReq->IVLength && !pReq->IVData) || !fitsInt(len)) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_PARAMETER);
    return 0;
  }
  if (isStreamMode(qop.iMode)) {
    if (qop.iPadding == ALG_PADDING_PKCS5) {
      if (len % kBlock) {
        alg_INT_SetStatus(pStatus, ALG_E_AES_LENGTH);
        return 0;
      }
      // The pad count is still unknown, so only the smallest possible need is tested. For 32 bytes
      // that is 16; decryptStream makes the exact test, 28 when the pad is 4.
      if (len == 0 || pReq->PlainDataBufferLength < len - kBlock) {
        alg_INT_SetStatus(pStatus, ALG_E_AES_BUFFER);
        return 0;
      }
    } else if (qop.iPadding != ALG_PADDING_NONE) {
      alg_INT_SetStatus(pStatus, ALG_E_AES_PADDING);
      return 0;
    }
  }
  if (!keySizeMatches(pAes, qop, pStatus)) return 0;
  if (isStreamMode(qop.iMode)) return decryptStream(pAes, pReq, abBlock, pStatus);

  // The whole ciphertext length is required even for CBC and ECB, although stripping the padding
  // leaves less.
  if (pReq->PlainDataBufferLength < len) {
    alg_INT_SetStatus(pStatus, ALG_E_AES_BUFFER);
    return 0;
  }
  const bool bTagged = isTagged(qop.iMode);
  // Only the full tag the layer writes is accepted: a shorter one would
  // let a forger guess it.
  if (bTagged && (!pReq->AuthTag || pReq->AuthTagLength != kTagLength)) {
    // CCM reports a missing or short tag with the same status as a wrong one, which shows up in
    // its update step.
    alg_INT_SetStatus(pStatus, qop.iMode == ALG_MODE_CCM ? ALG_E_AES_PARAMETER : ALG_E_AES_TAG_CHECK);
    return 0;
  }
  AlgEvpCipherCtx ctx = startCipher(pAes, qop.iMode, abBlock, false, pReq->AuthTag, pStatus);
  if (!ctx) return 0;
  int nOut = 0;
  int nFinal = 0;
  ALG_uint32 code = ALG_SUCCESS;
  if (EVP_DecryptUpdate(ctx.get(), pReq->PlainData, &nOut, pReq->CipherData, static_cast<int>(len)) != 1) {
    code = ALG_E_AES_PARAMETER;  // for CCM this is where a wrong tag shows
  } else if (qop.iMode == ALG_MODE_CCM) {
    // CCM has checked its tag in the one update step.
  } else if (bTagged) {
    // GCM takes the expected tag after the data and compares it in the final step; until that
    // succeeds, the plaintext is unverified.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength, pReq->AuthTag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), pReq->PlainData + nOut, &nFinal) != 1)
      code = ALG_E_AES_TAG_CHECK;
  } else if (EVP_DecryptFinal_ex(ctx.get(), pReq->PlainData + nOut, &nFinal) != 1) {
    // For CBC and ECB, either the padding is wrong or the ciphertext is not a whole number of
    // blocks.
    code = ALG_E_AES_PAD_BYTES;
  }
  if (code != ALG_SUCCESS) {
    // What was deciphered failed its check: none of it reaches the caller.
    OPENSSL_cleanse(pReq->PlainData, len);
    alg_INT_SetStatus(pStatus, code);
    return 0;
  }
  // Set only on success. For CBC and ECB the sum already excludes the padding.
  pReq->PlainDataLen = static_cast<ALG_uint32>(nOut + nFinal);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}
