// A mutex for short holds on hot paths: taken and let go with one atomic
// exchange each when nobody else wants it, and slept on through the
// kernel's futex otherwise, never spun on. Meets the Lockable
// requirements, so std::lock_guard and std::unique_lock take it, and a
// take can be bounded by a deadline (try_lock_until).
//
// Letting go touches the mutex only through the atomic exchange and a wake
// of its address: a thread that then takes the mutex may free the object
// holding it, as the last user of a plain mutex may. (A private futex wake
// names an address; it reads nothing there.)
//
// The sleeps and wakes are the futex calls themselves, not
// std::atomic::wait and notify_one: the library's notify wakes only the
// sleepers its own wait counted, and a timed sleep is not one of them.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"

namespace plat {

class SlimMutex {
 public:
  SlimMutex() = default;
  SlimMutex(const SlimMutex&) = delete;
  SlimMutex& operator=(const SlimMutex&) = delete;

  void lock() noexcept {
    uint32_t u = kFree;
    if (m_u.compare_exchange_strong(u, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Contended: mark that a sleeper may wait, and sleep until it is let go.
    if (u != kContended) u = m_u.exchange(kContended, std::memory_order_acquire);
    while (u != kFree) {
      sleepWhileContended(&m_u, nullptr);
      u = m_u.exchange(kContended, std::memory_order_acquire);
    }
  }

  bool try_lock() noexcept {
    uint32_t u = kFree;
    return m_u.compare_exchange_strong(u, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Takes the mutex by t, or gives up: true when taken. It sleeps until it
  // is let go or t comes, whichever is first, and looks no more often.
  bool try_lock_until(MonoTime t) noexcept {
    uint32_t u = kFree;
    if (m_u.compare_exchange_strong(u, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    if (u != kContended) u = m_u.exchange(kContended, std::memory_order_acquire);
    while (u != kFree) {
      const MonoTime now = monoNow();
      // Given up with the mutex marked contended: its holder's unlock then
      // makes one wake too many, which costs nothing else.
      if (now >= t) return false;
      const auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
      timespec ts{};
      ts.tv_sec = time_t(dur.count() / 1000000000);
      ts.tv_nsec = long(dur.count() % 1000000000);
      sleepWhileContended(&m_u, &ts);
      u = m_u.exchange(kContended, std::memory_order_acquire);
    }
    return true;
  }

  void unlock() noexcept {
    if (m_u.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] wakeOne(&m_u);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

  // Sleeps while the word is still kContended, for at most *pts when given
  // (measured on the monotonic clock); returns early on a wake, a signal,
  // or a word that changed meanwhile: the caller looks again. Both calls
  // are kept out of line, off the uncontended take and release.
  [[gnu::cold, gnu::noinline]] static void sleepWhileContended(std::atomic<uint32_t>* pu, const timespec* pts) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(pu), FUTEX_WAIT_PRIVATE, kContended, pts, nullptr, 0);
  }
  [[gnu::cold, gnu::noinline]] static void wakeOne(std::atomic<uint32_t>* pu) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(pu), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;       // held, nobody sleeps on it
  static constexpr uint32_t kContended = 2;  // held, and someone may sleep on it
  std::atomic<uint32_t> m_u{kFree};
};

}  // namespace plat
