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

// The same two mappings from the beginning of the argument's text (sHead;
// bCut when more follows): a literal, then, when bTail, the argument's
// upper-case text from byte nSkip on. For the unit, bTail is false when
// the unit is MONTH (which TIMESTAMPADD writes otherwise); nSkip is set
// all the same.
struct UpperTail {
  std::string_view sLiteral;
  bool bTail;
  size_t nSkip;
};
UpperTail convertTypeTail(std::string_view sHead, bool bCut);
UpperTail intervalUnitTail(std::string_view sHead, bool bCut);

}  // namespace corvantasql
