/*
 * Decodes and encodes UTF-8 by hand, with no state and without throwing on bad input. decodeRune
 * holds the validity rules; decodeLastRune only finds where the last character may start and hands
 * that tail to it, so both ends agree on what is valid. An invalid byte takes up one position, so
 * a caller that steps by len gets past it.
 */
#include "platform/utf8.h"

namespace plat {

namespace {

constexpr char32_t kReplacement = kReplacementChar;

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // C0 and C1 are left out because they could only encode values below 0x80, which is overlong. C3
  // A9 gives 3 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && isCont(p[1])) return {char32_t(c0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
    return {kReplacement, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // Second byte range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && p[1] >= lo && p[1] <= hi && isCont(p[2]))
      return {char32_t(c0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    return {kReplacement, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Excludes overlong forms (F0) and code points above U+10FFFF (F4).
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3]))
      return {char32_t(c0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                  (p[3] & 0x3F),
              4};
    return {kReplacement, 1};
  }
  return {kReplacement, 1};
}

DecodedRune decodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (end == 0) return {kReplacement, 0};
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Look back at most four bytes for the byte that starts the sequence.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune r = decodeRune(s.substr(start));
  // The sequence found must end exactly at the end of the text. For C3 A9 80 the search stops at
  // C3, whose character takes 2 bytes of 3, so the final 80 is reported alone as invalid.
  if (start + r.len != end) return {kReplacement, 1};
  return r;
}

void appendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: 4 bits, then 6, then 6.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}
}  // namespace plat
