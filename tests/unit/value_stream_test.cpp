// The tagged value stream: bound values in, rows and column metadata out,
// in both byte orders. Expected streams are literal bytes worked out by hand
// from the element layouts: hex pairs, with 'quoted' runs of ASCII text.
#include "marvek/value_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "corvantasql/value/sql_values.h"
#include "corvantasql/value/value_text.h"
#include "platform/format.h"
#include "value_test_util.h"

// Counts heap allocations while a test asks for it, so that the fetch path
// can be held to taking none per value.
namespace {
// The replaced operators serve the whole test binary, the test framework included, so this flag
// must be on only around the calls being measured. Anything else that runs while it is set adds to
// the count.
std::atomic<bool> g_bCountAllocations{false};
// Reset by the test just before it turns the flag on. Relaxed ordering is enough because the
// number is only a tally and no other data is published through it.
std::atomic<size_t> g_nAllocations{0};
}  // namespace

// Stands at global scope because a replacement of the allocation operator must. A request for 0
// bytes asks malloc for 1, since malloc(0) may return null even when memory is left, and null here
// has to mean failure and become bad_alloc. The over-aligned forms are not replaced, so such
// allocations go uncounted.
void* operator new(size_t n) {
  if (g_bCountAllocations.load(std::memory_order_relaxed)) g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory handed out above comes from malloc, so both the plain and the sized delete must return it
// through free. Dropping either one would leave that form to the library's own version.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace corvantasql {
namespace {

using testutil::firstLine;
using testutil::hexBytes;
using testutil::hexOf;

// The two names are the values of the bLittleEndian argument, so a loop over {BE, LE} can pass its
// variable straight on and also use it as the condition that picks the expected bytes.
constexpr bool BE = false;
constexpr bool LE = true;

using testutil::G;

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a decode error the
// caller still goes on with whatever value came back, so tests check the sizes before they index
// into rows.
BindRows decodeOk(const plat::Bytes& ab, bool bLittleEndian) {
  plat::Result<BindRows> r = deserializeBindValues(ab, bLittleEndian);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

// Besides the error itself, this holds the decoder to returning no rows at all on failure, even
// when earlier rows of the stream were complete. A caller therefore never sees a partial batch.
std::string decodeError(const plat::Bytes& ab, bool bLittleEndian) {
  plat::Result<BindRows> r = deserializeBindValues(ab, bLittleEndian);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.value.empty());
  return r.err.text();
}

// The one value of a one-row stream.
HostValue single(const plat::Bytes& ab, bool bLittleEndian) {
  // Both dimensions are checked before rows[0][0] is touched. On a mismatch a null value goes
  // back, so the test reports a failure and carries on without an index out of range.
  BindRows rows = decodeOk(ab, bLittleEndian);
  EXPECT_EQ(rows.size(), 1u);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << "not a single value";
    return HostValue();
  }
  return rows[0][0];
}

// The column count passed is the size of the vector, and the null argument turns the DEBUG lines
// off. The result ends in the single Z of the row, without the second Z that would close a whole
// stream.
plat::Bytes rowOf(std::vector<HostValue> values, bool bLittleEndian) {
  plat::Bytes ab;
  serializeRow(ab, values.size(), values, nullptr, bLittleEndian);
  return ab;
}

// Comparing hex texts makes a failure print both streams in readable form. As a macro it also
// reports the line of the test that used it.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hexOf(actual), hexOf(expected))

// A value's kind and its text, which tell every two plain values apart.
std::string show(const HostValue& v) { return plat::Sprintf("%v:%v", hostKindName(v), v); }
// The kind is part of the compared text, so an int32 of 1 and an int64 of 1 do not pass for each
// other although both print as 1.
#define EXPECT_HV(actual, expected) EXPECT_EQ(show(actual), show(expected))

// ---------------------------------------------------------------------------
// Bound values, element by element, in both byte orders.

TEST(BindStream, RowOfMinusTwoTextAndNull) {
  BindRows be = decodeOk(G("49 FFFFFFFE 53 0000000000000002 'ab' 4E 5A 5A"), BE);
  BindRows le = decodeOk(G("49 FEFFFFFF 53 0200000000000000 'ab' 4E 5A 5A"), LE);
  for (const BindRows* p : {&be, &le}) {
    ASSERT_EQ(p->size(), 1u);
    const BindRow& row = (*p)[0];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_HV(row[0], HostValue(int32_t(-2)));
    EXPECT_HV(row[1], HostValue(std::string("ab")));
    EXPECT_TRUE(row[2].isNull());
  }
}

TEST(BindStream, IntBytesReadInTheChosenOrder) {
  EXPECT_HV(single(G("49 FFFFFFFE 5A 5A"), BE), HostValue(int32_t(-2)));
  // The same four bytes little-endian are 0xFEFFFFFF.
  EXPECT_HV(single(G("49 FFFFFFFE 5A 5A"), LE), HostValue(int32_t(-16777217)));
  EXPECT_HV(single(G("49 12345678 5A 5A"), BE), HostValue(int32_t(0x12345678)));
  EXPECT_HV(single(G("49 78563412 5A 5A"), LE), HostValue(int32_t(0x12345678)));
}

TEST(BindStream, SmallestLongInBothForms) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_HV(single(G("4C 8000000000000000 5A 5A"), BE), HostValue(kMin));
  // A little-endian L does not hold a binary integer but a counted decimal text. The count 0x14 is
  // 20: the minus sign and 19 digits. The smallest value is the hard case, because its magnitude
  // does not fit in an int64_t, so a parser cannot read the digits as a positive number and negate
  // afterwards.
  EXPECT_HV(single(G("4C 1400000000000000 '-9223372036854775808' 5A 5A"), LE), HostValue(kMin));
  EXPECT_HV(single(G("4C 0102030405060708 5A 5A"), BE), HostValue(int64_t(0x0102030405060708)));
}

// One leading sign and any number of leading zeros are accepted. The text with the long run of
// zeros has far more than 19 digits and still fits, so the range has to be judged by the value and
// not by the length of the text.
TEST(BindStream, LittleEndianLongTexts) {
  struct Case {
    const char* sText;
    int64_t n;
  } aCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"0007", 7},
      {"+0009", 9},
      {"-12", -12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"00000000000000000000009223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : aCases) {
    std::string_view s = c.sText;
    plat::Bytes ab{'L'};
    // Writes the 8-byte little-endian count by hand: the low byte first, then seven zeros. This
    // holds only for texts shorter than 256 bytes, as all in the table are.
    for (int i = 0; i < 8; ++i) ab.push_back(uint8_t(i == 0 ? s.size() : 0));
    ab.insert(ab.end(), s.begin(), s.end());
    ab.push_back('Z');
    ab.push_back('Z');
    EXPECT_HV(single(ab, LE), HostValue(c.n)) << s;
  }
}

// Refused are the empty text, a bare sign, two signs, blanks on either side, hexadecimal, a
// fraction, and the first value past each end of the 64-bit range. An out-of-range number is an
// error; it is neither wrapped nor clamped.
TEST(BindStream, LittleEndianLongTextsThatAreNotIntegers) {
  const char* asBad[] = {"", "+", "-", "12a", "+-5", "-+5", " 5", "5 ", "0x10", "1.0", "9223372036854775808",
                         "-9223372036854775809", "99999999999999999999999"};
  for (const char* sBad : asBad) {
    std::string_view s = sBad;
    plat::Bytes ab = G("4E");  // a first column, so the failing one is column 2
    ab.push_back('L');
    for (int i = 0; i < 8; ++i) ab.push_back(uint8_t(i == 0 ? s.size() : 0));
    ab.insert(ab.end(), s.begin(), s.end());
    ab.push_back('Z');
    ab.push_back('Z');
    // The offset in the message is that of the tag, not of the text: the N before it takes one
    // byte, so L stands at offset 1. Rows and columns count from 1, offsets from 0. Only the first
    // line of the error is compared.
    EXPECT_EQ(firstLine(decodeError(ab, LE)),
              plat::Sprintf("Bind row 1 column 2 type L at byte offset 1: %q is not a decimal 64-bit integer", s))
        << s;
  }
  // A long refused text is shown cut.
  std::string sLong(100, '7');
  // The trailing x makes the text invalid and brings it to 101 bytes, which is the count written
  // below. The message keeps the first 40 characters and puts the dots inside the quotes, so a
  // huge bad value cannot flood the error text.
  sLong += 'x';
  plat::Bytes ab{'L', 101, 0, 0, 0, 0, 0, 0, 0};
  ab.insert(ab.end(), sLong.begin(), sLong.end());
  ab.insert(ab.end(), {'Z', 'Z'});
  EXPECT_EQ(firstLine(decodeError(ab, LE)),
            "Bind row 1 column 1 type L at byte offset 0: \"" + std::string(40, '7') +
                "...\" is not a decimal 64-bit integer");
}

// The payload is the 8 bytes of the IEEE 754 double in the chosen order. For C004000000000000 the
// sign bit is set, the exponent field 0x400 stands for 2 to the 1st, and the fraction gives 1.25,
// hence -2.5.
TEST(BindStream, DoubleBytes) {
  EXPECT_HV(single(G("44 3FF0000000000000 5A 5A"), BE), HostValue(1.0));
  EXPECT_HV(single(G("44 000000000000F03F 5A 5A"), LE), HostValue(1.0));
  EXPECT_HV(single(G("44 C004000000000000 5A 5A"), BE), HostValue(-2.5));
  EXPECT_HV(single(G("44 3FB999999999999A 5A 5A"), BE), HostValue(0.1));
}

TEST(BindStream, ByteSequences) {
  EXPECT_HV(single(G("42 0000000000000003 010203 5A 5A"), BE), HostValue(plat::Bytes{1, 2, 3}));
  EXPECT_HV(single(G("42 0300000000000000 010203 5A 5A"), LE), HostValue(plat::Bytes{1, 2, 3}));
  EXPECT_HV(single(G("42 0000000000000000 5A 5A"), BE), HostValue(plat::Bytes{}));
  // A payload that holds Z bytes is data, not a terminator.
  EXPECT_HV(single(G("42 0000000000000002 5A5A 5A 5A"), BE), HostValue(plat::Bytes{'Z', 'Z'}));
}

TEST(BindStream, Texts) {
  // The count is in bytes, not characters: one for h, two for the UTF-8 form of the accented
  // letter and two for "lo" make 5, though the text has four characters.
  EXPECT_HV(single(G("53 0000000000000005 'h' C3A9 'lo' 5A 5A"), BE), HostValue(std::string("h\xC3\xA9lo")));
  EXPECT_HV(single(G("53 0100000000000000 'x' 5A 5A"), LE), HostValue(std::string("x")));
}

// An M element carries text in both orders; only its count changes byte order. The text is parsed
// while reading, and the value must equal the one ParseCorvantaValueNumber gives for the same
// text, which the 1.50 case compares directly.
TEST(BindStream, NumberTextsBecomeNumberValues) {
  for (bool bLE : {BE, LE}) {
    HostValue v = single(bLE ? G("4D 0200000000000000 '12' 5A 5A") : G("4D 0000000000000002 '12' 5A 5A"), bLE);
    ASSERT_TRUE(v.is<CorvantaValue>());
    const CorvantaValue& cv = v.as<CorvantaValue>();
    EXPECT_TRUE(cv.Valid());
    EXPECT_EQ(cv.CookedDataType(), TYPE_NUMBER);
    EXPECT_EQ(hexOf(cv.m_abyValue), "00 00 0C");  // scale 0, then 12
  }
  HostValue v = single(G("4D 0000000000000004 '1.50' 5A 5A"), BE);
  ASSERT_TRUE(v.is<CorvantaValue>());
  EXPECT_EQ(v.as<CorvantaValue>().m_abyValue, ParseCorvantaValueNumber("1.50").m_abyValue);
}

// Unlike a bad little-endian L, a bad M text does not fail the stream. The element is well formed,
// so the decoder reads on to the next column, and the parse error travels inside the value, where
// Valid() and Err() show it.
TEST(BindStream, NumberTextThatIsNotANumberIsAcceptedCarryingTheError) {
  BindRows rows = decodeOk(G("4D 0000000000000003 'abc' 49 00000001 5A 5A"), BE);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  ASSERT_TRUE(rows[0][0].is<CorvantaValue>());
  const CorvantaValue& cv = rows[0][0].as<CorvantaValue>();
  EXPECT_FALSE(cv.Valid());
  EXPECT_TRUE(cv.Err());
  EXPECT_EQ(firstLine(cv.Err().text()), firstLine(ParseCorvantaValueNumber("abc").Err().text()));
  EXPECT_HV(rows[0][1], HostValue(int32_t(1)));
}

// U, V, W, X and Y differ only in the type code they put on the value. The payload is stored as it
// came, the scale is 0, and m_uByteCount stays 0 although the text has three bytes.
TEST(BindStream, DateAndTimeTextsBecomeTypedValuesUnchecked) {
  struct Case {
    char cTag;
    uint16_t uCode;
  } aCases[] = {{'U', TYPE_DATE_ANSI},
                {'V', TYPE_TIME},
                {'W', TYPE_TIME_WITH_TIME_ZONE},
                {'X', TYPE_TIMESTAMP},
                {'Y', TYPE_TIMESTAMP_WITH_TIME_ZONE}};
  for (const Case& c : aCases) {
    for (bool bLE : {BE, LE}) {
      // The reader leaves the text alone, even one that is no date.
      plat::Bytes ab{uint8_t(c.cTag)};
      plat::Bytes count = bLE ? G("0300000000000000") : G("0000000000000003");
      ab.insert(ab.end(), count.begin(), count.end());
      ab.insert(ab.end(), {'1', '2', 'x', 'Z', 'Z'});
      HostValue v = single(ab, bLE);
      ASSERT_TRUE(v.is<CorvantaValue>()) << c.cTag;
      const CorvantaValue& cv = v.as<CorvantaValue>();
      EXPECT_TRUE(cv.Valid());
      EXPECT_EQ(cv.CookedDataType(), c.uCode);
      EXPECT_EQ(cv.m_uScale, 0);
      EXPECT_EQ(cv.m_uByteCount, 0u);
      EXPECT_EQ(cv.m_abyValue.text(), "12x");
    }
  }
}

// ---------------------------------------------------------------------------
// The grammar.

TEST(BindStream, ZeroRows) {
  // A Z found where a row would begin ends the stream, so a single Z already means zero rows. In
  // the two-byte form the second Z is simply never reached.
  EXPECT_TRUE(decodeOk(G("5A"), BE).empty());
  EXPECT_TRUE(decodeOk(G("5A 5A"), LE).empty());
  // Nothing after the final Z is read.
  EXPECT_TRUE(decodeOk(G("5A 71 FF 53"), BE).empty());
}

// An empty text still counts as a column: its tag opens a row, so the first Z closes that row and
// the second closes the stream. This must not be mistaken for the zero-row stream.
TEST(BindStream, OneRowOfOneEmptyText) {
  BindRows rows = decodeOk(G("53 0000000000000000 5A 5A"), BE);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_HV(rows[0][0], HostValue(std::string()));
}

TEST(BindStream, RowsOfDifferentWidthsAndBytesAfterTheEnd) {
  // The three rows have 1, 3 and 1 columns. The reader does not require equal widths, so code that
  // needs a rectangular batch has to check that itself.
  BindRows rows = decodeOk(G("4E 5A 4E 49 00000007 4E 5A 49 00000008 5A 5A 'garbage'"), BE);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 1u);
  ASSERT_EQ(rows[1].size(), 3u);
  EXPECT_HV(rows[1][1], HostValue(int32_t(7)));
  ASSERT_EQ(rows[2].size(), 1u);
  EXPECT_HV(rows[2][0], HostValue(int32_t(8)));
}

// The offending byte is shown in decimal as an unsigned number, so 0xFF reads 255 and not -1. T
// and F are tags of the column metadata stream only; here they are refused like any other unknown
// byte.
TEST(BindStream, UnknownTags) {
  struct Case {
    const char* sStream;
    const char* sMessage;
  } aCases[] = {
      // After a first row of 12 bytes, "q" opens the second.
      {"44 3FF0000000000000 4E 4E 5A 71 5A 5A", "Bind row 2 column 1 unrecognized bind type 113 at byte offset 12"},
      {"4E 4E 54 5A 5A", "Bind row 1 column 3 unrecognized bind type 84 at byte offset 2"},  // T
      {"46 5A 5A", "Bind row 1 column 1 unrecognized bind type 70 at byte offset 0"},        // F
      {"00", "Bind row 1 column 1 unrecognized bind type 0 at byte offset 0"},
      {"4E 5A 4E FF", "Bind row 2 column 2 unrecognized bind type 255 at byte offset 3"},
      {"6E 5A 5A", "Bind row 1 column 1 unrecognized bind type 110 at byte offset 0"},  // n: tags are upper case
  };
  for (const Case& c : aCases) {
    // Each stream is tried in both orders and must give the same message. That works because the
    // elements before the bad tag are N or a fixed 8-byte D, whose lengths do not depend on byte
    // order.
    for (bool bLE : {BE, LE}) EXPECT_EQ(firstLine(decodeError(G(c.sStream), bLE)), c.sMessage) << c.sStream;
  }
}

// Three kinds of shortage get separate messages. An end where a tag is due names the next row and
// column. An end inside a fixed-size field tells how many of its bytes arrived, and for counted
// elements that field is the 8-byte count. A count larger than the rest of the stream tells how
// many bytes remain after the count, terminators included.
TEST(BindStream, CutAndOverlongStreams) {
  struct Case {
    const char* sBigEndian;
    const char* sLittleEndian;
    const char* sMessage;
  } aCases[] = {
      {"", "", "Bind row 1 column 1: the bind value stream ends at byte offset 0 without its terminator"},
      {"4E", "4E", "Bind row 1 column 2: the bind value stream ends at byte offset 1 without its terminator"},
      {"4E 5A", "4E 5A", "Bind row 2 column 1: the bind value stream ends at byte offset 2 without its terminator"},
      {"49 0000", "49 0000",
       "Bind row 1 column 1 type I at byte offset 0: the bind value stream ends after 2 of its 4 payload bytes"},
      {"4E 44 3FF0", "4E 44 F03F",
       "Bind row 1 column 2 type D at byte offset 1: the bind value stream ends after 2 of its 8 payload bytes"},
      {"4C 00000000000000", "4C 00000000000000",
       "Bind row 1 column 1 type L at byte offset 0: the bind value stream ends after 7 of its 8 payload bytes"},
      {"53 000000", "53 000000",
       "Bind row 1 column 1 type S at byte offset 0: the bind value stream ends after 3 of its 8 payload bytes"},
      {"53 0000000000000005 'ab'", "53 0500000000000000 'ab'",
       "Bind row 1 column 1 type S at byte offset 0: byte count 5 reaches past the end of the bind value stream, "
       "where 2 bytes remain"},
      {"42 0000000000000004 'ab' 5A", "42 0400000000000000 'ab' 5A",
       "Bind row 1 column 1 type B at byte offset 0: byte count 4 reaches past the end of the bind value stream, "
       "where 3 bytes remain"},
      {"4D FFFFFFFFFFFFFFFF 5A 5A", "4D FFFFFFFFFFFFFFFF 5A 5A",
       "Bind row 1 column 1 type M at byte offset 0: negative byte count -1"},
      {"58 8000000000000000 5A 5A", "58 0000000000000080 5A 5A",
       "Bind row 1 column 1 type X at byte offset 0: negative byte count -9223372036854775808"},
      {"42 7FFFFFFFFFFFFFFF 5A 5A", "42 FFFFFFFFFFFFFF7F 5A 5A",
       "Bind row 1 column 1 type B at byte offset 0: byte count 9223372036854775807 reaches past the end of the bind "
       "value stream, where 2 bytes remain"},
  };
  // The largest count in the table, 9223372036854775807, would overflow a signed sum with the
  // current offset. It must be refused by comparison with the bytes left. Negative counts are
  // reported as such before any such comparison.
  for (const Case& c : aCases) {
    EXPECT_EQ(firstLine(decodeError(G(c.sBigEndian), BE)), c.sMessage) << c.sBigEndian;
    EXPECT_EQ(firstLine(decodeError(G(c.sLittleEndian), LE)), c.sMessage) << c.sLittleEndian;
  }
  // A little-endian L carries a counted text; the same bytes big-endian are
  // an 8-byte integer followed by a stray tag.
  EXPECT_EQ(firstLine(decodeError(G("4C 0200000000000000 '1'"), LE)),
            "Bind row 1 column 1 type L at byte offset 0: byte count 2 reaches past the end of the bind value stream, "
            "where 1 bytes remain");
  // Big-endian, the 8 bytes after L are the whole value. The next byte, '1' or 49 in decimal, sits
  // at offset 9 (one tag byte and eight value bytes) and is taken for the tag of column 2.
  EXPECT_EQ(firstLine(decodeError(G("4C 0200000000000000 '1'"), BE)),
            "Bind row 1 column 2 unrecognized bind type 49 at byte offset 9");
}

// The stream uses every tag that the reader knows, in two rows of 7 and 5 columns. Its last byte
// is the closing Z, so every shorter prefix lacks the terminator and must fail, wherever the cut
// falls. The '1Z' payload makes sure that a Z inside data does not pass for an end.
TEST(BindStream, EveryCutOfAGoodStreamFails) {
  plat::Bytes be = G(
      "42 0000000000000002 0102 44 3FF0000000000000 49 FFFFFFFE 4C 8000000000000000 4D 0000000000000001 '7' 4E"
      " 53 0000000000000002 'ab' 5A 55 000000000000000A '2024-03-05' 56 0000000000000002 '1Z' 57 0000000000000000"
      " 58 0000000000000000 59 0000000000000000 5A 5A");
  plat::Bytes le = G(
      "42 0200000000000000 0102 44 000000000000F03F 49 FEFFFFFF 4C 1400000000000000 '-9223372036854775808'"
      " 4D 0100000000000000 '7' 4E 53 0200000000000000 'ab' 5A 55 0A00000000000000 '2024-03-05'"
      " 56 0200000000000000 '1Z' 57 0000000000000000 58 0000000000000000 59 0000000000000000 5A 5A");
  for (auto [pStream, bLE] : {std::pair{&be, BE}, std::pair{&le, LE}}) {
    BindRows rows = decodeOk(*pStream, bLE);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 7u);
    EXPECT_EQ(rows[1].size(), 5u);
    // The fourth column comes from 8 binary bytes in one stream and from a 20-character text in
    // the other; both must give the same value.
    EXPECT_HV(rows[0][3], HostValue(std::numeric_limits<int64_t>::min()));
    // The bound is exclusive: n equal to the size would be the full stream, which decodes. n = 0
    // covers the empty stream.
    for (size_t n = 0; n < pStream->size(); ++n) {
      plat::Bytes cut(pStream->begin(), pStream->begin() + ptrdiff_t(n));
      plat::Result<BindRows> r = deserializeBindValues(cut, bLE);
      EXPECT_TRUE(r.err) << "cut at " << n;
    }
  }
}

// The shape scan that lets a batch travel undecoded passes exactly the
// streams the decoder decodes, with their row counts: good and refused
// little-endian integer texts, unknown tags, cut and overlong counts, rows
// of several widths, bytes after the end, and every cut of a good stream.
TEST(BindStream, TheShapeScanAgreesWithTheDecoder) {
  // Each entry pairs a stream with the order it is read in. The flag belongs to the entry because
  // the same bytes may be good in one order and broken in the other.
  std::vector<std::pair<plat::Bytes, bool>> aStreams;
  for (std::string_view s : {"0", "-0", "+42", "0007", "9223372036854775807", "", "+", "-", "+-5", "-+5", " 5",
                             "0x10", "1.0", "9223372036854775808", "-9223372036854775809"}) {
    // Puts the integer text into the second row after a null, so the scan has already counted a
    // row when it meets a good or bad text.
    plat::Bytes ab = G("4E 5A 4E");
    ab.push_back('L');
    for (int i = 0; i < 8; ++i) ab.push_back(uint8_t(i == 0 ? s.size() : 0));
    ab.insert(ab.end(), s.begin(), s.end());
    ab.insert(ab.end(), {'Z', 'Z'});
    aStreams.emplace_back(ab, LE);
  }
  for (const char* s : {"44 3FF0000000000000 4E 4E 5A 71 5A 5A", "4E 4E 54 5A 5A", "46 5A 5A", "00", "4E 5A 4E FF",
                        "", "4E", "4E 5A", "5A", "49 0000", "4C 00000000000000", "53 0000000000000005 'ab'",
                        "4D FFFFFFFFFFFFFFFF 5A 5A", "42 7FFFFFFFFFFFFFFF 5A 5A", "4D 0000000000000003 '1.x' 5A 5A",
                        "4E 5A 4E 49 00000007 4E 5A 49 00000008 5A 5A 'garbage'"}) {
    // Both orders are tried even where the bytes were written for one of them. A count of 3
    // written big-endian is enormous when read little-endian, and then the scan and the decoder
    // must refuse it alike.
    aStreams.emplace_back(G(s), BE);
    aStreams.emplace_back(G(s), LE);
  }
  const plat::Bytes good = G(
      "42 0200000000000000 0102 44 000000000000F03F 49 FEFFFFFF 4C 1400000000000000 '-9223372036854775808'"
      " 4D 0100000000000000 '7' 4E 53 0200000000000000 'ab' 5A 55 0A00000000000000 '2024-03-05'"
      " 56 0200000000000000 '1Z' 57 0000000000000000 58 0000000000000000 59 0000000000000000 5A 5A");
  // Here the bound includes the full size, so the last entry is the whole stream and is accepted
  // while the shorter ones are refused.
  for (size_t n = 0; n <= good.size(); ++n) aStreams.emplace_back(plat::Bytes(good.begin(), good.begin() + ptrdiff_t(n)), LE);
  size_t nShaped = 0;
  for (const auto& [ab, bLE] : aStreams) {
    // Starts from a value that no stream in the list has as its row count, so a scan that reports
    // success without setting the count is caught.
    size_t nRows = 99;
    const bool bShaped = scanBindValues(ab, bLE, nRows);
    plat::Result<BindRows> decoded = deserializeBindValues(ab, bLE);
    // The check runs both ways: the scan may not pass what the decoder refuses, nor refuse what it
    // decodes. An M with the text 1.x passes both, since its error stays inside the value.
    EXPECT_EQ(bShaped, !decoded.err) << hexOf(ab) << (bLE ? " LE" : " BE");
    if (bShaped && !decoded.err) {
      ++nShaped;
      EXPECT_EQ(nRows, decoded.value.size()) << hexOf(ab);
    }
  }
  // Guards against an empty proof, because a scan and a decoder that refused everything would also
  // agree. The list holds 11 good streams: five integer texts, the lone Z and the three-row stream
  // in both orders, the M with 1.x big-endian, and the uncut stream.
  EXPECT_GE(nShaped, 10u);
}

TEST(BindStream, ValueObserverSeesEachValueWithTheOffsetAfterIt) {
  struct Seen {
    size_t nRow, nColumn, nOffset;
  };
  std::vector<Seen> aSeen;
  plat::Bytes ab = G("49 00000001 4E 5A 53 0000000000000001 'x' 5A 5A");
  plat::Result<BindRows> r = deserializeBindValues(
      ab, BE, [&](size_t nRow, size_t nColumn, size_t nOffset, const HostValue&) {
        aSeen.push_back({nRow, nColumn, nOffset});
      });
  ASSERT_FALSE(r.err);
  ASSERT_EQ(aSeen.size(), 3u);
  EXPECT_EQ(aSeen[0].nRow, 1u);
  EXPECT_EQ(aSeen[0].nColumn, 1u);
  EXPECT_EQ(aSeen[0].nOffset, 5u);
  EXPECT_EQ(aSeen[1].nColumn, 2u);
  EXPECT_EQ(aSeen[1].nOffset, 6u);
  EXPECT_EQ(aSeen[2].nRow, 2u);
  EXPECT_EQ(aSeen[2].nColumn, 1u);
  EXPECT_EQ(aSeen[2].nOffset, 17u);
  // After the last value of a row the offset points at the row's own Z, so a caller can look at
  // that byte to tell whether the row is complete.
  EXPECT_EQ(ab[aSeen[2].nOffset], 'Z');
}

// ---------------------------------------------------------------------------
// The byte count a host passes.

TEST(BindStreamByteCount, RangeOfASigned32BitCount) {
  // The result is an error object that converts to false when the count is acceptable. Zero passes
  // here: an empty stream is a matter for the decoder, which then misses the terminator.
  EXPECT_FALSE(checkBindStreamByteCount(0));
  EXPECT_FALSE(checkBindStreamByteCount(1));
  EXPECT_FALSE(checkBindStreamByteCount(2147483647));
  EXPECT_EQ(checkBindStreamByteCount(2147483648).text(),
            "Bind value stream byte count 2147483648 exceeds the greatest byte count 2147483647");
  // This is 2 to the 32nd plus 1 and would become 1 if narrowed to 32 bits first, so the range has
  // to be tested at the full 64-bit width.
  EXPECT_EQ(checkBindStreamByteCount(4294967297).text(),
            "Bind value stream byte count 4294967297 exceeds the greatest byte count 2147483647");
  // The parameter is unsigned, but a value with the top bit set is taken as a negative count from
  // a signed host and shown that way: uint64_t(-1) prints as -1, not as 18446744073709551615.
  EXPECT_EQ(checkBindStreamByteCount(uint64_t(-1)).text(), "Bind value stream byte count -1 is negative");
  EXPECT_EQ(checkBindStreamByteCount(uint64_t(1) << 63).text(),
            "Bind value stream byte count -9223372036854775808 is negative");
}

TEST(BindStreamByteCount, PointerFormChecksTheCountBeforeReading) {
  // A count that is too large, or one that would wrap to a small number in
  // 32 bits, is refused before a single byte is read: the buffer is short.
  const uint8_t abShort[] = {'Z'};
  plat::Result<BindRows> r = deserializeBindValues(abShort, uint64_t(2147483648), BE);
  EXPECT_EQ(r.err.text(), "Bind value stream byte count 2147483648 exceeds the greatest byte count 2147483647");
  // Narrowed to 32 bits, this count would be 1, and the single Z would then decode as a valid
  // stream of zero rows. The expected error shows that no narrowing takes place before the check.
  r = deserializeBindValues(abShort, (uint64_t(1) << 32) + 1, BE);
  EXPECT_TRUE(r.err);
  r = deserializeBindValues(abShort, uint64_t(-5), LE);
  EXPECT_EQ(r.err.text(), "Bind value stream byte count -5 is negative");

  r = deserializeBindValues(abShort, 1, BE);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());
  // A null address with a count of 0 is an empty stream, not a bad address, so the error is the
  // usual one about the missing terminator.
  r = deserializeBindValues(nullptr, 0, BE);
  EXPECT_EQ(firstLine(r.err.text()),
            "Bind row 1 column 1: the bind value stream ends at byte offset 0 without its terminator");
  // With a count above 0 there would be bytes to read, so a null address is refused before the
  // decoder starts.
  r = deserializeBindValues(nullptr, 3, BE);
  EXPECT_EQ(r.err.text(), "Bind value stream of 3 bytes has no address");
}

// ---------------------------------------------------------------------------
// Writing rows.

TEST(RowStream, RowOfMinusTwoTextAndNull) {
  std::vector<HostValue> row = {int32_t(-2), std::string("ab"), HostValue()};
  // The elements are the same bytes that the reader's test decodes, but with one Z instead of two.
  // The row writer closes only the row; the stream's own end is written separately.
  EXPECT_BYTES(rowOf(row, BE), G("49 FFFFFFFE 53 0000000000000002 'ab' 4E 5A"));
  EXPECT_BYTES(rowOf(row, LE), G("49 FEFFFFFF 53 0200000000000000 'ab' 4E 5A"));
}

// int8_t and int16_t have no element of their own and are widened with their sign to the 4-byte I,
// so -1 gives FFFFFFFF. An int64_t is 8 binary bytes big-endian and a counted decimal text
// little-endian, the same asymmetry that the reader expects.
TEST(RowStream, PlainHostValues) {
  struct Case {
    HostValue v;
    const char* sBigEndian;
    const char* sLittleEndian;
  } aCases[] = {
      {int8_t(-1), "49 FFFFFFFF 5A", "49 FFFFFFFF 5A"},
      {int8_t(5), "49 00000005 5A", "49 05000000 5A"},
      {int16_t(-2), "49 FFFFFFFE 5A", "49 FEFFFFFF 5A"},
      {int16_t(0x1234), "49 00001234 5A", "49 34120000 5A"},
      {int32_t(std::numeric_limits<int32_t>::min()), "49 80000000 5A", "49 00000080 5A"},
      {std::numeric_limits<int64_t>::min(), "4C 8000000000000000 5A",
       "4C 1400000000000000 '-9223372036854775808' 5A"},
      {std::numeric_limits<int64_t>::max(), "4C 7FFFFFFFFFFFFFFF 5A", "4C 1300000000000000 '9223372036854775807' 5A"},
      {int64_t(0), "4C 0000000000000000 5A", "4C 0100000000000000 '0' 5A"},
      {int64_t(-42), "4C FFFFFFFFFFFFFFD6 5A", "4C 0300000000000000 '-42' 5A"},
      {1.0, "44 3FF0000000000000 5A", "44 000000000000F03F 5A"},
      {-2.5, "44 C004000000000000 5A", "44 00000000000004C0 5A"},
      {std::string(), "53 0000000000000000 5A", "53 0000000000000000 5A"},
      {std::string("h\xC3\xA9"), "53 0000000000000003 'h' C3A9 5A", "53 0300000000000000 'h' C3A9 5A"},
      {plat::Bytes{0, 0xFF}, "42 0000000000000002 00FF 5A", "42 0200000000000000 00FF 5A"},
      {HostValue(), "4E 5A", "4E 5A"},
      // Kinds that the stream has no element for are written as null.
      {true, "4E 5A", "4E 5A"},
      {uint64_t(7), "4E 5A", "4E 5A"},
      {HostTime{1, 2, 3}, "4E 5A", "4E 5A"},
  };
  for (const Case& c : aCases) {
    EXPECT_BYTES(rowOf({c.v}, BE), G(c.sBigEndian)) << c.sBigEndian;
    EXPECT_BYTES(rowOf({c.v}, LE), G(c.sLittleEndian)) << c.sLittleEndian;
  }
}

// Where the host form of a typed value is a text, the type picks the tag: M for decimals and
// numbers, U to Y for dates and times, S for the rest. Where it is a number or bytes, the tag
// follows that form. A NULL or a failed parse becomes N, so the error inside such a value does not
// reach the stream.
TEST(RowStream, TypedValuesByHostFormAndType) {
  struct Case {
    CorvantaValue v;
    const char* sBigEndian;
    const char* sLittleEndian;
  } aCases[] = {
      // 12345 with scale 2
      {NewCorvantaValueDecimal(hexBytes("3039"), 2), "4D 0000000000000006 '123.45' 5A",
       "4D 0600000000000000 '123.45' 5A"},
      // -5 with scale 2 in a 16-byte DECIMAL
      {NewCorvantaValueDecimal(hexBytes("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFB"), 2), "4D 0000000000000004 '-.05' 5A",
       "4D 0400000000000000 '-.05' 5A"},
      {ParseCorvantaValueNumber("1200"), "4D 0000000000000004 '1200' 5A", "4D 0400000000000000 '1200' 5A"},
      {NewCorvantaValueNumber({}), "4D 0000000000000001 '0' 5A", "4D 0100000000000000 '0' 5A"},
      {NewCorvantaValueDateANSI("2024-03-05"), "55 000000000000000A '2024-03-05' 5A",
       "55 0A00000000000000 '2024-03-05' 5A"},
      // (2024 - 1900) * 10000 + 3 * 100 + 5 = 1240305 = 0x0012ECF1
      {NewCorvantaValueDateInteger(hexBytes("0012ECF1")), "55 000000000000000A '2024-03-05' 5A",
       "55 0A00000000000000 '2024-03-05' 5A"},
      {NewCorvantaValueTime("10:11:12"), "56 0000000000000008 '10:11:12' 5A", "56 0800000000000000 '10:11:12' 5A"},
      {NewCorvantaValueTimeWithTimeZone("10:11:12+01:00"), "57 000000000000000E '10:11:12+01:00' 5A",
       "57 0E00000000000000 '10:11:12+01:00' 5A"},
      {NewCorvantaValueTimestamp("2024-03-05 10:11:12"), "58 0000000000000013 '2024-03-05 10:11:12' 5A",
       "58 1300000000000000 '2024-03-05 10:11:12' 5A"},
      {NewCorvantaValueTimestampWithTimeZone("2024-03-05 10:11:12-05:30"),
       "59 0000000000000019 '2024-03-05 10:11:12-05:30' 5A", "59 1900000000000000 '2024-03-05 10:11:12-05:30' 5A"},
      // Typed values whose host form is not a text keep their own element.
      {NewCorvantaValueInteger(-2), "49 FFFFFFFE 5A", "49 FEFFFFFF 5A"},
      {NewCorvantaValueSmallint(-2), "49 FFFFFFFE 5A", "49 FEFFFFFF 5A"},
      {NewCorvantaValueByteint(-2), "49 FFFFFFFE 5A", "49 FEFFFFFF 5A"},
      {NewCorvantaValueBigint(-2), "4C FFFFFFFFFFFFFFFE 5A", "4C 0200000000000000 '-2' 5A"},
      {NewCorvantaValueFloat(1.0), "44 3FF0000000000000 5A", "44 000000000000F03F 5A"},
      {NewCorvantaValueVarbyte(hexBytes("0102")), "42 0000000000000002 0102 5A", "42 0200000000000000 0102 5A"},
      {NewCorvantaValueClobLocator(hexBytes("AB")), "42 0000000000000001 AB 5A", "42 0100000000000000 AB 5A"},
      // Other texts are S.
      {NewCorvantaValueVarchar("abc"), "53 0000000000000003 'abc' 5A", "53 0300000000000000 'abc' 5A"},
      {NewCorvantaValueJson("{}"), "53 0000000000000002 '{}' 5A", "53 0200000000000000 '{}' 5A"},
      {newCorvantaValue(TYPE_INTERVAL_DAY, 0, plat::asBytes(" 12")), "53 0000000000000003 ' 12' 5A",
       "53 0300000000000000 ' 12' 5A"},
      {ParseCorvantaValuePeriodDate("1900-01-01,2024-02-29"), "53 0000000000000015 '1900-01-01,2024-02-29' 5A",
       "53 1500000000000000 '1900-01-01,2024-02-29' 5A"},
      // NULLs and values that failed are null.
      {NewCorvantaNullDecimal(5, 2), "4E 5A", "4E 5A"},
      {NewCorvantaNullDateANSI(), "4E 5A", "4E 5A"},
      {ParseCorvantaValueNumber("x"), "4E 5A", "4E 5A"},
  };
  for (const Case& c : aCases) {
    EXPECT_BYTES(rowOf({c.v}, BE), G(c.sBigEndian)) << c.sBigEndian;
    EXPECT_BYTES(rowOf({c.v}, LE), G(c.sLittleEndian)) << c.sLittleEndian;
  }
}

// The fetch path writes typed values without building their host value; it
// must write exactly what the host value would give, under the type's tag.
TEST(RowStream, TypedValuesAgreeWithTheirHostValues) {
  // Besides ordinary values the list holds payloads too short for their type, an integer date that
  // is no real date, and types without a text tag of their own, because there a separate writing
  // path could most easily drift from AsHostType.
  std::vector<CorvantaValue> aValues = {
      NewCorvantaValueDecimal(hexBytes("80000000000000000000000000000000"), 38),
      NewCorvantaValueDecimal(hexBytes("00"), 0),
      NewCorvantaValueDecimal(hexBytes(""), 0),  // too short: shown as hex
      ParseCorvantaValueNumber("-123456789012345678901234567890.0001"),
      ParseCorvantaValueNumber("1e-30"),
      NewCorvantaValueFloat(0.1),
      newCorvantaValue(TYPE_FLOAT, 0, hexBytes("0102")),  // too short for a float: a text
      newCorvantaValue(TYPE_INTEGER, 0, hexBytes("01")),
      NewCorvantaValueDateInteger(hexBytes("FFFFFFFF")),
      ParseCorvantaValuePeriodTimestampWithTimeZone("2024-01-02 03:04:05.5+01:00,2024-01-02 03:04:06.5+01:00"),
      newCorvantaValue(TYPE_BLOB, 0, hexBytes("00")),
      newCorvantaValue(TYPE_XML, 0, plat::asBytes("<a/>")),
      newCorvantaValue(TYPE_STRUCT, 0, hexBytes("0102")),
      NewCorvantaValueLobDeferred(TYPE_CLOB_DEFERRED, 7),
      NewCorvantaValueChar("x  "),
  };
  for (const CorvantaValue& v : aValues) {
    for (bool bLE : {BE, LE}) {
      // The expected bytes come from writing the plain host value. A host string is written under
      // S, so only the first byte is then replaced by the type's text tag; the count and the
      // payload must match as they are. Host forms other than text keep their tag.
      plat::Bytes expected = rowOf({v.AsHostType()}, bLE);
      if (expected[0] == kTagString) expected[0] = textTagForType(v.CookedDataType());
      EXPECT_BYTES(rowOf({v}, bLE), expected) << v.DebugString();
    }
  }
}

TEST(RowStream, BatchOfTheRFamilyEndsInTwoTerminators) {
  plat::Bytes ab;
  std::vector<HostValue> r1 = {int64_t(1), std::string("a")};
  std::vector<HostValue> r2 = {int64_t(-1), HostValue()};
  // serializeRow appends to the buffer and does not clear it, so the rows of a batch follow one
  // another. serializeTerminator must come once, after the last row; its Z next to that row's own
  // Z is what a reader takes as the end.
  serializeRow(ab, 2, r1, nullptr, LE);
  serializeRow(ab, 2, r2, nullptr, LE);
  serializeTerminator(ab);
  EXPECT_BYTES(ab, G("4C 0100000000000000 '1' 53 0100000000000000 'a' 5A"
                     "4C 0200000000000000 '-1' 4E 5A 5A"));
  // The batch reads back as a bind-value stream of the same rows.
  BindRows rows = decodeOk(ab, LE);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_HV(rows[0][0], HostValue(int64_t(1)));
  EXPECT_HV(rows[1][0], HostValue(int64_t(-1)));
  EXPECT_TRUE(rows[1][1].isNull());
}

TEST(RowStream, EmptyRowIsItsTerminator) {
  // A row without columns is one Z, the same byte that ends a stream when it stands where a row
  // would begin. A reader therefore cannot tell an empty row in a batch from the end of the batch.
  EXPECT_BYTES(rowOf({}, BE), G("5A"));
}

// The log callback is passed as a plain function and has nowhere to keep state, so its target goes
// through this global. It must point to a live vector before any call that logs through
// collectLine, and it is reset to null afterwards because the vectors are locals of the tests.
std::vector<std::string>* g_pLines = nullptr;
void collectLine(const plat::LogText& text, const plat::SourceLocation&) { g_pLines->emplace_back(text.str()); }

// Three columns give five lines. The decimal gets a second line because it is turned into its text
// before writing, and the bool gets a second one because the stream has no element for it and N is
// written. The int32 needs only the first.
TEST(RowStream, DebugLinesForEachValue) {
  std::vector<std::string> aLines;
  g_pLines = &aLines;
  std::vector<HostValue> row = {int32_t(7), NewCorvantaValueDecimal(hexBytes("3039"), 2), true};
  plat::Bytes ab;
  serializeRow(ab, 3, row, collectLine, BE);
  g_pLines = nullptr;
  // Must be an ASSERT: the checks below index up to aLines[4] and would run past the end if fewer
  // lines came.
  ASSERT_EQ(aLines.size(), 5u);
  EXPECT_EQ(aLines[0], "rFetchRows column 1 of 3 type int32 value 7\n");
  EXPECT_EQ(aLines[1], "rFetchRows column 2 of 3 type CorvantaValue value 123.45\n");
  EXPECT_EQ(aLines[2], "rFetchRows column 2 of 3 changed to type string value 123.45\n");
  EXPECT_EQ(aLines[3], "rFetchRows column 3 of 3 type bool value true\n");
  EXPECT_EQ(aLines[4], "rFetchRows column 3 of 3 serialize null for unknown type bool value true\n");
  // The lines change nothing in the stream.
  EXPECT_BYTES(ab, G("49 00000007 4D 0000000000000006 '123.45' 4E 5A"));
}

// Proves that writing a row needs no heap once the buffers have grown. The row covers every kind
// of element, and several values are long, such as the text of 200 characters, so that building a
// temporary string or byte array for them would show up in the count.
TEST(RowStream, ReusedBufferTakesNoHeapMemoryPerRow) {
  std::string sLong(200, 'q');
  std::vector<HostValue> row = {
      int32_t(1),
      int64_t(-3),
      2.5,
      std::string(sLong),
      plat::Bytes(100, 7),
      HostValue(),
      NewCorvantaValueDecimal(hexBytes("80000000000000000000000000000000"), 3),
      ParseCorvantaValueNumber("123456789.123456789123"),
      NewCorvantaValueTimestamp("2024-03-05 10:11:12.123456"),
      ParseCorvantaValuePeriodTimestamp("2024-01-02 03:04:05.5,2024-01-02 03:04:06.5"),
      NewCorvantaValueDateInteger(hexBytes("0012ECF1")),
      NewCorvantaValueVarbyte(plat::Bytes(64, 1)),
      NewCorvantaValueBigint(5),
  };
  for (bool bLE : {BE, LE}) {
    plat::Bytes ab;
    // This call may allocate and is not counted. It has to sit inside the loop because every byte
    // order starts with a fresh buffer and writes a row of a different length.
    serializeRow(ab, row.size(), row, nullptr, bLE);  // grows the buffer and the scratch text
    size_t nFirst = ab.size();
    // The counter is zeroed before the flag goes on, and the flag goes off before the first
    // EXPECT, so that allocations by the test framework do not enter the count.
    g_nAllocations = 0;
    g_bCountAllocations = true;
    for (int i = 0; i < 100; ++i) {
      // Empties the buffer but relies on it keeping its capacity; growing again for the next row
      // would count as an allocation.
      ab.clear();
      serializeRow(ab, row.size(), row, nullptr, bLE);
    }
    g_bCountAllocations = false;
    EXPECT_EQ(g_nAllocations.load(), 0u);
    // Without this a writer that skipped values would pass the allocation check. Each pass must
    // produce a row of the same length as the first.
    EXPECT_EQ(ab.size(), nFirst);
  }
}

// The SQL layer's values, as a row scan hands them over, give the same stream
// and the same DEBUG lines as the host values they stand for; an opaque value
// of another type is N.
TEST(RowStream, SqlLayerValuesWriteLikeHostValues) {
  std::vector<HostValue> row = {int8_t(-1),
                                int16_t(300),
                                int32_t(7),
                                int64_t(-3),
                                2.5,
                                std::string("text"),
                                plat::Bytes{1, 2},
                                HostValue(),
                                true,
                                uint64_t(9),
                                NewCorvantaValueDecimal(hexBytes("3039"), 2),
                                NewCorvantaValueTimestamp("2024-03-05 10:11:12.123456"),
                                NewCorvantaValueInteger(5)};
  std::vector<plat::SqlValue> sqlRow;
  // Every value goes through toSqlValue, including the bool and the uint64_t that end up as N, so
  // the conversion must preserve even the kinds the stream cannot carry for the DEBUG lines to
  // match.
  for (const HostValue& v : row) sqlRow.push_back(toSqlValue(v));
  for (bool bLE : {BE, LE}) {
    std::vector<std::string> aHostLines, aSqlLines;
    plat::Bytes abHost, abSql;
    g_pLines = &aHostLines;
    serializeRow(abHost, row.size(), row, collectLine, bLE);
    // The target of the log lines is switched between the two calls so that each run collects its
    // own list. The lists are then compared as a whole, which also fixes the order of the lines.
    g_pLines = &aSqlLines;
    serializeRow(abSql, sqlRow.size(), std::span<const plat::SqlValue>(sqlRow), collectLine, bLE);
    g_pLines = nullptr;
    EXPECT_BYTES(abSql, abHost);
    EXPECT_EQ(aSqlLines, aHostLines);
  }
  // The opaque value wraps something that is not one of the driver's value types. It turns into N
  // without an error, and the integer after it is still written in its own column.
  std::vector<plat::SqlValue> other = {plat::SqlOpaque::of("rows", 42), int32_t(1)};
  plat::Bytes ab;
  serializeRow(ab, 2, std::span<const plat::SqlValue>(other), nullptr, BE);
  EXPECT_BYTES(ab, G("4E 49 00000001 5A"));
}

// ---------------------------------------------------------------------------
// The R family's desired row count.

TEST(DesiredRowCount, BigEndianSignedAndWhatItFetches) {
  // The count is 8 bytes, big-endian in every case; the function takes no byte order argument. The
  // temporary made by G lives until the end of the full expression, so the pointer from data() is
  // valid during the call.
  EXPECT_EQ(readDesiredRowCount(G("FFFFFFFFFFFFFFFF").data()), -1);
  EXPECT_EQ(readDesiredRowCount(G("0000000000000002").data()), 2);
  // The low four bytes are zero here, so a reader that kept only 32 bits would return 0 instead of
  // 4294967296.
  EXPECT_EQ(readDesiredRowCount(G("0000000100000000").data()), int64_t(1) << 32);
  EXPECT_EQ(readDesiredRowCount(G("FFFFFFFFFFFFFFFE").data()), -2);
  EXPECT_EQ(readDesiredRowCount(G("8000000000000000").data()), std::numeric_limits<int64_t>::min());

  struct Case {
    int64_t nDesired, nFetched;
    bool bMore;
  } aCases[] = {
      {-1, 0, true},  {-1, 1000000, true}, {2, 0, true},   {2, 1, true},  {2, 2, false},
      {1, 0, true},   {1, 1, false},       {-2, 0, false}, {std::numeric_limits<int64_t>::min(), 0, false},
      {3, 5, false},
  };
  // A desired count of -1 means no limit. Otherwise another row is wanted only while fewer rows
  // than desired have been fetched, so other negative counts fetch nothing, and having 5 rows when
  // 3 were desired also stops.
  for (const Case& c : aCases) EXPECT_EQ(wantsAnotherRow(c.nDesired, c.nFetched), c.bMore) << c.nDesired;
}

// ---------------------------------------------------------------------------
// Column metadata.

TEST(ColumnMetadataStream, TwoColumns) {
  // Each column is written as seven elements in fixed order: name, database type name, type code,
  // length, precision, scale, nullable. Without m_bHasPrecisionScale the precision and scale are
  // N, so a column keeps its seven elements. Nullable is a bare T (54) or F (46) with no payload.
  // One Z follows the last column, with none between columns.
  ColumnMetadata aColumns[2];
  aColumns[0].m_sName = "id";
  aColumns[0].m_sDatabaseTypeName = "INTEGER";
  aColumns[0].m_nLength = 4;
  aColumns[0].m_bNullable = false;
  aColumns[0].m_scanType = T_int32;
  aColumns[1].m_sName = "amt";
  aColumns[1].m_sDatabaseTypeName = "DECIMAL";
  aColumns[1].m_nLength = 8;
  aColumns[1].m_bHasPrecisionScale = true;
  aColumns[1].m_nPrecision = 10;
  aColumns[1].m_nScale = 2;
  aColumns[1].m_bNullable = true;
  aColumns[1].m_scanType = T_CorvantaValue;
  plat::Bytes ab;
  serializeColumnMetadata(ab, aColumns);
  EXPECT_BYTES(ab, G("53 0000000000000002 'id' 53 0000000000000007 'INTEGER' 53 0000000000000001 'i'"
                     " 4C 0000000000000004 4E 4E 46"
                     " 53 0000000000000003 'amt' 53 0000000000000007 'DECIMAL' 53 0000000000000001 'm'"
                     " 4C 0000000000000008 4C 000000000000000A 4C 0000000000000002 54"
                     " 5A"));
}

// Metadata has no byte order argument, so its L is always 8 binary bytes, even for a host that
// gets its rows little-endian with longs as text. The length 2097088000 is 0x7CFF0600. The scan
// type and the precision flag keep their defaults, which show up as type code s and two N
// elements.
TEST(ColumnMetadataStream, NoColumnsAndLargeNumbersStayBinaryBigEndian) {
  plat::Bytes ab;
  serializeColumnMetadata(ab, {});
  EXPECT_BYTES(ab, G("5A"));

  ColumnMetadata c;
  c.m_sName = "";
  c.m_sDatabaseTypeName = "CLOB";
  c.m_nLength = 2097088000;
  c.m_bNullable = true;
  ab.clear();
  serializeColumnMetadata(ab, std::span(&c, 1));
  EXPECT_BYTES(ab, G("53 0000000000000000 53 0000000000000004 'CLOB' 53 0000000000000001 's'"
                     " 4C 000000007CFF0600 4E 4E 54 5A"));
}

// The codes are the lower-case letters of the value stream's tags, so they announce which element
// to expect in a column. A plain scan type decides alone, whatever the name says. Only for
// T_CorvantaValue is the database type name looked up, by exact match, and a name that is not
// found gives s.
TEST(ColumnMetadataStream, TypeCodes) {
  struct Case {
    HostType scanType;
    const char* sName;
    char cCode;
  } aCases[] = {
      {T_CorvantaValue, "DATE", 'u'},
      {T_CorvantaValue, "TIME", 'v'},
      {T_CorvantaValue, "TIME WITH TIME ZONE", 'w'},
      {T_CorvantaValue, "TIMESTAMP", 'x'},
      {T_CorvantaValue, "TIMESTAMP WITH TIME ZONE", 'y'},
      {T_CorvantaValue, "DECIMAL", 'm'},
      {T_CorvantaValue, "NUMBER", 'm'},
      {T_CorvantaValue, "LOCATOR(CLOB)", 'b'},
      {T_CorvantaValue, "DATASET STORAGE FORMAT AVRO", 'b'},
      {T_CorvantaValue, "BLOB", 'b'},
      {T_CorvantaValue, "FLOAT", 'd'},
      {T_CorvantaValue, "BYTEINT", 'i'},
      {T_CorvantaValue, "SMALLINT", 'i'},
      {T_CorvantaValue, "INTEGER", 'i'},
      {T_CorvantaValue, "BIGINT", 'l'},
      {T_CorvantaValue, "PERIOD(DATE)", 's'},
      {T_CorvantaValue, "VARCHAR", 's'},
      {T_CorvantaValue, "date", 's'},       // case counts
      {T_CorvantaValue, "DATE ", 's'},      // and so do blanks
      {T_CorvantaValue, "Decimal", 's'},
      {T_CorvantaValue, "", 's'},
      {T_int16, "VARCHAR", 'i'},            // a plain scan type wins over the name
      {T_int8, "BYTEINT", 'i'},
      {T_int32, "DATE", 'i'},
      {T_int64, "BIGINT", 'l'},
      {T_float64, "FLOAT", 'd'},
      {T_byteSlice, "VARBYTE", 'b'},
      {T_string, "DATE", 's'},
      {T_string, "DECIMAL", 's'},
  };
  for (const Case& c : aCases) EXPECT_EQ(typeCode(c.scanType, c.sName), c.cCode) << c.sName;
}

// The match is exact here too, and anything unknown falls back to a string, which is why "blob" in
// lower case is text while "BLOB" is bytes. A locator is bytes for every type it refers to, so
// LOCATOR(CLOB) and CLOB differ.
TEST(ColumnMetadataStream, HostTypeOfDatabaseTypeNames) {
  for (const char* s : {"BLOB", "BYTE", "VARBYTE", "LONG VARBYTE", "LOCATOR(BLOB)", "LOCATOR(CLOB)", "LOCATOR(JSON)",
                        "LOCATOR(XML)", "DATASET STORAGE FORMAT CSV", "DATASET STORAGE FORMAT AVRO"})
    EXPECT_EQ(HostTypeFromDatabaseTypeName(s), T_byteSlice) << s;
  EXPECT_EQ(HostTypeFromDatabaseTypeName("FLOAT"), T_float64);
  // The three small integer types keep separate host types here, although the row writer puts all
  // of them out as the same 4-byte I.
  EXPECT_EQ(HostTypeFromDatabaseTypeName("BYTEINT"), T_int8);
  EXPECT_EQ(HostTypeFromDatabaseTypeName("SMALLINT"), T_int16);
  EXPECT_EQ(HostTypeFromDatabaseTypeName("INTEGER"), T_int32);
  EXPECT_EQ(HostTypeFromDatabaseTypeName("BIGINT"), T_int64);
  for (const char* s : {"CLOB", "JSON", "XML", "CHAR", "INTERVAL DAY", "PERIOD(TIMESTAMP)", "blob", "UNKNOWN"})
    EXPECT_EQ(HostTypeFromDatabaseTypeName(s), T_string) << s;
}

}  // namespace
}  // namespace corvantasql
