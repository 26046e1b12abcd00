// Streaming DER: sizes, golden encodings worked out by hand and read back
// by openssl, the room check of the encoders, and decoding in place.
#include "qxgss/gsspder2.h"

#include <gtest/gtest.h>

#include <limits>

#include "gssp_test_util.h"

using namespace gssptest;

namespace {

constexpr auto kImplicit = GSSP_TAGGING_IMPLICIT;
constexpr auto kPrivate = GSSP_ENC_PRIVATE;

}  // namespace

TEST(StreamingDer, IntegerAndHeaderSizes) {
  // Content octets only, without identifier and length. 127 fits in 7f, but 128 needs 00 80
  // because a lone 80 would read as -128; for the same reason -129 takes ff 7f.
  struct IntCase {
    std::int64_t v;
    std::uint64_t n;
  } ints[] = {{0, 1},
              {127, 1},
              {-1, 1},
              {-128, 1},
              {128, 2},
              {255, 2},
              {-129, 2},
              {32767, 2},
              {std::numeric_limits<std::int64_t>::max(), 8},
              {std::numeric_limits<std::int64_t>::min(), 8}};
  for (const IntCase& c : ints) {
    std::uint64_t n = 0;
    EXPECT_EQ(gsspder2_GetLengthof_INTEGER(c.v, &n), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(n, c.n) << c.v;
  }
  // Identifier plus length octets. Tag 200 takes three (the lead octet and two base-128 digits)
  // and length 300 takes three (82 01 2c), which makes 6. The largest tag needs 1 + 5 octets and a
  // length of 2^32 needs 1 + 5, which makes 12.
  struct HeaderCase {
    std::uint32_t tag;
    std::uint64_t content;
    std::uint64_t n;
  } headers[] = {{5, 127, 2}, {5, 128, 3}, {31, 200, 4}, {200, 300, 6}, {0xffffffffu, 0x100000000ull, 12}};
  for (const HeaderCase& c : headers) {
    std::uint64_t n = 0;
    EXPECT_EQ(gsspder2_GetLengthof_Header(c.tag, c.content, &n), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(n, c.n) << c.tag << "/" << c.content;
  }
  EXPECT_EQ(gsspder2_GetLengthof_INTEGER(1, nullptr), QXGSS_MINOR_INVALID_ARGUMENT);
  std::uint64_t n = 0;
  EXPECT_EQ(gsspder2_CalculateEncodedSize_INTEGER(256, 2, GSSP_TAGGING_EXPLICIT, &n), QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(gsspder2_CalculateEncodedSize_OCTET(nullptr, 2, kImplicit, &n), QXGSS_MINOR_INVALID_ARGUMENT);
}

// The class argument has no effect on the octets here: UNIVERSAL and APPLICATION both come out
// with the private bits, c2 for the integer and e1 for the sequence.
TEST(StreamingDer, SmallElementsAreAlwaysPrivate) {
  Bytes out(8, 0);
  qxgss_buffer_desc b = view(out);
  std::uint64_t offset = 0;
  EXPECT_EQ(gsspder2_Encode_INTEGER(256, 2, kImplicit, GSSP_ENC_UNIVERSAL, &offset, &b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(offset, 4u);
  // Only the header is written and only its room is checked. Four octets are left and the header
  // takes two, so the three announced content octets would not fit, yet the call succeeds. Whoever
  // calls it has to size the buffer for the content.
  EXPECT_EQ(gsspder2_Encode_SEQUENCE(3, 1, kImplicit, GSSP_ENC_APPLICATION, &offset, &b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(out, hex("c2 02 01 00 e1 03 00 00"));
}

TEST(StreamingDer, TokenSizedInAdvanceIsWrittenInOnePassAndOpenSslAgrees) {
  // 200 octets are past the 127 of the short form, so both this element and the sequence around it
  // need an 81 length.
  Bytes payload(200, 0x5a);
  qxgss_buffer_desc data = view(payload);
  std::uint64_t nInt1 = 0, nOctet = 0, nInt2 = 0, nHeader = 0;
  ASSERT_EQ(gsspder2_CalculateEncodedSize_INTEGER(-129, 1, kImplicit, &nInt1), QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspder2_CalculateEncodedSize_OCTET(&data, 2, kImplicit, &nOctet), QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspder2_CalculateEncodedSize_INTEGER(7, 40, kImplicit, &nInt2), QXGSS_MINOR_SUCCESS);
  // 4 + 203 + 4 = 211 octets. The sequence header comes first in the token and holds this sum, so
  // the elements must be sized before anything is written.
  std::uint64_t nContent = nInt1 + nOctet + nInt2;
  ASSERT_EQ(gsspder2_GetLengthof_Header(0, nContent, &nHeader), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(nInt1, 4u);
  EXPECT_EQ(nOctet, 203u);
  // Tag 40 does not fit the low five bits of the identifier: df 28, then length 01 and content 07.
  EXPECT_EQ(nInt2, 4u);
  EXPECT_EQ(nHeader, 3u);

  Bytes token(nHeader + nContent, 0);
  qxgss_buffer_desc out = view(token);
  // The encoders share this offset and each one advances it past what it wrote, so the calls have
  // to come in the order of the token.
  std::uint64_t offset = 0;
  ASSERT_EQ(gsspder2_Encode_SEQUENCE(nContent, 0, kImplicit, kPrivate, &offset, &out), QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspder2_Encode_INTEGER(-129, 1, kImplicit, kPrivate, &offset, &out), QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspder2_Encode_OCTET(&data, 2, kImplicit, kPrivate, &offset, &out), QXGSS_MINOR_SUCCESS);
  ASSERT_EQ(gsspder2_Encode_INTEGER(7, 40, kImplicit, kPrivate, &offset, &out), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(offset, token.size());
  EXPECT_EQ(token, cat({hex("e0 81 d3  c1 02 ff 7f  c2 81 c8"), payload, hex("df 28 01 07")}));
  // Each row gives offset, depth, header length, content length, whether the element is
  // constructed, and its label. The offsets follow from the sizes: 3, 3 + 4 = 7, 7 + 203 = 210.
  expectOpenSslReads(token, {{0, 0, 3, 211, true, "priv[0]"},
                             {3, 1, 2, 2, false, "priv[1]"},
                             {7, 1, 3, 200, false, "priv[2]"},
                             {210, 1, 3, 1, false, "priv[40]"}});

  // Read it back as the receiving side does: header, then peek and read.
  qxgss_buffer_desc in = view(token);
  std::uint64_t at = 0, nSeq = 0;
  gssp_encoding_class_t cls;
  bool fCons = false;
  // Starts at a value the token does not contain, so the 0 expected below can only come from the
  // decoder.
  std::uint32_t tag = 99;
  ASSERT_EQ(gsspder2_DecodeHeader(&in, &at, &nSeq, &cls, &fCons, &tag), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(cls, kPrivate);
  EXPECT_TRUE(fCons);
  EXPECT_EQ(tag, 0u);
  EXPECT_EQ(nSeq, 211u);
  // Two cursors start behind the sequence header. The peek moves its own over whole elements and
  // adds their sizes to covered, while the decoders move at; both must reach the end of the token.
  std::uint64_t peek = at, covered = 0;
  std::vector<std::uint32_t> tags;
  int fMore = 1;
  OwnedBuffer octets;
  std::int64_t v1 = 0, v2 = 0;
  while (true) {
    ASSERT_EQ(gsspder2_PeekNextTag(&in, &peek, nSeq, &tag, &covered, &fMore), QXGSS_MINOR_SUCCESS);
    // With no more elements the tag is not a new one, so the loop must leave before it is recorded
    // or decoded.
    if (!fMore) break;
    tags.push_back(tag);
    OM_uint32 status = tag == 2 ? gsspder2_Decode_OCTET(&in, 2, &at, &cls, &octets.b)
                                : gsspder2_Decode_INTEGER(&in, tag, &at, &cls, tag == 1 ? &v1 : &v2);
    ASSERT_EQ(status, QXGSS_MINOR_SUCCESS) << tag;
    EXPECT_EQ(cls, kPrivate);
  }
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 2, 40}));
  EXPECT_EQ(v1, -129);
  EXPECT_EQ(v2, 7);
  EXPECT_EQ(octets.bytes(), payload);
  EXPECT_EQ(at, token.size());
  EXPECT_EQ(covered, nSeq);
  // Once the sequence is covered the peek reports no more and moves nothing.
  std::uint64_t before = peek;
  EXPECT_EQ(gsspder2_PeekNextTag(&in, &peek, nSeq, &tag, &covered, &fMore), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(fMore, 0);
  EXPECT_EQ(peek, before);
}

TEST(StreamingDer, EncodersCheckTheRoomLeftAndWriteNothingWhenShort) {
  // Filled with ee so that a partial write would show. The integer 256 needs four octets and only
  // three are there.
  Bytes out(3, 0xee);
  qxgss_buffer_desc b = view(out);
  std::uint64_t offset = 0;
  EXPECT_EQ(gsspder2_Encode_INTEGER(256, 2, kImplicit, kPrivate, &offset, &b), QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(out, hex("ee ee ee"));
  Bytes data(2, 1);
  qxgss_buffer_desc d = view(data);
  // Room counts from the offset, not from the start: two octets are left and the element needs
  // four.
  offset = 1;
  EXPECT_EQ(gsspder2_Encode_OCTET(&d, 2, kImplicit, kPrivate, &offset, &b), QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(offset, 1u);
  offset = 2;
  // One octet is left, while a header for 200 octets takes three (e0 81 c8).
  EXPECT_EQ(gsspder2_Encode_SEQUENCE(200, 0, kImplicit, kPrivate, &offset, &b), QXGSS_MINOR_INVALID_ARGUMENT);
  offset = 4;  // past the end
  // Length minus offset would be 3 - 4, which wraps to a huge unsigned number, so the offset has
  // to be compared before any subtraction.
  EXPECT_EQ(gsspder2_GenerateHeader(0, false, 1, kPrivate, &offset, &b), QXGSS_MINOR_INVALID_ARGUMENT);
  EXPECT_EQ(out, hex("ee ee ee"));
  offset = 1;
  // Two octets at offset 1 end exactly at the buffer's end; an exact fit is accepted.
  EXPECT_EQ(gsspder2_GenerateHeader(0, false, 1, kPrivate, &offset, &b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(out, hex("ee c1 00"));
  // Explicit tagging and classes above 3 are refused.
  offset = 0;
  EXPECT_EQ(gsspder2_Encode_INTEGER(1, 2, GSSP_TAGGING_EXPLICIT, kPrivate, &offset, &b),
            QXGSS_MINOR_INVALID_ARGUMENT);
  // The class occupies two bits of the identifier octet, so 3 is the highest value that can be
  // encoded.
  EXPECT_EQ(gsspder2_Encode_INTEGER(1, 2, kImplicit, static_cast<gssp_encoding_class_t>(4), &offset, &b),
            QXGSS_MINOR_INVALID_ARGUMENT);
}

TEST(StreamingDer, IntegerDecoding) {
  struct Case {
    const char* element;
    OM_uint32 status;
    std::int64_t v;
  } cases[] = {
      {"c2 02 ff 80", QXGSS_MINOR_SUCCESS, -128},
      {"c2 04 00 00 00 01", QXGSS_MINOR_SUCCESS, 1},
      {"c2 09 ff 80 00 00 00 00 00 00 00", QXGSS_MINOR_SUCCESS, std::numeric_limits<std::int64_t>::min()},
      {"c2 09 01 00 00 00 00 00 00 00 00", QXGSS_MINOR_DER_ENCODING, 0},
      {"c2 09 00 80 00 00 00 00 00 00 00", QXGSS_MINOR_DER_ENCODING, 0},  // needs 64 unsigned bits
      {"c2 00", QXGSS_MINOR_DER_ENCODING, 0},                             // empty
      {"c3 01 05", QXGSS_MINOR_DER_ENCODING, 0},                          // another tag
      {"e2 00", QXGSS_MINOR_DER_ENCODING, 0},                             // constructed
      {"c2 03 01 02", QXGSS_MINOR_DER_LENGTH, 0},                         // content past the input
      {"c2 82 01", QXGSS_MINOR_DER_LENGTH, 0},                            // long length past the input
      {"c2 89 00 00 00 00 00 00 00 00 01 05", QXGSS_MINOR_DER_LENGTH, 0},  // nine length octets
      {"c2 88 ff ff ff ff ff ff ff f0 05", QXGSS_MINOR_DER_LENGTH, 0},     // would wrap the offset
      {"c2 80", QXGSS_MINOR_DER_LENGTH, 0},                               // long form with no octet after it
      {"df 81 00", QXGSS_MINOR_DER_ENCODING, 0},                          // no length octet
      {"c2", QXGSS_MINOR_DER_LENGTH, 0},                                  // fewer than two octets
  };
  // Surplus sign octets are tolerated: ff 80 is still -128, and nine octets pass if the first
  // merely repeats the sign. A wrong tag, a wrong form or an unusable value gives DER_ENCODING;
  // most lengths that do not work out give DER_LENGTH.
  for (const Case& c : cases) {
    Bytes in = hex(c.element);
    qxgss_buffer_desc b = view(in);
    std::uint64_t offset = 0;
    gssp_encoding_class_t cls;
    std::int64_t v = 0;
    EXPECT_EQ(gsspder2_Decode_INTEGER(&b, 2, &offset, &cls, &v), c.status) << c.element;
    // The value and the offset are compared on success only; the v of a refused case is a filler.
    if (c.status == QXGSS_MINOR_SUCCESS) {
      EXPECT_EQ(v, c.v) << c.element;
      EXPECT_EQ(offset, in.size());
    }
  }
}

TEST(StreamingDer, EmptyOctetStringLeavesTheCallersBuffer) {
  Bytes in = hex("c4 00");
  qxgss_buffer_desc b = view(in);
  std::uint64_t offset = 0;
  gssp_encoding_class_t cls;
  std::uint8_t sentinel = 7;
  // Set to a recognisable pointer and length so that any write to the descriptor shows. Since
  // empty content leaves it alone, a caller who wants to notice an empty string must clear the
  // descriptor beforehand.
  qxgss_buffer_desc out{1, &sentinel};
  EXPECT_EQ(gsspder2_Decode_OCTET(&b, 4, &offset, &cls, &out), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(out.value, &sentinel);
  EXPECT_EQ(out.length, 1u);
  // The element still counts as read: the offset moves past its two octets.
  EXPECT_EQ(offset, 2u);
}

TEST(StreamingDer, PeekNeverReadsPastTheInput) {
  // The caller's sequence length claims more than there is.
  Bytes in = hex("c1 01 05 c2 01");
  qxgss_buffer_desc b = view(in);
  std::uint64_t offset = 0, covered = 0;
  std::uint32_t tag = 0;
  int fMore = 0;
  // The claim of 1000 octets is not refused up front. The first element is complete and is
  // reported; the second, c2 01, lacks its content octet and fails.
  ASSERT_EQ(gsspder2_PeekNextTag(&b, &offset, 1000, &tag, &covered, &fMore), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(gsspder2_PeekNextTag(&b, &offset, 1000, &tag, &covered, &fMore), QXGSS_MINOR_DER_LENGTH);
  // A length octet that ends the sequence must be zero.
  Bytes last = hex("c1 05");
  b = view(last);
  // Both have to restart with each new input, as covered is measured against the sequence length
  // passed in.
  offset = covered = 0;
  EXPECT_EQ(gsspder2_PeekNextTag(&b, &offset, 2, &tag, &covered, &fMore), QXGSS_MINOR_DER_LENGTH);
  // A long length that would run past the sequence's octets.
  Bytes longLen = hex("c1 82 01 00 aa");
  b = view(longLen);
  offset = covered = 0;
  // The input has five octets, but the sequence only three. The length field 82 wants two more
  // octets and just one lies inside the sequence, so the sequence's end is the limit here and not
  // the buffer's.
  EXPECT_EQ(gsspder2_PeekNextTag(&b, &offset, 3, &tag, &covered, &fMore), QXGSS_MINOR_DER_LENGTH);
}
