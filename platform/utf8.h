// UTF-8 coding: one character at either end of a text, and appending a
// code point. A byte that does not start a valid UTF-8 sequence (overlong
// forms, surrogates, stray continuation bytes, truncation) counts as one
// character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t cp;  // U+FFFD for an invalid byte
  size_t len;   // bytes taken: 1 to 4, 1 for an invalid byte, 0 for an empty text
};

// The character at the start of the text.
DecodedRune decodeRune(std::string_view s);
// The character at the end of the text.
DecodedRune decodeLastRune(std::string_view s);
// Appends the UTF-8 form of a code point; a surrogate or a value beyond
// U+10FFFF is written as U+FFFD.
void appendRune(std::string& out, char32_t cp);

}  // namespace plat
