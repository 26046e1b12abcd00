// Memory that runs out on cue, for the failed-allocation sweep
// (test_alloc_fault_sweep.py): a shared object preloaded (LD_PRELOAD) into
// a host process of libcorvantasql.so that stands in for every form of
// operator new. Once armed, the allocations are counted, and the one
// numbered nFailAt, with the nRun - 1 after it, fail as an exhausted heap
// fails: the throwing forms throw std::bad_alloc, the nothrow forms
// return null. The host process is Python, which never calls operator
// new, so every allocation counted is the library's (or the C++ runtime's
// on its behalf). Until armed it only passes every call on. Armed for one
// thread (cvt_alloc_fault_arm_thread), it counts and fails only that
// thread's allocations, so that a call's Nth allocation is the same N
// whatever the library's other threads do meanwhile.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <atomic>

namespace {

std::atomic<bool> g_bArmed{false};
std::atomic<int64_t> g_nCount{0};
std::atomic<int64_t> g_nFailAt{0};  // 0: none fails
std::atomic<int64_t> g_nRun{1};
std::atomic<int64_t> g_nFailed{0};
std::atomic<bool> g_bOneThread{false};
std::atomic<pthread_t> g_thread{};

// Whether this allocation is one that fails.
bool fails() {
  if (!g_bArmed.load(std::memory_order_acquire)) return false;
  if (g_bOneThread.load(std::memory_order_relaxed) &&
      !pthread_equal(g_thread.load(std::memory_order_relaxed), pthread_self()))
    return false;
  const int64_t n = g_nCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t nAt = g_nFailAt.load(std::memory_order_relaxed);
  if (nAt == 0 || n < nAt || n >= nAt + g_nRun.load(std::memory_order_relaxed)) return false;
  g_nFailed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* take(std::size_t n) {
  if (fails()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* takeAligned(std::size_t n, std::align_val_t al) {
  if (fails()) return nullptr;
  const std::size_t nAlign = static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
  void* p = nullptr;
  return posix_memalign(&p, nAlign, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  if (void* p = takeAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
  if (void* p = takeAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return takeAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return takeAligned(n, al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" {

// From now on allocations are counted from one; the nFailAt-th and the
// nRun - 1 after it fail (nFailAt 0: none does).
__attribute__((visibility("default"))) void cvt_alloc_fault_arm(long long nFailAt, long long nRun) {
  g_bOneThread.store(false, std::memory_order_relaxed);
  g_nFailAt.store(nFailAt, std::memory_order_relaxed);
  g_nRun.store(nRun < 1 ? 1 : nRun, std::memory_order_relaxed);
  g_nCount.store(0, std::memory_order_relaxed);
  g_nFailed.store(0, std::memory_order_relaxed);
  g_bArmed.store(true, std::memory_order_release);
}

// The same for the calling thread's allocations alone: those of every
// other thread are neither counted nor failed.
__attribute__((visibility("default"))) void cvt_alloc_fault_arm_thread(long long nFailAt, long long nRun) {
  g_bArmed.store(false, std::memory_order_release);
  g_thread.store(pthread_self(), std::memory_order_relaxed);
  g_bOneThread.store(true, std::memory_order_relaxed);
  g_nFailAt.store(nFailAt, std::memory_order_relaxed);
  g_nRun.store(nRun < 1 ? 1 : nRun, std::memory_order_relaxed);
  g_nCount.store(0, std::memory_order_relaxed);
  g_nFailed.store(0, std::memory_order_relaxed);
  g_bArmed.store(true, std::memory_order_release);
}

// Ends the counting; the allocations counted since the arming.
__attribute__((visibility("default"))) long long cvt_alloc_fault_disarm() {
  g_bArmed.store(false, std::memory_order_release);
  return g_nCount.load(std::memory_order_relaxed);
}

// How many allocations were counted since the arming.
__attribute__((visibility("default"))) long long cvt_alloc_fault_counted() {
  return g_nCount.load(std::memory_order_relaxed);
}

// How many allocations failed since the arming.
__attribute__((visibility("default"))) long long cvt_alloc_fault_failed() {
  return g_nFailed.load(std::memory_order_relaxed);
}

}  // extern "C"
