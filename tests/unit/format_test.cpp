#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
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
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\"");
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
    EXPECT_EQ(plat::Messagef("for %v.", v), "for " + c.sEscaped + ".");
    EXPECT_EQ(plat::Messagef("for %s.", std::string_view(v)), "for " + c.sEscaped + ".");
    EXPECT_EQ(plat::Messagef("%s", std::vector<uint8_t>(v.begin(), v.end())), c.sEscaped);
    EXPECT_EQ(plat::Messagef("%v", RawForm{v}), c.sEscaped);
    EXPECT_EQ(plat::Messagef("%v", std::vector<std::string>{v, v}), "[" + c.sEscaped + " " + c.sEscaped + "]");
    EXPECT_EQ(plat::Errorf("lookup %v: no such host", v).text(), "lookup " + c.sEscaped + ": no such host");
    EXPECT_EQ(plat::Logf("user=%v", v).str(), "user=" + c.sEscaped);
    // A wrong format escapes its values too.
    EXPECT_EQ(plat::Messagef("x", v), "x%!(EXTRA string=" + c.sEscaped + ")");
    // Plain Sprintf, which also makes SQL texts and wire texts, is left as it was.
    EXPECT_EQ(plat::Sprintf("%v", v), v);
  }
}

TEST(Format, AnErrorGoesInAsItStandsAndQuotingEscapesHiddenCharacters) {
  // An error's text was made by the same formatter: its lines are its own.
  const plat::Error err = plat::Errorf("outer %v", "a\nb");
  EXPECT_EQ(err.text(), "outer a\\x0ab");
  const plat::Error multi = plat::Error::New("line 1\n at f x.cpp:1\nCaused by c");
  EXPECT_EQ(plat::Messagef("failed: %v", multi), "failed: line 1\n at f x.cpp:1\nCaused by c");
  EXPECT_EQ(plat::Logf("%v", std::vector<plat::Error>{multi}).str(), "[line 1\n at f x.cpp:1\nCaused by c]");
  EXPECT_EQ(plat::Messagef("%d %x %v", 10, 255, true), "10 ff true");
  EXPECT_EQ(plat::Sprintf("%q", std::string("a\xE2\x80\xA8\xC2\x85\xE2\x80\xAE" "b\\")), "\"a\\u2028\\u0085\\u202eb\\\\\"");
  EXPECT_EQ(plat::Messagef("%q", std::string("a\nb")), "\"a\\nb\"");
}

// A text laid out in lines of our own (a certificate's description) keeps
// them in a log line, and only there.
TEST(Format, OnlyALogLineKeepsTheLinesOfALaidOutText) {
  const std::string sText = "Certificate 1\n  Subject CN=a\r\\x0a\xE2\x80\xA8";
  EXPECT_EQ(plat::Logf("%v", plat::KeepLines{sText}).str(), "Certificate 1\n  Subject CN=a\\x0d\\\\x0a\\u2028");
  EXPECT_EQ(plat::Messagef("%v", plat::KeepLines{sText}), "Certificate 1\\x0a  Subject CN=a\\x0d\\\\x0a\\u2028");
  EXPECT_EQ(plat::Sprintf("%v", plat::KeepLines{sText}), sText);
}
