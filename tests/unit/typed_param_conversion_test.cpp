// Typed-parameter conversion: host values checked against declared types
// and converted to their wire forms.
#include "corvantasql/value/typed_param_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "corvantasql/session/connection.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::firstLine;
using testutil::hexBytes;
using testutil::hexOf;

// A request that keeps what it is asked to defer.
class FakeRequest : public TypedParamRequest {
 public:
  // TraceLines sets M_uLog through this connection, so it must stay the same object that
  // connection() returns.
  corvantaConnection m_con;
  // Payloads in the order they were registered. They stay here across conversions within one test,
  // which lets a test count them and check that a null added none.
  std::vector<plat::Bytes> m_aLobs;

  const corvantaConnection& connection() const override { return m_con; }
  std::string traceText() const override { return "rows#7"; }
  // The handle is the list size after the push, so numbering starts at 1: the first payload gets 1
  // and the second gets 2. DatasetsAreDeferred finds these numbers in the converted values.
  int32_t registerDeferredLob(plat::Bytes aby) override {
    m_aLobs.push_back(std::move(aby));
    return int32_t(m_aLobs.size());
  }
};

// Builds a declaration from positional arguments, where unused ones stay 0. Byte count comes
// before precision and scale, so decl(484, 0, 5, 2) means precision 5 and scale 2, and decl(800,
// 0, 0, 6, 2) means scale 6 with 2 interval digits.
escParamDataTypeMetadata decl(uint16_t uCode, uint64_t uByteCount = 0, uint8_t uPrecision = 0, uint8_t uScale = 0,
                              uint16_t uDigits = 0) {
  escParamDataTypeMetadata m;
  m.m_uCookedDataType = uCode;
  m.m_uByteCount = uByteCount;
  m.m_uPrecision = uPrecision;
  m.m_uScale = uScale;
  m.m_uIntervalDigits = uDigits;
  return m;
}

HostValue text(const char* s) { return HostValue(std::string(s)); }

// GoogleTest builds a new fixture for each test, so the handles start again at 1 and the server
// data type starts at 0.
class TypedParams : public ::testing::Test {
 protected:
  FakeRequest m_rows;
  // Written by convertMappedValue. Ordinary types leave it at 0, while the dataset types 512 and
  // 516 set it to 513 and 517.
  uint16_t m_uServerDataType = 0;

  // Returns the first line of the message, so text on later lines does not affect the match. It
  // uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  std::string refusal(int64_t nParam, uint16_t uCode, const HostValue& v) {
    Error err = validateMappedValue(m_rows, nParam, uCode, v);
    EXPECT_TRUE(err) << uCode;
    return firstLine(err.text());
  }
  void accepted(uint16_t uCode, const HostValue& v) {
    Error err = validateMappedValue(m_rows, 1, uCode, v);
    EXPECT_FALSE(err) << uCode << ": " << err.text();
  }
  // Runs the kind and range check before converting. A failed check is recorded but does not stop
  // the conversion, so a test still gets a value to look at.
  CorvantaValue convert(const escParamDataTypeMetadata& d, const HostValue& v) {
    EXPECT_FALSE(validateMappedValue(m_rows, 1, d.m_uCookedDataType, v)) << d.m_uCookedDataType;
    return convertMappedValue(m_rows, d, m_uServerDataType, v);
  }
};

TEST_F(TypedParams, KindCheck) {
  // A null is refused for a locator, unlike the other kinds below. EndsWith skips the start of the
  // message and pins the rest, including the comma after the parameter number, which the string
  // types and DECIMAL do not have.
  EXPECT_THAT(refusal(1, 408, HostValue()), EndsWith("] Parameter 1, locator value must be a byte array not null"));
  EXPECT_THAT(refusal(4, 884, text("x")), EndsWith("] Parameter 4, locator value must be a byte array not string"));
  EXPECT_THAT(refusal(2, 448, HostValue(int64_t(5))), EndsWith("] Parameter 2 VARCHAR value must be string not int64"));
  EXPECT_THAT(refusal(2, 484, HostValue(1.5)), EndsWith("] Parameter 2 DECIMAL value must be string not float64"));
  EXPECT_THAT(refusal(3, 496, text("5")),
              EndsWith("] Parameter 3, INTEGER value must be a 64-bit signed integer not string"));
  // The kind must match exactly: an int32 is refused for BIGINT although widening it would lose
  // nothing.
  EXPECT_THAT(refusal(3, 600, HostValue(int32_t(5))),
              EndsWith("] Parameter 3, BIGINT value must be a 64-bit signed integer not int32"));
  EXPECT_THAT(refusal(9, 688, text("ab")), EndsWith("] Parameter 9, VARBYTE value must be a byte array not string"));
  EXPECT_THAT(refusal(9, 512, HostValue(true)),
              EndsWith("] Parameter 9, DATASET STORAGE FORMAT AVRO value must be a byte array not bool"));
  // A value that is already in the driver's own CHAR form is refused as well, since these codes
  // take a host string or null.
  EXPECT_THAT(refusal(1, 452, HostValue(NewCorvantaValueChar("x"))),
              EndsWith("] Parameter 1 CHAR value must be string not CorvantaValue"));
  EXPECT_THAT(refusal(1, 452, HostValue(NewCorvantaValueChar("x"))), HasSubstr("[Corvanta SQL Driver]"));

  // The check looks at the kind and not at the content, so "anything" passes even for the date
  // code 752. Text that cannot be parsed is reported later, by convertMappedValue.
  for (uint16_t u : {448, 452, 456, 480, 484, 516, 604, 748, 752, 760, 764, 768, 772, 776, 800, 824, 832, 836, 840, 844,
                     848, 852, 880}) {
    accepted(u, HostValue());
    accepted(u, text("anything"));
  }
  for (uint16_t u : {496, 500, 600, 756}) {
    accepted(u, HostValue());
    accepted(u, HostValue(int64_t(1)));
  }
  // The first four codes are locators and are therefore missing from the null loop that follows.
  for (uint16_t u : {408, 424, 860, 884, 512, 688, 692, 696}) accepted(u, HostValue(plat::Bytes{1, 2}));
  for (uint16_t u : {512, 688, 692, 696}) accepted(u, HostValue());
  // Codes the escape function never declares take anything.
  accepted(400, HostValue(1.5));
  accepted(828, HostValue(true));
}

TEST_F(TypedParams, IntegerRanges) {
  // Both ends of a range are included. The refusals below use the nearest value outside it, such
  // as 32768 for SMALLINT and -129 for BYTEINT.
  accepted(500, HostValue(int64_t(-32768)));
  accepted(500, HostValue(int64_t(32767)));
  accepted(756, HostValue(int64_t(-128)));
  accepted(496, HostValue(int64_t(2147483647)));
  // The host kind is itself 64 bits wide, so even the lowest int64 fits BIGINT.
  accepted(600, HostValue(int64_t(INT64_MIN)));
  EXPECT_THAT(refusal(2, 500, HostValue(int64_t(32768))),
              EndsWith("] Parameter 2, SMALLINT value 32768 is out of range -32768 to 32767"));
  EXPECT_THAT(refusal(2, 756, HostValue(int64_t(-129))),
              EndsWith("] Parameter 2, BYTEINT value -129 is out of range -128 to 127"));
  EXPECT_THAT(refusal(5, 496, HostValue(int64_t(2147483648))),
              EndsWith("] Parameter 5, INTEGER value 2147483648 is out of range -2147483648 to 2147483647"));
}

TEST_F(TypedParams, ConvertsToWireForms) {
  // For CHAR, the byte count pads but does not cut: with 5 declared, "ab" gains three 0x20 octets
  // and "abcdefg" keeps its first five, while a count of 0 leaves the text as it is. For code 692,
  // short values gain zero octets and longer ones stay whole.
  struct Case {
    escParamDataTypeMetadata d;
    HostValue v;
    uint16_t uCode;
    // Nonzero just for DECIMAL. The declared scale is a minimum: "1.5" at scale 2 becomes 150, or
    // 0x96, but "1.2345" raises the scale to 4 and becomes 12345, or 0x3039. Precision 5 takes 4
    // octets here and precision 18 takes 8.
    uint8_t uScale;
    // Numbers are big-endian. For 604, "1200" is 12 times 10 to the power 2, sent as FF FE (-2)
    // and 0C. The date 1900-01-01 is 0*10000 + 1*100 + 1 = 101, or 0x65. In 840, the zone hour is
    // 0x11 for +01:00 and 0x01 for -01:00, so 16 marks a zone that is not negative.
    const char* sHex;
  } aCases[] = {
      {decl(448), text("ab"), 448, 0, "61 62"},
      {decl(452, 5), text("ab"), 452, 0, "61 62 20 20 20"},
      {decl(452, 5), text("abcdefg"), 452, 0, "61 62 63 64 65"},
      {decl(452, 0), text("abcdefg"), 452, 0, "61 62 63 64 65 66 67"},
      {decl(456), text("ab"), 456, 0, "61 62"},
      {decl(480), text("1.5"), 480, 0, "3F F8 00 00 00 00 00 00"},
      {decl(484, 0, 5, 2), text("1.5"), 484, 2, "00 00 00 96"},
      {decl(484, 0, 5, 2), text("1.2345"), 484, 4, "00 00 30 39"},
      {decl(484, 0, 18, 2), text("-1"), 484, 2, "FF FF FF FF FF FF FF 9C"},
      {decl(484, 0, 18, 0), text("7"), 484, 0, "00 00 00 00 00 00 00 07"},
      {decl(496), HostValue(int64_t(7)), 496, 0, "00 00 00 07"},
      {decl(500), HostValue(int64_t(-2)), 500, 0, "FF FE"},
      {decl(756), HostValue(int64_t(-1)), 756, 0, "FF"},
      {decl(600), HostValue(int64_t(0x0102030405060708)), 600, 0, "01 02 03 04 05 06 07 08"},
      {decl(604), text("1200"), 604, 0, "FF FE 0C"},
      {decl(688), HostValue(plat::Bytes{1, 2}), 688, 0, "01 02"},
      {decl(696), HostValue(plat::Bytes{1, 2}), 696, 0, "01 02"},
      {decl(692, 4), HostValue(plat::Bytes{1, 2}), 692, 0, "01 02 00 00"},
      {decl(692, 4), HostValue(plat::Bytes{1, 2, 3, 4, 5}), 692, 0, "01 02 03 04 05"},
      {decl(748), text("not checked"), 748, 0, "6E 6F 74 20 63 68 65 63 6B 65 64"},
      {decl(752), text("1900-01-01"), 752, 0, "00 00 00 65"},
      {decl(760, 0, 0, 3), text("12:00"), 760, 0, "31 32 3A 30 30"},
      {decl(772, 0, 0, 6), text("x"), 772, 0, "78"},
      {decl(800, 0, 0, 6, 2), text("1 02:03:04"), 800, 0, "31 20 30 32 3A 30 33 3A 30 34"},
      {decl(832), text("1900-01-01,1900-01-02"), 832, 0, "00 00 00 65 00 00 00 66"},
      {decl(836, 0, 0, 6), text("00:00:01,00:00:02"), 836, 0, "00 0F 42 40 00 00 00 1E 84 80 00 00"},
      {decl(840, 0, 0, 0), text("00:00:00+01:00,00:00:00-01:00"), 840, 0,
       "00 00 00 00 00 00 11 00 00 00 00 00 00 00 01 00"},
      {decl(844, 0, 0, 0), text("1900-01-01 00:00:00,1900-01-01 00:00:00"), 844, 0,
       "00 00 00 00 07 6C 01 01 00 00 00 00 00 00 07 6C 01 01 00 00"},
      {decl(848, 0, 0, 0), text("1900-01-01 00:00:00+00:00,1900-01-01 00:00:00+00:00"), 848, 0,
       "00 00 00 00 07 6C 01 01 00 00 10 00 00 00 00 00 07 6C 01 01 00 00 10 00"},
      {decl(852), text("<a/>"), 852, 0, "3C 61 2F 3E"},
      {decl(880), text("{}"), 880, 0, "7B 7D"},
      {decl(408), HostValue(plat::Bytes{9}), 408, 0, "09"},
      {decl(424), HostValue(plat::Bytes{9}), 424, 0, "09"},
      {decl(860), HostValue(plat::Bytes{9}), 860, 0, "09"},
      {decl(884), HostValue(plat::Bytes{9}), 884, 0, "09"},
  };
  for (const auto& c : aCases) {
    CorvantaValue v = convert(c.d, c.v);
    SCOPED_TRACE(plat::toText(c.d));
    ASSERT_FALSE(v.Err()) << v.Err().text();
    EXPECT_TRUE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), c.uCode);
    EXPECT_EQ(v.m_uScale, c.uScale);
    // A value that is present is measured by its octets, so this field stays 0 even for the padded
    // CHAR cases.
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_EQ(hexOf(v.m_abyValue), hexOf(hexBytes(c.sHex)));
  }
  // Checked after the loop, so none of the cases may have set a server type or deferred a payload.
  EXPECT_EQ(m_uServerDataType, 0);
  EXPECT_TRUE(m_rows.m_aLobs.empty());
}

TEST_F(TypedParams, NullsBecomeTypedNulls) {
  struct Case {
    escParamDataTypeMetadata d;
    // The width a null reports. Text forms follow from scale and digits: 760 at scale 3 gives 8 +
    // 1 + 3 = 12, and 800 with 2 digits and scale 6 gives 1 + 2 + 9 + 7 = 19. DECIMAL gives 4 for
    // precision 5 and 16 for precision 19.
    uint64_t uByteCount;
    // Codes 760, 764 and 772 report 0 despite a declared scale, which already shows in their byte
    // count. DECIMAL, 800, 824 and the period codes 836 to 848 keep theirs.
    uint8_t uScale;
  } aCases[] = {
      {decl(448), 0, 0},        {decl(452, 5), 5, 0},           {decl(456), 0, 0},
      {decl(480), 8, 0},        {decl(484, 0, 5, 2), 4, 2},     {decl(484, 0, 19, 0), 16, 0},
      {decl(496), 4, 0},        {decl(500), 2, 0},              {decl(756), 1, 0},
      {decl(600), 8, 0},        {decl(604), 0, 0},              {decl(688), 0, 0},
      {decl(692, 4), 4, 0},     {decl(696), 0, 0},              {decl(748), 10, 0},
      {decl(752), 4, 0},        {decl(760, 0, 0, 3), 12, 0},    {decl(764, 0, 0, 6), 26, 0},
      {decl(768, 0, 0, 0), 14, 0}, {decl(772, 0, 0, 6), 32, 0}, {decl(800, 0, 0, 6, 2), 19, 6},
      {decl(776, 0, 0, 0, 4), 5, 0}, {decl(824, 0, 0, 6, 2), 10, 6}, {decl(832), 8, 0},
      {decl(836, 0, 0, 6), 12, 6}, {decl(840, 0, 0, 6), 16, 6},  {decl(844, 0, 0, 6), 0, 6},
      {decl(848, 0, 0, 3), 0, 3}, {decl(852), 0, 0},            {decl(880), 0, 0},
  };
  for (const auto& c : aCases) {
    CorvantaValue v = convert(c.d, HostValue());
    SCOPED_TRACE(plat::toText(c.d));
    // A failed conversion is not Valid() either, so a typed null is recognised by the absence of
    // an error as well.
    EXPECT_FALSE(v.Err());
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), c.d.m_uCookedDataType);
    EXPECT_EQ(v.ByteCount(), c.uByteCount);
    EXPECT_EQ(v.m_uScale, c.uScale);
  }
}

TEST_F(TypedParams, DatasetsAreDeferred) {
  // The text itself goes to the request, and the value holds the 4-octet handle under another type
  // code, 420 for 516 and 404 for 512.
  CorvantaValue v = convert(decl(516, 1000), text("a,b\n1,2\n"));
  EXPECT_EQ(m_uServerDataType, 517);
  EXPECT_EQ(v.CookedDataType(), 420);
  EXPECT_EQ(hexOf(v.m_abyValue), "00 00 00 01");
  ASSERT_EQ(m_rows.m_aLobs.size(), 1u);
  EXPECT_EQ(plat::asText(m_rows.m_aLobs[0]), "a,b\n1,2\n");

  // Reset so that the next check proves the null conversion sets the server type by itself.
  m_uServerDataType = 0;
  CorvantaValue n = convert(decl(516), HostValue());
  EXPECT_EQ(m_uServerDataType, 517);
  EXPECT_FALSE(n.Valid());
  EXPECT_EQ(n.CookedDataType(), 420);
  EXPECT_EQ(n.ByteCount(), 4u);

  CorvantaValue a = convert(decl(512), HostValue(plat::Bytes{0xAB}));
  EXPECT_EQ(m_uServerDataType, 513);
  EXPECT_EQ(a.CookedDataType(), 404);
  // Handle 2 directly follows handle 1, so the null in between registered nothing.
  EXPECT_EQ(hexOf(a.m_abyValue), "00 00 00 02");
  m_uServerDataType = 0;
  CorvantaValue an = convert(decl(512), HostValue());
  EXPECT_EQ(m_uServerDataType, 513);
  EXPECT_EQ(an.CookedDataType(), 404);
  EXPECT_EQ(an.ByteCount(), 4u);
  EXPECT_EQ(m_rows.m_aLobs.size(), 2u);
}

// Each text passes the kind check inside convert(), so the error has to come from the conversion
// and travels in the returned value. The last row shows that the part after the comma is not
// trimmed: its leading space appears in the message.
TEST_F(TypedParams, TextsThatDoNotParseCarryTheError) {
  struct Case {
    escParamDataTypeMetadata d;
    const char* sText;
    const char* sMessage;
  } aCases[] = {
      {decl(484, 0, 5, 2), "1.2.3", "Value must contain one decimal point at most: 1.2.3"},
      {decl(604), "x", "Invalid decimal value x"},
      {decl(480), "1e400", "parsing float \"1e400\": value out of range"},
      {decl(752), "2023-02-29", "Invalid date value 2023-02-29"},
      {decl(832), "2024-01-01", "Period value must contain one comma: 2024-01-01"},
      {decl(836, 0, 0, 6), "12:00:00, 13:00:00", "Invalid time value  13:00:00"},
  };
  for (const auto& c : aCases) {
    CorvantaValue v = convert(c.d, text(c.sText));
    ASSERT_TRUE(v.Err()) << c.sText;
    EXPECT_EQ(firstLine(v.Err().text()), c.sMessage);
    EXPECT_FALSE(v.Valid());
  }
  // 37 integer digits rescaled to 2 decimals are 39 digits.
  std::string s37(37, '9');
  // The text alone would fit precision 38. Applying scale 2 needs 37 + 2 = 39 digits, so the
  // conversion fails instead of dropping decimals.
  CorvantaValue v = convert(decl(484, 0, 38, 2), HostValue(s37));
  ASSERT_TRUE(v.Err());
  EXPECT_EQ(firstLine(v.Err().text()), "Desired scale 2 is too large for decimal value " + s37);
}

TEST_F(TypedParams, OverlongCharAndByteDeclarationsRefused) {
  CorvantaValue v = convert(decl(452, 70000), text("ab"));
  ASSERT_TRUE(v.Err());
  EXPECT_EQ(firstLine(v.Err().text()), "Declared byte count 70000 of data type CHAR exceeds 65535 bytes");
  // The limit applies to a null too. The low 32 bits of 2^40 are zero, so a count narrowed to 32
  // bits before the comparison would slip through as 0.
  CorvantaValue n = convert(decl(692, uint64_t(1) << 40), HostValue());
  ASSERT_TRUE(n.Err());
  // 65535 itself is still allowed.
  EXPECT_FALSE(convert(decl(452, 65535), text("ab")).Err());
}

TEST_F(TypedParams, TraceLines) {
  // The capture has to start before the traced calls, because the trace goes to standard output.
  m_rows.m_con.m_params.M_uLog = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(validateMappedValue(m_rows, 1, 452, text("ab")));
  CorvantaValue v = convertMappedValue(m_rows, decl(452, 3), m_uServerDataType, text("ab"));
  std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(sOut, HasSubstr("> enter validateMappedValue rows#7"));
  EXPECT_THAT(sOut, HasSubstr("< leave validateMappedValue rows#7"));
  // The 3 in the braces is the declared byte count from decl(452, 3).
  EXPECT_THAT(sOut, HasSubstr("> enter convertMappedValue rows#7 {452 0 3 0 0}"));
  EXPECT_THAT(sOut, HasSubstr("< leave convertMappedValue rows#7 452"));

  // The setting is changed on the same connection, so this also shows that it is read again on a
  // later call.
  m_rows.m_con.m_params.M_uLog = 0;
  ::testing::internal::CaptureStdout();
  (void)validateMappedValue(m_rows, 1, 452, text("ab"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace corvantasql
