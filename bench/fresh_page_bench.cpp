// What the first touch of fresh memory costs on this machine. A Bulkfill
// job's first execution writes memory it has just mapped (where the batch's
// rows lie, two bytes a row, when several load sessions take every n-th
// row; each load session's message), and on a virtual machine the first
// store to a page can cost far more than writing it: the guest's page fault
// and zeroing and, unseen by the guest, the host backing the page anew.
// Here T threads each write M MB three ways:
//   - first: memory mapped for the pass (plat::PageBuffer, in 2 MB pages
//     where granted, as the job maps it), one byte written a 4 KB page,
//     after S seconds without a pass, as a new process finds the system's
//     free memory (a guest may have handed its free pages back to the host
//     by then);
//   - again: the same at once after a pass let its memory go, best of K
//     (the pages the pass before freed come back cheaply);
//   - warm: memory mapped and written once before the clock runs, written
//     again the same way, best of K (the baseline: the stores alone);
// and prints the wall time of each in ms a MB of all threads' memory, and
// the ratio of the first to warm, for T = 1, 2, 4 and 8.
//
//   fresh_page_bench [--mb M] [--runs K] [--settle S]
//
// Prints "RESULT fresh_page_first_ms_per_mb_T" and
// "RESULT fresh_page_first_ratio_T".
#include "bench/bench_args.h"
#include "bench/bench_common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/page_buffer.h"

namespace {

constexpr size_t kPage = 4096;

void touch(plat::PageBuffer& buf, size_t n, uint8_t u) {
  uint8_t* p = buf.data();
  for (size_t i = 0; i < n; i += kPage) p[i] = u;
}

// Each thread writes n bytes of its own buffer; a fresh pass lets the
// buffer's memory go before the clock runs and maps it anew. Throws
// std::bad_alloc when a thread found no memory.
double runThreads(std::vector<plat::PageBuffer>& aBuffers, size_t n, bool bFresh, uint8_t u) {
  if (bFresh) {
    for (plat::PageBuffer& b : aBuffers) b = plat::PageBuffer();
  }
  const double t0 = bench::wallSeconds();
  std::vector<std::thread> aThreads;
  for (plat::PageBuffer& b : aBuffers) {
    aThreads.emplace_back([&b, n, bFresh, u] {
      try {
        if (bFresh) b.reserveDiscarding(n);
      } catch (const std::bad_alloc&) {
        return;  // told after the join: the buffer holds less than n
      }
      touch(b, n, u);
    });
  }
  for (std::thread& th : aThreads) th.join();
  const double d = bench::wallSeconds() - t0;
  for (const plat::PageBuffer& b : aBuffers) {
    if (b.capacity() < n) throw std::bad_alloc();
  }
  return d;
}

// Prints the table for n bytes a thread.
void run(size_t n, int nRuns, int nSettle) {
  const size_t nMB = n >> 20;
  std::printf("%zu MB a thread, one byte written a 4 KB page, %d s before each first pass\n%-8s %12s %12s %12s %7s\n",
              nMB, nSettle, "threads", "first ms/MB", "again ms/MB", "warm ms/MB", "ratio");
  for (size_t nThreads : {1u, 2u, 4u, 8u}) {
    std::vector<plat::PageBuffer> aFresh(nThreads);
    std::vector<plat::PageBuffer> aWarm(nThreads);
    std::this_thread::sleep_for(std::chrono::seconds(nSettle));
    const double dFirst = runThreads(aFresh, n, true, 1);
    for (plat::PageBuffer& b : aWarm) {
      b.reserveDiscarding(n);
      touch(b, n, 1);
    }
    double dAgain = 1e30;
    double dWarm = 1e30;
    for (int k = 0; k < nRuns; ++k) {
      dAgain = std::min(dAgain, runThreads(aFresh, n, true, uint8_t(k)));
      dWarm = std::min(dWarm, runThreads(aWarm, n, false, uint8_t(k)));
    }
    const double dMB = double(nMB * nThreads);
    const double dRatio = dWarm > 0 ? dFirst / dWarm : 0;
    std::printf("%-8zu %12.3f %12.3f %12.4f %7.0f\n", nThreads, dFirst * 1e3 / dMB, dAgain * 1e3 / dMB,
                dWarm * 1e3 / dMB, dRatio);
    bench::result("fresh_page_first_ms_per_mb_" + std::to_string(nThreads), dFirst * 1e3 / dMB);
    bench::result("fresh_page_first_ratio_" + std::to_string(nThreads), dRatio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t nMB = 16;
  int nRuns = 5;
  int nSettle = 3;
  bench::Args args(argc, argv, "fresh_page_bench [--mb M (1 to 4096, a thread)] [--runs K] [--settle S]");
  while (args.next()) {
    if (args.is("--mb")) nMB = args.whole<size_t>(1, 4096);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--settle")) nSettle = args.whole(0, 3600);
    else args.unknown();
  }
  try {
    run(nMB << 20, nRuns, nSettle);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "fresh_page_bench: no memory for %zu MB a thread\n", nMB);
    return 1;
  }
  return 0;
}
