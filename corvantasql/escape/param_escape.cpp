// The escape function corvanta_parameter: the parameter number and the
// declared type of one bound parameter.
#include <limits>

#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_driver.h"
#include "corvantasql/base/log.h"
#include "corvantasql/value/param_typing.h"
#include "corvantasql/result/rows.h"

namespace corvantasql {

namespace {

constexpr char kInvalidDataType[] =
    "Invalid data type '%v' (parameter index %v) for escape function CORVANTA_PARAMETER";

bool isIndexDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a text is a signed 64-bit decimal: an optional sign, then digits.
Error parseIndex(std::string_view s, int64_t& n) {
  size_t i = 0;
  bool bNegative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bNegative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return plat::Errorf("parsing %q: invalid syntax", s);
  uint64_t u = 0;
  const uint64_t uMax = uint64_t(std::numeric_limits<int64_t>::max());
  const uint64_t uLimit = bNegative ? uMax + 1 : uMax;
  for (; i < s.size(); ++i) {
    if (!isIndexDigit(s[i])) return plat::Errorf("parsing %q: invalid syntax", s);
    unsigned d = unsigned(s[i] - '0');
    if (u > (uLimit - d) / 10) return plat::Errorf("parsing %q: value out of range", s);
    u = u * 10 + d;
  }
  n = bNegative ? int64_t(0 - u) : int64_t(u);
  return Error();
}

}  // namespace

plat::Result<ParameterDeclaration> corvantaParameter(const driverContext& con, std::string_view sIndex,
                                                     std::string_view sTypeText) {
  plat::Result<ParameterDeclaration> r;
  int64_t nIndex = 0;
  if (Error cause = parseIndex(sIndex, nIndex)) {
    r.err = con.makeDriverError(cause, "Invalid parameter index %v for escape function CORVANTA_PARAMETER", sIndex);
    return r;
  }
  EscapeParameterMetadata m = parseEscapeParameterMetadata(sTypeText);
  if (con.hasDebugLog()) {
    debugLog(plat::Logf(
        "processEscapeBlock: fn corvanta_parameter sDataType=%v uPrecision=%v uScale=%v uIntervalDigits=%v "
        "uByteCount=%v",
        m.sBaseType, m.uPrecision, m.uScale, m.uIntervalDigits, m.uByteCount));
  }
  escParamDataTypeMetadata& d = r.value.metadata;
  if (!escParamDeclaredType(m, d)) {
    r.err = con.makeDriverError(Error(), kInvalidDataType, m.sBaseType, sIndex);
    r.value = ParameterDeclaration();
    return r;
  }
  // A number too large for its field would be stored wrapped: a different
  // type than the one declared. Refuse the declaration, naming all of it.
  if (!m.bNumbersFit) {
    r.err = con.makeDriverError(Error(), kInvalidDataType, sTypeText, sIndex);
    r.value = ParameterDeclaration();
    return r;
  }
  r.value.nIndex = nIndex;
  return r;
}

Error applyParameterEscape(CorvantaRows& rows, std::string_view sIndex, std::string_view sDataType) {
  plat::Result<ParameterDeclaration> r = corvantaParameter(rows.con(), sIndex, sDataType);
  if (r.err) return r.err;
  // A later declaration of the same parameter replaces the earlier one.
  rows.m_mapParameterDataTypes[r.value.nIndex] = r.value.metadata;
  return Error();
}

}  // namespace corvantasql
