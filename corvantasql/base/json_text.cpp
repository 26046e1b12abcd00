#include "corvantasql/base/json_text.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/format.h"

namespace corvantasql {

namespace {

// Whether a value nests arrays and objects deeper than kMaxJSONDepth,
// walked with a stack of its own rather than the thread's.
bool nestsTooDeep(const nlohmann::ordered_json& j) {
  std::vector<std::pair<const nlohmann::ordered_json*, size_t>> aStack{{&j, 0}};
  while (!aStack.empty()) {
    auto [p, nDepth] = aStack.back();
    aStack.pop_back();
    if (!p->is_structured()) continue;
    if (nDepth + 1 > kMaxJSONDepth) return true;
    for (const auto& e : *p) aStack.emplace_back(&e, nDepth + 1);
  }
  return false;
}

}  // namespace

std::string jsonTooDeepText() {
  return plat::Sprintf("json: arrays and objects nest deeper than %v levels", kMaxJSONDepth);
}

std::string marshalJSON(const nlohmann::ordered_json& j) {
  if (nestsTooDeep(j)) throw std::length_error(jsonTooDeepText());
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
