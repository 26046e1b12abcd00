// The session's process-wide tables and those of the rooms above it that
// have no room of their own (startup.h).
#include "corvantasql/session/startup.h"

#include "corvantasql/base/process_tables.h"

namespace corvantasql {

// 5
std::map<std::string, int>& g_mapHostNameRotations() {
  // Only the pointer is static, so no destructor of the map is run for it at exit and late users
  // keep a valid reference.
  static auto* s_p = forever<std::map<std::string, int>>();
  return *s_p;
}

std::mutex& g_mutexHostNameRotations() {
  static std::mutex* s_p = forever<std::mutex>();
  return *s_p;
}

// 6
const RE2& regexBulkfillInsertValuesStatement() {
  // Case is ignored and the dot also matches line breaks. For "INSERT INTO db.tab (a, b) VALUES
  // (?, ?)" the groups are "db", "tab" and "a, b"; the first and third may be absent. A literal in
  // the last list, as in (?, 1), prevents the match.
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
  // Shared by reference, so results of arithmetic belong in another object.
  static const mpz_class* s_p = forever<mpz_class>(1);
  return *s_p;
}

const mpz_class& BIG_TEN() {
  static const mpz_class* s_p = forever<mpz_class>(10);
  return *s_p;
}

}  // namespace corvantasql
