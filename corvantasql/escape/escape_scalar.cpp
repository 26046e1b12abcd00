/*
 * Rewrites portable scalar functions as database SQL by appending literal text and argument
 * placeholders to a replacement. A table pairs each name with its accepted argument counts and its
 * writing function, and callers get it as a span. CONVERT, TIMESTAMPADD and TIMESTAMPDIFF depend
 * on what an argument says, so they ask the two tail functions for a literal and an offset and
 * splice in the rest of the upper-cased argument. The whole-string mappings, convertTypeName and
 * intervalUnit, follow the same rules and must be kept in step with the tail functions.
 */
#include "corvantasql/escape/escape_scalar.h"

#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/base/text_utf8.h"

namespace corvantasql {

namespace {

// These placeholders count from one, while upperArgument and abArgCut count from zero, so A2 goes
// with index 1.
constexpr EscapePiece A1 = kEscArg1, A2 = kEscArg2, A3 = kEscArg3, A4 = kEscArg4;

// substr clamps to the length of s, so a text shorter than the prefix simply gives false.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The arguments change places: ATAN2(a, b) is written with b first.
void escAtan2(EscapeCall&, EscapeReplacement& r) { r.put({"ATAN2(", A2, ",", A1, ")"}); }
void escChar(EscapeCall&, EscapeReplacement& r) { r.put({"CHR(", A1, ")"}); }
// The outer parentheses keep the operator from binding to whatever surrounds the clause in the
// request.
void escConcat(EscapeCall&, EscapeReplacement& r) { r.put({"(", A1, " || ", A2, ")"}); }
void escCot(EscapeCall&, EscapeReplacement& r) { r.put({"(1 / TAN(", A1, "))"}); }
void escCurdate(EscapeCall&, EscapeReplacement& r) { r.put({"CURRENT_DATE"}); }
void escCurtime(EscapeCall&, EscapeReplacement& r) { r.put({"CURRENT_TIME(0)"}); }
void escDayofmonth(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(DAY FROM ", A1, ")"}); }
// A Soundex code has four characters, so the edit distance runs from 0 to 4. Equal codes give 4
// and codes that differ in one place give 3.
void escDifference(EscapeCall&, EscapeReplacement& r) {
  r.put({"(4 - EDITDISTANCE(SOUNDEX(", A1, "),SOUNDEX(", A2, ")))"});
}
void escHour(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(HOUR FROM ", A1, ")"}); }
void escIfnull(EscapeCall&, EscapeReplacement& r) { r.put({"COALESCE(", A1, ",", A2, ")"}); }
void escInsert(EscapeCall&, EscapeReplacement& r) {
  r.put({"SYSJDBC.ESCINSERT(", A1, ",", A2, ",", A3, ",", A4, ")"});
}
void escLcase(EscapeCall&, EscapeReplacement& r) { r.put({"LOWER(", A1, ")"}); }
// LEFT(s, 2) becomes SUBSTRING(s FROM 1 FOR 2), since positions count from one.
void escLeft(EscapeCall&, EscapeReplacement& r) { r.put({"SUBSTRING(", A1, " FROM 1 FOR ", A2, ")"}); }
void escLength(EscapeCall&, EscapeReplacement& r) { r.put({"CHARACTER_LENGTH(", A1, ")"}); }
// LOCATE names the sought text first and INDEX names it second, hence the swap.
void escLocate(EscapeCall&, EscapeReplacement& r) { r.put({"INDEX(", A2, ",", A1, ")"}); }
// The names shift by one here: LOG10 is written as LOG, and the escape LOG, a natural logarithm,
// as LN.
void escLog10(EscapeCall&, EscapeReplacement& r) { r.put({"LOG(", A1, ")"}); }
void escLog(EscapeCall&, EscapeReplacement& r) { r.put({"LN(", A1, ")"}); }
void escLtrim(EscapeCall&, EscapeReplacement& r) { r.put({"TRIM(LEADING FROM ", A1, ")"}); }
void escMinute(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(MINUTE FROM ", A1, ")"}); }
void escMod(EscapeCall&, EscapeReplacement& r) { r.put({"(", A1, " MOD ", A2, ")"}); }
void escMonth(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(MONTH FROM ", A1, ")"}); }
void escNow(EscapeCall&, EscapeReplacement& r) { r.put({"CURRENT_TIMESTAMP(0)"}); }
void escPi(EscapeCall&, EscapeReplacement& r) { r.put({"3.14159265358979323"}); }
// A seed argument is accepted and ignored.
void escRand(EscapeCall&, EscapeReplacement& r) { r.put({"(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"}); }
void escRepeat(EscapeCall&, EscapeReplacement& r) { r.put({"SYSJDBC.ESCREPEAT(", A1, ",", A2, ")"}); }
void escReplace(EscapeCall&, EscapeReplacement& r) { r.put({"OREPLACE(", A1, ",", A2, ",", A3, ")"}); }
void escRight(EscapeCall&, EscapeReplacement& r) { r.put({"SYSJDBC.ESCRIGHT(", A1, ",", A2, ")"}); }
void escRtrim(EscapeCall&, EscapeReplacement& r) { r.put({"TRIM(TRAILING FROM ", A1, ")"}); }
void escSecond(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(SECOND FROM ", A1, ")"}); }
void escSpace(EscapeCall&, EscapeReplacement& r) { r.put({"RPAD('', ", A1, ")"}); }
void escSubstring(EscapeCall&, EscapeReplacement& r) {
  r.put({"SUBSTRING(", A1, " FROM ", A2, " FOR ", A3, ")"});
}
void escTruncate(EscapeCall&, EscapeReplacement& r) { r.put({"TRUNC(", A1, ",", A2, ")"}); }
void escUcase(EscapeCall&, EscapeReplacement& r) { r.put({"UPPER(", A1, ")"}); }
void escWeek(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(WEEK FROM ", A1, ")"}); }
void escYear(EscapeCall&, EscapeReplacement& r) { r.put({"EXTRACT(YEAR FROM ", A1, ")"}); }
// CONVERT, TIMESTAMPADD and TIMESTAMPDIFF write their type or unit
// argument upper-cased, less a prefix: they decide by its first bytes
// and splice the rest in, so that clauses nested in it are not rendered
// and upper-cased once per level.
void escConvert(EscapeCall& c, EscapeReplacement& r) {
  // For SQL_BINARY(4) the literal is BYTE and nSkip is 10, so the tail "(4)" completes BYTE(4).
  // Without a tail the literal is already the entire type and the argument's own text is dropped.
  const UpperTail t = convertTypeTail(c.a2(), c.abArgCut[1]);
  if (!t.bTail) return r.put({"CAST(", A1, " AS ", t.sLiteral, ")"});
  r.put({"CAST(", A1, " AS ", t.sLiteral, EscapePiece::upperArgument(1, t.nSkip), ")"});
}
void escTimestampadd(EscapeCall& c, EscapeReplacement& r) {
  // The unit is the first argument. SQL_TSI_DAY, 3, x gives nSkip 8 and the text ((x) + (3) *
  // INTERVAL '1' DAY). MONTH is the one unit without a tail and goes to ADD_MONTHS instead.
  const UpperTail t = intervalUnitTail(c.a1(), c.abArgCut[0]);
  if (!t.bTail) return r.put({"ADD_MONTHS(", A3, ",", A2, ")"});
  r.put({"((", A3, ") + (", A2, ") * INTERVAL '1' ", EscapePiece::upperArgument(0, t.nSkip), ")"});
}
// Subtracts the second argument from the third: SQL_TSI_DAY, a, b gives CAST((((b) - (a)) DAY) AS
// INTEGER). bTail is not consulted, because nSkip is valid for every unit.
void escTimestampdiff(EscapeCall& c, EscapeReplacement& r) {
  // MONTH too is written as the unit's text.
  const UpperTail t = intervalUnitTail(c.a1(), c.abArgCut[0]);
  r.put({"CAST((((", A3, ") - (", A2, ")) ", EscapePiece::upperArgument(0, t.nSkip), ") AS INTEGER)"});
}

constexpr uint32_t kRightBuiltInVersion = 151000;

// For entries with a single accepted argument count; -1 fills the unused second slot, where RAND
// has 0 to allow an empty list too.
#define CVT_F(i, n, fn) EscFunction{kScalarEscapeNames[i], {n, -1}, false, nullptr, 0, fn}

// Entries must stand in the order of kScalarEscapeNames, since the index picks the name but the
// function is paired with it by hand. LOG10 has to stay ahead of LOG, which is a prefix of it. The
// last field of the final three entries is a bit mask of the arguments they read: 0b10 is the
// second, 0b01 the first.
const EscFunction kScalar[] = {
    CVT_F(0, 2, escAtan2),      CVT_F(1, 1, escChar),       CVT_F(2, 2, escConcat),
    CVT_F(3, 1, escCot),        CVT_F(4, 0, escCurdate),    CVT_F(5, 0, escCurtime),
    CVT_F(6, 1, escDayofmonth), CVT_F(7, 2, escDifference), CVT_F(8, 1, escHour),
    CVT_F(9, 2, escIfnull),     CVT_F(10, 4, escInsert),    CVT_F(11, 1, escLcase),
    CVT_F(12, 2, escLeft),      CVT_F(13, 1, escLength),    CVT_F(14, 2, escLocate),
    CVT_F(15, 1, escLog10),     CVT_F(16, 1, escLog),       CVT_F(17, 1, escLtrim),
    CVT_F(18, 1, escMinute),    CVT_F(19, 2, escMod),       CVT_F(20, 1, escMonth),
    CVT_F(21, 0, escNow),       CVT_F(22, 0, escPi),
    EscFunction{kScalarEscapeNames[23], {1, 0}, false, nullptr, 0, escRand},
    CVT_F(24, 2, escRepeat),    CVT_F(25, 3, escReplace),
    // Databases from this version on have a RIGHT function of their own.
    EscFunction{kScalarEscapeNames[26], {2, -1}, false, nullptr, kRightBuiltInVersion, escRight},
    CVT_F(27, 1, escRtrim),     CVT_F(28, 1, escSecond),    CVT_F(29, 1, escSpace),
    CVT_F(30, 3, escSubstring), CVT_F(31, 2, escTruncate),  CVT_F(32, 1, escUcase),
    CVT_F(33, 1, escWeek),      CVT_F(34, 1, escYear),
    // These read the beginning of their type or unit argument.
    EscFunction{kScalarEscapeNames[35], {2, -1}, false, nullptr, 0, escConvert, 0, 0b10},
    EscFunction{kScalarEscapeNames[36], {3, -1}, false, nullptr, 0, escTimestampadd, 0, 0b01},
    EscFunction{kScalarEscapeNames[37], {3, -1}, false, nullptr, 0, escTimestampdiff, 0, 0b01},
};

#undef CVT_F

// Catches a missing or extra entry, but not two entries in the wrong order.
static_assert(std::size(kScalar) == kScalarEscapeNames.size());

}  // namespace

std::span<const EscFunction> scalarEscapeFunctions() { return kScalar; }

std::string convertTypeName(std::string_view sType) {
  std::string s = toUpperText(sType);
  if (startsWith(s, "SQL_")) s.erase(0, 4);
  // The comparisons are exact, so a type with a length or precision is not caught here: NUMERIC
  // becomes NUMBER, but NUMERIC(10,2) is returned unchanged.
  if (s == "DOUBLE") return "DOUBLE PRECISION";
  if (s == "LONGVARBINARY") return "VARBYTE(64000)";
  if (s == "LONGVARCHAR") return "LONG VARCHAR";
  if (s == "NUMERIC") return "NUMBER";
  if (s == "TINYINT") return "BYTEINT";
  // Only the leading word is replaced, so a length in parentheses is kept.
  if (startsWith(s, "BINARY")) return "BYTE" + s.substr(6);
  if (startsWith(s, "VARBINARY")) return "VARBYTE" + s.substr(9);
  return s;
}

// Units are not checked against a list; whatever follows the prefix is returned.
std::string intervalUnit(std::string_view sUnit) {
  std::string s = toUpperText(sUnit);
  if (startsWith(s, "SQL_TSI_")) s.erase(0, 8);
  return s;
}

// When bCut is set, sHead must hold at least the 13 bytes of SQL_VARBINARY, or the prefix tests
// below could miss a match. The returned literals are string constants, so they stay valid after
// the local copy s is gone.
UpperTail convertTypeTail(std::string_view sHead, bool bCut) {
  const std::string s = toUpperText(sHead);
  const size_t nPrefix = startsWith(s, "SQL_") ? 4 : 0;
  const std::string_view v = std::string_view(s).substr(nPrefix);
  // A cut text is longer than every whole word below.
  if (!bCut) {
    if (v == "DOUBLE") return {"DOUBLE PRECISION", false, 0};
    if (v == "LONGVARBINARY") return {"VARBYTE(64000)", false, 0};
    if (v == "LONGVARCHAR") return {"LONG VARCHAR", false, 0};
    if (v == "NUMERIC") return {"NUMBER", false, 0};
    if (v == "TINYINT") return {"BYTEINT", false, 0};
  }
  if (startsWith(v, "BINARY")) return {"BYTE", true, nPrefix + 6};
  // SQL_VARBINARY(16) skips 4 + 9 = 13 bytes and leaves "(16)" to follow VARBYTE.
  if (startsWith(v, "VARBINARY")) return {"VARBYTE", true, nPrefix + 9};
  // Other types keep their own text after the prefix: SQL_VARCHAR(20) has an empty literal and a
  // tail from byte 4.
  return {"", true, nPrefix};
}

UpperTail intervalUnitTail(std::string_view sHead, bool bCut) {
  const std::string s = toUpperText(sHead);
  const size_t nPrefix = startsWith(s, "SQL_TSI_") ? 8 : 0;
  // A cut head that reads MONTH has more text after it, so it is not that unit and must keep its
  // tail.
  if (!bCut && std::string_view(s).substr(nPrefix) == "MONTH") return {"", false, nPrefix};
  return {"", true, nPrefix};
}

}  // namespace corvantasql
