#include "algapi/alg_evp.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace {

// libcrypto's objects, fetched on first use and kept for the life of the
// process: the look-up takes the provider's locks, which a per-message
// operation must not pay for.
struct Fetched {
  EVP_CIPHER* aes[10][3] = {};
  EVP_MD* sha1 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MD* sha512 = nullptr;
  EVP_MAC* hmac = nullptr;

  Fetched() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    static const char* const kModes[10] = {nullptr, "CBC", "CFB", "ECB", "OFB",
                                           "GCM",   "CCM", "CTR", "GCM", "GCM"};
    static const int kBits[3] = {128, 192, 256};
    for (int mode = 1; mode < 10; ++mode) {
      for (int k = 0; k < 3; ++k) {
        char szName[32];
        std::snprintf(szName, sizeof szName, "AES-%d-%s", kBits[k], kModes[mode]);
        aes[mode][k] = EVP_CIPHER_fetch(nullptr, szName, nullptr);
      }
    }
    sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
};

const Fetched& fetched() {
  // Never destroyed: other threads may still be using them at exit.
  static const Fetched* const s_p = new Fetched();
  return *s_p;
}

}  // namespace

const EVP_CIPHER* alg_INT_AesCipher(ALG_uint32 mode, ALG_uint32 keyBits) {
  if (mode < 1 || mode > 9) return nullptr;
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return nullptr;
  return fetched().aes[mode][keyBits / 64 - 2];
}

const EVP_MD* alg_INT_Digest(ALG_uint32 digest) {
  switch (digest) {
    case ALG_DIGEST_SHA1: return fetched().sha1;
    case ALG_DIGEST_SHA256: return fetched().sha256;
    case ALG_DIGEST_SHA512: return fetched().sha512;
    default: return nullptr;
  }
}

EVP_MAC* alg_INT_Hmac() { return fetched().hmac; }
