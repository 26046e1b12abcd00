// The driver's own escape functions (names beginning with corvanta_): they
// steer one request through its rows object, switch the connection's
// auto-commit, or put facts about the session in place of their clause.
// Other parts of the driver prefix the requests they issue with them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvantasql/escape/escape_translator.h"

namespace corvantasql {

// The candidates in dispatch order (the order of kDriverEscapeNames).
std::span<const EscFunction> driverEscapeFunctions();

// The cross-checks and answers that run once the whole text is translated
// and m_sNativeSQL is stored, in order: auto-generated keys, CSV delimiters,
// the export file, then the answers for the logon sequence number, the
// errors of an earlier request and the warnings of a bulk job.
Error runEscapeCrossChecks(CorvantaRows& rows);

// The CSV delimiter written as an escape argument: four single or four
// double quotes, or one character between two equal quotes. The delimiter
// comes back also when it is invalid (a line end or U+FFFD); empty when the
// argument has neither form.
std::pair<bool, std::string> validateFieldDelimiter(std::string_view sArg);

// The parameter-typing function corvanta_parameter(index, type): declares
// the SQL type of one bound parameter in the rows object. Takes the two
// arguments as written (trimmed); an error ends the translation.
Error applyParameterEscape(CorvantaRows& rows, std::string_view sIndex, std::string_view sDataType);

}  // namespace corvantasql
