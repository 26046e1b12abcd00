// The 16-byte token header: builder, checker, accessors, sequence check and
// the header's DER form. The expected bytes are written out by hand from
// the layout tables (byte offsets, big-endian integers), not produced by
// the builder.
#include "qvel/qveltoken.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Bytes16 = std::array<unsigned char, 16>;

// Copies the raw header into a std::array, which brings the whole-value == and the printing on
// failure that the plain array inside the header lacks.
Bytes16 bytesOf(const Qx2TokenHdr& h) {
  Bytes16 a{};
  std::memcpy(a.data(), h.DoNotUse, 16);
  return a;
}

// Turns literal bytes into a header without going through the builder or the checker, so the
// accessor and DER tests do not depend on either.
Qx2TokenHdr hdrOf(const Bytes16& a) {
  Qx2TokenHdr h{};
  std::memcpy(h.DoNotUse, a.data(), 16);
  return h;
}

// Takes its arguments in the builder's order, with the length before the sequence number. Both are
// plain integers, so swapping them would still compile.
Qx2TokenHdr build(std::uint32_t version, std::uint32_t type, std::uint32_t byteVar, std::uint32_t side,
                  std::uint32_t caps, std::uint8_t flags, std::uint32_t qop, std::uint32_t len,
                  std::uint64_t seq) {
  Qx2TokenHdr h;
  std::memset(h.DoNotUse, 0xAA, 16);  // the builder must write every byte
  QX2_INT_BuildTokenHdr(version, type, byteVar, side, caps, flags, qop, len, seq, &h);
  return h;
}

// Each header is built while the table is being initialised, so every builder call has run before
// the first comparison.
TEST(TokenHeaderBuild, GoldenLayouts) {
  struct Case {
    const char* name;
    Qx2TokenHdr got;
    Bytes16 want;
  };
  // In the fallback case the arguments (3, 7, 2, 0, caps 0, flags 4, QOP 2, length 0x20, seq 5)
  // keep version 3 and type 7, but the rest takes the V1 layout: byte 2 holds ByteVar 2, byte 3
  // the side 0, and the flags move to byte 12. QOP 2 and sequence number 5 appear nowhere in the
  // result.
  const Case cases[] = {
      {"V3 wrap, client, confidential, QOP 2, seq 5", build(3, 7, 2, 0, 1, 4, 2, 0, 5),
       {0x03, 0x07, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"V3 wrap, server side adds 0x80 to the flags", build(3, 7, 2, 1, 1, 4, 2, 0, 5),
       {0x03, 0x07, 0x84, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"V3 MIC, server, integrity, length and a wide sequence number",
       build(3, 8, 2, 1, 0x15, 0, 3, 0x01020304, 0x1122334455667788ull),
       {0x03, 0x08, 0x80, 0x03, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {"type 7 without capability 0x01 falls back to V1", build(3, 7, 2, 0, 0, 4, 2, 0x20, 5),
       {0x03, 0x07, 0x02, 0x00, 0, 0, 0, 0x20, 0, 0, 0, 0, 0x04, 0, 0, 0}},
      {"client context token, first, capabilities 0x15, length 80", build(1, 1, 1, 0, 0x15, 0, 0, 80, 0),
       {0x01, 0x01, 0x01, 0x00, 0, 0, 0, 0x50, 0, 0, 0, 0x15, 0, 0, 0, 0}},
      {"second client token carries no capability word", build(1, 1, 2, 0, 0x15, 0, 0, 80, 0),
       {0x01, 0x01, 0x02, 0x00, 0, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"server context token, first, capabilities 0x1d, flags 0x22",
       build(1, 2, 1, 1, 0x1d, 0x22, 0, 0x1234, 0),
       {0x01, 0x02, 0x01, 0x01, 0, 0, 0x12, 0x34, 0, 0, 0, 0x1d, 0x22, 0, 0, 0}},
      {"legacy V1 wrap as the mechanisms build it (capability argument 0xFF)",
       build(1, 3, 2, 0, 0xFF, 4, 3, 0, 0),
       {0x01, 0x03, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesOf(c.got), c.want) << c.name;
}

// Each table row changes one byte of a header that the next test shows to be accepted, so a
// refusal can only come from that byte.
TEST(TokenHeaderCheck, RefusesImproperHeadersAndLeavesOutputUntouched) {
  const Bytes16 base = {0x01, 0x03, 0x02, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x04, 0, 0, 0};
  struct Case {
    const char* name;
    std::size_t at;
    unsigned char value;
  };
  const Case refused[] = {
      {"version 2", 0, 2},      {"version 0", 0, 0},       {"type 6", 1, 6},
      {"type 0", 1, 0},         {"type 9", 1, 9},          {"ByteVar 0", 2, 0},
      {"ByteVar 3", 2, 3},      {"ClientOrServer 2", 3, 2}, {"type-3 word byte 8", 8, 1},
      {"type-3 word byte 11", 11, 0x15},
  };
  for (const Case& c : refused) {
    Bytes16 b = base;
    b[c.at] = c.value;
    Qx2TokenHdr out;
    // The fill value occurs neither in the base header nor among the replaced bytes, so even a
    // partial copy made before the refusal would show.
    std::memset(out.DoNotUse, 0x5A, 16);
    EXPECT_EQ(QX2_INT_ExtractHeader_f(b.data(), &out), QVEL_HEADER_NOT_PROPER) << c.name;
    for (unsigned char x : out.DoNotUse) ASSERT_EQ(x, 0x5A) << c.name;
  }
  // A V3 type with version 1 is refused; type 4 and 5 with a word too.
  const Bytes16 v1Wrap7 = {0x01, 0x07, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Here only byte 10 of the word at bytes 8-11 is set. A check that looked at just the first or
  // last byte of the word would let this header through.
  const Bytes16 mic4Word = {0x01, 0x04, 0x02, 0x00, 0, 0, 0, 0x20, 0, 0, 1, 0, 0, 0, 0, 0};
  const Bytes16 ldap5Word = {0x01, 0x05, 0x01, 0x00, 0, 0, 0, 0x20, 0x80, 0, 0, 0, 0, 0, 0, 0};
  Qx2TokenHdr out{};
  EXPECT_EQ(QX2_INT_ExtractHeader_f(v1Wrap7.data(), &out), QVEL_HEADER_NOT_PROPER);
  EXPECT_EQ(QX2_INT_ExtractHeader_f(mic4Word.data(), &out), QVEL_HEADER_NOT_PROPER);
  EXPECT_EQ(QX2_INT_ExtractHeader_f(ldap5Word.data(), &out), QVEL_HEADER_NOT_PROPER);
  // A null source or a null destination gets the same status as a malformed header, so callers
  // cannot tell the two apart by the code.
  EXPECT_EQ(QX2_INT_ExtractHeader_f(nullptr, &out), QVEL_HEADER_NOT_PROPER);
  EXPECT_EQ(QX2_INT_ExtractHeader_f(base.data(), nullptr), QVEL_HEADER_NOT_PROPER);
}

// The checker judges form, not plausibility: a V3 wrap with length 0xFFFFFFFF passes. Whoever uses
// the length must still compare it with the size of the token received.
TEST(TokenHeaderCheck, AcceptsProperHeadersAndCopiesThemWhole) {
  const Bytes16 accepted[] = {
      {0x01, 0x03, 0x02, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x04, 0, 0, 0},
      // A context token may carry any capability word, and any reserved bytes.
      {0x01, 0x01, 0x01, 0x00, 0, 0, 0, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0, 9, 9, 9},
      {0x03, 0x02, 0x02, 0x01, 0, 0, 0, 0x50, 0, 0, 0, 0x1d, 0, 0, 0, 0},
      // V3 types take any flags, QOP and sequence number.
      {0x03, 0x07, 0x84, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x03, 0x08, 0x00, 0x00, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x01, 0x05, 0x02, 0x01, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Bytes16& b : accepted) {
    Qx2TokenHdr out{};
    ASSERT_EQ(QX2_INT_ExtractHeader_f(b.data(), &out), QVEL_SUCCESS);
    EXPECT_EQ(bytesOf(out), b);
  }
}

TEST(TokenHeaderAccessors, ReadBothViews) {
  // Length 0x0102 and sequence number 0x0105 each have two different nonzero bytes, so reading
  // them in the wrong byte order would give another value.
  const Qx2TokenHdr v3 = hdrOf({0x03, 0x07, 0x84, 0x02, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x05});
  EXPECT_EQ(QX2_INT_GetVersion(&v3), 3);
  EXPECT_EQ(QX2_INT_GetMsgType(&v3), 7);
  EXPECT_EQ(QX2_INT_GetFlags(&v3), 0x84);
  EXPECT_EQ(QX2_INT_GetQOP(&v3), 2u);
  EXPECT_EQ(QX2_INT_GetMsgLength(&v3), 0x102u);
  EXPECT_EQ(QX2_INT_GetSequenceNumber(&v3), 0x105u);

  const Qx2TokenHdr v1Wrap = hdrOf({0x01, 0x03, 0x02, 0x00, 0, 0, 0, 0x40, 0, 0, 0, 0, 0x04, 0, 0, 0});
  EXPECT_EQ(QX2_INT_GetFlags(&v1Wrap), 0x04);  // byte 12
  EXPECT_EQ(QX2_INT_GetByteVar(&v1Wrap), 2);
  EXPECT_EQ(QX2_INT_GetClientOrServer(&v1Wrap), 0);
  EXPECT_EQ(QX2_INT_GetQOP(&v1Wrap), 0u);

  // The capability word is handed out as it lies: the big-endian 0x00000015
  // reads, in this machine's order, as the bytes 00 00 00 15.
  const Qx2TokenHdr ctx = hdrOf({0x01, 0x02, 0x01, 0x01, 0, 0, 0, 0x50, 0, 0, 0, 0x15, 0, 0, 0, 0});
  // On a little-endian machine this word is numerically 0x15000000, so a test such as word & 1
  // would miss capability 0x01. Use the host-order accessor before testing bits.
  const std::uint32_t word = QX2_INT_GetCapabilities(&ctx);
  unsigned char raw[4];
  std::memcpy(raw, &word, 4);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[3], 0x15);
  // For a context token the QOP accessor returns the same unswapped word at bytes 8-11, not byte 3
  // as it does for the V3 wrap above.
  EXPECT_EQ(QX2_INT_GetQOP(&ctx), word);
  EXPECT_EQ(QX2_INT_CapabilitiesHostOrder(&ctx), 0x15u);

  // Works on a copy of the V3 header. The comparison covers all 16 bytes, so it also proves that
  // setting the length leaves the flags, QOP and sequence number alone.
  Qx2TokenHdr h = v3;
  QX2_INT_SetMsgLength(&h, 0xA1B2C3D4u);
  EXPECT_EQ(bytesOf(h),
            (Bytes16{0x03, 0x07, 0x84, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0x01, 0x05}));
}

// The results are GSS-API supplementary bits: 0x2 duplicate, 0x4 old, 0x8 out of sequence, 0x10
// gap. With 10 expected, receiving 3 gives 0x4 under replay detection alone, and 0x4 | 0x8 = 0xC
// once sequence detection is on. Receiving 11 is a gap, which replay detection alone does not
// report.
TEST(TokenSequence, SupplementaryBits) {
  struct Case {
    std::uint64_t expected, received;
    OM_uint32 replayOnly, seqOnly, both;
  };
  const Case cases[] = {
      {10, 10, 0, 0, 0},
      {10, 9, 0x2, 0, 0x2},
      {10, 3, 0x4, 0xC, 0xC},
      {10, 0, 0x4, 0xC, 0xC},
      {10, 11, 0, 0x10, 0x10},
      {10, UINT64_MAX, 0, 0x10, 0x10},
      {1, 0, 0x2, 0, 0x2},
      // An expected 0 has no predecessor: the largest number is ahead of it,
      // not a duplicate.
      {0, UINT64_MAX, 0, 0x10, 0x10},
      {0, 1, 0, 0x10, 0x10},
      {UINT64_MAX, UINT64_MAX - 1, 0x2, 0, 0x2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "E=" << c.expected << " R=" << c.received);
    // With both detections off, no pair of numbers in the table reports anything, however far
    // apart they are.
    EXPECT_EQ(QX2_INT_CheckTokenSequence(c.expected, c.received, 0, 0), 0u);
    EXPECT_EQ(QX2_INT_CheckTokenSequence(c.expected, c.received, 1, 0), c.replayOnly);
    EXPECT_EQ(QX2_INT_CheckTokenSequence(c.expected, c.received, 0, 1), c.seqOnly);
    EXPECT_EQ(QX2_INT_CheckTokenSequence(c.expected, c.received, 1, 1), c.both);
  }
}

TEST(TokenHeaderDer, EncodesSixItemsAndDecodesThemBack) {
  const Qx2TokenHdr hdr =
      hdrOf({0x03, 0x07, 0x84, 0x02, 0x00, 0x00, 0x00, 0xC8, 0, 0, 0, 0, 0, 0, 0x00, 0x01});
  gsspasn_encoding_t enc = nullptr;
  ASSERT_EQ(gsspasn_open_encode_handle(&enc), QXGSS_MINOR_SUCCESS);
  // This opens the outer element E0. The header encoder adds the inner E1 element itself, so it
  // has to be called between this start and the matching stop.
  ASSERT_EQ(gsspasn_start_encode_sequence(enc, 0), QXGSS_MINOR_SUCCESS);
  OM_uint32 minor = 0;
  ASSERT_EQ(Qvel_INT_ASN1_EncodeTokenHeader(&minor, &hdr, enc), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspasn_stop_encode_sequence(enc, 0), QXGSS_MINOR_SUCCESS);
  qxgss_buffer_desc out{};
  ASSERT_EQ(gsspasn_close_encode_handle(&enc, &out), QXGSS_MINOR_SUCCESS);
  // [PRIVATE 0] { [PRIVATE 1] { 03, 07, -124, 02, 200, 1 } } by hand:
  // the flags byte 0x84 is the signed byte -124 (content 84), the length
  // 200 needs a leading zero (00 C8).
  const std::vector<unsigned char> want = {0xE0, 0x15, 0xE1, 0x13, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x07, 0xC2, 0x01,
                                           0x84, 0xC3, 0x01, 0x02, 0xC4, 0x02, 0x00, 0xC8, 0xC5, 0x01, 0x01};
  const auto* p = static_cast<const unsigned char*>(out.value);
  EXPECT_EQ(std::vector<unsigned char>(p, p + out.length), want);

  gsspasn_decoding_t dec = nullptr;
  ASSERT_EQ(gsspasn_open_decode_handle(&dec, &out), QXGSS_MINOR_SUCCESS);
  gsspasn_decoding_t top = nullptr;
  std::uint32_t n = 0;
  // Steps into the outer element only. The header decoder finds the [PRIVATE 1] element inside it,
  // mirroring the encoder.
  ASSERT_EQ(gsspasn_get_top_decode_sequence(dec, 0, &top, &n), QXGSS_MINOR_SUCCESS);
  Qx2TokenHdr back{};
  ASSERT_EQ(Qvel_INT_ASN1_DecodeTokenHeader(&minor, top, &back), GSS_S_COMPLETE);
  // The flags are the delicate part of the round trip: the signed -124 must come back as the byte
  // 0x84.
  EXPECT_EQ(bytesOf(back), bytesOf(hdr));
  gsspasn_close_decode_handle(&dec);
  // The encoder's output buffer belongs to the caller and is released with free. This comes after
  // the decode handle is closed, because that handle was opened on the same buffer.
  std::free(out.value);
}

TEST(TokenHeaderDer, DecodeFailureIsReported) {
  // A [PRIVATE 1] element without the sequence-number item.
  std::vector<unsigned char> der = {0xE0, 0x0F, 0xE1, 0x0D, 0xC0, 0x01, 0x03, 0xC1, 0x01,
                                    0x07, 0xC2, 0x01, 0x00, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x20};
  // The two length bytes are recomputed from the real size: 19 bytes in all give 17 for the outer
  // element and 15 for the inner one, which is five items of three bytes. With the framing
  // consistent, the failure can only come from the absent sixth item. A single length byte works
  // only for contents below 128 bytes.
  der[1] = static_cast<unsigned char>(der.size() - 2);
  der[3] = static_cast<unsigned char>(der.size() - 4);
  qxgss_buffer_desc in{der.size(), der.data()};
  gsspasn_decoding_t dec = nullptr;
  ASSERT_EQ(gsspasn_open_decode_handle(&dec, &in), QXGSS_MINOR_SUCCESS);
  gsspasn_decoding_t top = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(gsspasn_get_top_decode_sequence(dec, 0, &top, &n), QXGSS_MINOR_SUCCESS);
  Qx2TokenHdr back;
  // The marker differs from the encoded version 3, so the check of byte 0 below shows that the
  // items decoded before the failure were not written to the caller's header.
  std::memset(back.DoNotUse, 0x77, 16);
  OM_uint32 minor = 0;
  EXPECT_EQ(Qvel_INT_ASN1_DecodeTokenHeader(&minor, top, &back), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_ASN_TAG_NOT_FOUND);
  EXPECT_EQ(back.DoNotUse[0], 0x77);
  gsspasn_close_decode_handle(&dec);
}

}  // namespace
