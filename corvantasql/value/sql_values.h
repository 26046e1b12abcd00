// How the driver's values cross the generic SQL layer, whose values are
// plat::SqlValue:
//   - a HostValue maps one to one: null, bool, the integers, float64, text,
//     bytes and time (HostTime <-> SqlTime) keep their kind; a CorvantaValue
//     travels as an opaque value named "CorvantaValue";
//   - a batch (two or more rows bound at once) travels as one argument, an
//     opaque value named "rows" that holds the rows;
//   - a column's host value type maps to a scan type of the same kind, and
//   T_CorvantaValue to an opaque scan type named "CorvantaValue";
//   - the request path takes the layer's arguments as its bound values
//     (bound_values.h): host values as they are, and the records it knows
//     (typed values, batches, CSV chunks, the nullable records, raw bytes)
//     out of their opaque boxes, moved where nobody else holds them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/host_types.h"
#include "corvantasql/value/host_value.h"
#include "platform/error.h"
#include "platform/sql_value.h"

namespace corvantasql {

using HostRows = std::vector<std::vector<HostValue>>;

inline constexpr std::string_view kCorvantaValueTypeName = "CorvantaValue";
inline constexpr std::string_view kHostRowsTypeName = "rows";

plat::SqlValue toSqlValue(HostValue v);
// An opaque value other than a CorvantaValue has no host form: an error
// naming its type.
plat::Result<HostValue> fromSqlValue(plat::SqlValue v);

plat::SqlValue batchArgument(HostRows aRows);
// A batch still in the host's bytes, under the same type name: only the
// request path of an ordinary request reads it as it is; everywhere else
// it is decoded first (decodeBatchArgument, toBoundValues).
plat::SqlValue batchArgument(const hostBindStream& stream);
// Turns an undecoded batch argument into rows of host values in place;
// any other value is left as it is.
plat::Error decodeBatchArgument(plat::SqlValue& v);
// The same for a bound batch: its stream decoded into aRows.
plat::Error decodeBatch(BoundBatch& batch);
// The rows of a batch argument, or null for any other value.
const HostRows* batchRows(const plat::SqlValue& v);

// The layer's arguments as bound values, in order, with their names and
// ordinals; an opaque value of a type the driver does not bind is an error
// naming the argument and its type. An undecoded batch is decoded, unless
// bKeepStream: then its BoundBatch carries the stream.
plat::Result<std::vector<NamedValue>> toBoundValues(std::span<plat::NamedValue> args, bool bKeepStream = false);

plat::SqlScanType toSqlScanType(HostType t);
// The host value type of a scan type; none for a kind without one.
std::optional<HostType> hostTypeOf(const plat::SqlScanType& t);

}  // namespace corvantasql
