/*
 * Names the kind of a host value and prints it for log lines, both chosen by the variant
 * alternative it currently holds.
 */
#include "corvantasql/value/host_value.h"

#include <type_traits>

#include "platform/format.h"

namespace corvantasql {

std::string_view hostKindName(const HostValue& v) {
  // Indexed by the alternative's position, so the order must follow HostValueVariant; the
  // assertion below catches a missing name but not two swapped ones.
  static constexpr std::string_view kNames[] = {"null",   "bool",    "int8",   "int16",      "int32", "int64",
                                                "uint64", "float64", "string", "byte array", "time",  "CorvantaValue"};
  static_assert(std::size(kNames) == std::variant_size_v<HostValueVariant>);
  return kNames[v.index()];
}

void formatValue(std::string& out, const HostValue& v, char verb) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, HostTime>) {
          out += plat::Sprintf("{%v %v %v}", x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds);
        } else if constexpr (std::is_same_v<T, CorvantaValue>) {
          // Overload resolution picks the CorvantaValue formatter here, not this function again.
          formatValue(out, x, verb);
        } else {
          out += plat::Sprintf("%v", x);
        }
      },
      static_cast<const HostValueVariant&>(v));
}

}  // namespace corvantasql
