// The parameter typing escape function: {fn corvanta_parameter(index, type)}
// declares the SQL type that one bound parameter's values are sent as,
// whatever host type the application binds, for example
//   {fn corvanta_parameter(1, DECIMAL(18,2))}
//   {fn corvanta_parameter(2, INTERVAL DAY(4) TO SECOND(3))}
// The escape translator calls corvantaParameter with the function's two
// arguments and stores the result in the request's parameter map; the
// typed-parameter conversion reads the map when the bound values are
// converted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvantasql {

class driverContext;

// The declared type of one parameter.
struct escParamDataTypeMetadata {
  uint16_t m_uCookedDataType = 0;
  uint16_t m_uIntervalDigits = 0;  // leading-field digits of an interval type
  uint64_t m_uByteCount = 0;       // length of a character, byte, JSON or dataset type
  uint8_t m_uPrecision = 0;        // DECIMAL only
  uint8_t m_uScale = 0;            // DECIMAL, or fractional-second digits
  friend bool operator==(const escParamDataTypeMetadata&, const escParamDataTypeMetadata&) = default;
};

// "{code digits byteCount precision scale}".
void formatValue(std::string& out, const escParamDataTypeMetadata& m, char verb);

// Parameter number (1-based, as written) -> declared type. A later
// declaration of the same number in the same request replaces the earlier.
using ParameterDataTypeMap = std::map<int64_t, escParamDataTypeMetadata>;

// A type text split into its base type and its numbers.
struct EscapeParameterMetadata {
  uint8_t uPrecision = 0;
  uint8_t uScale = 0;
  uint16_t uIntervalDigits = 0;
  uint64_t uByteCount = 0;
  std::string sBaseType;
  // False when a number of the text does not fit its field (a precision or
  // scale above 255, a byte count above 2^64-1): such a declaration is
  // refused rather than stored with a wrapped number.
  bool bNumbersFit = true;
};

// The base type is the text without its parenthesised number groups, with
// "PERIOD (" closed up to "PERIOD(". The numbers come from the whole text,
// by base type: the byte count of CHAR, BYTE, JSON, VARCHAR, VARBYTE and the
// dataset types (first run of digits, 0 when none); the scale of the time
// and timestamp types and their periods (first run, 6 when none); DECIMAL's
// precision and scale (first and second runs, 0 when absent); the interval
// digits (default 2) and, for types with seconds, the scale (default 6).
EscapeParameterMetadata parseEscapeParameterMetadata(std::string_view sTypeText);

// The cooked code of a base type written exactly as the table has it
// (upper case, single blanks), or 0 for a type that cannot be declared.
uint16_t escParamCookedDataType(std::string_view sBaseType);

// The declared type of a parsed type text: the table's code and, of the
// parsed numbers, those the type keeps (every other field 0). False when
// the base type is not one that can be declared.
bool escParamDeclaredType(const EscapeParameterMetadata& m, escParamDataTypeMetadata& d);

struct ParameterDeclaration {
  int64_t nIndex = 0;
  escParamDataTypeMetadata metadata;
};

// The function itself, given its two arguments (already trimmed): the
// parameter number and its declared type, or the driver error that fails
// the translation ("Invalid parameter index %v for escape function
// CORVANTA_PARAMETER" or "Invalid data type '%v' (parameter index %v) for
// escape function CORVANTA_PARAMETER"). Logs the parsed type under DEBUG.
plat::Result<ParameterDeclaration> corvantaParameter(const driverContext& con, std::string_view sIndex,
                                                     std::string_view sTypeText);

}  // namespace corvantasql
