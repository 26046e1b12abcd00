/*
 * Turns the text of a declared parameter type into a base type name with its numbers, and then
 * into a cooked type code with just the numbers that type uses. parseEscapeParameterMetadata
 * strips the number groups to get the name, but reads the numbers from the untouched text and
 * fills in defaults. escParamDeclaredType then looks the name up in kTypes and copies the fields
 * the entry's mask selects. Parsing itself rejects nothing: an unknown name shows up as a failed
 * lookup, and an overflowing byte count, precision or time scale as a cleared bNumbersFit.
 */
#include "corvantasql/value/param_typing.h"

#include <re2/re2.h>

#include <array>
#include <limits>

#include "corvantasql/value/corvanta_value.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Which parsed numbers a declared type keeps.
enum Kept : uint8_t { kNone = 0, kByteCount = 1, kScale = 2, kPrecision = 4, kDigits = 8 };

struct TypeEntry {
  std::string_view sBaseType;
  uint16_t uCode;
  uint8_t uKept;
};

// Lookup is by exact text, including case and blanks, so each alternative spelling needs its own
// row, as LOCATOR(XML) and XML AS LOCATOR do.
constexpr TypeEntry kTypes[] = {
    {"XML", TYPE_XML, kNone},
    {"JSON", TYPE_JSON, kByteCount},
    {"TIME", TYPE_TIME, kScale},
    {"BYTE", TYPE_BYTE, kByteCount},
    {"CHAR", TYPE_CHAR, kByteCount},
    {"FLOAT", TYPE_FLOAT, kNone},
    {"BIGINT", TYPE_BIGINT, kNone},
    {"NUMBER", TYPE_NUMBER, kNone},
    {"INTEGER", TYPE_INTEGER, kNone},
    {"VARBYTE", TYPE_VARBYTE, kByteCount},
    {"VARCHAR", TYPE_VARCHAR, kByteCount},
    {"BYTEINT", TYPE_BYTEINT, kNone},
    {"DECIMAL", TYPE_DECIMAL, kPrecision | kScale},
    {"SMALLINT", TYPE_SMALLINT, kNone},
    {"DATE ANSI", TYPE_DATE_ANSI, kNone},
    {"TIMESTAMP", TYPE_TIMESTAMP, kScale},
    {"PERIOD(DATE)", TYPE_PERIOD_DATE, kNone},
    {"PERIOD(TIME)", TYPE_PERIOD_TIME, kScale},
    {"LONG VARBYTE", TYPE_LONG_VARBYTE, kNone},
    {"LONG VARCHAR", TYPE_LONG_VARCHAR, kNone},
    {"DATE INTEGER", TYPE_DATE_INTEGER, kNone},
    {"INTERVAL DAY", TYPE_INTERVAL_DAY, kDigits},
    {"LOCATOR(XML)", TYPE_XML_LOCATOR, kNone},
    {"LOCATOR(BLOB)", TYPE_BLOB_LOCATOR, kNone},
    {"LOCATOR(CLOB)", TYPE_CLOB_LOCATOR, kNone},
    {"LOCATOR(JSON)", TYPE_JSON_LOCATOR, kNone},
    {"INTERVAL HOUR", TYPE_INTERVAL_HOUR, kDigits},
    {"INTERVAL YEAR", TYPE_INTERVAL_YEAR, kDigits},
    {"INTERVAL MONTH", TYPE_INTERVAL_MONTH, kDigits},
    {"XML AS LOCATOR", TYPE_XML_LOCATOR, kNone},
    {"INTERVAL MINUTE", TYPE_INTERVAL_MINUTE, kDigits},
    {"INTERVAL SECOND", TYPE_INTERVAL_SECOND, kDigits | kScale},
    {"JSON AS LOCATOR", TYPE_JSON_LOCATOR, kNone},
    {"BLOB AS LOCATOR", TYPE_BLOB_LOCATOR, kNone},
    {"CLOB AS LOCATOR", TYPE_CLOB_LOCATOR, kNone},
    {"PERIOD(TIMESTAMP)", TYPE_PERIOD_TIMESTAMP, kScale},
    {"TIME WITH TIME ZONE", TYPE_TIME_WITH_TIME_ZONE, kScale},
    {"INTERVAL DAY TO HOUR", TYPE_INTERVAL_DAY_TO_HOUR, kDigits},
    {"INTERVAL DAY TO MINUTE", TYPE_INTERVAL_DAY_TO_MINUTE, kDigits},
    {"INTERVAL DAY TO SECOND", TYPE_INTERVAL_DAY_TO_SECOND, kDigits | kScale},
    {"INTERVAL YEAR TO MONTH", TYPE_INTERVAL_YEAR_TO_MONTH, kDigits},
    {"INTERVAL HOUR TO MINUTE", TYPE_INTERVAL_HOUR_TO_MINUTE, kDigits},
    {"INTERVAL HOUR TO SECOND", TYPE_INTERVAL_HOUR_TO_SECOND, kDigits | kScale},
    {"TIMESTAMP WITH TIME ZONE", TYPE_TIMESTAMP_WITH_TIME_ZONE, kScale},
    {"INTERVAL MINUTE TO SECOND", TYPE_INTERVAL_MINUTE_TO_SECOND, kDigits | kScale},
    {"DATASET STORAGE FORMAT CSV", TYPE_DATASET_CSV, kByteCount},
    {"DATASET STORAGE FORMAT AVRO", TYPE_DATASET_AVRO, kByteCount},
    {"PERIOD(TIME WITH TIME ZONE)", TYPE_PERIOD_TIME_WITH_TIME_ZONE, kScale},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, kScale},
};

const TypeEntry* findType(std::string_view sBaseType) {
  for (const TypeEntry& e : kTypes) {
    if (e.sBaseType == sBaseType) return &e;
  }
  return nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One run of decimal digits found in a text, with whether its value fits
// 64 bits.
struct DigitRun {
  bool bFound = false;
  bool bFits = true;
  uint64_t u = 0;
};

// The n-th (0-based) run of decimal digits in the text.
DigitRun digitRun(std::string_view s, int nRun) {
  DigitRun r;
  size_t i = 0;
  for (int k = 0;; ++k) {
    while (i < s.size() && !isDigit(s[i])) ++i;
    // The text has no run number nRun, so bFound stays false and the caller applies its default.
    if (i == s.size()) return r;
    size_t nStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (k < nRun) continue;
    r.bFound = true;
    for (size_t j = nStart; j < i; ++j) {
      unsigned d = unsigned(s[j] - '0');
      // Checked before multiplying, because the product could wrap. With r.u at
      // 1844674407370955161, a next digit of 5 still fits and gives the 64-bit maximum, while 6 is
      // refused.
      if (r.u > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        r.bFits = false;
        r.u = std::numeric_limits<uint64_t>::max();
        return r;
      }
      r.u = r.u * 10 + d;
    }
    return r;
  }
}

// The run's value in an 8-bit field, or the default when there is no run.
uint8_t byteField(const DigitRun& r, uint8_t uDefault, bool& bFits) {
  if (!r.bFound) return uDefault;
  // The flag is only ever cleared here, so several calls can share it: DECIMAL(300,2) yields
  // precision 255 and scale 2, with the flag false from the first call.
  if (!r.bFits || r.u > 255) {
    bFits = false;
    return 255;
  }
  return uint8_t(r.u);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> a) {
  for (std::string_view t : a) {
    if (s == t) return true;
  }
  return false;
}

// The digit captured by a pattern, or the default.
uint8_t capturedDigit(const RE2& re, std::string_view sText, uint8_t uDefault) {
  std::string sDigit;
  if (RE2::PartialMatch(sText, re, &sDigit) && sDigit.size() == 1) return uint8_t(sDigit[0] - '0');
  return uDefault;
}

// Matches a group holding only digits, commas and blanks, plus one blank before it. Parentheses
// around words survive, which keeps names such as PERIOD(TIME) whole.
const RE2& reNumberGroup() {
  static const RE2 re(R"( ?\(([0-9, ]+)\))");
  return re;
}
// Tied to TO SECOND so that the leading field's digits are not taken for the scale.
const RE2& reToSecondScale() {
  static const RE2 re(R"((?:.*)TO SECOND ?\(([0-6])\))");
  return re;
}
// Allows a single word before the parenthesis, so INTERVAL DAY TO SECOND(4) does not match and its
// 4 is not mistaken for the interval digits.
const RE2& reIntervalDigits() {
  static const RE2 re(R"(INTERVAL [A-Z]* ?\(([0-4])\).*)");
  return re;
}

}  // namespace

void formatValue(std::string& out, const escParamDataTypeMetadata& m, char verb) {
  plat::SprintfTo(out, "{%v %v %v %v %v}", m.m_uCookedDataType, m.m_uIntervalDigits, m.m_uByteCount, m.m_uPrecision,
                  m.m_uScale);
}

uint16_t escParamCookedDataType(std::string_view sBaseType) {
  // No table entry has code 0, so 0 means an unknown type.
  const TypeEntry* p = findType(sBaseType);
  return p ? p->uCode : 0;
}

bool escParamDeclaredType(const EscapeParameterMetadata& m, escParamDataTypeMetadata& d) {
  const TypeEntry* pType = findType(m.sBaseType);
  // On failure d keeps whatever the caller had in it.
  if (pType == nullptr) return false;
  // Starts from defaults so that fields the mask leaves out do not carry over from an earlier use
  // of d.
  d = escParamDataTypeMetadata();
  d.m_uCookedDataType = pType->uCode;
  if (pType->uKept & kByteCount) d.m_uByteCount = m.uByteCount;
  if (pType->uKept & kScale) d.m_uScale = m.uScale;
  if (pType->uKept & kPrecision) d.m_uPrecision = m.uPrecision;
  if (pType->uKept & kDigits) d.m_uIntervalDigits = m.uIntervalDigits;
  return true;
}

EscapeParameterMetadata parseEscapeParameterMetadata(std::string_view sTypeText) {
  EscapeParameterMetadata r;
  std::string sBase(sTypeText);
  // PERIOD(TIMESTAMP(6)) becomes PERIOD(TIMESTAMP), and DECIMAL (10, 2) becomes DECIMAL.
  RE2::GlobalReplace(&sBase, reNumberGroup(), "");
  // The table spells period types without a blank before the parenthesis, so that blank must go
  // for the lookup to succeed.
  if (size_t n = sBase.find("PERIOD ("); n != std::string::npos) sBase.replace(n, 8, "PERIOD(");
  // The view b below points into this member, so it must not be changed while the branches run.
  r.sBaseType = sBase;
  std::string_view b = r.sBaseType;

  if (oneOf(b, {"CHAR", "BYTE", "JSON", "VARCHAR", "VARBYTE", "DATASET STORAGE FORMAT CSV",
                "DATASET STORAGE FORMAT AVRO"})) {
    DigitRun run = digitRun(sTypeText, 0);
    r.uByteCount = run.bFound ? run.u : 0;
    r.bNumbersFit = run.bFits;
  } else if (oneOf(b, {"TIME", "TIMESTAMP", "PERIOD(TIME)", "PERIOD(TIMESTAMP)", "TIME WITH TIME ZONE",
                       "TIMESTAMP WITH TIME ZONE", "PERIOD(TIME WITH TIME ZONE)",
                       "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
    // The first run is found even when nested in a PERIOD. TIME gives scale 6, while TIME(0) gives
    // 0, since an explicit zero counts as found.
    r.uScale = byteField(digitRun(sTypeText, 0), 6, r.bNumbersFit);
  } else if (b == "DECIMAL") {
    // DECIMAL(10) gives precision 10 and scale 0; a bare DECIMAL gives 0 for both.
    r.uPrecision = byteField(digitRun(sTypeText, 0), 0, r.bNumbersFit);
    r.uScale = byteField(digitRun(sTypeText, 1), 0, r.bNumbersFit);
  } else if (b == "INTERVAL SECOND") {
    // The single digits 0 to 6 in the text, in order.
    int nFound = 0;
    // Both numbers may share one group here, which the capture patterns cannot match. INTERVAL
    // SECOND(3,2) gives digits 3 and scale 2; INTERVAL SECOND(3) keeps the scale at 6.
    r.uIntervalDigits = 2;
    r.uScale = 6;
    for (char c : sTypeText) {
      if (c < '0' || c > '6') continue;
      if (nFound == 0) r.uIntervalDigits = uint16_t(c - '0');
      else if (nFound == 1) r.uScale = uint8_t(c - '0');
      if (++nFound == 2) break;
    }
  } else if (oneOf(b, {"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND", "INTERVAL MINUTE TO SECOND"})) {
    // INTERVAL DAY(3) TO SECOND(2) gives scale 2 and digits 3. Each number has its own pattern
    // because either may be left out, so position alone could not tell them apart.
    r.uScale = capturedDigit(reToSecondScale(), sTypeText, 6);
    r.uIntervalDigits = capturedDigit(reIntervalDigits(), sTypeText, 2);
  } else if (oneOf(b, {"INTERVAL DAY", "INTERVAL HOUR", "INTERVAL YEAR", "INTERVAL MONTH", "INTERVAL MINUTE",
                       "INTERVAL DAY TO HOUR", "INTERVAL DAY TO MINUTE", "INTERVAL YEAR TO MONTH",
                       "INTERVAL HOUR TO MINUTE"})) {
    r.uIntervalDigits = capturedDigit(reIntervalDigits(), sTypeText, 2);
  }
  // Base names outside the branches, such as BIGINT or an unknown one, return with their number
  // fields as initialized.
  return r;
}

}  // namespace corvantasql
