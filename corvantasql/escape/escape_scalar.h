// The 38 scalar escape functions: portable function clauses turned into the
// database's own SQL expressions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvantasql/escape/escape_translator.h"

namespace corvantasql {

// The candidates in dispatch order (the order of kScalarEscapeNames).
std::span<const EscFunction> scalarEscapeFunctions();

// The database type of a CONVERT target written in the escape syntax:
// SQL_DOUBLE gives DOUBLE PRECISION, sql_binary(4) gives BYTE(4).
std::string convertTypeName(std::string_view sType);
// The interval unit of TIMESTAMPADD and TIMESTAMPDIFF: upper case, without
// a leading SQL_TSI_.
std::string intervalUnit(std::string_view sUnit);

}  // namespace corvantasql
