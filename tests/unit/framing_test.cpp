/*
 * Pins the big-endian byte layout of parcels and messages by comparing built bytes with literal
 * ones and by handing literal bytes to the readers. The checks follow the data: pieces become a
 * parcel, parcels go behind a 52-byte message header, then a header is read back and a body is
 * split, viewed and peeked at. The last group goes through a connection, whose session number,
 * nonce and request counter end up in the header, so there the order of calls decides the expected
 * numbers. Positions and parcel bodies are views into the input, so the input has to outlive them.
 */
#include "corvantasql/wire/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

using namespace corvantasql;
using plat::Bytes;
using plat::ByteView;

namespace {

// Parentheses pick the count-and-value constructor; braces would make a list of two bytes out of n
// and by.
Bytes filled(size_t n, uint8_t by) { return Bytes(n, by); }

// Clamped to the size, so that output that came out too short fails the comparison instead of
// being read past its end.
Bytes prefix(const Bytes& ab, size_t n) { return Bytes(ab.begin(), ab.begin() + std::min(n, ab.size())); }

}  // namespace

// ---- building parcels

TEST(MakeParcel, ShortFormHeaderAndPiecesInOrder) {
  Bytes abA = plat::toBytes("ab"), abC = plat::toBytes("cde");
  // The length counts the header too: 4 + 2 + 0 + 3 = 9. The empty view in the middle adds nothing
  // and does not end the list.
  EXPECT_EQ(makeParcelEx(false, 0x55, {abA, ByteView(), abC}),
            (Bytes{0x00, 0x55, 0x00, 0x09, 'a', 'b', 'c', 'd', 'e'}));
  // No pieces: a bare header.
  EXPECT_EQ(makeParcelEx(false, 2, {}), (Bytes{0x00, 0x02, 0x00, 0x04}));
  // The span overload has to agree with the initializer-list one on an empty list.
  EXPECT_EQ(makeParcelEx(false, 2, std::span<const ByteView>()), (Bytes{0x00, 0x02, 0x00, 0x04}));
}

TEST(MakeParcel, ForcedLongFormWithEmptyBodyIsEightBytes) {
  // The long form sets the top bit of the flavor, 0x0047 | 0x8000 = 0x8047, leaves bytes 2-3 zero
  // and puts a 32-bit length in bytes 4-7. That length includes the 8 header bytes.
  EXPECT_EQ(makeParcelEx(true, 71, {}), (Bytes{0x80, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}));
  Bytes abBody{0xDE, 0xAD};
  // 0x0102 becomes 0x8102, and the length is 8 + 2 = 10. A flavor above 255 shows that both flavor
  // bytes are written.
  EXPECT_EQ(makeParcelEx(true, 0x0102, {abBody}),
            (Bytes{0x81, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xDE, 0xAD}));
}

// A short length has 16 bits and counts its 4 header bytes, so 65531 + 4 = 65535 is the largest
// that fits. One body byte more forces the long form even though the caller passed false.
TEST(MakeParcel, FormSwitchesAfter65531BodyBytes) {
  Bytes ab65531 = filled(65531, 0x5A);
  Bytes abShort = makeParcelEx(false, 3, {ab65531});
  ASSERT_EQ(abShort.size(), 65535u);
  EXPECT_EQ(prefix(abShort, 4), (Bytes{0x00, 0x03, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(abShort.begin() + 4, abShort.end()), ab65531);

  // The same body in two pieces whose sum crosses the line.
  Bytes abOne = filled(65531, 0x5A), abTwo = {0x77};
  // Either piece alone would fit the short form, so the choice must rest on the sum. The length is
  // then 8 + 65532 = 65540 = 0x00010004.
  Bytes abLong = makeParcelEx(false, 3, {abOne, abTwo});
  ASSERT_EQ(abLong.size(), 65540u);
  EXPECT_EQ(prefix(abLong, 8), (Bytes{0x80, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}));
  EXPECT_EQ(abLong[8], 0x5A);
  // The first piece fills 8 to 8 + 65531 - 1 = 65538; the second piece's one byte follows
  // directly.
  EXPECT_EQ(abLong[65538], 0x5A);
  EXPECT_EQ(abLong[65539], 0x77);
}

// ---- building messages

TEST(MakeMessage, FullHeaderGolden) {
  // The second entry is no well-formed parcel. Message building joins the bytes as given and does
  // not look inside them; the body length is 4 + 3 = 7.
  std::vector<Bytes> aParcels = {{0x00, 0x01, 0x00, 0x04}, {0xAA, 0xBB, 0xCC}};
  Bytes ab = makeMessage(1, 5, 0x01020304, 0x1122334455667788ull, 0xA0B0C0D0, 191, aParcels);
  const Bytes abExpected = {
      0x03, 0x01, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07,  // 0-9
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10-19
      0x01, 0x02, 0x03, 0x04,                                      // 20-23 session
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,              // 24-31 nonce
      0xA0, 0xB0, 0xC0, 0xD0,                                      // 32-35 request
      0x00, 0xBF,                                                  // 36-37 charset
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // 38-44
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // 45-51
      0x00, 0x01, 0x00, 0x04, 0xAA, 0xBB, 0xCC,                    // body
  };
  EXPECT_EQ(ab, abExpected);

  // The same message from borrowed parcels.
  std::vector<ByteView> aViews(aParcels.begin(), aParcels.end());
  // The views point into aParcels, which must stay alive and unchanged during the call.
  EXPECT_EQ(makeMessage(1, 5, 0x01020304, 0x1122334455667788ull, 0xA0B0C0D0, 191, aViews), abExpected);
}

TEST(MakeMessage, NoParcelsIsABareHeader) {
  Bytes ab = makeMessage(2, 13, 0, 0, 0, 191, std::span<const Bytes>());
  // With no body both length fields stay zero, so just the five bytes set below differ from zero.
  Bytes abExpected(52, 0);
  abExpected[0] = 0x03;
  abExpected[1] = 0x02;
  abExpected[2] = 0x0D;
  abExpected[5] = 0x07;
  abExpected[37] = 0xBF;
  EXPECT_EQ(ab, abExpected);
}

// 70000 is 0x00011170. The high half, 0x0001, goes to bytes 3-4 and the low half, 0x1170, to bytes
// 8-9, with byte 5 keeping its 0x07 between them. A body under 65536 bytes would leave the high
// half untested.
TEST(MakeMessage, BodyLengthSplitsOverTwoFields) {
  std::vector<Bytes> aParcels = {filled(65536, 1), filled(70000 - 65536, 2)};
  Bytes ab = makeMessage(1, 5, 0, 0, 0, 191, aParcels);
  ASSERT_EQ(ab.size(), 52u + 70000u);
  EXPECT_EQ(ab[3], 0x00);
  EXPECT_EQ(ab[4], 0x01);
  EXPECT_EQ(ab[5], 0x07);
  EXPECT_EQ(ab[8], 0x11);
  EXPECT_EQ(ab[9], 0x70);
  EXPECT_EQ(ab[52], 1);
  // The last byte of the first parcel; the next index is where the second one must start, with no
  // gap.
  EXPECT_EQ(ab[52 + 65535], 1);
  EXPECT_EQ(ab[52 + 65536], 2);
  EXPECT_EQ(ab.back(), 2);
}

// ---- reading received headers

TEST(ReadMessageHeader, Fields) {
  // Eight bytes follow the header although it will declare far more. Reading the header does not
  // compare the declared length with what is there.
  Bytes ab(60, 0);
  const Bytes abHeader = {
      0x03, 0x82, 0x0D, 0x00, 0x02, 0x07, 0xEE, 0xEE, 0x00, 0x10,  // class 2 protected, kind 13
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0xCA, 0xFE, 0xBA, 0xBE,                                      // session
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,              // nonce
      0x00, 0x00, 0x01, 0x2C,                                      // request 300
  };
  std::copy(abHeader.begin(), abHeader.end(), ab.begin());
  plat::Result<MessageHeader> r = readMessageHeader(ab);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.uClass, 2);
  // Byte 1 carries two things: in 0x82 the top bit is the protected mark and the rest is class 2.
  EXPECT_TRUE(r.value.bProtected);
  EXPECT_EQ(r.value.uKind, 13);
  // Bytes 3-4 (0x0002) are the high half and bytes 8-9 (0x0010) the low half. The 0xEE bytes
  // between them must not leak into the length.
  EXPECT_EQ(r.value.uBodyLength, 0x00020010u);
  EXPECT_TRUE(r.value.bInTransaction);
  EXPECT_EQ(r.value.uSessionNumber, 0xCAFEBABEu);
  EXPECT_EQ(r.value.uRequestNumber, 300u);

  ab[1] = 0x01;
  // 0x07 and 0x06 differ in the lowest bit alone, which is the one that tells whether a
  // transaction is open.
  ab[5] = 0x06;
  r = readMessageHeader(ab);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.uClass, 1);
  EXPECT_FALSE(r.value.bProtected);
  EXPECT_FALSE(r.value.bInTransaction);
}

TEST(ReadMessageHeader, ShortInputIsMalformed) {
  // 36 bytes already reach past the request number and 51 is one short of a full header; both are
  // still refused.
  for (size_t n : {0, 1, 36, 51}) {
    plat::Result<MessageHeader> r = readMessageHeader(filled(n, 0xFF));
    ASSERT_TRUE(r.err) << n;
    EXPECT_TRUE(r.err.is(ErrMalformedMessage()));
  }
  // Length is the sole condition here: 52 zero bytes pass, although built messages start with
  // 0x03.
  EXPECT_FALSE(readMessageHeader(filled(52, 0)).err);
}

// ---- splitting a body into parcels

namespace {

// Three parcels: short flavor 8 (6 bytes), long flavor 10 (10 bytes), short
// flavor 12 (4 bytes).
const Bytes kThreeParcels = {
    0x00, 0x08, 0x00, 0x06, 0x01, 0x02,                          //
    0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x03, 0x04,  //
    0x00, 0x0C, 0x00, 0x04,                                      //
};

}  // namespace

// Splitting steps by each declared length, so the positions start at 0, 6 and 16. What remains
// from them is 20, 14 and 4 bytes.
TEST(ParcelSplit, ThreeParcels) {
  ByteView ab = kThreeParcels;
  auto r = getParcelHeadersFromCurrent(ab);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.value.size(), 3u);
  // Each position runs to the end of the given bytes.
  EXPECT_EQ(r.value[0].data(), ab.data());
  EXPECT_EQ(r.value[0].size(), 20u);
  // Comparing pointers proves that a position refers to the caller's bytes and is not a copy.
  EXPECT_EQ(r.value[1].data(), ab.data() + 6);
  EXPECT_EQ(r.value[1].size(), 14u);
  EXPECT_EQ(r.value[2].data(), ab.data() + 16);
  EXPECT_EQ(r.value[2].size(), 4u);

  // Split from the second parcel on.
  auto r2 = getParcelHeadersFromCurrent(ab.subspan(6));
  ASSERT_FALSE(r2.err);
  ASSERT_EQ(r2.value.size(), 2u);
  EXPECT_EQ(r2.value[1].data(), ab.data() + 16);
}

// A length that reaches past the input is not malformed: the parcel becomes the last position with
// whatever bytes are there. Callers learn of the cut from viewParcel's bTruncated, not from an
// error here.
TEST(ParcelSplit, LyingLengthEndsTheListWithoutError) {
  const Bytes ab = {0x00, 0x08, 0x00, 0x40, 0x01, 0x02};  // declares 64, has 6
  auto r = getParcelHeadersFromCurrent(ab);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].size(), 6u);

  // The same after a good parcel, in the long form.
  const Bytes ab2 = {0x00, 0x08, 0x00, 0x04, 0x80, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x09};
  // The second parcel declares 0x00010000 = 65536 bytes, while 13 - 4 = 9 are left.
  auto r2 = getParcelHeadersFromCurrent(ab2);
  ASSERT_FALSE(r2.err);
  ASSERT_EQ(r2.value.size(), 2u);
  EXPECT_EQ(r2.value[1].size(), 9u);
}

// No bytes at all is a valid, empty body, whereas a single byte is a cut header and an error.
TEST(ParcelSplit, EmptyInputGivesNoPositions) {
  auto r = getParcelHeadersFromCurrent(ByteView());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());
}

// A declared length below the header's own size, 4 in the short form and 8 in the long one, is an
// error, as is a cut header. Length 0 would otherwise never move the split forward. "long length
// 4" shows that the minimum depends on the form.
TEST(ParcelSplit, MalformedStopsWithAnError) {
  struct Case {
    const char* sWhat;
    Bytes ab;
    size_t nPositions;  // including the one that could not be split off
  } aCases[] = {
      {"short length 0", {0x00, 0x08, 0x00, 0x00, 0x01, 0x02}, 1},
      {"short length 3", {0x00, 0x08, 0x00, 0x03, 0x01, 0x02}, 1},
      {"long length 7", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x01}, 1},
      {"long length 4", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01}, 1},
      {"long length 0 alone", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
      {"one byte", {0x00}, 1},
      {"short header cut", {0x00, 0x08, 0x00}, 1},
      {"long header cut", {0x80, 0x08, 0x00, 0x00, 0x00, 0x10}, 1},
      {"zero length after a good parcel", {0x00, 0x08, 0x00, 0x04, 0x00, 0x09, 0x00, 0x00, 0xFF}, 2},
      {"two stray bytes after a good parcel", {0x00, 0x08, 0x00, 0x04, 0x00, 0x0C}, 2},
      {"cut long header after a good parcel", {0x00, 0x08, 0x00, 0x04, 0x80, 0x0C, 0x00, 0x00, 0x00}, 2},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sWhat);
    auto r = getParcelHeadersFromCurrent(c.ab);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.is(ErrMalformedMessage()));
    EXPECT_NE(r.err.text().find("malformed message"), std::string::npos) << r.err.text();
    // The list is filled even when err is set. With two stray bytes after a good parcel it holds
    // positions 0 and 4, hence 2.
    ASSERT_EQ(r.value.size(), c.nPositions);
    // The last position is the one that could not be read, and its view
    // says so too.
    auto v = viewParcel(r.value.back());
    EXPECT_TRUE(v.err.is(ErrMalformedMessage()));
  }
}

// ---- one parcel's view

TEST(ParcelView, ShortLongAndTruncated) {
  ByteView ab = kThreeParcels;
  auto v = viewParcel(ab);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.uFlavor, 8);
  EXPECT_EQ(v.value.uCookedFlavor, 8);
  EXPECT_FALSE(v.value.isLongForm());
  EXPECT_EQ(v.value.nHeaderLength, 4u);
  EXPECT_EQ(v.value.uLength, 6u);
  EXPECT_FALSE(v.value.bTruncated);
  // The body stops at the declared length, not at the end of the bytes.
  EXPECT_EQ(Bytes(v.value.abBody.begin(), v.value.abBody.end()), (Bytes{0x01, 0x02}));
  // The body is a view that starts right behind the 4-byte header, not a copy.
  EXPECT_EQ(v.value.abBody.data(), ab.data() + 4);

  v = viewParcel(ab.subspan(6));
  ASSERT_FALSE(v.err);
  // uFlavor keeps the long-form bit as received; uCookedFlavor has it cleared, 0x800A becoming 10.
  // Comparisons with plain flavor numbers need the cooked one.
  EXPECT_EQ(v.value.uFlavor, 0x800A);
  EXPECT_EQ(v.value.uCookedFlavor, 10);
  EXPECT_TRUE(v.value.isLongForm());
  EXPECT_EQ(v.value.nHeaderLength, 8u);
  EXPECT_EQ(v.value.uLength, 10u);
  EXPECT_EQ(Bytes(v.value.abBody.begin(), v.value.abBody.end()), (Bytes{0x03, 0x04}));

  v = viewParcel(ab.subspan(16));
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.uCookedFlavor, 12);
  // A declared length of 4 is the header alone, so an empty body is valid.
  EXPECT_TRUE(v.value.abBody.empty());

  // Long form: bytes 2-3 are ignored by a reader.
  const Bytes abNoise = {0x80, 0x0A, 0x12, 0x34, 0x00, 0x00, 0x00, 0x09, 0x55};
  v = viewParcel(abNoise);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.uLength, 9u);
  EXPECT_EQ(v.value.abBody.size(), 1u);

  const Bytes abLying = {0x00, 0x08, 0x00, 0x40, 0x01, 0x02};
  v = viewParcel(abLying);
  ASSERT_FALSE(v.err);
  EXPECT_TRUE(v.value.bTruncated);
  // uLength stays at the declared 64 while the body is clipped to the 2 bytes present. Code that
  // walks the body must go by abBody's size.
  EXPECT_EQ(v.value.uLength, 64u);
  EXPECT_EQ(Bytes(v.value.abBody.begin(), v.value.abBody.end()), (Bytes{0x01, 0x02}));

  const Bytes abLyingLong = {0x80, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  // The largest 32-bit length with nothing behind the header: bounds arithmetic that wrapped
  // around would show up here.
  v = viewParcel(abLyingLong);
  ASSERT_FALSE(v.err);
  EXPECT_TRUE(v.value.bTruncated);
  EXPECT_TRUE(v.value.abBody.empty());
}

TEST(ParcelView, StatementInfoFlavorIsNamedByItsCookedFlavor) {
  const Bytes ab = {0x80, 0xA9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};  // 0x8000 + 169
  auto v = viewParcel(ab);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.uCookedFlavor, 169);
  // The long-form bit is a matter of encoding and not part of the name, so the lookup takes 169
  // and not 0x80A9.
  EXPECT_EQ(nameOf(FLAVOR, v.value.uCookedFlavor), "PCLSTATEMENTINFO");
}

// ---- peeking at the next parcel

TEST(PeekNextFlavor, LongFormThenFlavor12) {
  const Bytes ab = {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00,  // long form, 9 bytes
                    0x00, 0x0C, 0x00, 0x04};
  // The peek skips the current parcel by its length of 9 and reads the two bytes there, 0x000C.
  auto r = peekNextCookedParcelFlavor(ab);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 12);

  // The next parcel's long-form bit is cleared.
  const Bytes abLongNext = {0x00, 0x08, 0x00, 0x04, 0x80, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  r = peekNextCookedParcelFlavor(abLongNext);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 12);
}

// 0 stands for "no next parcel". It also comes with an error, so err has to be checked before the
// value.
TEST(PeekNextFlavor, LastParcelGivesZero) {
  ByteView ab = kThreeParcels;
  auto r = peekNextCookedParcelFlavor(ab.subspan(16));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 0);

  const Bytes abLying = {0x00, 0x08, 0x00, 0x40, 0x01, 0x02};
  r = peekNextCookedParcelFlavor(abLying);
  ASSERT_FALSE(r.err);
  // The declared 64 bytes swallow all that is left, so nothing follows and it is no error.
  EXPECT_EQ(r.value, 0);

  r = peekNextCookedParcelFlavor(ab);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 10);
}

TEST(PeekNextFlavor, MalformedInput) {
  // Two bytes after the parcel suffice to read the flavor.
  const Bytes abTwo = {0x00, 0x08, 0x00, 0x04, 0x00, 0x31};
  // The flavor at offset 4 is 0x0031 = 49. Splitting the same kind of input fails, since there the
  // second header must be complete.
  auto r = peekNextCookedParcelFlavor(abTwo);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 49);

  const Bytes aabBad[] = {
      {0x00, 0x08, 0x00, 0x04, 0x00},                    // one byte after the parcel
      {0x00, 0x08, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x04},  // current length 0
      {0x00, 0x08, 0x00, 0x03, 0x00, 0x0C, 0x00, 0x04},  // current length 3
      {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x0C, 0x00, 0x04},
      {0x80, 0x08, 0x00},  // cut header
      {},
  };
  // Unlike splitting, peeking treats empty input as malformed, because it needs a current parcel
  // to step over.
  for (const Bytes& ab : aabBad) {
    r = peekNextCookedParcelFlavor(ab);
    ASSERT_TRUE(r.err) << ab.size();
    EXPECT_TRUE(r.err.is(ErrMalformedMessage()));
    EXPECT_EQ(r.value, 0);
  }
}

// ---- messages of a connection

namespace {

// The header fields that change from one message of a connection to the next.
struct Stamp {
  uint32_t uSession;
  uint64_t uNonce;
  uint32_t uRequest;
};

// Reads up to byte 35 without a check of its own, so the caller must have made sure of the size
// first.
Stamp stampOf(const Bytes& ab) {
  return {plat::getU32(&ab[20]), plat::getU64(&ab[24]), plat::getU32(&ab[32])};
}

}  // namespace

// All steps run on one connection and build on each other, so reordering them changes the expected
// numbers. The nonce goes up by one with each message, from 0 to 8, whatever the kind.
TEST(ConnectionMessage, RequestNumbersAndNonces) {
  corvantaConnection con;
  std::vector<Bytes> aParcels = {{0x00, 0x02, 0x00, 0x04}};
  struct Step {
    uint8_t uClass, uKind;
    // 0xFFFFFFFF asks for the connection's next number and moves the counter on; the other values
    // here are stamped as given and leave it alone.
    uint32_t uRequestArg;
    uint32_t uSession;  // set before the message is built
    Stamp expected;
  } aSteps[] = {
      {1, 10, 0, 0, {0, 0, 0}},                         // Config: fixed 0
      {1, 1, 0, 0, {0, 1, 0}},                          // Assign: fixed 0
      {1, 3, 0xFFFFFFFF, 0x0A0B0C0D, {0x0A0B0C0D, 2, 0}},  // Connect: first new number
      {1, 12, 0, 0x0A0B0C0D, {0x0A0B0C0D, 3, 0}},       // SSO in between takes none
      {1, 5, 0xFFFFFFFF, 0x0A0B0C0D, {0x0A0B0C0D, 4, 1}},  // Start: next
      {1, 6, 1, 0x0A0B0C0D, {0x0A0B0C0D, 5, 1}},        // Continue: the request's own
      {2, 13, 1, 0x0A0B0C0D, {0x0A0B0C0D, 6, 1}},       // Elicit answer
      {1, 7, 1, 0x0A0B0C0D, {0x0A0B0C0D, 7, 1}},        // Abort: the last handed out
      {1, 8, 0xFFFFFFFF, 0x0A0B0C0D, {0x0A0B0C0D, 8, 2}},  // Logoff: next
  };
  for (const Step& s : aSteps) {
    SCOPED_TRACE(int(s.uKind));
    con.m_uSessionNumber = s.uSession;
    Bytes ab = con.makeMessage(s.uClass, s.uKind, s.uRequestArg, aParcels);
    // 52 header bytes plus the one 4-byte parcel. It is an ASSERT because the indexing below
    // relies on it.
    ASSERT_EQ(ab.size(), 56u);
    EXPECT_EQ(ab[0], 3);
    EXPECT_EQ(ab[1], s.uClass);
    EXPECT_EQ(ab[2], s.uKind);
    EXPECT_EQ(ab[37], 191);
    Stamp st = stampOf(ab);
    EXPECT_EQ(st.uSession, s.expected.uSession);
    EXPECT_EQ(st.uNonce, s.expected.uNonce);
    EXPECT_EQ(st.uRequest, s.expected.uRequest);
  }
  // The counter holds the next number to hand out, not the last one: Connect, Start and Logoff
  // took 0, 1 and 2.
  EXPECT_EQ(con.m_uCurrentRequestNumber, 3u);
  EXPECT_EQ(con.m_uCryptoNonce, 9u);
}

TEST(ConnectionMessage, GoldenHeaderFromTheSessionsNumbers) {
  corvantaConnection con;
  con.m_uSessionNumber = 0x00000102;
  // Both halves are nonzero, so a nonce cut to 32 bits would not match.
  con.m_uCryptoNonce = 0x0000000100000002ull;
  con.m_uCurrentRequestNumber = 0x00000009;
  std::vector<Bytes> aParcels = {{0x00, 0x25, 0x00, 0x04}};
  Bytes ab = con.makeMessage(1, 8, 0xFFFFFFFF, aParcels);
  const Bytes abExpected = {
      0x03, 0x01, 0x08, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04,  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x01, 0x02,                                      // session
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,              // nonce
      0x00, 0x00, 0x00, 0x09,                                      // request
      0x00, 0xBF,                                                  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x25, 0x00, 0x04,
  };
  EXPECT_EQ(ab, abExpected);
  // The header carries the values from before the call, 9 and ...02; both counters move on
  // afterwards.
  EXPECT_EQ(con.m_uCurrentRequestNumber, 10u);
  EXPECT_EQ(con.m_uCryptoNonce, 0x0000000100000003ull);
}

TEST(ConnectionMessage, TraceLines) {
  corvantaConnection con;
  con.m_params.M_uLog = LOG_TRACE;
  std::vector<Bytes> aParcels = {{0x00, 0x02, 0x00, 0x04}};
  struct Case {
    uint8_t uClass, uKind;
    uint32_t uRequestArg;
    std::string sNames;
    // Start gets 0 as the first number of a fresh connection; the later cases pass their number
    // themselves.
    uint32_t uRequest;
  } aCases[] = {
      {1, 5, 0xFFFFFFFF, "Start Request", 0},
      {2, 13, 7, "Elicit Response", 7},
      {3, 16, 0, "unknown unknown", 0},
      {0, 0, 0, "unknown unknown", 0},
  };
  // Class and kind numbers without a name are traced as "unknown", and the message is still built,
  // at 52 + 4 = 56 bytes.
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sNames);
    testing::internal::CaptureStdout();
    Bytes ab = con.makeMessage(c.uClass, c.uKind, c.uRequestArg, aParcels);
    std::string sOut = testing::internal::GetCapturedStdout();
    // The enter line has no request number; the leave line shows the one that was stamped.
    std::string sEnter = "> enter makeMessage " + con.String() + " " + c.sNames + "\n";
    std::string sLeave = plat::Sprintf("< leave makeMessage %v req=%v %v len=56\n", con.String(), c.uRequest, c.sNames);
    size_t nEnter = sOut.find(sEnter), nLeave = sOut.find(sLeave);
    EXPECT_NE(nEnter, std::string::npos) << sOut;
    EXPECT_NE(nLeave, std::string::npos) << sOut;
    // npos is the largest size_t, so a missing leave line would satisfy this comparison. The two
    // checks above rule that out.
    EXPECT_LT(nEnter, nLeave);
    EXPECT_NE(sOut.find("PELLIX-TRACE"), std::string::npos) << sOut;
  }

  // Without the bit nothing is written.
  con.m_params.M_uLog = 0;
  // Capturing again gives this call a buffer of its own, free of the lines from the loop.
  testing::internal::CaptureStdout();
  (void)con.makeMessage(1, 5, 0xFFFFFFFF, aParcels);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
