#include "qxgss/gssp_crypt.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algapi/algapi.h"
#include "qxgss/gssp_helpers.h"

namespace {

constexpr AlgQOP MyAlgQop{1, ALG_CIPHER_AES, 0, 128, ALG_MODE_OFB, ALG_PADDING_PKCS5, 0, 0};
constexpr unsigned kKeyLength = 16;

// Made once; read by any thread (the keyed context serves several at once).
std::atomic<AlgCtx> pMyAlgContext{nullptr};
std::mutex g_mutexCryptInit;

using gssp_help::finish;

// The argument rules shared by both directions: GSS_S_COMPLETE with
// bDone set when there is nothing to do.
OM_uint32 checkArguments(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination,
                         OM_uint32 minorBad, bool& bDone) {
  bDone = false;
  const bool bSourceValue = pSource && pSource->value;
  if (!pDestination && !bSourceValue) {
    bDone = true;
    return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
  }
  if (!bSourceValue) return finish(pMinorStatus, minorBad, GSS_S_CALL_INACCESSIBLE_READ);
  if (!pDestination) return finish(pMinorStatus, minorBad, GSS_S_CALL_INACCESSIBLE_WRITE);
  // The algorithm layer counts in 32 bits.
  if (pSource->length > 0xffffffffu - 2 * GSSP_CRYPT_IV_LENGTH) return finish(pMinorStatus, minorBad, GSS_S_FAILURE);
  return GSS_S_COMPLETE;
}

// What both directions do first: check the arguments, answer a call with
// nothing to do at once, and find the configured context. A null context means the
// call is over and major holds its answer.
AlgCtx startCrypt(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination, OM_uint32 minor,
                  OM_uint32& major) {
  bool bDone = false;
  major = checkArguments(pMinorStatus, pSource, pDestination, minor, bDone);
  if (major || bDone) return nullptr;
  AlgCtx ctx = pMyAlgContext.load(std::memory_order_acquire);
  if (!ctx) major = finish(pMinorStatus, QXGSS_MINOR_NO_ALG_CONTEXT, GSS_S_FAILURE);
  return ctx;
}

}  // namespace

OM_uint32 gssp_crypt_init(OM_uint32* pMinorStatus) {
  std::lock_guard<std::mutex> lock(g_mutexCryptInit);
  if (pMyAlgContext.load(std::memory_order_acquire)) return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
  ALG_uint32 st = 0;
  if (!AlgINIT_InitializeLibrary(&st)) return finish(pMinorStatus, st, GSS_S_FAILURE);
  unsigned char abKey[kKeyLength];
  if (!AlgPRNG_Generate(abKey, kKeyLength, &st)) return finish(pMinorStatus, st, GSS_S_FAILURE);
  AlgCtx ctx = AlgINIT_AllocateContext(&MyAlgQop, &st);
  const bool bKeyed = ctx && AlgCIPHER_InitializeContext(ctx, &MyAlgQop, abKey, kKeyLength, &st);
  OPENSSL_cleanse(abKey, sizeof abKey);
  if (!bKeyed) {
    // Nothing is kept: the next configuration attempt starts over.
    if (ctx) AlgINIT_FreeContext(ctx, nullptr);
    return finish(pMinorStatus, st ? st : ALG_E_NO_MEMORY, GSS_S_FAILURE);
  }
  pMyAlgContext.store(ctx, std::memory_order_release);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_encrypt_buffer(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination) {
  OM_uint32 major = GSS_S_COMPLETE;
  AlgCtx ctx = startCrypt(pMinorStatus, pSource, pDestination, QXGSS_MINOR_ENCRYPT_BUFFER, major);
  if (!ctx) return major;

  AlgCipherIV req{};
  req.PlainData = static_cast<unsigned char*>(pSource->value);
  req.PlainDataLen = static_cast<ALG_uint32>(pSource->length);
  req.PlainDataBufferLength = req.PlainDataLen;
  req.QOP = MyAlgQop;
  ALG_uint32 st = 0;
  if (!AlgCIPHER_ReturnEncryptedLengthIV(ctx, &req, &st)) return finish(pMinorStatus, st, GSS_S_FAILURE);
  const size_t total = GSSP_CRYPT_IV_LENGTH + req.CipherDataLen;
  auto* pOut = static_cast<unsigned char*>(std::malloc(total));
  if (!pOut) return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  pDestination->value = pOut;
  pDestination->length = total;
  // A fresh IV for every buffer: one key and one IV for all would give
  // two secrets the same keystream, and one would reveal the other.
  req.IVData = pOut;
  req.IVLength = GSSP_CRYPT_IV_LENGTH;
  req.CipherData = pOut + GSSP_CRYPT_IV_LENGTH;
  req.CipherDataBufferLength = req.CipherDataLen;
  if (!AlgPRNG_Generate(pOut, GSSP_CRYPT_IV_LENGTH, &st) || !AlgCIPHER_EncryptIV(ctx, &req, &st)) {
    OPENSSL_cleanse(pOut, total);
    return finish(pMinorStatus, st, GSS_S_FAILURE);
  }
  pDestination->length = GSSP_CRYPT_IV_LENGTH + req.CipherDataLen;
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_decrypt_buffer(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination) {
  OM_uint32 major = GSS_S_COMPLETE;
  AlgCtx ctx = startCrypt(pMinorStatus, pSource, pDestination, QXGSS_MINOR_DECRYPT_BUFFER, major);
  if (!ctx) return major;
  if (pSource->length < GSSP_CRYPT_IV_LENGTH)
    return finish(pMinorStatus, QXGSS_MINOR_DECRYPT_BUFFER, GSS_S_FAILURE);

  auto* pOut = static_cast<unsigned char*>(std::malloc(pSource->length));
  if (!pOut) return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  pDestination->value = pOut;
  pDestination->length = pSource->length;
  auto* pIn = static_cast<unsigned char*>(pSource->value);
  AlgCipherIV req{};
  req.IVData = pIn;
  req.IVLength = GSSP_CRYPT_IV_LENGTH;
  req.CipherData = pIn + GSSP_CRYPT_IV_LENGTH;
  req.CipherDataLen = static_cast<ALG_uint32>(pSource->length - GSSP_CRYPT_IV_LENGTH);
  req.CipherDataBufferLength = req.CipherDataLen;
  req.PlainData = pOut;
  req.PlainDataBufferLength = static_cast<ALG_uint32>(pSource->length);
  req.QOP = MyAlgQop;
  ALG_uint32 st = 0;
  if (!AlgCIPHER_DecryptIV(ctx, &req, &st)) {
    OPENSSL_cleanse(pOut, pSource->length);
    return finish(pMinorStatus, st, GSS_S_FAILURE);
  }
  pDestination->length = req.PlainDataLen;
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}
