// Exact decimal arithmetic of the DECIMAL and NUMBER wire forms: unscaled
// integers as big-endian two's complement of any length, their shortest
// form, sign extension to a DECIMAL width, and decimal text with a scale.
// A DECIMAL (at most 38 digits) always fits in 128 bits, which is the fast
// path; NUMBER mantissas of any length go through GMP.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvantasql/value/value_bytes.h"
#include "platform/bytes.h"

namespace corvantasql {

using int128 = __int128;
using uint128 = unsigned __int128;

// The largest number of digits a DECIMAL holds.
inline constexpr size_t kMaxDecimalDigits = 38;

// W(p): the byte width of a DECIMAL of precision p (1, 2, 4, 8 or 16).
constexpr size_t decimalWidth(uint64_t uPrecision) {
  return uPrecision <= 2 ? 1 : uPrecision <= 4 ? 2 : uPrecision <= 9 ? 4 : uPrecision <= 18 ? 8 : 16;
}

// Reads bytes as a big-endian two's-complement integer (the first byte's top
// bit is the sign). No bytes read as 0. Up to 16 bytes for the 128-bit form.
int128 readTwos128(plat::ByteView ab);
mpz_class readTwosBig(plat::ByteView ab);

// The shortest two's complement of an integer: 0 is 00, 127 is 7F, 128 is
// 00 80, -1 is FF, -128 is 80, -129 is FF 7F.
size_t shortestTwosLength(int128 n);
ValueBytes shortestTwos(int128 n);
plat::Bytes shortestTwosBig(const mpz_class& n);
// The integer in exactly nWidth bytes (1 to 16), sign-extended; the caller
// has made sure it fits.
void writeTwos128(int128 n, uint8_t* pOut, size_t nWidth);
// The shortest form, sign-extended to at least nWidth bytes (at most 16 for
// a 128-bit integer).
ValueBytes twosAtLeast(int128 n, size_t nWidth);

// Sign-extends two's-complement bytes at the front (0xFF when the first
// byte's top bit is set, else 0x00) until they are nWidth long; longer
// bytes stay as they are.
ValueBytes adjustDecimalLength(plat::ByteView ab, size_t nWidth);

// Decimal digits of a magnitude (at least one digit).
std::string decimalDigits(uint128 u);
size_t decimalDigitCount(uint128 u);
uint128 magnitude(int128 n);

// The decimal text rule of DECIMAL and NUMBER values: the digits of |n| with
// a point s places from the right; a negative scale appends zeros; no zero
// before the point; "-" in front of a negative number. -5 with scale 2 is
// -.05, 12345 with scale 2 is 123.45, 0 with scale 2 is .00, 12 with scale -2
// is 1200.
std::string formatDigitsWithScale(bool bNegative, std::string_view sDigits, int64_t nScale);
std::string formatBigIntWithScale(int128 n, int64_t nScale);
std::string formatBigIntWithScale(const mpz_class& n, int64_t nScale);
// The text of two's-complement bytes with a scale, by whichever path fits.
std::string formatTwosWithScale(plat::ByteView ab, int64_t nScale);
// The same two texts appended to out; up to 16 bytes take no heap block
// beyond out's own, so a fetch can reuse one buffer for every value.
void appendDigitsWithScale(std::string& out, bool bNegative, std::string_view sDigits, int64_t nScale);
void appendTwosWithScale(std::string& out, plat::ByteView ab, int64_t nScale);

}  // namespace corvantasql
