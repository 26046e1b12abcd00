// Parsers from text to the binary wire forms of typed values.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvantasql/base/errors.h"
#include "corvantasql/value/value_decimal.h"
#include "corvantasql/value/value_text.h"

namespace corvantasql {

namespace {

// The longest fraction a decimal text may have.
constexpr size_t kMaxFractionChars = 255;

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isDecimalDigit);
}

CorvantaValue failed(Error err) { return newCorvantaValueError(std::move(err)); }

// Two ASCII digits at s[i], s[i + 1].
bool twoDigits(std::string_view s, size_t i, int& n) {
  if (i + 2 > s.size() || !isDecimalDigit(s[i]) || !isDecimalDigit(s[i + 1])) return false;
  n = (s[i] - '0') * 10 + (s[i + 1] - '0');
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

struct DateParts {
  int nYear = 0;
  int nMonth = 0;
  int nDay = 0;
};

// YYYY-MM-DD with a day that exists in that month of that year.
Error readDate(std::string_view s, DateParts& d) {
  auto bad = [&](std::string_view sWhy) {
    return plat::Errorf("parsing %q as YYYY-MM-DD: %v", s, sWhy);
  };
  int nHigh = 0;
  int nLow = 0;
  if (s.size() != 10 || !twoDigits(s, 0, nHigh) || !twoDigits(s, 2, nLow) || s[4] != '-' ||
      !twoDigits(s, 5, d.nMonth) || s[7] != '-' || !twoDigits(s, 8, d.nDay)) {
    return bad("bad syntax");
  }
  d.nYear = nHigh * 100 + nLow;
  if (d.nMonth < 1 || d.nMonth > 12) return bad("month out of range");
  if (d.nDay < 1 || d.nDay > daysInMonth(d.nYear, d.nMonth)) return bad("day out of range");
  return Error();
}

struct TimeParts {
  int nHour = 0;
  int nMinute = 0;
  int nSecond = 0;
  int nMicrosecond = 0;
};

// h:mm:ss or hh:mm:ss, then optionally "." or "," and one or more digits.
Error readTime(std::string_view s, TimeParts& t) {
  auto bad = [&](std::string_view sWhy) {
    return plat::Errorf("parsing %q as hh:mm:ss: %v", s, sWhy);
  };
  size_t i = 0;
  if (s.empty() || !isDecimalDigit(s[0])) return bad("bad syntax");
  t.nHour = s[0] - '0';
  i = 1;
  if (s.size() > 1 && isDecimalDigit(s[1])) {
    t.nHour = t.nHour * 10 + (s[1] - '0');
    i = 2;
  }
  if (i >= s.size() || s[i] != ':' || !twoDigits(s, i + 1, t.nMinute) || i + 3 >= s.size() || s[i + 3] != ':' ||
      !twoDigits(s, i + 4, t.nSecond)) {
    return bad("bad syntax");
  }
  i += 6;
  t.nMicrosecond = 0;
  if (i < s.size()) {
    if (s[i] != '.' && s[i] != ',') return bad("extra text after the seconds");
    std::string_view sFraction = s.substr(i + 1);
    if (sFraction.empty() || !allDigits(sFraction)) return bad("bad fraction of a second");
    // Microseconds are the first six digits; further digits are dropped.
    for (size_t k = 0; k < 6; ++k) {
      t.nMicrosecond = t.nMicrosecond * 10 + (k < sFraction.size() ? sFraction[k] - '0' : 0);
    }
  }
  if (t.nHour > 23) return bad("hour out of range");
  if (t.nMinute > 59) return bad("minute out of range");
  if (t.nSecond > 59) return bad("second out of range");
  return Error();
}

void putBinaryTime(uint8_t* p, const TimeParts& t) {
  plat::putU32(p, uint32_t(t.nSecond * 1000000 + t.nMicrosecond));
  p[4] = uint8_t(t.nHour);
  p[5] = uint8_t(t.nMinute);
}

// An unsigned decimal of 0 to 255 made of digits only.
Error readZonePart(std::string_view s, int& n) {
  if (s.empty() || !allDigits(s)) return plat::Errorf("parsing %q: not an unsigned number", s);
  n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
    if (n > 255) return plat::Errorf("parsing %q: value out of range", s);
  }
  return Error();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

Error floatError(std::string_view s, std::string_view sWhy) {
  return plat::Errorf("parsing float %q: %v", s, sWhy);
}

using ElementParser = ParsedElement (*)(std::string_view);

CorvantaValue parsePeriod(std::string_view sText, ElementParser fnParse, uint16_t uElementCode, uint16_t uCode) {
  size_t nComma = sText.find(',');
  if (nComma == std::string_view::npos || sText.find(',', nComma + 1) != std::string_view::npos) {
    return failed(formatError(Error(), "Period value must contain one comma: %v", sText));
  }
  std::string_view sBegin = sText.substr(0, nComma);
  std::string_view sEnd = sText.substr(nComma + 1);
  ParsedElement begin = fnParse(sBegin);
  if (begin.err) return failed(begin.err);
  ParsedElement end = fnParse(sEnd);
  if (end.err) return failed(end.err);
  ValueBytes ab(begin.bytes.n + end.bytes.n, 0);
  uint8_t* p = ab.mutableData();
  std::memcpy(p, begin.bytes.ab, begin.bytes.n);
  std::memcpy(p + begin.bytes.n, end.bytes.ab, end.bytes.n);
  // The scale comes from the texts' lengths, as for a TIME or TIMESTAMP
  // text; an absurdly long text saturates rather than wraps.
  uint64_t uScale = uElementCode == 0
                        ? 0
                        : std::max(timeScale(uElementCode, sBegin.size()), timeScale(uElementCode, sEnd.size()));
  return newCorvantaValue(uCode, uint8_t(std::min<uint64_t>(uScale, 255)), std::move(ab));
}

}  // namespace

ParsedDecimal parseDecimal(std::string_view sText, bool bFixedWidth) {
  ParsedDecimal r;
  auto fail = [&](plat::Literal sFormat) {
    r.err = formatError(Error(), sFormat, sText);
    return r;
  };
  size_t nPoint = sText.find('.');
  if (nPoint != std::string_view::npos && sText.find('.', nPoint + 1) != std::string_view::npos) {
    return fail("Value must contain one decimal point at most: %v");
  }
  std::string_view sInteger = sText.substr(0, nPoint);
  std::string_view sFraction = nPoint == std::string_view::npos ? std::string_view() : sText.substr(nPoint + 1);
  // A sign belongs in front of the integer part only: ".-5" is no number.
  if (sFraction.size() > kMaxFractionChars || !allDigits(sFraction)) return fail("Invalid decimal value %v");

  // U is the integer part followed by the fraction; its sign and digits.
  bool bNegative = false;
  size_t nSign = 0;
  if (!sInteger.empty() && (sInteger[0] == '+' || sInteger[0] == '-')) {
    bNegative = sInteger[0] == '-';
    nSign = 1;
  }
  std::string_view sIntDigits = sInteger.substr(nSign);
  size_t nDigits = sIntDigits.size() + sFraction.size();
  auto digitAt = [&](size_t i) { return i < sIntDigits.size() ? sIntDigits[i] : sFraction[i - sIntDigits.size()]; };

  // NUMBER folds trailing zeros into the scale, keeping at least one digit.
  size_t nZeros = 0;
  if (!bFixedWidth) {
    while (nDigits - nZeros > 1 && digitAt(nDigits - nZeros - 1) == '0') ++nZeros;
  }
  // DECIMAL: at most 38 characters, leading zeros and a plus sign included.
  if (bFixedWidth && nDigits + (nSign == 1 && !bNegative ? 1 : 0) > kMaxDecimalDigits) {
    return fail("Decimal value is too large: %v");
  }
  if (nDigits == 0 || !allDigits(sIntDigits)) return fail("Invalid decimal value %v");
  size_t nKept = nDigits - nZeros;
  int64_t nScale = int64_t(sFraction.size()) - int64_t(nZeros);
  // NUMBER keeps its scale in 16 bits; a value that needs more is refused
  // rather than stored with a wrapped scale.
  if (nScale < std::numeric_limits<int16_t>::min()) return fail("Decimal value is too large: %v");
  r.nScale = nScale;

  if (nKept <= kMaxDecimalDigits) {
    uint128 u = 0;
    for (size_t i = 0; i < nKept; ++i) u = u * 10 + uint128(digitAt(i) - '0');
    int128 n = bNegative ? -int128(u) : int128(u);
    size_t nWidth = 0;
    if (bFixedWidth) nWidth = decimalWidth(std::max<uint64_t>(decimalDigitCount(u), uint64_t(nScale)));
    r.aby = twosAtLeast(n, nWidth);
    return r;
  }
  // Longer NUMBER mantissas: arbitrary precision.
  std::string sKept;
  sKept.reserve(nKept);
  for (size_t i = 0; i < nKept; ++i) sKept += digitAt(i);
  mpz_class n(sKept, 10);
  if (bNegative) n = -n;
  r.aby = ValueBytes(plat::ByteView(shortestTwosBig(n)));
  return r;
}

CorvantaValue ParseCorvantaValueDecimal(std::string_view sText) {
  ParsedDecimal d = parseDecimal(sText, true);
  if (d.err) return failed(d.err);
  return newCorvantaValue(TYPE_DECIMAL, uint8_t(d.nScale), std::move(d.aby));
}

namespace {

// The wire bytes of a NUMBER read by readShortNumber: the 16-bit scale,
// then the shortest two's complement, at ab[nStart, 11).
struct ShortNumber {
  uint8_t ab[2 + 9];
  size_t nStart = sizeof ab;
  plat::ByteView view() const { return {ab + nStart, sizeof ab - nStart}; }
};

// The common NUMBER text in one pass: an optional sign, then up to 19 ASCII
// digits with at most one point among or around them. Anything else (no
// digits, a foreign character, more digits) is left to parseDecimal, which
// also words the errors. Same result as parseDecimal: trailing zeros fold
// into the scale (keeping one digit), zero is the empty value.
bool readShortNumber(std::string_view sText, ShortNumber& r) {
  constexpr size_t kMaxFastDigits = 19;  // 10^19 - 1 fits 64 bits
  const char* p = sText.data();
  const char* pEnd = p + sText.size();
  bool bNegative = false;
  if (p != pEnd && (*p == '-' || *p == '+')) {
    bNegative = *p == '-';
    ++p;
  }
  if (size_t(pEnd - p) > kMaxFastDigits + 1) return false;
  uint64_t u = 0;
  const char* pStart = p;
  unsigned d = 0;
  while (p != pEnd && (d = unsigned(uint8_t(*p)) - '0') < 10) {
    u = u * 10 + d;
    ++p;
  }
  int nDigits = int(p - pStart);
  int nScale = 0;
  if (p != pEnd) {
    if (*p != '.') return false;
    const char* pFraction = ++p;
    while (p != pEnd && (d = unsigned(uint8_t(*p)) - '0') < 10) {
      u = u * 10 + d;
      ++p;
    }
    if (p != pEnd) return false;
    nScale = int(p - pFraction);
    nDigits += nScale;
  }
  if (nDigits == 0 || size_t(nDigits) > kMaxFastDigits) return false;
  if (u == 0) return true;  // the empty value
  while (u % 10 == 0) {
    u /= 10;
    --nScale;
  }
  // The shortest two's complement of +-u: the significant bytes of u (or
  // of u - 1 for a negative) and room for the sign bit.
  uint64_t uSignless = bNegative ? u - 1 : u;
  size_t nLen = size_t(64 - std::countl_zero(uSignless)) / 8 + 1;
  r.ab[2] = bNegative ? 0xFF : 0x00;
  // One byte-swapped store: the byte-wise putU64 costs some 40 instructions
  // here, a tenth of the whole parse.
  const uint64_t uTwos = bNegative ? ~uSignless : u;
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t uBig = __builtin_bswap64(uTwos);
    std::memcpy(r.ab + 3, &uBig, sizeof uBig);
  } else {
    plat::putU64(r.ab + 3, uTwos);
  }
  r.nStart = sizeof r.ab - nLen - 2;
  plat::putU16(r.ab + r.nStart, uint16_t(int16_t(nScale)));
  return true;
}

}  // namespace

CorvantaValue ParseCorvantaValueNumber(std::string_view sText) {
  ShortNumber n;
  if (readShortNumber(sText, n)) return newCorvantaValue(TYPE_NUMBER, 0, n.view());
  ParsedDecimal d = parseDecimal(sText, false);
  if (d.err) return failed(d.err);
  if (d.aby.size() == 1 && d.aby[0] == 0) return newCorvantaValue(TYPE_NUMBER, 0, ValueBytes());
  ValueBytes ab(2 + d.aby.size(), 0);
  uint8_t* p = ab.mutableData();
  plat::putU16(p, uint16_t(int16_t(d.nScale)));
  std::memcpy(p + 2, d.aby.data(), d.aby.size());
  return newCorvantaValue(TYPE_NUMBER, 0, std::move(ab));
}

CorvantaValue ParseCorvantaValueFloat(std::string_view sText) {
  std::string_view s = sText;
  bool bNegative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bNegative = s[0] == '-';
    s.remove_prefix(1);
  }
  double f = 0;
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    f = std::numeric_limits<double>::infinity();
  } else if (equalsIgnoreCase(s, "nan")) {
    f = std::numeric_limits<double>::quiet_NaN();
    bNegative = false;
  } else {
    std::chars_format fmt = std::chars_format::general;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      fmt = std::chars_format::hex;
    }
    // The reader takes a sign of its own; only one sign is allowed.
    if (s.empty() || s[0] == '-' || s[0] == '+') return failed(floatError(sText, "invalid syntax"));
    auto r = std::from_chars(s.data(), s.data() + s.size(), f, fmt);
    if (r.ec == std::errc::result_out_of_range) return failed(floatError(sText, "value out of range"));
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return failed(floatError(sText, "invalid syntax"));
    // A spelled-out infinity or NaN is handled above, in full words only.
    if (std::isnan(f) || std::isinf(f)) return failed(floatError(sText, "invalid syntax"));
  }
  if (bNegative) f = -f;
  return NewCorvantaValueFloat(f);
}

ParsedElement parseIntegerDate(std::string_view sText) {
  ParsedElement r;
  DateParts d;
  if (Error cause = readDate(sText, d)) {
    r.err = formatError(cause, "Invalid date value %v", sText);
    return r;
  }
  plat::putU32(r.bytes.ab, uint32_t(d.nYear * 10000 + d.nMonth * 100 + d.nDay - 19000000));
  r.bytes.n = 4;
  return r;
}

ParsedElement parseBinaryTime(std::string_view sText) {
  ParsedElement r;
  TimeParts t;
  if (Error cause = readTime(sText, t)) {
    r.err = formatError(cause, "Invalid time value %v", sText);
    return r;
  }
  putBinaryTime(r.bytes.ab, t);
  r.bytes.n = 6;
  return r;
}

ParsedElement parseBinaryTimestamp(std::string_view sText) {
  ParsedElement r;
  DateParts d;
  TimeParts t;
  Error cause;
  if (sText.size() < 11 || sText[10] != ' ') {
    cause = plat::Errorf("parsing %q as YYYY-MM-DD hh:mm:ss: bad syntax", sText);
  } else if (Error e = readDate(sText.substr(0, 10), d)) {
    cause = e;
  } else {
    cause = readTime(sText.substr(11), t);
  }
  if (cause) {
    r.err = formatError(cause, "Invalid timestamp value %v", sText);
    return r;
  }
  putBinaryTime(r.bytes.ab, t);
  plat::putU16(r.bytes.ab + 4, uint16_t(d.nYear));
  r.bytes.ab[6] = uint8_t(d.nMonth);
  r.bytes.ab[7] = uint8_t(d.nDay);
  r.bytes.ab[8] = uint8_t(t.nHour);
  r.bytes.ab[9] = uint8_t(t.nMinute);
  r.bytes.n = 10;
  return r;
}

ParsedTimeZone parseBinaryTimeZone(std::string_view sText) {
  ParsedTimeZone r;
  size_t n = sText.size();
  if (n < 6 || (sText[n - 6] != '+' && sText[n - 6] != '-') || sText[n - 3] != ':') {
    r.err = formatError(Error(), "Missing time zone %v", sText);
    return r;
  }
  bool bEast = sText[n - 6] == '+';
  int nHour = 0;
  int nMinute = 0;
  Error cause = readZonePart(sText.substr(n - 5, 2), nHour);
  // A zone west of UTC keeps its hour in a byte below 16, so a western
  // hour of 16 or more would read back as an eastern zone: refuse it.
  if (!cause && !bEast && nHour >= 16) {
    cause = plat::Errorf("parsing %q: hour out of range for a zone west of UTC", sText.substr(n - 5, 2));
  }
  if (cause) {
    r.err = formatError(cause, "Invalid time zone hour %v", sText);
    return r;
  }
  if (Error e = readZonePart(sText.substr(n - 2, 2), nMinute)) {
    r.err = formatError(e, "Invalid time zone minute %v", sText);
    return r;
  }
  r.abZone[0] = uint8_t(bEast ? nHour + 16 : nHour);
  r.abZone[1] = uint8_t(nMinute);
  r.sBefore = sText.substr(0, n - 6);
  return r;
}

namespace {

// A time or timestamp followed by its zone: the element's bytes, then the
// zone's two at nAt.
ParsedElement withTimeZone(std::string_view sText, ParsedElement (*parse)(std::string_view), size_t nAt) {
  ParsedTimeZone z = parseBinaryTimeZone(sText);
  if (z.err) return ParsedElement{{}, z.err};
  ParsedElement r = parse(z.sBefore);
  if (r.err) return r;
  r.bytes.ab[nAt] = z.abZone[0];
  r.bytes.ab[nAt + 1] = z.abZone[1];
  r.bytes.n = nAt + 2;
  return r;
}

}  // namespace

ParsedElement parseBinaryTimeWithTimeZone(std::string_view sText) {
  return withTimeZone(sText, parseBinaryTime, 6);
}

ParsedElement parseBinaryTimestampWithTimeZone(std::string_view sText) {
  return withTimeZone(sText, parseBinaryTimestamp, 10);
}

CorvantaValue ParseCorvantaValueDateInteger(std::string_view sText) {
  ParsedElement d = parseIntegerDate(sText);
  if (d.err) return failed(d.err);
  return newCorvantaValue(TYPE_DATE_INTEGER, 0, d.bytes.view());
}

CorvantaValue ParseCorvantaValuePeriodDate(std::string_view sText) {
  return parsePeriod(sText, parseIntegerDate, 0, TYPE_PERIOD_DATE);
}
CorvantaValue ParseCorvantaValuePeriodTime(std::string_view sText) {
  return parsePeriod(sText, parseBinaryTime, TYPE_TIME, TYPE_PERIOD_TIME);
}
CorvantaValue ParseCorvantaValuePeriodTimeWithTimeZone(std::string_view sText) {
  return parsePeriod(sText, parseBinaryTimeWithTimeZone, TYPE_TIME_WITH_TIME_ZONE, TYPE_PERIOD_TIME_WITH_TIME_ZONE);
}
CorvantaValue ParseCorvantaValuePeriodTimestamp(std::string_view sText) {
  return parsePeriod(sText, parseBinaryTimestamp, TYPE_TIMESTAMP, TYPE_PERIOD_TIMESTAMP);
}
CorvantaValue ParseCorvantaValuePeriodTimestampWithTimeZone(std::string_view sText) {
  return parsePeriod(sText, parseBinaryTimestampWithTimeZone, TYPE_TIMESTAMP_WITH_TIME_ZONE,
                     TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE);
}

}  // namespace corvantasql
