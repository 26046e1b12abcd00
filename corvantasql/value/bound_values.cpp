/*
 * Names a bound value's kind; kNames follows the variant's order, its first entry unused because a
 * HostValue is named by hostKindName.
 */
#include "corvantasql/value/bound_values.h"

namespace corvantasql {

std::string_view boundKindName(const BoundValue& v) {
  static constexpr std::string_view kNames[] = {"", "NullInt64", "NullFloat64", "NullString", "RawBytes", "batch", "rows"};
  static_assert(std::size(kNames) == std::variant_size_v<BoundValueVariant>);
  if (const HostValue* p = std::get_if<HostValue>(&v)) return hostKindName(*p);
  return kNames[v.index()];
}

}  // namespace corvantasql
