// Helpers shared by the typed-value tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace testutil {

// "00 ff 1E" -> {0x00, 0xFF, 0x1E}; blanks are ignored.
inline plat::Bytes hexBytes(std::string_view s) {
  plat::Bytes ab;
  int nHalf = -1;
  for (char c : s) {
    int n;
    if (c >= '0' && c <= '9') n = c - '0';
    else if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
    else continue;
    if (nHalf < 0) {
      nHalf = n;
    } else {
      ab.push_back(uint8_t(nHalf * 16 + n));
      nHalf = -1;
    }
  }
  return ab;
}

inline std::string hexOf(plat::ByteView ab) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < ab.size(); ++i) {
    if (i) s += ' ';
    s += kDigits[ab[i] >> 4];
    s += kDigits[ab[i] & 15];
  }
  return s;
}

// A golden byte vector written by hand: hex pairs (blanks ignored) and
// 'quoted' runs of ASCII text, as in "53 0000000000000002 'ab' 5A".
inline plat::Bytes G(std::string_view s) {
  plat::Bytes ab;
  std::string sHex;
  auto flushHex = [&] {
    plat::Bytes h = hexBytes(sHex);
    ab.insert(ab.end(), h.begin(), h.end());
    sHex.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      flushHex();
      size_t j = s.find('\'', i + 1);
      ab.insert(ab.end(), s.begin() + ptrdiff_t(i + 1), s.begin() + ptrdiff_t(j));
      i = j;
    } else {
      sHex += s[i];
    }
  }
  flushHex();
  return ab;
}

// The first line of an error text: the message without the stack.
inline std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
inline std::string firstLine(const plat::Error& err) { return firstLine(err.text()); }

}  // namespace testutil
