// The escape translator against the one it replaced (kept in
// escape_reference.h): the same translated text, the same error and the
// same options on the rows object for fixed texts and for random nestings
// of clauses, blanks, quotes, comments and arguments.
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "escape_fixture.h"
#include "escape_reference.h"

namespace escape_test {
namespace {

struct Outcome {
  std::string sError;
  std::string sNative;
  bool bAutoCommit, bCommit, bNoExecute;
  std::string sCSV;
  std::map<int64_t, int> mapParams;

  bool operator==(const Outcome&) const = default;
};

template <class Translate>
Outcome outcomeOf(EscapeFixture& fx, std::string_view sText, Translate translate) {
  fx.con.m_bAutoCommit = true;
  fx.sRequestText = std::string(sText);
  fx.newRows();
  const Error err = translate(fx.rows);
  Outcome o;
  o.sError = err ? driverMessage(err) : "";
  o.sNative = err ? "" : fx.rows.m_sNativeSQL;
  o.bAutoCommit = fx.con.m_bAutoCommit;
  o.bCommit = fx.rows.m_bCommitRequest;
  o.bNoExecute = fx.rows.m_bNoExecute;
  o.sCSV = fx.rows.m_sCSVPathName;
  for (const auto& [n, m] : fx.rows.m_mapParameterDataTypes) o.mapParams[n] = int(m.m_uCookedDataType);
  return o;
}

// Whether the text translated without an error.
bool expectSame(EscapeFixture& fx, std::string_view sText) {
  const Outcome now = outcomeOf(fx, sText, [](CorvantaRows& r) { return corvantasql::toNativeSQL(r); });
  const Outcome ref = outcomeOf(fx, sText, [](CorvantaRows& r) { return escape_reference::referenceToNativeSQL(r); });
  EXPECT_EQ(now.sError, ref.sError) << sText;
  EXPECT_EQ(now.sNative, ref.sNative) << sText;
  EXPECT_TRUE(now == ref) << sText;
  return ref.sError.empty();
}

TEST(EscapeEquivalence, FixedTexts) {
  EscapeFixture fx;
  const char* aTexts[] = {
      "SELECT 1",
      "{fn UCASE(a)} || {fn CONCAT(b, {fn LTRIM(c)})} {d '2024-01-31'} {fn TIMESTAMPADD(SQL_TSI_DAY, 2, ts)}",
      "{fn CONVERT(x, SQL_VARCHAR(20))} {fn corvanta_values_on} {fn MOD(f(1, 2), 3)} {oj a LEFT JOIN b ON a.k=b.k}",
      "{fn UCASE({fn LCASE({fn UCASE(  x  )})})}",
      "{fn ATAN2({fn LOCATE(a, b)}, {fn ATAN2(c, d)})}",
      "{fn TIMESTAMPADD(SQL_TSI_MONTH, {fn MOD(1,2)}, {fn NOW()})}",
      "{fn TIMESTAMPDIFF(sql_tsi_second, {fn CURDATE()}, {fn UCASE(t)})}",
      "{fn CONVERT({fn UCASE(a)}, {fn UCASE(sql_binary)}(4))}",
      "{fn UCASE( {fn corvanta_commit()} x {fn corvanta_autocommit_off()} )}",
      "{fn UCASE(\xE3\x80\x80{fn LCASE(a)}\xE3\x80\x80)}",
      "{fn UCASE(\xE3\x80{fn LCASE(a)}\x80)}",
      "{fn {fn corvanta_commit()}UCASE(x)}",
      "{fn {fn corvanta_commit()}  UCASE(x)}",
      "{fn FOO {fn FOO {fn UCASE(x)}}}",
      "{fn UCASE({fn FOO {fn UCASE(x)}})}",
      "{fn UCASE({fn {fn corvanta_commit()} FOO(1)})}",
      "{call p({fn UCASE(x)})}",
      "{call p {fn UCASE(x)}}",
      "{call p;; {fn PI()};;}",
      "{call p {fn UCASE({call q;;})};;}",
      "{fn UCASE({fn corvanta_read_csv({fn UCASE(f.csv)})})}",
      "{fn corvanta_read_csv( {fn UCASE(f.csv)} )}",
      "{fn corvanta_parameter(1, {fn UCASE(integer)})}",
      "{fn UCASE({fn RAND(1)})} {fn RAND()}",
      "{fn ſUBSTRING({fn UCASE(a)}, 1, 2)}",
      "{fn INSERT(a, b, c, d)} {fn INSERT(a, b, c, d, e)}",
      "{fn UCASE(a, b)}",
      "{fn UCASE({fn LCASE(a, b)})}",
      "{fn UCASE((a)(b))}",
      "{fn UCASE(a))}",
      "{fn UCASE(a}",
      "}",
      "{fn UCASE('}' || \"{\" --}\n /* } */)}",
      "{fn UCASE(x) {fn UCASE(y)}}",
      "{fn UCASE({fn LCASE(y)}) tail}",
      "{escape '\\'} {t '10:00:00'} {ts '2024-01-01 00:00:00'}",
      "{fn RIGHT({fn LEFT(a, 2)}, 1)}",
      "{fn UCASE()}",
      "{fn PI}",
      "{fn UCASE({fn corvanta_provide(session_charset_name)})}",
      "{fn CONCAT({fn UCASE(a)}, {fn CONCAT({fn UCASE(b)}, {fn LCASE(c)})})}",
      // Clauses inside the argument that CONVERT, TIMESTAMPADD and
      // TIMESTAMPDIFF upper-case and cut a prefix from.
      "{fn CONVERT(a, {fn CONVERT(b, sql_integer)})}",
      "{fn CONVERT(a, sql_{fn CONVERT(b, sql_double)})}",
      "{fn CONVERT(a, \xC5\xBFql_binary{fn UCASE(x)}(4))}",
      "{fn CONVERT(a, Sql_VarBinary {fn LCASE(X)})}",
      "{fn CONVERT(a, {fn LCASE(sql_double)})}",
      "{fn CONVERT(a, SQL_BINARY)} {fn CONVERT(a, sql_numeric)} {fn CONVERT(a, SQL_)} {fn CONVERT(a, binary)}",
      "{fn CONVERT(a, {fn UCASE(x)} )} {fn CONVERT(a, \xC3{fn UCASE(x)}\xA9)}",
      "{fn CONVERT(a, sql_\xC3\xA9t\xC3\xA9{fn CONVERT(b, \xC4\xB1nteger)})}",
      "{fn TIMESTAMPADD({fn TIMESTAMPADD(sql_tsi_day, 1, ts)}, 2, ts)}",
      "{fn TIMESTAMPADD(sql_tsi_{fn UCASE(month)}, 2, ts)} {fn TIMESTAMPADD( sql_tsi_month , 2, ts)}",
      "{fn TIMESTAMPDIFF({fn TIMESTAMPDIFF(sql_tsi_month, a, b)}, c, d)}",
      "{fn TIMESTAMPDIFF(SQL_TSI_{fn CONVERT(x, sql_tsi_)}, c, d)}",
      "{fn UCASE({fn CONVERT(a, {fn TIMESTAMPADD(sql_tsi_{fn LCASE(q)}, 1, {fn CONVERT(t, sql_binary)})})})}",
      "{fn CONCAT({fn CONVERT(a, x)}, {fn CONVERT(b, {fn CONVERT(c, y)})})}",
  };
  for (const char* s : aTexts) expectSame(fx, s);
  // A type or unit longer than the part a composer reads of it, around
  // the words it compares whole.
  for (const std::string& sLong : {std::string(300, 'd'), std::string(255, ' ') + "x", std::string(400, 'a'),
                                   std::string(corvantasql::kEscArgHead - 10, 'e'),
                                   std::string(corvantasql::kEscArgHead - 4, '\xC5')}) {
    expectSame(fx, "{fn CONVERT(a, sql_double" + sLong + ")}");
    expectSame(fx, "{fn CONVERT(a, binary" + sLong + "{fn UCASE(x)})}");
    expectSame(fx, "{fn CONVERT(a, " + sLong + "{fn CONVERT(b, sql_double)})}");
    expectSame(fx, "{fn TIMESTAMPADD(sql_tsi_month" + sLong + ", 1, t)}");
    expectSame(fx, "{fn TIMESTAMPDIFF(" + sLong + "{fn UCASE(sql_tsi_month)}, 1, t)}");
  }
  // Each byte of the argument's beginning around the cut.
  for (size_t n = corvantasql::kEscArgHead - 10; n <= corvantasql::kEscArgHead + 4; ++n) {
    expectSame(fx, "{fn CONVERT(a, " + std::string(n, '\xC5') + "{fn UCASE(x)})}");
    expectSame(fx, "{fn CONVERT(a, " + std::string(n - 8, 'b') + "\xC5\xBF\xC5\xBF{fn UCASE(x)})}");
  }
}

// The same texts with the debug log on (its lines are not compared: the
// new one shows only the beginning of long values).
TEST(EscapeEquivalence, DebugLogDoesNotChangeTheText) {
  EscapeFixture fx;
  fx.con.m_params.M_uLog = 2;
  ::testing::internal::CaptureStdout();
  for (const char* s : {"{fn UCASE({fn CONVERT(a, {fn TIMESTAMPADD(sql_tsi_{fn LCASE(q)}, 1, t)})})}",
                        "{fn CONVERT(a, {fn CONVERT(b, sql_integer)})}", "{fn {fn corvanta_commit()}UCASE(x)}",
                        "{fn FOO {fn FOO {fn UCASE(x)}}}", "{fn UCASE(a, b)}"})
    expectSame(fx, s);
  ::testing::internal::GetCapturedStdout();
}

// A random text of clauses nested up to a depth, built from pieces that
// exercise trimming, separators, quotes, comments and the call clause.
class Generator {
 public:
  // bTypes: more clauses that upper-case an argument, and atoms that
  // begin their prefixes and whole words.
  explicit Generator(uint32_t uSeed, bool bTypes = false) : m_rng(uSeed), m_bTypes(bTypes) {}

  std::string text(int nDepth) {
    std::string s;
    const int n = pick(4) + 1;
    for (int i = 0; i < n; ++i) s += piece(nDepth);
    return s;
  }

 private:
  int pick(int n) { return int(m_rng() % uint32_t(n)); }

  std::string piece(int nDepth) {
    static const char* kAtoms[] = {"x",  " y ", "'q,}'", "--c\n", "/*c*/", "(a,b)", "  ", "\xE3\x80\x80",
                                   ";",  "\t",  "\"n\"", "12",    "\r\n",  "\xC5\xBF", "a b"};
    static const char* kTypeAtoms[] = {"sql_", "SQL_TSI_", "binary", "VarBinary", "double", "month", "\xC4\xB1"};
    if (nDepth <= 0 || pick(3) == 0) {
      if (m_bTypes && pick(2) == 0) return kTypeAtoms[pick(int(std::size(kTypeAtoms)))];
      return kAtoms[pick(int(std::size(kAtoms)))];
    }
    struct Name {
      const char* s;
      int nArgs;  // -1: any
    };
    static const Name kNames[] = {
        {"UCASE", 1},        {"lcase", 1},     {"CONCAT", 2},  {"ATAN2", 2},           {"LOCATE", 2},
        {"MOD", 2},          {"PI", 0},        {"RAND", 1},    {"CONVERT", 2},         {"TIMESTAMPADD", 3},
        {"INSERT", 4},       {"FOO", -1},      {"LENGTH", 1},  {"SUBSTRING", 3},       {"corvanta_commit", 0},
        {"corvanta_database_version", 0}, {"corvanta_read_csv", 1}, {"TIMESTAMPDIFF", 3}, {"LEFT", 2},
        {"\xC5\xBFpace", 1},
    };
    static const Name kTypeNames[] = {{"convert", 2}, {"TimestampAdd", 3}, {"timestampdiff", 3}};
    const Name& name = m_bTypes && pick(2) == 0 ? kTypeNames[pick(int(std::size(kTypeNames)))]
                                                : kNames[pick(int(std::size(kNames)))];
    switch (pick(10)) {
      case 0:
        return "{d " + text(nDepth - 1) + "}";
      case 1:
        return "{call p" + text(nDepth - 1) + (pick(2) ? ";;" : "") + "}";
      case 2:
        return "{fn " + std::string(name.s) + " " + text(nDepth - 1) + "}";
      default: {
        std::string s = "{fn ";
        if (pick(16) == 0) s += text(nDepth - 1);
        s += name.s;
        s += pick(2) ? "(" : " (";
        const int nArgs = name.nArgs < 0 || pick(8) == 0 ? pick(5) : name.nArgs;
        for (int a = 0; a < nArgs; ++a) {
          if (a) s += ",";
          s += pick(4) == 0 ? "SQL_TSI_MONTH" : text(nDepth - 1);
        }
        s += ")";
        if (pick(10) == 0) s += text(nDepth - 1);
        return s + "}";
      }
    }
  }

  std::mt19937 m_rng;
  bool m_bTypes;
};

TEST(EscapeEquivalence, RandomNestings) {
  EscapeFixture fx;
  fx.con.m_config.M_sDatabaseVersion = " 17.20.03.01 ";
  // The texts must mostly translate, nested clauses among them, or the
  // comparison would only see errors.
  int nNestedTranslated = 0;
  for (uint32_t uSeed = 1; uSeed <= 3000; ++uSeed) {
    Generator gen(uSeed);
    const std::string s = gen.text(1 + int(uSeed % 6));
    const size_t iFirst = s.find("{fn");
    if (expectSame(fx, s) && iFirst != std::string::npos && s.find("{fn", iFirst + 1) != std::string::npos)
      ++nNestedTranslated;
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << uSeed;
      return;
    }
  }
  EXPECT_GT(nNestedTranslated, 250);
}

// Clauses nested in the arguments that are upper-cased and cut, with and
// without the debug log.
TEST(EscapeEquivalence, RandomNestingsInTypesAndUnits) {
  EscapeFixture fx;
  int nNestedTranslated = 0;
  ::testing::internal::CaptureStdout();
  for (uint32_t uSeed = 1; uSeed <= 3000; ++uSeed) {
    fx.con.m_params.M_uLog = uSeed % 5 == 0 ? 2 : 0;
    Generator gen(uSeed, true);
    const std::string s = gen.text(1 + int(uSeed % 6));
    const size_t iFirst = s.find("{fn");
    if (expectSame(fx, s) && iFirst != std::string::npos && s.find("{fn", iFirst + 1) != std::string::npos)
      ++nNestedTranslated;
    if (HasFailure()) {
      ::testing::internal::GetCapturedStdout();
      ADD_FAILURE() << "seed " << uSeed;
      return;
    }
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_GT(nNestedTranslated, 100);
}

// Clauses with more arguments than the translator keeps separators for:
// the count, the first four and all of them together stay right, with
// clauses in the first, the middle and the last arguments.
TEST(EscapeEquivalence, ManyArguments) {
  EscapeFixture fx;
  for (int n : {4, 5, 6, 7, 8, 20}) {
    std::string sArgs;
    for (int a = 0; a < n; ++a) {
      if (a) sArgs += a % 3 ? ", " : ",";
      sArgs += a == 0 || a == n / 2 || a == n - 1 ? "{fn UCASE( x" + std::to_string(a) + " )}" : " a" + std::to_string(a);
    }
    for (const char* sName : {"FOO", "CONCAT", "INSERT", "corvanta_read_csv"}) {
      expectSame(fx, "{fn " + std::string(sName) + "(" + sArgs + ")}");
      expectSame(fx, "{fn UCASE({fn " + std::string(sName) + "(" + sArgs + ")})}");
      expectSame(fx, "{fn LCASE({fn " + std::string(sName) + "(" + sArgs + ") tail})}");
    }
  }
}

// Threads translating at once, each on its own connection, with texts of
// different depths one after the other: every thread's room is its own
// and what one translation leaves in it does not show in the next.
TEST(EscapeEquivalence, ThreadsTranslateAtOnce) {
  std::vector<std::string> asTexts;
  for (int k : {1, 300, 7, 1200, 0, 40}) {
    std::string s = "SELECT ";
    for (int i = 0; i < k; ++i) s += i % 2 ? "{fn CONCAT(a, " : "{fn CONVERT(b, sql_";
    s += "integer";
    for (int i = k - 1; i >= 0; --i) s += ")}";
    asTexts.push_back(s + " {fn UCASE(z)}");
  }
  std::vector<std::string> asExpected;
  {
    EscapeFixture fx;
    for (const std::string& s : asTexts) {
      fx.sRequestText = s;
      fx.newRows();
      ASSERT_FALSE(escape_reference::referenceToNativeSQL(fx.rows)) << s;
      asExpected.push_back(fx.rows.m_sNativeSQL);
    }
  }
  std::vector<std::thread> aThreads;
  std::vector<int> anWrong(4, 0);
  for (size_t t = 0; t < anWrong.size(); ++t)
    aThreads.emplace_back([&, t] {
      EscapeFixture fx;
      for (int nRound = 0; nRound < 3; ++nRound)
        for (size_t i = 0; i < asTexts.size(); ++i) {
          const size_t k = (i + t) % asTexts.size();
          fx.sRequestText = asTexts[k];
          fx.newRows();
          if (corvantasql::toNativeSQL(fx.rows) || fx.rows.m_sNativeSQL != asExpected[k]) ++anWrong[t];
        }
    });
  for (std::thread& th : aThreads) th.join();
  for (int n : anWrong) EXPECT_EQ(n, 0);
}

// Deep nesting: the translation ends and gives the text the old one gave.
TEST(EscapeEquivalence, DeepNesting) {
  EscapeFixture fx;
  for (int k : {1, 2, 50, 2000}) {
    std::string s;
    for (int i = 0; i < k; ++i) s += (i % 3 == 0) ? "{fn UCASE( " : (i % 3 == 1) ? "{fn CONCAT(a, " : "{fn ATAN2(";
    s += "x";
    for (int i = k - 1; i >= 0; --i) s += (i % 3 == 2) ? ", b)}" : " )}";
    expectSame(fx, s);
  }
}

// Deep nesting inside the type and unit arguments, alone and mixed.
TEST(EscapeEquivalence, DeepNestingInTypesAndUnits) {
  EscapeFixture fx;
  for (int k : {1, 2, 50, 1000}) {
    std::string sConvert, sUnits, sMixed;
    for (int i = 0; i < k; ++i) {
      sConvert += "{fn CONVERT(a, sql_";
      sUnits += i % 2 ? "{fn TIMESTAMPADD(sql_tsi_" : "{fn TIMESTAMPDIFF(SQL_TSI_";
      sMixed += i % 3 == 0 ? "{fn CONVERT(a, " : i % 3 == 1 ? "{fn TIMESTAMPADD(" : "{fn UCASE(";
    }
    sConvert += "binary(4)";
    sUnits += "month";
    sMixed += "sql_tsi_month";
    for (int i = k - 1; i >= 0; --i) {
      sConvert += ")}";
      sUnits += ", x, y)}";
      sMixed += i % 3 == 1 ? ", 1, t)}" : ")}";
    }
    expectSame(fx, sConvert);
    expectSame(fx, sUnits);
    expectSame(fx, sMixed);
  }
}

}  // namespace
}  // namespace escape_test
