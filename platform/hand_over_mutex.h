// A mutex whose holder can be handed the rest of another thread's work as
// it lets go: the turn of the calls on one rows handle. A close that has
// taken the handle out of its table needs the turn to close the rows; when
// the call in flight keeps it past the close's deadline, the close puts
// what is left of it where the holder finds it and marks the mutex, in one
// atomic step, and returns. The holder's let-go then sees the mark, keeps
// the mutex, finishes the close and lets go for good. Of the close's
// hand-over and the holder's let-go exactly one comes first: either the
// close gets the turn, or the holder gets the work; nothing is left to a
// thread of its own, and nobody waits past a deadline.
//
// Taken and let go with one atomic step each when nobody else wants it,
// and slept on through the kernel's futex otherwise, never spun on.
// Letting go touches the mutex only through the atomic step and a wake of
// its address (platform/futex_word.h): the thread that takes it next may
// free the object holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"
#include "platform/futex_word.h"

namespace plat {

class HandOverMutex {
 public:
  HandOverMutex() = default;
  HandOverMutex(const HandOverMutex&) = delete;
  HandOverMutex& operator=(const HandOverMutex&) = delete;

  bool try_lock() noexcept {
    uint32_t u = kFree;
    return m_u.compare_exchange_strong(u, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    if (!try_lock()) (void)takeWhenLetGo(nullptr);
  }
  // Takes the mutex by t, or gives up: true when taken. It sleeps until it
  // is let go or t comes, whichever is first.
  bool try_lock_until(MonoTime t) noexcept { return try_lock() || takeWhenLetGo(&t); }

  // The let-go of a holder that may have been handed work: true when let
  // go; false when a hand-over came meanwhile, and the mutex is still held:
  // the holder then does what it was handed (visible to it from here on)
  // and calls unlock().
  bool unlockUnlessHandedOver() noexcept {
    uint32_t u = kHeld;
    if (m_u.compare_exchange_strong(u, kFree, std::memory_order_release, std::memory_order_acquire)) return true;
    return unlockContendedUnlessHandedOver(u);
  }
  // Lets go for good: of a holder nothing can be handed to (the thread that
  // would hand over holds it), or one that has done what it was handed.
  void unlock() noexcept {
    if ((m_u.exchange(kFree, std::memory_order_release) & kStateMask) == kContended) [[unlikely]] {
      futex::wakeOne(&m_u);
    }
  }

  // Takes the mutex when it is free (true), else hands the rest of the
  // work to its holder (false), which finds it as it lets go. The work
  // must be in place, where the holder looks, before this is called; only
  // one thread may hand work over while the mutex is held.
  bool lockOrHandOver() noexcept {
    uint32_t u = kFree;
    if (m_u.compare_exchange_strong(u, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    for (;;) {
      if (u == kFree) {
        // Someone may sleep on it yet: taken marked contended, the let-go
        // wakes one.
        if (m_u.compare_exchange_weak(u, kContended, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      if (m_u.compare_exchange_weak(u, u | kHandedOver, std::memory_order_release, std::memory_order_relaxed)) {
        return false;
      }
    }
  }

 private:
  [[gnu::cold, gnu::noinline]] bool unlockContendedUnlessHandedOver(uint32_t u) noexcept {
    for (;;) {
      if (u & kHandedOver) return false;
      if (m_u.compare_exchange_weak(u, kFree, std::memory_order_release, std::memory_order_acquire)) {
        if ((u & kStateMask) == kContended) futex::wakeOne(&m_u);
        return true;
      }
    }
  }

  // Sleeps until the mutex is let go and takes it, marked contended (a
  // sleeper beside may be left); gives up at *pt when given.
  [[gnu::cold, gnu::noinline]] bool takeWhenLetGo(const MonoTime* pt) noexcept {
    uint32_t u = m_u.load(std::memory_order_relaxed);
    for (;;) {
      if (u == kFree) {
        if (m_u.compare_exchange_weak(u, kContended, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      if ((u & kStateMask) != kContended) {
        const uint32_t uMarked = (u & ~kStateMask) | kContended;
        if (!m_u.compare_exchange_weak(u, uMarked, std::memory_order_relaxed, std::memory_order_relaxed)) continue;
        u = uMarked;
      }
      // Given up with the mutex marked contended: its holder's let-go then
      // makes one wake too many, which costs nothing else.
      timespec ts{};
      if (pt && !futex::timeLeftUntil(*pt, ts)) return false;
      futex::sleepWhile(&m_u, u, pt ? &ts : nullptr);
      u = m_u.load(std::memory_order_relaxed);
    }
  }

  // The word: the state in the low bits, and the hand-over mark, which is
  // set only while the mutex is held and cleared with its let-go.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;       // held, nobody sleeps on it
  static constexpr uint32_t kContended = 2;  // held, and someone may sleep on it
  static constexpr uint32_t kStateMask = 3;
  static constexpr uint32_t kHandedOver = 4;  // the holder finishes a close as it lets go
  std::atomic<uint32_t> m_u{kFree};
};

}  // namespace plat
