// The driver's log lines on standard output:
//   "<time> [<task>] PELLIX-<category> <file>:<line> <text>\n"
// written as one write each. Callers test the category's bit of the
// session's log mask before they build a line's text, so a silent session
// formats nothing; the writers below do not test the mask.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/format.h"
#include "platform/source_location.h"

namespace corvantasql {

// Writes one line. `loc` is the statement that asked for the line.
void logMsg(std::string_view sCategory, const plat::LogText& text, const plat::SourceLocation& loc);

// The same line with another component name in place of PELLIX (the
// binding layer writes MARVEK lines), and text written as it is (a hex
// dump after its line); each is one write.
void writeLogLine(std::string_view sComponent, std::string_view sCategory, const plat::LogText& text,
                  const plat::SourceLocation& loc);
void writeLogText(std::string_view sText);

void traceLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());
void debugLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());
void timingLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());

// A line, then the hex dump of the bytes as a second write.
void debugLogHexDump(const plat::LogText& text, plat::ByteView ab,
                     const plat::SourceLocation& loc = plat::SourceLocation::current());
void dumpLogHexDump(const plat::LogText& text, plat::ByteView ab,
                    const plat::SourceLocation& loc = plat::SourceLocation::current());

// A line's time: "YYYY-MM-DD.HH:MM:SS.mmm" in local time, milliseconds cut.
std::string logTimeText(const timespec& ts);

// "thread N": the calling thread's name for log lines.
std::string TaskName();

}  // namespace corvantasql
