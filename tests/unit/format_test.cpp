#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using plat::Sprintf;

TEST(Format, NaturalForms) {
  EXPECT_EQ(Sprintf("%v %v %v", 1, -2, true), "1 -2 true");
  EXPECT_EQ(Sprintf("%v", uint8_t(200)), "200");
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprintf("[%v]", std::string("ab")), "[ab]");
  EXPECT_EQ(Sprintf("%v", std::vector<uint8_t>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", plat::Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", plat::Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%p", reinterpret_cast<const void*>(0xc0ffee)), "0xc0ffee");
}

TEST(Format, FloatsShortest) {
  struct { double f; const char* s; } aCases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {123456.0, "123456"}, {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},
      {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}, {1e100, "1e+100"}, {100.0, "100"},
  };
  for (auto& c : aCases) EXPECT_EQ(Sprintf("%v", c.f), c.s) << c.s;
}

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%d (0x%X)", 3735928559u, 3735928559u), "3735928559 (0xDEADBEEF)");
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%08x|%-4d|%4d|%03d", 0xabcu, 7, 7, -7), "00000abc|7   |   7|-07");
  EXPECT_EQ(Sprintf("%.f ms", 1.5), "2 ms");
  EXPECT_EQ(Sprintf("%.f ms", 2.5), "2 ms");
  EXPECT_EQ(Sprintf("%.3f", 1.0), "1.000");
  EXPECT_EQ(Sprintf("%s|%x|%X", std::string("hi"), std::string("\x01\xff"), std::vector<uint8_t>{0xab}),
            "hi|01ff|AB");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\x0a\\x01\"");
  EXPECT_EQ(Sprintf("%c%c", 65, 0x20AC), "A\xE2\x82\xAC");
  EXPECT_EQ(Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |");
}

TEST(Format, WrongFormatsNeverCrash) {
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%d", "s"), "%!d(string=s)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
}

// Values from outside, as error texts and log lines show them: every byte
// that could end a line, steer a terminal or turn the text around is
// escaped, and so is the backslash, so that no escape can be forged.
struct OutsideValue {
  const char* pszName;
  std::string sValue;
  std::string sEscaped;
};

const OutsideValue kOutsideValues[] = {
    {"plain", "db.example.com:1025 user_1 (x) 'q' \"Q\" % 100%", "db.example.com:1025 user_1 (x) 'q' \"Q\" % 100%"},
    {"UTF-8 text", "Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", "Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC"},
    {"line feed and a cause", "h\nCaused by FORGED-CAUSE", "h\\x0aCaused by FORGED-CAUSE"},
    {"line feed and a record", "u\n2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG x.cpp:1 FORGED",
     "u\\x0a2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG x.cpp:1 FORGED"},
    {"carriage return", "a\rFORGED", "a\\x0dFORGED"},
    {"NUL, tab, DEL", std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
    {"ESC sequence", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
    {"literal backslash-x0a", "a\\x0ab", "a\\\\x0ab"},
    {"next line U+0085", "a\xC2\x85" "b", "a\\u0085b"},
    {"C1 U+009B", "a\xC2\x9B" "b", "a\\u009bb"},
    {"line separator U+2028", "a\xE2\x80\xA8" "b", "a\\u2028b"},
    {"paragraph separator U+2029", "a\xE2\x80\xA9" "b", "a\\u2029b"},
    {"right-to-left override U+202E", "a\xE2\x80\xAE" "b", "a\\u202eb"},
    {"embedding U+202A", "\xE2\x80\xAA", "\\u202a"},
    {"isolates U+2066 and U+2069", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},
    {"right-to-left mark U+200F", "\xE2\x80\x8F", "\\u200f"},
    {"stray bytes", "a\xff\xC2" "b", "a\\xff\\xc2b"},
    // Format characters (general category Cf): they show nothing, or change
    // how the text around them reads.
    {"byte order mark in an address", "127.0.0.\xEF\xBB\xBF" "1", "127.0.0.\\ufeff1"},
    {"soft hyphen U+00AD", "a\xC2\xAD" "b", "a\\u00adb"},
    {"Arabic number sign U+0600", "\xD8\x80", "\\u0600"},
    {"Arabic letter mark U+061C", "\xD8\x9C", "\\u061c"},
    {"Arabic end of ayah U+06DD", "\xDB\x9D", "\\u06dd"},
    {"Syriac abbreviation mark U+070F", "\xDC\x8F", "\\u070f"},
    {"Arabic disputed end of ayah U+08E2", "\xE0\xA3\xA2", "\\u08e2"},
    {"Mongolian vowel separator U+180E", "\xE1\xA0\x8E", "\\u180e"},
    {"zero width space U+200B", "ad\xE2\x80\x8Bmin", "ad\\u200bmin"},
    {"zero width joiner U+200D", "\xE2\x80\x8D", "\\u200d"},
    {"word joiner U+2060", "\xE2\x81\xA0", "\\u2060"},
    {"invisible plus U+2064", "\xE2\x81\xA4", "\\u2064"},
    {"nominal digit shapes U+206F", "\xE2\x81\xAF", "\\u206f"},
    {"interlinear annotations U+FFF9 and U+FFFB", "\xEF\xBF\xB9x\xEF\xBF\xBB", "\\ufff9x\\ufffb"},
    {"Kaithi number sign U+110BD", "\xF0\x91\x82\xBD", "\\U000110bd"},
    {"Kaithi number sign above U+110CD", "\xF0\x91\x83\x8D", "\\U000110cd"},
    {"Egyptian joiner U+13430", "\xF0\x93\x90\xB0", "\\U00013430"},
    {"shorthand format letter overlap U+1BCA0", "\xF0\x9B\xB2\xA0", "\\U0001bca0"},
    {"musical symbol begin beam U+1D173", "\xF0\x9D\x85\xB3", "\\U0001d173"},
    {"language tag U+E0001", "\xF3\xA0\x80\x81", "\\U000e0001"},
    {"tag A and cancel tag U+E0041, U+E007F", "x\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", "x\\U000e0041\\U000e007f"},
    // Their neighbours, which are not format characters, stay as they are.
    {"not Cf: U+00AC, U+2065, U+FFFC, U+1D17B, U+E0080",
     "\xC2\xAC\xE2\x81\xA5\xEF\xBF\xBC\xF0\x9D\x85\xBB\xF3\xA0\x82\x80",
     "\xC2\xAC\xE2\x81\xA5\xEF\xBF\xBC\xF0\x9D\x85\xBB\xF3\xA0\x82\x80"},
};

struct RawForm {
  std::string s;
};
void formatValue(std::string& out, const RawForm& v, char) { out += v.s; }

TEST(Format, EveryValueOfAMessageOrLogLineIsEscaped) {
  for (const OutsideValue& c : kOutsideValues) {
    SCOPED_TRACE(c.pszName);
    const std::string& v = c.sValue;
    EXPECT_EQ(plat::escapedText(v), c.sEscaped);
    EXPECT_EQ(plat::Messagef("for %v.", v).view(), "for " + c.sEscaped + ".");
    EXPECT_EQ(plat::Messagef("for %s.", std::string_view(v)).view(), "for " + c.sEscaped + ".");
    EXPECT_EQ(plat::Messagef("%s", std::vector<uint8_t>(v.begin(), v.end())).view(), c.sEscaped);
    EXPECT_EQ(plat::Messagef("%v", RawForm{v}).view(), c.sEscaped);
    EXPECT_EQ(plat::Messagef("%v", std::vector<std::string>{v, v}).view(), "[" + c.sEscaped + " " + c.sEscaped + "]");
    EXPECT_EQ(plat::Errorf("lookup %v: no such host", v).text(), "lookup " + c.sEscaped + ": no such host");
    EXPECT_EQ(plat::Logf("user=%v", v).str(), "user=" + c.sEscaped);
    // Quoted, and as the character of a code point, by the same rule.
    std::string sQuoted = "\"";
    for (char ch : c.sEscaped) sQuoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    sQuoted += '"';
    EXPECT_EQ(plat::Messagef("%q", v).view(), sQuoted);
    EXPECT_EQ(plat::Sprintf("%q", v), sQuoted);
    // The log writer adds nothing but the tab after a line feed of its own.
    std::string sLine;
    plat::appendLogLines(sLine, plat::Logf("user=%v", v).str());
    EXPECT_EQ(sLine, "user=" + c.sEscaped);
    // A wrong format escapes its values too.
    EXPECT_EQ(plat::Messagef("x", v).view(), "x%!(EXTRA string=" + c.sEscaped + ")");
    // Plain Sprintf, which also makes SQL texts and wire texts, is left as it was.
    EXPECT_EQ(plat::Sprintf("%v", v), v);
  }
}

TEST(Format, AnErrorGoesInAsItStandsAndQuotingEscapesHiddenCharacters) {
  // An error's text was made by the same formatter: its lines are its own.
  const plat::Error err = plat::Errorf("outer %v", "a\nb");
  EXPECT_EQ(err.text(), "outer a\\x0ab");
  const plat::Error multi = plat::Error::New("line 1\n at f x.cpp:1\nCaused by c");
  EXPECT_EQ(plat::Messagef("failed: %v", multi).view(), "failed: line 1\n at f x.cpp:1\nCaused by c");
  EXPECT_EQ(plat::Logf("%v", std::vector<plat::Error>{multi}).str(), "[line 1\n at f x.cpp:1\nCaused by c]");
  EXPECT_EQ(plat::Messagef("%d %x %v", 10, 255, true).view(), "10 ff true");
  EXPECT_EQ(plat::Sprintf("%q", std::string("a\xE2\x80\xA8\xC2\x85\xE2\x80\xAE" "b\\")), "\"a\\u2028\\u0085\\u202eb\\\\\"");
  EXPECT_EQ(plat::Messagef("%q", std::string("a\nb\"")).view(), "\"a\\x0ab\\\"\"");
}

// %c and %q of a number: the character, escaped by the one rule; a quoted
// one escapes its own quote.
TEST(Format, CharactersOfCodePointsAreEscaped) {
  EXPECT_EQ(Sprintf("%c", 10), "\\x0a");
  EXPECT_EQ(Sprintf("%c", 0x1b), "\\x1b");
  EXPECT_EQ(Sprintf("%c", 0x85), "\\u0085");
  EXPECT_EQ(Sprintf("%c", 0xFEFF), "\\ufeff");
  EXPECT_EQ(Sprintf("%c", 0xE0041), "\\U000e0041");
  EXPECT_EQ(Sprintf("%c", '\\'), "\\\\");
  EXPECT_EQ(Sprintf("%q", 10), "'\\x0a'");
  EXPECT_EQ(Sprintf("%q", '\''), "'\\''");
  EXPECT_EQ(Sprintf("%q", 0x202E), "'\\u202e'");
  EXPECT_EQ(Sprintf("%q", 'A'), "'A'");
  EXPECT_EQ(plat::Messagef("%c", 10).view(), "\\x0a");
  EXPECT_EQ(plat::Logf("by=%c", 0x2028).str(), "by=\\u2028");
}

// A text laid out in lines of our own (a certificate's description) is
// joined from lines whose values were escaped one by one; the log writer
// puts a tab after each line feed and changes nothing else, so that no line
// reads as a record of its own and no escape is doubled.
TEST(Format, LinesOfOurOwnAreContinuedBehindATab) {
  const std::string sCN = "a\n2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG x.cpp:1 FORGED\\";
  const plat::LogText text = plat::Logf("Certificate %v", 1) + "\n" + plat::Logf("  Subject CN=%v", sCN);
  EXPECT_EQ(text.str(),
            "Certificate 1\n  Subject CN=a\\x0a2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG x.cpp:1 FORGED\\\\");
  std::string sLine;
  plat::appendLogLines(sLine, text.str());
  EXPECT_EQ(sLine,
            "Certificate 1\n\t  Subject CN=a\\x0a2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG x.cpp:1 FORGED\\\\");
}

// The makers of error texts and log lines take no text made at run time: a
// std::string, a view or a pointer does not convert to what they take
// (ErrorText, LogText, Literal), so such a call does not compile. A char
// array filled at run time is refused too: the literal's constructors are
// consteval, which a requires-expression, an unevaluated operand, cannot
// ask about.
template <typename T>
concept MakesAnError = requires(T t) { plat::Error::New(t); };
template <typename T>
concept WrapsAnError = requires(T t) { plat::Error::Wrap(t, plat::Error()); };
template <typename T>
concept ChainsErrors = requires(T t) { plat::Error::Chain(t, plat::Error(), plat::Error()); };
template <typename T>
concept IsAFormat = requires(T t) { plat::Messagef(t); };
template <typename T>
concept IsALogLine = requires(T t) { plat::LogText(t); };

static_assert(!MakesAnError<std::string>);
static_assert(!MakesAnError<std::string_view>);
static_assert(!MakesAnError<const char*>);
static_assert(!WrapsAnError<std::string>);
static_assert(!ChainsErrors<std::string>);
static_assert(!IsAFormat<std::string>);
static_assert(!IsAFormat<const char*>);
static_assert(!IsALogLine<std::string>);
static_assert(!IsALogLine<const char*>);
static_assert(!std::is_convertible_v<std::string, plat::ErrorText>);
static_assert(!std::is_convertible_v<plat::LogText, plat::ErrorText>);
// What the formatter made does.
static_assert(MakesAnError<plat::ErrorText>);
static_assert(WrapsAnError<plat::ErrorText>);
static_assert(ChainsErrors<plat::ErrorText>);

TEST(Format, ErrorMakersTakeOnlyLiteralsAndFormattedTexts) {
  EXPECT_EQ(plat::Error::New("a literal").text(), "a literal");
  EXPECT_EQ(plat::Error::Wrap(plat::Messagef("x %v", "\n"), plat::Error()).text(), "x \\x0a");
  plat::ErrorText t = "one";
  t += plat::Messagef(" %v", "\x1b");
  EXPECT_EQ(plat::Error::Chain(t, plat::Error(), plat::Error()).text(), "one \\x1b");
}
