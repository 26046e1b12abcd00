// Weak stand-in for the DEBUG log writer, so that the library and its tests
// link while the log writers are being written; their own definition
// replaces it, and this file goes when it is in.
#include <cstdio>
#include <string>

#include "corvantasql/log.h"

namespace corvantasql {

__attribute__((weak)) void debugLog(std::string_view sText, const SourceLocation& loc) {
  std::string s = "PELLIX-DEBUG ";
  s += loc.file_name();
  s += ':';
  s += std::to_string(loc.line());
  s += ' ';
  s += sText;
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace corvantasql
