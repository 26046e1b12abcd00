/*
 * Converts values and column types between the driver's form and the generic SQL layer's form, in
 * both directions. Each value conversion visits the variant and treats time and CorvantaValue
 * apart, as their types differ on the two sides; the other kinds are built straight from the held
 * value. What the layer has no kind for travels as a named opaque value, and the names are what
 * the way back relies on.
 */
#include "corvantasql/sql_values.h"

#include "platform/format.h"

namespace corvantasql {

plat::SqlValue toSqlValue(HostValue v) {
  // v is taken by value so that each branch can move its text or bytes out instead of copying
  // them.
  return std::visit(
      [](auto&& x) -> plat::SqlValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostTime>) {
          return plat::SqlTime{x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds};
        } else if constexpr (std::is_same_v<T, CorvantaValue>) {
          return plat::SqlOpaque::of(std::string(kCorvantaValueTypeName), std::move(x));
        } else {
          return plat::SqlValue(std::move(x));
        }
      },
      static_cast<HostValueVariant&&>(std::move(v)));
}

plat::Result<HostValue> fromSqlValue(const plat::SqlValue& v) {
  return std::visit(
      [](const auto& x) -> plat::Result<HostValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, plat::SqlTime>) {
          return {HostTime{x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds}, Error()};
        } else if constexpr (std::is_same_v<T, plat::SqlOpaque>) {
          // A null pointer means that the opaque value holds another type, as a batch's rows do.
          // The CorvantaValue is copied, because v is only borrowed.
          if (const CorvantaValue* p = x.template get<CorvantaValue>()) return {HostValue(*p), Error()};
          return {HostValue(), Error::New(plat::Sprintf("a value of type %v has no host form", x.typeName()))};
        } else {
          return {HostValue(x), Error()};
        }
      },
      static_cast<const plat::SqlValueVariant&>(v));
}

plat::SqlValue batchArgument(HostRows aRows) {
  return plat::SqlOpaque::of(std::string(kHostRowsTypeName), std::move(aRows));
}

const HostRows* batchRows(const plat::SqlValue& v) { return v.opaque<HostRows>(); }

plat::SqlScanType toSqlScanType(HostType t) {
  switch (t) {
    case HostType::ByteSlice: return {plat::SqlKind::Bytes, ""};
    case HostType::Float64: return {plat::SqlKind::Float64, ""};
    case HostType::Int8: return {plat::SqlKind::Int8, ""};
    case HostType::Int16: return {plat::SqlKind::Int16, ""};
    case HostType::Int32: return {plat::SqlKind::Int32, ""};
    case HostType::Int64: return {plat::SqlKind::Int64, ""};
    case HostType::String: return {plat::SqlKind::Text, ""};
    case HostType::CorvantaValue: return {plat::SqlKind::Opaque, std::string(kCorvantaValueTypeName)};
  }
  // Reached when t matches no case above; the result is a default scan type.
  return {};
}

std::optional<HostType> hostTypeOf(const plat::SqlScanType& t) {
  switch (t.kind) {
    case plat::SqlKind::Bytes: return T_byteSlice;
    case plat::SqlKind::Float64: return T_float64;
    case plat::SqlKind::Int8: return T_int8;
    case plat::SqlKind::Int16: return T_int16;
    case plat::SqlKind::Int32: return T_int32;
    case plat::SqlKind::Int64: return T_int64;
    case plat::SqlKind::Text: return T_string;
    case plat::SqlKind::Opaque:
      // The kind alone does not settle it: an opaque type named "rows" has no host type.
      if (t.sOpaqueName == kCorvantaValueTypeName) return T_CorvantaValue;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace corvantasql
