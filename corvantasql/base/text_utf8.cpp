/*
 * Classifies Unicode white space, trims it from both ends of a text, and upper-cases text one
 * decoded character at a time. A byte that cannot be decoded ends a trim and passes through
 * upper-casing unchanged.
 */
#include "corvantasql/base/text_utf8.h"

#include <locale.h>
#include <wctype.h>

namespace corvantasql {

bool isUnicodeSpace(char32_t cp) {
  if (cp <= 0xFF) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0;
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The result points into the caller's text, which must outlive it; text that is all white space
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    if (r.len == 1 && r.cp == plat::kReplacementChar) break;
    if (!isUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    const DecodedRune r = decodeLastRune(s);
    if (r.len == 1 && r.cp == plat::kReplacementChar) break;
    if (!isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

namespace {

// The UTF-8 character-type locale for Unicode case mapping; null when the
// C library has none, and then only ASCII letters change case.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

}  // namespace

std::string toUpperText(std::string_view s) {
  std::string out;
  appendUpperText(out, s);
  return out;
}

void appendUpperText(std::string& out, std::string_view s) {
  // A filled buffer is left to grow by itself, so repeated small appends do not each ask for an
  // exact size.
  if (out.empty()) out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s.substr(i));
    // A real U+FFFD takes three bytes, so length 1 marks a byte that failed to decode.
    if (r.len == 1 && r.cp == plat::kReplacementChar) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t up = r.cp;
    if (locale_t loc = utf8Locale()) up = char32_t(towupper_l(wint_t(r.cp), loc));
    appendRune(out, up);
    i += r.len;
  }
}

}  // namespace corvantasql
