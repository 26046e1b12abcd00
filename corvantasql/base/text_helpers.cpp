/*
 * Cuts and pads text to byte widths, reads decimal numbers, and formats durations, timeouts and
 * object identifiers. The strict parsers share one template that reports errors, while the lenient
 * ones pick digit runs out of free text and saturate instead. The time overloads without a now
 * argument read the monotonic clock and pass it on, so a fixed now gives repeatable output.
 */
#include "corvantasql/base/text_helpers.h"

#include <limits>

#include <re2/re2.h>

#include "corvantasql/base/text_tables.h"
#include "platform/format.h"
#include "corvantasql/base/text_utf8.h"

namespace corvantasql {

std::string_view limitWidthUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = 0;
  // The text is longer than n here, so the running length must pass n before the text runs out.
  // With "aé" (three bytes) and n = 2, 'a' fits, 'é' would reach 3, and "a" is returned.
  for (;;) {
    const DecodedRune r = decodeRune(s.substr(i));
    if (i + r.len > n) break;
    i += r.len;
  }
  return s.substr(0, i);
}

plat::Bytes padByteSlice(plat::ByteView ab, size_t nMin, uint8_t byPad) {
  plat::Bytes out(ab.begin(), ab.end());
  if (out.size() < nMin) out.resize(nMin, byPad);
  return out;
}

plat::Bytes fixedWidthBytes(std::string_view s, size_t nWidth, uint8_t byPad) {
  // The cut can fall short of nWidth when a wide character does not fit; padding fills that gap
  // too.
  return padByteSlice(plat::asBytes(limitWidthUTF8(s, nWidth)), nWidth, byPad);
}

namespace {

template <typename T>
plat::Result<T> parse10(std::string_view s, const char* pszName) {
  const uint64_t uMax = std::numeric_limits<T>::max();
  if (s.empty()) {
    return {0, plat::Errorf("%s: parsing %q: invalid syntax", pszName, s)};
  }
  uint64_t u = 0;
  bool bOverflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return {0, plat::Errorf("%s: parsing %q: invalid syntax", pszName, s)};
    }
    // After an overflow the loop still checks the remaining characters, so "999x" for uint8_t is a
    // syntax error, not a range error. Stopping the arithmetic also keeps u from wrapping.
    if (!bOverflow) {
      u = u * 10 + uint64_t(c - '0');
      if (u > uMax) bOverflow = true;
    }
  }
  if (bOverflow) {
    return {static_cast<T>(uMax), plat::Errorf("%s: parsing %q: value out of range", pszName, s)};
  }
  return {static_cast<T>(u), plat::Error()};
}

// Digits only, as the pieces between reNonDigits matches are; saturates.
uint32_t digitRunValue(std::string_view s) {
  uint64_t u = 0;
  for (char c : s) {
    u = u * 10 + uint64_t(c - '0');
    // Returning at the first excess keeps u below 2^32 before each multiplication, so a run of any
    // length cannot wrap it.
    if (u > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(u);
}

}  // namespace

plat::Result<uint8_t> parse10Uint8(std::string_view s) { return parse10<uint8_t>(s, "parse10Uint8"); }
plat::Result<uint16_t> parse10Uint16(std::string_view s) { return parse10<uint16_t>(s, "parse10Uint16"); }
plat::Result<uint32_t> parse10Uint32(std::string_view s) { return parse10<uint32_t>(s, "parse10Uint32"); }

std::vector<uint32_t> parseAllUint32(std::string_view s) {
  std::vector<uint32_t> au;
  const RE2& re = reNonDigits();
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece sep;
  size_t nPos = 0;
  // Split at every run of non-digits; the pieces between are digit runs
  // (empty at the ends when the text starts or ends with a separator).
  while (nPos <= s.size()) {
    // These defaults serve the last piece: it reaches to the end, and nNext past the size ends the
    // loop. For "17.20" the first pass takes 17 and sets nNext to 3; the second takes 20 and
    // stops.
    size_t nEnd = s.size();
    size_t nNext = s.size() + 1;
    if (re.Match(input, nPos, s.size(), RE2::UNANCHORED, &sep, 1)) {
      nEnd = static_cast<size_t>(sep.data() - s.data());
      nNext = nEnd + sep.size();
    }
    const std::string_view sPiece = s.substr(nPos, nEnd - nPos);
    if (!sPiece.empty()) au.push_back(digitRunValue(sPiece));
    if (nNext > s.size()) break;
    nPos = nNext;
  }
  return au;
}

uint32_t composeParseAllUint32(std::string_view s, uint32_t uDigits, uint32_t uCount) {
  const std::vector<uint32_t> au = parseAllUint32(s);
  uint32_t uResult = 0;
  for (uint32_t i = 0; i < uCount && i < au.size(); ++i) {
    // 10^(uDigits*(uCount-1-i)) in wrapping 32-bit arithmetic.
    uint32_t uScale = 1;
    // Places are counted from uCount, not from the numbers found, so 17.20 with 2 digits and 3
    // numbers gives 17 * 10^4 + 20 * 10^2 = 172000. The product is 64-bit so that it does not
    // wrap; the scale itself becomes 0 after 32 multiplications, which ends the loop early.
    const uint64_t nPower = uint64_t(uDigits) * (uCount - 1 - i);
    for (uint64_t k = 0; k < nPower && uScale != 0; ++k) uScale *= 10u;
    uResult += au[i] * uScale;
  }
  return uResult;
}

size_t bigIntDigitCount(const mpz_class& x) {
  // The absolute value keeps a minus sign from being counted as a digit.
  const mpz_class a = abs(x);
  return a.get_str(10).size();
}

std::string formatDuration(std::chrono::nanoseconds dur) {
  using namespace std::chrono;
  const int64_t nNanos = dur.count();
  // Division and remainder both truncate toward zero, so the parts share a sign: -1.5 s splits
  // into -1 s and -500000000 ns, giving -1500 ms.
  const int64_t nSec = nNanos / 1'000'000'000;
  const int64_t nRem = nNanos % 1'000'000'000;
  const double dMillis = (double(nSec) + double(nRem) / 1e9) * 1000;
  return plat::Sprintf("%.f ms", dMillis);
}

std::string formatElapsed(plat::MonoTime start, plat::MonoTime now) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start));
}

std::string formatElapsed(plat::MonoTime start) { return formatElapsed(start, plat::monoNow()); }

std::string formatTimeout(plat::MonoTime deadline, plat::MonoTime now) {
  // Tested first, since the zero time would otherwise be compared with now like a real deadline.
  if (deadline == plat::MonoTime()) return "reset";
  // The deadline is passed as the start, which makes the elapsed time positive. A deadline equal
  // to now has not expired and gives "0 ms".
  if (deadline < now) return "expired " + formatElapsed(deadline, now) + " ago";
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
}

std::string formatTimeout(plat::MonoTime deadline) { return formatTimeout(deadline, plat::monoNow()); }

std::string formatOID(std::string_view sDotted) {
  const auto& map = g_mapOIDs();
  auto it = map.find(std::string(sDotted));
  // An identifier not in the table comes back as its dotted text alone.
  if (it == map.end()) return std::string(sDotted);
  return it->second + " " + std::string(sDotted);
}

std::string formatOID(std::span<const uint64_t> auComponents) {
  std::string s;
  for (size_t i = 0; i < auComponents.size(); ++i) {
    if (i > 0) s += '.';
    s += std::to_string(auComponents[i]);
  }
  return formatOID(std::string_view(s));
}

}  // namespace corvantasql
