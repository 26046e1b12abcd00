#include "corvantasql/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/format.h"
#include "platform/hexdump.h"
#include "platform/stack.h"
#include "platform/thread_name.h"

namespace corvantasql {

namespace {

// One write(2) for the whole text, so that lines written by several
// threads at once never mix; only a partial write or an interrupted one
// makes a second call for the rest.
void writeStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard output
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

std::string logTimeText(const timespec& ts) {
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  const int nYear = t.tm_year + 1900;
  const int nMilli = int(ts.tv_nsec / 1000000);
  if (nYear < 0 || nYear > 9999)
    return plat::Sprintf("%04d-%02d-%02d.%02d:%02d:%02d.%03d", nYear, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                         t.tm_sec, nMilli);
  // Written by hand: every log line has one, and each field has a fixed
  // width here.
  char ac[23];
  const auto put = [&ac](size_t nAt, int nValue, size_t nDigits) {
    for (size_t i = nDigits; i-- > 0; nValue /= 10) ac[nAt + i] = char('0' + nValue % 10);
  };
  put(0, nYear, 4);
  ac[4] = '-';
  put(5, t.tm_mon + 1, 2);
  ac[7] = '-';
  put(8, t.tm_mday, 2);
  ac[10] = '.';
  put(11, t.tm_hour, 2);
  ac[13] = ':';
  put(14, t.tm_min, 2);
  ac[16] = ':';
  put(17, t.tm_sec, 2);
  ac[19] = '.';
  put(20, nMilli, 3);
  return std::string(ac, sizeof ac);
}

namespace {

std::string localTimeText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return logTimeText(ts);
}

}  // namespace

std::string TaskName() { return plat::Sprintf("thread %v", plat::threadNumber()); }

void writeLogLine(std::string_view sComponent, std::string_view sCategory, const plat::LogText& text,
                  const plat::SourceLocation& loc) {
  const std::string_view sText = text.str();
  // Room for the whole line taken at once: a long text is not copied again
  // and again as the line grows.
  const std::string_view sFile = plat::baseName(loc.file_name());
  std::string sLine;
  sLine.reserve(sText.size() + sComponent.size() + sCategory.size() + sFile.size() + 96);
  plat::SprintfTo(sLine, "%v [%v] %v-%v %v:%v ", localTimeText(), TaskName(), sComponent, sCategory, sFile,
                  loc.line());
  plat::appendLogLines(sLine, sText);
  sLine += '\n';
  writeStdout(sLine);
}

void writeLogText(std::string_view sText) { writeStdout(sText); }

void logMsg(std::string_view sCategory, const plat::LogText& text, const plat::SourceLocation& loc) {
  writeLogLine("PELLIX", sCategory, text, loc);
}

void traceLog(const plat::LogText& text, const plat::SourceLocation& loc) { logMsg("TRACE", text, loc); }
void debugLog(const plat::LogText& text, const plat::SourceLocation& loc) { logMsg("DEBUG", text, loc); }
void timingLog(const plat::LogText& text, const plat::SourceLocation& loc) { logMsg("TIMING", text, loc); }

void debugLogHexDump(const plat::LogText& text, plat::ByteView ab, const plat::SourceLocation& loc) {
  logMsg("DEBUG", text, loc);
  if (!ab.empty()) writeStdout(plat::hexDump(ab));
}

void dumpLogHexDump(const plat::LogText& text, plat::ByteView ab, const plat::SourceLocation& loc) {
  logMsg("DUMP", text, loc);
  if (!ab.empty()) writeStdout(plat::hexDump(ab));
}

}  // namespace corvantasql
