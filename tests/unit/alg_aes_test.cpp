// AES through the algorithm layer: every mode against the NIST (and RFC
// 3686) vectors, the layer's own IV folding and stream padding against
// values worked out by hand, and its checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "algapi/algapi.h"
#include "alg_vectors.h"

using algvec::Bytes;
using algvec::fromHex;
using algvec::toHex;

namespace {

AlgQOP aesQop(ALG_uint32 mode, ALG_uint32 keyBits, ALG_uint32 padding = ALG_PADDING_NONE) {
  return AlgQOP{1, ALG_CIPHER_AES, 0, keyBits, mode, padding, 0, 0};
}

// A keyed context for one key.
class Aes {
 public:
  Aes(const Bytes& key, ALG_uint32 mode = ALG_MODE_CBC, ALG_uint32 padding = ALG_PADDING_NONE) {
    EXPECT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
    m_qop = aesQop(mode, static_cast<ALG_uint32>(key.size() * 8), padding);
    m_ctx = AlgINIT_AllocateContext(&m_qop, nullptr);
    ALG_uint32 st = 0;
    EXPECT_EQ(AlgCIPHER_InitializeContext(m_ctx, &m_qop, key.data(), static_cast<ALG_int32>(key.size()), &st), 1)
        << std::hex << st;
  }
  ~Aes() { AlgINIT_FreeContext(m_ctx, nullptr); }
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  AlgCtx ctx() const { return m_ctx; }
  AlgQOP qop(ALG_uint32 mode, ALG_uint32 padding = ALG_PADDING_NONE) const {
    AlgQOP q = m_qop;
    q.iMode = mode;
    q.iPadding = padding;
    return q;
  }

  struct Result {
    ALG_int32 ok = 0;
    ALG_uint32 status = 0;
    Bytes out;
    Bytes tag;
  };

  Result encrypt(const AlgQOP& q, Bytes plain, Bytes iv, size_t extra = 32) const {
    Result r;
    unsigned char dummy = 0;
    r.out.assign(plain.size() + extra, 0xEE);
    AlgCipherIV req{plain.empty() ? &dummy : plain.data(), static_cast<ALG_uint32>(plain.size()),
                    static_cast<ALG_uint32>(plain.size()), r.out.data(), 0, static_cast<ALG_uint32>(r.out.size()),
                    q, iv.empty() ? &dummy : iv.data(), static_cast<ALG_uint32>(iv.size()), nullptr, 0};
    if (iv.empty()) req.IVLength = 1;
    r.ok = AlgCIPHER_EncryptIV(m_ctx, &req, &r.status);
    if (r.ok) r.out.resize(req.CipherDataLen);
    if (req.AuthTag) {
      r.tag.assign(req.AuthTag, req.AuthTag + req.AuthTagLength);
      std::free(req.AuthTag);
    }
    return r;
  }

  Result decrypt(const AlgQOP& q, Bytes cipher, Bytes iv, Bytes tag = {}, size_t bufferLength = SIZE_MAX) const {
    Result r;
    unsigned char dummy = 0;
    r.out.assign(bufferLength == SIZE_MAX ? cipher.size() : bufferLength, 0xEE);
    AlgCipherIV req{r.out.empty() ? &dummy : r.out.data(), 0, static_cast<ALG_uint32>(r.out.size()),
                    cipher.empty() ? &dummy : cipher.data(), static_cast<ALG_uint32>(cipher.size()),
                    static_cast<ALG_uint32>(cipher.size()), q, iv.empty() ? &dummy : iv.data(),
                    static_cast<ALG_uint32>(iv.size()), tag.empty() ? nullptr : tag.data(),
                    static_cast<ALG_uint32>(tag.size())};
    if (iv.empty()) req.IVLength = 1;
    r.ok = AlgCIPHER_DecryptIV(m_ctx, &req, &r.status);
    if (r.ok) r.out.resize(req.PlainDataLen);
    return r;
  }

 private:
  AlgQOP m_qop{};
  AlgCtx m_ctx = nullptr;
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

Bytes xorBytes(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

const char* const kKeyBits[] = {"128", "192", "256"};

}  // namespace

// CFB-128 and OFB without padding, exactly as NIST has them; CTR from
// RFC 3686 with its 16-byte counter block as the IV.
TEST(AlgAes, StreamModesMatchNistVectors) {
  struct Set {
    ALG_uint32 mode;
    std::string prefix;
  };
  for (const Set& s : {Set{ALG_MODE_CFB, "ciphers/AES/CFB/CFB128"}, Set{ALG_MODE_OFB, "ciphers/AES/OFB/OFB"}}) {
    for (const char* bits : kKeyBits) {
      int n = 0;
      for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
        for (const algvec::Record& r : algvec::readVectors(s.prefix + kind + bits + ".rsp")) {
          const bool bEncrypt = r.header("SECTION") == "ENCRYPT";
          Aes aes(r.bytes("KEY"));
          const AlgQOP q = aes.qop(s.mode);
          if (bEncrypt) {
            Aes::Result e = aes.encrypt(q, r.bytes("PLAINTEXT"), r.bytes("IV"));
            ASSERT_EQ(e.ok, 1) << std::hex << e.status;
            EXPECT_EQ(toHex(e.out), r.get("CIPHERTEXT")) << s.prefix << kind << bits;
            EXPECT_TRUE(e.tag.empty());
          } else {
            Aes::Result d = aes.decrypt(q, r.bytes("CIPHERTEXT"), r.bytes("IV"));
            ASSERT_EQ(d.ok, 1) << std::hex << d.status;
            EXPECT_EQ(toHex(d.out), r.get("PLAINTEXT")) << s.prefix << kind << bits;
          }
          ++n;
        }
      }
      EXPECT_GT(n, 100);
    }
  }
  for (const char* bits : kKeyBits) {
    int n = 0;
    for (const algvec::Record& r : algvec::readVectors(std::string("ciphers/AES/CTR/aes-") + bits + "-ctr.txt")) {
      Aes aes(r.bytes("KEY"));
      Aes::Result e = aes.encrypt(aes.qop(ALG_MODE_CTR), r.bytes("PLAINTEXT"), r.bytes("IV"));
      ASSERT_EQ(e.ok, 1);
      EXPECT_EQ(e.out, r.bytes("CIPHERTEXT")) << bits;
      EXPECT_TRUE(e.tag.empty());
      Aes::Result d = aes.decrypt(aes.qop(ALG_MODE_CTR), e.out, r.bytes("IV"));
      ASSERT_EQ(d.ok, 1);
      EXPECT_EQ(d.out, r.bytes("PLAINTEXT"));
      ++n;
    }
    EXPECT_EQ(n, 3);
  }
}

// CBC and ECB always pad: the NIST ciphertext is the prefix, followed by
// one more block, the encryption of sixteen bytes of 0x10 (chained to
// the last ciphertext block in CBC); decryption gives the plaintext back.
TEST(AlgAes, BlockModesMatchNistVectorsAndPadAFullBlock) {
  for (ALG_uint32 mode : {ALG_MODE_CBC, ALG_MODE_ECB}) {
    const std::string dir = mode == ALG_MODE_CBC ? "CBC" : "ECB";
    for (const char* bits : kKeyBits) {
      int n = 0;
      for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "MMT"}) {
        for (const algvec::Record& r :
             algvec::readVectors("ciphers/AES/" + dir + "/" + dir + kind + bits + ".rsp")) {
          if (r.header("SECTION") != "ENCRYPT") continue;
          Aes aes(r.bytes("KEY"));
          const AlgQOP q = aes.qop(mode, 0);  // padding 0 asked, padding done anyway
          const Bytes plain = r.bytes("PLAINTEXT");
          const Bytes iv = mode == ALG_MODE_CBC ? r.bytes("IV") : Bytes(16, 0);
          Aes::Result e = aes.encrypt(q, plain, iv);
          ASSERT_EQ(e.ok, 1);
          ASSERT_EQ(e.out.size(), plain.size() + 16);
          EXPECT_EQ(toHex(slice(e.out, 0, plain.size())), r.get("CIPHERTEXT")) << dir << kind << bits;
          // The extra block, worked out from the rule: ECB (resp. CBC
          // chained on the last block) of 16 bytes of 0x10.
          const Bytes chain = mode == ALG_MODE_CBC ? slice(e.out, plain.size() - 16, 16) : Bytes(16, 0);
          Aes::Result last = aes.encrypt(aes.qop(ALG_MODE_ECB), xorBytes(Bytes(16, 0x10), chain), Bytes(16, 0));
          ASSERT_EQ(last.ok, 1);
          EXPECT_EQ(slice(e.out, plain.size(), 16), slice(last.out, 0, 16));
          Aes::Result d = aes.decrypt(q, e.out, iv);
          ASSERT_EQ(d.ok, 1);
          EXPECT_EQ(d.out, plain);
          ++n;
        }
      }
      EXPECT_GT(n, 50);
    }
  }
}

// GCM96 takes bytes 4-15 of the folded block as its 12-byte IV: the NIST
// cases with 96-bit IVs, no additional data and 128-bit tags, behind
// four arbitrary bytes.
TEST(AlgAes, Gcm96MatchesNistVectors) {
  for (const char* bits : kKeyBits) {
    int nEnc = 0, nDec = 0, nFail = 0;
    for (const algvec::Record& r :
         algvec::readVectors(std::string("ciphers/AES/GCM/gcmEncryptExtIV") + bits + ".rsp")) {
      if (r.header("IVLEN") != "96" || r.header("AADLEN") != "0" || r.header("TAGLEN") != "128") continue;
      Aes aes(r.bytes("KEY"));
      const Bytes iv = concat(fromHex("a5c3e100"), r.bytes("IV"));
      Aes::Result e = aes.encrypt(aes.qop(ALG_MODE_GCM96), r.bytes("PT"), iv);
      ASSERT_EQ(e.ok, 1);
      EXPECT_EQ(toHex(e.out), r.get("CT"));
      EXPECT_EQ(toHex(e.tag), r.get("TAG"));
      ++nEnc;
    }
    for (const algvec::Record& r : algvec::readVectors(std::string("ciphers/AES/GCM/gcmDecrypt") + bits + ".rsp")) {
      if (r.header("IVLEN") != "96" || r.header("AADLEN") != "0" || r.header("TAGLEN") != "128") continue;
      Aes aes(r.bytes("KEY"));
      const Bytes iv = concat(fromHex("00000000"), r.bytes("IV"));
      Aes::Result d = aes.decrypt(aes.qop(ALG_MODE_GCM96), r.bytes("CT"), iv, r.bytes("TAG"));
      if (r.has("FAIL")) {
        EXPECT_EQ(d.ok, 0);
        EXPECT_EQ(d.status, 0xe4000146u);
        ++nFail;
      } else {
        ASSERT_EQ(d.ok, 1) << std::hex << d.status;
        EXPECT_EQ(toHex(d.out), r.get("PT"));
        ++nDec;
      }
    }
    EXPECT_GT(nEnc, 40);
    EXPECT_GT(nDec, 10);
    EXPECT_GT(nFail, 5);
  }
}

// No shipped vector has GCM with a 16-byte IV or CCM with a 12-byte nonce
// and no additional data; Python's cryptography computes those cases.
TEST(AlgAes, GcmSixteenByteIvAndCcmMatchPython) {
  const std::vector<std::string> keys = {"000102030405060708090a0b0c0d0e0f",
                                         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
  const std::vector<std::string> plains = {"", "6bc1bee22e409f96e93d7e117393172a",
                                           "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c8"};
  const std::string iv16 = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  std::string program =
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESCCM\n"
      "iv = bytes.fromhex('" + iv16 + "')\n";
  for (const std::string& k : keys)
    for (const std::string& p : plains)
      program += "k = bytes.fromhex('" + k + "'); p = bytes.fromhex('" + p + "')\n"
                 "print(AESGCM(k).encrypt(iv, p, None).hex())\n"
                 "print(AESCCM(k, tag_length=16).encrypt(iv[4:], p, None).hex())\n";
  const std::vector<std::string> answers = algvec::lines(algvec::python(program));
  ASSERT_EQ(answers.size(), keys.size() * plains.size() * 2);
  size_t i = 0;
  for (const std::string& k : keys) {
    Aes aes(fromHex(k));
    for (const std::string& p : plains) {
      for (ALG_uint32 mode : {ALG_MODE_GCM, ALG_MODE_AEADGCM, ALG_MODE_CCM}) {
        const std::string& want = answers[i + (mode == ALG_MODE_CCM ? 1 : 0)];
        Aes::Result e = aes.encrypt(aes.qop(mode), fromHex(p), fromHex(iv16));
        ASSERT_EQ(e.ok, 1) << mode << std::hex << " " << e.status;
        EXPECT_EQ(toHex(e.out) + toHex(e.tag), want) << "mode " << mode << " key " << k << " plain " << p;
        Aes::Result d = aes.decrypt(aes.qop(mode), e.out, fromHex(iv16), e.tag);
        ASSERT_EQ(d.ok, 1) << mode << std::hex << " " << d.status;
        EXPECT_EQ(toHex(d.out), p);
      }
      i += 2;
    }
  }
}

TEST(AlgAes, TamperedTagsAreRefused) {
  Aes aes(Bytes(16, 7));
  const Bytes plain(32, 0x41), iv(16, 3);
  for (ALG_uint32 mode : {ALG_MODE_GCM, ALG_MODE_AEADGCM, ALG_MODE_GCM96, ALG_MODE_CCM}) {
    Aes::Result e = aes.encrypt(aes.qop(mode), plain, iv);
    ASSERT_EQ(e.ok, 1);
    EXPECT_EQ(e.out.size(), 32u);
    ASSERT_EQ(e.tag.size(), 16u);
    const ALG_uint32 expected = mode == ALG_MODE_CCM ? 0xe4000109u : 0xe4000146u;
    Bytes bad = e.tag;
    bad[5] ^= 1;
    Aes::Result d = aes.decrypt(aes.qop(mode), e.out, iv, bad);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.status, expected) << mode;
    // Nothing deciphered under a failed check is left behind.
    EXPECT_EQ(d.out, Bytes(32, 0)) << mode;
    // A cut-down tag or none at all is refused as well.
    d = aes.decrypt(aes.qop(mode), e.out, iv, slice(e.tag, 0, 4));
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.status, expected);
    d = aes.decrypt(aes.qop(mode), e.out, iv, {});
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.status, expected);
  }
  Aes::Result ctr = aes.encrypt(aes.qop(ALG_MODE_CTR), plain, iv);
  ASSERT_EQ(ctr.ok, 1);
  EXPECT_TRUE(ctr.tag.empty());
}

// Padded CFB and OFB: the plaintext is followed by p = 16 - L mod 16
// bytes of value p, all enciphered as one stream. The expected bytes come
// from a NIST case whose plaintext begins with ours: its keystream (or
// CFB's enciphered feedback) over the third block is PT3 xor CT3, so the
// padding block enciphers to 0x10.. xor PT3 xor CT3.
TEST(AlgAes, PaddedStreamModesFollowTheLayersRule) {
  for (ALG_uint32 mode : {ALG_MODE_CFB, ALG_MODE_OFB}) {
    const std::string file =
        mode == ALG_MODE_CFB ? "ciphers/AES/CFB/CFB128MMT128.rsp" : "ciphers/AES/OFB/OFBMMT128.rsp";
    const algvec::Record* pCase = nullptr;
    const auto records = algvec::readVectors(file);
    for (const auto& r : records)
      if (r.header("SECTION") == "ENCRYPT" && r.bytes("PLAINTEXT").size() >= 48) {
        pCase = &r;
        break;
      }
    ASSERT_NE(pCase, nullptr);
    const Bytes pt = pCase->bytes("PLAINTEXT"), ct = pCase->bytes("CIPHERTEXT"), iv = pCase->bytes("IV");
    Aes aes(pCase->bytes("KEY"));
    const AlgQOP q = aes.qop(mode, ALG_PADDING_PKCS5);

    Aes::Result e = aes.encrypt(q, slice(pt, 0, 32), iv);
    ASSERT_EQ(e.ok, 1);
    const Bytes want = concat(slice(ct, 0, 32), xorBytes(Bytes(16, 0x10), xorBytes(slice(pt, 32, 16), slice(ct, 32, 16))));
    EXPECT_EQ(toHex(e.out), toHex(want)) << mode;
    Aes::Result d = aes.decrypt(q, e.out, iv);
    ASSERT_EQ(d.ok, 1);
    EXPECT_EQ(d.out, slice(pt, 0, 32));

    // 37 bytes: 11 bytes of 0x0b close the third block.
    e = aes.encrypt(q, slice(pt, 0, 37), iv);
    ASSERT_EQ(e.ok, 1);
    Bytes tail = slice(pt, 32, 16);
    for (int i = 5; i < 16; ++i) tail[i] = 0x0b;
    EXPECT_EQ(toHex(slice(e.out, 32, 16)), toHex(xorBytes(tail, xorBytes(slice(pt, 32, 16), slice(ct, 32, 16)))));
    // Its plaintext needs only 37 bytes of room: the last block is
    // deciphered aside (the buffer check is the caller's L - 16 = 32).
    d = aes.decrypt(q, e.out, iv, {}, 37);
    ASSERT_EQ(d.ok, 1) << std::hex << d.status;
    EXPECT_EQ(d.out, slice(pt, 0, 37));
    d = aes.decrypt(q, e.out, iv, {}, 36);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.status, 0xe4000112u);
    d = aes.decrypt(q, e.out, iv, {}, 31);
    EXPECT_EQ(d.status, 0xe4000112u);
  }
}

// Ciphertexts whose last deciphered block ends in chosen bytes: OFB
// without padding enciphers any stream, and the padded form deciphers it.
TEST(AlgAes, PaddedStreamDecryptionChecksThePad) {
  Aes aes(Bytes(32, 0x2a));
  const Bytes iv(16, 9);
  const AlgQOP raw = aes.qop(ALG_MODE_OFB), padded = aes.qop(ALG_MODE_OFB, ALG_PADDING_PKCS5);
  struct Case {
    Bytes lastBytes;
    ALG_uint32 status;
  };
  for (const Case& c : {Case{{0}, 0xe4000116u}, Case{{17}, 0xe4000116u}, Case{{2, 3}, 0xe4000117u},
                        Case{{3, 3, 3}, 0x240000c8u}, Case{{4, 3, 3, 3}, 0x240000c8u}}) {
    Bytes plain(32, 0x55);
    std::copy(c.lastBytes.begin(), c.lastBytes.end(), plain.end() - c.lastBytes.size());
    Aes::Result e = aes.encrypt(raw, plain, iv);
    ASSERT_EQ(e.ok, 1);
    Aes::Result d = aes.decrypt(padded, e.out, iv);
    EXPECT_EQ(d.status, c.status) << toHex(c.lastBytes);
    if (c.status == 0x240000c8u) {
      EXPECT_EQ(d.out, slice(plain, 0, 29));
    }
  }
  Aes::Result d = aes.decrypt(padded, Bytes(20, 1), iv);
  EXPECT_EQ(d.status, 0xe4000114u);
  d = aes.decrypt(padded, Bytes(), iv);
  EXPECT_EQ(d.status, 0xe4000112u);
  d = aes.decrypt(aes.qop(ALG_MODE_OFB, 1), Bytes(16, 1), iv);
  EXPECT_EQ(d.status, 0xe4000110u);
}

// The IV folding: shorter IVs are zero-extended, longer ones add their
// extra bytes onto the block (mod 256), and CCM and GCM96 use bytes 4-15.
TEST(AlgAes, IvIsFoldedIntoOneBlock) {
  Aes aes(fromHex("00112233445566778899aabbccddeeff"));
  const Bytes plain = fromHex("000102030405060708090a0b0c0d0e0f1011");
  // 24 bytes: 01 02 .. 10, then 03 ff 10 80 01 02 80 ff added onto bytes
  // 0-7 (02 + ff = 01 and 08 + ff = 07 carry out of the byte).
  Bytes iv24 = fromHex("0102030405060708090a0b0c0d0e0f10");
  iv24.insert(iv24.end(), {0x03, 0xff, 0x10, 0x80, 0x01, 0x02, 0x80, 0xff});
  const Bytes byAddition = fromHex("04011384" "06088707" "090a0b0c0d0e0f10");
  const Bytes byXor = fromHex("02fd1384" "040487f7" "090a0b0c0d0e0f10");
  for (ALG_uint32 mode : {ALG_MODE_GCM, ALG_MODE_CBC, ALG_MODE_CFB, ALG_MODE_OFB, ALG_MODE_CTR, ALG_MODE_CCM}) {
    Aes::Result folded = aes.encrypt(aes.qop(mode), plain, iv24);
    Aes::Result byHand = aes.encrypt(aes.qop(mode), plain, byAddition);
    Aes::Result wrong = aes.encrypt(aes.qop(mode), plain, byXor);
    ASSERT_EQ(folded.ok, 1);
    EXPECT_EQ(folded.out, byHand.out) << mode;
    EXPECT_EQ(folded.tag, byHand.tag) << mode;
    EXPECT_NE(folded.out, wrong.out) << mode;
  }
  // A 5-byte IV is the start of a zero block.
  EXPECT_EQ(aes.encrypt(aes.qop(ALG_MODE_OFB), plain, fromHex("0102030405")).out,
            aes.encrypt(aes.qop(ALG_MODE_OFB), plain, fromHex("01020304050000000000000000000000")).out);
  // GCM96 with 00 01 .. 0f runs with 04 .. 0f; the first four bytes are
  // not used.
  EXPECT_EQ(aes.encrypt(aes.qop(ALG_MODE_GCM96), plain, fromHex("000102030405060708090a0b0c0d0e0f")).out,
            aes.encrypt(aes.qop(ALG_MODE_GCM96), plain, fromHex("ffffffff0405060708090a0b0c0d0e0f")).out);
  // The plain form is the IV form with an all-zero block.
  Bytes out(plain.size());
  Bytes in = plain;
  AlgCipher req{in.data(), static_cast<ALG_uint32>(in.size()), static_cast<ALG_uint32>(in.size()), out.data(), 0,
                static_cast<ALG_uint32>(out.size()), aes.qop(ALG_MODE_OFB)};
  ASSERT_EQ(AlgCIPHER_Encrypt(aes.ctx(), &req, nullptr), 1);
  EXPECT_EQ(out, aes.encrypt(aes.qop(ALG_MODE_OFB), plain, Bytes(16, 0)).out);
}

TEST(AlgAes, LengthRules) {
  Aes aes(Bytes(16, 1));
  struct Case {
    ALG_uint32 mode, padding, length, cipherLength, plainBound, status;
  };
  // cipherLength for `length` plaintext bytes; plainBound for `length`
  // ciphertext bytes (0 where the call fails with status).
  const Case cases[] = {
      {ALG_MODE_CBC, 0, 32, 48, 32, 0},     {ALG_MODE_CBC, 0, 31, 32, 31, 0},
      {ALG_MODE_ECB, 4, 0, 16, 0, 0},       {ALG_MODE_CBC, 0, 48, 64, 48, 0},
      {ALG_MODE_OFB, 4, 32, 48, 31, 0},     {ALG_MODE_OFB, 4, 48, 64, 47, 0},
      {ALG_MODE_CFB, 4, 48, 64, 47, 0},     {ALG_MODE_CFB, 0, 33, 33, 33, 0},
      {ALG_MODE_GCM, 4, 32, 32, 32, 0},     {ALG_MODE_CCM, 0, 7, 7, 7, 0},
      {ALG_MODE_CTR, 0, 5, 5, 5, 0},        {ALG_MODE_GCM96, 0, 17, 17, 17, 0},
      {ALG_MODE_AEADGCM, 0, 17, 17, 17, 0},
  };
  for (const Case& c : cases) {
    AlgCipherIV r{};
    r.QOP = aes.qop(c.mode, c.padding);
    r.PlainDataLen = c.length;
    ALG_uint32 st = 0;
    ASSERT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(aes.ctx(), &r, &st), 1);
    EXPECT_EQ(r.CipherDataLen, c.cipherLength) << c.mode << "/" << c.padding << "/" << c.length;
    r.CipherDataLen = c.length;
    ASSERT_EQ(AlgCIPHER_GetMaxInputLengthIV(aes.ctx(), &r, &st), 1);
    EXPECT_EQ(r.PlainDataLen, c.plainBound) << c.mode << "/" << c.padding << "/" << c.length;
  }
  AlgCipherIV r{};
  ALG_uint32 st = 0;
  r.QOP = aes.qop(ALG_MODE_OFB, ALG_PADDING_PKCS5);
  r.CipherDataLen = 10;
  r.PlainDataLen = 99;
  EXPECT_EQ(AlgCIPHER_GetMaxInputLengthIV(aes.ctx(), &r, &st), 0);
  EXPECT_EQ(st, 0xe400010fu);
  EXPECT_EQ(r.PlainDataLen, 0u);
  r.QOP.iPadding = 1;
  EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(aes.ctx(), &r, &st), 0);
  EXPECT_EQ(st, 0xe4000110u);
  r.QOP = aes.qop(10);
  EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(aes.ctx(), &r, &st), 0);
  EXPECT_EQ(st, 0xe4000111u);
  r.QOP.iCipher = 1;
  EXPECT_EQ(AlgCIPHER_GetMaxInputLengthIV(aes.ctx(), &r, &st), 0);
  EXPECT_EQ(st, 0xe4000108u);
}

TEST(AlgAes, KeyModeAndBufferChecks) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  const AlgQOP q128 = aesQop(ALG_MODE_CBC, 128);
  AlgCtx ctx = AlgINIT_AllocateContext(&q128, nullptr);
  ASSERT_NE(ctx, nullptr);
  Bytes plain(32, 1), out(64), iv(16, 0);
  ALG_uint32 st = 0;
  AlgCipherIV r{plain.data(), 32, 32, out.data(), 0, 64, q128, iv.data(), 16, nullptr, 0};
  // Unkeyed.
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000107u);
  const Bytes key(40, 0x33);
  const AlgQOP q256 = aesQop(ALG_MODE_CBC, 256);
  EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &q256, key.data(), 16, &st), 0);
  EXPECT_EQ(st, 0xe400010cu);
  EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &q256, key.data(), 15, &st), 0);
  EXPECT_EQ(st, 0xe400010au);
  AlgQOP qBad = q128;
  qBad.iKeySize = 100;
  EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &qBad, key.data(), 16, &st), 0);
  EXPECT_EQ(st, 0xe400010bu);
  qBad = q128;
  qBad.iCipher = 3;
  EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &qBad, key.data(), 16, &st), 0);
  EXPECT_EQ(st, 0xe4000108u);
  EXPECT_EQ(AlgCIPHER_InitializeContext(ctx, &q128, nullptr, 16, &st), 0);
  EXPECT_EQ(st, 0xe4000109u);
  ASSERT_EQ(AlgCIPHER_InitializeContext(ctx, &q128, key.data(), 40, &st), 1);

  r.QOP = q256;
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000113u);
  for (ALG_uint32 mode : {0u, 10u}) {
    r.QOP = aesQop(mode, 128);
    EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
    EXPECT_EQ(st, 0xe4000111u);
  }
  r.QOP = aesQop(ALG_MODE_OFB, 128, 1);
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000110u);
  // Room for the plaintext but not for CBC's padding block.
  r.QOP = q128;
  r.CipherDataBufferLength = 40;
  r.CipherDataLen = 7;
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000112u);
  EXPECT_EQ(r.CipherDataLen, 7u);
  r.CipherDataBufferLength = 31;
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000109u);
  r.QOP = aesQop(ALG_MODE_OFB, 128, ALG_PADDING_PKCS5);
  r.CipherDataBufferLength = 47;
  EXPECT_EQ(AlgCIPHER_EncryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000112u);
  // A CBC ciphertext that is not whole blocks fails its final step.
  r.QOP = q128;
  r.CipherDataLen = 20;
  r.PlainDataBufferLength = 32;
  EXPECT_EQ(AlgCIPHER_DecryptIV(ctx, &r, &st), 0);
  EXPECT_EQ(st, 0xe4000117u);
  EXPECT_EQ(AlgINIT_FreeContext(ctx, &st), 1);
}

// One keyed context serves several threads at once.
TEST(AlgAes, OneContextServesManyThreads) {
  Aes aes(Bytes(16, 0x5c));
  const Bytes plain(1000, 0x61), iv(16, 1);
  const Aes::Result want = aes.encrypt(aes.qop(ALG_MODE_GCM), plain, iv);
  std::vector<std::thread> threads;
  std::atomic<int> nBad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Aes::Result e = aes.encrypt(aes.qop(ALG_MODE_GCM), plain, iv);
        Aes::Result d = aes.decrypt(aes.qop(ALG_MODE_GCM), e.out, iv, e.tag);
        if (e.out != want.out || e.tag != want.tag || d.out != plain) ++nBad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(nBad.load(), 0);
}
