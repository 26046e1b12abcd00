// The walk's own words for a malformed text: every kind of fault, with the
// line and column worked out by hand (bytes from 1, the end of the text one
// more), and what was found named only by JSON's punctuation. A text the
// walk takes gives no fault. Numbers at the edges of a double's range. And
// the walk's work grows with the text, not with its square: the bytes its
// string buffer zeroes are counted.
#include "corvantasql/base/json_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvantasql/base/json_text.h"
#include "platform/bytes.h"

namespace corvantasql {
namespace {

using namespace std::string_literals;

// Takes every value.
class takeAll final : public jsonWalkHandler {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number(std::string_view) override { return true; }
  bool string(plat::SecretText&) override { return true; }
  bool key(plat::SecretText&) override { return true; }
  bool startObject() override { return true; }
  bool endObject() override { return true; }
  bool startArray() override { return true; }
  bool endArray() override { return true; }
};

// The fault text of a malformed text, or "taken".
std::string verdict(std::string_view s) {
  takeAll h;
  jsonFault fault;
  const jsonWalk end = walkJSON(s, h, kMaxJSONDepth, /*bWhole=*/true, &fault);
  if (end == jsonWalk::done) return "taken";
  if (end != jsonWalk::malformed) return "not malformed";
  return jsonFaultText(s, fault);
}

TEST(JSONWalk, EveryFaultInItsOwnWords) {
  const struct {
    std::string sText;
    const char* pszFault;  // after "json: parse error at "
  } aCases[] = {
      // Values.
      {"", "line 1, column 1: expected a value, found the end of the text"},
      {"   ", "line 1, column 4: expected a value, found the end of the text"},
      {"secret", "line 1, column 1: expected a value, found another character"},
      {"}", "line 1, column 1: expected a value, found '}'"},
      {"tru", "line 1, column 4: expected the literal true, found the end of the text"},
      {"fals3", "line 1, column 5: expected the literal false, found another character"},
      {"nul l", "line 1, column 4: expected the literal null, found a blank"},
      {"-", "line 1, column 2: expected a digit in a number, found the end of the text"},
      {"-x", "line 1, column 2: expected a digit in a number, found another character"},
      {"12.", "line 1, column 4: expected a digit after a number's decimal point, found the end of the text"},
      {"12.e5", "line 1, column 4: expected a digit after a number's decimal point, found another character"},
      {"12e", "line 1, column 4: expected a digit in a number's exponent, found the end of the text"},
      {"12E+]", "line 1, column 5: expected a digit in a number's exponent, found ']'"},
      {"01", "line 1, column 2: expected the end of the text after the value, found another character"},
      // Too large for a double, as the JSON reader refuses them.
      {"1e400", "line 1, column 1: a number too large for a double"},
      {"-1e400", "line 1, column 1: a number too large for a double"},
      {"[0, -1E+400]", "line 1, column 5: a number too large for a double"},
      {"{\"a\":1.8e308}", "line 1, column 6: a number too large for a double"},
      {"{\"a\":0.0000001e316}", "line 1, column 6: a number too large for a double"},
      {"1" + std::string(309, '0'), "line 1, column 1: a number too large for a double"},
      {"1e99999999999999999999999", "line 1, column 1: a number too large for a double"},
      // Strings.
      {"\"abc", "line 1, column 5: expected '\"' to end a string, found the end of the text"},
      {"\"a\tb\"", "line 1, column 3: a control character in a string (it must be escaped)"},
      {"\"a\nb\"", "line 1, column 3: a control character in a string (it must be escaped)"},
      {"\"a\\qb\"", "line 1, column 4: invalid escape in a string"},
      {"\"a\\", "line 1, column 4: expected an escape after a backslash in a string, found the end of the text"},
      {"\"\\u12g4\"", "line 1, column 6: expected four hexadecimal digits after \\u in a string, found another character"},
      {"\"\\u12\"", "line 1, column 6: expected four hexadecimal digits after \\u in a string, found '\"'"},
      {"\"\\udc00\"", "line 1, column 2: a low surrogate without a high one before it in a string"},
      {"\"\\ud800\"", "line 1, column 8: expected the \\u escape of a low surrogate after a high one in a string, "
                      "found '\"'"},
      {"\"\\ud800\\n\"", "line 1, column 9: expected the \\u escape of a low surrogate after a high one in a string, "
                         "found another character"},
      {"\"\\ud800\\u0041\"", "line 1, column 8: a \\u escape that is no low surrogate after a high one in a string"},
      {"\"a\xFF\"", "line 1, column 3: invalid UTF-8 in a string"},
      {"\"a\xC3\"", "line 1, column 3: invalid UTF-8 in a string"},
      {"\"\xED\xA0\x80\"", "line 1, column 2: invalid UTF-8 in a string"},
      // Objects and arrays.
      {"{", "line 1, column 2: expected a member's name (a string) or '}', found the end of the text"},
      {"{1:2}", "line 1, column 2: expected a member's name (a string) or '}', found another character"},
      {"{\"a\":1,}", "line 1, column 8: expected a member's name (a string), found '}'"},
      {"{\"a\" 1}", "line 1, column 6: expected ':' after a member's name, found another character"},
      {"{\"a\":}", "line 1, column 6: expected a value, found '}'"},
      {"{\"a\":1 \"b\":2}", "line 1, column 8: expected ',' or '}' after a member, found '\"'"},
      {"{\"a\":1]", "line 1, column 7: expected ',' or '}' after a member, found ']'"},
      {"[", "line 1, column 2: expected a value or ']', found the end of the text"},
      {"[1,]", "line 1, column 4: expected a value, found ']'"},
      {"[1:", "line 1, column 3: expected ',' or ']' after an element, found ':'"},
      {"[1}", "line 1, column 3: expected ',' or ']' after an element, found '}'"},
      // After the value, and the place on later lines.
      {"{} {}", "line 1, column 4: expected the end of the text after the value, found '{'"},
      {"{}\0"s, "line 1, column 3: expected the end of the text after the value, found a NUL byte"},
      {"{\n\"a\":\n  [1,\r\n  2,]}", "line 4, column 5: expected a value, found ']'"},
      {"\xEF\xBB\xBF{\"a\"}", "line 1, column 8: expected ':' after a member's name, found '}'"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::PrintToString(c.sText));
    EXPECT_EQ(verdict(c.sText), std::string("json: parse error at ") + c.pszFault);
  }
}

TEST(JSONWalk, WellFormedTextsGiveNoFault) {
  for (const std::string& s :
       {"{}"s, " [1, -2.5e3, 0, 1E+2, true, false, null, \"s\"] \r\n"s, "\xEF\xBB\xBF{\"a\":{\"b\":[]}}"s,
        // At the edges of a double's range, and below it (read as zero).
        "[1.7976931348623157e308, -1.7976931348623157E+308, 0.1e309, 1" + std::string(308, '0') + "]",
        "[1e-400, -1e-400, 0e99999999999999999999, 0.000e400, 1" + std::string(400, '0') + "e-100]",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xC3\xA9\""s, "\"\\u0000\""s}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(verdict(s), "taken");
  }
}

// A fault past a secret shows none of it, whatever the secret was written
// as: the words are the walk's own.
TEST(JSONWalk, AFaultNamesNoByteOfTheText) {
  const std::string sSecret = "K7q2Zx9W";
  for (const std::string& s :
       {"{\"password\":\"" + sSecret + "\\x\"}", "{\"password\":" + sSecret + "}",
        "{\"password\":t" + sSecret + "}", "{\"password\":1" + sSecret + "}", "{\"password\":true" + sSecret + "}",
        "{\"password\":\"" + sSecret + "\"" + sSecret + "}"}) {
    SCOPED_TRACE(s);
    const std::string sFault = verdict(s);
    EXPECT_EQ(sFault.rfind("json: parse error at line 1, column ", 0), 0u) << sFault;
    for (size_t i = 0; i + 2 <= sSecret.size(); ++i) {
      EXPECT_EQ(sFault.find(sSecret.substr(i, 2)), std::string::npos) << sFault;
    }
  }
}

TEST(JSONWalk, NumbersAsTheReaderTakesThem) {
  EXPECT_EQ(std::get<double>(jsonNumberValue("1e-400")), 0.0);
  EXPECT_TRUE(std::signbit(std::get<double>(jsonNumberValue("-1e-400"))));
  EXPECT_EQ(std::get<double>(jsonNumberValue("1" + std::string(400, '0') + "e-100")), 1e300);
  EXPECT_EQ(std::get<double>(jsonNumberValue("1.7976931348623157e308")), 1.7976931348623157e308);
  EXPECT_EQ(std::get<std::uint64_t>(jsonNumberValue("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(std::get<std::int64_t>(jsonNumberValue("-9223372036854775808")), INT64_MIN);
}

size_t& zeroedBytes() {
  static size_t s_n = 0;
  return s_n;
}

// A long string first, then many short ones: each string's buffer zeroes
// what the string before it held, so the bytes zeroed stay within a small
// multiple of the text, however long the first string was. Zeroing the
// buffer's whole room at every string would count the long one's room once
// a string, thousands of times over.
TEST(JSONWalk, EachStringZeroesWhatTheOneBeforeItHeld) {
  const std::string sLong(256 * 1024, 'x');
  std::string sShortValues, sShortKeys, sShortElements;
  for (int i = 0; i < 4000; ++i) {
    const std::string n = std::to_string(i);
    sShortValues += ",\"k" + n + "\":\"v\"";
    sShortKeys += ",\"k" + n + "\":" + n;
    sShortElements += ",\"e\\u00e9\"";
  }
  const struct {
    const char* pszName;
    std::string sText;
  } aCases[] = {
      {"a long value, then short values", "{\"long\":\"" + sLong + "\"" + sShortValues + "}"},
      {"a long key, then short keys", "{\"" + sLong + "\":0" + sShortKeys + "}"},
      {"a long escaped string, then short ones", "[\"" + std::string(64 * 1024, '\\') + std::string(64 * 1024, 'n') +
                                                     "\"" + sShortElements + "]"},
  };
  for (const auto& c : aCases) {
    takeAll h;
    zeroedBytes() = 0;
    plat::setSecretZeroHook([](size_t n) { zeroedBytes() += n; });
    const jsonWalk end = walkJSON(c.sText, h, kMaxJSONDepth, /*bWhole=*/true);
    plat::setSecretZeroHook(nullptr);
    EXPECT_EQ(end, jsonWalk::done) << c.pszName;
    // The buffer doubles as the long string is decoded: the rooms it
    // leaves add up to the string once more, and the string itself once.
    EXPECT_LE(zeroedBytes(), 4 * c.sText.size()) << c.pszName;
    EXPECT_GT(zeroedBytes(), 0u) << c.pszName;
  }
}

}  // namespace
}  // namespace corvantasql
