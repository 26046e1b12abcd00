// The queries of the Bulkfill error tables and the texts made of their
// rows; the rows of error table 1 are tied to this execution's rows only
// through checked row numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/bulk/bulkfill_error_text.h"
#include "corvantasql/bulk/bulkfill_job.h"

namespace corvantasql {
namespace {

// Builds a row number in the form that error table 1's rows carry: four bytes, most significant
// first, so 42 becomes 00 00 00 2a. With that order, comparing the bytes ranks rows as comparing
// the numbers does, which the queries' >= and ORDER BY need. The tests below put it third in each
// row given to readRefusedRow.
plat::SqlValue rowNumber(uint32_t n) {
  plat::Bytes ab = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return plat::SqlValue(ab);
}

TEST(BulkfillErrorText, RowNumbersAsByteConstants) {
  EXPECT_EQ(rowNumberHex(42), "0000002a");
  // 305419896 is 0x12345678, whose bytes all differ, so a swapped byte order would show.
  EXPECT_EQ(rowNumberHex(305419896), "12345678");
  EXPECT_EQ(rowNumberHex(0xFFFFFFFF), "ffffffff");
}

TEST(BulkfillErrorText, Queries) {
  const std::string e1 = "\"d\".\"t_ERR_1\"";
  // The row number is the last four bytes of DataParcel: for a parcel of 20 bytes, SUBSTRING
  // starts at 17 and takes bytes 17 to 20. The query sets only a lower bound; the upper end of the
  // range is checked later, row by row, in readRefusedRow.
  EXPECT_EQ(errorTable1CountQuery(e1, 42),
            "{fn corvanta_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM "
            "\"d\".\"t_ERR_1\" WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= "
            "'0000002a'xb");
  EXPECT_EQ(errorTable1RowsQuery(e1, 1),
            "{fn corvanta_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT ErrorCode, ErrorFieldName, "
            "CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber FROM "
            "\"d\".\"t_ERR_1\" WHERE RowNumber >= '00000001'xb ORDER BY RowNumber");
  // Error table 2's queries take no row number and have no WHERE, so they cover the whole table.
  EXPECT_EQ(errorTable2CountQuery("\"d\".\"t_ERR_2\""),
            "{fn corvanta_values_off}LOCKING \"d\".\"t_ERR_2\" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM "
            "\"d\".\"t_ERR_2\"");
  EXPECT_EQ(errorTable2RowsQuery("\"d\".\"t_ERR_2\""),
            "{fn corvanta_values_off}LOCKING \"d\".\"t_ERR_2\" FOR ACCESS SELECT * FROM \"d\".\"t_ERR_2\"");
}

TEST(BulkfillErrorText, RefusedRowsOfABatch) {
  // A batch of 10 rows from row number 101 of which 103 and 107 failed.
  std::vector<std::string> as;
  for (uint32_t n : {103u, 107u}) {
    const std::vector<plat::SqlValue> aRow = {plat::SqlValue(int32_t(2673)), plat::SqlValue(std::string("F_Name")),
                                              rowNumber(n)};
    // The 101 and 10 give the batch's first row number and its size, so row numbers 101 to 110 are
    // accepted.
    plat::Result<refusedRow> r = readRefusedRow(aRow, 101, 10);
    ASSERT_FALSE(r.err) << r.err.text();
    // 10 rows sent less 8 inserted gives the "2 of 10" in the text. The row's place counts from 1:
    // 103 - 101 + 1 is 3, and 107 gives 7. The field name loses its F_ prefix.
    as.push_back(refusedRowMessage(true, 10, 8, 101, r.value, refusedFieldText("\"d\".\"t\"", r.value.sFieldName)));
  }
  EXPECT_EQ(as[0],
            "Bulkfill failed to insert 2 of 10 batched rows. Batched row 3 failed to insert because of Corvanta "
            "Database error 2673 in \"d\".\"t\".\"Name\"");
  EXPECT_EQ(as[1],
            "Bulkfill failed to insert 2 of 10 batched rows. Batched row 7 failed to insert because of Corvanta "
            "Database error 2673 in \"d\".\"t\".\"Name\"");
}

TEST(BulkfillErrorText, OneRefusedRowWithoutAFieldName) {
  // An error code held in 64 bits is accepted as long as its value fits in 32, as 3604 does.
  const std::vector<plat::SqlValue> aRow = {plat::SqlValue(int64_t(3604)), plat::SqlValue(), rowNumber(5)};
  plat::Result<refusedRow> r = readRefusedRow(aRow, 5, 1);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(r.value.sFieldName.has_value());
  // With false as the first argument the text leaves out the batch counts and position. A missing
  // field name still gives a quoted, empty last part.
  EXPECT_EQ(refusedRowMessage(false, 1, 0, 5, r.value, refusedFieldText("\"d\".\"t\"", r.value.sFieldName)),
            "Bulkfill failed to insert row because of Corvanta Database error 3604 in \"d\".\"t\".\"\"");
  // A quote inside a field name is doubled.
  EXPECT_EQ(refusedFieldText("\"t\"", std::string("a\"b")), "\"t\".\"a\"\"b\"");
}

TEST(BulkfillErrorText, RowsThatCannotBeTiedToThisExecutionAreErrors) {
  struct badRow {
    const char* szWhat;
    std::vector<plat::SqlValue> aRow;
  };
  // Each case breaks one rule and is read against the range 101 to 110, so 100 and 111 lie just
  // outside it.
  const badRow aCases[] = {
      {"row number before the first", {plat::SqlValue(int32_t(1)), plat::SqlValue(), rowNumber(100)}},
      {"row number after the last", {plat::SqlValue(int32_t(1)), plat::SqlValue(), rowNumber(111)}},
      {"row number of 3 bytes", {plat::SqlValue(int32_t(1)), plat::SqlValue(), plat::SqlValue(plat::Bytes{0, 0, 101})}},
      {"row number as text", {plat::SqlValue(int32_t(1)), plat::SqlValue(), plat::SqlValue(std::string("101"))}},
      {"error code as text", {plat::SqlValue(std::string("2673")), plat::SqlValue(), rowNumber(101)}},
      {"error code beyond 32 bits", {plat::SqlValue(int64_t(1) << 40), plat::SqlValue(), rowNumber(101)}},
      {"field name as bytes", {plat::SqlValue(int32_t(1)), plat::SqlValue(plat::Bytes{1}), rowNumber(101)}},
      {"two values", {plat::SqlValue(int32_t(1)), plat::SqlValue()}},
  };
  for (const badRow& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    EXPECT_TRUE(readRefusedRow(c.aRow, 101, 10).err);
  }
  // The last row of the range is still one of them; a field name shorter
  // than its prefix gives an empty name.
  const std::vector<plat::SqlValue> aLast = {plat::SqlValue(int32_t(1)), plat::SqlValue(std::string("F")),
                                             rowNumber(110)};
  plat::Result<refusedRow> r = readRefusedRow(aLast, 101, 10);
  ASSERT_FALSE(r.err);
  // The optional holds a value here, an empty string, unlike the null field name above, which
  // leaves it unset.
  EXPECT_EQ(r.value.sFieldName, std::string());
}

TEST(BulkfillErrorText, DuplicateRowData) {
  const std::vector<std::string> asColumns = {"a", "s", "c"};
  std::vector<plat::SqlValue> aRow = {plat::SqlValue(int64_t(1)), plat::SqlValue(std::string("x")), plat::SqlValue()};
  // Each column starts with its own line break, and a null is written as <nil>.
  EXPECT_EQ(duplicateRowDataText(asColumns, aRow), "\na=1\ns=x\nc=<nil>");
  // A byte array is dumped, and the column after it begins on the dump's
  // last line break.
  aRow[1] = plat::SqlValue(plat::Bytes{'A', 'B'});
  const std::string s = duplicateRowDataText(asColumns, aRow);
  // Searching backwards from position 0 can only match at the start, so this checks how the text
  // begins.
  EXPECT_EQ(s.rfind("\na=1\ns: byte array length=2 bytes, dump length=2 bytes\n", 0), 0u) << s;
  EXPECT_NE(s.find("41 42"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 8), "\nc=<nil>") << s;
  // A text of 70000 characters is cut to 64000.
  const std::vector<plat::SqlValue> aLong = {plat::SqlValue(std::string(70000, 'z'))};
  const std::string sLong = duplicateRowDataText(std::vector<std::string>{"v"}, aLong);
  EXPECT_EQ(sLong, "\nv=" + std::string(64000, 'z') + " (only showing string length 64000 of 70000)");
}

TEST(BulkfillHelpSession, QueryBandParts) {
  // The query band is read from index 43, so 44 values is the shortest row that has one.
  std::vector<plat::SqlValue> aRow(44);
  aRow[43] = plat::SqlValue(std::string("=S> a=1; =T> b=2; "));
  queryBandParts q = getQueryBandFromHelpSessionResult(aRow);
  EXPECT_EQ(q.sSession, "a=1;");
  EXPECT_EQ(q.sTransaction, "b=2;");
  // The parts are found by their markers and not by their order, and the spaces around them are
  // trimmed.
  aRow[43] = plat::SqlValue(std::string("=T>  b=2; =S> a=1;"));
  q = getQueryBandFromHelpSessionResult(aRow);
  EXPECT_EQ(q.sSession, "a=1;");
  EXPECT_EQ(q.sTransaction, "b=2;");
  aRow[43] = plat::SqlValue(std::string("plain"));
  q = getQueryBandFromHelpSessionResult(aRow);
  EXPECT_EQ(q.sSession + q.sTransaction + q.sThird, "");
  // With 43 values index 43 no longer exists, and the result is empty parts.
  aRow.resize(43);
  EXPECT_EQ(getQueryBandFromHelpSessionResult(aRow).sSession, "");
  std::vector<plat::SqlValue> aUnicode(125);
  // Spaces and lower case do not keep the flag from being read as set.
  aUnicode[124] = plat::SqlValue(std::string(" s "));
  EXPECT_TRUE(getUnicodePassThroughFromHelpSessionResult(aUnicode));
  aUnicode[124] = plat::SqlValue(std::string("N"));
  EXPECT_FALSE(getUnicodePassThroughFromHelpSessionResult(aUnicode));
}

TEST(BulkfillHelpSession, QueryBandGoesIntoSQLAsAQuotedLiteral) {
  EXPECT_EQ(quoteSQLText("a=1;"), "'a=1;'");
  // The quote after x= is doubled, so the literal runs on to the last quote. Left single, it would
  // end the literal there and the rest would be read as SQL.
  EXPECT_EQ(quoteSQLText("x=' FOR SESSION; DROP TABLE t; --"), "'x='' FOR SESSION; DROP TABLE t; --'");
}

}  // namespace
}  // namespace corvantasql
