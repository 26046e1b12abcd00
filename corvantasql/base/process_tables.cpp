/*
 * Compiles regular expressions into objects that are never freed, and aborts the process when a
 * pattern is malformed.
 */
#include "corvantasql/base/process_tables.h"

#include <cstdio>
#include <cstdlib>

namespace corvantasql {

const RE2* compilePattern(const char* pszName, std::string_view sPattern, RE2::Options opts) {
  // RE2's own logging is turned off because the message below reports the error together with the
  // pattern's name.
  opts.set_log_errors(false);
  const RE2* p = forever<RE2>(re2::StringPiece(sPattern.data(), sPattern.size()), opts);
  if (!p->ok()) {
    std::fprintf(stderr, "libcorvantasql: start-up pattern %s does not compile: %s\n", pszName,
                 p->error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return p;
}

const RE2* compilePattern(const char* pszName, std::string_view sPattern) {
  return compilePattern(pszName, sPattern, RE2::Options());
}

}  // namespace corvantasql
