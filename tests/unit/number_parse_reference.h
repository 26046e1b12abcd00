// The NUMBER text parser as it was before its fast path, kept word for word
// as the reference that the equivalence test holds the library's parser to.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "corvantasql/base/errors.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/value_decimal.h"
#include "corvantasql/value/value_text.h"
#include "platform/format.h"

namespace numref {

using namespace corvantasql;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so a caller that needs a digit has to check for one.
inline bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// Takes the integer and fraction digits as one run, moves trailing zeros into the scale and turns
// the rest into bytes: 1.50 is kept as 15 with scale 1, 1200 as 12 with scale -2. With bFixedWidth
// no zeros are moved. The order of the checks decides which message a text with several faults
// gets.
inline ParsedDecimal parseDecimal(std::string_view sText, bool bFixedWidth) {
  constexpr size_t kMaxFractionChars = 255;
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
  if (sFraction.size() > kMaxFractionChars || !allDigits(sFraction)) return fail("Invalid decimal value %v");

  bool bNegative = false;
  size_t nSign = 0;
  if (!sInteger.empty() && (sInteger[0] == '+' || sInteger[0] == '-')) {
    bNegative = sInteger[0] == '-';
    nSign = 1;
  }
  std::string_view sIntDigits = sInteger.substr(nSign);
  size_t nDigits = sIntDigits.size() + sFraction.size();
  auto digitAt = [&](size_t i) { return i < sIntDigits.size() ? sIntDigits[i] : sFraction[i - sIntDigits.size()]; };

  // At least one digit stays, so 0.0 ends as a single 0 with scale 0; without any digits the loop
  // does not start.
  size_t nZeros = 0;
  if (!bFixedWidth) {
    while (nDigits - nZeros > 1 && digitAt(nDigits - nZeros - 1) == '0') ++nZeros;
  }
  if (bFixedWidth && nDigits + (nSign == 1 && !bNegative ? 1 : 0) > kMaxDecimalDigits) {
    return fail("Decimal value is too large: %v");
  }
  if (nDigits == 0 || !allDigits(sIntDigits)) return fail("Invalid decimal value %v");
  size_t nKept = nDigits - nZeros;
  // Both sizes are made signed first, as an unsigned 0 - 2 for 1200 would wrap. A fraction has 255
  // characters at most, so only the lower limit needs a check.
  int64_t nScale = int64_t(sFraction.size()) - int64_t(nZeros);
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
  // mpz_class throws on text that is no number, so only checked digits go in and the sign is
  // applied afterwards.
  std::string sKept;
  sKept.reserve(nKept);
  for (size_t i = 0; i < nKept; ++i) sKept += digitAt(i);
  mpz_class n(sKept, 10);
  if (bNegative) n = -n;
  r.aby = ValueBytes(plat::ByteView(shortestTwosBig(n)));
  return r;
}

// Zero becomes a value without bytes, whatever its sign or scale, so -0 and 0.000 come out alike.
// Any other value is two bytes of scale followed by the number's bytes: 1.50 gives scale 1, then
// 15.
inline CorvantaValue ParseCorvantaValueNumber(std::string_view sText) {
  ParsedDecimal d = parseDecimal(sText, false);
  if (d.err) return newCorvantaValueError(std::move(d.err));
  if (d.aby.size() == 1 && d.aby[0] == 0) return newCorvantaValue(TYPE_NUMBER, 0, ValueBytes());
  ValueBytes ab(2 + d.aby.size(), 0);
  uint8_t* p = ab.mutableData();
  plat::putU16(p, uint16_t(int16_t(d.nScale)));
  std::memcpy(p + 2, d.aby.data(), d.aby.size());
  return newCorvantaValue(TYPE_NUMBER, 0, std::move(ab));
}

}  // namespace numref
