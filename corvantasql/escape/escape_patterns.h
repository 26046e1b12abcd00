// The escape recognisers: the seven clause openers after a brace and the
// names of the 38 scalar and 54 driver escape functions, in the order in
// which the translator tries them. Each has a compiled pattern, built once
// per process on first use; the translator itself uses the matchers at the
// end of this file, which give the same answers without a regex per keyword.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvantasql {

// Opener words, as they follow "{": date, time, timestamp, function,
// outer join, procedure call, LIKE escape character.
inline constexpr std::array<std::string_view, 7> kEscapeClauseWords = {"d",  "t",    "ts",    "fn",
                                                                       "oj", "call", "escape"};

inline constexpr std::array<std::string_view, 38> kScalarEscapeNames = {
    "ATAN2",  "CHAR",    "CONCAT",  "COT",     "CURDATE",   "CURTIME",      "DAYOFMONTH",   "DIFFERENCE",
    "HOUR",   "IFNULL",  "INSERT",  "LCASE",   "LEFT",      "LENGTH",       "LOCATE",       "LOG10",
    "LOG",    "LTRIM",   "MINUTE",  "MOD",     "MONTH",     "NOW",          "PI",           "RAND",
    "REPEAT", "REPLACE", "RIGHT",   "RTRIM",   "SECOND",    "SPACE",        "SUBSTRING",    "TRUNCATE",
    "UCASE",  "WEEK",    "YEAR",    "CONVERT", "TIMESTAMPADD", "TIMESTAMPDIFF"};

inline constexpr std::array<std::string_view, 54> kDriverEscapeNames = {
    "CORVANTA_AMP_COUNT",
    "CORVANTA_AUTOCOMMIT_OFF",
    "CORVANTA_AUTOCOMMIT_ON",
    "CORVANTA_AUTOCOMMIT",
    "CORVANTA_BYPASS_TX_COMMANDS",
    "CORVANTA_COMMIT",
    "CORVANTA_DATABASE_VERSION",
    "CORVANTA_DRIVER_VERSION",
    "CORVANTA_FAILFAST",
    "CORVANTA_FAKE_RESULT_SETS_OFF",
    "CORVANTA_FAKE_RESULT_SETS",
    "CORVANTA_GETLOGLEVEL",
    "CORVANTA_RUNTIME",
    "CORVANTA_GOVERN_OFF",
    "CORVANTA_GOVERN_ON",
    "CORVANTA_LOGON_SEQUENCE_NUMBER",
    "CORVANTA_MANAGE_ERROR_TABLES_OFF",
    "CORVANTA_MANAGE_ERROR_TABLES_ON",
    "CORVANTA_NATIVESQL",
    "CORVANTA_POSIXLT_OFF",
    "CORVANTA_POSIXLT_ON",
    "CORVANTA_PROGRAM_NAME",
    "CORVANTA_SEND_RUN_STARTUP_PARCEL",
    "CORVANTA_SESSION_NUMBER",
    "CORVANTA_UNTRUSTED",
    "CORVANTA_VALUES_OFF",
    "CORVANTA_VALUES_ON",
    "CORVANTA_ERROR_TABLE_1_SUFFIX",
    "CORVANTA_ERROR_TABLE_2_SUFFIX",
    "CORVANTA_ERROR_TABLE_DATABASE",
    "CORVANTA_GET_ERRORS",
    "CORVANTA_GET_WARNINGS",
    "CORVANTA_REQUIRE_BULKFILL",
    "CORVANTA_TRY_BULKFILL",
    "CORVANTA_REQUIRE_BULKDRAIN",
    "CORVANTA_TRY_BULKDRAIN",
    "CORVANTA_ERROR_QUERY_COUNT",
    "CORVANTA_ERROR_QUERY_INTERVAL",
    "CORVANTA_READ_CSV",
    "CORVANTA_WRITE_CSV",
    "CORVANTA_FIELD_SEP",
    "CORVANTA_FIELD_QUOTE",
    "CORVANTA_SET_FILE_EXPORTER",
    "CORVANTA_SESSIONS",
    "CORVANTA_ROLLBACK",
    "CORVANTA_REQUEST_TIMEOUT",
    "CORVANTA_ROWS_HANDLE",
    "CORVANTA_RPO",
    "CORVANTA_LOBSELECT",
    "CORVANTA_CLOBTRANSLATE",
    "CORVANTA_AGKR",
    "CORVANTA_PARAMETER",
    "CORVANTA_SOCKET_INFO",
    "CORVANTA_PROVIDE",
};

struct EscapeRecogniser {
  std::string_view sName;  // opener word or upper-case function name
  std::string sPattern;    // "(?i)^\{d\s+" or "(?i)^ATAN2\s*"
  std::unique_ptr<const re2::RE2> re;
};

struct EscapeRecognisers {
  std::array<EscapeRecogniser, kEscapeClauseWords.size()> aClauses;  // reD ... reESCAPE
  std::array<EscapeRecogniser, kScalarEscapeNames.size()> aScalar;   // reATAN2 ...
  std::array<EscapeRecogniser, kDriverEscapeNames.size()> aDriver;   // reCORVANTA_AMP_COUNT ...
};

// The 99 recognisers, compiled on the first call (from any thread; later
// calls wait for that one) and read-only afterwards.
const EscapeRecognisers& escapeRecognisers();

// Bytes matched by "(?i)^\{<word>\s+" at the start of the text: the brace,
// the word in any letter case and every white-space character after it
// (space, tab, line feed, form feed, carriage return); 0 when the word is not
// followed by at least one of them. Letter case follows the patterns'
// Unicode folding, so U+017F matches s and U+212A matches k.
size_t matchEscapeClauseOpener(std::string_view sText, std::string_view sWord);

// Whether "(?i)^<NAME>\s*" matches at the start of the text, that is,
// whether the text begins with the name in any letter case (as above).
bool matchEscapeName(std::string_view sText, std::string_view sUpperName);

// A function name tried against many candidates: its leading ASCII bytes
// are put in upper case once, so that each candidate is one comparison of
// bytes. matches() answers as matchEscapeName does, which it falls back on
// where the name's bytes run into a non-ASCII character (whose folding
// only that one knows).
class escapeNameHead {
 public:
  explicit escapeNameHead(std::string_view sText);
  bool matches(std::string_view sUpperName) const;

 private:
  // Longer than every candidate's name.
  static constexpr size_t kHeadBytes = 48;
  std::string_view m_sText;
  size_t m_nAscii = 0;  // leading ASCII bytes held, at most kHeadBytes
  std::array<char, kHeadBytes> m_acUpper{};
};

}  // namespace corvantasql
