#include "corvantasql/value/value_decimal.h"

#include <charconv>

namespace corvantasql {

int128 readTwos128(plat::ByteView ab) {
  if (ab.empty()) return 0;
  // Start from the sign, then shift the bytes in: the result is the
  // sign-extended value without any signed overflow.
  uint128 u = (ab[0] & 0x80) ? ~uint128(0) : 0;
  for (uint8_t b : ab) u = (u << 8) | b;
  return int128(u);
}

mpz_class readTwosBig(plat::ByteView ab) {
  mpz_class n;
  if (ab.empty()) return n;
  mpz_import(n.get_mpz_t(), ab.size(), 1, 1, 1, 0, ab.data());
  if (ab[0] & 0x80) {
    mpz_class m;
    mpz_ui_pow_ui(m.get_mpz_t(), 2, 8 * ab.size());
    n -= m;
  }
  return n;
}

size_t shortestTwosLength(int128 n) {
  // The number of bytes k with -2^(8k-1) <= n < 2^(8k-1). For a negative n
  // the bits of ~n (= -n - 1) decide, just as the bits of n do for n >= 0.
  uint128 u = n < 0 ? ~uint128(n) : uint128(n);
  size_t k = 1;
  while (k < 16 && (u >> (8 * k - 1)) != 0) ++k;
  return k;
}

void writeTwos128(int128 n, uint8_t* pOut, size_t nWidth) {
  // Right shifts of a signed integer are arithmetic, so the sign extends.
  int128 v = n;
  for (size_t i = nWidth; i-- > 0;) {
    pOut[i] = uint8_t(v);
    v >>= 8;
  }
}

ValueBytes shortestTwos(int128 n) { return twosAtLeast(n, 0); }

ValueBytes twosAtLeast(int128 n, size_t nWidth) {
  size_t k = shortestTwosLength(n);
  if (nWidth > k) k = nWidth;
  if (k > 16) k = 16;
  ValueBytes ab(k, 0);
  writeTwos128(n, ab.mutableData(), k);
  return ab;
}

plat::Bytes shortestTwosBig(const mpz_class& n) {
  plat::Bytes ab;
  int nSign = sgn(n);
  if (nSign == 0) return plat::Bytes{0x00};
  // Positive: the magnitude's bytes. Negative: the inverted bytes of
  // |n + 1|. A sign byte goes in front when the top bit says otherwise.
  mpz_class m = nSign > 0 ? mpz_class(n) : mpz_class(-n - 1);
  size_t nBytes = (mpz_sizeinbase(m.get_mpz_t(), 2) + 7) / 8;
  if (sgn(m) == 0) nBytes = 0;
  ab.resize(nBytes + 1);
  if (nBytes != 0) {
    size_t nWritten = 0;
    mpz_export(ab.data() + 1, &nWritten, 1, 1, 1, 0, m.get_mpz_t());
  }
  if (nSign < 0) {
    for (size_t i = 1; i < ab.size(); ++i) ab[i] = uint8_t(~ab[i]);
  }
  bool bTopSet = nBytes != 0 && (ab[1] & 0x80) != 0;
  if (nSign > 0) {
    if (!bTopSet) ab.erase(ab.begin());
    else ab[0] = 0x00;
  } else {
    if (bTopSet) ab.erase(ab.begin());
    else ab[0] = 0xFF;
  }
  return ab;
}

ValueBytes adjustDecimalLength(plat::ByteView ab, size_t nWidth) {
  if (ab.size() >= nWidth) return ValueBytes(ab);
  uint8_t uFill = (!ab.empty() && (ab[0] & 0x80)) ? 0xFF : 0x00;
  ValueBytes out(nWidth, uFill);
  if (!ab.empty()) std::memcpy(out.mutableData() + (nWidth - ab.size()), ab.data(), ab.size());
  return out;
}

uint128 magnitude(int128 n) { return n < 0 ? uint128(0) - uint128(n) : uint128(n); }

namespace {

// The decimal digits of u written backwards from pEnd (at most 39); returns
// where they start.
char* writeDecimalDigits(uint128 u, char* pEnd) {
  char* p = pEnd;
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  while (u >= kChunk) {
    uint64_t r = uint64_t(u % kChunk);
    u /= kChunk;
    for (int i = 0; i < 19; ++i) {
      *--p = char('0' + r % 10);
      r /= 10;
    }
  }
  uint64_t r = uint64_t(u);
  do {
    *--p = char('0' + r % 10);
    r /= 10;
  } while (r != 0);
  return p;
}

}  // namespace

std::string decimalDigits(uint128 u) {
  char ac[40];
  char* p = writeDecimalDigits(u, ac + sizeof ac);
  return std::string(p, size_t(ac + sizeof ac - p));
}

size_t decimalDigitCount(uint128 u) {
  size_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

void appendDigitsWithScale(std::string& out, bool bNegative, std::string_view sDigits, int64_t nScale) {
  size_t nDigits = sDigits.size();
  if (bNegative) out += '-';
  if (nScale < 0) {
    out += sDigits;
    out.append(size_t(-nScale), '0');
  } else if (uint64_t(nScale) >= nDigits) {
    out += '.';
    out.append(size_t(nScale) - nDigits, '0');
    out += sDigits;
  } else if (nScale > 0) {
    out += sDigits.substr(0, nDigits - size_t(nScale));
    out += '.';
    out += sDigits.substr(nDigits - size_t(nScale));
  } else {
    out += sDigits;
  }
}

std::string formatDigitsWithScale(bool bNegative, std::string_view sDigits, int64_t nScale) {
  std::string s;
  appendDigitsWithScale(s, bNegative, sDigits, nScale);
  return s;
}

std::string formatBigIntWithScale(int128 n, int64_t nScale) {
  std::string s;
  char ac[40];
  char* p = writeDecimalDigits(magnitude(n), ac + sizeof ac);
  appendDigitsWithScale(s, n < 0, std::string_view(p, size_t(ac + sizeof ac - p)), nScale);
  return s;
}

std::string formatBigIntWithScale(const mpz_class& n, int64_t nScale) {
  mpz_class m = abs(n);
  return formatDigitsWithScale(sgn(n) < 0, m.get_str(10), nScale);
}

void appendTwosWithScale(std::string& out, plat::ByteView ab, int64_t nScale) {
  if (ab.size() <= 16) {
    int128 n = readTwos128(ab);
    char ac[40];
    char* p = writeDecimalDigits(magnitude(n), ac + sizeof ac);
    appendDigitsWithScale(out, n < 0, std::string_view(p, size_t(ac + sizeof ac - p)), nScale);
    return;
  }
  mpz_class n = readTwosBig(ab);
  mpz_class m = abs(n);
  appendDigitsWithScale(out, sgn(n) < 0, m.get_str(10), nScale);
}

std::string formatTwosWithScale(plat::ByteView ab, int64_t nScale) {
  std::string s;
  appendTwosWithScale(s, ab, nScale);
  return s;
}

}  // namespace corvantasql
