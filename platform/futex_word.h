// The kernel's futex on a 32-bit atomic word, for the mutexes that sleep
// on one: a sleep while the word still holds a value, for at most a time
// measured on the monotonic clock, and a wake of one sleeper. Both are
// kept out of line, off the uncontended take and release. A private wake
// names an address and reads nothing there, so the object that holds the
// word may already be freed by the thread that took it next.
//
// The library's std::atomic::wait and notify_one are not used: its notify
// wakes only the sleepers its own wait counted, and a timed sleep is not
// one of them.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"

namespace plat::futex {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while *pu is still uValue, for at most *pts when given; returns
// early on a wake, a signal, or a word that changed meanwhile: the caller
// looks again.
[[gnu::cold, gnu::noinline]] inline void sleepWhile(std::atomic<uint32_t>* pu, uint32_t uValue,
                                                    const timespec* pts) noexcept {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(pu), FUTEX_WAIT_PRIVATE, uValue, pts, nullptr, 0);
}

[[gnu::cold, gnu::noinline]] inline void wakeOne(std::atomic<uint32_t>* pu) noexcept {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(pu), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The time left until t, as a sleep takes it; false once t has come.
inline bool timeLeftUntil(MonoTime t, timespec& ts) noexcept {
  const MonoTime now = monoNow();
  if (now >= t) return false;
  const auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
  ts.tv_sec = time_t(dur.count() / 1000000000);
  ts.tv_nsec = long(dur.count() % 1000000000);
  return true;
}

}  // namespace plat::futex
