#include "corvantasql/base/json_text.h"

namespace corvantasql {

std::string marshalJSON(const nlohmann::ordered_json& j) {
  const std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Outside strings a compact JSON text holds none of the three characters,
  // so escaping them wherever they occur only touches string contents.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace corvantasql
