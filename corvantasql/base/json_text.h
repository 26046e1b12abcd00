// The driver's JSON texts: compact, with the characters <, > and & written
// as \u003c, \u003e and \u0026 (so a text is safe to embed in markup), and
// bytes that are not valid UTF-8 replaced by U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvantasql {

// Throws what the JSON writer throws for a value it cannot write.
std::string marshalJSON(const nlohmann::ordered_json& j);

}  // namespace corvantasql
