// What the layer keeps of libcrypto: owners for its objects, and the
// ciphers, digests and the HMAC fetched once per process so that no
// operation pays for a provider look-up.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "algapi/alg_types.h"

struct AlgEvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using AlgEvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, AlgEvpCipherCtxFree>;

struct AlgEvpMacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using AlgEvpMacCtx = std::unique_ptr<EVP_MAC_CTX, AlgEvpMacCtxFree>;

// The AES cipher of a mode (1-9) and key size in bits (128, 192, 256);
// null for a combination libcrypto does not offer.
const EVP_CIPHER* alg_INT_AesCipher(ALG_uint32 mode, ALG_uint32 keyBits);
// SHA1, SHA256 or SHA512 by the QOP's digest number; null otherwise.
const EVP_MD* alg_INT_Digest(ALG_uint32 digest);
EVP_MAC* alg_INT_Hmac();
