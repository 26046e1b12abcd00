// The copy of a connection text that the JSON reader words a fault on: it
// holds none of the well-formed parts of the strings, and the reader stops
// on it where it stops on the text itself, in the same words.
#include "corvantasql/base/json_reader_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace corvantasql {
namespace {

using namespace std::string_literals;

// What the reader makes of a text: whether it took it, and where it
// stopped and why, its message without the excerpt of the text it read.
struct readerVerdict {
  bool bTaken = false;
  std::size_t nByte = 0;
  std::string sMessage;
  std::string sLastRead;

  bool operator==(const readerVerdict&) const = default;
};

class verdictReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  readerVerdict v;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t nByte, const std::string& sLastToken,
                   const nlohmann::detail::exception& ex) override {
    v.nByte = nByte;
    v.sLastRead = sLastToken;
    v.sMessage = ex.what();
    const std::string sExcerpt = "; last read: '" + sLastToken + "'";
    if (std::size_t n = v.sMessage.find(sExcerpt); n != std::string::npos) v.sMessage.erase(n, sExcerpt.size());
    return false;
  }
};

readerVerdict verdictOn(std::string_view s) {
  verdictReader r;
  r.v.bTaken = nlohmann::json::sax_parse(s.begin(), s.end(), &r);
  return r.v;
}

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
      {"ill-formed UTF-8 kept from there on", "[\"pw\xE2\x82pw\"]", "[\"xx\xE2\x82pw\"]"},
      {"bad escape kept from there on", R"(["pw\qpw"])", R"(["xx\qpw"])"},
      {"lone high surrogate kept", R"(["pw\ud800pw"])", R"(["xx\ud800pw"])"},
      {"high surrogate before a non-surrogate kept", R"(["pw\ud800\u0041"])", R"(["xx\ud800\u0041"])"},
      {"lone low surrogate kept", R"(["pw\udc00"])", R"(["xx\udc00"])"},
      {"short \\u kept", R"(["pw\u12g4"])", R"(["xx\u12g4"])"},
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
      R"({"user":"u","password":"hunter2",})",
      R"({"user":"u","password":"hunter2)",
      "{\"password\":\"hunter2\xFF\"}",
      "{\"password\":\"hunter2\",\"host\":\"\xC3\"}",
      "{\"password\":\"hunter2\xF0\x9F\x98\"}",
      "{\"password\":\"hunter2\xED\xA0\x80\"}",
      R"({"password":"hunter2\q"})",
      R"({"password":"hunter2\ud800"})",
      R"({"password":"hunter2\ud800\u0041"})",
      R"({"password":"hunter2\udfff"})",
      R"({"password":"hunter2\u12g4"})",
      R"({"password":"hunter2","junk"})",
      R"({"password":"hunter2",junk})",
      R"({"password":"hunter2" "host":"h"})",
      "{\"password\":\"hunter2\x01\"}",
      "{\"password\":\"hunter2\n\"}",
      R"({"password":"hunter2"}x)",
      R"({"password":"hunter2"} {"a":"b"})",
      R"({"password":"hunter2"} // c)",
      "{\"password\":\"hunter2\"}\xFF",
      R"({"password":1"hunter2"})",
      R"({"password":tr"hunter2"})",
      R"({"password":-"hunter2"})",
      "\xEF\xBB\xBF{\"password\":\"hunter2\",}",
      "\xEF\xBB{\"password\":\"hunter2\"}",
      "{\"a\":\"\xE2\x82\xAChunter2\",\n \"b\":[1,2,}",
      "{\"a\":\"hunter2\"}\0{\"b\":1}"s,
      R"({"a":"\"hunter2\\"})",
  };
  for (const std::string& s : asTexts) {
    SCOPED_TRACE(s);
    const plat::SecretText sCopy = jsonTextForReader(s);
    const readerVerdict text = verdictOn(s);
    const readerVerdict copy = verdictOn(sCopy.view());
    EXPECT_EQ(copy.bTaken, text.bTaken);
    EXPECT_EQ(copy.nByte, text.nByte);
    EXPECT_EQ(copy.sMessage, text.sMessage);
    EXPECT_EQ(copy.sMessage.find("hunter2"), std::string::npos) << copy.sMessage;
    EXPECT_EQ(copy.sLastRead.find("hunter"), std::string::npos) << copy.sLastRead;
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
