// What the Bulkfill error tables are asked and how their rows read: the
// queries of error table 1 (rows the database refused while loading, each
// ending with the row number the job gave it) and error table 2 (rows that
// repeated a unique primary index), and the texts made of their rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sql_value.h"

namespace corvantasql {

// A row number as the 8 lower-case hexadecimal digits of a byte constant.
std::string rowNumberHex(uint32_t uRowNumber);

// The count of error table 1's rows numbered from uFirst on.
std::string errorTable1CountQuery(std::string_view sErrTable1, uint32_t uFirst);
// Error table 1's rows numbered from uFirst on, in row-number order:
// ErrorCode, ErrorFieldName, RowNumber.
std::string errorTable1RowsQuery(std::string_view sErrTable1, uint32_t uFirst);
std::string errorTable2CountQuery(std::string_view sErrTable2);
std::string errorTable2RowsQuery(std::string_view sErrTable2);

// One row of error table 1 as read.
struct refusedRow {
  int32_t nErrorCode = 0;
  uint32_t uRowNumber = 0;
  std::optional<std::string> sFieldName;  // with its "F_" removed; none for NULL
};
// Reads the three values of one row. Anything else than a 32-bit error
// code, a text or NULL field name and a row number of at least 4 bytes
// that lies in [uFirst, uFirst + uRows) is an error: such a row cannot be
// tied to a row of this execution.
plat::Result<refusedRow> readRefusedRow(std::span<const plat::SqlValue> aRow, uint32_t uFirst, uint64_t uRows);

// "<table>.<quoted field>"; a NULL field name gives two double quotes.
std::string refusedFieldText(std::string_view sTable, const std::optional<std::string>& sField);
// The message of one refused row: for a batch, which of how many rows
// failed; for one row, only the error and the field.
std::string refusedRowMessage(bool bBatch, uint64_t uToSend, uint64_t uSent, uint32_t uFirst, const refusedRow& row,
                              std::string_view sTableAndField);

// The data text of one row of error table 2: each column as name=value on
// its own line, byte arrays as a hex dump; long values are cut.
std::string duplicateRowDataText(std::span<const std::string> asColumns, std::span<const plat::SqlValue> aRow);

}  // namespace corvantasql
