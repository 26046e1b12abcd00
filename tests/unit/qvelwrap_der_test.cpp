// The DER wrap token: golden tokens, the length field's dependence on the
// state's last MAC, the checks on every received token (tampering,
// replays, reordering, malformed DER) and the rule that this side never
// seals two messages under one IV.
//
// Golden tokens: the DER elements are laid out by hand from the token
// format (identifier octets E0/E1 and C0-C5, one-byte lengths, minimal
// two's-complement INTEGERs, header bytes as signed bytes); the HMAC, AES
// and tag bytes for the fixed key 40 41 ... 5f were computed outside the
// library with Python's hmac and python3-cryptography (AES-128 GCM with
// the 16-byte header as IV; GCM with header bytes 4-15 as 12-byte nonce;
// CBC with PKCS#7 padding and the header as IV).
#include <gtest/gtest.h>

#include <cstring>

#include "qvel/qvelcrypto.h"
#include "qvel_fixture.h"

namespace {

using namespace qveltest;

// Five bytes long, which the expected sizes throughout depend on: a confidential wrap encrypts 5 +
// 16 = 21 bytes (message, then header copy), and an integrity wrap declares 32 + 5 + 16 = 53 =
// 0x35. Changing this text invalidates the golden tokens and those counts.
const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};
constexpr std::uint32_t kCaps = 0x15;

// Header element of a client wrap with sequence number 1:
// E1 12 | C0 01 03 | C1 01 07 | C2 01 <flags> | C3 01 00 | C4 01 <len> | C5 01 01
std::string headerElement(const char* flags, const char* len) {
  // Both arguments must be exactly two hex digits, because the element length 12 (six items of
  // three bytes, 18) and the inner lengths 01 are fixed text. A length of 0x80 or more would need
  // a leading zero byte as a positive INTEGER and so does not fit this helper.
  return std::string("E112 C00103 C10107 C201") + flags + " C30100 C401" + len + " C50101";
}

// One buffer per output of a wrap, kept apart so that a test can leave out, cut or alter a single
// part before unwrapping. Tests that call the wrap directly fill only msg, mac and tag; token is
// filled by the encoder in seal.
struct Sealed {
  OutBuffer msg, mac, tag, token;
};

// build header -> new_wrap -> encode, as a mechanism does.
OM_uint32 seal(QvelSecCtx_t s, const Bytes& m, Qx2TokenHdr hdr, Sealed* out, OM_uint32* pMinor = nullptr) {
  // The header comes in by value because the wrap writes the message length into it. The encoder
  // must be given this same updated copy, or the token would carry a length that does not match
  // the sealed message.
  qxgss_buffer_desc in = view(m);
  // The buffer order differs between the calls: the wrap takes tag, mac, msg, while the encoder
  // takes msg, header, mac, tag. The parameters share one type, so the compiler does not notice a
  // swap.
  OM_uint32 major = qvel_generic_new_wrap_f(identityMapper, pMinor, s, &in, &hdr, &out->tag.b, &out->mac.b, &out->msg.b);
  if (major != GSS_S_COMPLETE) return major;
  return Qvel_ASN1_EncodeWrapToken(pMinor, &out->msg.b, &hdr, &out->mac.b, &out->tag.b, &out->token.b);
}

// decode -> new_unwrap, as a mechanism does (its QOP and sequence checks
// in between are shown separately below).
OM_uint32 open(QvelSecCtx_t s, const Bytes& token, Bytes* pOut, OM_uint32* pMinor, Qx2TokenHdr* pHdr = nullptr) {
  // An element absent from the token leaves its descriptor empty, and its address is still passed
  // on to the unwrap. An empty tag or MAC is therefore accepted where the mode has none, as with
  // the tag of a CBC token.
  OutBuffer msg, mac, tag, out;
  Qx2TokenHdr hdr{};
  qxgss_buffer_desc in = view(token);
  OM_uint32 major = Qvel_ASN1_DecodeWrapToken(pMinor, &msg.b, &hdr, &mac.b, &tag.b, &in);
  if (major != GSS_S_COMPLETE) return major;
  // Copied before the unwrap, so the caller has the decoded header even when the unwrap then
  // refuses the token. The plaintext in pOut, in contrast, is written only on success.
  if (pHdr) *pHdr = hdr;
  major = qvel_generic_new_unwrap_f(identityMapper, pMinor, s, &msg.b, &hdr, &tag.b, &mac.b, &out.b);
  if (major == GSS_S_COMPLETE) *pOut = out.bytes();
  return major;
}

// One golden token with the settings that produce it. The token text is hex with spaces for
// readability; hex() turns it into bytes. Each is the first token of a new state with sequence
// number 1, so its length field counts an earlier MAC as zero bytes when confidential.
struct DerCase {
  const char* name;
  ALG_uint32 mode;
  bool fConf;
  bool fServer;
  std::string token;
};

// The outer length is the sum of the elements. For the first entry that is 7 for the message (C0
// 05 and five bytes), 20 for the header and 34 for the MAC, 61 = 3D; the GCM entry has 23 + 20 +
// 34 + 18 = 95 = 5F. A changed element needs its outer length changed too.
const DerCase kDer[] = {
    {"integrity, client", ALG_MODE_CBC, false, false,
     "E03D C00568656c6c6f " + headerElement("00", "35") +
         " C220 0f92ca3932b1b1863e4a2a43db44b018ee0c01ce5d2efdbc9ea4445dc535e78a"},
    // The server's flags byte 0x80 is the INTEGER -128: one content byte 80.
    {"integrity, server", ALG_MODE_CBC, false, true,
     "E03D C00568656c6c6f " + headerElement("80", "35") +
         " C220 5fe072c5d0f560e8db40224108e7287d85f52e73bdf4e0143f1c2240b6531748"},
    // GCM: ciphertext of hello || hdr (21 bytes), length 0 + 21 + 16 = 0x25,
    // an HMAC of the ciphertext and the 16-byte tag.
    {"confidential, GCM", ALG_MODE_GCM, true, false,
     "E05F C015 24feb05b85498860f9ad981d272424844818b9cdb5 " + headerElement("04", "25") +
         " C220 cee7b2f04eb7895a8e7b1ca9af23d4416ad3deeee7521c59c5d6cb67fd9b3a1b"
         " C310 7f9f3981dfed5f67a346f6f0215d7c41"},
    // GCM96: the tag is the only authentication; no MAC element.
    {"confidential, GCM96", ALG_MODE_GCM96, true, false,
     "E03D C015 704846019ea04092d7791c03ac8cedc3ef9da0efbe " + headerElement("04", "25") +
         " C310 e4186828dea2056a86e16d4c374abfe6"},
    // CBC: 21 bytes pad to 32, length 0 + 32 + 16 = 0x30; MAC, no tag.
    {"confidential, CBC", ALG_MODE_CBC, true, false,
     "E058 C020 e7f3e5a330d63a496d01cee52bb63d3085bc92397af1c6c6a029c8fbd359f9d8 " + headerElement("04", "30") +
         " C220 44859693143a4f9a472a71f5fe3af2255363cb9aa055ba6ab53a142aa718b26e"},
};

TEST(QvelDer, GoldenTokensAndRoundTrip) {
  for (const DerCase& c : kDer) {
    SCOPED_TRACE(c.name);
    State sender(qop(c.mode), kCaps);
    Sealed out;
    // Starts at a value other than success, so the check below shows that a successful call writes
    // the minor status.
    OM_uint32 minor = 99;
    ASSERT_EQ(seal(sender.get(), kHello, v3Header(QX2_MSG_WRAP_V3, c.fConf, 1, c.fServer), &out, &minor),
              GSS_S_COMPLETE);
    EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(out.token.bytes(), hex(c.token));

    State receiver(qop(c.mode), kCaps);
    Bytes got;
    // Opens the token from the table, not the one just sealed, so that the receiving side is held
    // to the golden bytes on its own and cannot pass merely by agreeing with the sender.
    ASSERT_EQ(open(receiver.get(), hex(c.token), &got, &minor), GSS_S_COMPLETE) << std::hex << minor;
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(got, kHello);
  }
}

TEST(QvelDer, HeaderIntegersAreMinimalSignedValues) {
  // Length 200 needs a leading zero; length 0xFFFFFFFF is the 32-bit -1;
  // sequence number 2^63 is the 64-bit minimum, eight content bytes.
  Qx2TokenHdr hdr{};
  // Bytes 2 and 3 each become an INTEGER of their own (84 and 02), bytes 4-7 the length and bytes
  // 8-15 the sequence number, big-endian. The encoder does not compare the declared length of 200
  // with the one-byte message.
  const Bytes raw = hex("03 07 84 02 000000C8 0000000000000102");
  std::memcpy(hdr.DoNotUse, raw.data(), 16);
  Bytes m = {0xAB};
  qxgss_buffer_desc msg = view(m);
  OutBuffer tok;
  // Null MAC and tag pointers mean that the elements are left out, which gives the outer length
  // 19: 3 bytes of message and 22 of header. Sequence number 0x0102 shrinks from eight bytes to
  // the two content bytes 01 02.
  ASSERT_EQ(Qvel_ASN1_EncodeWrapToken(nullptr, &msg, &hdr, nullptr, nullptr, &tok.b), GSS_S_COMPLETE);
  EXPECT_EQ(tok.bytes(), hex("E019 C001AB E114 C00103 C10107 C20184 C30102 C40200C8 C5020102"));

  const Bytes raw2 = hex("03 08 00 03 FFFFFFFF 8000000000000000");
  std::memcpy(hdr.DoNotUse, raw2.data(), 16);
  OutBuffer tok2;
  ASSERT_EQ(Qvel_ASN1_EncodeWrapToken(nullptr, &msg, &hdr, nullptr, nullptr, &tok2.b), GSS_S_COMPLETE);
  EXPECT_EQ(tok2.bytes(), hex("E01E C001AB E119 C00103 C10108 C20100 C30103 C401FF C5088000000000000000"));

  OutBuffer dm, dmac, dtag;
  Qx2TokenHdr back{};
  OM_uint32 minor = 0;
  // The way back has to widen each value by its sign: the single byte FF must fill all four length
  // bytes again. The decoder also takes 08 in header byte 1, which the unwrap refuses for a wrap
  // token.
  ASSERT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &dm.b, &back, &dmac.b, &dtag.b, &tok2.b), GSS_S_COMPLETE);
  EXPECT_EQ(Bytes(back.DoNotUse, back.DoNotUse + 16), raw2);
  EXPECT_EQ(dm.bytes(), m);
  EXPECT_EQ(dmac.b.value, nullptr);
  EXPECT_EQ(dtag.b.value, nullptr);
}

// For a confidential wrap the length field is the size of the state's last MAC, plus the
// ciphertext, plus 16 for the header. In CBC the first wrap has no earlier MAC and gives 0 + 32 +
// 16 = 48; the second counts the 32-byte MAC of the first and gives 80.
TEST(QvelDer, LengthFieldCarriesTheLastMacOfTheSendingDirection) {
  struct Case {
    ALG_uint32 mode;
    std::uint32_t first, second;
  };
  // 5 + 16 plaintext bytes: 21 ciphertext bytes in GCM/GCM96, 32 in CBC.
  const Case cases[] = {
      {ALG_MODE_CBC, 32 + 16, 32 + 48},
      {ALG_MODE_GCM, 21 + 16, 21 + 48},
      {ALG_MODE_GCM96, 21 + 16, 21 + 16},  // no MAC computed yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    State s(qop(c.mode), kCaps);
    qxgss_buffer_desc in = view(kHello);
    // The header is made anew for each number while the state stays the same, so a difference
    // between the two lengths can come only from what the state remembers.
    for (std::uint32_t seq : {1u, 2u}) {
      Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, seq);
      OutBuffer tag, mac, msg;
      ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, s.get(), &in, &hdr, &tag.b, &mac.b, &msg.b), GSS_S_COMPLETE);
      EXPECT_EQ(QX2_INT_GetMsgLength(&hdr), seq == 1 ? c.first : c.second);
      EXPECT_EQ(mac.b.length, c.mode == ALG_MODE_GCM96 ? 0u : 32u);
      EXPECT_EQ(tag.b.length, c.mode == ALG_MODE_CBC ? 0u : 16u);
    }
    if (c.mode == ALG_MODE_GCM96) {
      // An integrity-only wrap computes a MAC; later confidential headers count it.
      Qx2TokenHdr integ = v3Header(QX2_MSG_WRAP_V3, false, 3);
      OutBuffer tag, mac, msg;
      ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, s.get(), &in, &integ, &tag.b, &mac.b, &msg.b), GSS_S_COMPLETE);
      EXPECT_EQ(QX2_INT_GetMsgLength(&integ), 32u + 5 + 16);
      Qx2TokenHdr conf = v3Header(QX2_MSG_WRAP_V3, true, 4);
      OutBuffer tag2, mac2, msg2;
      ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, s.get(), &in, &conf, &tag2.b, &mac2.b, &msg2.b), GSS_S_COMPLETE);
      // 32 bytes of the MAC from the integrity wrap, 21 of ciphertext and 16 of header make 69.
      // This GCM96 wrap produces no MAC itself, so the count shows the remembered one and not the
      // token's own.
      EXPECT_EQ(QX2_INT_GetMsgLength(&conf), 21u + 48);
    }
  }
}

TEST(QvelDer, RoundTripsEveryModeAndSize) {
  const ALG_uint32 modes[] = {ALG_MODE_CBC,     ALG_MODE_CFB, ALG_MODE_ECB,     ALG_MODE_OFB, ALG_MODE_GCM,
                              ALG_MODE_CCM,     ALG_MODE_CTR, ALG_MODE_AEADGCM, ALG_MODE_GCM96};
  for (ALG_uint32 mode : modes)
    for (ALG_uint32 digest : {ALG_DIGEST_SHA1, ALG_DIGEST_SHA512})
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{70000}}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " digest " << digest << " n " << n);
        State a(qop(mode, digest, 192), kCaps), b(qop(mode, digest, 192), kCaps);
        Bytes m(n);
        // Mixing in the higher index byte keeps the pattern from repeating every 256 bytes, so a
        // block put in the wrong place in the large message shows up.
        for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i ^ (i >> 8));
        std::uint64_t seq = 1;
        // Both states live through all three messages. The last confidential one follows an
        // integrity wrap, so its length field counts that MAC, and the receiver must accept it.
        // The sequence number has to rise each time, since a state refuses a confidential wrap
        // under a number already used.
        for (bool fConf : {true, false, true}) {
          Sealed out;
          OM_uint32 minor = 0;
          ASSERT_EQ(seal(a.get(), m, v3Header(QX2_MSG_WRAP_V3, fConf, seq++), &out, &minor), GSS_S_COMPLETE)
              << std::hex << minor;
          Bytes got;
          ASSERT_EQ(open(b.get(), out.token.bytes(), &got, &minor), GSS_S_COMPLETE) << std::hex << minor;
          EXPECT_EQ(got, m);
        }
      }
}

TEST(QvelDer, EveryFlippedBitIsRefused) {
  for (const DerCase& c : kDer) {
    SCOPED_TRACE(c.name);
    State receiver(qop(c.mode), kCaps);
    const Bytes good = hex(c.token);
    // Bits count from the lowest bit of the first byte, so bit 8 is the lowest of the second. The
    // flips hit tags and lengths as well as contents; some are stopped by the decoder and others
    // by the unwrap, so the test asks only that the result is not success.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
      Bytes bad = good;
      bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      Bytes got;
      OM_uint32 minor = 0;
      EXPECT_NE(open(receiver.get(), bad, &got, &minor), GSS_S_COMPLETE) << "bit " << bit;
    }
  }
}

TEST(QvelDer, RefusalsWithTheirStatuses) {
  OM_uint32 minor = 0;
  // Takes the header apart from the sealed parts so that it can be altered alone. A part switched
  // off is passed as a null pointer. Each call writes the shared minor, so it must be checked
  // before the next call.
  auto unwrap = [&](QvelSecCtx_t s, const Sealed& t, const Qx2TokenHdr& hdr, bool fTag, bool fMac) {
    OutBuffer out;
    return qvel_generic_new_unwrap_f(identityMapper, &minor, s, &t.msg.b, &hdr, fTag ? &t.tag.b : nullptr,
                                     fMac ? &t.mac.b : nullptr, &out.b);
  };
  struct Case {
    const char* name;
    ALG_uint32 mode;
    bool fTag, fMac;
    int alterSeq;  // change the sequence number (header and IV together)
    OM_uint32 major, minor;
  };
  // The expected minor status tells which check refuses. In GCM the MAC covers the ciphertext,
  // which an altered sequence number leaves unchanged, so the refusal comes from the AES tag; CBC
  // has no tag and reports a MIC error.
  const Case cases[] = {
      {"AEADGCM without tag", ALG_MODE_AEADGCM, false, true, 0, GSS_S_FAILURE, ALG_E_AES_TAG_CHECK},
      {"GCM96 without tag", ALG_MODE_GCM96, false, true, 0, GSS_S_FAILURE, ALG_E_AES_TAG_CHECK},
      {"CBC without MAC", ALG_MODE_CBC, true, false, 0, GSS_S_FAILURE, QVEL_TOKEN_UNEXPECTED},
      {"GCM without MAC", ALG_MODE_GCM, true, false, 0, GSS_S_FAILURE, QVEL_TOKEN_UNEXPECTED},
      {"CBC, sequence number altered", ALG_MODE_CBC, true, true, 1, GSS_S_FAILURE, QVEL_MIC_ERROR},
      {"GCM, sequence number altered", ALG_MODE_GCM, true, true, 1, GSS_S_FAILURE, ALG_E_AES_TAG_CHECK},
      {"GCM96, sequence number altered", ALG_MODE_GCM96, true, true, 1, GSS_S_FAILURE, ALG_E_AES_TAG_CHECK},
      {"CCM, sequence number altered", ALG_MODE_CCM, true, true, 1, GSS_S_FAILURE, ALG_E_AES_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State a(qop(c.mode), kCaps), b(qop(c.mode), kCaps);
    Sealed t;
    Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 5);
    qxgss_buffer_desc in = view(kHello);
    ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, a.get(), &in, &hdr, &t.tag.b, &t.mac.b, &t.msg.b),
              GSS_S_COMPLETE);
    // Byte 15 is the low byte of the sequence number, so 5 becomes 6 (101 xor 011 = 110). In CBC
    // the header is the IV, so the change also flips plaintext byte 15, which is byte 10 of the
    // header copy that follows the five message bytes.
    if (c.alterSeq) hdr.DoNotUse[15] ^= 0x03;
    EXPECT_EQ(unwrap(b.get(), t, hdr, c.fTag, c.fMac), c.major);
    EXPECT_EQ(minor, c.minor) << std::hex << minor;
  }

  // Integrity tokens need their MAC; a wrong one is the algorithm's mismatch.
  State a(qop(ALG_MODE_CBC), kCaps), b(qop(ALG_MODE_CBC), kCaps);
  Sealed t;
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, false, 1);
  qxgss_buffer_desc in = view(kHello);
  ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, a.get(), &in, &hdr, &t.tag.b, &t.mac.b, &t.msg.b), GSS_S_COMPLETE);
  EXPECT_EQ(unwrap(b.get(), t, hdr, false, false), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_TOKEN_UNEXPECTED));
  static_cast<unsigned char*>(t.mac.b.value)[0] ^= 1;
  EXPECT_EQ(unwrap(b.get(), t, hdr, false, true), GSS_S_FAILURE);
  EXPECT_EQ(minor, ALG_E_SHA_MISMATCH);
  // Puts the MAC right again, so that the header cases below are refused for their header and the
  // final unwrap can succeed.
  static_cast<unsigned char*>(t.mac.b.value)[0] ^= 1;
  // A header that is not a V3 wrap header, or declares more than it holds.
  Qx2TokenHdr mic = hdr;
  mic.DoNotUse[1] = 8;
  EXPECT_EQ(unwrap(b.get(), t, mic, false, true), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  Qx2TokenHdr longer = hdr;
  // One more than the 53 bytes this token really accounts for (32 of MAC, 5 of message, 16 of
  // header).
  QX2_INT_SetMsgLength(&longer, 32 + 5 + 16 + 1);
  EXPECT_EQ(unwrap(b.get(), t, longer, false, true), GSS_S_FAILURE);
  EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_HEADER_NOT_PROPER));
  // The untouched token still opens, which shows that the refusals above came from the altered
  // parts and that they left the receiving state usable.
  EXPECT_EQ(unwrap(b.get(), t, hdr, false, true), GSS_S_COMPLETE);

  // A confidential message too short to hold the header copy.
  Bytes tiny(15, 0);
  qxgss_buffer_desc tinyMsg = view(tiny);
  Qx2TokenHdr conf = v3Header(QX2_MSG_WRAP_V3, true, 1);
  OutBuffer out;
  EXPECT_EQ(qvel_generic_new_unwrap_f(identityMapper, &minor, b.get(), &tinyMsg, &conf, nullptr, &t.mac.b, &out.b),
            GSS_S_FAILURE);
}

TEST(QvelDer, CutTagIsRefused) {
  // Only the whole 16-byte tag opens a token, even when the bytes kept are right.
  for (ALG_uint32 mode : {ALG_MODE_GCM96, ALG_MODE_AEADGCM, ALG_MODE_GCM}) {
    SCOPED_TRACE(mode);
    State a(qop(mode), kCaps), b(qop(mode), kCaps);
    Sealed t;
    Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 1);
    qxgss_buffer_desc in = view(kHello);
    ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, a.get(), &in, &hdr, &t.tag.b, &t.mac.b, &t.msg.b),
              GSS_S_COMPLETE);
    for (std::size_t keep : {4u, 12u, 15u}) {
      // Borrows the front of the real tag without copying it, so t must outlive the descriptor.
      // The message, header and MAC stay correct, which leaves the tag's length as the only reason
      // to refuse.
      qxgss_buffer_desc cut{keep, t.tag.b.value};
      OutBuffer out;
      OM_uint32 minor = 0;
      EXPECT_EQ(qvel_generic_new_unwrap_f(identityMapper, &minor, b.get(), &t.msg.b, &hdr, &cut, &t.mac.b, &out.b),
                GSS_S_FAILURE);
      EXPECT_EQ(minor, ALG_E_AES_TAG_CHECK);
    }
  }
}

// The mechanism's receive path: decode, check the sequence number against
// its counter, unwrap; replays and reordering come back as the
// supplementary bits.
TEST(QvelDer, ReplayedAndReorderedTokensShowInTheSequenceCheck) {
  State a(qop(ALG_MODE_GCM96), kCaps), b(qop(ALG_MODE_GCM96), kCaps);
  // Slot 0 stays empty so that the index equals the sequence number.
  Bytes tokens[7];
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    Sealed s;
    ASSERT_EQ(seal(a.get(), kHello, v3Header(QX2_MSG_WRAP_V3, true, seq), &s), GSS_S_COMPLETE);
    tokens[seq] = s.token.bytes();
  }
  std::uint64_t expected = 1;
  // The unwrap itself accepts a repeated token; only the comparison with the counter reveals it.
  // The lambda returns a value, so it uses EXPECT, as gtest's ASSERT macros work only in functions
  // returning void.
  auto receive = [&](int i) {
    Bytes got;
    OM_uint32 minor = 0;
    Qx2TokenHdr hdr{};
    EXPECT_EQ(open(b.get(), tokens[i], &got, &minor, &hdr), GSS_S_COMPLETE);
    OM_uint32 bits = QX2_INT_CheckTokenSequence(expected, QX2_INT_GetSequenceNumber(&hdr), 1, 1);
    // Moves on by one for each token received, whatever its number. The five calls below therefore
    // compare 1 with 1, 2 with 2, 2 with 3 (duplicate), 1 with 4 (old) and 6 with 5 (gap).
    ++expected;
    return bits;
  };
  EXPECT_EQ(receive(1), 0u);
  EXPECT_EQ(receive(2), 0u);
  EXPECT_EQ(receive(2), GSS_S_DUPLICATE_TOKEN);                   // replayed
  EXPECT_EQ(receive(1), GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN);     // reordered, late
  EXPECT_EQ(receive(6), GSS_S_GAP_TOKEN);                         // early
}

TEST(QvelDer, ThisSideNeverSealsTwiceUnderOneIv) {
  for (ALG_uint32 mode : {ALG_MODE_GCM96, ALG_MODE_CCM, ALG_MODE_GCM, ALG_MODE_CTR, ALG_MODE_CBC}) {
    SCOPED_TRACE(mode);
    State s(qop(mode), kCaps);
    qxgss_buffer_desc in = view(kHello);
    OM_uint32 minor = 0;
    // Each call has its own header and output buffers, so nothing but the state carries over. On a
    // refusal all three outputs must stay null, so that no ciphertext made under a used IV gets
    // out.
    auto wrap = [&](std::uint64_t seq, bool fConf = true) {
      Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, fConf, seq);
      OutBuffer tag, mac, msg;
      OM_uint32 major = qvel_generic_new_wrap_f(identityMapper, &minor, s.get(), &in, &hdr, &tag.b, &mac.b, &msg.b);
      if (major != GSS_S_COMPLETE) {
        EXPECT_EQ(msg.b.value, nullptr);
        EXPECT_EQ(tag.b.value, nullptr);
        EXPECT_EQ(mac.b.value, nullptr);
      }
      return major;
    };
    EXPECT_EQ(wrap(1), GSS_S_COMPLETE);
    EXPECT_EQ(wrap(1), GSS_S_FAILURE);  // the same sequence number again
    EXPECT_EQ(minor, static_cast<OM_uint32>(QVEL_INVALID_INPUT));
    EXPECT_EQ(wrap(0), GSS_S_FAILURE);  // going back
    EXPECT_EQ(wrap(1, false), GSS_S_COMPLETE);  // integrity tokens use no IV
    EXPECT_EQ(wrap(2), GSS_S_COMPLETE);
    // The largest number is itself allowed when it is greater than the last one used. Nothing
    // greater is left after it, so both confidential attempts that follow fail.
    EXPECT_EQ(wrap(UINT64_MAX), GSS_S_COMPLETE);
    EXPECT_EQ(wrap(0), GSS_S_FAILURE);  // a counter that wrapped around
    EXPECT_EQ(wrap(UINT64_MAX), GSS_S_FAILURE);
  }
  // The legacy form with V3 headers keys its IV the same way.
  State legacy(qop(ALG_MODE_CBC), 0x01);
  qxgss_buffer_desc in = view(kHello);
  // Two separate headers with the same number, so the second call starts from 7 whatever the first
  // one does to its own header.
  Qx2TokenHdr h1 = v3Header(QX2_MSG_WRAP_V3, true, 7), h2 = v3Header(QX2_MSG_WRAP_V3, true, 7);
  OutBuffer t1, t2;
  EXPECT_EQ(qvel_generic_wrap_f(nullptr, nullptr, legacy.get(), &in, &h1, &t1.b), GSS_S_COMPLETE);
  EXPECT_EQ(qvel_generic_wrap_f(nullptr, nullptr, legacy.get(), &in, &h2, &t2.b), GSS_S_FAILURE);
}

// ---------------------------------------------------------------------------
// Decoding malformed tokens

TEST(QvelDerDecode, MalformedTokens) {
  // A correct header element of 20 bytes for the cases that break something else. With the
  // three-byte message C00100 it gives the outer length 17 (23), and with one more three-byte
  // element 1A (26), so those lengths are right and only the named defect remains.
  const std::string hdrEl = headerElement("00", "35");
  struct Case {
    const char* name;
    std::string token;
    OM_uint32 major, minor;
  };
  // A length reaching beyond the enclosing element or the token gives the DER length status; a
  // wrong class, a wrong order, or a missing or repeated element gives the encoding status. Class
  // is the top two bits of the identifier: 11 in C0 and E1, 10 in 80, 00 in 02 and 30.
  const Case cases[] = {
      {"outer tag 1", "E103 C00100", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"outer universal SEQUENCE", "3003 C00100", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"outer primitive", "C003 C00100", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"outer empty", "E000", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"outer length past the token", "E07F C00100", GSS_S_FAILURE, QXGSS_MINOR_DER_LENGTH},
      {"no header", "E003 C00100", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"no message", "E014 " + hdrEl, GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"two messages", "E01A C00100 C00100 " + hdrEl, GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"message of the context class", "E017 800100 " + hdrEl, GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"unknown element before the end", "E01A C00100 C90100 " + hdrEl, GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"header item of the universal class",
       "E017 C00100 E112 020103 C10107 C20100 C30100 C40135 C50101", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"header items out of order",
       "E017 C00100 E112 C10107 C00103 C20100 C30100 C40135 C50101", GSS_S_FAILURE, QXGSS_MINOR_DER_ENCODING},
      {"header missing its sequence number", "E014 C00100 E10F C00103 C10107 C20100 C30100 C40135", GSS_S_FAILURE,
       QXGSS_MINOR_DER_ENCODING},
      {"sequence number of nine bytes",
       "E01F C00100 E11A C00103 C10107 C20100 C30100 C40135 C509010000000000000000", GSS_S_FAILURE,
       QXGSS_MINOR_DER_ENCODING},
      {"header element running past its parent", "E017 C00100 E140 C00103 C10107 C20100 C30100 C40135 C50101",
       GSS_S_FAILURE, QXGSS_MINOR_DER_LENGTH},
      {"message running past the token", "E017 C07F00 " + hdrEl, GSS_S_FAILURE, QXGSS_MINOR_DER_LENGTH},
      // Passed over: an unknown element that closes the token or the header.
      {"unknown element at the end", "E01A C00100 " + hdrEl + " C90100", GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS},
      {"extra header element at its end",
       "E01A C00100 E115 C00103 C10107 C20100 C30100 C40135 C50101 C60100", GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes token = hex(c.token);
    qxgss_buffer_desc in = view(token);
    OutBuffer msg, mac, tag;
    Qx2TokenHdr hdr{};
    OM_uint32 minor = 0;
    EXPECT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &msg.b, &hdr, &mac.b, &tag.b, &in), c.major);
    EXPECT_EQ(minor, c.minor) << std::hex << minor;
    if (c.major != GSS_S_COMPLETE) {
      EXPECT_EQ(msg.b.value, nullptr);
      EXPECT_EQ(mac.b.value, nullptr);
      EXPECT_EQ(tag.b.value, nullptr);
    }
    // Read in place, the same verdict and the same parts.
    qxgss_buffer_desc vmsg{}, vmac{}, vtag{};
    Qx2TokenHdr vhdr{};
    OM_uint32 vminor = 0;
    EXPECT_EQ(Qvel_ASN1_ViewWrapToken(&vminor, &vmsg, &vhdr, &vmac, &vtag, &in), c.major);
    EXPECT_EQ(vminor, c.minor) << std::hex << vminor;
    if (c.major == GSS_S_COMPLETE) {
      EXPECT_EQ(bytesOf(vmsg), msg.bytes());
      EXPECT_EQ(Bytes(vhdr.DoNotUse, vhdr.DoNotUse + 16), Bytes(hdr.DoNotUse, hdr.DoNotUse + 16));
    }
  }
}

TEST(QvelDerDecode, EveryTruncationIsRefused) {
  for (const DerCase& c : kDer) {
    const Bytes good = hex(c.token);
    // The outer element declares all the bytes after its first two, so every shorter copy, down to
    // the empty one, holds less than it promises. Only the major status is checked, as the minor
    // may differ with the place of the cut.
    for (std::size_t n = 0; n < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      qxgss_buffer_desc in = view(cut);
      OutBuffer msg, mac, tag;
      Qx2TokenHdr hdr{};
      OM_uint32 minor = 0;
      EXPECT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &msg.b, &hdr, &mac.b, &tag.b, &in), GSS_S_FAILURE)
          << c.name << " cut at " << n;
    }
  }
}

TEST(QvelDerDecode, ArgumentsAreRequired) {
  Bytes token = hex(kDer[0].token);
  qxgss_buffer_desc in = view(token), empty{0, nullptr};
  OutBuffer msg, mac, tag;
  Qx2TokenHdr hdr{};
  OM_uint32 minor = 0;
  EXPECT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &msg.b, &hdr, &mac.b, &tag.b, &empty), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  // The decoder needs every output pointer, even for an element the token might lack. The encoder
  // differs: a null MAC or tag means leave it out, and only the message and the header are refused
  // when null.
  EXPECT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &msg.b, &hdr, nullptr, &tag.b, &in), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(Qvel_ASN1_EncodeWrapToken(&minor, nullptr, &hdr, nullptr, nullptr, &msg.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(Qvel_ASN1_EncodeWrapToken(&minor, &in, nullptr, nullptr, nullptr, &msg.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
}

// The mechanisms seal in one step (one block, enciphered where the token
// carries the message) and read the token in place; both must give and
// take exactly what the two-step forms do.
OM_uint32 sealOneStep(QvelSecCtx_t s, const Bytes& m, Qx2TokenHdr* pHdr, OutBuffer* pToken, OM_uint32* pMinor) {
  // The header is passed by pointer here, so the caller sees the length written into it and can
  // compare it with the header of the two-step path.
  qxgss_buffer_desc in = view(m);
  return qvel_generic_seal_der_f(identityMapper, pMinor, s, &in, pHdr, &pToken->b);
}

OM_uint32 openInPlace(QvelSecCtx_t s, const Bytes& token, Bytes* pOut, OM_uint32* pMinor) {
  // These point into the token, so the token must stay alive and unchanged until the unwrap
  // returns; only the plaintext goes to a buffer of its own.
  qxgss_buffer_desc in = view(token), msg{}, mac{}, tag{};
  Qx2TokenHdr hdr{};
  OM_uint32 major = Qvel_ASN1_ViewWrapToken(pMinor, &msg, &hdr, &mac, &tag, &in);
  if (major != GSS_S_COMPLETE) return major;
  // The parts lie inside the token.
  const auto* p = static_cast<const unsigned char*>(msg.value);
  EXPECT_TRUE(msg.length == 0 || (p >= token.data() && p + msg.length <= token.data() + token.size()));
  OutBuffer out;
  major = qvel_generic_new_unwrap_f(identityMapper, pMinor, s, &msg, &hdr, &tag, &mac, &out.b);
  if (major == GSS_S_COMPLETE) *pOut = out.bytes();
  return major;
}

TEST(QvelDer, OneStepSealGivesTheGoldenTokens) {
  for (const DerCase& c : kDer) {
    SCOPED_TRACE(c.name);
    State sender(qop(c.mode), kCaps);
    Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, c.fConf, 1, c.fServer);
    OutBuffer token;
    OM_uint32 minor = 99;
    ASSERT_EQ(sealOneStep(sender.get(), kHello, &hdr, &token, &minor), GSS_S_COMPLETE);
    EXPECT_EQ(minor, QVEL_SUCCESS);
    EXPECT_EQ(token.bytes(), hex(c.token));

    State receiver(qop(c.mode), kCaps);
    Bytes got;
    ASSERT_EQ(openInPlace(receiver.get(), hex(c.token), &got, &minor), GSS_S_COMPLETE) << std::hex << minor;
    EXPECT_EQ(got, kHello);
  }
}

TEST(QvelDer, OneStepSealMatchesTheTwoStepsInEveryMode) {
  const ALG_uint32 modes[] = {ALG_MODE_CBC,     ALG_MODE_CFB, ALG_MODE_ECB,     ALG_MODE_OFB, ALG_MODE_GCM,
                              ALG_MODE_CCM,     ALG_MODE_CTR, ALG_MODE_AEADGCM, ALG_MODE_GCM96};
  for (ALG_uint32 mode : modes)
    for (ALG_uint32 digest : {ALG_DIGEST_SHA1, ALG_DIGEST_SHA256})
      for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{127}, std::size_t{128}, std::size_t{70000}}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " digest " << digest << " n " << n);
        // Each path its own sending state: the length field carries the
        // state's last MAC, so a sequence of seals tests that as well.
        State two(qop(mode, digest), kCaps), one(qop(mode, digest), kCaps), recv(qop(mode, digest), kCaps);
        Bytes m(n);
        for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
        std::uint64_t seq = 1;
        // Covers a confidential seal after an integrity one and after another confidential one, so
        // the remembered MAC comes from both kinds. Client and server headers alternate with the
        // number: odd for client, even for server.
        for (bool fConf : {true, false, true, true}) {
          const bool fServer = seq % 2 == 0;
          const Qx2TokenHdr start = v3Header(QX2_MSG_WRAP_V3, fConf, seq, fServer);
          ++seq;
          // The untouched start header is kept, because sealing writes the length into the copy it
          // is given; the repeated seal below needs the original again.
          Qx2TokenHdr hdrTwo = start, hdrOne = start;
          qxgss_buffer_desc in = view(m);
          OutBuffer tag, mac, msg, sealed;
          ASSERT_EQ(qvel_generic_new_wrap_f(nullptr, nullptr, two.get(), &in, &hdrTwo, &tag.b, &mac.b, &msg.b),
                    GSS_S_COMPLETE);
          ASSERT_EQ(Qvel_ASN1_EncodeWrapToken(nullptr, &msg.b, &hdrTwo, &mac.b, &tag.b, &sealed.b), GSS_S_COMPLETE);
          OM_uint32 minorOne = 0;
          OutBuffer token;
          ASSERT_EQ(sealOneStep(one.get(), m, &hdrOne, &token, &minorOne), GSS_S_COMPLETE) << std::hex << minorOne;
          EXPECT_EQ(token.bytes(), sealed.bytes());
          EXPECT_EQ(Bytes(hdrOne.DoNotUse, hdrOne.DoNotUse + 16), Bytes(hdrTwo.DoNotUse, hdrTwo.DoNotUse + 16));
          if (fConf) {
            // A second confidential seal under the same header (the same
            // IV) is refused, and hands out nothing.
            OutBuffer again;
            OM_uint32 minorAgain = 0;
            Qx2TokenHdr same = start;
            // The refusal must also leave the state as it was. The other state never sees this
            // extra call, so a changed last MAC or sequence number would make the next pair of
            // tokens differ.
            EXPECT_EQ(sealOneStep(one.get(), m, &same, &again, &minorAgain), GSS_S_FAILURE);
            EXPECT_EQ(minorAgain, QVEL_INVALID_INPUT);
            EXPECT_EQ(again.b.value, nullptr);
          }
          Bytes got;
          OM_uint32 minor = 0;
          ASSERT_EQ(openInPlace(recv.get(), token.bytes(), &got, &minor), GSS_S_COMPLETE) << std::hex << minor;
          EXPECT_EQ(got, m);
        }
      }
}

TEST(QvelDer, OneStepSealRefusesWhatNewWrapRefuses) {
  State s(qop(ALG_MODE_GCM96), kCaps);
  Qx2TokenHdr hdr = v3Header(QX2_MSG_WRAP_V3, true, 1);
  OutBuffer token;
  OM_uint32 minor = 0;
  // Claims four bytes but has no data. The calls that follow have one bad argument each, the
  // others being valid, and each must be refused without the number 1 having been used before.
  qxgss_buffer_desc broken{4, nullptr};
  EXPECT_EQ(qvel_generic_seal_der_f(identityMapper, &minor, s.get(), &broken, &hdr, &token.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, QVEL_INVALID_INPUT);
  qxgss_buffer_desc in = view(kHello);
  EXPECT_EQ(qvel_generic_seal_der_f(identityMapper, &minor, nullptr, &in, &hdr, &token.b), GSS_S_FAILURE);
  EXPECT_EQ(qvel_generic_seal_der_f(identityMapper, &minor, s.get(), &in, nullptr, &token.b), GSS_S_FAILURE);
  EXPECT_EQ(qvel_generic_seal_der_f(identityMapper, &minor, s.get(), &in, &hdr, nullptr), GSS_S_FAILURE);
  // Checked once at the end, for the three refused calls above that were given this buffer; the
  // last one had no output to write to.
  EXPECT_EQ(token.b.value, nullptr);
}

}  // namespace
