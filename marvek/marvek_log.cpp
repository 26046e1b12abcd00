#include "marvek/marvek_log.h"

#include "corvantasql/base/log.h"
#include "platform/hexdump.h"

namespace corvantasql {

void marvekLogMsg(std::string_view sCategory, std::string_view sText, const plat::SourceLocation& loc) {
  writeLogLine("MARVEK", sCategory, sText, loc);
}

void marvekTraceLog(std::string_view sText, const plat::SourceLocation& loc) { marvekLogMsg("TRACE", sText, loc); }
void marvekDebugLog(std::string_view sText, const plat::SourceLocation& loc) { marvekLogMsg("DEBUG", sText, loc); }
void marvekTimingLog(std::string_view sText, const plat::SourceLocation& loc) { marvekLogMsg("TIMING", sText, loc); }

void marvekDebugLogHexDump(std::string_view sText, plat::ByteView ab, const plat::SourceLocation& loc) {
  marvekLogMsg("DEBUG", sText, loc);
  if (!ab.empty()) writeLogText(plat::hexDump(ab));
}

}  // namespace corvantasql
