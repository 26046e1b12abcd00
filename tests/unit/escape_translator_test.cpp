/*
 * Runs whole SQL texts through the escape translator and checks the native SQL, the driver
 * message, or the state left on the rows and the connection. The table tests hand their rows to
 * Translate::check, which expects either a translation or an error. ExportSession sets up an
 * export partition and a short message length to find where a raw tail passes untranslated. The
 * debug tests switch logging on and read the lines from captured standard output, so each capture
 * has to be ended before the next one starts.
 */
#include "corvantasql/escape/escape_translator.h"

#include <string>
#include <vector>

#include "escape_fixture.h"

namespace escape_test {
namespace {

using ::testing::HasSubstr;

// An empty sError is what makes check expect success, so a row for an error must give its message;
// sNative is not compared for such a row.
struct Case {
  std::string_view sText;
  std::string_view sNative;  // expected native SQL, when sError is empty
  std::string_view sError = {};  // expected driver message
};

class Translate : public ::testing::Test, public EscapeFixture {
 protected:
  void check(const Case& c) {
    // Names the SQL text in any failure, since the rows of a table share the same assertions.
    SCOPED_TRACE(std::string(c.sText));
    const Error err = translate(c.sText);
    if (c.sError.empty()) {
      // A fatal assertion leaves only check, so the calling loop still goes on to the next row.
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(rows.m_sNativeSQL, c.sNative);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(driverMessage(err), c.sError);
    }
  }
};

TEST_F(Translate, LexicalStates) {
  // Outside quotes, block comments and pass-through sections, a line feed becomes a carriage
  // return, one byte for one, so CR LF turns into two carriage returns. Block comments do not
  // nest: the first end mark closes them, and a clause after it is translated. The pass-through
  // marker is matched in upper case only. Blanks are trimmed from both ends of the text, including
  // U+00A0 and U+3000, and invalid bytes are copied unchanged.
  const Case aCases[] = {
      {"SELECT 1,\r\nFROM t", "SELECT 1,\r\rFROM t"},
      {"SELECT 1,\nFROM t", "SELECT 1,\rFROM t"},
      {"SELECT 'a,\r\nb'", "SELECT 'a,\r\nb'"},
      {"SELECT \"a\nb\" FROM t", "SELECT \"a\nb\" FROM t"},
      {"-- note\nSELECT 1", "-- note\rSELECT 1"},
      {"--c\r\nx", "--c\r\rx"},
      {"--{fn NOW()} '\nx", "--{fn NOW()} '\rx"},
      {"/* a\nb */ x\ny", "/* a\nb */ x\ry"},
      {"/* /* */ {fn NOW()}", "/* /* */ CURRENT_TIMESTAMP(0)"},
      {"a - b / c @ d", "a - b / c @ d"},
      {"  SELECT 1 \t\r\n", "SELECT 1"},
      {"\xC2\xA0SELECT 1\xE3\x80\x80", "SELECT 1"},
      {"SELECT '{fn NOW()}' FROM t /* {x */", "SELECT '{fn NOW()}' FROM t /* {x */"},
      {"SELECT 'it''s {'", "SELECT 'it''s {'"},
      {"SELECT \"}\"", "SELECT \"}\""},
      {"@BEGIN_PASS_THRU {fn NOW()} } @END_PASS_THRU", "@BEGIN_PASS_THRU {fn NOW()} } @END_PASS_THRU"},
      {"@BEGIN_PASS_THRU a\nb' @END_PASS_THRU\n{fn NOW()}", "@BEGIN_PASS_THRU a\nb' @END_PASS_THRU\rCURRENT_TIMESTAMP(0)"},
      {"@begin_pass_thru {fn NOW()}", "@begin_pass_thru CURRENT_TIMESTAMP(0)"},
      {"SELECT '\xff\xfe' \xff{fn NOW()}", "SELECT '\xff\xfe' \xff" "CURRENT_TIMESTAMP(0)"},
      {"", ""},
  };
  for (const Case& c : aCases) check(c);
}

// An inner clause is translated first and its result becomes part of the outer argument: LTRIM(x)
// gives TRIM(LEADING FROM x), which UCASE then wraps in UPPER. Commas inside nested parentheses,
// quotes or comments do not separate arguments, so MOD(f(1, 2), 3) has two. An unknown function
// keeps its text as written, while text after the closing parenthesis of a known one is dropped.
TEST_F(Translate, ClausesAndBlocks) {
  // A call without parentheses of its own loses trailing semicolons and gets an empty pair: p;;
  // becomes p(), but p(1); stays whole. Parentheses that come from a nested clause do not count,
  // hence CURRENT_TIMESTAMP(0)().
  const Case aCases[] = {
      {"SELECT {fn NOW()}", "SELECT CURRENT_TIMESTAMP(0)"},
      {"SELECT {FN now ( )}", "SELECT CURRENT_TIMESTAMP(0)"},
      {"{fn NOW(   )}", "CURRENT_TIMESTAMP(0)"},
      {"{fn UCASE({fn LTRIM(x)})}", "UPPER(TRIM(LEADING FROM x))"},
      {"{fn MOD(f(1, 2), 3)}", "(f(1, 2) MOD 3)"},
      {"{fn LEFT('a,b', 2)}", "SUBSTRING('a,b' FROM 1 FOR 2)"},
      {"{fn MOD(1 /* ) , */, 2)}", "(1 /* ) , */ MOD 2)"},
      {"{fn MOD(\"a,(\", 2)}", "(\"a,(\" MOD 2)"},
      {"{fn FOO(1, 2)}", "FOO(1, 2)"},
      {"{fn FOO({fn NOW()})}", "FOO(CURRENT_TIMESTAMP(0))"},
      {"{fn FOO a, b}", "FOO a, b"},
      {"{fn LOG10(x)} and {fn LOG(x)}", "LOG(x) and LN(x)"},
      {"{fn CONCAT({fn UCASE(a)}, b)}", "(UPPER(a) || b)"},
      {"{fn CONCAT({fn LCASE(a)}, {fn UCASE(b)})}", "(LOWER(a) || UPPER(b))"},
      {"{fn CONCAT( a , {fn CONCAT(b,c)} )}", "(a || (b || c))"},
      {"{fn NOW() junk}", "CURRENT_TIMESTAMP(0)"},
      {"{fn INSERT( a ,b\n, c,\td )}", "SYSJDBC.ESCINSERT(a,b,c,d)"},
      {"{d '2024-01-31'}", "date '2024-01-31'"},
      {"{t '10:00:00'}", "time '10:00:00'"},
      {"{ts '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
      {"{TS\t\r\n '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
      {"x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'"},
      {"{oj a LEFT OUTER JOIN b ON a.k = b.k}", "a LEFT OUTER JOIN b ON a.k = b.k"},
      {"{oj a LEFT OUTER JOIN b ON (a.k = b.k)}", "a LEFT OUTER JOIN b ON (a.k = b.k)"},
      {"{call p}", "call p()"},
      {"{call p;;}", "call p()"},
      {"{call p(?)}", "call p(?)"},
      {"{call p(1);}", "call p(1);"},
      {"{call {fn NOW()}}", "call CURRENT_TIMESTAMP(0)()"},
      // Letter case follows the recognisers' folding: U+017F is an s.
      {"{t\xC5\xBF '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
      {"{fn \xC5\xBF" "PACE(3)}", "RPAD('', 3)"},
  };
  for (const Case& c : aCases) check(c);
}

TEST_F(Translate, Errors) {
  // A count message repeats the name as written, with its letter case and trailing blanks. The
  // keyword must follow the brace directly and needs a blank after it. A clause may hold one
  // outermost pair of parentheses; quoted ones are not counted, so in {d ')' x)} it is the second
  // one that is too many. A quoted brace does not close a clause.
  const Case aCases[] = {
      {"{fn NOW(1)}", "", "Escape function NOW expected 0 argument(s) but 1 argument(s) were provided"},
      {"{fn ATAN2(1)}", "", "Escape function ATAN2 expected 2 argument(s) but 1 argument(s) were provided"},
      {"{fn now  (1)}", "", "Escape function now   expected 0 argument(s) but 1 argument(s) were provided"},
      {"{fn INSERT(a,b,c,d,e)}", "", "Escape function INSERT expected 4 argument(s) but 5 argument(s) were provided"},
      {"{fn}", "", "Unrecognized escape syntax {fn}"},
      {"{d'2024-01-31'}", "", "Unrecognized escape syntax {d'2024-01-31'}"},
      {"x {q} y", "", "Unrecognized escape syntax {q} y"},
      {"{ fn NOW()}", "", "Unrecognized escape syntax { fn NOW()}"},
      {"}", "", "Unexpected escape syntax character }"},
      {"{fn NOW()}}", "", "Unexpected escape syntax character }"},
      {"{fn NOW()", "", "Missing escape syntax character }"},
      {"{fn NOW() '}'", "", "Missing escape syntax character }"},
      {"{fn MOD(1)(2)}", "", "Too many pairs of parentheses inside escape syntax"},
      {"{oj (a) (b)}", "", "Too many pairs of parentheses inside escape syntax"},
      {"{fn MOD(1))}", "", "Too many close parentheses inside escape syntax"},
      {"{d ')' x)}", "", "Too many close parentheses inside escape syntax"},
      {"{fn MOD((1)}", "", "Too many open parentheses inside escape syntax"},
  };
  for (const Case& c : aCases) check(c);
}

// An error ends the translation, but a connection switch made by an earlier
// clause stays.
TEST_F(Translate, ErrorKeepsEarlierAutoCommitSwitch) {
  // Without this starting value, the check for false below would prove nothing about the switch.
  ASSERT_TRUE(con.m_bAutoCommit);
  EXPECT_TRUE(translate("{fn corvanta_autocommit_off}{fn NOW(1)}"));
  EXPECT_FALSE(con.m_bAutoCommit);
  // The first clause had already been handled, yet no partial text is stored.
  EXPECT_EQ(rows.m_sNativeSQL, "");
}

// Options apply in text order as their clauses close.
TEST_F(Translate, OptionsApplyInTextOrder) {
  // The later option wins, E and then S leaving S, and option clauses add no text of their own to
  // the SQL.
  ASSERT_FALSE(translate("{fn corvanta_rpo(E)}{fn corvanta_rpo(S)}SELECT 1"));
  EXPECT_EQ(rows.m_byRPO, 'S');
  EXPECT_EQ(rows.m_sNativeSQL, "SELECT 1");
}

TEST_F(Translate, UnrecognizedSyntaxNamesTheRestOfTheText) {
  const Error err = translate("SELECT {x\n'y'} FROM t");
  ASSERT_TRUE(err);
  // The message runs to the end of the SQL, not just to the closing brace, and shows the line feed
  // as the four characters \x0a.
  EXPECT_THAT(err.text(), HasSubstr("[Corvanta SQL Driver] Unrecognized escape syntax {x\\x0a'y'} FROM t"));
}

class ExportSession : public Translate {
 protected:
  ExportSession() {
    con.m_params.M_sPartition = "export";
    // The raw tail is recognised by its length in bytes, so the tails in these tests are made
    // exactly this long unless a test sets another value.
    con.m_nBulkdrainReqMsgLen = 4;
  }
  // Sets both options ahead of the tail: send-only and the E value that the tests read back from
  // m_byRPO.
  static constexpr std::string_view kSendOnly = "{fn corvanta_provide(request_scope_send_only)}{fn corvanta_rpo(E)}";
};

// Other sessions trim the text. Here that could remove bytes of a raw tail, such as the line feed
// that ends one of the tails below.
TEST_F(ExportSession, TextIsNotTrimmed) {
  ASSERT_FALSE(translate("  SELECT 1  "));
  EXPECT_EQ(rows.m_sNativeSQL, "  SELECT 1  ");
}

TEST_F(ExportSession, RawTailAfterSendOnlyPassesUntranslated) {
  // The second tail needs its explicit length of 4, because it begins with a zero byte and would
  // otherwise be taken as empty.
  for (std::string_view sTail : {std::string_view("{'}\n"), std::string_view("\0\xff\"-", 4)}) {
    const std::string sText = std::string(kSendOnly) + std::string(sTail);
    ASSERT_FALSE(translate(sText)) << sText;
    EXPECT_EQ(rows.m_sNativeSQL, sTail);
    EXPECT_TRUE(rows.m_bSendOnly);
    EXPECT_EQ(rows.m_byRPO, 'E');
  }
  // The length follows the setting: this tail has 8 bytes, counting the zero byte at its end, and
  // holds braces, a quote and comment marks that would otherwise be interpreted.
  con.m_nBulkdrainReqMsgLen = 8;
  const std::string_view sTail("}{/*--'\0", 8);
  ASSERT_FALSE(translate(std::string(kSendOnly) + std::string(sTail)));
  EXPECT_EQ(rows.m_sNativeSQL, sTail);
}

// The tail is looked for at every character: an invalid byte is one
// character, a valid two-byte character is one.
TEST_F(ExportSession, RawTailFollowsCharacterBoundaries) {
  // Five bytes follow the options. After the first invalid byte four remain, the length of a raw
  // tail, so {q} is never read as a clause.
  ASSERT_FALSE(translate(std::string(kSendOnly) + "\xff\xff{q}"));
  EXPECT_EQ(rows.m_sNativeSQL, "\xff\xff{q}");
  // The two-byte character is passed in one step, so the remaining length goes from 5 to 3 and
  // never equals 4; {q} is then translated and refused.
  const Error err = translate(std::string(kSendOnly) + "\xC3\xA9{q}");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("Unrecognized escape syntax {q}"));
}

TEST_F(ExportSession, RawTailNeedsSendOnlyAndAnExportSession) {
  // Each half takes away one condition, first send-only and then the export partition. The same
  // four-byte tail is then read as SQL, where its brace and quote cause an error.
  EXPECT_TRUE(translate("{fn corvanta_rpo(E)}{'}\n"));
  con.m_params.M_sPartition = "SYK/SQL";
  EXPECT_TRUE(translate(std::string(kSendOnly) + "{'}\n"));
}

}  // namespace
}  // namespace escape_test

namespace escape_test {
namespace {

TEST_F(Translate, DebugLineOnlyWithTheDebugBit) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(translate("{fn NOW()}"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  con.m_params.M_uLog = 2;
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(translate("{fn MOD( a , b)}{fn Now}"));
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  // The name is printed as byte values in the letter case of the clause, so Now gives 78 111 119
  // below. Arguments appear without their outer blanks, and unused places up to a4 stay empty.
  EXPECT_THAT(sOut, HasSubstr("processEscapeBlock: abyFuncName=[77 79 68] nActualArgCount=2 a1=a a2=b a3= a4=\n"));
  EXPECT_THAT(sOut, HasSubstr("processEscapeBlock: abyFuncName=[78 111 119] nActualArgCount=0 a1= a2= a3= a4=\n"));
}

TEST_F(Translate, DebugLineShowsTheBeginningOfLongValues) {
  // Nested clauses make every outer argument hold all the text inside it:
  // the line shows 256 bytes of a value and marks the cut.
  con.m_params.M_uLog = 2;
  // At 300 bytes this value is over the limit and gets cut, while the inner argument of exactly
  // 256 bytes is shown whole without the mark.
  const std::string sLong(300, 'x');
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(translate("{fn MOD(" + sLong + ", {fn UCASE(" + std::string(256, 'y') + ")})}"));
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(sOut, HasSubstr("nActualArgCount=1 a1=" + std::string(256, 'y') + " a2= a3= a4=\n"));
  // UPPER( takes 6 of the 256 bytes, which leaves room for 250 of the y characters.
  EXPECT_THAT(sOut, HasSubstr("nActualArgCount=2 a1=" + std::string(256, 'x') + "... a2=UPPER(" +
                                  std::string(250, 'y') + "... a3= a4=\n"));
  // The cut applies to the debug line only; the SQL keeps both values in full.
  EXPECT_EQ(rows.m_sNativeSQL, "(" + sLong + " MOD UPPER(" + std::string(256, 'y') + "))");
}


// Each clause's debug line, in the order the clauses close, for values
// that hold spliced clauses and around the cut at 256 bytes. The name
// shows its bytes as numbers, also those above 127.
TEST_F(Translate, DebugLinesOfNestedClauses) {
  // CHARACTER_LENGTH( is 17 bytes, so 238 more and the closing parenthesis make exactly 256. With
  // 239 the value has 257 bytes, and the cut takes off just that parenthesis.
  const std::string sZ238(238, 'z'), sZ239(239, 'z');
  const struct {
    std::string sText;
    std::vector<std::string> asLines;  // after "processEscapeBlock: "
  } aCases[] = {
      {"{fn CONCAT(a, {fn LENGTH( x )})}",
       {"abyFuncName=[76 69 78 71 84 72] nActualArgCount=1 a1=x a2= a3= a4=",
        "abyFuncName=[67 79 78 67 65 84] nActualArgCount=2 a1=a a2=CHARACTER_LENGTH(x) a3= a4="}},
      {"{fn UCASE({fn CONCAT(a, {fn LENGTH(x)})})}",
       {"abyFuncName=[76 69 78 71 84 72] nActualArgCount=1 a1=x a2= a3= a4=",
        "abyFuncName=[67 79 78 67 65 84] nActualArgCount=2 a1=a a2=CHARACTER_LENGTH(x) a3= a4=",
        "abyFuncName=[85 67 65 83 69] nActualArgCount=1 a1=(a || CHARACTER_LENGTH(x)) a2= a3= a4="}},
      {"{fn \xC5\xBFqrt(4)}", {"abyFuncName=[197 191 113 114 116] nActualArgCount=1 a1=4 a2= a3= a4="}},
      // 17 + 238 + 1 bytes: shown whole; one more byte: cut after 256.
      {"{fn UCASE({fn LENGTH(" + sZ238 + ")})}",
       {"abyFuncName=[76 69 78 71 84 72] nActualArgCount=1 a1=" + sZ238 + " a2= a3= a4=",
        "abyFuncName=[85 67 65 83 69] nActualArgCount=1 a1=CHARACTER_LENGTH(" + sZ238 + ") a2= a3= a4="}},
      {"{fn UCASE({fn LENGTH(" + sZ239 + ")})}",
       {"abyFuncName=[76 69 78 71 84 72] nActualArgCount=1 a1=" + sZ239 + " a2= a3= a4=",
        "abyFuncName=[85 67 65 83 69] nActualArgCount=1 a1=CHARACTER_LENGTH(" + sZ239 + "... a2= a3= a4="}},
  };
  con.m_params.M_uLog = 2;
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    ::testing::internal::CaptureStdout();
    const Error err = translate(c.sText);
    // The capture ends before the assertion on err, which would leave the test with standard
    // output still captured.
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> asLines;
    constexpr std::string_view kMark = " processEscapeBlock: ";
    for (size_t i = 0; i < sOut.size();) {
      const size_t nEnd = sOut.find('\n', i);
      // Has to stop the test: npos + 1 wraps round to 0, and the loop would start over without
      // end.
      ASSERT_NE(nEnd, std::string::npos) << "a line without its end";
      const std::string_view sLine = std::string_view(sOut).substr(i, nEnd - i);
      const size_t nMark = sLine.find(kMark);
      // Lines without the mark are skipped, and whatever stands before the mark is dropped, so
      // other log output does not affect the result.
      if (nMark != std::string_view::npos) asLines.emplace_back(sLine.substr(nMark + kMark.size()));
      i = nEnd + 1;
    }
    // Comparing whole lists checks the number of lines and their order, inner clauses before outer
    // ones, as well as their text.
    EXPECT_EQ(asLines, c.asLines);
  }
}

}  // namespace
}  // namespace escape_test
