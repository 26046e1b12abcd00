/*
 * Chooses a USING field type for a column and works out the bytes it adds to a row, then joins
 * such fields into one USING INSERT text. The predicates sort the column's cooked type code into a
 * family, and the family decides which bind types are accepted. castForBindType serves values
 * bound in a given type and castAsText values that are all text; both use the same helpers for
 * number and period lengths. No state is kept between calls. Casts and parameters are paired by
 * position, so the caller must keep them in the same order.
 */
#include "corvantasql/bulk/bulkfill_casts.h"

#include <algorithm>

#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

using plat::Error;

namespace {

// The predicates compare whole codes, so a neighbouring value such as 449 belongs to no family.
constexpr uint16_t kVarChar = 448, kChar = 452, kLongVarChar = 456, kFloat = 480, kDecimal = 484,
                   kInteger = 496, kSmallInt = 500, kBigInt = 600, kNumber = 604, kVarByte = 688, kByte = 692,
                   kLongVarByte = 696, kDateChar = 748, kDateInt = 752, kByteInt = 756;

bool isText(uint16_t u) { return u == kVarChar || u == kChar || u == kLongVarChar; }
bool isNumber(uint16_t u) {
  return u == kFloat || u == kDecimal || u == kInteger || u == kSmallInt || u == kBigInt || u == kNumber ||
         u == kByteInt;
}
bool isBytes(uint16_t u) { return u == kVarByte || u == kByte || u == kLongVarByte; }
bool isDate(uint16_t u) { return u == kDateChar || u == kDateInt; }
// TIME, TIMESTAMP, their zoned forms and the thirteen intervals.
bool isTimeOrInterval(uint16_t u) { return u >= 760 && u <= 824 && u % 4 == 0; }
// Accepts 832, 836, 840, 844 and 848. The range starts above the last interval code, so no code is
// in both families.
bool isPeriod(uint16_t u) { return u >= 832 && u <= 848 && u % 4 == 0; }

std::string typeName(uint16_t u) { return std::string(dataTypeInfo(u).sTypeName); }

typeCast made(std::string s, uint64_t uBytes) { return {typeCast::outcome::cast, std::move(s), uBytes, Error()}; }
// The byte count is passed apart from the length because a VARCHAR field also carries a two-byte
// length: VARCHAR(10) adds 12.
typeCast varchar(uint64_t n, uint64_t uBytes) { return made(plat::Sprintf("VARCHAR(%v)", n), uBytes); }

// The text length of a PERIOD column's value, and the bytes the field adds.
typeCast periodAsText(const columnMetadata& col) {
  // A period has two bounds, each with its fraction digits and a decimal point. Scale 6 gives 2 *
  // 7 = 14, so code 836 becomes VARCHAR(38) and adds 40 bytes; scale 0 needs no point and gives 0.
  const uint64_t d = col.M_uScale != 0 ? 2 * (uint64_t(col.M_uScale) + 1) : 0;
  switch (col.M_uCookedDataType) {
    case 832: return varchar(28, 30);
    case 836: return varchar(d + 24, d + 26);
    case 840: return varchar(d + 36, d + 38);
    case 844: return varchar(d + 46, d + 48);
    default: return varchar(d + 58, d + 60);
  }
}

typeCast numberAsText(const columnMetadata& col) {
  const uint16_t p = preferredVarCharLength(col.M_uCookedDataType, col.M_uPrecision, col.M_uScale);
  return varchar(p, uint16_t(p + 2));
}

}  // namespace

std::string quoteName(std::string_view sName) {
  std::string s = "\"";
  for (char c : sName) {
    // A quote inside the name would otherwise end it early: a"b becomes "a""b".
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

std::string quoteTable(std::string_view sDatabase, std::string_view sTable) {
  return quoteName(sDatabase) + "." + quoteName(sTable);
}

uint16_t preferredDataType(uint16_t u) {
  if (u == kChar || u == kLongVarChar) return kVarChar;
  if (u == kDecimal) return kNumber;
  if (u == kByte || u == kLongVarByte) return kVarByte;
  return u;
}

uint16_t preferredVarCharLength(uint16_t u, uint8_t uPrecision, uint8_t uScale) {
  switch (u) {
    case kFloat:
      // 1.7976931348623157E+308 and one more.
      return 24;
    case kDecimal:
    case kNumber: {
      // One character is added for the sign and one more for the point when there is a scale:
      // precision 10 with scale 2 gives 12. Precision 40 counts as 130, so scale 0 gives 131.
      const uint8_t p = uPrecision == 40 ? uint8_t(130) : uPrecision;
      return uint8_t(p + (uScale != 0 ? 2 : 1));
    }
    case kInteger:
    case kSmallInt:
    case kBigInt:
    case kByteInt: return uint8_t(uPrecision + 1);
    default: return 0;
  }
}

// Adding 8 before dividing rounds up and leaves a bit for the row number besides one per
// parameter: 7 parameters give 1 + 4 = 5 bytes, 8 give 2 + 4 = 6.
uint64_t rowSizeEstimateStart(size_t nParams) { return (uint64_t(nParams) + 8) / 8 + 4; }

bool rowSizeExceedsLimit(uint32_t uMax, uint64_t uEstimate) {
  // Both conditions must hold. With a maximum of 64230, an estimate of 64000 passes and 64001 does
  // not; with 64231 no estimate is refused here.
  return uMax <= kSmallUsingDataSize && uEstimate > kMaxBulkfillRowSize;
}

// The column's family is tested first, then the bind type within it. A known family with an
// unsuitable bind type gives mismatch; a column in no family gives the default, unsupported.
typeCast castForBindType(const columnMetadata& col, uint16_t uBind, uint64_t uBindByteCount) {
  const uint16_t uCol = col.M_uCookedDataType;
  const typeCast mismatch{typeCast::outcome::mismatch, {}, 0, Error()};
  if (uBind == kDecimal) {
    // A DECIMAL's scale is not part of a USING type the load could name.
    if (isText(uCol) || isNumber(uCol) || isBytes(uCol) || isDate(uCol) || isTimeOrInterval(uCol) || isPeriod(uCol)) {
      return mismatch;
    }
    return {};
  }
  if (isText(uCol)) {
    // Only VARCHAR is taken, so values bound as CHAR or LONG VARCHAR mismatch here even though the
    // column may have that very type.
    if (uBind != kVarChar) return mismatch;
    // Longer columns are capped: 64000 bytes give VARCHAR(32000), which adds 32002.
    const uint64_t n = std::min<uint64_t>(col.M_uByteCount, 32000);
    return varchar(n, n + 2);
  }
  if (isNumber(uCol)) {
    if (isText(uBind)) return numberAsText(col);
    // The field takes the type of the bound values, not the column's, and its size is the bind
    // byte count.
    if (isNumber(uBind)) return made(typeName(uBind), uBindByteCount);
    return mismatch;
  }
  if (isBytes(uCol)) {
    // Text values also get a VARBYTE field of the column's own length, so a 10-byte column adds 12
    // bytes either way.
    if (uBind == kVarByte || isText(uBind)) return made(plat::Sprintf("VARBYTE(%v)", col.M_uByteCount), col.M_uByteCount + 2);
    return mismatch;
  }
  if (isDate(uCol)) {
    if (uBind == kDateChar) return made("CHAR(10)", 10);
    if (uBind == kDateInt) return made(typeName(uBind), uBindByteCount);
    if (uBind == kVarChar) return varchar(10, 12);
    return mismatch;
  }
  if (isTimeOrInterval(uCol)) {
    // The bind code must equal the column's exactly; two different time or interval types
    // mismatch. The CHAR field is fixed in length, so no length bytes are added.
    if (uBind == uCol) return made(plat::Sprintf("CHAR(%v)", col.M_uByteCount), col.M_uByteCount);
    if (uBind == kVarChar) return varchar(col.M_uByteCount, col.M_uByteCount + 2);
    return mismatch;
  }
  if (isPeriod(uCol)) {
    if (uBind == uCol) return made(typeName(uBind), uBindByteCount);
    if (uBind == kVarChar) return periodAsText(col);
    return mismatch;
  }
  return {};
}

// Byte columns and unknown codes match no branch, so c stays unsupported and the length 0.
typeCast castAsText(const columnMetadata& col, uint64_t* puLength) {
  const uint16_t uCol = col.M_uCookedDataType;
  uint64_t n = 0;
  typeCast c;
  if (isText(uCol)) {
    n = std::min<uint64_t>(col.M_uByteCount, 32000);
    c = varchar(n, n + 2);
  } else if (isNumber(uCol)) {
    n = preferredVarCharLength(uCol, col.M_uPrecision, col.M_uScale);
    c = numberAsText(col);
  } else if (isDate(uCol)) {
    n = 10;
    c = varchar(10, 12);
  } else if (isTimeOrInterval(uCol)) {
    n = col.M_uByteCount;
    c = varchar(n, n + 2);
  } else if (isPeriod(uCol)) {
    // n is left at 0 here although the cast has a length, which tells the caller that the bind
    // type is still open.
    c = periodAsText(col);
  }
  if (puLength) *puLength = n;
  return c;
}

std::string usingInsertText(const std::vector<columnMetadata>& aParams, const std::vector<std::string>& asCasts,
                            bool bRowNumber) {
  std::string sUsing = "USING ";
  std::string sColumns;
  std::string sValues;
  // The loop ends with the shorter list, so a parameter without a cast is left out of all three
  // texts together and they stay in step.
  for (size_t i = 0; i < aParams.size() && i < asCasts.size(); ++i) {
    const std::string sField = quoteName("F_" + aParams[i].M_sName);
    if (i > 0) {
      sUsing += ", ";
      sColumns += ", ";
      sValues += ", ";
    }
    sUsing += sField + " (" + asCasts[i] + ")";
    sColumns += quoteName(aParams[i].M_sName);
    sValues += ":" + sField;
  }
  // RowNumber is declared as a field but named in neither the column list nor the values, so it
  // travels with each row without being inserted.
  if (bRowNumber) sUsing += ", " + quoteName("RowNumber") + " (INTEGER)";
  const std::string sTable =
      aParams.empty() ? std::string() : quoteTable(aParams[0].M_sDatabaseName, aParams[0].M_sObjectName);
  return sUsing + " INSERT INTO " + sTable + " ( " + sColumns + " )" + " VALUES ( " + sValues + " )";
}

}  // namespace corvantasql
