/*
 * Formats wall times as local text and converts monotonic times by their distance from now.
 */
#include "platform/clock.h"

#include <time.h>

#include <cstdio>

namespace plat {

std::string formatLocalTime(WallTime t) {
  using namespace std::chrono;
  // Floor, so that times before the epoch still get a remainder in 0..999.
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  // For -1 ms this gives second -1 and 999 ms left; truncation would give second 0 and -1 ms.
  const auto secs = floor<seconds>(ms);
  const time_t tt = static_cast<time_t>(secs.count());
  const int nMillis = static_cast<int>((ms - secs).count());
  struct tm tmLocal {};
  if (localtime_r(&tt, &tmLocal) == nullptr) {
    return "0000-00-00.00:00:00.000";
  }
  char ac[64];
  std::snprintf(ac, sizeof ac, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1,
                tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, nMillis);
  return ac;
}

// Both clocks are read anew, so the same t can give slightly different results across calls.
WallTime toWallTime(MonoTime t) {
  const auto dur = t - monoNow();
  return wallNow() + std::chrono::duration_cast<WallClock::duration>(dur);
}

}  // namespace plat
