/*
 * Names and prints SQL values as text: an opaque value goes by the type name boxed with it, other
 * values by their kind or content.
 */
#include "platform/sql_value.h"

#include "platform/format.h"

namespace plat {

const std::string& SqlOpaque::typeName() const {
  // The result is a reference, so an opaque value without a box needs a string that outlives the
  // call.
  static const std::string* s_pEmpty = new std::string();
  return m_p ? m_p->sTypeName : *s_pEmpty;
}

std::string_view sqlKindName(SqlKind k) {
  switch (k) {
    case SqlKind::Null: return "null";
    case SqlKind::Bool: return "bool";
    case SqlKind::Int8: return "int8";
    case SqlKind::Int16: return "int16";
    case SqlKind::Int32: return "int32";
    case SqlKind::Int64: return "int64";
    case SqlKind::Uint64: return "uint64";
    case SqlKind::Float64: return "float64";
    case SqlKind::Text: return "string";
    case SqlKind::Bytes: return "bytes";
    case SqlKind::Time: return "time";
    case SqlKind::Opaque: return "opaque";
    case SqlKind::Any: return "any";
  }
  return "unknown";
}

std::string_view sqlTypeName(const SqlValue& v) {
  // This view points into the box, so it holds only while some copy of the opaque value lives;
  // kind names are literals and last.
  if (const SqlOpaque* p = v.getIf<SqlOpaque>()) return p->typeName();
  return sqlKindName(v.kind());
}

void formatValue(std::string& out, const SqlValue& v, char verb) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, SqlTime>) {
          // The offset is printed in seconds: 5 s, 7 ns and one hour east give "5.000000007+3600".
          out += Sprintf("%v.%09d%+d", x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds);
        } else if constexpr (std::is_same_v<T, SqlOpaque>) {
          out += "<";
          out += x.typeName();
          out += ">";
        } else {
          out += Sprintf("%v", x);
        }
      },
      static_cast<const SqlValueVariant&>(v));
}

}  // namespace plat
