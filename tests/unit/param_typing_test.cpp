// The parameter typing parser: type texts to declared types.
#include "corvantasql/value/param_typing.h"

#include <gtest/gtest.h>

#include "corvantasql/value/corvanta_value.h"
#include "platform/format.h"

namespace corvantasql {
namespace {

// Runs both steps, parsing the text and then looking up its declared type. A type that is refused
// is recorded as a failure, and m is returned all the same, so the caller's comparison still runs.
escParamDataTypeMetadata declared(std::string_view sType) {
  escParamDataTypeMetadata m;
  EXPECT_TRUE(escParamDeclaredType(parseEscapeParameterMetadata(sType), m)) << sType;
  return m;
}

// Covers which numbers of a type are kept and what stands in for missing ones. An interval without
// leading digits gets 2, and a time, timestamp or seconds part without a fraction gets 6, so TIME
// and TIME(0) differ. In INTERVAL SECOND(3) the lone number is the leading digits and the scale
// stays 6. NUMBER drops its numbers.
TEST(ParamTypingParser, DeclaredRecords) {
  struct Case {
    const char* sType;
    escParamDataTypeMetadata m;  // code, digits, byte count, precision, scale
  } aCases[] = {
      {"VARCHAR(100)", {448, 0, 100, 0, 0}},
      {"VARCHAR", {448, 0, 0, 0, 0}},
      {"CHAR(5)", {452, 0, 5, 0, 0}},
      {"BYTE(4)", {692, 0, 4, 0, 0}},
      {"VARBYTE(64000)", {688, 0, 64000, 0, 0}},
      {"JSON(16776192)", {880, 0, 16776192, 0, 0}},
      {"XML", {852, 0, 0, 0, 0}},
      {"DATASET STORAGE FORMAT CSV(1000)", {516, 0, 1000, 0, 0}},
      {"DATASET STORAGE FORMAT AVRO", {512, 0, 0, 0, 0}},
      {"DECIMAL(18,2)", {484, 0, 0, 18, 2}},
      {"DECIMAL(18, 2)", {484, 0, 0, 18, 2}},
      {"DECIMAL (5)", {484, 0, 0, 5, 0}},
      {"DECIMAL", {484, 0, 0, 0, 0}},
      {"NUMBER(10,2)", {604, 0, 0, 0, 0}},
      {"NUMBER", {604, 0, 0, 0, 0}},
      {"FLOAT", {480, 0, 0, 0, 0}},
      {"BIGINT", {600, 0, 0, 0, 0}},
      {"INTEGER", {496, 0, 0, 0, 0}},
      {"SMALLINT", {500, 0, 0, 0, 0}},
      {"BYTEINT", {756, 0, 0, 0, 0}},
      {"DATE ANSI", {748, 0, 0, 0, 0}},
      {"DATE INTEGER", {752, 0, 0, 0, 0}},
      {"TIME", {760, 0, 0, 0, 6}},
      {"TIME(0)", {760, 0, 0, 0, 0}},
      {"TIMESTAMP", {764, 0, 0, 0, 6}},
      {"TIMESTAMP(3) WITH TIME ZONE", {772, 0, 0, 0, 3}},
      {"TIME(2) WITH TIME ZONE", {768, 0, 0, 0, 2}},
      {"PERIOD(DATE)", {832, 0, 0, 0, 0}},
      {"PERIOD(TIME(4))", {836, 0, 0, 0, 4}},
      {"PERIOD (TIMESTAMP(6) WITH TIME ZONE)", {848, 0, 0, 0, 6}},
      {"PERIOD(TIMESTAMP)", {844, 0, 0, 0, 6}},
      {"PERIOD(TIME WITH TIME ZONE)", {840, 0, 0, 0, 6}},
      {"LONG VARCHAR", {456, 0, 0, 0, 0}},
      {"LONG VARBYTE", {696, 0, 0, 0, 0}},
      {"INTERVAL DAY(4) TO SECOND(3)", {800, 4, 0, 0, 3}},
      {"INTERVAL DAY TO SECOND", {800, 2, 0, 0, 6}},
      {"INTERVAL HOUR(1) TO SECOND", {812, 1, 0, 0, 6}},
      {"INTERVAL MINUTE TO SECOND(0)", {820, 2, 0, 0, 0}},
      {"INTERVAL SECOND(4,3)", {824, 4, 0, 0, 3}},
      {"INTERVAL SECOND(3)", {824, 3, 0, 0, 6}},
      {"INTERVAL SECOND", {824, 2, 0, 0, 6}},
      {"INTERVAL YEAR(4)", {776, 4, 0, 0, 0}},
      {"INTERVAL YEAR (3) TO MONTH", {780, 3, 0, 0, 0}},
      {"INTERVAL MONTH", {784, 2, 0, 0, 0}},
      {"INTERVAL DAY(9)", {788, 2, 0, 0, 0}},  // only digits 0 to 4 are read
      {"INTERVAL DAY TO HOUR", {792, 2, 0, 0, 0}},
      {"INTERVAL DAY(1) TO MINUTE", {796, 1, 0, 0, 0}},
      {"INTERVAL HOUR(4)", {804, 4, 0, 0, 0}},
      {"INTERVAL HOUR TO MINUTE", {808, 2, 0, 0, 0}},
      {"INTERVAL MINUTE(3)", {816, 3, 0, 0, 0}},
      {"CLOB AS LOCATOR", {424, 0, 0, 0, 0}},
      {"BLOB AS LOCATOR", {408, 0, 0, 0, 0}},
      {"XML AS LOCATOR", {860, 0, 0, 0, 0}},
      {"JSON AS LOCATOR", {884, 0, 0, 0, 0}},
      {"LOCATOR(BLOB)", {408, 0, 0, 0, 0}},
      {"LOCATOR(CLOB)", {424, 0, 0, 0, 0}},
      {"LOCATOR(XML)", {860, 0, 0, 0, 0}},
      {"LOCATOR(JSON)", {884, 0, 0, 0, 0}},
  };
  // The metadata is added in its trace form, so a failure shows the five numbers that came out.
  for (const auto& c : aCases) {
    escParamDataTypeMetadata m = declared(c.sType);
    EXPECT_EQ(m, c.m) << c.sType << " gave " << plat::toText(m);
  }
}

// Parsing itself reports nothing here; it is the lookup that turns these types down. DATE alone is
// refused although DATE ANSI and DATE INTEGER are known, and an extra blank or lower case is
// enough to miss a type.
TEST(ParamTypingParser, UndeclarableTypes) {
  escParamDataTypeMetadata m;
  for (const char* s : {"varchar(10)", "DATE", "BLOB", "CLOB(1000)", "REAL", "DOUBLE PRECISION", "",
                        "VARCHAR(10) CHARACTER SET UNICODE", "TIMESTAMP  WITH TIME ZONE"}) {
    EXPECT_FALSE(escParamDeclaredType(parseEscapeParameterMetadata(s), m)) << s;
  }
}

// The parser only sets a flag for a number beyond its field and leaves it to the caller to refuse
// the type. The limits are 255 for precision and scale and the unsigned 64-bit range for a byte
// count.
TEST(ParamTypingParser, NumbersThatDoNotFitAreFlagged) {
  for (const char* s : {"DECIMAL(300,2)", "DECIMAL(18,256)", "TIME(256)", "CHAR(18446744073709551616)"}) {
    EXPECT_FALSE(parseEscapeParameterMetadata(s).bNumbersFit) << s;
  }
  EXPECT_TRUE(parseEscapeParameterMetadata("DECIMAL(255,255)").bNumbersFit);
  EXPECT_TRUE(parseEscapeParameterMetadata("DECIMAL(18,2,99999)").bNumbersFit);  // a third run is ignored
  // One less than the refused CHAR length above, and it must arrive without loss.
  EXPECT_EQ(parseEscapeParameterMetadata("CHAR(18446744073709551615)").uByteCount, 18446744073709551615ull);
}

// The base type is the text with its number groups cut out, together with the blanks before them:
// VARCHAR(1) x (2) gives VARCHAR x. The parentheses of PERIOD hold a type, not numbers, so they
// stay, but the blank before them goes. The lookup of type codes depends on this exact form.
TEST(ParamTypingBaseType, SplitsGroupsAndPeriods) {
  EXPECT_EQ(parseEscapeParameterMetadata("INTERVAL DAY(4) TO SECOND(3)").sBaseType, "INTERVAL DAY TO SECOND");
  EXPECT_EQ(parseEscapeParameterMetadata("PERIOD (TIMESTAMP(6) WITH TIME ZONE)").sBaseType,
            "PERIOD(TIMESTAMP WITH TIME ZONE)");
  EXPECT_EQ(parseEscapeParameterMetadata("DECIMAL (18, 2)").sBaseType, "DECIMAL");
  EXPECT_EQ(parseEscapeParameterMetadata("VARCHAR(1) x (2)").sBaseType, "VARCHAR x");
  // The lookup compares case as well, and 0 stands for a type it does not know.
  EXPECT_EQ(escParamCookedDataType("INTERVAL SECOND"), 824);
  EXPECT_EQ(escParamCookedDataType("interval second"), 0);
}

// The order is that of the records above: type code, digits, byte count, precision, scale.
TEST(ParamTypingFormat, TraceText) {
  EXPECT_EQ(plat::toText(escParamDataTypeMetadata{484, 0, 0, 5, 2}), "{484 0 0 5 2}");
}

}  // namespace
}  // namespace corvantasql
