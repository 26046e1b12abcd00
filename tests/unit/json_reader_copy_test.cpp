// The copy of a connection text that the JSON reader words a fault on: it
// holds none of the well-formed parts of the strings, and the reader stops
// on it where it stops on the text itself, in the same words.
#include "corvantasql/base/json_reader_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvantasql {
namespace {

using namespace std::string_literals;

using readerVerdict = jsonReaderVerdict;

// Where the reader stops on a text and why (the same reading the driver
// words a fault with).
readerVerdict verdictOn(std::string_view s) { return jsonReaderVerdictOn(s); }

// The bytes of the strings the reader read before it stopped, as far as
// it took them: none may be left in the copy.
TEST(JSONReaderCopy, WellFormedStringPartsAreWrittenOverAndTheRestKept) {
  const struct {
    const char* pszName;
    std::string sText;
    std::string sCopy;
  } aCases[] = {
      {"trailing comma", R"({"password":"hunter2",})", R"({"xxxxxxxx":"xxxxxxx",})"},
      {"unterminated", R"({"password":"hunter2)", R"({"xxxxxxxx":"xxxxxxx)"},
      // 1 + 8 * 2 + 1 + 6 + 12 + 1 bytes between the quotes.
      {"escapes of every kind", R"(["a\"\\\/\b\f\n\r\tb\u00e9\ud83d\ude00c")", "[\"" + std::string(37, 'x') + "\""},
      {"UTF-8 of two, three and four bytes", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
       "[\"xxxxxxxxx\"}"},
      // A refused sequence is written over with one refused alike, as many
      // bytes read; what follows it is never read.
      {"lead byte never a lead", "[\"pw\xA9pw\"]", "[\"xx\xFFpw\"]"},
      {"two-byte character cut", "[\"pw\xC3pw\"]", "[\"xx\xC2\xFFw\"]"},
      {"three-byte character cut", "[\"pw\xE2\x82pw\"]", "[\"xx\xE1\x80\xFFw\"]"},
      {"three-byte surrogate", "[\"pw\xED\xA0\x80\"]", "[\"xx\xE1\xFF\x80\"]"},
      {"four-byte character cut", "[\"pw\xF0\x9F\x98\"]", "[\"xx\xF1\x80\x80\xFF]"},
      {"four-byte character at the end", "[\"pw\xF4\x8F", "[\"xx\xF1\x80"},
      {"bad escape", R"(["pw\Ppw"])", R"(["xx\qpw"])"},
      {"lone high surrogate", R"(["pw\udbffpw"])", R"(["xx\uD800xw"])"},
      {"high surrogate and a backslash", R"(["pw\ud83d\npw"])", R"(["xx\uD800\xpw"])"},
      {"high surrogate before a non-surrogate", R"(["pw\ud83d\u00e9"])", R"(["xx\uD800\u0041"])"},
      {"high surrogate before a short \\u", R"(["pw\ud83d\ude0"])", R"(["xx\uD800\u000x])"},
      {"lone low surrogate", R"(["pw\ude00"])", R"(["xx\uDC00"])"},
      {"short \\u", R"(["pw\u12g4"])", R"(["xx\u00x4"])"},
      {"control character kept", "[\"pw\tpw\"]", "[\"xx\tpw\"]"},
      {"outside strings untouched", "\xEF\xBB\xBF [1, -2.5e3, true, null, \"s\"] x",
       "\xEF\xBB\xBF [1, -2.5e3, true, null, \"x\"] x"},
      {"a quote after a literal starts no secret's end", R"({"a":tr"pw"})", R"({"x":tr"xx"})"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pszName);
    const plat::SecretText sCopy = jsonTextForReader(c.sText);
    EXPECT_EQ(sCopy.view(), c.sCopy);
    EXPECT_EQ(verdictOn(sCopy.view()).nByte, verdictOn(c.sText).nByte);
  }
}

// The texts of the refusals the reader knows, each around a secret; the
// reader's verdict on the copy is its verdict on the text, but for what it
// read of the strings.
TEST(JSONReaderCopy, TheReaderStopsAtTheSamePlaceInTheSameWords) {
  const std::vector<std::string> asTexts = {
      R"({"user":"u","password":"KQZJWV7",})",
      R"({"user":"u","password":"KQZJWV7)",
      "{\"password\":\"KQZJWV7\xFF\"}",
      "{\"password\":\"KQZJWV7\",\"host\":\"\xC3\"}",
      "{\"password\":\"KQZJWV7\xF0\x9F\x98\"}",
      "{\"password\":\"KQZJWV7\xED\xA0\x80\"}",
      R"({"password":"KQZJWV7\q"})",
      R"({"password":"KQZJWV7\ud800"})",
      R"({"password":"KQZJWV7\ud800\u0041"})",
      R"({"password":"KQZJWV7\udfff"})",
      R"({"password":"KQZJWV7\u12g4"})",
      R"({"password":"KQZJWV7","junk"})",
      R"({"password":"KQZJWV7",junk})",
      R"({"password":"KQZJWV7" "host":"h"})",
      "{\"password\":\"KQZJWV7\x01\"}",
      "{\"password\":\"KQZJWV7\n\"}",
      R"({"password":"KQZJWV7"}x)",
      R"({"password":"KQZJWV7"} {"a":"b"})",
      R"({"password":"KQZJWV7"} // c)",
      "{\"password\":\"KQZJWV7\"}\xFF",
      R"({"password":1"KQZJWV7"})",
      R"({"password":tr"KQZJWV7"})",
      R"({"password":-"KQZJWV7"})",
      "\xEF\xBB\xBF{\"password\":\"KQZJWV7\",}",
      "\xEF\xBB{\"password\":\"KQZJWV7\"}",
      "{\"a\":\"\xE2\x82\xACKQZJWV7\",\n \"b\":[1,2,}",
      "{\"a\":\"KQZJWV7\"}\0{\"b\":1}"s,
      R"({"a":"\"KQZJWV7\\"})",
  };
  for (const std::string& s : asTexts) {
    SCOPED_TRACE(s);
    const plat::SecretText sCopy = jsonTextForReader(s);
    const readerVerdict text = verdictOn(s);
    const readerVerdict copy = verdictOn(sCopy.view());
    EXPECT_EQ(copy.bTaken, text.bTaken);
    EXPECT_EQ(copy.nByte, text.nByte);
    EXPECT_EQ(copy.sMessage, text.sMessage);
    EXPECT_EQ(copy.sMessage.find("KQZJWV7"), std::string::npos) << copy.sMessage;
    // What the reader read of the strings: x for every well-formed part,
    // and a refused sequence of its own.
    EXPECT_EQ(copy.sLastRead.find_first_of("KQZJWV7"), std::string::npos) << copy.sLastRead;
  }
}

// Texts made by breaking a well-formed one at random, many times over, with
// the bytes that change what the reader does: for every one the reader's
// verdict on the copy is its verdict on the text.
TEST(JSONReaderCopy, BrokenTextsGiveTheSameVerdictOnTheCopy) {
  const std::string sSeed =
      "\xEF\xBB\xBF{\"password\":\"p\xC3\xA4ss\\u00e9\\ud83d\\ude00\\\"x\\\\\",\n"
      " \"a\":[1,-2.5e3,true,null,{}],\"b\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\\/\\t\"}";
  const std::string sBytes = "\"\\u/bfnrtDdC80aA9-+.eE{}[],: \n\t\x01"s + '\0' +
                             "\xC0\xC1\xC2\xC3\xA0\xBF\x80\xE0\xE1\xED\xEF\xF0\xF1\xF4\xF5\x8F\x90\x9F\xFF\xBB";
  std::mt19937 rng(20261217);
  size_t nRefused = 0;
  for (int nCase = 0; nCase < 30000; ++nCase) {
    std::string s = sSeed;
    const int nEdits = 1 + int(rng() % 3);
    for (int k = 0; k < nEdits; ++k) {
      const size_t at = rng() % (s.size() + 1);
      const char c = sBytes[rng() % sBytes.size()];
      switch (rng() % 3) {
        case 0: if (at < s.size()) s[at] = c; break;
        case 1: s.insert(s.begin() + std::ptrdiff_t(at), c); break;
        default: if (at < s.size()) s.erase(at, 1); break;
      }
    }
    const plat::SecretText sCopy = jsonTextForReader(s);
    const readerVerdict text = verdictOn(s);
    const readerVerdict copy = verdictOn(sCopy.view());
    nRefused += text.bTaken ? 0 : 1;
    if (copy.bTaken != text.bTaken || copy.nByte != text.nByte || copy.sMessage != text.sMessage) {
      ADD_FAILURE() << "text: " << testing::PrintToString(s) << "\ncopy: " << testing::PrintToString(sCopy.get())
                    << "\n" << text.sMessage << "\n" << copy.sMessage;
      break;
    }
  }
  // The breaking reached the reader's refusals, not only texts it takes.
  EXPECT_GT(nRefused, 15000u);
}

}  // namespace
}  // namespace corvantasql
