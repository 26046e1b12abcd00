// The escape function corvanta_parameter: declared types and its errors.
#include "corvantasql/value/param_typing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantasql/session/connection.h"
#include "corvantasql/value/corvanta_value.h"
#include "escape_fixture.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::firstLine;

// Calls corvantaParameter directly, without the translator. The connection supplies the session
// number 42 that the expected messages show and the log setting that turns the trace line on.
class ParamTyping : public ::testing::Test {
 protected:
  corvantaConnection m_con;
  void SetUp() override { m_con.m_uSessionNumber = 42; }

  // For types that must be accepted. A refusal is recorded as a failure but does not stop the
  // test, which then goes on to compare the metadata of a failed result.
  escParamDataTypeMetadata declare(std::string_view sType) {
    plat::Result<ParameterDeclaration> r = corvantaParameter(m_con, "1", sType);
    EXPECT_FALSE(r.err) << sType << ": " << r.err.text();
    return r.value.metadata;
  }
  // The counterpart of declare: the call must fail, and the whole error text comes back, causes
  // included. That is why the callers cut it with firstLine before an exact comparison.
  std::string refusal(std::string_view sIndex, std::string_view sType) {
    plat::Result<ParameterDeclaration> r = corvantaParameter(m_con, sIndex, sType);
    EXPECT_TRUE(r.err) << sType;
    return r.err.text();
  }
};

// The message shows the type without its number groups but otherwise as written: CLOB(1000)
// becomes CLOB, while lower case and the double blank in TIMESTAMP  WITH TIME ZONE stay. Both of
// these also keep a type from being recognised.
TEST_F(ParamTyping, InvalidDataTypes) {
  const std::string sSuffix = " for escape function CORVANTA_PARAMETER";
  const std::string sPrefix = "[Version 17.20.29] [Session 42] [Corvanta SQL Driver] ";
  struct Case {
    const char* sType;
    const char* sShown;
  } aCases[] = {
      {"varchar(10)", "varchar"},
      {"DATE", "DATE"},
      {"BLOB", "BLOB"},
      {"CLOB(1000)", "CLOB"},
      {"REAL", "REAL"},
      {"DOUBLE PRECISION", "DOUBLE PRECISION"},
      {"VARCHAR(10) CHARACTER SET UNICODE", "VARCHAR CHARACTER SET UNICODE"},
      {"TIMESTAMP  WITH TIME ZONE", "TIMESTAMP  WITH TIME ZONE"},
      {"", ""},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(firstLine(refusal("7", c.sType)),
              sPrefix + "Invalid data type '" + c.sShown + "' (parameter index 7)" + sSuffix);
  }
}

// Here the message shows the type with its numbers, since they are the reason for the refusal.
// Precision and scale end at 255, and the byte count at 18446744073709551615, the largest unsigned
// 64-bit value.
TEST_F(ParamTyping, NumbersTooLargeForTheirFieldAreRefused) {
  const std::string sSuffix = " for escape function CORVANTA_PARAMETER";
  for (const char* s : {"DECIMAL(300,2)", "DECIMAL(18,256)", "TIME(256)", "CHAR(18446744073709551616)"}) {
    EXPECT_EQ(firstLine(refusal("1", s)), std::string("[Version 17.20.29] [Session 42] [Corvanta SQL Driver] ") +
                                              "Invalid data type '" + s + "' (parameter index 1)" + sSuffix);
  }
  // The largest values that fit are kept.
  EXPECT_EQ(declare("DECIMAL(255,255)"), (escParamDataTypeMetadata{484, 0, 0, 255, 255}));
  EXPECT_EQ(declare("CHAR(18446744073709551615)").m_uByteCount, 18446744073709551615ull);
  // Numbers a type does not keep are not judged.
  EXPECT_EQ(declare("NUMBER(99999,2)"), (escParamDataTypeMetadata{604, 0, 0, 0, 0}));
}

// An index is any signed 64-bit number in decimal, with an optional sign. Zero and negative ones
// are accepted at this level.
TEST_F(ParamTyping, Index) {
  plat::Result<ParameterDeclaration> r = corvantaParameter(m_con, "0", "INTEGER");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.nIndex, 0);
  r = corvantaParameter(m_con, "-3", "INTEGER");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.nIndex, -3);
  r = corvantaParameter(m_con, "+12", "INTEGER");
  EXPECT_EQ(r.value.nIndex, 12);
  r = corvantaParameter(m_con, "-9223372036854775808", "INTEGER");
  EXPECT_EQ(r.value.nIndex, INT64_MIN);

  // 9223372036854775808 is one more than the largest signed 64-bit value. The empty index leaves
  // two blanks in a row in the message.
  for (const char* s : {"x", "", "1.0", " 1", "9223372036854775808", "--1", "+"}) {
    std::string sErr = refusal(s, "INTEGER");
    EXPECT_EQ(firstLine(sErr), std::string("[Version 17.20.29] [Session 42] [Corvanta SQL Driver] Invalid parameter "
                                           "index ") + s + " for escape function CORVANTA_PARAMETER");
    // The parser's own error follows on a later line as the cause.
    EXPECT_NE(sErr.find("\nCaused by parsing"), std::string::npos) << sErr;
  }
  // The index is judged before the type.
  EXPECT_NE(refusal("x", "BLOB").find("Invalid parameter index x"), std::string::npos);
}

// The trace line goes to standard output, so the test captures it once with logging on and once
// with it off.
TEST_F(ParamTyping, DeclaresAndLogsTheParsedType) {
  m_con.m_params.M_uLog = 2;
  ::testing::internal::CaptureStdout();
  plat::Result<ParameterDeclaration> r = corvantaParameter(m_con, "3", "DECIMAL(18, 2)");
  // The capture is ended before the first ASSERT; a test that returned early would otherwise leave
  // standard output captured.
  std::string sOut = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.nIndex, 3);
  EXPECT_EQ(r.value.metadata, (escParamDataTypeMetadata{484, 0, 0, 18, 2}));
  EXPECT_THAT(sOut, ::testing::HasSubstr("processEscapeBlock: fn corvanta_parameter sDataType=DECIMAL uPrecision=18 "
                                         "uScale=2 uIntervalDigits=0 uByteCount=0"));
  // The same call with the log setting at 0 must print nothing at all.
  m_con.m_params.M_uLog = 0;
  ::testing::internal::CaptureStdout();
  (void)corvantaParameter(m_con, "3", "DECIMAL(18, 2)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Through the translator: declarations land in the rows object, the clause
// is replaced by nothing, and a later declaration of a number replaces it.
class ParamEscapeInRequest : public ::testing::Test, public escape_test::EscapeFixture {};

// Parameter 1 is declared twice, so three clauses leave two entries, and the later VARCHAR(10)
// wins with byte count 10. For parameter 2 the 4 of DAY(4) lands in the digits and the 3 of
// SECOND(3) in the scale.
TEST_F(ParamEscapeInRequest, DeclarationsFillTheRowsMap) {
  Error err = translate(
      "{fn corvanta_parameter(1, DECIMAL(18,2))}{fn corvanta_parameter(2, INTERVAL DAY(4) TO SECOND(3))}"
      "{fn corvanta_parameter(1, VARCHAR(10))}INSERT INTO t VALUES (?, ?)");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(rows.m_sNativeSQL, "INSERT INTO t VALUES (?, ?)");
  ASSERT_EQ(rows.m_mapParameterDataTypes.size(), 2u);
  EXPECT_EQ(rows.m_mapParameterDataTypes[1], (escParamDataTypeMetadata{448, 0, 10, 0, 0}));
  EXPECT_EQ(rows.m_mapParameterDataTypes[2], (escParamDataTypeMetadata{800, 4, 0, 0, 3}));
}

TEST_F(ParamEscapeInRequest, ErrorsEndTheTranslation) {
  Error err = translate("{fn corvanta_parameter(x, INTEGER)}SELECT ?");
  ASSERT_TRUE(err);
  // The bracket in front pins the message to the end of the prefix, so nothing may stand between
  // the two.
  EXPECT_THAT(firstLine(err.text()), ::testing::EndsWith(
                                         "] Invalid parameter index x for escape function CORVANTA_PARAMETER"));
  // The second translation gets a new rows object, so the empty map checked at the end speaks for
  // the refused DATE alone.
  newRows();
  err = translate("{fn corvanta_parameter(1, DATE)}SELECT ?");
  ASSERT_TRUE(err);
  EXPECT_THAT(firstLine(err.text()),
              ::testing::EndsWith("] Invalid data type 'DATE' (parameter index 1) for escape function CORVANTA_PARAMETER"));
  EXPECT_TRUE(rows.m_mapParameterDataTypes.empty());
}

}  // namespace
}  // namespace corvantasql
