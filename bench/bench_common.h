// Helpers shared by the benchmark programs: CPU time of the process or of
// the calling thread, a count of heap allocations, and the RESULT lines
// that bench/run_all.py reads.
//
// Define CVT_BENCH_COUNT_MALLOC in exactly one source file of a program
// before including this header to count every malloc, calloc, realloc and
// aligned allocation of the process, including those of a shared library
// it loads (the program's definitions take precedence over the C
// library's). Programs that do not define it report no allocation counts.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline std::atomic<uint64_t>& allocationCounter() {
  static std::atomic<uint64_t> n{0};
  return n;
}
inline uint64_t allocations() { return allocationCounter().load(std::memory_order_relaxed); }

inline double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; }

// User plus system CPU time, in seconds, of the whole process (RUSAGE_SELF)
// or of the calling thread (RUSAGE_THREAD).
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One figure for the table: "RESULT name value".
inline void result(const std::string& sName, double d) {
  std::printf("RESULT %s %.6g\n", sName.c_str(), d);
  std::fflush(stdout);
}

}  // namespace bench

#ifdef CVT_BENCH_COUNT_MALLOC
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  bench::allocationCounter().fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  bench::allocationCounter().fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  bench::allocationCounter().fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
  bench::allocationCounter().fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** pp, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *pp = p;
  return 0;
}
}
#endif
