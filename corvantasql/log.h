// The driver's log lines on standard output:
//   "<time> [<task>] PELLIX-<category> <file>:<line> <text>\n"
// written as one write each. Callers test the category's bit of the
// session's log mask before they build a line's text, so a silent session
// formats nothing; the writers below do not test the mask.
#pragma once

#include <string>
#include <string_view>
#include <version>

#include "platform/bytes.h"

#if __cpp_lib_source_location >= 201907L
#include <source_location>
#endif

namespace corvantasql {

#if __cpp_lib_source_location >= 201907L
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzzing build) has no std::source_location;
// the compilers' location builtins give the same call-site answers.
struct SourceLocation {
  static constexpr SourceLocation current(const char* sFile = __builtin_FILE(), unsigned uLine = __builtin_LINE(),
                                          const char* sFunction = __builtin_FUNCTION()) noexcept {
    SourceLocation loc;
    loc.m_sFile = sFile;
    loc.m_uLine = uLine;
    loc.m_sFunction = sFunction;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return m_sFile; }
  constexpr unsigned line() const noexcept { return m_uLine; }
  constexpr unsigned column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return m_sFunction; }

  const char* m_sFile = "";
  unsigned m_uLine = 0;
  const char* m_sFunction = "";
};
#endif

// Writes one line. `loc` is the statement that asked for the line.
void logMsg(std::string_view sCategory, std::string_view sText, const SourceLocation& loc);

void traceLog(std::string_view sText, const SourceLocation& loc = SourceLocation::current());
void debugLog(std::string_view sText, const SourceLocation& loc = SourceLocation::current());
void timingLog(std::string_view sText, const SourceLocation& loc = SourceLocation::current());

// A line, then the hex dump of the bytes as a second write.
void debugLogHexDump(std::string_view sText, plat::ByteView ab,
                     const SourceLocation& loc = SourceLocation::current());
void dumpLogHexDump(std::string_view sText, plat::ByteView ab,
                    const SourceLocation& loc = SourceLocation::current());

// "thread N": the calling thread's name for log lines.
std::string TaskName();

}  // namespace corvantasql
