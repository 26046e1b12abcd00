// ASCII letter case, for keywords, parameter values, header names and
// other protocol texts. Bytes outside A-Z and a-z (UTF-8 sequences
// included) compare as they are.
#pragma once

#include <string_view>

namespace plat {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether a and b are the same text apart from the case of ASCII letters.
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace plat
