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
#include <cstdlib>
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

// The least wall time of several runs of f, in seconds.
template <typename F>
double best(int nRuns, F f) {
  double dBest = 1e30;
  for (int i = 0; i < nRuns; ++i) {
    const double t0 = wallSeconds();
    f();
    const double d = wallSeconds() - t0;
    if (d < dBest) dBest = d;
  }
  return dBest;
}

// One measured pass over a result: the rows read, the process's CPU and
// wall time, and the heap allocations made meanwhile.
struct Outcome {
  uint64_t nRows = 0;
  double dCpu = 0;
  double dWall = 0;
  uint64_t nAllocations = 0;
};

// Runs f, which returns the rows it read, as one measured pass.
template <typename F>
Outcome measure(F&& f) {
  Outcome o;
  const uint64_t nAlloc0 = allocations();
  const double dCpu0 = cpuSeconds();
  const double dWall0 = wallSeconds();
  o.nRows = f();
  o.dWall = wallSeconds() - dWall0;
  o.dCpu = cpuSeconds() - dCpu0;
  o.nAllocations = allocations() - nAlloc0;
  return o;
}

// A pass that read another number of rows measured something else: the
// program stops rather than print a figure for it.
inline void requireRows(const Outcome& o, uint64_t nWant, const std::string& sWhat) {
  if (o.nRows == nWant) return;
  std::fprintf(stderr, "%s: %llu rows, expected %llu\n", sWhat.c_str(), (unsigned long long)o.nRows,
               (unsigned long long)nWant);
  std::exit(1);
}

// The pass with the least CPU time of several.
struct BestOf {
  Outcome o;
  bool bAny = false;
  void keep(const Outcome& x) {
    if (!bAny || x.dCpu < o.dCpu) o = x;
    bAny = true;
  }
};

// Steps over one row stream of the given byte order; the number of elements
// before its Z, or -1 when the row is cut short.
inline long rowElements(const uint8_t*& p, const uint8_t* pEnd, bool bLittleEndian) {
  long n = 0;
  while (p < pEnd) {
    const uint8_t uTag = *p++;
    if (uTag == 'Z') return n;
    ++n;
    size_t nSkip = 0;
    switch (uTag) {
      case 'N': break;
      case 'I': nSkip = 4; break;
      case 'D': nSkip = 8; break;
      case 'L':
        if (!bLittleEndian) {
          nSkip = 8;
          break;
        }
        [[fallthrough]];
      default: {
        if (pEnd - p < 8) return -1;
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u |= uint64_t(p[bLittleEndian ? i : 7 - i]) << (8 * i);
        nSkip = 8 + size_t(u);
      }
    }
    if (size_t(pEnd - p) < nSkip) return -1;
    p += nSkip;
  }
  return -1;
}

// The per-row figures of a pass: <prefix>_cpu_ns_per_row,
// <prefix>_wall_ns_per_row and <prefix>_allocs_per_row.
inline void reportPerRow(const std::string& sPrefix, const Outcome& o) {
  const double n = double(o.nRows);
  result(sPrefix + "_cpu_ns_per_row", o.dCpu * 1e9 / n);
  result(sPrefix + "_wall_ns_per_row", o.dWall * 1e9 / n);
  result(sPrefix + "_allocs_per_row", double(o.nAllocations) / n);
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
