/*
 * Hands out two shared patterns, each compiled when its function is first called and kept for the
 * life of the process.
 */
#include "corvantasql/wire/host_name_patterns.h"

#include "corvantasql/base/process_tables.h"

namespace corvantasql {

const RE2& regexNonAlphaNumeric() {
  static const RE2* s_p = compilePattern("regexNonAlphaNumeric", R"([\W])");
  return *s_p;
}

const RE2& regexBackslashAsterisk() {
  static const RE2* s_p = compilePattern("regexBackslashAsterisk", R"(\\\*)");
  return *s_p;
}

}  // namespace corvantasql
