// Decryption of encrypted-password files through OpenSSL's EVP interface.
// Every OpenSSL object lives in an owner of its own and every buffer that
// held a key or plaintext is cleansed before it is released.
#include "corvantasql/session/password_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "platform/format.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

// These deleters let the unique_ptr aliases below release each OpenSSL object on every return
// path, the early error returns included. unique_ptr does not call them for a null pointer, so a
// failed fetch needs no special case.
struct cipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct macFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct macCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct libCtxFree {
  void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
struct providerUnload {
  void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
using cipherPtr = std::unique_ptr<EVP_CIPHER, cipherFree>;
using cipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree>;
using macPtr = std::unique_ptr<EVP_MAC, macFree>;
using macCtxPtr = std::unique_ptr<EVP_MAC_CTX, macCtxFree>;
using libCtxPtr = std::unique_ptr<OSSL_LIB_CTX, libCtxFree>;
using providerPtr = std::unique_ptr<OSSL_PROVIDER, providerUnload>;

// The text of OpenSSL's most recent error on this thread, and the queue
// emptied so that no later call sees it; OpenSSL's words enter as a value.
plat::ErrorText openSSLError(plat::Literal what) {
  // Takes the newest entry of the queue, and must read it before the queue is cleared. With
  // nothing queued, the caller's text is returned alone.
  const unsigned long uCode = ERR_peek_last_error();
  ERR_clear_error();
  if (uCode == 0) return what;
  // ERR_error_string_n cuts a longer text to fit and always ends it with a zero byte, which the
  // string_view conversion relies on.
  char ac[256];
  ERR_error_string_n(uCode, ac, sizeof ac);
  return plat::Messagef("%v: %v", plat::ErrorText(what), std::string_view(ac));
}

// The digit's value from 0 to 15, in either case ('b' gives 1 + 10 = 11), or -1 for any other
// character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The single-DES cipher from a library context of its own with the legacy
// provider in it. The context and the provider must outlive every use of
// the cipher, so the three go together.
struct legacyDes {
  // The order of declaration matters: destruction runs from the last member to the first, so
  // moving libCtx below the others would free the context while they still depend on it.
  libCtxPtr libCtx;
  providerPtr provider;
  cipherPtr cipher;
};

// Failure is reported only by an empty cipher in the result, whichever of the three steps failed.
legacyDes fetchLegacyDes(const char* pszName) {
  legacyDes d;
  d.libCtx.reset(OSSL_LIB_CTX_new());
  if (!d.libCtx) return d;
  d.provider.reset(OSSL_PROVIDER_load(d.libCtx.get(), "legacy"));
  if (d.provider) d.cipher.reset(EVP_CIPHER_fetch(d.libCtx.get(), pszName, nullptr));
  // A provider that cannot be had leaves its reason on the error queue;
  // the caller falls back, so the reason is not a failure of this call.
  ERR_clear_error();
  // Members go in reverse order: the cipher, then the provider, then the
  // context.
  return d;
}

// The last part of an OpenSSL cipher name, joined by decryptPasswordBytes to "AES-256-", "DES-" or
// "DES-EDE3-". The return after the switch is reached only by a value that is not one of the
// enumerators.
const char* modeSuffix(passwordMode mode) {
  switch (mode) {
    case passwordMode::cbc: return "CBC";
    case passwordMode::cfb: return "CFB";  // whole-block feedback
    case passwordMode::ofb: return "OFB";
  }
  return "CBC";
}

}  // namespace

// Two digits make one byte, the high half first: "4a6F" gives 0x4a, 0x6f. Empty text gives empty
// bytes and no error.
plat::Result<plat::Bytes> decodeHexText(std::string_view s) {
  plat::Result<plat::Bytes> r;
  if (s.size() % 2 != 0) {
    r.err = plat::Error::New("odd length of hexadecimal text");
    return r;
  }
  r.value.resize(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int nHigh = hexDigit(s[i]);
    const int nLow = hexDigit(s[i + 1]);
    if (nHigh < 0 || nLow < 0) {
      // The pairs before the bad digit are already decoded and may be part of a key, so they are
      // wiped before clear(), which by itself only drops the size. The error names the offset and
      // not the character.
      OPENSSL_cleanse(r.value.data(), r.value.size());
      r.value.clear();
      r.err = plat::Errorf("invalid hexadecimal digit at offset %v", nHigh < 0 ? i : i + 1);
      return r;
    }
    r.value[i / 2] = uint8_t((nHigh << 4) | nLow);
  }
  return r;
}

// Accepts tag, length and content, and returns the content: 04 03 61 62 63 gives 61 62 63. Each
// read is preceded by a check that the byte is there.
plat::Result<plat::Bytes> decodeDerOctetString(plat::ByteView abDer) {
  using R = plat::Result<plat::Bytes>;
  if (abDer.empty()) return R{{}, plat::Error::New("DER: no data")};
  if (abDer[0] != 0x04) return R{{}, plat::Errorf("DER: tag 0x%02x is not an OCTET STRING", abDer[0])};
  if (abDer.size() < 2) return R{{}, plat::Error::New("DER: truncated length")};
  size_t nPos = 2;
  size_t nLength = abDer[1];
  // Must come before the long form below: 0x80 would count as zero length octets there.
  if (nLength == 0x80) return R{{}, plat::Error::New("DER: indefinite length")};
  if (nLength > 0x80) {
    const size_t nOctets = nLength & 0x7f;
    // Four octets at most fit in 32 bits, so the shifts below cannot overflow nLength.
    if (nOctets > 4) return R{{}, plat::Error::New("DER: length too large")};
    if (abDer.size() < 2 + nOctets) return R{{}, plat::Error::New("DER: truncated length")};
    if (abDer[2] == 0) return R{{}, plat::Error::New("DER: length not in its shortest form")};
    nLength = 0;
    for (size_t i = 0; i < nOctets; ++i) nLength = (nLength << 8) | abDer[2 + i];
    // A length below 128 has to use the single-byte form: 81 80 is accepted as 128, while 81 05 is
    // refused here and 82 00 90 by the leading zero check above.
    if (nLength < 0x80) return R{{}, plat::Error::New("DER: length not in its shortest form")};
    nPos += nOctets;
  }
  // Written as a subtraction so that a huge length cannot wrap a sum. nPos is at most the size by
  // now, so the difference cannot go below zero.
  if (abDer.size() - nPos < nLength) return R{{}, plat::Error::New("DER: data truncated")};
  return R{plat::Bytes(abDer.begin() + ptrdiff_t(nPos), abDer.begin() + ptrdiff_t(nPos + nLength)), plat::Error()};
}

std::optional<passwordMac> passwordMacOf(std::string_view sName) {
  if (sName == "HmacSHA1") return passwordMac::sha1;
  if (sName == "HmacSHA256") return passwordMac::sha256;
  return std::nullopt;
}

// The HMAC runs over the ciphertext, the transformation text and the parameters, in this order and
// with nothing between them; changing the order or adding a separator would make existing hashes
// fail to match. The result is lower-case hex, 40 characters for SHA-1 and 64 for SHA-256.
plat::Result<std::string> passwordMacHex(passwordMac mac, plat::ByteView abMacKey, plat::ByteView abCiphertext,
                                         std::string_view sTransformation, plat::ByteView abParams) {
  plat::Result<std::string> r;
  macPtr pMac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  macCtxPtr pCtx(pMac ? EVP_MAC_CTX_new(pMac.get()) : nullptr);
  // Covers both a failed fetch and a failed context, since pCtx stays null without pMac.
  if (!pCtx) {
    r.err = plat::Error::New(openSSLError("HMAC is not available"));
    return r;
  }
  char acDigest[16];
  std::snprintf(acDigest, sizeof acDigest, "%s", mac == passwordMac::sha1 ? "SHA1" : "SHA256");
  // The parameter holds a pointer to acDigest, not a copy, so the buffer must live until
  // EVP_MAC_init has read it. A size of 0 makes OpenSSL measure the string itself.
  const OSSL_PARAM aParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, acDigest, 0),
                                OSSL_PARAM_construct_end()};
  // An empty key still needs a pointer that is not null.
  static const uint8_t kNoKey = 0;
  const uint8_t* pKey = abMacKey.empty() ? &kNoKey : abMacKey.data();
  unsigned char abOut[EVP_MAX_MD_SIZE];
  size_t nOut = 0;
  if (EVP_MAC_init(pCtx.get(), pKey, abMacKey.size(), aParams) != 1 ||
      EVP_MAC_update(pCtx.get(), abCiphertext.data(), abCiphertext.size()) != 1 ||
      EVP_MAC_update(pCtx.get(), reinterpret_cast<const unsigned char*>(sTransformation.data()),
                     sTransformation.size()) != 1 ||
      EVP_MAC_update(pCtx.get(), abParams.data(), abParams.size()) != 1 ||
      EVP_MAC_final(pCtx.get(), abOut, &nOut, sizeof abOut) != 1) {
    r.err = plat::Error::New(openSSLError("HMAC failed"));
    return r;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  r.value.reserve(2 * nOut);
  for (size_t i = 0; i < nOut; ++i) {
    r.value += kDigits[abOut[i] >> 4];
    r.value += kDigits[abOut[i] & 0x0f];
  }
  return r;
}

// Only sGiven is folded to lower case; sExpectedLower must already be so, as passwordMacHex writes
// it. "A7" given against "a7" matches.
bool passwordHashMatches(std::string_view sExpectedLower, std::string_view sGiven) {
  if (sExpectedLower.size() != sGiven.size()) return false;
  unsigned char uDiff = 0;
  for (size_t i = 0; i < sGiven.size(); ++i) {
    char c = sGiven[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Differences are gathered over the whole text instead of returning at the first one, so the
    // time taken does not tell how many leading characters were right.
    uDiff |= static_cast<unsigned char>(c ^ sExpectedLower[i]);
  }
  return uDiff == 0;
}

std::optional<passwordAlgorithm> passwordAlgorithmOf(std::string_view sName) {
  if (sName == "AES") return passwordAlgorithm::aes;
  if (sName == "DES") return passwordAlgorithm::des;
  if (sName == "DESede") return passwordAlgorithm::desede;
  return std::nullopt;
}

std::optional<passwordMode> passwordModeOf(std::string_view sName) {
  if (sName == "CBC") return passwordMode::cbc;
  if (sName == "CFB") return passwordMode::cfb;
  if (sName == "OFB") return passwordMode::ofb;
  return std::nullopt;
}

// Sizes are in bytes and count the DES parity bits, hence 8 and 24 rather than 7 and 21. A two-key
// triple DES key of 16 bytes is refused.
plat::Error passwordKeyCheck(passwordAlgorithm alg, size_t nKey) {
  switch (alg) {
    case passwordAlgorithm::aes:
      if (nKey == 16 || nKey == 24 || nKey == 32) return plat::Error();
      return plat::Errorf("invalid AES key size %v bytes: 16, 24 or 32 are allowed", nKey);
    case passwordAlgorithm::des:
      if (nKey == 8) return plat::Error();
      return plat::Errorf("invalid DES key size %v bytes: 8 are required", nKey);
    case passwordAlgorithm::desede:
      if (nKey == 24) return plat::Error();
      return plat::Errorf("invalid triple DES key size %v bytes: 24 are required", nKey);
  }
  return plat::Error::New("unknown cipher");
}

// Key and IV sizes are checked before OpenSSL is called, because EVP_DecryptInit_ex2 takes bare
// pointers and reads as many bytes as the cipher needs. The plaintext is returned with whatever
// padding it carries.
plat::Result<plat::Bytes> decryptPasswordBytes(passwordAlgorithm alg, passwordMode mode, plat::ByteView abKey,
                                               plat::ByteView abIV, plat::ByteView abCiphertext, desProvider des) {
  plat::Result<plat::Bytes> r;
  if (plat::Error err = passwordKeyCheck(alg, abKey.size())) {
    r.err = err;
    return r;
  }
  const size_t nBlock = alg == passwordAlgorithm::aes ? 16 : 8;
  if (abIV.size() != nBlock) {
    r.err = plat::Errorf("the IV is %v bytes long, the cipher's block %v", abIV.size(), nBlock);
    return r;
  }
  // EVP_DecryptUpdate takes an int length; keeping one block below INT_MAX lets the output size
  // fit in an int as well.
  if (abCiphertext.size() > size_t(INT_MAX) - nBlock) {
    r.err = plat::Error::New("the ciphertext is too long");
    return r;
  }
  // Only CBC needs whole blocks. CFB and OFB work like stream ciphers and take any length.
  if (mode == passwordMode::cbc && abCiphertext.size() % nBlock != 0) {
    r.err = plat::Errorf("the ciphertext of %v bytes is not a whole number of %v-byte blocks",
                                           abCiphertext.size(), nBlock);
    return r;
  }

  // The cipher and, for single DES, the key it is used with.
  legacyDes legacy;
  cipherPtr pOwnCipher;
  const EVP_CIPHER* pCipher = nullptr;
  // A copy of its own, because the single-DES fallback below replaces its content.
  plat::SecretBytes key(abKey.data(), abKey.size());
  if (alg == passwordAlgorithm::aes) {
    // The key size picks the variant: 32 bytes in CBC mode give "AES-256-CBC".
    const std::string sName = plat::Sprintf("AES-%v-%v", abKey.size() * 8, modeSuffix(mode));
    pOwnCipher.reset(EVP_CIPHER_fetch(nullptr, sName.c_str(), nullptr));
  } else if (alg == passwordAlgorithm::desede) {
    pOwnCipher.reset(EVP_CIPHER_fetch(nullptr, plat::Sprintf("DES-EDE3-%v", modeSuffix(mode)).c_str(), nullptr));
  } else {
    if (des == desProvider::legacyFirst) {
      // legacy is still empty here. The move assigns the context first, so assigning over a filled
      // one would release its old context before the old cipher and provider.
      legacy = fetchLegacyDes(plat::Sprintf("DES-%v", modeSuffix(mode)).c_str());
      pCipher = legacy.cipher.get();
    }
    if (pCipher == nullptr) {
      // Encrypt-decrypt-encrypt with one key three times is single DES.
      pOwnCipher.reset(EVP_CIPHER_fetch(nullptr, plat::Sprintf("DES-EDE3-%v", modeSuffix(mode)).c_str(), nullptr));
      // The 8-byte key becomes the 24 bytes that DES-EDE3 reads.
      key.clear();
      for (int i = 0; i < 3; ++i) key.append(abKey.data(), abKey.size());
    }
  }
  // pCipher is already set only when the legacy provider supplied single DES.
  if (pCipher == nullptr) pCipher = pOwnCipher.get();
  if (pCipher == nullptr) {
    r.err = plat::Error::New(openSSLError("the cipher is not available"));
    return r;
  }

  // Declared after the cipher owners, so that the context is freed before the cipher, provider and
  // library context it uses.
  cipherCtxPtr pCtx(EVP_CIPHER_CTX_new());
  // One block more than the input, the most that EVP_DecryptUpdate may write.
  plat::SecretBytes out(abCiphertext.size() + nBlock);
  int nUpdate = 0;
  int nFinal = 0;
  // The steps depend on this order and stop at the first failure. Padding is switched off before
  // any data goes in; left on, the final call would check the last block and withhold its padding
  // bytes.
  if (!pCtx || EVP_DecryptInit_ex2(pCtx.get(), pCipher, key.data(), abIV.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(pCtx.get(), 0) != 1 ||
      EVP_DecryptUpdate(pCtx.get(), out.data(), &nUpdate, abCiphertext.data(), int(abCiphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(pCtx.get(), out.data() + nUpdate, &nFinal) != 1) {
    r.err = plat::Error::New(openSSLError("decryption failed"));
    return r;
  }
  r.value.assign(out.data(), out.data() + (nUpdate + nFinal));
  return r;
}

}  // namespace corvantasql
