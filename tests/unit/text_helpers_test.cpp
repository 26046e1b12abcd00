/*
 * Checks the text helpers against exact expected output: cutting and padding of UTF-8, decimal
 * parsing, digit counts, duration and deadline texts, and OID names. Several tests walk a local
 * table and stream the case's input or limit into the failure message, so that a failing row can
 * be found. The deadline texts are checked twice, with a fixed now for one exact answer and on the
 * real clock with a small range. The local-time test changes TZ for the whole process and must put
 * it back before it ends.
 */
#include "corvantasql/base/text_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"

using namespace std::chrono_literals;
using namespace corvantasql;

namespace {

// Lets expected bytes be written as plain literals. Not suited to 0x00 padding, since a literal
// compared as a C string ends at its first NUL.
std::string str(const plat::Bytes& ab) { return std::string(ab.begin(), ab.end()); }

}  // namespace

// The limit counts bytes, not code points, and the result may be shorter than the limit. With 7
// bytes of room three two-byte code points fit (6 bytes); the fourth would need bytes 7 and 8, so
// it is dropped whole.
TEST(Widths, LimitWidthUTF8) {
  const std::string sFourE = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four two-byte code points
  struct {
    std::string s;
    size_t n;
    std::string sWant;
  } aCases[] = {
      {sFourE, 7, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {sFourE, 8, sFourE},
      {sFourE, 100, sFourE},
      {sFourE, 0, ""},
      {sFourE, 1, ""},
      {"abc", 2, "ab"},
      {"a\xE2\x82\xAC", 3, "a"},  // the euro sign is not split
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},  // four-byte code point
      {"\xFF\xFE\xFD", 2, "\xFF\xFE"},  // invalid bytes count one each
      {"\xE2\x82x", 2, "\xE2\x82"},  // a cut-off sequence is two invalid bytes
      {"\xC0\xAFz", 1, "\xC0"},  // an overlong form is invalid
      {"\xED\xA0\x80", 1, "\xED"},  // so is a surrogate
      {"", 5, ""},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(limitWidthUTF8(c.s, c.n), c.sWant) << "n=" << c.n;
  }
}

TEST(Widths, PadAndFixed) {
  EXPECT_EQ(padByteSlice(plat::Bytes{1, 2}, 4, 0), (plat::Bytes{1, 2, 0, 0}));
  EXPECT_EQ(padByteSlice(plat::Bytes{1, 2, 3}, 2, 0), (plat::Bytes{1, 2, 3}));  // never cut
  EXPECT_EQ(padByteSlice(plat::Bytes{}, 0, 0), plat::Bytes{});

  // Text of any length must come out at exactly the given width: "QX2" gains five spaces to reach
  // 8, and the 20 letters below lose their last four to fit 16.
  EXPECT_EQ(str(fixedWidthBytes("", 8, 0x20)), "        ");
  EXPECT_EQ(str(fixedWidthBytes("QX2", 8, 0x20)), "QX2     ");
  EXPECT_EQ(str(fixedWidthBytes("abcdefghijklmnopqrst", 16, 0x20)), "abcdefghijklmnop");
  // A code point that would be split is left out and replaced by padding.
  EXPECT_EQ(str(fixedWidthBytes("ab\xC3\xA9", 3, 0x20)), "ab ");
  // The code point fits whole in two of the three bytes, leaving one for the 0x00 filler.
  EXPECT_EQ(fixedWidthBytes("\xC3\xA9", 3, 0x00), (plat::Bytes{0xC3, 0xA9, 0x00}));
}

// The two kinds of failure leave different values behind. A number that is too large gives the
// type's maximum along with the error, so "256" is 255 for 8 bits but a plain 256 for the wider
// types; malformed text gives 0.
TEST(Numbers, Parse10) {
  struct {
    std::string s;
    uint64_t u8, u16, u32;  // expected values
    bool b8, b16, b32;      // expect an error
  } aCases[] = {
      {"0", 0, 0, 0, false, false, false},
      {"007", 7, 7, 7, false, false, false},
      {"255", 255, 255, 255, false, false, false},
      {"256", 255, 256, 256, true, false, false},
      {"65535", 255, 65535, 65535, true, false, false},
      {"65536", 255, 65535, 65536, true, true, false},
      {"4294967295", 255, 65535, 4294967295u, true, true, false},
      {"4294967296", 255, 65535, 4294967295u, true, true, true},
      {"99999999999999999999999999", 255, 65535, 4294967295u, true, true, true},
      {"", 0, 0, 0, true, true, true},
      {"+5", 0, 0, 0, true, true, true},
      {"-1", 0, 0, 0, true, true, true},
      {" 5", 0, 0, 0, true, true, true},
      {"5 ", 0, 0, 0, true, true, true},
      {"1_000", 0, 0, 0, true, true, true},
      {"1,000", 0, 0, 0, true, true, true},
      {"0x10", 0, 0, 0, true, true, true},
      {"\xD9\xA3", 0, 0, 0, true, true, true},  // a digit of another script
  };
  for (const auto& c : aCases) {
    auto r8 = parse10Uint8(c.s);
    auto r16 = parse10Uint16(c.s);
    auto r32 = parse10Uint32(c.s);
    EXPECT_EQ(r8.value, c.u8) << c.s;
    EXPECT_EQ(r16.value, c.u16) << c.s;
    EXPECT_EQ(r32.value, c.u32) << c.s;
    EXPECT_EQ(bool(r8.err), c.b8) << c.s;
    EXPECT_EQ(bool(r16.err), c.b16) << c.s;
    EXPECT_EQ(bool(r32.err), c.b32) << c.s;
  }
  // The text names the function, quotes the input and tells a range error from a syntax error.
  EXPECT_EQ(parse10Uint16("65536").err.text(), "parse10Uint16: parsing \"65536\": value out of range");
  EXPECT_EQ(parse10Uint16("+5").err.text(), "parse10Uint16: parsing \"+5\": invalid syntax");
}

// Runs of digits are collected and everything between them is skipped, so text without digits
// gives an empty list, not an error. A run too large for 32 bits stays in the list as 4294967295.
// The literal with \xFF is written in pieces because a hex escape would otherwise swallow the
// digits after it.
TEST(Numbers, ParseAllUint32) {
  struct {
    std::string s;
    std::vector<uint32_t> au;
  } aCases[] = {
      {"v17.20.00abc", {17, 20, 0}},
      {"17.20.03.19", {17, 20, 3, 19}},
      {"abc", {}},
      {"", {}},
      {"..", {}},
      {"12", {12}},
      {"a1b22c333", {1, 22, 333}},
      {"99999999999.1", {4294967295u, 1}},
      {"\xFF" "12\xFE\xC3\xA9" "3", {12, 3}},  // any bytes separate
      {"4294967295", {4294967295u}},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(parseAllUint32(c.s), c.au) << c.s;
  }
}

TEST(Numbers, ComposeParseAllUint32) {
  struct {
    std::string s;
    // uCount numbers are joined, the value so far being multiplied by 10^uDigits before the next
    // is added: 17, then 17 * 100 + 20 = 1720, then 1720 * 100 + 3 = 172003, with the fourth
    // number, 19, ignored. With uDigits 0 the factor is 1, which leaves the sum 1 + 2 + 3 = 6.
    uint32_t uDigits, uCount, uWant;
  } aCases[] = {
      {"17.20.03.19", 2, 3, 172003},
      {"17.20", 2, 3, 172000},  // the missing third number counts as 0
      {"17", 2, 3, 170000},
      {"", 2, 3, 0},
      {"1.2.3", 2, 0, 0},
      {"1.2.3", 0, 3, 6},
      {"16.20.0.7", 3, 2, 16020},
      // Wrapping 32-bit arithmetic: (2^32 - 1) * 100 + 1 modulo 2^32.
      {"4294967295.1", 2, 2, 4294967197u},
      // 10^12 wraps to 3567587328 in 32 bits, times 5.
      {"5.0.0.0.0.0.0", 2, 7, uint32_t(5u * 3567587328u)},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(composeParseAllUint32(c.s, c.uDigits, c.uCount), c.uWant) << c.s;
  }
}

// The sign is not counted and zero has one digit. The last two magnitudes, 10^38 - 1 and 10^38,
// are neighbours on either side of a digit boundary, where an estimate from the bit length can be
// off by one.
TEST(Numbers, BigIntDigitCount) {
  EXPECT_EQ(bigIntDigitCount(mpz_class(0)), 1u);
  EXPECT_EQ(bigIntDigitCount(mpz_class(9)), 1u);
  EXPECT_EQ(bigIntDigitCount(mpz_class(10)), 2u);
  EXPECT_EQ(bigIntDigitCount(mpz_class(-12345)), 5u);
  EXPECT_EQ(bigIntDigitCount(mpz_class("99999999999999999999999999999999999999")), 38u);
  EXPECT_EQ(bigIntDigitCount(mpz_class("-100000000000000000000000000000000000000")), 39u);
}

// The unit stays milliseconds even for 90 seconds, and ties go to even below zero too: -2.5 ms
// gives "-2 ms".
TEST(Durations, FormatDuration) {
  struct {
    std::chrono::nanoseconds d;
    const char* psz;
  } aCases[] = {
      {1500us, "2 ms"},   {2500us, "2 ms"},  // ties go to the even neighbour
      {3500us, "4 ms"},   {0ns, "0 ms"},       {999999ns, "1 ms"},
      {1234567890ns, "1235 ms"},               {-3ms, "-3 ms"},
      {-2500us, "-2 ms"}, {90s, "90000 ms"},   {400us, "0 ms"},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(formatDuration(c.d), c.psz) << c.d.count();
  }
}

TEST(Durations, FormatTimeoutWithFixedClock) {
  const plat::MonoTime now = plat::monoNow();
  // A default-constructed time stands for no deadline, not for one long past.
  EXPECT_EQ(formatTimeout(plat::MonoTime(), now), "reset");
  EXPECT_EQ(formatTimeout(now + 250ms, now), "250 ms");
  EXPECT_EQ(formatTimeout(now - 3ms, now), "expired 3 ms ago");
  // A deadline equal to now does not count as expired yet.
  EXPECT_EQ(formatTimeout(now, now), "0 ms");
  EXPECT_EQ(formatElapsed(now - 42ms, now), "42 ms");
}

TEST(Durations, FormatTimeoutOnTheRealClock) {
  EXPECT_EQ(formatTimeout(plat::MonoTime()), "reset");
  // Time passes between this clock reading and the one inside the call, so the time left can only
  // shrink; the overdue and elapsed times below grow instead, hence their ranges reach upwards.
  const std::string sLeft = formatTimeout(plat::monoNow() + 250ms);
  EXPECT_TRUE(sLeft == "250 ms" || sLeft == "249 ms" || sLeft == "248 ms") << sLeft;
  const std::string sExpired = formatTimeout(plat::monoNow() - 3ms);
  EXPECT_TRUE(sExpired == "expired 3 ms ago" || sExpired == "expired 4 ms ago") << sExpired;
  const std::string sElapsed = formatElapsed(plat::monoNow() - 10ms);
  EXPECT_TRUE(sElapsed == "10 ms" || sElapsed == "11 ms") << sElapsed;
}

TEST(Clock, FormatLocalTime) {
  const char* pszOldTZ = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards the pointer
  // serves just to tell whether TZ was set.
  const std::string sOldTZ = pszOldTZ ? pszOldTZ : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(plat::formatLocalTime(plat::WallTime(1709312709123ms)), "2024-03-01.17:05:09.123");
  EXPECT_EQ(plat::formatLocalTime(plat::WallTime(0ms)), "1970-01-01.00:00:00.000");
  // Times before 1970 must round down to the second: -1 ms is second -1 plus 999 ms, not second 0
  // minus 1.
  EXPECT_EQ(plat::formatLocalTime(plat::WallTime(-1ms)), "1969-12-31.23:59:59.999");
  if (pszOldTZ) {
    setenv("TZ", sOldTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so restoring the variable alone would leave later
  // tests in UTC.
  tzset();
}

// A known OID has its name put before the dotted number; one without a name comes back as the
// number alone. Both text and arrays of arcs are taken, with arcs up to the largest 64-bit value.
TEST(CertificateTexts, FormatOID) {
  EXPECT_EQ(formatOID(std::string_view("2.5.4.3")), "X500-CommonName 2.5.4.3");
  EXPECT_EQ(formatOID(std::string_view("1.3.6.1.5.5.7.3.1")), "KeyPurpose-ServerAuth 1.3.6.1.5.5.7.3.1");
  EXPECT_EQ(formatOID(std::string_view("1.2.840.113549.1.1.11")), "1.2.840.113549.1.1.11");
  const uint64_t auAnyEKU[] = {2, 5, 29, 37, 0};
  EXPECT_EQ(formatOID(auAnyEKU), "CertificateExtension-AnyExtendedKeyUsage 2.5.29.37.0");
  const uint64_t auUnknown[] = {1, 2, 18446744073709551615u};
  EXPECT_EQ(formatOID(auUnknown), "1.2.18446744073709551615");
  EXPECT_EQ(formatOID(std::span<const uint64_t>()), "");
}
