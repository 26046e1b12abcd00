// The typed value record: wire forms of every constructor, typed NULL sizes,
// scales, and the adjustments to a declared byte count and scale. Expected
// bytes are worked out by hand from the wire layouts.
#include "corvantasql/value/corvanta_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "corvantasql/value/value_decimal.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::firstLine;
using testutil::hexBytes;
using testutil::hexOf;

std::string hexOfValue(const CorvantaValue& v) { return hexOf(v.m_abyValue); }

// Checks a present value through both routes to its length: the declared count m_uByteCount stays
// 0, while ByteCount() must equal the number of bytes held. The expected literal goes through
// hexBytes and hexOf, so both sides are compared in the same spelling.
void expectPresent(const CorvantaValue& v, uint16_t uCode, uint8_t uScale, std::string_view sHex) {
  EXPECT_TRUE(v.Valid());
  EXPECT_FALSE(v.Err());
  EXPECT_EQ(v.CookedDataType(), uCode);
  EXPECT_EQ(v.m_uScale, uScale);
  EXPECT_EQ(v.m_uByteCount, 0u);
  EXPECT_EQ(hexOfValue(v), hexOf(hexBytes(sHex)));
  EXPECT_EQ(v.ByteCount(), hexBytes(sHex).size());
}

TEST(CookedDataType, LowersAndClearsFlagBits) {
  struct Case {
    // A code of 900 or more drops by 500 and the two low bits are cleared: 949 gives 449, then
    // 448, and 1001 gives 501, then 500. The pair 899 and 900 pins the boundary, since 899 only
    // loses its low bits and becomes 896. As 500 is a multiple of 4, the two steps give the same
    // result in either order.
    uint16_t uRaw, uCooked;
  } aCases[] = {{448, 448}, {449, 448}, {948, 448}, {949, 448}, {500, 500}, {1001, 500},
                {451, 448}, {899, 896}, {900, 400}, {1388, 888}, {1389, 888}};
  for (const auto& c : aCases) EXPECT_EQ(cookedDataType(c.uRaw), c.uCooked) << c.uRaw;
}

TEST(CorvantaValueConstructors, IntegersAreBigEndianTwosComplement) {
  expectPresent(NewCorvantaValueByteint(-1), 756, 0, "FF");
  expectPresent(NewCorvantaValueByteint(127), 756, 0, "7F");
  expectPresent(NewCorvantaValueByteint(-128), 756, 0, "80");
  // Distinct bytes expose a wrong byte order, which a value such as -1 would hide because its
  // bytes are all alike.
  expectPresent(NewCorvantaValueSmallint(0x1234), 500, 0, "12 34");
  expectPresent(NewCorvantaValueSmallint(-2), 500, 0, "FF FE");
  // -129 is the first value below the one-byte range, so its low byte is 7F and the sign shows
  // only in the FF bytes above it.
  expectPresent(NewCorvantaValueInteger(-129), 496, 0, "FF FF FF 7F");
  expectPresent(NewCorvantaValueInteger(std::numeric_limits<int32_t>::min()), 496, 0, "80 00 00 00");
  expectPresent(NewCorvantaValueBigint(0x0102030405060708), 600, 0, "01 02 03 04 05 06 07 08");
  expectPresent(NewCorvantaValueBigint(-1), 600, 0, "FF FF FF FF FF FF FF FF");
  expectPresent(NewCorvantaValueBigint(std::numeric_limits<int64_t>::min()), 600, 0, "80 00 00 00 00 00 00 00");
}

TEST(CorvantaValueConstructors, FloatIsIeeeBigEndian) {
  expectPresent(NewCorvantaValueFloat(1.0), 480, 0, "3F F0 00 00 00 00 00 00");
  // -2.5 is -1.25 times 2^1: the sign bit and biased exponent 1024 give C00, and the fraction .25
  // gives the next digit, 4.
  expectPresent(NewCorvantaValueFloat(-2.5), 480, 0, "C0 04 00 00 00 00 00 00");
  // 0.1 has no exact binary form. Its repeating 9 digits are rounded up in the last place, so the
  // final byte is 9A.
  expectPresent(NewCorvantaValueFloat(0.1), 480, 0, "3F B9 99 99 99 99 99 9A");
}

TEST(CorvantaValueConstructors, BytesAndTextsKeptUnchanged) {
  // The sample has a zero byte, bytes above 7F and a sequence that is not valid UTF-8, so a
  // constructor that stopped at a zero or converted text would change it.
  plat::Bytes ab = hexBytes("00 01 FE FF");
  struct Case {
    CorvantaValue v;
    uint16_t uCode;
  } aBytes[] = {
      {NewCorvantaValueByte(ab), 692},        {NewCorvantaValueVarbyte(ab), 688},
      {NewCorvantaValueLongVarbyte(ab), 696}, {NewCorvantaValueBlobLocator(ab), 408},
      {NewCorvantaValueClobLocator(ab), 424}, {NewCorvantaValueXmlLocator(ab), 860},
      {NewCorvantaValueJsonLocator(ab), 884}, {NewCorvantaValueNumber(ab), 604},
      {NewCorvantaValueDateInteger(ab), 752}, {NewCorvantaValuePeriodDate(ab), 832},
  };
  for (const auto& c : aBytes) expectPresent(c.v, c.uCode, 0, "00 01 FE FF");

  struct TextCase {
    CorvantaValue v;
    uint16_t uCode;
  } aTexts[] = {
      {NewCorvantaValueChar("é x"), 452},      {NewCorvantaValueVarchar("é x"), 448},
      {NewCorvantaValueLongVarchar("é x"), 456}, {NewCorvantaValueXml("é x"), 852},
      {NewCorvantaValueJson("é x"), 880},      {NewCorvantaValueDateANSI("é x"), 748},
      {NewCorvantaValueTime("é x"), 760},      {NewCorvantaValueTimeWithTimeZone("é x"), 768},
      {NewCorvantaValueTimestamp("é x"), 764}, {NewCorvantaValueTimestampWithTimeZone("é x"), 772},
  };
  // The two-byte é comes out as C3 A9, so the text is stored as its UTF-8 bytes, with no length
  // prefix or padding added by any of these constructors.
  for (const auto& c : aTexts) expectPresent(c.v, c.uCode, 0, "C3 A9 20 78");

  // Hex 30 39 is 12345, which with scale 3 stands for 12.345. The scale travels beside the bytes
  // and leaves them unchanged.
  expectPresent(NewCorvantaValueDecimal(hexBytes("30 39"), 3), 484, 3, "30 39");
  expectPresent(NewCorvantaValuePeriodTime(ab, 2), 836, 2, "00 01 FE FF");
  expectPresent(NewCorvantaValuePeriodTimeWithTimeZone(ab, 3), 840, 3, "00 01 FE FF");
  expectPresent(NewCorvantaValuePeriodTimestamp(ab, 4), 844, 4, "00 01 FE FF");
  expectPresent(NewCorvantaValuePeriodTimestampWithTimeZone(ab, 5), 848, 5, "00 01 FE FF");
  // The general constructor takes the code and scale as given, here with a code that has no named
  // constructor in this test.
  expectPresent(newCorvantaValue(440, 7, ab), 440, 7, "00 01 FE FF");
}

TEST(CorvantaValueConstructors, DeferredLobIsFourByteToken) {
  expectPresent(NewCorvantaValueLobDeferred(420, 1), 420, 0, "00 00 00 01");
  // The token is written as a 32-bit big-endian number, so 0x01020304 appears in reading order.
  expectPresent(NewCorvantaValueLobDeferred(404, 0x01020304), 404, 0, "01 02 03 04");
  expectPresent(NewCorvantaValueLobDeferred(888, 65536), 888, 0, "00 01 00 00");
}

// Every typed NULL's byte count and scale, as one table.
TEST(TypedNull, ByteCountTable) {
  struct Case {
    uint16_t uCode;
    uint8_t uPrecision;
    // Leading digits, used by codes 776 to 824. The count is the digits plus a fixed part: 1 for
    // 776, 784, 788, 804, 816 and 824, 4 for 780, 792, 808 and 820, and 7 for 796 and 812, while
    // 800 adds 10. A nonzero scale adds one byte for the point and one per fraction digit, so 800
    // with 2 digits and scale 6 gives 2 + 10 + 1 + 6 = 19.
    uint16_t uDigits;
    uint8_t uScale;
    // The byte count passed in by the caller. The odd value 77 shows which codes keep it and which
    // replace it with a size of their own: 448 returns 77, while 496 returns 4. The unknown code
    // 123 keeps it too.
    uint64_t uGiven;
    uint64_t uExpected;
    // The scale left in the record. It is 0 for 760, 764, 768 and 772 even when a scale is passed,
    // because their byte count already carries it: 760 with scale 3 gives 8 + 1 + 3 = 12 bytes.
    // Decimals, periods and the codes from 800 to 824 with a fraction keep it in m_uScale.
    uint8_t uExpectedScale;
  } aCases[] = {
      {400, 0, 0, 0, 77, 77, 0},    {404, 0, 0, 0, 77, 4, 0},     {408, 0, 0, 0, 77, 77, 0},
      {416, 0, 0, 0, 77, 77, 0},    {420, 0, 0, 0, 77, 4, 0},     {424, 0, 0, 0, 77, 77, 0},
      {440, 0, 0, 0, 77, 77, 0},    {448, 0, 0, 0, 77, 77, 0},    {452, 0, 0, 0, 77, 77, 0},
      {456, 0, 0, 0, 77, 77, 0},    {480, 0, 0, 0, 77, 8, 0},     {484, 2, 0, 1, 77, 1, 1},
      {484, 3, 0, 0, 0, 2, 0},      {484, 4, 0, 0, 0, 2, 0},      {484, 5, 0, 2, 0, 4, 2},
      {484, 9, 0, 0, 0, 4, 0},      {484, 10, 0, 0, 0, 8, 0},     {484, 18, 0, 0, 0, 8, 0},
      {484, 19, 0, 0, 0, 16, 0},    {484, 38, 0, 10, 0, 16, 10},  {496, 0, 0, 0, 77, 4, 0},
      {500, 0, 0, 0, 77, 2, 0},     {512, 0, 0, 0, 77, 77, 0},    {600, 0, 0, 0, 77, 8, 0},
      {604, 0, 0, 0, 77, 77, 0},    {688, 0, 0, 0, 77, 77, 0},    {692, 0, 0, 0, 77, 77, 0},
      {748, 0, 0, 0, 77, 10, 0},    {752, 0, 0, 0, 77, 4, 0},     {756, 0, 0, 0, 77, 1, 0},
      {760, 0, 0, 0, 77, 8, 0},     {760, 0, 0, 3, 77, 12, 0},    {764, 0, 0, 0, 0, 19, 0},
      {764, 0, 0, 6, 0, 26, 0},     {768, 0, 0, 0, 0, 14, 0},     {768, 0, 0, 2, 0, 17, 0},
      {772, 0, 0, 0, 0, 25, 0},     {772, 0, 0, 6, 0, 32, 0},     {776, 0, 2, 0, 0, 3, 0},
      {784, 0, 4, 0, 0, 5, 0},      {788, 0, 3, 0, 0, 4, 0},      {804, 0, 1, 0, 0, 2, 0},
      {816, 0, 2, 0, 0, 3, 0},      {780, 0, 2, 0, 0, 6, 0},      {792, 0, 3, 0, 0, 7, 0},
      {808, 0, 4, 0, 0, 8, 0},      {796, 0, 2, 0, 0, 9, 0},      {800, 0, 2, 6, 0, 19, 6},
      {800, 0, 2, 0, 0, 12, 0},     {812, 0, 3, 2, 0, 13, 2},     {812, 0, 3, 0, 0, 10, 0},
      {820, 0, 2, 1, 0, 8, 1},      {820, 0, 2, 0, 0, 6, 0},      {824, 0, 2, 6, 0, 10, 6},
      {824, 0, 4, 0, 0, 5, 0},      {832, 0, 0, 0, 77, 8, 0},     {836, 0, 0, 3, 77, 12, 3},
      {840, 0, 0, 3, 77, 16, 3},    {844, 0, 0, 6, 77, 77, 6},    {848, 0, 0, 6, 77, 77, 6},
      {852, 0, 0, 0, 77, 77, 0},    {856, 0, 0, 0, 77, 4, 0},     {860, 0, 0, 0, 77, 77, 0},
      {880, 0, 0, 0, 77, 77, 0},    {884, 0, 0, 0, 77, 77, 0},    {888, 0, 0, 0, 77, 4, 0},
      {123, 0, 0, 0, 77, 77, 0},
  };
  for (const auto& c : aCases) {
    CorvantaValue v = newCorvantaBoundNull(c.uCode, c.uPrecision, c.uDigits, c.uScale, c.uGiven);
    SCOPED_TRACE(c.uCode);
    EXPECT_FALSE(v.Valid());
    EXPECT_FALSE(v.Err());
    EXPECT_EQ(v.CookedDataType(), c.uCode);
    // A NULL holds no bytes, so the count checked next can only come from the declared one, unlike
    // a present value, whose count is the length of its bytes.
    EXPECT_TRUE(v.m_abyValue.empty());
    EXPECT_EQ(v.ByteCount(), c.uExpected);
    EXPECT_EQ(v.m_uScale, c.uExpectedScale);
  }
}

TEST(TypedNull, ExportedConstructors) {
  // The named constructors must agree with the table above. Types whose length the caller does not
  // give end with count 0, Char and Byte take their argument as the count, and the rest are
  // computed: Timestamp(6) is 19 + 1 + 6 = 26. The two timestamp periods keep their scale but have
  // count 0.
  struct Case {
    CorvantaValue v;
    uint16_t uCode;
    uint64_t uCount;
    uint8_t uScale;
  } aCases[] = {
      {NewCorvantaNullByteint(), 756, 1, 0},
      {NewCorvantaNullSmallint(), 500, 2, 0},
      {NewCorvantaNullInteger(), 496, 4, 0},
      {NewCorvantaNullBigint(), 600, 8, 0},
      {NewCorvantaNullFloat(), 480, 8, 0},
      {NewCorvantaNullNumber(), 604, 0, 0},
      {NewCorvantaNullDecimal(19, 4), 484, 16, 4},
      {NewCorvantaNullChar(5), 452, 5, 0},
      {NewCorvantaNullByte(9), 692, 9, 0},
      {NewCorvantaNullVarchar(), 448, 0, 0},
      {NewCorvantaNullLongVarchar(), 456, 0, 0},
      {NewCorvantaNullVarbyte(), 688, 0, 0},
      {NewCorvantaNullLongVarbyte(), 696, 0, 0},
      {NewCorvantaNullXml(), 852, 0, 0},
      {NewCorvantaNullJson(), 880, 0, 0},
      {NewCorvantaNullLobDeferred(420), 420, 4, 0},
      {NewCorvantaNullDateANSI(), 748, 10, 0},
      {NewCorvantaNullDateInteger(), 752, 4, 0},
      {NewCorvantaNullPeriodDate(), 832, 8, 0},
      {NewCorvantaNullTime(3), 760, 12, 0},
      {NewCorvantaNullTimeWithTimeZone(0), 768, 14, 0},
      {NewCorvantaNullTimestamp(6), 764, 26, 0},
      {NewCorvantaNullTimestampWithTimeZone(1), 772, 27, 0},
      {NewCorvantaNullPeriodTime(2), 836, 12, 2},
      {NewCorvantaNullPeriodTimeWithTimeZone(2), 840, 16, 2},
      {NewCorvantaNullPeriodTimestamp(6), 844, 0, 6},
      {NewCorvantaNullPeriodTimestampWithTimeZone(6), 848, 0, 6},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.uCode);
    EXPECT_FALSE(c.v.Valid());
    EXPECT_EQ(c.v.CookedDataType(), c.uCode);
    EXPECT_EQ(c.v.ByteCount(), c.uCount);
    EXPECT_EQ(c.v.m_uScale, c.uScale);
    EXPECT_EQ(c.v.String(), "NULL");
  }
}

TEST(TimeRangesTable, EveryCode) {
  struct Case {
    uint16_t uCode;
    // Lengths in order: shortest and longest without a fraction, whether a fraction is allowed,
    // then shortest and longest with one. A fraction adds a point and one to six digits, so 760
    // goes from 8 to 10 through 15, and 800 from 11..14 to 13..21. The jump from 8 to 10 exists
    // because a point needs at least one digit. A code with no time form, such as 448, gets zeros
    // and false.
    TimeRanges r;
  } aCases[] = {
      {760, {8, 8, true, 10, 15}},   {764, {19, 19, true, 21, 26}}, {768, {14, 14, true, 16, 21}},
      {772, {25, 25, true, 27, 32}}, {776, {2, 5, false, 0, 0}},    {784, {2, 5, false, 0, 0}},
      {788, {2, 5, false, 0, 0}},    {804, {2, 5, false, 0, 0}},    {816, {2, 5, false, 0, 0}},
      {780, {5, 8, false, 0, 0}},    {792, {5, 8, false, 0, 0}},    {808, {5, 8, false, 0, 0}},
      {796, {8, 11, false, 0, 0}},   {800, {11, 14, true, 13, 21}}, {812, {8, 11, true, 10, 18}},
      {820, {5, 8, true, 7, 15}},    {824, {2, 5, true, 4, 12}},    {448, {0, 0, false, 0, 0}},
  };
  for (const auto& c : aCases) {
    TimeRanges r = timeRanges(c.uCode);
    SCOPED_TRACE(c.uCode);
    EXPECT_EQ(r.uMin, c.r.uMin);
    EXPECT_EQ(r.uMax, c.r.uMax);
    EXPECT_EQ(r.bFraction, c.r.bFraction);
    EXPECT_EQ(r.uMinFraction, c.r.uMinFraction);
    EXPECT_EQ(r.uMaxFraction, c.r.uMaxFraction);
  }
}

TEST(TimeScaleAndScale, FromLengthsAndTexts) {
  EXPECT_EQ(timeScale(760, 8), 0u);
  // One byte past the base length leaves room for a point but no digit, so the scale is still 0.
  // From 10 on it is the length less 8 and less 1 for the point.
  EXPECT_EQ(timeScale(760, 9), 0u);
  EXPECT_EQ(timeScale(760, 10), 1u);
  EXPECT_EQ(timeScale(760, 12), 3u);
  EXPECT_EQ(timeScale(760, 40), 31u);  // no upper bound
  EXPECT_EQ(timeScale(772, 32), 6u);
  EXPECT_EQ(timeScale(824, 12), 0u);   // only the four time and timestamp codes

  EXPECT_EQ(NewCorvantaValueTime("12:00:00").Scale(), 0);
  EXPECT_EQ(NewCorvantaValueTime("12:00:00.123").Scale(), 3);
  // For a present time or interval text, the scale is the number of digits after the point, not
  // the stored one, which is 0 here.
  EXPECT_EQ(newCorvantaValue(824, 0, plat::asBytes("12.50")).Scale(), 2);
  // The stored scale of 9 is ignored, since the text has no fraction.
  EXPECT_EQ(newCorvantaValue(800, 9, plat::asBytes("1 02:03:04")).Scale(), 0);
  // A NULL has no text to measure, so for this code the stored scale is the answer.
  EXPECT_EQ(newCorvantaBoundNull(824, 0, 2, 5, 0).Scale(), 5);
  EXPECT_EQ(NewCorvantaNullTime(3).Scale(), 3);  // from the NULL's byte count
  EXPECT_EQ(NewCorvantaValueDecimal(hexBytes("01"), 4).Scale(), 4);
  EXPECT_EQ(NewCorvantaValuePeriodTime(hexBytes(""), 2).Scale(), 2);
  EXPECT_EQ(NewCorvantaValueNumber(hexBytes("00 05 01")).Scale(), 0);
  // A character type has scale 0, whatever the stored scale says and even if its text contains a
  // point.
  EXPECT_EQ(newCorvantaValue(448, 9, plat::asBytes("1.5")).Scale(), 0);
}

TEST(ShortestTwosComplement, HandWorkedVectors) {
  struct Case {
    int64_t n;
    // The fewest bytes whose top bit still gives the sign. 128 needs a leading 00 because 80 alone
    // reads as -128, and -129 needs a leading FF because 7F alone reads as 127.
    const char* sHex;
  } aCases[] = {
      {0, "00"},       {127, "7F"},       {128, "00 80"},       {-1, "FF"},         {-128, "80"},
      {-129, "FF 7F"}, {255, "00 FF"},    {32767, "7F FF"},     {32768, "00 80 00"}, {-32768, "80 00"},
      {-32769, "FF 7F FF"}, {std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(hexOf(shortestTwos(c.n)), hexOf(hexBytes(c.sHex))) << c.n;
    // The number goes through decimal text because mpz_class has no constructor for long long,
    // which int64_t may be. Each vector is checked in both directions, through the fixed-width and
    // the big-number functions, so all four must agree on the same bytes.
    EXPECT_EQ(hexOf(shortestTwosBig(mpz_class(std::to_string(c.n)))), hexOf(hexBytes(c.sHex))) << c.n;
    EXPECT_EQ(int64_t(readTwos128(hexBytes(c.sHex))), c.n);
    EXPECT_EQ(readTwosBig(hexBytes(c.sHex)), mpz_class(std::to_string(c.n)));
  }
  // Beyond 128 bits: 2^130 + 1 and its negation.
  mpz_class big("1361129467683753853853498429727072845825");
  // 2^130 is 4 times 2^128, so the 17th byte from the right is 04. Negating inverts every bit and
  // adds 1, which turns 04 into FB and the final 01 into FF.
  const char* sPos = "04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
  const char* sNeg = "FB FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";
  EXPECT_EQ(hexOf(shortestTwosBig(big)), hexOf(hexBytes(sPos)));
  EXPECT_EQ(hexOf(shortestTwosBig(-big)), hexOf(hexBytes(sNeg)));
  EXPECT_EQ(readTwosBig(hexBytes(sNeg)), -big);
  // The largest 128-bit magnitude needs a 17th byte for its sign.
  mpz_class two127("170141183460469231731687303715884105728");
  EXPECT_EQ(hexOf(shortestTwosBig(two127)), hexOf(hexBytes("00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
  // The range is lopsided: -2^127 fits in 16 bytes, since its top bit is already the sign.
  EXPECT_EQ(hexOf(shortestTwosBig(-two127)), hexOf(hexBytes("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(AdjustDecimalLength, SignExtendsNeverShortens) {
  EXPECT_EQ(hexOf(adjustDecimalLength(hexBytes("80"), decimalWidth(5))), "FF FF FF 80");
  EXPECT_EQ(hexOf(adjustDecimalLength(hexBytes("7F"), decimalWidth(3))), "00 7F");
  // Precision 2 asks for one byte, but the four given bytes come back whole, so a value too wide
  // for its precision is not cut.
  EXPECT_EQ(hexOf(adjustDecimalLength(hexBytes("00 00 01 00"), decimalWidth(2))), "00 00 01 00");
  EXPECT_EQ(hexOf(adjustDecimalLength(hexBytes("FF 00"), decimalWidth(19))),
            "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00");
  struct Case {
    uint64_t p;
    // Bytes for a decimal of p digits: 1 up to 2 digits, 2 up to 4, 4 up to 9, 8 up to 18, and 16
    // beyond that. The pairs sit on each step, and the width stays at 16 even for 255.
    size_t w;
  } aWidths[] = {{0, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {9, 4}, {10, 8}, {18, 8}, {19, 16}, {38, 16}, {255, 16}};
  for (const auto& c : aWidths) EXPECT_EQ(decimalWidth(c.p), c.w) << c.p;
}

TEST(AdjustByteLength, CharTimeDecimalByte) {
  // b is the target byte count and p the decimal precision. Each type reads the one it needs: text
  // and byte values go by b, decimals by p. The result is a new value, so the calls can be chained
  // on temporaries.
  auto fit = [](const CorvantaValue& v, uint64_t b, uint64_t p) { return v.adjustByteLength(b, p); };
  EXPECT_EQ(fit(NewCorvantaValueChar("abcdef"), 4, 0).m_abyValue.text(), "abcd");
  EXPECT_EQ(fit(NewCorvantaValueChar("ab"), 5, 0).m_abyValue.text(), "ab   ");
  EXPECT_EQ(fit(NewCorvantaValueChar("abc"), 3, 0).m_abyValue.text(), "abc");
  // A two-byte character that would straddle the limit is dropped and a
  // blank fills its byte; an invalid byte counts as one character.
  EXPECT_EQ(fit(NewCorvantaValueChar("a\xC3\xA9"), 2, 0).m_abyValue.text(), "a ");
  // The literal is split because \xFFb would otherwise be read as one longer hex escape.
  EXPECT_EQ(fit(NewCorvantaValueChar("a\xFF" "b"), 2, 0).m_abyValue.text(), "a\xFF");
  // Only the first three-byte character fits into 5 bytes. The 2 bytes left over are too few for
  // the second, so they become blanks.
  EXPECT_EQ(fit(NewCorvantaValueChar("\xE2\x82\xAC\xE2\x82\xAC"), 5, 0).m_abyValue.text(), "\xE2\x82\xAC  ");
  EXPECT_EQ(fit(NewCorvantaValueTime("12:00:00"), 10, 0).m_abyValue.text(), "12:00:00  ");
  // The fraction is cut at the limit, leaving two digits.
  EXPECT_EQ(fit(newCorvantaValue(824, 0, plat::asBytes("12.123456")), 5, 0).m_abyValue.text(), "12.12");
  // Types without a text rule keep their bytes.
  EXPECT_EQ(fit(NewCorvantaValueVarchar("abcdef"), 2, 0).m_abyValue.text(), "abcdef");

  CorvantaValue d = fit(NewCorvantaValueDecimal(hexBytes("80"), 0), 0, 5);
  EXPECT_EQ(hexOf(d.m_abyValue), "FF FF FF 80");
  // With scale 10 and precision 2 the larger number sets the width: decimalWidth(10) is 8 bytes,
  // where precision 2 alone would give 1.
  EXPECT_EQ(hexOf(fit(NewCorvantaValueDecimal(hexBytes("05"), 10), 0, 2).m_abyValue), "00 00 00 00 00 00 00 05");

  EXPECT_EQ(hexOf(fit(NewCorvantaValueByte(hexBytes("01 02")), 4, 0).m_abyValue), "01 02 00 00");
  // Byte values are padded with zeros but not cut, unlike Char: five bytes stay five when four are
  // asked for.
  EXPECT_EQ(hexOf(fit(NewCorvantaValueByte(hexBytes("01 02 03 04 05")), 4, 0).m_abyValue), "01 02 03 04 05");

  CorvantaValue n = fit(NewCorvantaNullChar(3), 7, 0);
  EXPECT_FALSE(n.Valid());
  // For a NULL there are no bytes to fit, so the declared count itself moves from 3 to 7.
  EXPECT_EQ(n.ByteCount(), 7u);
  // A present value keeps the declared count at 0, since ByteCount() follows its bytes.
  EXPECT_EQ(fit(NewCorvantaValueChar("abc"), 1, 0).m_uByteCount, 0u);
}

TEST(AdjustByteLength, LeavesTheOriginalUntouched) {
  CorvantaValue v = NewCorvantaValueByte(plat::Bytes(100, 0xAB));
  // Copies of a long byte sequence can share one block, so padding must not write into the
  // original's bytes. Index 99 is the last original byte and index 100 the first fill byte.
  CorvantaValue w = v.adjustByteLength(200, 0);
  EXPECT_EQ(v.ByteCount(), 100u);
  EXPECT_EQ(w.ByteCount(), 200u);
  EXPECT_EQ(w.m_abyValue[99], 0xAB);
  EXPECT_EQ(w.m_abyValue[100], 0x00);
}

TEST(AdjustDecimalScale, RaisesScaleAndWidens) {
  CorvantaValue v = NewCorvantaValueDecimal(hexBytes("0F"), 1);  // 1.5
  // Unlike adjustByteLength, this changes the value in place. Going from scale 1 to 3 multiplies
  // 15 by 100, giving 1500, and precision 5 then sets a width of 4 bytes.
  v.adjustDecimalScale(5, 3);
  EXPECT_FALSE(v.Err());
  EXPECT_EQ(v.m_uScale, 3);
  EXPECT_EQ(hexOf(v.m_abyValue), "00 00 05 DC");  // 1500
  EXPECT_EQ(v.String(), "1.500");

  CorvantaValue neg = NewCorvantaValueDecimal(hexBytes("FB"), 1);  // -.5
  // FB is -5. Three more places make it -5000, or EC 78 in two bytes, and precision 20 extends the
  // sign to 16 bytes.
  neg.adjustDecimalScale(20, 4);
  EXPECT_EQ(hexOf(neg.m_abyValue), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF EC 78");  // -5000
  EXPECT_EQ(neg.String(), "-.5000");

  CorvantaValue zero = NewCorvantaValueDecimal(hexBytes("00"), 0);
  // Zero stays zero however many places are added, so a scale far above 38 raises no error here.
  zero.adjustDecimalScale(3, 200);
  EXPECT_FALSE(zero.Err());
  EXPECT_EQ(zero.m_uScale, 200);
}

TEST(AdjustDecimalScale, TooManyDigitsKeepsTheValue) {
  // 37 digits with scale 0, raised to scale 2: 39 digits.
  CorvantaValue v = NewCorvantaValueDecimal(hexBytes("07 85 EE 10 D5 DA 46 D9 00 F4 36 9F FF FF FF FF"), 0);
  // Taken before the call, because the error message must quote the value as it stood then.
  std::string sBefore = v.String();
  ASSERT_EQ(sBefore, std::string(37, '9'));
  v.adjustDecimalScale(38, 2);
  ASSERT_TRUE(v.Err());
  EXPECT_EQ(firstLine(v.Err().text()), "Desired scale 2 is too large for decimal value " + sBefore);
  // A failed adjustment only sets the error. Validity, scale and bytes all stay as they were, so
  // the value is still usable at its old scale.
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v.m_uScale, 0);
  EXPECT_EQ(hexOf(v.m_abyValue), "07 85 EE 10 D5 DA 46 D9 00 F4 36 9F FF FF FF FF");

  // Exactly 38 digits after rescaling is fine.
  CorvantaValue w = NewCorvantaValueDecimal(hexBytes("7F FF FF FF FF FF FF FF"), 0);  // 19 digits
  // 19 digits plus 19 new places make exactly 38, the most that is accepted.
  w.adjustDecimalScale(38, 19);
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.String(), "9223372036854775807.0000000000000000000");
}

TEST(AdjustDecimalScale, NullAndLargerScaleUnchanged) {
  CorvantaValue n = NewCorvantaNullDecimal(5, 1);
  n.adjustDecimalScale(5, 3);
  EXPECT_EQ(n.m_uScale, 1);
  EXPECT_EQ(n.ByteCount(), 4u);
  CorvantaValue v = NewCorvantaValueDecimal(hexBytes("30 39"), 3);
  // A lower scale would lose digits, so the call does nothing at all: even the width stays at 2
  // bytes, though precision 5 would call for 4.
  v.adjustDecimalScale(5, 2);
  EXPECT_EQ(v.m_uScale, 3);
  EXPECT_EQ(hexOf(v.m_abyValue), "30 39");
}

TEST(ValueBytes, SmallInlineLargeShared) {
  ValueBytes small(plat::asBytes("short"));
  ValueBytes copy = small;
  // Short sequences live inside the object itself, so a copy has its own address.
  EXPECT_NE(copy.data(), small.data());
  EXPECT_EQ(copy.text(), "short");

  std::string sLong(1000, 'x');
  ValueBytes large(sLong);
  ValueBytes shared = large;
  EXPECT_EQ(shared.data(), large.data());  // one block for both
  uint8_t* p = shared.mutableData();       // a writer gets its own copy
  p[0] = 'y';
  EXPECT_EQ(large.text(), sLong);
  EXPECT_EQ(shared.text()[0], 'y');
  EXPECT_NE(shared.data(), large.data());

  ValueBytes moved = std::move(large);
  EXPECT_EQ(moved.text(), sLong);
  EXPECT_TRUE(large.empty());  // NOLINT: moved-from is empty by design
  moved = shared;
  // Assignment shares a long block just as copy construction does.
  EXPECT_EQ(moved.data(), shared.data());
  moved = moved;  // self-assignment keeps the bytes
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_TRUE(ValueBytes(plat::asBytes("ab")) == ValueBytes(std::string_view("ab")));
}

// A value rebuilt in place keeps the block it holds alone, for longer and
// shorter sequences alike, and never writes into a block a copy shares.
TEST(ValueBytes, AssignReusingKeepsAnUnsharedBlock) {
  const std::string s40(40, 'a'), s20(20, 'b'), s60(60, 'c');
  ValueBytes v(s40);
  const uint8_t* pBlock = v.data();
  // 20 bytes fit into the block that held 40, so it is kept and only the size shrinks. Growing
  // back to 40 must then find the full room still there.
  v.assignReusing(plat::asBytes(s20));
  EXPECT_EQ(v.data(), pBlock);
  EXPECT_EQ(v.text(), s20);
  EXPECT_EQ(v.size(), 20u);
  v.assignReusing(plat::asBytes(s40));
  EXPECT_EQ(v.data(), pBlock);
  EXPECT_EQ(v.text(), s40);
  v.assignReusing(plat::ByteView());
  EXPECT_TRUE(v.empty());
  // Equality goes by content, so an emptied value equals a default one whatever storage it still
  // has.
  EXPECT_TRUE(v == ValueBytes());

  // Too small: a new block; shared: the holder of the copy keeps its bytes.
  v.assignReusing(plat::asBytes(s60));
  EXPECT_EQ(v.text(), s60);
  ValueBytes copy = v;
  // The block now has two holders, so the 20 bytes must go elsewhere even though they would fit;
  // writing in place would change the copy.
  v.assignReusing(plat::asBytes(s20));
  EXPECT_EQ(copy.text(), s60);
  EXPECT_EQ(v.text(), s20);
  EXPECT_NE(v.data(), copy.data());

  // Short sequences stay inline when no block is held.
  ValueBytes w(plat::asBytes("xy"));
  w.assignReusing(plat::asBytes("abc"));
  EXPECT_EQ(w.text(), "abc");
  ValueBytes moved = std::move(v);
  // The move must carry the current size of 20 and not the length held earlier, whichever way the
  // bytes are stored.
  EXPECT_EQ(moved.text(), s20);
  EXPECT_EQ(moved.size(), 20u);
  EXPECT_TRUE(moved == ValueBytes(plat::asBytes(s20)));
  ValueBytes big(s60);
  // With a single holder, a write through mutableData() shows up in the value's own text().
  big.mutableData()[0] = 'z';
  EXPECT_EQ(big.text()[0], 'z');
}

}  // namespace
}  // namespace corvantasql
