// The host value types: what the generic SQL layer is told a column's
// values are (its scan type), and what the binding layer turns into its
// type codes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvantasql {

enum class HostType : uint8_t {
  ByteSlice,      // a byte sequence
  Float64,        // a 64-bit float
  Int8,           // signed integers of 8, 16, 32 and 64 bits
  Int16,
  Int32,
  Int64,
  String,         // a text
  CorvantaValue,  // the typed value record, when typed values are on
};

inline constexpr HostType T_byteSlice = HostType::ByteSlice;
inline constexpr HostType T_float64 = HostType::Float64;
inline constexpr HostType T_int8 = HostType::Int8;
inline constexpr HostType T_int16 = HostType::Int16;
inline constexpr HostType T_int32 = HostType::Int32;
inline constexpr HostType T_int64 = HostType::Int64;
inline constexpr HostType T_string = HostType::String;
inline constexpr HostType T_CorvantaValue = HostType::CorvantaValue;

// The type's name for log lines.
constexpr std::string_view hostTypeName(HostType t) {
  switch (t) {
    case HostType::ByteSlice: return "byteSlice";
    case HostType::Float64: return "float64";
    case HostType::Int8: return "int8";
    case HostType::Int16: return "int16";
    case HostType::Int32: return "int32";
    case HostType::Int64: return "int64";
    case HostType::String: return "string";
    case HostType::CorvantaValue: return "CorvantaValue";
  }
  return "unknown";
}

// The scan types of the nine columns of the fake result set, in column
// order: NativeSQL, RequestNumber, StatementNumber, ActivityType,
// ActivityCount, WarningCode, WarningMessage, ColumnMetadata,
// ParameterMetadata.
inline constexpr std::array<HostType, 9> s_atFakeColumnScanTypes = {
    T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string,
};

}  // namespace corvantasql
