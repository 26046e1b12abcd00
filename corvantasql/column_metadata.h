// One result column or one parameter marker of a statement, as the
// response's metadata parcels describe it. Fields that a parser does not
// fill stay zero, false or empty. The public fields carry the JSON keys of
// the record's JSON form (written into the fake result set).
#pragma once

#include <cstdint>
#include <string>

namespace corvantasql {

struct columnMetadata {
  bool m_bHasPrecScale = false;  // the type carries precision and scale (not written to JSON)
  bool m_bHasVarLength = false;  // the type has a variable length (not written to JSON)
  uint16_t M_uRawDataType = 0;        // "RawDataType"
  uint16_t M_uCookedDataType = 0;     // "CookedDataType"
  bool M_bNullable = false;           // "Nullable"
  std::string M_sTypeName;            // "TypeName"
  std::string M_sName;                // "Name"
  std::string M_sTitle;               // "Title"
  std::string M_sFormat;              // "Format"
  uint64_t M_uByteCount = 0;          // "ByteCount"
  uint8_t M_uPrecision = 0;           // "Precision"
  uint8_t M_uScale = 0;               // "Scale"
  uint8_t M_uServerCharsetCode = 0;   // "ServerCharsetCode"
  bool M_bCaseSensitive = false;      // "CaseSensitive"
  std::string M_sDatabaseName;        // "DatabaseName"
  std::string M_sObjectName;          // "ObjectName"
  uint16_t M_uPosition = 0;           // "Position"
  std::string M_sAsClauseName;        // "AsClauseName"
  std::string M_sDefaultValue;        // "DefaultValue"
  bool M_bIdentityColumn = false;     // "IdentityColumn"
  bool M_bDefinitelyWritable = false; // "DefinitelyWritable"
  bool M_bMayBeNull = false;          // "MayBeNull"
  bool M_bSearchable = false;         // "Searchable"
  bool M_bWritable = false;           // "Writable"
  uint16_t M_uUDTKind = 0;            // "UDTKind"
  std::string M_sUDTName;             // "UDTName"
  std::string M_sDataTypeMiscInfo;    // "DataTypeMiscInfo"
  uint16_t M_uIntervalDigits = 0;     // "IntervalDigits"
  uint64_t M_uMaxCharacterCount = 0;  // "MaxCharacterCount"
  bool M_bSigned = false;             // "Signed"
  bool M_bKeyColumn = false;          // "KeyColumn"
  bool M_bUnique = false;             // "Unique"
  bool M_bExpression = false;         // "Expression"
  bool M_bSortable = false;           // "Sortable"
  uint16_t M_uServerDataType = 0;     // "ServerDataType"
};

}  // namespace corvantasql
