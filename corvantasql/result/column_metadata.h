// The description of one result column or one parameter marker, as the
// metadata parcels of a response give it, and its JSON form (the fake result
// set's ColumnMetadata and ParameterMetadata columns carry it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvantasql/value/corvanta_value.h"  // cookedDataType
#include "corvantasql/value/host_types.h"

namespace corvantasql {

struct columnMetadata {
  bool m_bHasPrecScale = false;  // set from the statement-information parcel only
  bool m_bHasVarLength = false;
  uint16_t M_uRawDataType = 0;
  uint16_t M_uCookedDataType = 0;
  bool M_bNullable = false;
  std::string M_sTypeName;
  std::string M_sName;
  std::string M_sTitle;
  std::string M_sFormat;
  uint64_t M_uByteCount = 0;
  uint8_t M_uPrecision = 0;
  uint8_t M_uScale = 0;
  uint8_t M_uServerCharsetCode = 0;
  bool M_bCaseSensitive = false;
  std::string M_sDatabaseName;
  std::string M_sObjectName;
  uint16_t M_uPosition = 0;
  std::string M_sAsClauseName;
  std::string M_sDefaultValue;
  bool M_bIdentityColumn = false;
  bool M_bDefinitelyWritable = false;
  bool M_bMayBeNull = false;
  bool M_bSearchable = false;
  bool M_bWritable = false;
  uint16_t M_uUDTKind = 0;
  std::string M_sUDTName;
  std::string M_sDataTypeMiscInfo;
  uint16_t M_uIntervalDigits = 0;
  uint64_t M_uMaxCharacterCount = 0;
  bool M_bSigned = false;
  bool M_bKeyColumn = false;
  bool M_bUnique = false;
  bool M_bExpression = false;
  bool M_bSortable = false;
  uint16_t M_uServerDataType = 0;  // 0 when not given; when set it names the type

  friend bool operator==(const columnMetadata&, const columnMetadata&) = default;
};

// "{m_bHasPrecScale:false m_bHasVarLength:true M_uRawDataType:449 ...}":
// every field as name:value in field order, texts as they are. This is the
// form of the metadata parsers' DEBUG lines.
void formatValue(std::string& out, const columnMetadata& m, char verb);

// A list of records as a JSON array of objects with the 33 public keys in
// field order, from "RawDataType" to "ServerDataType"; a list without
// records is null.
nlohmann::ordered_json toJSON(const std::vector<columnMetadata>& aMetadata);

// Item layouts and contents of a statement-information parcel, by number;
// nameOf (vocab.h) names a number beyond the table or with an empty entry
// "unknown".
extern const std::span<const std::string_view> LAYOUT_TYPE;   // 6 entries
extern const std::span<const std::string_view> CONTENT_TYPE;   // 9 entries

// An input parameter of a procedure call: its code is 900 or more with both
// low bits clear. Such columns are described but not listed.
constexpr bool isProcedureInputParameter(uint16_t uRawDataType) {
  return uRawDataType >= 900 && (uRawDataType & 3u) == 0;
}

// The byte count of a DECIMAL of the given precision.
constexpr uint64_t decimalByteCount(uint8_t uPrecision) {
  if (uPrecision <= 2) return 1;
  if (uPrecision <= 4) return 2;
  if (uPrecision <= 9) return 4;
  if (uPrecision <= 18) return 8;
  return 16;
}

// The host value type reported for a result column: CorvantaValue for every
// column when typed values are on, otherwise by the cooked type.
HostType columnScanType(uint16_t uCookedDataType, bool bCorvantaValues);

}  // namespace corvantasql
