// The row layout of a Bulkfill load: the USING field type (cast) of each
// INSERT parameter, chosen from the target column's type and the type its
// values are bound in, the estimate of the largest row those fields make,
// and the text of the USING INSERT statement that declares them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/result/column_metadata.h"
#include "platform/error.h"

namespace corvantasql {

// A row of more bytes than this is refused by servers whose largest USING
// row is at most kSmallUsingDataSize bytes.
inline constexpr uint64_t kMaxBulkfillRowSize = 64000;
inline constexpr uint32_t kSmallUsingDataSize = 64230;

// A name between double quotes, each double quote inside doubled.
std::string quoteName(std::string_view sName);
// The quoted database, a dot and the quoted table.
std::string quoteTable(std::string_view sDatabase, std::string_view sTable);

// The bind type presumed for a column before any value is bound: CHAR and
// LONG VARCHAR as VARCHAR, DECIMAL as NUMBER, BYTE and LONG VARBYTE as
// VARBYTE, every other code as itself.
uint16_t preferredDataType(uint16_t uColumnType);
// The VARCHAR length that holds a number column's text form (0 for a
// column that is not a number); computed in 8 bits as the precision is.
uint16_t preferredVarCharLength(uint16_t uColumnType, uint8_t uPrecision, uint8_t uScale);

// The first estimate of a row of n parameters: its presence bits and the
// row-number field's share.
uint64_t rowSizeEstimateStart(size_t nParams);
// The server refuses a row of this estimate.
bool rowSizeExceedsLimit(uint32_t uMaxUsingDataSizeInBytes, uint64_t uEstimate);

struct typeCast {
  enum class outcome { cast, mismatch, unsupported };
  outcome eOutcome = outcome::unsupported;
  std::string sCast;    // empty unless cast
  uint64_t uBytes = 0;  // what the field adds to the row estimate
  plat::Error err;      // a refusal the job turned into an error
};

// The cast of a column for values bound in uBindType (byte count
// uBindByteCount).
typeCast castForBindType(const columnMetadata& col, uint16_t uBindType, uint64_t uBindByteCount);
// The cast of a column for text values (every field of a CSV file):
// mismatch never happens. uVarCharLength receives the VARCHAR length the
// values are bound with, 0 for a PERIOD column whose bind type stays open.
typeCast castAsText(const columnMetadata& col, uint64_t* puVarCharLength);

// "USING "F_a" (cast), ... [, "RowNumber" (INTEGER)] INSERT INTO "db"."t"
// ( "a", ... ) VALUES ( :"F_a", ... )" for the parameters' columns with
// the given casts (one per parameter); the table is the first parameter's.
std::string usingInsertText(const std::vector<columnMetadata>& aParams, const std::vector<std::string>& asCasts,
                            bool bRowNumber);

}  // namespace corvantasql
