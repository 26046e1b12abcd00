// How the driver's values cross the generic SQL layer, whose values are
// plat::SqlValue:
//   - a HostValue maps one to one: null, bool, the integers, float64, text,
//     bytes and time (HostTime <-> SqlTime) keep their kind; a CorvantaValue
//     travels as an opaque value named "CorvantaValue";
//   - a batch (two or more rows bound at once) travels as one argument, an
//     opaque value named "rows" that holds the rows;
//   - a column's host value type maps to a scan type of the same kind, and
//     T_CorvantaValue to an opaque scan type named "CorvantaValue".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "corvantasql/host_types.h"
#include "corvantasql/host_value.h"
#include "platform/error.h"
#include "platform/sql_value.h"

namespace corvantasql {

using HostRows = std::vector<std::vector<HostValue>>;

inline constexpr std::string_view kCorvantaValueTypeName = "CorvantaValue";
inline constexpr std::string_view kHostRowsTypeName = "rows";

plat::SqlValue toSqlValue(HostValue v);
// An opaque value other than a CorvantaValue has no host form: an error
// naming its type.
plat::Result<HostValue> fromSqlValue(const plat::SqlValue& v);

plat::SqlValue batchArgument(HostRows aRows);
// The rows of a batch argument, or null for any other value.
const HostRows* batchRows(const plat::SqlValue& v);

plat::SqlScanType toSqlScanType(HostType t);
// The host value type of a scan type; none for a kind without one.
std::optional<HostType> hostTypeOf(const plat::SqlScanType& t);

}  // namespace corvantasql
