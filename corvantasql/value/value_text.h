// Text forms of typed values and the parsers that build the binary wire forms
// of DECIMAL, NUMBER, FLOAT, integer DATE and the PERIOD types from text.
//
// Binary parts of the period types (big-endian):
//   date       4 bytes, (year-1900)*10000 + month*100 + day, signed
//   time       6 bytes: seconds*1000000 + microseconds (4, signed), hour, minute
//   timestamp 10 bytes: seconds*1000000 + microseconds (4, signed), year (2,
//              signed), month, day, hour, minute
//   zone       2 bytes: hour+16 for "+" or hour for "-", then minute
//
// Text layouts of the parsers (exact separators, no blanks around):
//   date YYYY-MM-DD; time h:mm:ss or hh:mm:ss with an optional "." or ","
//   and one or more fraction digits (microseconds from the first six);
//   timestamp "<date> <time>"; a zone is the last six characters, a sign,
//   two digits, ":", two digits; a period is "<begin>,<end>".
//
// Every parser returns a value: present with the code and scale of its type,
// or, for a text it refuses, not present with code 0 and the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/value_bytes.h"
#include "platform/error.h"

namespace corvantasql {

// The lower-case hex text of bytes, two digits a byte.
std::string hexText(plat::ByteView ab);
void appendHexText(std::string& out, plat::ByteView ab);

// The text form of a value (String()) appended to out.
void appendValueText(std::string& out, const CorvantaValue& v);

// The plain host form of a value, as AsHostType gives it, without building
// a HostValue: the fetch path writes it straight into its output. Integers
// and floats by value; a byte sequence is the value's own bytes; a text is
// the value's own bytes for the character, date and time types and
// otherwise made in sScratch (overwritten), so aby lives as long as both
// the value and sScratch stay untouched.
enum class HostFormKind : uint8_t { Null, Bytes, Float64, Int8, Int16, Int32, Int64, Text };
struct HostForm {
  HostFormKind kind = HostFormKind::Null;
  int64_t nInteger = 0;  // Int8 to Int64
  double fFloat = 0;     // Float64
  plat::ByteView aby;    // Bytes and Text
};
HostForm hostFormOf(const CorvantaValue& v, std::string& sScratch);
// The same for a present value of the type and scale given by its bytes,
// with no value built around them.
HostForm hostFormOfField(uint16_t uCookedDataType, uint8_t uScale, plat::ByteView ab, std::string& sScratch);
// The text form of a present value of the type and scale given by its
// bytes (appendValueText of such a value).
void appendFieldText(std::string& out, uint16_t uCookedDataType, uint8_t uScale, plat::ByteView ab);

// How a present value's host form relates to its bytes: the bytes
// themselves, the bytes taken as text (the character, date and time types),
// or a conversion (numbers, decimals, periods).
enum class HostBytes : uint8_t { Bytes, Text, Converted };
constexpr HostBytes hostBytesOf(uint16_t uCookedDataType) {
  switch (uCookedDataType) {
    case TYPE_BLOB:
    case TYPE_BLOB_LOCATOR:
    case TYPE_CLOB_LOCATOR:
    case TYPE_VARBYTE:
    case TYPE_BYTE:
    case TYPE_LONG_VARBYTE:
    case TYPE_XML_LOCATOR:
    case TYPE_JSON_LOCATOR:
      return HostBytes::Bytes;
    case TYPE_CLOB:
    case TYPE_VARCHAR:
    case TYPE_CHAR:
    case TYPE_LONG_VARCHAR:
    case TYPE_DATE_ANSI:
    case TYPE_XML:
    case TYPE_JSON:
      return HostBytes::Text;
    default:
      return isTimeTextType(uCookedDataType) ? HostBytes::Text : HostBytes::Converted;
  }
}

// The wire bytes and scale of a decimal text. bFixedWidth: DECIMAL (at most
// 38 digits, bytes widened to W(max(digits, scale))); clear: NUMBER (any
// length, trailing zeros folded into a negative scale).
struct ParsedDecimal {
  ValueBytes aby;
  int64_t nScale = 0;
  Error err;
};
ParsedDecimal parseDecimal(std::string_view sText, bool bFixedWidth);

// One binary element of a date, time or period value.
struct ElementBytes {
  uint8_t ab[12] = {};
  size_t n = 0;
  plat::ByteView view() const { return {ab, n}; }
};
struct ParsedElement {
  ElementBytes bytes;
  Error err;
};
ParsedElement parseIntegerDate(std::string_view sText);
ParsedElement parseBinaryTime(std::string_view sText);
ParsedElement parseBinaryTimestamp(std::string_view sText);
ParsedElement parseBinaryTimeWithTimeZone(std::string_view sText);
ParsedElement parseBinaryTimestampWithTimeZone(std::string_view sText);

// The zone at the end of a text: its two bytes and the text before it.
struct ParsedTimeZone {
  std::string_view sBefore;
  uint8_t abZone[2] = {};
  Error err;
};
ParsedTimeZone parseBinaryTimeZone(std::string_view sText);

CorvantaValue ParseCorvantaValueDecimal(std::string_view sText);
CorvantaValue ParseCorvantaValueNumber(std::string_view sText);
// The float reader's own error, with no driver message or stack around it.
CorvantaValue ParseCorvantaValueFloat(std::string_view sText);
CorvantaValue ParseCorvantaValueDateInteger(std::string_view sText);
CorvantaValue ParseCorvantaValuePeriodDate(std::string_view sText);
CorvantaValue ParseCorvantaValuePeriodTime(std::string_view sText);
CorvantaValue ParseCorvantaValuePeriodTimeWithTimeZone(std::string_view sText);
CorvantaValue ParseCorvantaValuePeriodTimestamp(std::string_view sText);
CorvantaValue ParseCorvantaValuePeriodTimestampWithTimeZone(std::string_view sText);

}  // namespace corvantasql
