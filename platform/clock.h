// Clocks: the monotonic clock that measures durations and carries deadlines,
// and the local wall time that log lines and cache reports print.
#pragma once

#include <chrono>
#include <string>

namespace plat {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Now on the monotonic clock, which never jumps with the wall clock.
inline MonoTime monoNow() { return MonoClock::now(); }

// Now on the wall clock.
inline WallTime wallNow() { return WallClock::now(); }

// "2024-03-01.17:05:09.123": local time as year-month-day, a dot and
// hours:minutes:seconds.milliseconds.
std::string formatLocalTime(WallTime t);

// The wall time that corresponds to a point on the monotonic clock, for
// printing monotonic times to people.
WallTime toWallTime(MonoTime t);

}  // namespace plat
