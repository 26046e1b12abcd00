// The column metadata stream and the one-letter type codes of its columns.
#include "marvek/value_stream.h"

namespace corvantasql {

// The ten byte names are tried first, then five single names; whatever is left falls through to
// text. Date, time and decimal names end there too, which is why typeCode tests for them before it
// asks here.
HostType HostTypeFromDatabaseTypeName(std::string_view sName) {
  static constexpr std::string_view kByteNames[] = {
      "BLOB",          "BYTE",          "VARBYTE",      "LONG VARBYTE",
      "LOCATOR(BLOB)", "LOCATOR(CLOB)", "LOCATOR(JSON)", "LOCATOR(XML)",
      "DATASET STORAGE FORMAT CSV",     "DATASET STORAGE FORMAT AVRO",
  };
  for (std::string_view s : kByteNames)
    if (sName == s) return T_byteSlice;
  if (sName == "FLOAT") return T_float64;
  if (sName == "BYTEINT") return T_int8;
  if (sName == "SMALLINT") return T_int16;
  if (sName == "INTEGER") return T_int32;
  if (sName == "BIGINT") return T_int64;
  return T_string;
}

char typeCode(HostType scanType, std::string_view sDatabaseTypeName) {
  // Only a typed-value column has its code taken from the name: DATE gives u there, but s when the
  // scan type is T_string.
  HostType t = scanType;
  if (scanType == T_CorvantaValue) {
    const std::string_view& s = sDatabaseTypeName;
    if (s == "DATE") return 'u';
    if (s == "TIME") return 'v';
    if (s == "TIME WITH TIME ZONE") return 'w';
    if (s == "TIMESTAMP") return 'x';
    if (s == "TIMESTAMP WITH TIME ZONE") return 'y';
    if (s == "DECIMAL" || s == "NUMBER") return 'm';
    // This never yields T_CorvantaValue, so the switch below always has a plain host type;
    // INTEGER, for example, becomes T_int32 and then i.
    t = HostTypeFromDatabaseTypeName(s);
  }
  switch (t) {
    case HostType::ByteSlice: return 'b';
    case HostType::Float64: return 'd';
    case HostType::Int8:
    case HostType::Int16:
    case HostType::Int32: return 'i';
    case HostType::Int64: return 'l';
    default: return 's';
  }
}

void serializeColumnMetadata(plat::Bytes& ab, std::span<const ColumnMetadata> columns) {
  constexpr bool kBigEndian = false;  // the metadata stream has one form for every family
  for (const ColumnMetadata& c : columns) {
    serializeString(ab, c.m_sName, kBigEndian);
    serializeString(ab, c.m_sDatabaseTypeName, kBigEndian);
    char cCode = typeCode(c.m_scanType, c.m_sDatabaseTypeName);
    serializeString(ab, std::string_view(&cCode, 1), kBigEndian);
    serializeLong(ab, c.m_nLength, kBigEndian);
    // Two nulls stand in for the missing pair, so every column has exactly seven elements and a
    // reader can go by position.
    if (c.m_bHasPrecisionScale) {
      serializeLong(ab, c.m_nPrecision, kBigEndian);
      serializeLong(ab, c.m_nScale, kBigEndian);
    } else {
      serializeNull(ab);
      serializeNull(ab);
    }
    serializeBool(ab, c.m_bNullable);
  }
  // With no columns the stream is this single Z.
  serializeTerminator(ab);
}

}  // namespace corvantasql
