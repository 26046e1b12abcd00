// The NUMBER text parser against its former self (number_parse_reference.h):
// every field of the value, the bytes and the error's message must match,
// on a table of awkward texts and on random texts drawn near the edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvantasql/value/value_text.h"
#include "number_parse_reference.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::firstLine;
using testutil::hexOf;

// Runs s through both parsers and compares the results field by field; of an error only the first
// line counts. A failed ASSERT leaves this helper alone, not the test that called it. The trace
// gives the length too, because a NUL or a trailing blank is hard to see in the output.
void expectSame(const std::string& s) {
  CorvantaValue now = ParseCorvantaValueNumber(s);
  CorvantaValue before = numref::ParseCorvantaValueNumber(s);
  SCOPED_TRACE("text [" + s + "] (" + std::to_string(s.size()) + " chars)");
  ASSERT_EQ(bool(now.Err()), bool(before.Err()));
  if (before.Err()) {
    EXPECT_EQ(firstLine(now.Err()), firstLine(before.Err()));
  }
  EXPECT_EQ(now.Valid(), before.Valid());
  EXPECT_EQ(now.CookedDataType(), before.CookedDataType());
  EXPECT_EQ(now.m_uScale, before.m_uScale);
  EXPECT_EQ(now.m_uByteCount, before.m_uByteCount);
  EXPECT_EQ(now.ByteCount(), before.ByteCount());
  EXPECT_EQ(hexOf(now.m_abyValue), hexOf(before.m_abyValue));
}

std::string digits(size_t n, char c) { return std::string(n, c); }

TEST(NumberParseEquivalence, TableOfAwkwardTexts) {
  // Texts holding a NUL are built with an explicit length, as a plain literal would end at the
  // NUL. "1\0" and "2" stand apart because "\02" would be read as one octal escape.
  std::vector<std::string> aTexts = {
      "", "+", "-", ".", "+.", "-.", "..", "0", "-0", "+0", "00", "-00", "0.0", "-0.000", ".0", "0.", "-.0",
      ".5", "5.", "-5.", "+.5", "1", "-1", "127", "128", "-128", "-129", "255", "256", "32767", "32768",
      "-32768", "-32769", "1200", "1.50", "12345.67", "-0.001", "000123", "-000.100", "1e10", "1E10", "1e-3",
      "-1e+5", " 1", "1 ", " ", "1.2.3", "1..", "--1", "+-1", "-+1", "1-", ".-5", "5.-", "0x10", "1_000",
      "1,5", "١٢٣", "１２", "\xd9\xa1", std::string("1\0" "2", 3), std::string("\0", 1), std::string("1.\0", 3),
      "inf", "nan", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "9999999999999999999",
      "-9999999999999999999", "10000000000000000000", "1000000000000000000", "0.0000000000000000001",
      "-.9999999999999999999", "99999999999999999999999999999999999999", "-99999999999999999999999999999999999999",
      "170141183460469231731687303715884105727", "170141183460469231731687303715884105728",
      "-170141183460469231731687303715884105728", "340282366920938463463374607431768211456",
  };
  for (size_t n : {17, 18, 19, 20, 21, 37, 38, 39, 40, 254, 255, 256}) {
    for (char c : {'0', '1', '5', '9'}) {
      aTexts.push_back(digits(n, c));
      aTexts.push_back("-" + digits(n, c));
      aTexts.push_back("." + digits(n, c));
      aTexts.push_back("-0." + digits(n, c));
      aTexts.push_back("1" + digits(n, c));
      aTexts.push_back(digits(n, c) + ".");
      aTexts.push_back(digits(n, c) + "0.0");
      // The closing 1 keeps zeros before it from being folded and makes the fraction n + 1 long:
      // 254 gives 255 characters, the most the reference takes, and 255 gives one too many.
      aTexts.push_back("9." + digits(n, c) + "1");
      aTexts.push_back(digits(n / 2, c) + "." + digits(n - n / 2, c));
    }
  }
  // Long integer parts: the scale of the folded zeros runs to its limit.
  for (size_t n : {32767, 32768, 32769, 32770}) {
    // A 1 and n zeros fold to the digit 1 with scale -n, so 32768 just fits a signed 16-bit scale
    // and 32769 is refused. The ".0" of the next text changes nothing: one more zero, one more
    // fraction digit.
    aTexts.push_back("1" + digits(n, '0'));
    aTexts.push_back("-1" + digits(n, '0') + ".0");
  }
  for (const std::string& s : aTexts) expectSame(s);
}

// Texts mostly of digits with a sign and a point, lengths piled around the
// limits, and now and then a character that does not belong.
std::string randomText(std::mt19937_64& rng) {
  static constexpr size_t kLengths[] = {0, 1, 2, 3, 5, 9, 10, 17, 18, 19, 20, 21, 37, 38, 39, 40, 60, 255, 256, 300};
  static constexpr char kOdd[] = {'.', '-', '+', 'e', 'E', ' ', '\0', 'x', '/', ':', '\xd9', '\xff'};
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::string s;
  switch (pick(4)) {
    case 0: s += '-'; break;
    case 1: s += '+'; break;
    default: break;
  }
  size_t nLen = kLengths[pick(std::size(kLengths))];
  // Half of the texts get any length from 0 to one past the limit drawn, so 255 can still give
  // 256.
  if (pick(2) == 0) nLen = pick(nLen + 2);
  // One text in three has no point. Otherwise it may stand before any digit or, at nLen, behind
  // the last one, which the loop cannot reach.
  size_t nPoint = pick(3) == 0 ? std::string::npos : pick(nLen + 1);
  bool bZeros = pick(3) == 0;
  for (size_t i = 0; i < nLen; ++i) {
    if (i == nPoint) s += '.';
    int nDigit = int(pick(10));
    if (bZeros && pick(2) == 0) nDigit = 0;
    s += char('0' + nDigit);
  }
  if (nPoint == nLen) s += '.';
  if (pick(20) == 0) s.insert(pick(s.size() + 1), 1, kOdd[pick(std::size(kOdd))]);
  if (pick(40) == 0) s.insert(pick(s.size() + 1), 1, kOdd[pick(std::size(kOdd))]);
  return s;
}

TEST(NumberParseEquivalence, RandomTextsNearTheEdges) {
  // The seed is fixed, so a failing text comes up again in the next run.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 100000; ++i) {
    expectSame(randomText(rng));
    // Without this stop one fault could be reported for thousands of texts.
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace corvantasql
