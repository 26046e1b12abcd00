// Memory that runs out on cue, for a test program that includes this once:
// it stands in for operator new. While a failingMemory lives, allocations
// are counted from one and the nFailAt-th fails (0: none does), with
// bFromOn every one after it too, as an exhausted heap fails: the throwing
// forms throw std::bad_alloc, the nothrow forms return null. Nothing is
// counted while none lives. Make no assertion while one lives: a failed
// expectation allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failingmemory {

inline std::atomic<bool> g_bArmed{false};
inline std::atomic<long> g_nCounted{0};
inline std::atomic<long> g_nFailAt{0};
inline std::atomic<bool> g_bFromOn{false};

inline bool failsNow() {
  if (!g_bArmed.load(std::memory_order_acquire)) return false;
  const long n = g_nCounted.fetch_add(1) + 1;
  const long nAt = g_nFailAt.load();
  return nAt != 0 && (n == nAt || (g_bFromOn.load() && n > nAt));
}

inline void* take(std::size_t n) {
  if (failsNow()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

class failingMemory {
 public:
  failingMemory(long nFailAt, bool bFromOn) {
    g_nCounted = 0;
    g_nFailAt = nFailAt;
    g_bFromOn = bFromOn;
    g_bArmed.store(true, std::memory_order_release);
  }
  ~failingMemory() { g_bArmed.store(false, std::memory_order_release); }
  failingMemory(const failingMemory&) = delete;
  failingMemory& operator=(const failingMemory&) = delete;
  // The allocations counted since the arming.
  static long counted() { return g_nCounted.load(); }
};

}  // namespace failingmemory

void* operator new(std::size_t n) {
  if (void* p = failingmemory::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = failingmemory::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return failingmemory::take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return failingmemory::take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
