/*
 * Builds the SQL that reads the two Bulkfill error tables and turns the rows that come back into
 * message text. For error table 1 a row passes through readRefusedRow, which checks it against the
 * row numbers of one execution, and then through refusedFieldText and refusedRowMessage. For error
 * table 2 the whole row goes to duplicateRowDataText. The functions share no state and run no
 * query themselves; the caller does that in between.
 */
#include "corvantasql/bulk/bulkfill_error_text.h"

#include <algorithm>
#include <limits>

#include "platform/bytes.h"
#include "platform/format.h"
#include "platform/hexdump.h"

namespace corvantasql {

using plat::Error;

namespace {

// Cuts each single value, not the whole text of a row, so a row of several long columns can still
// give a much longer text.
constexpr size_t kMaxShownValue = 64000;
// Takes the last four bytes of the parcel, where the job put its row number. SQL positions start
// at 1: for a parcel of 10 bytes the substring starts at 7 and covers bytes 7 to 10.
constexpr std::string_view kRowNumberOfData =
    "CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4))";

std::optional<int64_t> integerOf(const plat::SqlValue& v) {
  if (auto p = v.getIf<int8_t>()) return *p;
  if (auto p = v.getIf<int16_t>()) return *p;
  if (auto p = v.getIf<int32_t>()) return *p;
  if (auto p = v.getIf<int64_t>()) return *p;
  // A larger unsigned value does not fit the result and counts as no integer.
  if (auto p = v.getIf<uint64_t>(); p && *p <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(*p);
  return std::nullopt;
}

}  // namespace

// The zero padding matters, since the text becomes a four-byte constant: 255 gives 000000ff, not
// ff.
std::string rowNumberHex(uint32_t u) { return plat::Sprintf("%08x", u); }

std::string errorTable1CountQuery(std::string_view sErr1, uint32_t uFirst) {
  // The cast to BIGINT gives the count a 64-bit type whatever the session's default for COUNT is.
  return plat::Sprintf(
      "{fn corvanta_values_off}LOCKING %v FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %v WHERE %v >= '%v'xb",
      sErr1, sErr1, kRowNumberOfData, rowNumberHex(uFirst));
}

std::string errorTable1RowsQuery(std::string_view sErr1, uint32_t uFirst) {
  return plat::Sprintf(
      "{fn corvanta_values_off}LOCKING %v FOR ACCESS SELECT ErrorCode, ErrorFieldName, %v AS RowNumber FROM %v "
      "WHERE RowNumber >= '%v'xb ORDER BY RowNumber",
      sErr1, kRowNumberOfData, sErr1, rowNumberHex(uFirst));
}

std::string errorTable2CountQuery(std::string_view sErr2) {
  return plat::Sprintf("{fn corvanta_values_off}LOCKING %v FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %v",
                       sErr2, sErr2);
}

std::string errorTable2RowsQuery(std::string_view sErr2) {
  return plat::Sprintf("{fn corvanta_values_off}LOCKING %v FOR ACCESS SELECT * FROM %v", sErr2, sErr2);
}

plat::Result<refusedRow> readRefusedRow(std::span<const plat::SqlValue> aRow, uint32_t uFirst, uint64_t uRows) {
  refusedRow r;
  // Checked before any index is used; further columns are ignored.
  if (aRow.size() < 3) return {r, plat::Errorf("a row of %v values where 3 are expected", aRow.size())};
  const std::optional<int64_t> nCode = integerOf(aRow[0]);
  // The range is checked on the 64-bit value, before the narrowing below could change it.
  if (!nCode || *nCode < std::numeric_limits<int32_t>::min() || *nCode > std::numeric_limits<int32_t>::max()) {
    return {r, plat::Errorf("the error code %v is not a 32-bit integer", aRow[0])};
  }
  r.nErrorCode = int32_t(*nCode);
  if (const std::string* p = aRow[1].getIf<std::string>()) {
    // The load's field names begin with "F_".
    r.sFieldName = p->size() >= 2 ? p->substr(2) : std::string();
  } else if (!aRow[1].isNull()) {
    return {r, plat::Errorf("the field name %v is not a text", aRow[1])};
  }
  const plat::Bytes* pNumber = aRow[2].getIf<plat::Bytes>();
  if (pNumber == nullptr || pNumber->size() < 4) {
    return {r, plat::Errorf("the row number %v is not 4 bytes long", aRow[2])};
  }
  r.uRowNumber = plat::getU32(pNumber->data());
  // The first test keeps the subtraction from wrapping. With uFirst 101 and 50 rows, number 150
  // passes (49 is below 50) and 151 is refused. With 0 rows no number passes.
  if (r.uRowNumber < uFirst || uint64_t(r.uRowNumber) - uFirst >= uRows) {
    return {r, plat::Errorf("the row number %v is not one of the rows %v to %v", r.uRowNumber, uFirst,
                                        uint64_t(uFirst) + uRows - 1)};
  }
  return {r, Error()};
}

std::string refusedFieldText(std::string_view sTable, const std::optional<std::string>& sField) {
  std::string s = std::string(sTable) + ".\"";
  if (sField) {
    for (char c : *sField) {
      // A double quote inside the name is doubled, as a quoted SQL identifier needs: a"b becomes
      // "a""b".
      if (c == '"') s += '"';
      s += c;
    }
  }
  return s + "\"";
}

std::string refusedRowMessage(bool bBatch, uint64_t uToSend, uint64_t uSent, uint32_t uFirst, const refusedRow& row,
                              std::string_view sTableAndField) {
  if (bBatch) {
    // With 100 rows to send and 97 sent, 3 failed. The guard gives 0 where the unsigned difference
    // would wrap.
    const uint64_t uFailed = uToSend >= uSent ? uToSend - uSent : 0;
    return plat::Sprintf(
        "Bulkfill failed to insert %v of %v batched rows. Batched row %v failed to insert because of Corvanta "
        "Database error %v in %v",
        uFailed, uToSend, uint64_t(row.uRowNumber) - uFirst + 1, row.nErrorCode, sTableAndField);
  }
  return plat::Sprintf("Bulkfill failed to insert row because of Corvanta Database error %v in %v", row.nErrorCode,
                       sTableAndField);
}

std::string duplicateRowDataText(std::span<const std::string> asColumns, std::span<const plat::SqlValue> aRow) {
  std::string s;
  bool bAfterBytes = false;
  for (size_t i = 0; i < aRow.size(); ++i) {
    // No line break is added after a byte array, as its dump comes right before.
    if (!bAfterBytes) s += '\n';
    // A value without a matching column name is still shown, with an empty name.
    const std::string sName = i < asColumns.size() ? asColumns[i] : std::string();
    if (const plat::Bytes* p = aRow[i].getIf<plat::Bytes>()) {
      const size_t nDump = std::min(p->size(), kMaxShownValue);
      s += plat::Sprintf("%v: byte array length=%v bytes, dump length=%v bytes\n", sName, p->size(), nDump);
      s += plat::hexDump(plat::ByteView(p->data(), nDump));
      bAfterBytes = true;
      continue;
    }
    bAfterBytes = false;
    std::string sValue = plat::Sprintf("%v", aRow[i]);
    s += sName + "=";
    // A text of 70000 bytes is cut to 64000, and the note after it tells both lengths.
    if (sValue.size() > kMaxShownValue) {
      const size_t nFull = sValue.size();
      sValue.resize(kMaxShownValue);
      s += sValue + plat::Sprintf(" (only showing string length %v of %v)", kMaxShownValue, nFull);
    } else {
      s += sValue;
    }
  }
  return s;
}

}  // namespace corvantasql
