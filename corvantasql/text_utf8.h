// UTF-8 helpers for request texts: decoding one character at either end,
// white-space trimming and upper-casing. A byte that does not start a valid
// UTF-8 sequence counts as one character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantasql {

struct DecodedRune {
  char32_t cp;  // U+FFFD for an invalid byte
  size_t len;   // bytes taken: 1 to 4, 1 for an invalid byte, 0 for an empty text
};

// The character at the start of the text.
DecodedRune decodeRune(std::string_view s);
// The character at the end of the text.
DecodedRune decodeLastRune(std::string_view s);
void appendRune(std::string& out, char32_t cp);

// Unicode white space: tab to carriage return, blank, U+0085, U+00A0 and the
// space separators above them.
bool isUnicodeSpace(char32_t cp);
// The text without white space at either end.
std::string_view trimSpace(std::string_view s);

// Every letter in its upper-case form (Unicode simple mapping); invalid
// bytes stay as they are.
std::string toUpperText(std::string_view s);

}  // namespace corvantasql
