// Per-message protection: the protection state, the legacy trailer tokens,
// MICs, the DER wrap token and the checks on every received token.
//
// Golden tokens: the layouts (which bytes are digested, encrypted, where
// the header goes, its length field, the DER elements) are laid out by hand
// from the token formats; only the digest, HMAC and AES output bytes for
// the fixed key 40 41 ... 5f were computed outside the library, with
// Python's hashlib/hmac and python3-cryptography (AES-128, CBC with PKCS#7
// padding, GCM with the 16-byte header as IV, GCM with header bytes 4-15 as
// a 12-byte nonce).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "qvel/qvelcrypto.h"
#include "qvel/qvelcrypto_asn1.h"
#include "qvel/qvelcrypto_int.h"
#include "qvel_fixture.h"

namespace {

using namespace qveltest;

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

// ---------------------------------------------------------------------------
// State

TEST(QvelState, InitChecksArgumentsAndSizesItsBuffers) {
  const AlgQOP q = qop(ALG_MODE_CBC);
  ALG_uint32 st = 0;
  ASSERT_EQ(AlgINIT_InitializeLibrary(&st), 1);
  AlgCtx ctx = AlgINIT_AllocateContext(&q, &st);
  ASSERT_NE(ctx, nullptr);
  Bytes key = keyMaterial();
  qxgss_buffer_desc secret = view(key);
  OM_uint32 minor = 99;

  EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, ctx, &q, &secret, 0x15, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_MEMORY_INACCESSIBLE));
  QvelSecCtx_t s = reinterpret_cast<QvelSecCtx_t>(0x1);
  EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, nullptr, &q, &secret, 0x15, &s), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_INVALID_INPUT));
  EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, ctx, nullptr, &secret, 0x15, &s), GSS_S_FAILURE);
  EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, ctx, &q, nullptr, 0x15, &s), GSS_S_FAILURE);

  // A QOP without a digest has no digest length: the state is not made.
  AlgQOP noDigest = q;
  noDigest.iDigest = 0;
  s = nullptr;
  EXPECT_EQ(QvelSecCtx_init_f(identityMapper, &minor, ctx, &noDigest, &secret, 0x15, &s), GSS_S_FAILURE);
  EXPECT_EQ(s, nullptr);

  for (std::uint32_t caps : {0x00u, 0x01u, 0x15u}) {
    ASSERT_EQ(QvelSecCtx_init_f(identityMapper, &minor, ctx, &q, &secret, caps, &s), GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(s->WrapDigestBuffer.length, 32u);
    EXPECT_EQ(s->UnwrapDigestBuffer.length, 32u);
    EXPECT_EQ(s->NonZeroIV.length, 16u);
    EXPECT_EQ(s->fCapabilities, caps);
    EXPECT_EQ(s->HashSecretKeyBuffer.length, (caps & 1) ? 32u : 0u);
    if (caps & 1) {  // SHA-256 of the 32 key bytes
      EXPECT_EQ(bytesOf(s->HashSecretKeyBuffer),
                hex("ca2a4fe727faaecf16ecd130a86e0885c5540c05375340445071c0657555fd42"));
    }
    EXPECT_EQ(QvelSecCtx_delete_f(identityMapper, &minor, &s), GSS_S_COMPLETE);
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(QvelSecCtx_delete_f(nullptr, nullptr, &s), GSS_S_COMPLETE);  // an empty handle is fine
  AlgINIT_FreeContext(ctx, nullptr);
}

// ---------------------------------------------------------------------------
// Legacy tokens

struct LegacyCase {
  const char* name;
  std::uint32_t caps;
  bool fConf;
  std::uint64_t seq;
  const char* token;
};

// hdr of each form: V1 wrap 01 03 02 00 <len> 00000000 <flag 00|04> 000000;
// V3 wrap 03 07 <flags> 00 <len> <seq>.
const LegacyCase kLegacy[] = {
    // hello || SHA256(hello) || hdr(length 5 + 32 + 16 = 0x35)
    {"integrity, no V3", 0x00, false, 0,
     "68656c6c6f"
     "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
     "01030200 00000035 00000000 00000000"},
    // hello || SHA256(hello || H || hdr) || hdr, H = SHA256(key)
    {"integrity, V3", 0x01, false, 1,
     "68656c6c6f"
     "5a25b42e78f35ea4b8fe3f88830f32e58d807fda9b7d5295f5c90745a0b7608e"
     "03070000 00000035 0000000000000001"},
    // CBC(zero IV, hello || SHA256(hello)) (48 bytes) || hdr(length 0x30)
    {"confidential, no V3", 0x00, true, 0,
     "065b289c791170a4af5bd09b5b3390b40703616ed902cd3880caed19512c59ea"
     "30ec07558c735d85d752c7403e9f7090"
     "01030200 00000030 00000000 04000000"},
    // CBC(IV = hdr, hello || SHA256(hello || H || hdr) || hdr) (64 bytes) || hdr(length 0x40)
    {"confidential, V3", 0x01, true, 2,
     "c986492c2e4f59236bea3d02ad86a4a36f179e9dc32cb56865461009deb00bb8"
     "7ea0eaefb3405f635307b7e28a6a797988429352faae33c8bfbad03c1bdf7324"
     "03070400 00000040 0000000000000002"},
};

TEST(QvelLegacy, GoldenTokensAndRoundTrip) {
  for (const LegacyCase& c : kLegacy) {
    SCOPED_TRACE(c.name);
    State s(qop(ALG_MODE_CBC), c.caps);
    Qx2TokenHdr hdr = (c.caps & 1) ? v3Header(QX2_MSG_WRAP_V3, c.fConf, c.seq) : v1Header(QX2_MSG_WRAP_V1, c.fConf);
    qxgss_buffer_desc in = view(kHello);
    OutBuffer tok;
    OM_uint32 minor = 99;
    ASSERT_EQ(qvel_generic_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tok.b), GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(tok.bytes(), hex(c.token));
    // The caller's header now carries the length field.
    const Bytes t = tok.bytes();
    EXPECT_EQ(Bytes(hdr.DoNotUse, hdr.DoNotUse + 16), Bytes(t.end() - 16, t.end()));

    Qx2TokenHdr got = trailerOf(tok.bytes());
    OutBuffer msg;
    ASSERT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, s.get(), &tok.b, &got, &msg.b), GSS_S_COMPLETE);
    EXPECT_EQ(msg.bytes(), kHello);
  }
}

TEST(QvelLegacy, WithoutV3TwoWrapsOfOneMessageAreIdentical) {
  State s(qop(ALG_MODE_CBC), 0);
  qxgss_buffer_desc in = view(kHello);
  OutBuffer a, b;
  Qx2TokenHdr h1 = v1Header(QX2_MSG_WRAP_V1, true), h2 = v1Header(QX2_MSG_WRAP_V1, true);
  ASSERT_EQ(qvel_generic_wrap_f(nullptr, nullptr, s.get(), &in, &h1, &a.b), GSS_S_COMPLETE);
  ASSERT_EQ(qvel_generic_wrap_f(nullptr, nullptr, s.get(), &in, &h2, &b.b), GSS_S_COMPLETE);
  EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(QvelLegacy, RoundTripsEveryModeDigestAndSize) {
  const ALG_uint32 modes[] = {ALG_MODE_CBC, ALG_MODE_CFB, ALG_MODE_ECB, ALG_MODE_OFB, ALG_MODE_CTR};
  const ALG_uint32 digests[] = {ALG_DIGEST_SHA1, ALG_DIGEST_SHA256, ALG_DIGEST_SHA512};
  for (ALG_uint32 mode : modes)
    for (ALG_uint32 digest : digests)
      for (std::uint32_t caps : {0x00u, 0x01u, 0x15u})
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1000}})
          for (bool fConf : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " digest " << digest << " caps " << caps
                                            << " n " << n << " conf " << fConf);
            State s(qop(mode, digest, 256), caps);
            Bytes m(n);
            for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 7);
            qxgss_buffer_desc in = view(m);
            Qx2TokenHdr hdr = (caps & 1) ? v3Header(QX2_MSG_WRAP_V3, fConf, 9) : v1Header(QX2_MSG_WRAP_V1, fConf);
            OutBuffer tok, out;
            OM_uint32 minor = 0;
            ASSERT_EQ(qvel_generic_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tok.b), GSS_S_COMPLETE)
                << std::hex << minor;
            Qx2TokenHdr got = trailerOf(tok.bytes());
            ASSERT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, s.get(), &tok.b, &got, &out.b), GSS_S_COMPLETE)
                << std::hex << minor;
            EXPECT_EQ(out.bytes(), m);
          }
}

// With V3 headers the trailer is digested (and is the IV): every flipped
// bit is refused. Without them only the message and its digest are
// protected, as peers without V3 headers build them: a flip in the trailer
// may pass, but never changes the message delivered.
TEST(QvelLegacy, EveryFlippedBitIsRefusedOrLeavesTheMessageIntact) {
  for (const LegacyCase& c : kLegacy) {
    SCOPED_TRACE(c.name);
    State s(qop(ALG_MODE_CBC), c.caps);
    const Bytes good = hex(c.token);
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
      Bytes bad = good;
      bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      Qx2TokenHdr got{};
      if (QX2_INT_ExtractHeader_f(bad.data() + bad.size() - 16, &got) != QVEL_SUCCESS) continue;  // trailer refused
      qxgss_buffer_desc in = view(bad);
      OutBuffer out;
      OM_uint32 minor = 0;
      const OM_uint32 major = qvel_generic_unwrap_f(identityMapper, &minor, s.get(), &in, &got, &out.b);
      if ((c.caps & 1) || bit < (good.size() - 16) * 8) {
        EXPECT_NE(major, GSS_S_COMPLETE) << "bit " << bit;
        EXPECT_EQ(out.b.value, nullptr);
      } else if (major == GSS_S_COMPLETE) {
        EXPECT_EQ(out.bytes(), kHello) << "bit " << bit;
      }
    }
  }
}

TEST(QvelLegacy, UnwrapRefusesTokensThatDoNotFit) {
  State v3(qop(ALG_MODE_CBC), 0x01);
  State v1(qop(ALG_MODE_CBC), 0x00);
  OM_uint32 minor = 0;
  OutBuffer out;

  // 20 bytes cannot hold a 32-byte digest and the 16-byte trailer.
  Bytes shortTok(20, 0);
  qxgss_buffer_desc in = view(shortTok);
  Qx2TokenHdr h1 = v1Header(QX2_MSG_WRAP_V1, false);
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v1.get(), &in, &h1, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  // Nor can 47 (the confidential form: no subtraction may wrap).
  Bytes shortConf(47, 0);
  in = view(shortConf);
  Qx2TokenHdr h1c = v1Header(QX2_MSG_WRAP_V1, true);
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v1.get(), &in, &h1c, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));

  // A good V3 token, then its trailer made a MIC (type 8) or version 1.
  Bytes good = hex(kLegacy[1].token);
  in = view(good);
  Qx2TokenHdr asMic = trailerOf(good);
  asMic.DoNotUse[1] = 8;
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v3.get(), &in, &asMic, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  Qx2TokenHdr asV1 = trailerOf(good);
  asV1.DoNotUse[0] = 1;
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v3.get(), &in, &asV1, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  // A V1 state refuses a V3 trailer.
  Qx2TokenHdr v3Trailer = trailerOf(good);
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v1.get(), &in, &v3Trailer, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  // A declared length past the token's end.
  Qx2TokenHdr longer = trailerOf(good);
  QX2_INT_SetMsgLength(&longer, static_cast<std::uint32_t>(good.size() + 1));
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v3.get(), &in, &longer, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  // The digest mismatch of a tampered token reports the algorithm status.
  good[0] ^= 1;
  Qx2TokenHdr fine = trailerOf(good);
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, v3.get(), &in, &fine, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, ALG_E_SHA_MISMATCH);
  EXPECT_EQ(out.b.value, nullptr);
}

TEST(QvelLegacy, ConfidentialHeaderCopyMismatchIsAMicError) {
  // Decrypt a V3 confidential token under a trailer whose sequence number
  // differs: the IV changes the first block, and the header copy inside
  // (the last block, chained from intact ciphertext) no longer matches.
  State s(qop(ALG_MODE_CBC), 0x01);
  Bytes tok = hex(kLegacy[3].token);
  Qx2TokenHdr h = trailerOf(tok);
  h.DoNotUse[15] ^= 0x01;
  std::memcpy(tok.data() + tok.size() - 16, h.DoNotUse, 16);
  qxgss_buffer_desc in = view(tok);
  OutBuffer out;
  OM_uint32 minor = 0;
  EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, s.get(), &in, &h, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_MIC_ERROR));
}

TEST(QvelLegacy, TaggedModesAreRefusedForConfidentialTokens) {
  for (ALG_uint32 mode : {ALG_MODE_GCM, ALG_MODE_CCM, ALG_MODE_AEADGCM, ALG_MODE_GCM96})
    for (std::uint32_t caps : {0x00u, 0x01u}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " caps " << caps);
      State s(qop(mode), caps);
      qxgss_buffer_desc in = view(kHello);
      OutBuffer tok;
      OM_uint32 minor = 0;
      Qx2TokenHdr conf = (caps & 1) ? v3Header(QX2_MSG_WRAP_V3, true, 1) : v1Header(QX2_MSG_WRAP_V1, true);
      EXPECT_EQ(qvel_generic_wrap_f(identityMapper, &minor, s.get(), &in, &conf, &tok.b), GSS_S_FAILURE);
      EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_INVALID_INPUT));
      EXPECT_EQ(tok.b.value, nullptr);
      // A received confidential token is refused before anything is deciphered.
      Bytes fake(80, 0x11);
      std::memcpy(fake.data() + 64, conf.DoNotUse, 16);
      qxgss_buffer_desc fin = view(fake);
      EXPECT_EQ(qvel_generic_unwrap_f(identityMapper, &minor, s.get(), &fin, &conf, &tok.b), GSS_S_FAILURE);
      EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_INVALID_INPUT));
      // Integrity-only tokens need no cipher and still work.
      Qx2TokenHdr integ = (caps & 1) ? v3Header(QX2_MSG_WRAP_V3, false, 1) : v1Header(QX2_MSG_WRAP_V1, false);
      EXPECT_EQ(qvel_generic_wrap_f(identityMapper, &minor, s.get(), &in, &integ, &tok.b), GSS_S_COMPLETE);
    }
}

TEST(QvelLegacy, ServerFlagsStillMeanConfidential) {
  // A server's V3 header carries 0x84: the confidentiality bit is what counts.
  State s(qop(ALG_MODE_CBC), 0x01);
  qxgss_buffer_desc in = view(kHello);
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 1, true);
  ASSERT_EQ(hdr.DoNotUse[2], 0x84);
  OutBuffer tok, out;
  ASSERT_EQ(qvel_generic_wrap_f(nullptr, nullptr, s.get(), &in, &hdr, &tok.b), GSS_S_COMPLETE);
  // 5 + 32 + 16 = 53 bytes pad to 64 in CBC: enciphered, not in clear.
  EXPECT_EQ(tok.b.length, 64u + 16u);
  const Bytes t = tok.bytes();
  EXPECT_EQ(std::search(t.begin(), t.end(), kHello.begin(), kHello.end()), t.end());
  Qx2TokenHdr got = trailerOf(tok.bytes());
  ASSERT_EQ(qvel_generic_unwrap_f(nullptr, nullptr, s.get(), &tok.b, &got, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(out.bytes(), kHello);
}

// ---------------------------------------------------------------------------
// MICs

struct MicCase {
  const char* name;
  std::uint32_t caps;
  const char* token;
};
const MicCase kMics[] = {
    // SHA256(hello) || 01 04 02 00 00000020 00000000 00000000
    {"no V3", 0x00,
     "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
     "01040200 00000020 00000000 00000000"},
    // SHA256(hello || H || hdr) || hdr, sequence number 3
    {"V3", 0x01,
     "d025c35769dcac10630cfa89075a7a0bb04e0684562a24857b0d85eaf43e5b3c"
     "03080000 00000020 0000000000000003"},
    // HMAC-SHA256(key[0..16], hello || hdr) || hdr
    {"V3 and DER wrap", 0x11,
     "b7de97f64b79c3977931ce1849e93b55ff723a10b7fd87e27f2717c86e1acbb2"
     "03080000 00000020 0000000000000003"},
};

TEST(QvelMic, GoldenTokensVerifyAndRefusals) {
  for (const MicCase& c : kMics) {
    SCOPED_TRACE(c.name);
    State s(qop(ALG_MODE_CBC), c.caps);
    Qx2TokenHdr hdr = (c.caps & 1) ? v3Header(QX2_MSG_MIC_V3, false, 3) : v1Header(QX2_MSG_MIC_V1, false);
    qxgss_buffer_desc msg = view(kHello);
    OutBuffer tok;
    OM_uint32 minor = 99;
    ASSERT_EQ(qvel_generic_getmic_f(identityMapper, &minor, s.get(), &msg, &hdr, &tok.b), GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(tok.bytes(), hex(c.token));

    Bytes t = tok.bytes();
    Qx2TokenHdr got = trailerOf(t);
    Bytes value(t.begin(), t.end() - 16);
    qxgss_buffer_desc mic = view(value);
    EXPECT_EQ(qvel_generic_verifymic_f(identityMapper, &minor, s.get(), &msg, &mic, &got), GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);

    // One flipped MIC byte, or a changed message: a bad signature.
    Bytes flipped = value;
    flipped[7] ^= 0x20;
    qxgss_buffer_desc badMic = view(flipped);
    EXPECT_EQ(qvel_generic_verifymic_f(identityMapper, &minor, s.get(), &msg, &badMic, &got), GSS_S_BAD_SIG);
    EXPECT_EQ(minor, ALG_E_SHA_MISMATCH);
    Bytes other = kHello;
    other[0] = 'j';
    qxgss_buffer_desc otherMsg = view(other);
    EXPECT_EQ(qvel_generic_verifymic_f(identityMapper, &minor, s.get(), &otherMsg, &mic, &got), GSS_S_BAD_SIG);

    // The value must be exactly one digest long, under a MIC header.
    Bytes shorter(value.begin(), value.end() - 1);
    qxgss_buffer_desc shortMic = view(shorter);
    EXPECT_EQ(qvel_generic_verifymic_f(identityMapper, &minor, s.get(), &msg, &shortMic, &got), GSS_S_FAILURE);
    EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
    Qx2TokenHdr wrapHdr = got;
    wrapHdr.DoNotUse[1] = (c.caps & 1) ? 7 : 3;
    EXPECT_EQ(qvel_generic_verifymic_f(identityMapper, &minor, s.get(), &msg, &mic, &wrapHdr), GSS_S_FAILURE);
    EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  }
}

TEST(QvelMic, EmptyMessage) {
  State s(qop(ALG_MODE_CBC), 0x00);
  qxgss_buffer_desc empty{0, nullptr};
  Qx2TokenHdr hdr = v1Header(QX2_MSG_MIC_V1, false);
  OutBuffer tok;
  ASSERT_EQ(qvel_generic_getmic_f(nullptr, nullptr, s.get(), &empty, &hdr, &tok.b), GSS_S_COMPLETE);
  // SHA256 of nothing.
  const Bytes t = tok.bytes();
  ASSERT_EQ(t.size(), 48u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 32),
            hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// ---------------------------------------------------------------------------
// Cipher and digest steps

TEST(QvelSteps, NullRequestsAllocationAndVerification) {
  State s(qop(ALG_MODE_GCM), 0x15);
  OM_uint32 st = 99;
  EXPECT_EQ(QX2_INT_Encrypt(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(st, static_cast<OM_uint32>(QVEL_INVALID_INPUT));
  EXPECT_EQ(QX2_INT_Decrypt(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_ComputeHash(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_ComputeHMAC(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_VerifyHash(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_VerifyHMAC(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_ReturnEncryptedLength(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(QX2_INT_GetMaxInputLength(&st, s.alg(), nullptr), GSS_S_FAILURE);
  EXPECT_EQ(st, static_cast<OM_uint32>(QVEL_INVALID_INPUT));

  // A null output is sized and allocated; the tag comes with it.
  Bytes plain = kHello;
  unsigned char iv[16] = {};
  AlgCipherIV enc{plain.data(), 5, 5, nullptr, 0, 0, qop(ALG_MODE_GCM), iv, 16, nullptr, 0};
  ASSERT_EQ(QX2_INT_Encrypt(&st, s.alg(), &enc), GSS_S_COMPLETE);
  EXPECT_EQ(st, 0u);
  ASSERT_NE(enc.CipherData, nullptr);
  EXPECT_EQ(enc.CipherDataLen, 5u);
  EXPECT_EQ(enc.AuthTagLength, 16u);
  AlgCipherIV dec{nullptr, 0, 0, enc.CipherData, 5, 5, qop(ALG_MODE_GCM), iv, 16, enc.AuthTag, 16};
  ASSERT_EQ(QX2_INT_Decrypt(&st, s.alg(), &dec), GSS_S_COMPLETE);
  EXPECT_EQ(Bytes(dec.PlainData, dec.PlainData + dec.PlainDataLen), kHello);
  std::free(dec.PlainData);
  // A failed decryption frees the block it allocated.
  enc.AuthTag[0] ^= 1;
  AlgCipherIV bad{nullptr, 0, 0, enc.CipherData, 5, 5, qop(ALG_MODE_GCM), iv, 16, enc.AuthTag, 16};
  EXPECT_EQ(QX2_INT_Decrypt(&st, s.alg(), &bad), GSS_S_FAILURE);
  EXPECT_EQ(st, ALG_E_AES_TAG_CHECK);
  EXPECT_EQ(bad.PlainData, nullptr);
  std::free(enc.CipherData);
  std::free(enc.AuthTag);

  // Digest into an allocated block; a mismatch is a bad signature.
  AlgDigest d{plain.data(), 5, nullptr, 0, 0, qop(ALG_MODE_GCM)};
  ASSERT_EQ(QX2_INT_ComputeHash(&st, s.alg(), &d), GSS_S_COMPLETE);
  EXPECT_EQ(Bytes(d.Digest, d.Digest + d.DigestLength),
            hex("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"));
  EXPECT_EQ(QX2_INT_VerifyHash(&st, s.alg(), &d), GSS_S_COMPLETE);
  d.Digest[0] ^= 1;
  EXPECT_EQ(QX2_INT_VerifyHash(&st, s.alg(), &d), GSS_S_BAD_SIG);
  EXPECT_EQ(st, ALG_E_SHA_MISMATCH);
  std::free(d.Digest);
}

// ---------------------------------------------------------------------------
// Size limit

TEST(QvelSizeLimit, LegacyAndDer) {
  OM_uint32 minor = 0;
  std::uint32_t n = 1234;
  State legacy(qop(ALG_MODE_CBC), 0x01);
  EXPECT_EQ(qvel_generic_wrap_size_limit_f(identityMapper, &minor, legacy.get(), 0, 100, &n), GSS_S_COMPLETE);
  EXPECT_EQ(n, 52u);  // 100 - 16 - 32
  EXPECT_EQ(qvel_generic_wrap_size_limit_f(identityMapper, &minor, legacy.get(), 0, 10, &n), GSS_S_COMPLETE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qvel_generic_wrap_size_limit_f(identityMapper, &minor, legacy.get(), 1, 100, &n), GSS_S_COMPLETE);
  // 84 ciphertext bytes hold at most 79 plaintext bytes in CBC (80 would
  // pad to 96): 79 - 16 - 32.
  EXPECT_EQ(n, 31u);

  State padded(qop(ALG_MODE_OFB), 0x01);
  EXPECT_EQ(qvel_generic_wrap_size_limit_f(identityMapper, &minor, padded.get(), 1, 20, &n), GSS_S_FAILURE);
  EXPECT_EQ(minor, ALG_E_AES_FINAL);  // 4 ciphertext bytes bound nothing in padded OFB

  State der(qop(ALG_MODE_GCM), 0x15);
  EXPECT_EQ(qvel_generic_wrap_size_limit_f(identityMapper, &minor, der.get(), 1, 1000, &n), GSS_S_COMPLETE);
  EXPECT_EQ(n, 1000u - 16 - 48 - 16 - 32);
  // The promised input really fits.
  Bytes m(n, 0x33);
  qxgss_buffer_desc in = view(m);
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 1);
  OutBuffer out, mac, tag, tok;
  ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, der.get(), &in, &hdr, &tag.b, &mac.b, &out.b), GSS_S_COMPLETE);
  ASSERT_EQ(Qvel_ASN1_EncodeWrapToken(nullptr, &out.b, &hdr, &mac.b, &tag.b, &tok.b), GSS_S_COMPLETE);
  EXPECT_LE(tok.b.length, 1000u);
}

// A message of the size the limit gives wraps into a token no larger than
// the size asked for, and one byte more would not fit (where the limit is
// exact), in every form and mode.
TEST(QvelSizeLimit, TokensAtTheLimitFit) {
  struct Form {
    std::uint32_t caps;
    bool fConf;
  };
  const Form forms[] = {{0x00, false}, {0x00, true}, {0x01, false}, {0x01, true}, {0x15, false}, {0x15, true}};
  for (ALG_uint32 mode : {ALG_MODE_CBC, ALG_MODE_OFB, ALG_MODE_CTR, ALG_MODE_GCM, ALG_MODE_GCM96})
    for (const Form& f : forms) {
      const bool fDer = f.caps & 0x10;
      if (f.fConf && !fDer && (mode == ALG_MODE_GCM || mode == ALG_MODE_GCM96)) continue;
      State s(qop(mode), f.caps);
      std::uint64_t seq = 1;
      for (std::uint32_t req = 40; req <= 400; req += 7) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " caps " << f.caps << " conf " << f.fConf << " req " << req);
        std::uint32_t n = 0;
        OM_uint32 minor = 0;
        if (qvel_generic_wrap_size_limit_f(identityMapper, &minor, s.get(), f.fConf, req, &n) != GSS_S_COMPLETE) {
          EXPECT_EQ(mode, ALG_MODE_OFB);  // padded OFB cannot bound fewer than 16 bytes
          continue;
        }
        if (n == 0) continue;  // nothing fits: even an empty message's token is larger
        Bytes m(n, 0x61);
        qxgss_buffer_desc in = view(m);
        OutBuffer tok;
        if (!fDer) {
          Qx2TokenHdr hdr = (f.caps & 1) ? v3Header(QX2_MSG_WRAP_V3, f.fConf, seq++) : v1Header(QX2_MSG_WRAP_V1, f.fConf);
          ASSERT_EQ(qvel_generic_wrap_f(nullptr, nullptr, s.get(), &in, &hdr, &tok.b), GSS_S_COMPLETE);
        } else {
          Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, f.fConf, seq++);
          OutBuffer tag, mac, msg;
          ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, s.get(), &in, &hdr, &tag.b, &mac.b, &msg.b), GSS_S_COMPLETE);
          ASSERT_EQ(Qvel_ASN1_EncodeWrapToken(nullptr, &msg.b, &hdr, &mac.b, &tag.b, &tok.b), GSS_S_COMPLETE);
        }
        EXPECT_LE(tok.b.length, req);
      }
    }
}

}  // namespace
