/*
 * Checks the SQL text that scalar {fn ...} clauses are rewritten to, and the message given for a
 * wrong argument count. A clause goes through native, which returns either the rewritten text or
 * the marked driver message, so one string comparison covers both outcomes. The clause tests share
 * the fixture's connection, whose database version decides whether RIGHT is rewritten. The table
 * tests at the end need no connection: they check that the order of the names suits prefix
 * matching and that the function table stays in step with kScalarEscapeNames.
 */
#include "corvantasql/escape/escape_scalar.h"

#include "corvantasql/escape/escape_driver.h"
#include "corvantasql/escape/escape_patterns.h"
#include "escape_fixture.h"

namespace escape_test {
namespace {

class Scalar : public ::testing::Test, public EscapeFixture {
 protected:
  // The replacement of one clause, or the driver message of its error.
  std::string native(std::string_view sClause) {
    const Error err = translate(sClause);
    // The prefix keeps a failure from passing as SQL: a clause that should translate then fails
    // its comparison and shows the message.
    return err ? "error: " + driverMessage(err) : rows.m_sNativeSQL;
  }
};

TEST_F(Scalar, Replacements) {
  // Below 151000, so the RIGHT row expects the SYSJDBC.ESCRIGHT form.
  con.m_config.M_uDatabaseVersionNumber = 140000;
  // Arguments lose their outer blanks, and some change places: ATAN2(1, 2) becomes ATAN2(2,1), and
  // LOCATE passes its second argument first. RAND accepts no argument or one and drops it, so both
  // rows give the same text.
  const std::pair<std::string_view, std::string_view> aCases[] = {
      {"{fn ATAN2(1, 2)}", "ATAN2(2,1)"},
      {"{fn CHAR(65)}", "CHR(65)"},
      {"{fn CONCAT(a, b)}", "(a || b)"},
      {"{fn COT(x)}", "(1 / TAN(x))"},
      {"{fn CURDATE()}", "CURRENT_DATE"},
      {"{fn CURTIME()}", "CURRENT_TIME(0)"},
      {"{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
      {"{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
      {"{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
      {"{fn IFNULL(a, 0)}", "COALESCE(a,0)"},
      {"{fn INSERT(s, 2, 3, 'x')}", "SYSJDBC.ESCINSERT(s,2,3,'x')"},
      {"{fn LCASE(s)}", "LOWER(s)"},
      {"{fn LEFT(s, 2)}", "SUBSTRING(s FROM 1 FOR 2)"},
      {"{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
      {"{fn LOCATE('b', 'abc')}", "INDEX('abc','b')"},
      {"{fn LOG10(x)}", "LOG(x)"},
      {"{fn LOG(x)}", "LN(x)"},
      {"{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
      {"{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
      {"{fn MOD(7, 3)}", "(7 MOD 3)"},
      {"{fn MONTH(d)}", "EXTRACT(MONTH FROM d)"},
      {"{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
      {"{fn PI()}", "3.14159265358979323"},
      {"{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"{fn RAND(7)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"{fn REPEAT(s, 3)}", "SYSJDBC.ESCREPEAT(s,3)"},
      {"{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
      {"{fn RIGHT(s, 3)}", "SYSJDBC.ESCRIGHT(s,3)"},
      {"{fn RTRIM(s)}", "TRIM(TRAILING FROM s)"},
      {"{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
      {"{fn SPACE(3)}", "RPAD('', 3)"},
      {"{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
      {"{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
      {"{fn UCASE(s)}", "UPPER(s)"},
      {"{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
      {"{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
      {"{fn CONVERT(x, SQL_DOUBLE)}", "CAST(x AS DOUBLE PRECISION)"},
      {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, ts)}", "ADD_MONTHS(ts,2)"},
      {"{fn TIMESTAMPDIFF(SQL_TSI_DAY, t1, t2)}", "CAST((((t2) - (t1)) DAY) AS INTEGER)"},
  };
  for (const auto& [sClause, sExpected] : aCases) EXPECT_EQ(native(sClause), sExpected) << sClause;
}

TEST_F(Scalar, ConvertTypes) {
  // A leading SQL_ is dropped in any letter case and the rest is upper-cased, so SQL_ alone leaves
  // an empty name. The binary types are replaced even with a length behind them: sql_binary(4)
  // gives BYTE(4).
  const std::pair<std::string_view, std::string_view> aCases[] = {
      {"SQL_DOUBLE", "DOUBLE PRECISION"},
      {"double", "DOUBLE PRECISION"},
      {"SQL_LONGVARBINARY", "VARBYTE(64000)"},
      {"sql_longvarchar", "LONG VARCHAR"},
      {"SQL_NUMERIC", "NUMBER"},
      {"SQL_NUMERIC(10,2)", "NUMERIC(10,2)"},  // only the exact word is mapped
      {"tinyint", "BYTEINT"},
      {"sql_binary(4)", "BYTE(4)"},
      {"varbinary", "VARBYTE"},
      {"SQL_VARBINARY(100)", "VARBYTE(100)"},
      {"SQL_VARCHAR(20)", "VARCHAR(20)"},
      {"integer", "INTEGER"},
      {"SQL_", ""},
      {"\xC5\xBFql_double", "DOUBLE PRECISION"},  // U+017F upper-cases to S
  };
  // Calling convertTypeName directly keeps a wrong type name apart from a wrong split of the
  // clause's arguments.
  for (const auto& [sType, sExpected] : aCases) EXPECT_EQ(corvantasql::convertTypeName(sType), sExpected) << sType;
  EXPECT_EQ(native("{fn CONVERT(x, sql_binary(4))}"), "CAST(x AS BYTE(4))");
  // The comma of the precision is inside a nested pair, so not a separator.
  EXPECT_EQ(native("{fn CONVERT(x, SQL_NUMERIC(10,2))}"), "CAST(x AS NUMERIC(10,2))");
}

TEST_F(Scalar, IntervalUnits) {
  // A unit may be written with or without SQL_TSI_, in any letter case. Months go through
  // ADD_MONTHS; the other units added here multiply a one-unit interval, with the operands in
  // parentheses so that an expression is taken as a whole.
  const std::pair<std::string_view, std::string_view> aCases[] = {
      {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, ts)}", "ADD_MONTHS(ts,2)"},
      {"{fn TIMESTAMPADD(month, n+1, ts)}", "ADD_MONTHS(ts,n+1)"},
      {"{fn TIMESTAMPADD(sql_tsi_day, 2, ts)}", "((ts) + (2) * INTERVAL '1' DAY)"},
      {"{fn TIMESTAMPADD(SQL_TSI_FRAC_SECOND, 2, ts)}", "((ts) + (2) * INTERVAL '1' FRAC_SECOND)"},
      {"{fn TIMESTAMPDIFF(SQL_TSI_DAY, t1, t2)}", "CAST((((t2) - (t1)) DAY) AS INTEGER)"},
      {"{fn TIMESTAMPDIFF(hour, t1, t2)}", "CAST((((t2) - (t1)) HOUR) AS INTEGER)"},
  };
  for (const auto& [sClause, sExpected] : aCases) EXPECT_EQ(native(sClause), sExpected) << sClause;
}

// RIGHT is a candidate only below database version 151000; from there on
// the database's own RIGHT applies and the clause is kept as written.
TEST_F(Scalar, RightDependsOnDatabaseVersion) {
  con.m_config.M_uDatabaseVersionNumber = 150999;
  EXPECT_EQ(native("{fn RIGHT(s, 3)}"), "SYSJDBC.ESCRIGHT(s,3)");
  con.m_config.M_uDatabaseVersionNumber = 151000;
  // The blank after the comma survives, which shows that the arguments were not split and joined
  // again; the rewritten form has s,3.
  EXPECT_EQ(native("{fn RIGHT(s, 3)}"), "RIGHT(s, 3)");
  EXPECT_EQ(native("{fn RIGHT(s)}"), "RIGHT(s)");  // no count check either
  con.m_config.M_uDatabaseVersionNumber = 0;  // no configuration yet
  EXPECT_EQ(native("{fn RIGHT(s, 3)}"), "SYSJDBC.ESCRIGHT(s,3)");
}

// Names match as prefixes in any letter case.
TEST_F(Scalar, NamesMatchByPrefix) {
  // The rest of a matched name is discarded: CHAR_LENGTH begins with CHAR, so it becomes CHR.
  EXPECT_EQ(native("{fn CHAR_LENGTH(x)}"), "CHR(x)");
  EXPECT_EQ(native("{fn NOWX()}"), "CURRENT_TIMESTAMP(0)");
  EXPECT_EQ(native("{fn Now   ()}"), "CURRENT_TIMESTAMP(0)");
  // LOG10 has to be tried before LOG. In the other order this clause would match LOG and come out
  // as LN(2).
  EXPECT_EQ(native("{fn log10x(2)}"), "LOG(2)");
  EXPECT_EQ(native("{fn logx(2)}"), "LN(2)");
  EXPECT_EQ(native("{fn insertx(a, b, c, d)}"), "SYSJDBC.ESCINSERT(a,b,c,d)");
}

TEST_F(Scalar, CountErrors) {
  // A name without parentheses counts as having 0 arguments, like an empty pair. For RAND the
  // message gives 1 as the expected count, although 0 is accepted too.
  const std::pair<std::string_view, std::string_view> aCases[] = {
      {"{fn NOW(1)}", "NOW expected 0 argument(s) but 1"},
      {"{fn RAND(1, 2)}", "RAND expected 1 argument(s) but 2"},
      {"{fn SUBSTRING(s, 1)}", "SUBSTRING expected 3 argument(s) but 2"},
      {"{fn UCASE()}", "UCASE expected 1 argument(s) but 0"},
      {"{fn UCASE}", "UCASE expected 1 argument(s) but 0"},
      {"{fn TIMESTAMPADD(DAY, 1)}", "TIMESTAMPADD expected 3 argument(s) but 2"},
  };
  for (const auto& [sClause, sExpected] : aCases)
    EXPECT_EQ(native(sClause), "error: Escape function " + std::string(sExpected) + " argument(s) were provided")
        << sClause;
}

// The dispatch never tries a name before a longer one that begins with it,
// so no function hides another.
TEST(ScalarTable, NoNameHidesALaterOne) {
  // Both tables go into one list, scalar functions first, so a scalar name that begins a driver
  // function's name is found as well.
  std::vector<std::string_view> aAll;
  for (auto tbl : {corvantasql::scalarEscapeFunctions(), corvantasql::driverEscapeFunctions()})
    for (const auto& f : tbl) aAll.push_back(f.sName);
  // Only later names are compared with an earlier one: LOG10 before LOG passes, LOG before LOG10
  // fails. A name listed twice fails too, since it begins with itself.
  for (size_t i = 0; i < aAll.size(); ++i)
    for (size_t j = i + 1; j < aAll.size(); ++j)
      EXPECT_FALSE(aAll[j].substr(0, aAll[i].size()) == aAll[i]) << aAll[i] << " hides " << aAll[j];
}

TEST(ScalarTable, NamesFollowTheRecognisers) {
  const auto tbl = corvantasql::scalarEscapeFunctions();
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(tbl.size(), corvantasql::kScalarEscapeNames.size());
  for (size_t i = 0; i < tbl.size(); ++i) EXPECT_EQ(tbl[i].sName, corvantasql::kScalarEscapeNames[i]);
}

}  // namespace
}  // namespace escape_test
