// Text forms, host forms and the parsers of typed values. Expected bytes are
// worked out by hand from the wire layouts.
#include "corvantasql/value/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvantasql/value/host_value.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::firstLine;
using testutil::hexBytes;
using testutil::hexOf;

// Builds a value straight from a type code, a scale and raw bytes, without any parser, so a test
// can hold bytes that no parser would produce. hexBytes drops a last digit that has no partner, so
// write full pairs. An empty string gives a value that is present but has no bytes, which is not
// the same as NULL.
CorvantaValue val(uint16_t uCode, uint8_t uScale, std::string_view sHex) {
  return newCorvantaValue(uCode, uScale, hexBytes(sHex));
}

// Checks a parse that must succeed. The ASSERT returns from this helper only, not from the calling
// test, so a table loop goes on to its next row; SCOPED_TRACE in the callers names the row that
// failed.
void expectParsed(const CorvantaValue& v, uint16_t uCode, uint8_t uScale, std::string_view sHex) {
  ASSERT_FALSE(v.Err()) << v.Err().text();
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v.CookedDataType(), uCode);
  EXPECT_EQ(v.m_uScale, uScale);
  // The parsers are expected to leave the byte count at zero; the length is that of m_abyValue.
  EXPECT_EQ(v.m_uByteCount, 0u);
  // Both sides are compared as hex text, so a mismatch prints readable bytes. Sending the expected
  // string through hexBytes and back evens out its blanks and letter case.
  EXPECT_EQ(hexOf(v.m_abyValue), hexOf(hexBytes(sHex)));
}

// A refused text: not present, code 0, scale 0, no bytes, and the message.
void expectRefused(const CorvantaValue& v, std::string_view sMessage) {
  // Without an error there is no message to compare, so the helper stops here. As in expectParsed,
  // the calling test still continues.
  ASSERT_TRUE(v.Err());
  EXPECT_FALSE(v.Valid());
  EXPECT_EQ(v.CookedDataType(), 0);
  EXPECT_EQ(v.m_uScale, 0);
  EXPECT_TRUE(v.m_abyValue.empty());
  // Only the first line is compared, because the full text may go on with causes or a stack.
  EXPECT_EQ(firstLine(v.Err().text()), sMessage);
}

// Most rows pair stored bytes with their exact text. Decimals hold a signed big-endian integer
// that the scale divides by a power of ten: FB is -5, and scale 2 makes it -.05, with no zero
// before the point. NUMBER keeps its scale in the first two bytes instead: FF FE is -2 and 0C is
// 12, so the text is 12 times 100, or 1200.
TEST(ValueText, TextFormByType) {
  struct Case {
    CorvantaValue v;
    // In the period rows a time starts with its seconds as a four-byte count of microseconds, then
    // hour and minute. 00 35 67 E0 is 3500000, or 3.5 seconds. Scale 0 cuts the fraction off
    // without rounding and prints 03, while the rows with scale 1, 6 or 7 print six digits.
    const char* sText;
  } aCases[] = {
      {NewCorvantaNullInteger(), "NULL"},
      {NewCorvantaValueVarchar("abc"), "abc"},
      {NewCorvantaValueChar("ab  "), "ab  "},
      {val(416, 0, "68 69"), "hi"},
      {NewCorvantaValueDateANSI("2024-01-02"), "2024-01-02"},
      {newCorvantaValue(800, 0, plat::asBytes(" 1 02:03:04.5")), " 1 02:03:04.5"},
      {NewCorvantaValueXml("<a/>"), "<a/>"},
      {NewCorvantaValueJson("{}"), "{}"},
      {NewCorvantaValueInteger(-123456), "-123456"},
      {NewCorvantaValueSmallint(-32768), "-32768"},
      {NewCorvantaValueBigint(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {NewCorvantaValueByteint(-128), "-128"},
      {NewCorvantaValueByte(hexBytes("00 FF")), "00ff"},
      {NewCorvantaValueLobDeferred(420, 1), "00000001"},
      {NewCorvantaValueBlobLocator(hexBytes("0A 0B")), "0a0b"},
      {val(440, 0, "DE AD"), "dead"},
      {val(999, 0, "01"), "01"},
      // Decimal text rule.
      {val(484, 2, "FB"), "-.05"},
      {val(484, 2, "00 00 30 39"), "123.45"},
      {val(484, 2, "00"), ".00"},
      {val(484, 0, "FF FE"), "-2"},
      {val(484, 5, "00 00 30 39"), ".12345"},
      {val(484, 7, "00 00 30 39"), ".0012345"},
      {val(484, 38, "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF"), ".99999999999999999999999999999999999999"},
      {val(484, 0, "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "-170141183460469231731687303715884105728"},
      // NUMBER: scale in the first two bytes, may be negative.
      {val(604, 0, ""), "0"},
      {val(604, 0, "FF FE 0C"), "1200"},
      {val(604, 0, "00 01 0F"), "1.5"},
      {val(604, 0, "00 03 FF"), "-.001"},
      {val(604, 0, "00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"),
       "1361129467683753853853498429727072845825"},
      {val(604, 0, "00 02 FB FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"),
       "-13611294676837538538534984297270728458.25"},
      // FLOAT: shortest text, exponent outside -4..5.
      {NewCorvantaValueFloat(1000000), "1e+06"},
      {NewCorvantaValueFloat(0.00001), "1e-05"},
      {NewCorvantaValueFloat(123456), "123456"},
      {NewCorvantaValueFloat(0.0001), "0.0001"},
      {NewCorvantaValueFloat(1.5e-05), "1.5e-05"},
      {NewCorvantaValueFloat(0.1), "0.1"},
      {NewCorvantaValueFloat(-2.5), "-2.5"},
      {NewCorvantaValueFloat(1.7976931348623157e308), "1.7976931348623157e+308"},
      {NewCorvantaValueFloat(std::numeric_limits<double>::infinity()), "+Inf"},
      {NewCorvantaValueFloat(-std::numeric_limits<double>::infinity()), "-Inf"},
      {NewCorvantaValueFloat(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      // Integer dates.
      {val(752, 0, "00 00 00 65"), "1900-01-01"},
      {val(752, 0, "00 12 EC A5"), "2024-02-29"},
      {val(752, 0, "FF FF DD BF"), "1899-12-31"},
      {val(752, 0, "FE DE 15 A5"), "0000-01-01"},
      {val(752, 0, "04 D3 D3 FF"), "9999-12-31"},
      {val(752, 0, "04 D3 F6 A5"), "10000-01-01"},
      // Periods.
      {val(832, 0, "00 00 00 65 00 12 EC A5"), "1900-01-01,2024-02-29"},
      {val(836, 0, "00 35 67 E0 01 02 02 B0 87 80 0C 1E"), "01:02:03,12:30:45"},
      {val(836, 7, "00 35 67 E0 01 02 02 B0 87 80 0C 1E"), "01:02:03.500000,12:30:45.123456"},
      {val(840, 0, "00 00 00 00 0C 00 00 1E 00 00 00 00 0D 00 11 00"), "12:00:00-00:30,13:00:00+01:00"},
      {val(840, 1, "00 07 A1 20 0C 00 05 00 00 00 00 00 0D 00 1E 2D"),
       "12:00:00.500000-05:00,13:00:00.000000+14:45"},
      {val(844, 0, "00 00 00 00 07 E8 01 01 00 00 03 93 86 FF 07 E8 0C 1F 17 3B"),
       "2024-01-01 00:00:00,2024-12-31 23:59:59"},
      {val(844, 6, "00 00 00 00 07 E8 01 01 00 00 03 93 86 FF 07 E8 0C 1F 17 3B"),
       "2024-01-01 00:00:00.000000,2024-12-31 23:59:59.999999"},
      {val(848, 0, "00 00 00 00 07 E8 01 01 00 00 10 00 03 84 44 C0 07 E8 0C 1F 17 3B 0B 00"),
       "2024-01-01 00:00:00+00:00,2024-12-31 23:59:59-11:00"},
  };
  // DebugString is added to the failure output because String alone does not tell which type code
  // and bytes a row was built from.
  for (const auto& c : aCases) EXPECT_EQ(c.v.String(), c.sText) << c.v.DebugString();
}

// Bytes too short for their type must still give a text, so String falls back to lowercase hex
// without blanks instead of reading past the end.
TEST(ValueText, MalformedBytesShowAsHex) {
  EXPECT_EQ(val(496, 0, "01 02").String(), "0102");
  EXPECT_EQ(val(480, 0, "3F F0").String(), "3ff0");
  // Two bytes are a NUMBER scale with no mantissa, which counts as malformed. No bytes at all is
  // the valid form of zero and prints as 0.
  EXPECT_EQ(val(604, 0, "00 01").String(), "0001");
  // An empty decimal is malformed, unlike an empty NUMBER, and the hex of no bytes is the empty
  // string.
  EXPECT_EQ(val(484, 0, "").String(), "");
  EXPECT_EQ(val(848, 0, "00 01 02").String(), "000102");
  // Longer than the fixed width: the leading bytes are the value.
  EXPECT_EQ(val(500, 0, "00 07 FF").String(), "7");
}

// The host form depends on the type code. Integers keep their own width, so each check names the
// exact C++ type, and decimals, NUMBERs and integer dates become text, which keeps digits that a
// double could not hold.
TEST(ValueText, HostForms) {
  EXPECT_TRUE(NewCorvantaNullVarchar().AsHostType().isNull());
  for (uint16_t uCode : {400, 408, 424, 688, 692, 696, 860, 884}) {
    HostValue h = val(uCode, 0, "01 02").AsHostType();
    // The kind is asserted before as is called, and the type code is printed because the loop has
    // no SCOPED_TRACE.
    ASSERT_TRUE(h.is<plat::Bytes>()) << uCode;
    EXPECT_EQ(h.as<plat::Bytes>(), hexBytes("01 02"));
  }
  EXPECT_EQ(NewCorvantaValueFloat(-2.5).AsHostType().as<double>(), -2.5);
  EXPECT_EQ(NewCorvantaValueInteger(-7).AsHostType().as<int32_t>(), -7);
  EXPECT_EQ(NewCorvantaValueSmallint(-7).AsHostType().as<int16_t>(), -7);
  EXPECT_EQ(NewCorvantaValueBigint(-7).AsHostType().as<int64_t>(), -7);
  EXPECT_EQ(NewCorvantaValueByteint(-7).AsHostType().as<int8_t>(), -7);
  EXPECT_EQ(val(484, 2, "FB").AsHostType().as<std::string>(), "-.05");
  EXPECT_EQ(val(604, 0, "FF FE 0C").AsHostType().as<std::string>(), "1200");
  EXPECT_EQ(val(752, 0, "00 00 00 65").AsHostType().as<std::string>(), "1900-01-01");
  EXPECT_EQ(NewCorvantaValueLobDeferred(404, 2).AsHostType().as<std::string>(), "00000002");
  EXPECT_EQ(NewCorvantaValueVarchar("x").AsHostType().as<std::string>(), "x");
  // One byte is too short for this type, so the host form is the hex text, not an int32_t. Callers
  // cannot assume the host kind from the type code alone when the bytes are malformed.
  EXPECT_EQ(val(496, 0, "01").AsHostType().as<std::string>(), "01");
}

// The stored width follows the number of digits, not the size of the value. 1234567890 would fit
// in four bytes, but its ten digits take eight. The scale counts as well: 0.0000000001 stores just
// 1, yet scale 10 also takes eight bytes. Leading zeros before a whole number do not widen it.
TEST(ParseDecimal, WidthsAndScales) {
  struct Case {
    const char* sText;
    // The count of digits after the point, with trailing zeros kept. "12.345" gives scale 3 and
    // the integer 12345, and "5." gives scale 0.
    uint8_t uScale;
    const char* sHex;
  } aCases[] = {
      {"1", 0, "01"},
      {"12.345", 3, "00 00 30 39"},
      {"-.5", 1, "FB"},
      {"0.05", 2, "05"},
      {"+7", 0, "07"},
      {"-99.99", 2, "D8 F1"},
      {"123456789", 0, "07 5B CD 15"},
      {"-1234567890", 0, "FF FF FF FF B6 69 FD 2E"},
      {"1234567890123456789", 0, "00 00 00 00 00 00 00 00 11 22 10 F4 7D E9 81 15"},
      {"99999999999999999999999999999999999999", 0, "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF"},
      {"-99999999999999999999999999999999999999", 0, "B4 C4 B3 57 A5 79 3B 85 F6 75 DD C0 00 00 00 01"},
      {".99999999999999999999999999999999999999", 38, "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF"},
      {"0000000000000000000000000000000000001", 0, "01"},
      {"0.0000000001", 10, "00 00 00 00 00 00 00 01"},
      {"5.", 0, "05"},
      {"-0", 0, "00"},
      {"128", 0, "00 80"},
      {"1000", 0, "03 E8"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    expectParsed(ParseCorvantaValueDecimal(c.sText), 484, c.uScale, c.sHex);
  }
}

TEST(ParseDecimal, Refusals) {
  // Thirty-nine zeros are refused although their value is 0, so the limit applies to the length of
  // the text and not to its magnitude.
  std::string s39(39, '0');
  // A plus sign counts towards the limit of 38 and a minus sign does not, so the same 38 digits
  // are refused with "+" and accepted with "-". The two strings differ only in the sign to pin
  // this down.
  std::string sPlus38 = "+" + std::string(38, '1');
  std::string sMinus38 = "-" + std::string(38, '1');
  // A fraction may have 255 digits at most, the largest value of a uint8_t scale. With 256 the
  // text is called invalid rather than too large, even for a decimal that also breaks the length
  // limit, so the fraction is checked first. NUMBER keeps the same limit despite its two-byte
  // scale.
  std::string sLongFraction = "1." + std::string(256, '1');
  std::string sFraction255 = "." + std::string(255, '0');
  expectRefused(ParseCorvantaValueDecimal(s39), "Decimal value is too large: " + s39);
  expectRefused(ParseCorvantaValueDecimal(sPlus38), "Decimal value is too large: " + sPlus38);
  EXPECT_FALSE(ParseCorvantaValueDecimal(sMinus38).Err());
  expectRefused(ParseCorvantaValueDecimal(sLongFraction), "Invalid decimal value " + sLongFraction);
  expectRefused(ParseCorvantaValueNumber(sLongFraction), "Invalid decimal value " + sLongFraction);
  EXPECT_FALSE(ParseCorvantaValueNumber(sFraction255).Err());
  expectRefused(ParseCorvantaValueDecimal("1.2.3"), "Value must contain one decimal point at most: 1.2.3");
  expectRefused(ParseCorvantaValueNumber("1.2.3"), "Value must contain one decimal point at most: 1.2.3");
  // Each text breaks one rule: at least one digit is needed, a sign may stand only at the very
  // front, and blanks, exponents and hex are not accepted. Both parsers must refuse the whole list
  // with the same message.
  for (const char* s : {".", "", "-", "+", "1e5", " 1", "1 ", "0x10", "--1", "1-", "½", ".-5", ".+5", "1.-5"}) {
    SCOPED_TRACE(s);
    expectRefused(ParseCorvantaValueDecimal(s), std::string("Invalid decimal value ") + s);
    expectRefused(ParseCorvantaValueNumber(s), std::string("Invalid decimal value ") + s);
  }
}

// Trailing zeros move into the scale, so 1200 becomes mantissa 12 with scale -2 and 1.50 becomes
// 15 with scale 1. The mantissa is two's complement in as few bytes as possible: 128 needs 00 80,
// since 80 alone would read as -128. Zero has no bytes, whatever its scale. The long rows use 4 *
// 2^128 + 1, which needs more than 128 bits.
TEST(ParseNumber, MantissaAndScale) {
  struct Case {
    const char* sText;
    const char* sHex;
  } aCases[] = {
      {"1200", "FF FE 0C"},
      {"1.50", "00 01 0F"},
      {"0.000", ""},
      {"-0", ""},
      {"0", ""},
      {"-1", "00 00 FF"},
      {"128", "00 00 00 80"},
      {"0.001", "00 03 01"},
      {"-.001", "00 03 FF"},
      {"+10", "FF FF 01"},
      {"1361129467683753853853498429727072845825", "00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"-13611294676837538538534984297270728458.25",
       "00 02 FB FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
      {"13611294676837538538534984297270728458250000", "FF FC 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    // The value's own scale field stays 0 here, because the scale of a NUMBER travels in its first
    // two bytes.
    expectParsed(ParseCorvantaValueNumber(c.sText), 604, 0, c.sHex);
  }
  // A scale beyond 16 bits is refused instead of being wrapped.
  std::string sHuge = "1" + std::string(40000, '0');
  // Forty thousand trailing zeros would need scale -40000, below the -32768 that a signed 16-bit
  // field can hold.
  expectRefused(ParseCorvantaValueNumber(sHuge), "Decimal value is too large: " + sHuge);
  std::string sEdge = "1" + std::string(32768, '0');
  // This is the lowest scale that fits: -32768 is 80 00, followed by the mantissa 1.
  expectParsed(ParseCorvantaValueNumber(sEdge), 604, 0, "80 00 01");
}

// The bytes are an IEEE 754 double, high byte first. Hex floats are read too: 0x1.8P1 is 1.5 times
// 2, so 3.0, or 40 08 and six zero bytes. The names for infinity ignore case, and -0 keeps its
// sign bit.
TEST(ParseFloat, AcceptedForms) {
  struct Case {
    const char* sText;
    const char* sHex;
  } aCases[] = {
      {"1.5", "3F F8 00 00 00 00 00 00"},   {"-0x1p-2", "BF D0 00 00 00 00 00 00"},
      {"+2", "40 00 00 00 00 00 00 00"},    {"1e3", "40 8F 40 00 00 00 00 00"},
      {".5", "3F E0 00 00 00 00 00 00"},    {"Inf", "7F F0 00 00 00 00 00 00"},
      {"-infinity", "FF F0 00 00 00 00 00 00"}, {"+INF", "7F F0 00 00 00 00 00 00"},
      {"-0", "80 00 00 00 00 00 00 00"},    {"0x1.8P1", "40 08 00 00 00 00 00 00"},
      {"0.1", "3F B9 99 99 99 99 99 9A"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    expectParsed(ParseCorvantaValueFloat(c.sText), 480, 0, c.sHex);
  }
  // NaN is tested apart from the table with isnan, so that the test does not depend on which of
  // the many NaN bit patterns is stored.
  CorvantaValue n = ParseCorvantaValueFloat("nAn");
  ASSERT_FALSE(n.Err());
  EXPECT_TRUE(std::isnan(std::get<double>(n.AsHostType())));
}

TEST(ParseFloat, RefusedWithTheReadersOwnError) {
  // Overflow is an error and does not turn into infinity. The reader must use up the whole text,
  // so blanks, "infinit" and a NaN with a payload such as nan(1) are refused.
  for (const char* s : {"1e400", "-1e400", "abc", "", "+-1", " 1", "1 ", "1,5", "0x", "infinit", "nan(1)", "--1"}) {
    SCOPED_TRACE(s);
    CorvantaValue v = ParseCorvantaValueFloat(s);
    ASSERT_TRUE(v.Err());
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), 0);
    // The reader's error stands alone: no driver message, no stack.
    EXPECT_EQ(v.Err().text().find('\n'), std::string::npos);
    EXPECT_EQ(v.Err().text().find("[Corvanta"), std::string::npos);
  }
  // The full text is compared, not just its first line, and the two reasons must stay distinct: a
  // well-formed number that is too big, and a text that is no number.
  EXPECT_EQ(ParseCorvantaValueFloat("1e400").Err().text(), "parsing float \"1e400\": value out of range");
  EXPECT_EQ(ParseCorvantaValueFloat("abc").Err().text(), "parsing float \"abc\": invalid syntax");
}

// The integer is (year - 1900) * 10000 + month * 100 + day. For 2024-02-29 that is 1240000 + 200 +
// 29 = 1240229, or 00 12 EC A5. Years before 1900 go negative: 1899-12-31 is -10000 + 1231 =
// -8769.
TEST(ParseDates, IntegerDate) {
  expectParsed(ParseCorvantaValueDateInteger("1900-01-01"), 752, 0, "00 00 00 65");
  expectParsed(ParseCorvantaValueDateInteger("2024-02-29"), 752, 0, "00 12 EC A5");
  expectParsed(ParseCorvantaValueDateInteger("1899-12-31"), 752, 0, "FF FF DD BF");
  expectParsed(ParseCorvantaValueDateInteger("2000-02-29"), 752, 0, "00 0F 43 25");
  // The calendar is checked, not just the ranges: 1900 was no leap year, while 2000, accepted
  // above, was. Each part needs its full width, and nothing may stand before or after the date.
  for (const char* s : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "2024-1-01",
                        "24-01-01", "2024/01/01", "2024-01-01 ", " 2024-01-01", "2024-01-0x", ""}) {
    SCOPED_TRACE(s);
    CorvantaValue v = ParseCorvantaValueDateInteger(s);
    expectRefused(v, std::string("Invalid date value ") + s);
    EXPECT_NE(v.Err().text().find("\nCaused by "), std::string::npos);  // the date reader's cause
  }
}

// A time element has six bytes: seconds in microseconds, hour, minute. For 12:30:45.1234567 the
// seconds are 45123456, as the seventh digit is dropped, not rounded. The hour may have one digit,
// and a comma may stand in for the point.
TEST(ParseTimes, ElementBytes) {
  struct Case {
    const char* sText;
    const char* sHex;
  } aCases[] = {
      {"1:02:03.5", "00 35 67 E0 01 02"},
      {"12:30:45.1234567", "02 B0 87 80 0C 1E"},
      {"00:00:00", "00 00 00 00 00 00"},
      {"23:59:59,999999", "03 93 86 FF 17 3B"},
      {"09:08:07.000001", "00 6A CF C1 09 08"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    ParsedElement r = parseBinaryTime(c.sText);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(hexOf(r.bytes.view()), hexOf(hexBytes(c.sHex)));
  }
  // Minutes and seconds need two digits, 24:00:00 and second 60 are out of range, and a separator
  // must be followed by at least one fraction digit.
  for (const char* s : {"24:00:00", "12:60:00", "12:00:60", "12:00:00.", "12:00:00 ", "12:0:00", "123:00:00",
                        "12:00", "12-00-00", "a:00:00", "12:00:00.5x", ""}) {
    SCOPED_TRACE(s);
    ParsedElement r = parseBinaryTime(s);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(firstLine(r.err.text()), std::string("Invalid time value ") + s);
  }

  ParsedElement ts = parseBinaryTimestamp("2024-12-31 23:59:59.999999");
  ASSERT_FALSE(ts.err);
  // A timestamp puts the date between the seconds and the hour: 59999999 microseconds, then year
  // 07 E8 (2024), month, day, hour and minute, ten bytes in all.
  EXPECT_EQ(hexOf(ts.bytes.view()), "03 93 86 FF 07 E8 0C 1F 17 3B");
  // Exactly one blank must separate date and time; a T or a second blank is refused.
  for (const char* s : {"2024-12-31T23:59:59", "2024-12-31  23:59:59", "2024-12-32 00:00:00", "2024-12-31"}) {
    ParsedElement r = parseBinaryTimestamp(s);
    ASSERT_TRUE(r.err) << s;
    EXPECT_EQ(firstLine(r.err.text()), std::string("Invalid timestamp value ") + s);
  }
}

// The zone is cut from the last six characters and stored as an hour and a minute byte. Eastern
// hours have 16 added: +05:30 gives 21, or 15 in hex, while -00:30 keeps hour 0. The offset is
// what tells +00:30 from -00:30.
TEST(ParseTimes, Zones) {
  struct Case {
    const char* sText;
    // The text left in front of the zone. The zone parser does not check it, so "x" passes and
    // "+05:30" alone leaves it empty; a bad time is found later, by the time parser.
    const char* sBefore;
    const char* sHex;
  } aCases[] = {
      {"12:00:00-00:30", "12:00:00", "00 1E"},
      {"12:00:00+00:30", "12:00:00", "10 1E"},
      {"+05:30", "", "15 1E"},
      {"x-15:59", "x", "0F 3B"},
      {"x+99:99", "x", "73 63"},
  };
  for (const auto& c : aCases) {
    ParsedTimeZone z = parseBinaryTimeZone(c.sText);
    ASSERT_FALSE(z.err) << c.sText << z.err.text();
    EXPECT_EQ(z.sBefore, c.sBefore);
    EXPECT_EQ(hexOf({z.abZone, 2}), hexOf(hexBytes(c.sHex)));
  }
  struct Bad {
    const char* sText;
    const char* sMessage;
  } aBad[] = {
      {"12:00:00", "Missing time zone 12:00:00"},
      {"12:00", "Missing time zone 12:00"},
      {"12:00:00*01:00", "Missing time zone 12:00:00*01:00"},
      {"12:00:00+ab:00", "Invalid time zone hour 12:00:00+ab:00"},
      {"12:00:00+-1:00", "Invalid time zone hour 12:00:00+-1:00"},
      {"12:00:00+01:x0", "Invalid time zone minute 12:00:00+01:x0"},
      // A western hour of 16 or more would read back as an eastern zone.
      {"12:00:00-16:00", "Invalid time zone hour 12:00:00-16:00"},
  };
  for (const auto& c : aBad) {
    ParsedTimeZone z = parseBinaryTimeZone(c.sText);
    ASSERT_TRUE(z.err) << c.sText;
    EXPECT_EQ(firstLine(z.err.text()), c.sMessage);
  }
  // The zone's errors come before the time's.
  ParsedElement r = parseBinaryTimeWithTimeZone("99:00:00+ab:00");
  EXPECT_EQ(firstLine(r.err.text()), "Invalid time zone hour 99:00:00+ab:00");
  r = parseBinaryTimeWithTimeZone("99:00:00+01:00");
  // With a good zone the time parser sees only the text in front of it, so its message no longer
  // shows the zone.
  EXPECT_EQ(firstLine(r.err.text()), "Invalid time value 99:00:00");
  r = parseBinaryTimestampWithTimeZone("2024-01-01 00:00:00+01:00");
  ASSERT_FALSE(r.err);
  // The two zone bytes follow the ten timestamp bytes, and hour 11 hex is 16 + 1 for +01:00.
  EXPECT_EQ(hexOf(r.bytes.view()), "00 00 00 00 07 E8 01 01 00 00 11 00");
}

TEST(ParsePeriods, BytesAndScales) {
  expectParsed(ParseCorvantaValuePeriodDate("1900-01-01,2024-02-29"), 832, 0, "00 00 00 65 00 12 EC A5");
  // A one-digit hour makes the first piece nine characters: scale 0 from
  // it; the second piece's seven fraction digits give 7.
  expectParsed(ParseCorvantaValuePeriodTime("1:02:03.5,12:30:45.1234567"), 836, 7,
               "00 35 67 E0 01 02 02 B0 87 80 0C 1E");
  // The half second stays in the bytes, 3500000 microseconds, although scale 0 will hide it in the
  // text form.
  expectParsed(ParseCorvantaValuePeriodTime("1:02:03.5,12:00:00"), 836, 0, "00 35 67 E0 01 02 00 00 00 00 0C 00");
  expectParsed(ParseCorvantaValuePeriodTimeWithTimeZone("12:00:00-00:30,13:00:00+01:00"), 840, 0,
               "00 00 00 00 0C 00 00 1E 00 00 00 00 0D 00 11 00");
  // The zone is taken off before the fraction is measured, and the larger scale of the two pieces
  // wins: 1 from the first, 0 from the second.
  expectParsed(ParseCorvantaValuePeriodTimeWithTimeZone("12:00:00.5-05:00,13:00:00+14:45"), 840, 1,
               "00 07 A1 20 0C 00 05 00 00 00 00 00 0D 00 1E 2D");
  expectParsed(ParseCorvantaValuePeriodTimestamp("2024-01-01 00:00:00,2024-12-31 23:59:59.999999"), 844, 6,
               "00 00 00 00 07 E8 01 01 00 00 03 93 86 FF 07 E8 0C 1F 17 3B");
  expectParsed(ParseCorvantaValuePeriodTimestampWithTimeZone("2024-01-01 00:00:00+00:00,2024-12-31 23:59:59-11:00"),
               848, 0, "00 00 00 00 07 E8 01 01 00 00 10 00 03 84 44 C0 07 E8 0C 1F 17 3B 0B 00");
}

TEST(ParsePeriods, Refusals) {
  // The comma count is checked before either piece is parsed, and this message quotes the whole
  // text. Errors found later quote only the piece that failed.
  expectRefused(ParseCorvantaValuePeriodDate("2024-01-01"), "Period value must contain one comma: 2024-01-01");
  expectRefused(ParseCorvantaValuePeriodTime("12:00:00,13:00:00,14:00:00"),
                "Period value must contain one comma: 12:00:00,13:00:00,14:00:00");
  // "," is also a fraction separator, so such a time splits into three.
  expectRefused(ParseCorvantaValuePeriodTime("12:00:00,5,13:00:00"),
                "Period value must contain one comma: 12:00:00,5,13:00:00");
  // A blank after the comma fails in the element parser, not in the split.
  expectRefused(ParseCorvantaValuePeriodTime("12:00:00, 13:00:00"), "Invalid time value  13:00:00");
  expectRefused(ParseCorvantaValuePeriodDate("2024-02-30,2024-03-01"), "Invalid date value 2024-02-30");
  expectRefused(ParseCorvantaValuePeriodTimeWithTimeZone("12:00:00,13:00:00+01:00"), "Missing time zone 12:00:00");
  expectRefused(ParseCorvantaValuePeriodTimestamp("2024-01-01 00:00:00,x"), "Invalid timestamp value x");
  // An empty piece is not caught by the split. It reaches the zone parser, whose message then ends
  // in a blank with nothing after it.
  expectRefused(ParseCorvantaValuePeriodTimestampWithTimeZone(",2024-01-01 00:00:00+01:00"), "Missing time zone ");
}

// text -> value -> text gives the text back.
TEST(ValueText, RoundTrips) {
  using Parser = CorvantaValue (*)(std::string_view);
  // The texts must already be in the form String writes. "0.05" would come back as ".05", and a
  // time with a fraction needs six digits, so such inputs belong in the parser tests above.
  struct Case {
    Parser fn;
    const char* sText;
  } aCases[] = {
      {ParseCorvantaValueDecimal, "123.45"},
      {ParseCorvantaValueDecimal, "-.05"},
      {ParseCorvantaValueDecimal, ".00"},
      {ParseCorvantaValueDecimal, "-99999999999999999999999999999999999999"},
      {ParseCorvantaValueDecimal, ".00000000000000000000000000000000000001"},
      {ParseCorvantaValueNumber, "1200"},
      {ParseCorvantaValueNumber, "-1.5"},
      {ParseCorvantaValueNumber, "0"},
      {ParseCorvantaValueNumber, "-.000000000000000000000000000000000000000000000000000000001"},
      {ParseCorvantaValueNumber, "123456789012345678901234567890123456789012345678901234567890"},
      {ParseCorvantaValueFloat, "1.5"},
      {ParseCorvantaValueFloat, "1e+06"},
      {ParseCorvantaValueFloat, "-1.5e-05"},
      {ParseCorvantaValueFloat, "0.0001"},
      {ParseCorvantaValueFloat, "123456"},
      {ParseCorvantaValueFloat, "5e-324"},
      {ParseCorvantaValueFloat, "+Inf"},
      {ParseCorvantaValueFloat, "NaN"},
      {ParseCorvantaValueDateInteger, "2024-02-29"},
      {ParseCorvantaValueDateInteger, "0001-01-01"},
      {ParseCorvantaValueDateInteger, "9999-12-31"},
      {ParseCorvantaValuePeriodDate, "1900-01-01,2024-02-29"},
      {ParseCorvantaValuePeriodTime, "12:00:00,13:00:00"},
      {ParseCorvantaValuePeriodTime, "12:00:00.123456,13:00:00.000001"},
      {ParseCorvantaValuePeriodTimeWithTimeZone, "12:00:00-00:30,13:00:00+14:00"},
      {ParseCorvantaValuePeriodTimeWithTimeZone, "00:00:00.000000-12:00,23:59:59.999999+00:00"},
      {ParseCorvantaValuePeriodTimestamp, "2024-01-01 00:00:00.000000,2024-12-31 23:59:59.999999"},
      {ParseCorvantaValuePeriodTimestamp, "1899-12-31 12:00:00,1900-01-01 12:00:00"},
      {ParseCorvantaValuePeriodTimestampWithTimeZone, "2024-01-01 00:00:00-00:30,2024-12-31 23:59:59+05:45"},
  };
  for (const auto& c : aCases) {
    CorvantaValue v = c.fn(c.sText);
    // The input is printed on failure because this loop sets no SCOPED_TRACE.
    ASSERT_FALSE(v.Err()) << c.sText << ": " << v.Err().text();
    EXPECT_EQ(v.String(), c.sText);
  }
}

// The casts choose the kind under test, since a bare 1 is an int whatever width is meant. The
// names are compared exactly, so renaming a kind means changing this list.
TEST(HostValueKinds, Names) {
  EXPECT_EQ(hostKindName(HostValue()), "null");
  EXPECT_EQ(hostKindName(HostValue(true)), "bool");
  EXPECT_EQ(hostKindName(HostValue(int8_t(1))), "int8");
  EXPECT_EQ(hostKindName(HostValue(int16_t(1))), "int16");
  EXPECT_EQ(hostKindName(HostValue(int32_t(1))), "int32");
  EXPECT_EQ(hostKindName(HostValue(int64_t(1))), "int64");
  EXPECT_EQ(hostKindName(HostValue(uint64_t(1))), "uint64");
  EXPECT_EQ(hostKindName(HostValue(1.5)), "float64");
  EXPECT_EQ(hostKindName(HostValue(std::string("x"))), "string");
  EXPECT_EQ(hostKindName(HostValue(plat::Bytes{1})), "byte array");
  EXPECT_EQ(hostKindName(HostValue(HostTime{})), "time");
  // A host value can also carry a whole typed value, which reports its class name rather than the
  // kind of its content.
  EXPECT_EQ(hostKindName(HostValue(NewCorvantaValueVarchar("x"))), "CorvantaValue");
}

}  // namespace
}  // namespace corvantasql
