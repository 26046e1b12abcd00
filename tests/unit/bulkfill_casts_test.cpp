// The USING field types of a Bulkfill load, the row estimate and the text
// of the USING INSERT statement, against texts worked out by hand.
#include <gtest/gtest.h>

#include "corvantasql/bulk/bulkfill_casts.h"

namespace corvantasql {
namespace {

// Checks how a Bulkfill load turns column metadata and bind types into the field types of its
// USING clause. This helper builds the metadata that the tests pass in, with type code, byte
// count, precision, scale and name. castForBindType and castAsText give back an outcome, a type
// text and a byte count; the byte counts add up to the row estimate that is held against a limit,
// and the type texts go into the USING INSERT statement.
columnMetadata column(uint16_t uType, uint64_t uByteCount, uint8_t uPrecision = 0, uint8_t uScale = 0,
                      std::string sName = "c") {
  columnMetadata c;
  c.M_uCookedDataType = uType;
  c.M_uByteCount = uByteCount;
  c.M_uPrecision = uPrecision;
  c.M_uScale = uScale;
  c.M_sName = std::move(sName);
  return c;
}

struct castCase {
  const char* szWhat;
  columnMetadata col;
  uint16_t uBind;
  // The bound value's size, which need not match the column's: VARBYTE(10) bound with 3 bytes
  // still expects VARBYTE(10).
  uint64_t uBindBytes;
  typeCast::outcome eOutcome;
  const char* szCast;
  // What the field adds to a row. Variable-length types count two bytes more than their length, so
  // VARCHAR(5) is 7, while CHAR(26) is 26. It is 0 where there is no cast.
  uint64_t uBytes;
};

TEST(BulkfillCasts, CastTable) {
  using o = typeCast::outcome;
  // Text lengths follow from the metadata: DECIMAL(10,2) needs 10 digits, a sign and a point, 12
  // in all, and 11 with scale 0. A PERIOD takes both its ends plus 8, so TIMESTAMP(6) gives 2*26 +
  // 8 = 60 and DATE 2*10 + 8 = 28. VARCHAR(64000) is capped at 32000. An unsupported column type
  // is reported as such whatever it is bound as, not as a mismatch.
  const castCase aCases[] = {
      {"VARCHAR(64000) as VARCHAR", column(448, 64000), 448, 0, o::cast, "VARCHAR(32000)", 32002},
      {"CHAR(5) as VARCHAR", column(452, 5), 448, 5, o::cast, "VARCHAR(5)", 7},
      {"VARCHAR as INTEGER", column(448, 10), 496, 4, o::mismatch, "", 0},
      {"DECIMAL(10,2) as text", column(484, 8, 10, 2), 448, 0, o::cast, "VARCHAR(12)", 14},
      {"DECIMAL(10,0) as text", column(484, 8, 10, 0), 452, 0, o::cast, "VARCHAR(11)", 13},
      {"NUMBER(40,0) as text", column(604, 18, 40, 0), 448, 0, o::cast, "VARCHAR(131)", 133},
      {"BIGINT(19) as text", column(600, 8, 19, 0), 448, 0, o::cast, "VARCHAR(20)", 22},
      {"FLOAT as text", column(480, 8), 448, 0, o::cast, "VARCHAR(24)", 26},
      {"DECIMAL as DECIMAL", column(484, 8, 10, 2), 484, 8, o::mismatch, "", 0},
      {"DECIMAL as NUMBER", column(484, 8, 10, 2), 604, 18, o::cast, "NUMBER", 18},
      {"INTEGER as BIGINT", column(496, 4, 10), 600, 8, o::cast, "BIGINT", 8},
      {"INTEGER as VARBYTE", column(496, 4, 10), 688, 8, o::mismatch, "", 0},
      {"VARBYTE(10) as VARBYTE", column(688, 10), 688, 3, o::cast, "VARBYTE(10)", 12},
      {"BYTE(4) as text", column(692, 4), 448, 3, o::cast, "VARBYTE(4)", 6},
      {"DATE as character DATE", column(752, 4), 748, 10, o::cast, "CHAR(10)", 10},
      {"DATE as integer DATE", column(752, 4), 752, 4, o::cast, "DATE", 4},
      {"DATE as VARCHAR", column(748, 10), 448, 10, o::cast, "VARCHAR(10)", 12},
      {"DATE as INTEGER", column(752, 4), 496, 4, o::mismatch, "", 0},
      {"TIMESTAMP(6) as TIMESTAMP", column(764, 26, 0, 6), 764, 26, o::cast, "CHAR(26)", 26},
      {"TIMESTAMP(6) as VARCHAR", column(764, 26, 0, 6), 448, 26, o::cast, "VARCHAR(26)", 28},
      {"INTERVAL SECOND as TIME", column(824, 9), 760, 8, o::mismatch, "", 0},
      {"PERIOD(TIMESTAMP(6)) as VARCHAR", column(844, 24, 0, 6), 448, 60, o::cast, "VARCHAR(60)", 62},
      {"PERIOD(TIMESTAMP(0)) as VARCHAR", column(844, 24, 0, 0), 448, 46, o::cast, "VARCHAR(46)", 48},
      {"PERIOD(DATE) as VARCHAR", column(832, 8), 448, 28, o::cast, "VARCHAR(28)", 30},
      {"PERIOD(TIME(2)) as VARCHAR", column(836, 12, 0, 2), 448, 30, o::cast, "VARCHAR(30)", 32},
      {"PERIOD(TIME WITH TIME ZONE(0)) as VARCHAR", column(840, 16), 448, 36, o::cast, "VARCHAR(36)", 38},
      {"PERIOD(TIMESTAMP WITH TIME ZONE(3))", column(848, 28, 0, 3), 448, 66, o::cast, "VARCHAR(66)", 68},
      {"PERIOD(DATE) as PERIOD(DATE)", column(832, 8), 832, 8, o::cast, "PERIOD(DATE)", 8},
      {"BLOB", column(400, 1000), 688, 10, o::unsupported, "", 0},
      {"CLOB bound as DECIMAL", column(416, 1000), 484, 8, o::unsupported, "", 0},
  };
  for (const castCase& c : aCases) {
    // Names the table row in a failure, since the three checks below are shared by all cases.
    SCOPED_TRACE(c.szWhat);
    const typeCast t = castForBindType(c.col, c.uBind, c.uBindBytes);
    EXPECT_EQ(t.eOutcome, c.eOutcome);
    EXPECT_EQ(t.sCast, c.szCast);
    EXPECT_EQ(t.uBytes, c.uBytes);
  }
}

TEST(BulkfillCasts, PreferredTypesAndLengths) {
  // Fixed-length character and byte types go to their varying forms and DECIMAL to NUMBER; INTEGER
  // stays as it is.
  EXPECT_EQ(preferredDataType(452), 448);
  EXPECT_EQ(preferredDataType(456), 448);
  EXPECT_EQ(preferredDataType(484), 604);
  EXPECT_EQ(preferredDataType(692), 688);
  EXPECT_EQ(preferredDataType(696), 688);
  EXPECT_EQ(preferredDataType(496), 496);
  // FLOAT has a fixed length of 24 whatever the precision. Integers take precision plus one for
  // the sign, so 10 gives 11.
  EXPECT_EQ(preferredVarCharLength(480, 0, 0), 24);
  EXPECT_EQ(preferredVarCharLength(496, 10, 0), 11);
  EXPECT_EQ(preferredVarCharLength(756, 3, 0), 4);
  // One more than the 131 of NUMBER(40,0) in the table above, as the scale is not 0.
  EXPECT_EQ(preferredVarCharLength(604, 40, 2), 132);
  // A type that is text already gets 0 here; its length comes from the column's byte count
  // instead.
  EXPECT_EQ(preferredVarCharLength(448, 10, 0), 0);
  // Eight bits, as the precision: 255 + 1 wraps to 0.
  EXPECT_EQ(preferredVarCharLength(496, 255, 0), 0);
}

TEST(BulkfillCasts, RowEstimateAndLimit) {
  // Three INTEGER parameters: 5 to start, 4 bytes each.
  uint64_t u = rowSizeEstimateStart(3);
  for (int i = 0; i < 3; ++i) u += castForBindType(column(496, 4, 10), 496, 4).uBytes;
  // 5 + 3 * 4 = 17: fixed-size fields add no length bytes.
  EXPECT_EQ(u, 17u);
  // Two hundred VARCHAR(400) columns: 30 + 200 * 402.
  u = rowSizeEstimateStart(200);
  for (int i = 0; i < 200; ++i) u += castForBindType(column(448, 400), 448, 0).uBytes;
  EXPECT_EQ(u, 80430u);
  EXPECT_TRUE(rowSizeExceedsLimit(64230, u));
  // A limit of 0 does not mean unlimited: the row is still refused.
  EXPECT_TRUE(rowSizeExceedsLimit(0, u));
  EXPECT_FALSE(rowSizeExceedsLimit(1000000, u));
  // For a limit of 64230 the estimate may reach 64000 and no further, 230 bytes short of the
  // limit. These two lines pin both sides of that edge.
  EXPECT_FALSE(rowSizeExceedsLimit(64230, 64000));
  EXPECT_TRUE(rowSizeExceedsLimit(64230, 64001));
}

TEST(BulkfillCasts, TextCastsOfAFile) {
  // Starts at a value no case yields, so that a length left unwritten would be noticed.
  uint64_t n = 99;
  typeCast t = castAsText(column(752, 4), &n);
  EXPECT_EQ(t.sCast, "VARCHAR(10)");
  EXPECT_EQ(n, 10u);
  t = castAsText(column(484, 8, 12, 2), &n);
  EXPECT_EQ(t.sCast, "VARCHAR(14)");
  // The row bytes include the two length bytes, while n is the bare text length: 12 + 2 = 14, and
  // 16 in the row.
  EXPECT_EQ(t.uBytes, 16u);
  EXPECT_EQ(n, 14u);
  t = castAsText(column(764, 26, 0, 6), &n);
  EXPECT_EQ(t.sCast, "VARCHAR(26)");
  EXPECT_EQ(n, 26u);
  t = castAsText(column(832, 8), &n);
  EXPECT_EQ(t.sCast, "VARCHAR(28)");
  EXPECT_EQ(n, 0u);  // a PERIOD's bind type stays open
  t = castAsText(column(400, 10), &n);
  EXPECT_EQ(t.eOutcome, typeCast::outcome::unsupported);
}

TEST(BulkfillCasts, UsingInsertText) {
  columnMetadata a = column(496, 4, 10, 0, "a");
  // Only the first parameter names the database and table, and the statement has to find its
  // target from that.
  a.M_sDatabaseName = "d";
  a.M_sObjectName = "t";
  columnMetadata b = column(448, 20, 0, 0, "x\"y");
  const std::vector<columnMetadata> aParams = {a, b};
  // A quote within a name is doubled, also behind the F_ prefix. RowNumber is declared as a USING
  // field but appears in neither the column list nor VALUES, so it travels with each row without
  // being inserted.
  EXPECT_EQ(usingInsertText(aParams, {"INTEGER", "VARCHAR(20)"}, true),
            "USING \"F_a\" (INTEGER), \"F_x\"\"y\" (VARCHAR(20)), \"RowNumber\" (INTEGER) INSERT INTO \"d\".\"t\" "
            "( \"a\", \"x\"\"y\" ) VALUES ( :\"F_a\", :\"F_x\"\"y\" )");
  // Without the flag the RowNumber field is gone. The field types are written as handed in, here a
  // VARCHAR for the INTEGER column.
  EXPECT_EQ(usingInsertText(aParams, {"VARCHAR(11)", "VARCHAR(20)"}, false),
            "USING \"F_a\" (VARCHAR(11)), \"F_x\"\"y\" (VARCHAR(20)) INSERT INTO \"d\".\"t\" ( \"a\", \"x\"\"y\" ) "
            "VALUES ( :\"F_a\", :\"F_x\"\"y\" )");
  EXPECT_EQ(quoteTable("my \"db\"", "t"), "\"my \"\"db\"\"\".\"t\"");
}

}  // namespace
}  // namespace corvantasql
