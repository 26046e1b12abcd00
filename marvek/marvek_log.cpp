/*
 * Puts the binding layer's log lines out through one shared function that fixes the MARVEK name;
 * no mask is tested here.
 */
#include "marvek/marvek_log.h"

#include "corvantasql/base/log.h"
#include "platform/hexdump.h"

namespace corvantasql {

void marvekLogMsg(std::string_view sCategory, const plat::LogText& text, const plat::SourceLocation& loc) {
  writeLogLine("MARVEK", sCategory, text, loc);
}

// The location is handed on, so the line names the caller's place, not this wrapper.
void marvekTraceLog(const plat::LogText& text, const plat::SourceLocation& loc) { marvekLogMsg("TRACE", text, loc); }
void marvekDebugLog(const plat::LogText& text, const plat::SourceLocation& loc) { marvekLogMsg("DEBUG", text, loc); }
void marvekTimingLog(const plat::LogText& text, const plat::SourceLocation& loc) { marvekLogMsg("TIMING", text, loc); }

void marvekDebugLogHexDump(const plat::LogText& text, plat::ByteView ab, const plat::SourceLocation& loc) {
  marvekLogMsg("DEBUG", text, loc);
  // Empty input leaves the DEBUG line alone.
  if (!ab.empty()) writeLogText(plat::hexDump(ab));
}

}  // namespace corvantasql
