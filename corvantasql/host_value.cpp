/*
 * Turns the kind of value a host variant holds into a fixed name, looked up by variant index.
 */
#include "corvantasql/host_value.h"

namespace corvantasql {

std::string_view hostKindName(const HostValue& v) {
  static constexpr std::string_view kNames[] = {"null",   "bool",    "int8",   "int16",      "int32", "int64",
                                                "uint64", "float64", "string", "byte array", "time",  "CorvantaValue"};
  // Only the count is checked here; the names must also keep the order of the variant's
  // alternatives.
  static_assert(std::size(kNames) == std::variant_size_v<HostValueVariant>);
  return kNames[v.index()];
}

}  // namespace corvantasql
