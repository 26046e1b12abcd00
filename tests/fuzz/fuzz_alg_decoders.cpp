// What the algorithm layer reads from a peer or from memory it did not
// write: ciphertexts (with their IV and tag) in every AES mode, padded or
// not, into plaintext buffers of any size; Diffie-Hellman public keys;
// and enciphered secret buffers. Nothing may be read or written outside
// the buffers given, and a success must report a length that fits them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "qxgss/gssp_crypt.h"

namespace {

void check(bool b) {
  if (!b) std::abort();
}

struct Keyed {
  AlgCtx ctx[3] = {};
  Keyed() {
    check(AlgINIT_InitializeLibrary(nullptr) == 1);
    const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    for (int i = 0; i < 3; ++i) {
      const AlgQOP q{1, ALG_CIPHER_AES, 0, 128u + 64u * i, ALG_MODE_CBC, 0, 0, 0};
      ctx[i] = AlgINIT_AllocateContext(&q, nullptr);
      check(AlgCIPHER_InitializeContext(ctx[i], &q, key, 32, nullptr) == 1);
    }
    check(gssp_crypt_init(nullptr) == GSS_S_COMPLETE);
  }
};

// A 512-bit safe prime and generator 2, with a key pair made once.
const unsigned char kPrime[64] = {
    0xF2, 0x7F, 0xD4, 0x6D, 0x69, 0x10, 0xCD, 0xDA, 0x28, 0xC6, 0x4D, 0x94, 0x80, 0xE4, 0x57, 0x32,
    0x8E, 0x20, 0x7C, 0x54, 0xC3, 0x1D, 0x6C, 0x2F, 0xFA, 0x13, 0x9A, 0xFB, 0xAD, 0x79, 0x3D, 0x54,
    0x2D, 0x9B, 0x81, 0xEB, 0x0D, 0xFE, 0xB5, 0xF2, 0x9B, 0xB8, 0x32, 0x0E, 0xC2, 0x2B, 0xFF, 0xDC,
    0x79, 0xB1, 0xC0, 0xB2, 0x37, 0x86, 0x12, 0xEE, 0xA5, 0x07, 0xAA, 0x70, 0xD5, 0x37, 0xE0, 0xFF};

void fuzzDh(const uint8_t* p, size_t n) {
  AlgDHCtx dh = AlgDH_Allocate(512, nullptr);
  unsigned char g[64] = {};
  g[63] = 2;
  check(AlgDH_SetDHKey(dh, ALG_DH_KEY_P, kPrime, 64, nullptr) == 1);
  check(AlgDH_SetDHKey(dh, ALG_DH_KEY_G, g, 64, nullptr) == 1);
  check(AlgDH_GenerateKey(dh, nullptr) == 1);
  std::vector<unsigned char> peer(p, p + n);
  if (AlgDH_ComputeKey(dh, peer.data(), static_cast<ALG_uint32>(peer.size()), nullptr)) {
    check(n == 64);
    unsigned char secret[64];
    ALG_uint32 len = sizeof secret;
    check(AlgDH_GetDHKey(dh, ALG_DH_KEY_SECRET, secret, &len, nullptr) == 1 && len == 64);
  }
  check(AlgDH_Free(dh, nullptr) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static Keyed* const s_pKeyed = new Keyed();
  if (nSize < 4) return 0;
  // Byte 0: what to read (bits 0-3 the AES mode 0-15, bits 4-5 the key
  // size, bit 6 padding 4 or not, bit 7 the DH and secret-buffer readers);
  // byte 1: IV length; byte 2: tag length (0-31); byte 3: how much smaller
  // than the ciphertext the plaintext buffer is.
  const uint8_t sel = pData[0];
  const size_t ivLen = pData[1] % 40;
  const size_t tagLen = pData[2] % 32;
  const size_t shrink = pData[3] % 40;
  const uint8_t* p = pData + 4;
  size_t n = nSize - 4;
  if (sel & 0x80) {
    fuzzDh(p, n);
    std::vector<unsigned char> copy(p, p + n);
    qxgss_buffer_desc in{copy.size(), copy.data()}, out{};
    OM_uint32 minor = 0;
    if (gssp_decrypt_buffer(&minor, &in, &out) == GSS_S_COMPLETE) check(out.length + 16 <= copy.size());
    std::free(out.value);
    return 0;
  }
  const size_t iv = std::min(ivLen, n);
  std::vector<unsigned char> abIV(p, p + iv);
  p += iv;
  n -= iv;
  const size_t tg = std::min(tagLen, n);
  std::vector<unsigned char> abTag(p, p + tg);
  p += tg;
  n -= tg;
  std::vector<unsigned char> abCipher(p, p + n);
  const size_t plainSize = n > shrink ? n - shrink : 0;
  std::vector<unsigned char> abPlain(plainSize + 1);  // never empty, so the pointer is valid
  const int k = ((sel >> 4) & 3) % 3;
  AlgCipherIV r{};
  r.QOP = AlgQOP{1, ALG_CIPHER_AES, 0, 128u + 64u * k, sel & 0x0fu, (sel & 0x40) ? 4u : 0u, 0, 0};
  r.PlainData = abPlain.data();
  r.PlainDataBufferLength = static_cast<ALG_uint32>(plainSize);
  unsigned char dummy = 0;
  r.CipherData = abCipher.empty() ? &dummy : abCipher.data();
  r.CipherDataLen = static_cast<ALG_uint32>(abCipher.size());
  r.CipherDataBufferLength = r.CipherDataLen;
  r.IVData = abIV.empty() ? &dummy : abIV.data();
  r.IVLength = abIV.empty() ? 1 : static_cast<ALG_uint32>(abIV.size());
  r.AuthTag = abTag.empty() ? nullptr : abTag.data();
  r.AuthTagLength = static_cast<ALG_uint32>(abTag.size());
  ALG_uint32 st = 0;
  if (AlgCIPHER_DecryptIV(s_pKeyed->ctx[k], &r, &st)) {
    check(st == ALG_SUCCESS);
    check(r.PlainDataLen <= plainSize);
  }
  return 0;
}
