// UTF-8 decoding as text handling in the driver needs it: a byte that does
// not start a valid sequence (bad lead byte, missing continuation, overlong
// form, surrogate, beyond U+10FFFF) decodes as U+FFFD of width one, so a
// walk over any bytes always advances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t cp;
  size_t nWidth;  // bytes taken; 0 only at the end of the text
};

// The code point that starts at byte `i` of `s`.
inline DecodedRune decodeRuneUTF8(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t nLeft = s.size() - i;
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](size_t k) { return k < nLeft && (b(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {char32_t((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const char32_t cp = char32_t((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const char32_t cp =
          char32_t((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F));
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kRuneError, 1};
}

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
inline void appendRuneUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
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

// Unicode white space (the White_Space property).
inline bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `s` without Unicode white space at either end; bytes that are not valid
// UTF-8 are not white space.
inline std::string_view trimSpaceUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = decodeRuneUTF8(s, i);
    if (r.nWidth == 1 && r.cp == kRuneError) break;
    if (!isUnicodeSpace(r.cp)) break;
    i += r.nWidth;
  }
  // From the end: find the last code point that is not white space by a
  // forward walk, since UTF-8 cannot be decoded backwards reliably when
  // it is invalid.
  size_t nEnd = i;
  for (size_t k = i; k < s.size();) {
    const DecodedRune r = decodeRuneUTF8(s, k);
    const bool bSpace = !(r.nWidth == 1 && r.cp == kRuneError) && isUnicodeSpace(r.cp);
    k += r.nWidth;
    if (!bSpace) nEnd = k;
  }
  return s.substr(i, nEnd - i);
}

}  // namespace plat
