// A value as the host side knows it: what a bound parameter arrives as, and
// what a fetched field is handed out as when typed values are off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvantasql/value/corvanta_value.h"
#include "platform/bytes.h"

namespace corvantasql {

// A point in time: seconds and nanoseconds since 1970-01-01 00:00:00 UTC,
// and the offset east of UTC of the zone it was given in.
struct HostTime {
  int64_t nUnixSeconds = 0;
  int32_t nNanoseconds = 0;
  int32_t nZoneOffsetSeconds = 0;
  friend bool operator==(const HostTime&, const HostTime&) = default;
};

using HostValueVariant = std::variant<std::monostate,  // null
                                      bool, int8_t, int16_t, int32_t, int64_t, uint64_t, double,
                                      std::string,   // text
                                      plat::Bytes,   // byte array
                                      HostTime, CorvantaValue>;

class HostValue : public HostValueVariant {
 public:
  using HostValueVariant::HostValueVariant;
  using HostValueVariant::operator=;

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(*this);
  }
};

// The name of the value's kind, as error texts show it: "null", "bool",
// "int8", "int16", "int32", "int64", "uint64", "float64", "string",
// "byte array", "time" or "CorvantaValue".
std::string_view hostKindName(const HostValue& v);

// %v of a value, for log lines: "<nil>" for null, numbers and texts in
// their natural form, a byte array as "[1 2 3]", a time as "{seconds
// nanoseconds offset}", a CorvantaValue as its text form.
void formatValue(std::string& out, const HostValue& v, char verb);

}  // namespace corvantasql
