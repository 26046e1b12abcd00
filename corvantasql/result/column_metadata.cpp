/*
 * Renders column descriptions as log text and as JSON, and picks the host type in which a column's
 * values are reported. The text and JSON forms each spell out the fields by hand, so a field added
 * to columnMetadata appears in neither until it is added to both. The host type depends only on
 * the type code and the typed-values flag, not on the rest of the record. Nothing here keeps state
 * between calls; the name tables are constant.
 */
#include "corvantasql/result/column_metadata.h"

#include "platform/format.h"

namespace corvantasql {

namespace {

// The position in the table is the number on the wire, so the empty first entry must stay: it
// keeps "FullContent" at 1 and "EndOfList" at 4.
constexpr std::string_view kLayoutType[6] = {"", "FullContent", "LimitedContent", "Statistic", "EndOfList",
                                             "StructContent"};
constexpr std::string_view kContentType[9] = {"",           "ParamMarker", "RSColumn",    "RSSummary",  "AGKColumn",
                                              "SPParameter", "SPRSColumn", "EstProcTime", "ParamValue"};

}  // namespace

// The spans only point at the arrays above and take their lengths, 6 and 9, from them, so a new
// entry needs no second change here.
const std::span<const std::string_view> LAYOUT_TYPE(kLayoutType);
const std::span<const std::string_view> CONTENT_TYPE(kContentType);

void formatValue(std::string& out, const columnMetadata& m, char) {
  // Values are matched to the %v marks by position, not by name. A field inserted in the text but
  // not at the same place in the arguments would shift every later value under the wrong name.
  plat::SprintfTo(out,
                  "{m_bHasPrecScale:%v m_bHasVarLength:%v M_uRawDataType:%v M_uCookedDataType:%v M_bNullable:%v "
                  "M_sTypeName:%v M_sName:%v M_sTitle:%v M_sFormat:%v M_uByteCount:%v M_uPrecision:%v M_uScale:%v "
                  "M_uServerCharsetCode:%v M_bCaseSensitive:%v M_sDatabaseName:%v M_sObjectName:%v M_uPosition:%v "
                  "M_sAsClauseName:%v M_sDefaultValue:%v M_bIdentityColumn:%v M_bDefinitelyWritable:%v "
                  "M_bMayBeNull:%v M_bSearchable:%v M_bWritable:%v M_uUDTKind:%v M_sUDTName:%v "
                  "M_sDataTypeMiscInfo:%v M_uIntervalDigits:%v M_uMaxCharacterCount:%v M_bSigned:%v "
                  "M_bKeyColumn:%v M_bUnique:%v M_bExpression:%v M_bSortable:%v M_uServerDataType:%v}",
                  m.m_bHasPrecScale, m.m_bHasVarLength, m.M_uRawDataType, m.M_uCookedDataType, m.M_bNullable,
                  m.M_sTypeName, m.M_sName, m.M_sTitle, m.M_sFormat, m.M_uByteCount, m.M_uPrecision, m.M_uScale,
                  m.M_uServerCharsetCode, m.M_bCaseSensitive, m.M_sDatabaseName, m.M_sObjectName, m.M_uPosition,
                  m.M_sAsClauseName, m.M_sDefaultValue, m.M_bIdentityColumn, m.M_bDefinitelyWritable,
                  m.M_bMayBeNull, m.M_bSearchable, m.M_bWritable, m.M_uUDTKind, m.M_sUDTName,
                  m.M_sDataTypeMiscInfo, m.M_uIntervalDigits, m.M_uMaxCharacterCount, m.M_bSigned, m.M_bKeyColumn,
                  m.M_bUnique, m.M_bExpression, m.M_bSortable, m.M_uServerDataType);
}

nlohmann::ordered_json toJSON(const std::vector<columnMetadata>& aMetadata) {
  // Without this test an empty list would come out as [] instead of null.
  if (aMetadata.empty()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const columnMetadata& m : aMetadata) {
    // The ordered object keeps keys as inserted, where the plain json type would sort them, so the
    // order of the assignments is the order in the output. The two m_b flags of the record are
    // left out.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["RawDataType"] = m.M_uRawDataType;
    o["CookedDataType"] = m.M_uCookedDataType;
    o["Nullable"] = m.M_bNullable;
    o["TypeName"] = m.M_sTypeName;
    o["Name"] = m.M_sName;
    o["Title"] = m.M_sTitle;
    o["Format"] = m.M_sFormat;
    o["ByteCount"] = m.M_uByteCount;
    o["Precision"] = m.M_uPrecision;
    o["Scale"] = m.M_uScale;
    o["ServerCharsetCode"] = m.M_uServerCharsetCode;
    o["CaseSensitive"] = m.M_bCaseSensitive;
    o["DatabaseName"] = m.M_sDatabaseName;
    o["ObjectName"] = m.M_sObjectName;
    o["Position"] = m.M_uPosition;
    o["AsClauseName"] = m.M_sAsClauseName;
    o["DefaultValue"] = m.M_sDefaultValue;
    o["IdentityColumn"] = m.M_bIdentityColumn;
    o["DefinitelyWritable"] = m.M_bDefinitelyWritable;
    o["MayBeNull"] = m.M_bMayBeNull;
    o["Searchable"] = m.M_bSearchable;
    o["Writable"] = m.M_bWritable;
    o["UDTKind"] = m.M_uUDTKind;
    o["UDTName"] = m.M_sUDTName;
    o["DataTypeMiscInfo"] = m.M_sDataTypeMiscInfo;
    o["IntervalDigits"] = m.M_uIntervalDigits;
    o["MaxCharacterCount"] = m.M_uMaxCharacterCount;
    o["Signed"] = m.M_bSigned;
    o["KeyColumn"] = m.M_bKeyColumn;
    o["Unique"] = m.M_bUnique;
    o["Expression"] = m.M_bExpression;
    o["Sortable"] = m.M_bSortable;
    o["ServerDataType"] = m.M_uServerDataType;
    j.push_back(std::move(o));
  }
  return j;
}

HostType columnScanType(uint16_t uCookedDataType, bool bCorvantaValues) {
  // Tested first, so typed values override every type code.
  if (bCorvantaValues) return T_CorvantaValue;
  // Codes must match exactly, so the caller has to pass the cooked code: 496 gives T_int32, but
  // 497 would fall through to T_string.
  switch (uCookedDataType) {
    case 400:  // BLOB
    case 408:  // LOCATOR(BLOB)
    case 424:  // LOCATOR(CLOB)
    case 688:  // VARBYTE
    case 692:  // BYTE
    case 696:  // LONG VARBYTE
    case 860:  // LOCATOR(XML)
    case 884:  // LOCATOR(JSON)
      return T_byteSlice;
    case 480: return T_float64;  // FLOAT
    case 496: return T_int32;    // INTEGER
    case 500: return T_int16;    // SMALLINT
    case 600: return T_int64;    // BIGINT
    case 756: return T_int8;     // BYTEINT
    // Any code not listed is reported as text, including codes this driver does not know.
    default: return T_string;
  }
}

}  // namespace corvantasql
