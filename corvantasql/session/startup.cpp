// The process-wide tables, every room's, built at load in one place: the
// escape patterns are among them, so this file reaches up to escape.
#include "corvantasql/session/startup.h"

#include "corvantasql/base/errors.h"
#include "corvantasql/base/process_tables.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/wire/tls_tables.h"
#include "corvantasql/session/version.h"

namespace corvantasql {

// 5
std::map<std::string, int>& g_mapHostNameRotations() {
  static auto* s_p = forever<std::map<std::string, int>>();
  return *s_p;
}

std::mutex& g_mutexHostNameRotations() {
  static std::mutex* s_p = forever<std::mutex>();
  return *s_p;
}

// 6
const RE2& regexBulkfillInsertValuesStatement() {
  static const RE2* s_p = compilePattern(
      "regexBulkfillInsertValuesStatement",
      R"re((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)re");
  return *s_p;
}

// 12
std::unordered_map<uint64_t, std::shared_ptr<CorvantaRows>>& g_mapRowsHandles() {
  static auto* s_p = forever<std::unordered_map<uint64_t, std::shared_ptr<CorvantaRows>>>();
  return *s_p;
}

std::shared_mutex& g_mutexRowsHandles() {
  static std::shared_mutex* s_p = forever<std::shared_mutex>();
  return *s_p;
}

// 13
const RE2& reWhiteSpace() {
  static const RE2* s_p = compilePattern("reWhiteSpace", R"(\s+)");
  return *s_p;
}

// 14
const mpz_class& BIG_ONE() {
  static const mpz_class* s_p = forever<mpz_class>(1);
  return *s_p;
}

const mpz_class& BIG_TEN() {
  static const mpz_class* s_p = forever<mpz_class>(10);
  return *s_p;
}

void buildStartupTables() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    (void)g_crlCache();                          // 1
    (void)regexNonAlphaNumeric();                // 2
    (void)regexBackslashAsterisk();              // 3
    // 4: G_sRuntime is constant data, ready before any code runs.
    (void)g_mapHostNameRotations();              // 5
    (void)g_mutexHostNameRotations();
    (void)regexBulkfillInsertValuesStatement();  // 6
    (void)regexErrorCode();                      // 7
    (void)escapeRecognisers();                   // 8
    (void)tlsTables();                           // 9
    (void)g_mapOIDs();                           // 10
    (void)reNonDigits();                         // 11
    (void)g_mapRowsHandles();                    // 12
    (void)g_mutexRowsHandles();
    (void)reWhiteSpace();                        // 13
    (void)BIG_ONE();                             // 14
    (void)BIG_TEN();
    // 15-17: the host value types and the fake result set's scan types are
    // compile-time constants (host_types.h).
  });
}

}  // namespace corvantasql
