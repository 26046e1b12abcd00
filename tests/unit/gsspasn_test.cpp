// The ASN.1 handle codec: golden encodings worked out by hand (the
// credential token among them), each read back by openssl, the sequence
// stack's rules, and decoding by tag.
#include "qxgss/gsspasn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "gssp_test_util.h"

using namespace gssptest;

namespace {

// An encode handle that is closed (and so released) whatever the test does.
struct Encoder {
  // Non-null as long as the handle is open; the destructor relies on this.
  gsspasn_encoding_t h = nullptr;
  // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which a constructor
  // does not allow.
  Encoder() { EXPECT_EQ(gsspasn_open_encode_handle(&h), QXGSS_MINOR_SUCCESS); }
  ~Encoder() {
    // Closing without a buffer discards the encoding, which also works when sequences are still
    // open.
    if (h) gsspasn_close_encode_handle(&h, nullptr);
  }
  // Usable once, after the last stop. The library sets h to null, so the destructor then has
  // nothing left to close.
  Bytes close() {
    OwnedBuffer out;
    EXPECT_EQ(gsspasn_close_encode_handle(&h, &out.b), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(h, nullptr);
    return out.bytes();
  }
  // A failing ASSERT leaves only this helper, not the calling test, which runs on with the failure
  // recorded. The same holds for stop and put.
  void start(std::uint32_t tag) { ASSERT_EQ(gsspasn_start_encode_sequence(h, tag), QXGSS_MINOR_SUCCESS); }
  void stop(std::uint32_t tag) { ASSERT_EQ(gsspasn_stop_encode_sequence(h, tag), QXGSS_MINOR_SUCCESS); }
  // What p points to depends on the type: an integer of the named width, an OID or buffer
  // descriptor, or for STR the characters themselves.
  void put(std::uint32_t tag, gsspasn_qxgss_type_t type, const void* p) {
    ASSERT_EQ(gsspasn_put_encode_item(h, tag, type, p), QXGSS_MINOR_SUCCESS) << tag;
  }
};

// Opens a decode handle over the octets and closes it at the end of the scope. Sequence handles
// obtained from it are children and must not be closed by the test.
struct Decoder {
  gsspasn_decoding_t h = nullptr;
  // Kept rather than asserted, so that tests of refused input can check which status they got.
  OM_uint32 status = 0;
  explicit Decoder(const Bytes& in) {
    qxgss_buffer_desc b = view(in);
    status = gsspasn_open_decode_handle(&h, &b);
  }
  ~Decoder() {
    if (h) gsspasn_close_decode_handle(&h);
  }
};

// The Kerberos 5 mechanism OID 1.2.840.113554.1.2.2. The first octet joins two arcs, 1 * 40 + 2 =
// 42 (2a), and larger arcs use seven bits per octet: 86 48 is 6 * 128 + 72 = 840.
const Bytes kKrb5 = hex("2a 86 48 86 f7 12 01 02 02");

}  // namespace

TEST(HandleCodec, OidAndBufferItems) {
  Encoder e;
  Bytes oidOctets = hex("2a 03 04"), data = hex("61 62 63 64");
  qxgss_OID_desc oid{oidOctets.size(), oidOctets.data()};
  qxgss_buffer_desc buf = view(data);
  e.start(0);
  e.put(0, GSSPASN_QXGSS_TYPE_OID, &oid);
  e.put(1, GSSPASN_QXGSS_TYPE_BUFFER, &buf);
  e.stop(0);
  Bytes got = e.close();
  // The tag octet is c0 for the private class, plus 20 when constructed, plus the tag number: e0
  // is the sequence with tag 0, c1 the item with tag 1. The length 0b is (2 + 3) + (2 + 4) = 11.
  EXPECT_EQ(got, hex("e0 0b  c0 03 2a 03 04  c1 04 61 62 63 64"));
  // Each element lists offset, depth, header length, content length, whether it is constructed,
  // and its label. The second item starts at 7, after the outer header of two octets and the first
  // item of five.
  expectOpenSslReads(got, {{0, 0, 2, 11, true, "priv[0]"}, {2, 1, 2, 3, false, "priv[0]"}, {7, 1, 2, 4, false, "priv[1]"}});
}

TEST(HandleCodec, CredentialTokenRoundTrip) {
  Encoder e;
  Bytes token = hex("74 6f 6b"), info = hex("01 02");
  qxgss_OID_desc mech{kKrb5.size(), const_cast<std::uint8_t*>(kKrb5.data())};
  qxgss_buffer_desc t = view(token), i = view(info);
  // Two nested sequences, both with tag 0. They are told apart by depth alone.
  e.start(0);
  e.start(0);
  e.put(0, GSSPASN_QXGSS_TYPE_OID, &mech);
  e.put(1, GSSPASN_QXGSS_TYPE_BUFFER, &t);
  e.put(2, GSSPASN_QXGSS_TYPE_BUFFER, &i);
  e.stop(0);
  e.stop(0);
  Bytes got = e.close();
  // The inner content is 11 + 5 + 4 = 20 octets (14), and the inner header makes the outer length
  // 22 (16).
  EXPECT_EQ(got, hex("e0 16  e0 14  c0 09 2a 86 48 86 f7 12 01 02 02  c1 03 74 6f 6b  c2 02 01 02"));
  expectOpenSslReads(got, {{0, 0, 2, 22, true, "priv[0]"},
                           {2, 1, 2, 20, true, "priv[0]"},
                           {4, 2, 2, 9, false, "priv[0]"},
                           {15, 2, 2, 3, false, "priv[1]"},
                           {20, 2, 2, 2, false, "priv[2]"}});

  Decoder d(got);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  gssp_tagging_t tagging;
  ASSERT_EQ(gsspasn_get_decode_tagging(d.h, &tagging), QXGSS_MINOR_SUCCESS);
  // Nobody told the decoder which tagging was used; it finds out from the octets.
  EXPECT_EQ(tagging, GSSP_TAGGING_IMPLICIT);
  gsspasn_decoding_t top = nullptr, inner = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(gsspasn_get_top_decode_sequence(d.h, 0, &top, &n), QXGSS_MINOR_SUCCESS);
  // n is the number of elements directly inside the sequence, here just the inner one.
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(gsspasn_get_decode_sequence(top, 0, &inner, &n), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(n, 3u);
  qxgss_OID_desc oid{0, nullptr};
  OwnedBuffer mechToken, mechInfo;
  ASSERT_EQ(gsspasn_get_decode_item(inner, 0, GSSPASN_QXGSS_TYPE_OID, &oid), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(bytesOf(oid), kKrb5);
  // The decoder allocates the OID's octets, while the descriptor is a local, so only the octets
  // are freed.
  std::free(oid.elements);
  ASSERT_EQ(gsspasn_get_decode_item(inner, 1, GSSPASN_QXGSS_TYPE_BUFFER, &mechToken.b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(mechToken.bytes(), token);
  ASSERT_EQ(gsspasn_get_decode_item(inner, 2, GSSPASN_QXGSS_TYPE_BUFFER, &mechInfo.b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(mechInfo.bytes(), info);
  OwnedBuffer missing;
  EXPECT_EQ(gsspasn_get_decode_item(inner, 3, GSSPASN_QXGSS_TYPE_BUFFER, &missing.b), QXGSS_MINOR_ASN_TAG_NOT_FOUND);
  // A child handle is not closed on its own.
  gsspasn_decoding_t child = inner;
  // The call gets the address of a copy, so inner itself cannot be changed by it.
  EXPECT_EQ(gsspasn_close_decode_handle(&child), QXGSS_MINOR_INVALID_ARGUMENT);
}

TEST(HandleCodec, IntegerAndTextItems) {
  Encoder e;
  std::int16_t i16 = -1;
  std::int8_t e3 = 3, b = -128;
  std::int32_t i32 = 70000;
  // The extreme values show that integers take the fewest octets that keep their sign: -1 is ff,
  // -128 is 80, 70000 is 01 11 70, and only the smallest 64-bit value needs all eight.
  std::int64_t i64 = std::numeric_limits<std::int64_t>::min();
  e.start(0);
  e.put(1, GSSPASN_QXGSS_TYPE_INT16, &i16);
  e.put(2, GSSPASN_QXGSS_TYPE_ENUM, &e3);
  e.put(3, GSSPASN_QXGSS_TYPE_STR, "ab");
  e.put(4, GSSPASN_QXGSS_TYPE_INT32, &i32);
  e.put(5, GSSPASN_QXGSS_TYPE_BYTE, &b);
  e.put(6, GSSPASN_QXGSS_TYPE_INT64, &i64);
  e.stop(0);
  Bytes got = e.close();
  EXPECT_EQ(got, hex("e0 1c  c1 01 ff  c2 01 03  c3 02 61 62  c4 03 01 11 70  c5 01 80  c6 08 80 00 00 00 00 00 00 00"));
  expectOpenSslReads(got, {{0, 0, 2, 28, true, "priv[0]"},
                           {2, 1, 2, 1, false, "priv[1]"},
                           {5, 1, 2, 1, false, "priv[2]"},
                           {8, 1, 2, 2, false, "priv[3]"},
                           {12, 1, 2, 3, false, "priv[4]"},
                           {17, 1, 2, 1, false, "priv[5]"},
                           {20, 1, 2, 8, false, "priv[6]"}});

  Decoder d(got);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  std::int16_t r16 = 0;
  std::int8_t r8 = 0;
  std::int32_t r32 = 0;
  std::int64_t r64 = 0;
  char* psz = nullptr;
  // Items can be read straight from the opened handle, which stands for the outermost sequence.
  // With implicit tagging the octets carry no type, so the caller has to name the one that was
  // written.
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 1, GSSPASN_QXGSS_TYPE_INT16, &r16), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r16, -1);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 2, GSSPASN_QXGSS_TYPE_ENUM, &r8), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r8, 3);
  ASSERT_EQ(gsspasn_get_decode_item(d.h, 3, GSSPASN_QXGSS_TYPE_STR, &psz), QXGSS_MINOR_SUCCESS);
  EXPECT_STREQ(psz, "ab");
  // The decoded string is a separate allocation that belongs to the caller.
  std::free(psz);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 4, GSSPASN_QXGSS_TYPE_INT32, &r32), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r32, 70000);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 5, GSSPASN_QXGSS_TYPE_BYTE, &r8), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r8, -128);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 6, GSSPASN_QXGSS_TYPE_INT64, &r64), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r64, i64);
}

TEST(HandleCodec, NarrowSlotsRefuseValuesThatDoNotFit) {
  // 70000 has three significant octets; -129 needs two; 2^31 needs five.
  Bytes in = hex("e0 13  c1 03 01 11 70  c2 02 ff 7f  c3 05 00 80 00 00 00  c4 01 80");
  Decoder d(in);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  // The slots start at 7 so that the checks below can show that a refused read writes nothing.
  std::int16_t r16 = 7;
  std::int8_t r8 = 7;
  std::int32_t r32 = 7;
  std::int64_t r64 = 0;
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 1, GSSPASN_QXGSS_TYPE_INT16, &r16), QXGSS_MINOR_ASN_BAD_TYPE);
  EXPECT_EQ(r16, 7);
  // The refusal did not use up the item: the same tag can be read again with a wider type.
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 1, GSSPASN_QXGSS_TYPE_INT32, &r32), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r32, 70000);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 2, GSSPASN_QXGSS_TYPE_BYTE, &r8), QXGSS_MINOR_ASN_BAD_TYPE);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 2, GSSPASN_QXGSS_TYPE_ENUM, &r8), QXGSS_MINOR_ASN_BAD_TYPE);
  EXPECT_EQ(r8, 7);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 2, GSSPASN_QXGSS_TYPE_INT16, &r16), QXGSS_MINOR_SUCCESS);
  // ff 7f is -129, one below the range of a single octet but well within 16 bits.
  EXPECT_EQ(r16, -129);
  // 2^31 carries a leading 00 because 80 00 00 00 alone would be negative. It is one more than a
  // signed 32-bit slot can hold.
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 3, GSSPASN_QXGSS_TYPE_INT32, &r32), QXGSS_MINOR_ASN_BAD_TYPE);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 3, GSSPASN_QXGSS_TYPE_INT64, &r64), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r64, 2147483648LL);
  EXPECT_EQ(gsspasn_get_decode_item(d.h, 4, GSSPASN_QXGSS_TYPE_BYTE, &r8), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r8, -128);
}

TEST(HandleCodec, LongFormLengthsInASequence) {
  Encoder e;
  Bytes data(300, 0x42);
  qxgss_buffer_desc buf = view(data);
  e.start(5);
  e.put(1, GSSPASN_QXGSS_TYPE_BUFFER, &buf);
  e.stop(5);
  Bytes got = e.close();
  // Lengths above 127 use the long form: 82 says that two length octets follow. 300 is 01 2c, and
  // with the item's header of four octets the sequence holds 304, or 01 30.
  EXPECT_EQ(got, cat({hex("e5 82 01 30  c1 82 01 2c"), data}));
  expectOpenSslReads(got, {{0, 0, 4, 304, true, "priv[5]"}, {4, 1, 4, 300, false, "priv[1]"}});
  Decoder d(got);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  OwnedBuffer back;
  ASSERT_EQ(gsspasn_get_decode_item(d.h, 1, GSSPASN_QXGSS_TYPE_BUFFER, &back.b), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(back.bytes(), data);
}

TEST(HandleCodec, ExplicitTaggingWrapsUniversalElements) {
  Encoder e;
  // Set before the first sequence starts, since the tagging decides how that sequence is written.
  ASSERT_EQ(gsspasn_set_encode_tagging(e.h, GSSP_TAGGING_EXPLICIT), QXGSS_MINOR_SUCCESS);
  std::int32_t five = 5;
  std::int8_t two = 2;
  e.start(0);
  e.put(1, GSSPASN_QXGSS_TYPE_INT32, &five);
  e.put(2, GSSPASN_QXGSS_TYPE_STR, "x");
  e.put(3, GSSPASN_QXGSS_TYPE_ENUM, &two);
  e.stop(0);
  Bytes got = e.close();
  // Each private tag wraps a complete universal element: e1 03 holds the INTEGER 02 01 05. Three
  // such items of five octets make the SEQUENCE length 15 (0f), and its header brings the wrapper
  // to 17 (11).
  EXPECT_EQ(got, hex("e0 11 30 0f  e1 03 02 01 05  e2 03 0c 01 78  e3 03 0a 01 02"));
  expectOpenSslReads(got, {{0, 0, 2, 17, true, "priv[0]"},
                           {2, 1, 2, 15, true, "SEQUENCE"},
                           {4, 2, 2, 3, true, "priv[1]"},
                           {6, 3, 2, 1, false, "INTEGER:05"},
                           {9, 2, 2, 3, true, "priv[2]"},
                           {11, 3, 2, 1, false, "UTF8STRING:x"},
                           {14, 2, 2, 3, true, "priv[3]"},
                           {16, 3, 2, 1, false, "ENUMERATED:02"}});

  Decoder d(got);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  gssp_tagging_t tagging;
  gsspasn_get_decode_tagging(d.h, &tagging);
  EXPECT_EQ(tagging, GSSP_TAGGING_EXPLICIT);
  gsspasn_decoding_t top = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(gsspasn_get_top_decode_sequence(d.h, 0, &top, &n), QXGSS_MINOR_SUCCESS);
  // The count is 3 and not 1, so the handle looks through the private wrapper into the SEQUENCE
  // inside it.
  EXPECT_EQ(n, 3u);
  std::int32_t r32 = 0;
  std::int8_t r8 = 0;
  char* psz = nullptr;
  EXPECT_EQ(gsspasn_get_decode_item(top, 1, GSSPASN_QXGSS_TYPE_INT32, &r32), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r32, 5);
  ASSERT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_QXGSS_TYPE_STR, &psz), QXGSS_MINOR_SUCCESS);
  EXPECT_STREQ(psz, "x");
  std::free(psz);
  // What the encoder writes for ENUM, the decoder reads back.
  EXPECT_EQ(gsspasn_get_decode_item(top, 3, GSSPASN_QXGSS_TYPE_ENUM, &r8), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(r8, 2);
  // Starts as the wrong type on purpose. The call refuses to decode the text into a 16-bit slot
  // but reports through type what it found.
  gsspasn_qxgss_type_t type = GSSPASN_QXGSS_TYPE_INT16;
  std::int16_t r16 = 0;
  EXPECT_EQ(gsspasn_decode_as_item(top, 1, &type, &r16), QXGSS_MINOR_ASN_BAD_TYPE);  // item 1 is the text
  EXPECT_EQ(type, GSSPASN_QXGSS_TYPE_STR);
}

TEST(HandleCodec, SequenceStackRules) {
  {
    Encoder e;
    // Ten open sequences are the limit. The refused eleventh must leave the stack usable, as the
    // put and the ten stops after it show.
    for (std::uint32_t t = 0; t < 10; ++t) e.start(t);
    EXPECT_EQ(gsspasn_start_encode_sequence(e.h, 10), QXGSS_MINOR_ASN_STACK_FULL);
    std::int8_t v = 1;
    e.put(1, GSSPASN_QXGSS_TYPE_BYTE, &v);
    // Sequences close in reverse order. The test decrements after comparing, so t runs from 9 down
    // to 0 without the unsigned counter wrapping inside the body.
    for (std::uint32_t t = 10; t-- > 0;) e.stop(t);
    Bytes got = e.close();
    ASSERT_EQ(got.size(), 23u);  // ten headers of two octets and one item of three
    // The innermost sequence has tag 9 (e9) and holds only the three octets of the item.
    EXPECT_EQ(Bytes(got.end() - 5, got.end()), hex("e9 03 c1 01 01"));
    EXPECT_TRUE(asn1parse::parse(got).ok);
  }
  {
    Encoder e;
    std::int8_t v = 1;
    // An item needs an open sequence around it; there is no bare top-level item.
    EXPECT_EQ(gsspasn_put_encode_item(e.h, 1, GSSPASN_QXGSS_TYPE_BYTE, &v), QXGSS_MINOR_ASN_NO_SEQUENCE);
    EXPECT_EQ(gsspasn_stop_encode_sequence(e.h, 0), QXGSS_MINOR_ASN_NO_SEQUENCE);
    e.start(0);
    e.start(1);
    // Only the innermost sequence, tag 1, may be stopped. The failed stop removes nothing, since
    // both stops succeed further down.
    EXPECT_EQ(gsspasn_stop_encode_sequence(e.h, 0), QXGSS_MINOR_ASN_TAG_MISMATCH);
    OwnedBuffer out;
    EXPECT_EQ(gsspasn_close_encode_handle(&e.h, &out.b), QXGSS_MINOR_ASN_TAG_MISMATCH);
    ASSERT_NE(e.h, nullptr);  // kept for a close without a buffer
    EXPECT_EQ(gsspasn_put_encode_item(e.h, 1, static_cast<gsspasn_qxgss_type_t>(9), &v),
              QXGSS_MINOR_INVALID_ARGUMENT);
    EXPECT_EQ(gsspasn_put_encode_item(e.h, 1, GSSPASN_QXGSS_TYPE_BYTE, nullptr), QXGSS_MINOR_INVALID_ARGUMENT);
    e.stop(1);
    e.stop(0);
    // Only one outermost sequence per handle.
    EXPECT_EQ(gsspasn_start_encode_sequence(e.h, 2), QXGSS_MINOR_ASN_NO_SEQUENCE);
    // None of the refused calls left octets behind: an empty sequence e1 00 inside e0 02 is all
    // there is.
    EXPECT_EQ(e.close(), hex("e0 02 e1 00"));
  }
  {
    Encoder e;  // an unusable class fails the start and leaves the stack as it was
    // The setter takes the value without checking it, so the error appears only when a tag is to
    // be built from it.
    ASSERT_EQ(gsspasn_set_encode_class(e.h, static_cast<gssp_encoding_class_t>(4)), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_start_encode_sequence(e.h, 0), QXGSS_MINOR_INVALID_ARGUMENT);
    // Reads the handle's own stack index; -1 means that no sequence is open.
    EXPECT_EQ(e.h->top, -1);
  }
}

TEST(HandleCodec, SequencesByTagAreHandedOutOnce) {
  // [P0] { [P3] { [P1] 01 }, [P2] 05, [P3] { [P1] 02 } }
  Bytes in = hex("e0 0d  e3 03 c1 01 01  c2 01 05  e3 03 c1 01 02");
  Decoder d(in);
  ASSERT_EQ(d.status, QXGSS_MINOR_SUCCESS);
  gsspasn_decoding_t top = nullptr, s = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(gsspasn_get_top_decode_sequence(d.h, 0, &top, &n), QXGSS_MINOR_SUCCESS);
  // The failed look-up is given the address of top, which has to stay usable because the loop
  // below goes on with it.
  EXPECT_EQ(gsspasn_get_top_decode_sequence(d.h, 1, &top, &n), QXGSS_MINOR_ASN_TAG_NOT_FOUND);
  std::int8_t v = 0;
  // Sequences sharing a tag come out in the order they were encoded, one for each call, and the
  // third request finds none left.
  for (std::int8_t expected : {1, 2}) {
    ASSERT_EQ(gsspasn_get_decode_sequence(top, 3, &s, &n), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(gsspasn_get_decode_item(s, 1, GSSPASN_QXGSS_TYPE_BYTE, &v), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(v, expected);
  }
  EXPECT_EQ(gsspasn_get_decode_sequence(top, 3, &s, &n), QXGSS_MINOR_ASN_TAG_NOT_FOUND);
  // The element exists but is primitive, so the answer is not the one for a missing tag. Reading
  // the constructed tag 3 as an item is the mirror case.
  EXPECT_EQ(gsspasn_get_decode_sequence(top, 2, &s, &n), QXGSS_MINOR_ASN_NOT_SEQUENCE);
  EXPECT_EQ(gsspasn_get_decode_item(top, 3, GSSPASN_QXGSS_TYPE_BYTE, &v), QXGSS_MINOR_ASN_NOT_ITEM);
  // Items are not flagged: asking again gives the same one.
  EXPECT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_QXGSS_TYPE_BYTE, &v), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_QXGSS_TYPE_BYTE, &v), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(gsspasn_get_decode_item(top, 2, static_cast<gsspasn_qxgss_type_t>(0), &v), QXGSS_MINOR_INVALID_ARGUMENT);
}

TEST(HandleCodec, OpeningRefusesWhatIsNoSequence) {
  // The malformed rows fail on lengths: e0 05 promises five octets where three follow, and a lone
  // e0 has no length at all.
  struct Case {
    const char* in;
    OM_uint32 status;
  } cases[] = {
      {"c0 01 05", QXGSS_MINOR_ASN_NOT_SEQUENCE},   // primitive top element
      {"20 00", QXGSS_MINOR_ASN_BAD_CLASS},         // [UNIVERSAL 0] constructed
      {"e0 05 c1 07 01", QXGSS_MINOR_INVALID_ARGUMENT},  // malformed: the tree's status
      {"e0", QXGSS_MINOR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    Decoder d(hex(c.in));
    EXPECT_EQ(d.status, c.status) << c.in;
    // A refused open must not leave a handle, or the destructor of Decoder would close it.
    EXPECT_EQ(d.h, nullptr) << c.in;
  }
}

// The two conversions are not inverse: INT16 and INT64 both become INTEGER, which comes back as
// INT64, the widest slot.
TEST(HandleCodec, TypeConversions) {
  gsspasn_encoding_type_t u;
  gsspasn_qxgss_type_t q;
  struct {
    gsspasn_qxgss_type_t q;
    gsspasn_encoding_type_t u;
  } toAsn[] = {{GSSPASN_QXGSS_TYPE_INT16, GSSPASN_TYPE_INTEGER}, {GSSPASN_QXGSS_TYPE_INT64, GSSPASN_TYPE_INTEGER},
               {GSSPASN_QXGSS_TYPE_BUFFER, GSSPASN_TYPE_OCTET_STRING}, {GSSPASN_QXGSS_TYPE_OID, GSSPASN_TYPE_OID},
               {GSSPASN_QXGSS_TYPE_STR, GSSPASN_TYPE_UTF8String}, {GSSPASN_QXGSS_TYPE_BYTE, GSSPASN_TYPE_UNKNOWN},
               {GSSPASN_QXGSS_TYPE_ENUM, GSSPASN_TYPE_UNKNOWN}};
  for (auto c : toAsn) {
    // A type without a counterpart is still a success, with UNKNOWN as the result, so callers have
    // to look at the value and not only at the status.
    ASSERT_EQ(gsspasn_convert_to_asn_type(c.q, &u), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(u, c.u) << c.q;
  }
  struct {
    gsspasn_encoding_type_t u;
    gsspasn_qxgss_type_t q;
  } toQxgss[] = {{GSSPASN_TYPE_INTEGER, GSSPASN_QXGSS_TYPE_INT64}, {GSSPASN_TYPE_OCTET_STRING, GSSPASN_QXGSS_TYPE_BUFFER},
                 {GSSPASN_TYPE_OID, GSSPASN_QXGSS_TYPE_OID}, {GSSPASN_TYPE_UTF8String, GSSPASN_QXGSS_TYPE_STR},
                 {GSSPASN_TYPE_IA5String, GSSPASN_QXGSS_TYPE_STR}, {GSSPASN_TYPE_ENUM, GSSPASN_QXGSS_TYPE_UNKNOWN}};
  for (auto c : toQxgss) {
    ASSERT_EQ(gsspasn_convert_to_qxgss_type(c.u, &q), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(q, c.q) << c.u;
  }
  EXPECT_EQ(gsspasn_convert_to_qxgss_type(GSSPASN_TYPE_INTEGER, nullptr), QXGSS_MINOR_INVALID_ARGUMENT);
}
