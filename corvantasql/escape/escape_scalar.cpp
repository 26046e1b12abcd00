#include "corvantasql/escape/escape_scalar.h"

#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/base/text_utf8.h"

namespace corvantasql {

namespace {

std::string cat(std::initializer_list<std::string_view> a) {
  size_t n = 0;
  for (std::string_view s : a) n += s.size();
  std::string r;
  r.reserve(n);
  for (std::string_view s : a) r += s;
  return r;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string escAtan2(EscapeCall& c) { return cat({"ATAN2(", c.a2(), ",", c.a1(), ")"}); }
std::string escChar(EscapeCall& c) { return cat({"CHR(", c.a1(), ")"}); }
std::string escConcat(EscapeCall& c) { return cat({"(", c.a1(), " || ", c.a2(), ")"}); }
std::string escCot(EscapeCall& c) { return cat({"(1 / TAN(", c.a1(), "))"}); }
std::string escCurdate(EscapeCall&) { return "CURRENT_DATE"; }
std::string escCurtime(EscapeCall&) { return "CURRENT_TIME(0)"; }
std::string escDayofmonth(EscapeCall& c) { return cat({"EXTRACT(DAY FROM ", c.a1(), ")"}); }
std::string escDifference(EscapeCall& c) {
  return cat({"(4 - EDITDISTANCE(SOUNDEX(", c.a1(), "),SOUNDEX(", c.a2(), ")))"});
}
std::string escHour(EscapeCall& c) { return cat({"EXTRACT(HOUR FROM ", c.a1(), ")"}); }
std::string escIfnull(EscapeCall& c) { return cat({"COALESCE(", c.a1(), ",", c.a2(), ")"}); }
std::string escInsert(EscapeCall& c) {
  return cat({"SYSJDBC.ESCINSERT(", c.a1(), ",", c.a2(), ",", c.a3(), ",", c.a4(), ")"});
}
std::string escLcase(EscapeCall& c) { return cat({"LOWER(", c.a1(), ")"}); }
std::string escLeft(EscapeCall& c) { return cat({"SUBSTRING(", c.a1(), " FROM 1 FOR ", c.a2(), ")"}); }
std::string escLength(EscapeCall& c) { return cat({"CHARACTER_LENGTH(", c.a1(), ")"}); }
std::string escLocate(EscapeCall& c) { return cat({"INDEX(", c.a2(), ",", c.a1(), ")"}); }
std::string escLog10(EscapeCall& c) { return cat({"LOG(", c.a1(), ")"}); }
std::string escLog(EscapeCall& c) { return cat({"LN(", c.a1(), ")"}); }
std::string escLtrim(EscapeCall& c) { return cat({"TRIM(LEADING FROM ", c.a1(), ")"}); }
std::string escMinute(EscapeCall& c) { return cat({"EXTRACT(MINUTE FROM ", c.a1(), ")"}); }
std::string escMod(EscapeCall& c) { return cat({"(", c.a1(), " MOD ", c.a2(), ")"}); }
std::string escMonth(EscapeCall& c) { return cat({"EXTRACT(MONTH FROM ", c.a1(), ")"}); }
std::string escNow(EscapeCall&) { return "CURRENT_TIMESTAMP(0)"; }
std::string escPi(EscapeCall&) { return "3.14159265358979323"; }
// A seed argument is accepted and ignored.
std::string escRand(EscapeCall&) { return "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"; }
std::string escRepeat(EscapeCall& c) { return cat({"SYSJDBC.ESCREPEAT(", c.a1(), ",", c.a2(), ")"}); }
std::string escReplace(EscapeCall& c) { return cat({"OREPLACE(", c.a1(), ",", c.a2(), ",", c.a3(), ")"}); }
std::string escRight(EscapeCall& c) { return cat({"SYSJDBC.ESCRIGHT(", c.a1(), ",", c.a2(), ")"}); }
std::string escRtrim(EscapeCall& c) { return cat({"TRIM(TRAILING FROM ", c.a1(), ")"}); }
std::string escSecond(EscapeCall& c) { return cat({"EXTRACT(SECOND FROM ", c.a1(), ")"}); }
std::string escSpace(EscapeCall& c) { return cat({"RPAD('', ", c.a1(), ")"}); }
std::string escSubstring(EscapeCall& c) {
  return cat({"SUBSTRING(", c.a1(), " FROM ", c.a2(), " FOR ", c.a3(), ")"});
}
std::string escTruncate(EscapeCall& c) { return cat({"TRUNC(", c.a1(), ",", c.a2(), ")"}); }
std::string escUcase(EscapeCall& c) { return cat({"UPPER(", c.a1(), ")"}); }
std::string escWeek(EscapeCall& c) { return cat({"EXTRACT(WEEK FROM ", c.a1(), ")"}); }
std::string escYear(EscapeCall& c) { return cat({"EXTRACT(YEAR FROM ", c.a1(), ")"}); }
std::string escConvert(EscapeCall& c) { return cat({"CAST(", c.a1(), " AS ", convertTypeName(c.a2()), ")"}); }
std::string escTimestampadd(EscapeCall& c) {
  const std::string sUnit = intervalUnit(c.a1());
  if (sUnit == "MONTH") return cat({"ADD_MONTHS(", c.a3(), ",", c.a2(), ")"});
  return cat({"((", c.a3(), ") + (", c.a2(), ") * INTERVAL '1' ", sUnit, ")"});
}
std::string escTimestampdiff(EscapeCall& c) {
  return cat({"CAST((((", c.a3(), ") - (", c.a2(), ")) ", intervalUnit(c.a1()), ") AS INTEGER)"});
}

constexpr uint32_t kRightBuiltInVersion = 151000;

#define CVT_F(i, n, fn) EscFunction{kScalarEscapeNames[i], {n, -1}, false, fn}

const EscFunction kScalar[] = {
    CVT_F(0, 2, escAtan2),      CVT_F(1, 1, escChar),       CVT_F(2, 2, escConcat),
    CVT_F(3, 1, escCot),        CVT_F(4, 0, escCurdate),    CVT_F(5, 0, escCurtime),
    CVT_F(6, 1, escDayofmonth), CVT_F(7, 2, escDifference), CVT_F(8, 1, escHour),
    CVT_F(9, 2, escIfnull),     CVT_F(10, 4, escInsert),    CVT_F(11, 1, escLcase),
    CVT_F(12, 2, escLeft),      CVT_F(13, 1, escLength),    CVT_F(14, 2, escLocate),
    CVT_F(15, 1, escLog10),     CVT_F(16, 1, escLog),       CVT_F(17, 1, escLtrim),
    CVT_F(18, 1, escMinute),    CVT_F(19, 2, escMod),       CVT_F(20, 1, escMonth),
    CVT_F(21, 0, escNow),       CVT_F(22, 0, escPi),
    EscFunction{kScalarEscapeNames[23], {1, 0}, false, escRand},
    CVT_F(24, 2, escRepeat),    CVT_F(25, 3, escReplace),
    // Databases from this version on have a RIGHT function of their own.
    EscFunction{kScalarEscapeNames[26], {2, -1}, false, escRight, kRightBuiltInVersion},
    CVT_F(27, 1, escRtrim),     CVT_F(28, 1, escSecond),    CVT_F(29, 1, escSpace),
    CVT_F(30, 3, escSubstring), CVT_F(31, 2, escTruncate),  CVT_F(32, 1, escUcase),
    CVT_F(33, 1, escWeek),      CVT_F(34, 1, escYear),      CVT_F(35, 2, escConvert),
    CVT_F(36, 3, escTimestampadd), CVT_F(37, 3, escTimestampdiff),
};

#undef CVT_F

static_assert(std::size(kScalar) == kScalarEscapeNames.size());

}  // namespace

std::span<const EscFunction> scalarEscapeFunctions() { return kScalar; }

std::string convertTypeName(std::string_view sType) {
  std::string s = toUpperText(sType);
  if (startsWith(s, "SQL_")) s.erase(0, 4);
  if (s == "DOUBLE") return "DOUBLE PRECISION";
  if (s == "LONGVARBINARY") return "VARBYTE(64000)";
  if (s == "LONGVARCHAR") return "LONG VARCHAR";
  if (s == "NUMERIC") return "NUMBER";
  if (s == "TINYINT") return "BYTEINT";
  if (startsWith(s, "BINARY")) return "BYTE" + s.substr(6);
  if (startsWith(s, "VARBINARY")) return "VARBYTE" + s.substr(9);
  return s;
}

std::string intervalUnit(std::string_view sUnit) {
  std::string s = toUpperText(sUnit);
  if (startsWith(s, "SQL_TSI_")) s.erase(0, 8);
  return s;
}

}  // namespace corvantasql
