// Any text must give every value parser a value or an error, never a crash
// or a hang; a value that parses must read back to the same wire bytes from
// its own text form. Arbitrary wire bytes under any type code must print and
// convert to a host value, and the parameter typing function must declare
// a type or refuse any pair of arguments. The NUMBER parser gives what its
// former general form (tests/unit/number_parse_reference.h) gave.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvantasql/session/connection.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "corvantasql/value/param_typing.h"
#include "corvantasql/value/value_text.h"
#include "tests/unit/number_parse_reference.h"

using namespace corvantasql;

namespace {

using Parser = CorvantaValue (*)(std::string_view);

// A parsed value's text parses again to the same bytes and scale.
void roundTrip(Parser fn, std::string_view sText, bool bCompareScale) {
  CorvantaValue v = fn(sText);
  if (v.Err()) {
    if (v.Valid() || v.CookedDataType() != 0 || !v.m_abyValue.empty() || v.Err().text().empty()) __builtin_trap();
    return;
  }
  std::string sBack = v.String();
  CorvantaValue w = fn(sBack);
  if (w.Err() || !(w.m_abyValue == v.m_abyValue)) __builtin_trap();
  if (bCompareScale && w.m_uScale != v.m_uScale) __builtin_trap();
  (void)v.AsHostType();
}

// A period prints its microseconds only under a scale, so only such
// periods (and dates) come back byte for byte.
void periodRoundTrip(Parser fn, std::string_view sText, bool bAlways) {
  CorvantaValue v = fn(sText);
  if (v.Err()) return;
  std::string sBack = v.String();
  if (!bAlways && v.m_uScale == 0) return;
  CorvantaValue w = fn(sBack);
  if (w.Err() || !(w.m_abyValue == v.m_abyValue)) __builtin_trap();
}

// Same bytes, scale and type as the reference parser, or the same error
// message (its first line: the stack lines below it name other functions).
void sameAsReferenceNumber(std::string_view sText) {
  CorvantaValue now = ParseCorvantaValueNumber(sText);
  CorvantaValue before = numref::ParseCorvantaValueNumber(sText);
  if (bool(now.Err()) != bool(before.Err())) __builtin_trap();
  if (before.Err()) {
    const std::string sNow = now.Err().text();
    const std::string sBefore = before.Err().text();
    if (sNow.substr(0, sNow.find('\n')) != sBefore.substr(0, sBefore.find('\n'))) __builtin_trap();
    return;
  }
  if (!(now.m_abyValue == before.m_abyValue) || now.m_uScale != before.m_uScale ||
      now.CookedDataType() != before.CookedDataType() || now.Valid() != before.Valid()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view s(reinterpret_cast<const char*>(pData), nSize);

  roundTrip(ParseCorvantaValueDecimal, s, true);
  roundTrip(ParseCorvantaValueNumber, s, true);
  sameAsReferenceNumber(s);
  roundTrip(ParseCorvantaValueDateInteger, s, true);
  CorvantaValue f = ParseCorvantaValueFloat(s);
  if (!f.Err() && !std::isnan(std::get<double>(f.AsHostType()))) {
    CorvantaValue g = ParseCorvantaValueFloat(f.String());
    if (g.Err() || !(g.m_abyValue == f.m_abyValue)) __builtin_trap();
  }
  periodRoundTrip(ParseCorvantaValuePeriodDate, s, true);
  periodRoundTrip(ParseCorvantaValuePeriodTime, s, false);
  periodRoundTrip(ParseCorvantaValuePeriodTimeWithTimeZone, s, false);
  periodRoundTrip(ParseCorvantaValuePeriodTimestamp, s, false);
  periodRoundTrip(ParseCorvantaValuePeriodTimestampWithTimeZone, s, false);

  EscapeParameterMetadata m = parseEscapeParameterMetadata(s);
  (void)escParamCookedDataType(m.sBaseType);
  // The escape function's two arguments, for inputs that start with "#":
  // the text up to the first comma and the rest. (Its errors carry a stack
  // text, which is slow to build, so not every input takes this path.)
  static const corvantaConnection con;
  size_t nComma = s.find(',');
  if (!s.empty() && s[0] == '#' && nComma != std::string_view::npos) {
    plat::Result<ParameterDeclaration> r = corvantaParameter(con, s.substr(1, nComma - 1), s.substr(nComma + 1));
    if (r.err ? r.err.text().empty() : r.value.metadata.m_uCookedDataType == 0) __builtin_trap();
  }

  // Wire bytes as a decoder hands them over: two bytes of type code, one of
  // scale, then the value.
  if (nSize >= 3) {
    uint16_t uCode = cookedDataType(uint16_t(pData[0] << 8 | pData[1]));
    CorvantaValue v = newCorvantaValue(uCode, pData[2], plat::ByteView(pData + 3, nSize - 3));
    (void)v.String();
    (void)v.AsHostType();
    (void)v.Scale();
    CorvantaValue a = v.adjustByteLength(pData[2], pData[2] % 40);
    (void)a.String();
    CorvantaValue d = v;
    d.adjustDecimalScale(pData[2] % 40, pData[2]);
    (void)d.String();
  }
  return 0;
}
