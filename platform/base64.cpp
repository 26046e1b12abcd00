/*
 * Encodes bytes as text, three bytes to four characters, padding a final group of one or two bytes
 * to full length.
 */
#include "platform/base64.h"

namespace plat {

std::string base64Encode(ByteView ab) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  s.reserve((ab.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= ab.size(); i += 3) {
    uint32_t u = (uint32_t(ab[i]) << 16) | (uint32_t(ab[i + 1]) << 8) | ab[i + 2];
    s += kAlphabet[(u >> 18) & 63];
    s += kAlphabet[(u >> 12) & 63];
    s += kAlphabet[(u >> 6) & 63];
    s += kAlphabet[u & 63];
  }
  size_t nLeft = ab.size() - i;
  // The 8 bits fill one character and the top 2 bits of the next, whose low 4 stay zero.
  if (nLeft == 1) {
    uint32_t u = uint32_t(ab[i]) << 16;
    s += kAlphabet[(u >> 18) & 63];
    s += kAlphabet[(u >> 12) & 63];
    s += "==";
  } else if (nLeft == 2) {
    uint32_t u = (uint32_t(ab[i]) << 16) | (uint32_t(ab[i + 1]) << 8);
    s += kAlphabet[(u >> 18) & 63];
    s += kAlphabet[(u >> 12) & 63];
    s += kAlphabet[(u >> 6) & 63];
    s += '=';
  }
  return s;
}

}  // namespace plat
