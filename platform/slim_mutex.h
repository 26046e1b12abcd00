// A mutex for short holds on hot paths: taken and let go with one atomic
// exchange each when nobody else wants it, and slept on through the
// kernel's futex otherwise, never spun on. Meets the Lockable
// requirements, so std::lock_guard and std::unique_lock take it, and a
// take can be bounded by a deadline (try_lock_until).
//
// Letting go touches the mutex only through the atomic exchange and a wake
// of its address: a thread that then takes the mutex may free the object
// holding it, as the last user of a plain mutex may (platform/futex_word.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"
#include "platform/futex_word.h"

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
      futex::sleepWhile(&m_u, kContended, nullptr);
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
      // Given up with the mutex marked contended: its holder's unlock then
      // makes one wake too many, which costs nothing else.
      timespec ts{};
      if (!futex::timeLeftUntil(t, ts)) return false;
      futex::sleepWhile(&m_u, kContended, &ts);
      u = m_u.exchange(kContended, std::memory_order_acquire);
    }
    return true;
  }

  void unlock() noexcept {
    if (m_u.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] futex::wakeOne(&m_u);
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;       // held, nobody sleeps on it
  static constexpr uint32_t kContended = 2;  // held, and someone may sleep on it
  std::atomic<uint32_t> m_u{kFree};
};

}  // namespace plat
