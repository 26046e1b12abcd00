// The fake result set: one row of facts about the request and its current
// statement, shown before each real result set when fake result sets are
// on (and alone, holding only the translated text, for a native-SQL-only
// request). Its nine columns, in order; the scan types are
// s_atFakeColumnScanTypes (host_types.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvantasql {

inline constexpr size_t kFakeColumnCount = 9;

inline constexpr std::array<std::string_view, kFakeColumnCount> s_asFakeColumnNames = {
    "NativeSQL",     "RequestNumber",  "StatementNumber", "ActivityType",      "ActivityCount",
    "WarningCode",   "WarningMessage", "ColumnMetadata",  "ParameterMetadata",
};

inline constexpr std::array<std::string_view, kFakeColumnCount> s_asFakeColumnTypeNames = {
    "VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR",
};

// 2^31 - 1 for the texts; the numbers have no length.
inline constexpr int64_t kFakeTextLength = 2147483647;
inline constexpr std::array<int64_t, kFakeColumnCount> s_anFakeColumnLengths = {
    kFakeTextLength, 0, 0, 0, 0, 0, kFakeTextLength, kFakeTextLength, kFakeTextLength,
};

inline constexpr std::array<bool, kFakeColumnCount> s_anFakeColumnHasVarLen = {
    true, false, false, false, false, false, true, true, true,
};

}  // namespace corvantasql
