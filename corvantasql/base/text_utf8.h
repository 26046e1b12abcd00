// UTF-8 helpers for request texts: decoding one character at either end,
// white-space trimming and upper-casing. A byte that does not start a valid
// UTF-8 sequence counts as one character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace corvantasql {

using plat::appendRune;
using plat::decodeLastRune;
using plat::decodeRune;
using plat::DecodedRune;

// Unicode white space: tab to carriage return, blank, U+0085, U+00A0 and the
// space separators above them.
bool isUnicodeSpace(char32_t cp);
// The text without white space at either end.
std::string_view trimSpace(std::string_view s);

// Every letter in its upper-case form (Unicode simple mapping); invalid
// bytes stay as they are.
std::string toUpperText(std::string_view s);
// The same, appended to out.
void appendUpperText(std::string& out, std::string_view s);

}  // namespace corvantasql
