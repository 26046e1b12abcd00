// The driver's JSON texts: compact, with the characters <, > and & written
// as \u003c, \u003e and \u0026 (so a text is safe to embed in markup), and
// bytes that are not valid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace corvantasql {

// The deepest nesting of arrays and objects that the driver reads or
// writes. Writing a value recurses once per level, so a text nested
// without bound would exhaust the stack of the host's thread; no
// connection text or record comes anywhere near this.
inline constexpr size_t kMaxJSONDepth = 128;

// The text of the refusal of a value nested deeper than kMaxJSONDepth.
std::string jsonTooDeepText();

// Throws what the JSON writer throws for a value it cannot write, and
// std::length_error (with jsonTooDeepText) for a value nested deeper than
// kMaxJSONDepth.
std::string marshalJSON(const nlohmann::ordered_json& j);

}  // namespace corvantasql
