// The binding layer's log lines on standard output:
//   "<time> [<task>] MARVEK-<category> <file>:<line> <text>\n"
// They follow the log mask that the host passes to each exported call (bit
// 1 TRACE, 2 DEBUG, 8 TIMING; the hex dumps of streams go with DEBUG), not
// a session's "log" parameter. Callers test the bit (BindingLog) before
// they build a line's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/format.h"
#include "platform/source_location.h"

namespace corvantasql {

inline constexpr uint64_t kMarvekTrace = 1;
inline constexpr uint64_t kMarvekDebug = 2;
inline constexpr uint64_t kMarvekTiming = 8;

void marvekLogMsg(std::string_view sCategory, const plat::LogText& text, const plat::SourceLocation& loc);
void marvekTraceLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());
void marvekDebugLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());
void marvekTimingLog(const plat::LogText& text, const plat::SourceLocation& loc = plat::SourceLocation::current());
// A DEBUG line, then the hex dump of the bytes without a line prefix.
void marvekDebugLogHexDump(const plat::LogText& text, plat::ByteView ab,
                           const plat::SourceLocation& loc = plat::SourceLocation::current());

// The categories one exported call writes.
struct BindingLog {
  uint64_t uLog = 0;
  bool trace() const { return (uLog & kMarvekTrace) != 0; }
  bool debug() const { return (uLog & kMarvekDebug) != 0; }
  bool timing() const { return (uLog & kMarvekTiming) != 0; }
};

// A body's TRACE enter line now and its leave line on every way out. The
// texts are built by the caller only when TRACE is on (empty otherwise).
class TraceScope {
 public:
  TraceScope(const BindingLog& log, const plat::LogText& enter, plat::LogText leave,
             const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_bOn(log.trace()), m_leave(std::move(leave)), m_loc(loc) {
    if (m_bOn) marvekTraceLog(enter, m_loc);
  }
  ~TraceScope() {
    if (!m_bOn) return;
    try {
      marvekTraceLog(m_leave, m_loc);
    } catch (...) {
      // a log line that cannot be built is not worth a failure
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  bool m_bOn;
  plat::LogText m_leave;
  plat::SourceLocation m_loc;
};

// Milliseconds since a start, for the TIMING lines ("%.f ms").
inline double millisecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace corvantasql
