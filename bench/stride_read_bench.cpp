// The read limit of the round-robin deal: each of a Bulkfill job's load
// sessions writes every n-th row of the batch, so with n sessions each
// thread reads rows spread over the whole batch, and the cache lines of the
// rows between come through with them. Here T threads read a buffer of
// rows (R bytes each, the first 8 bytes of each read, as laying a row out
// reads its first value) two ways, taken in turns:
//   - contiguous: each thread reads its own T-th of the rows, one after the
//     other (a deal by ranges);
//   - round robin: thread t reads rows t, t + T, t + 2T, ...
// and prints the wall time of each, best of K rounds, and their ratio, for
// T = 1, 2, 4 and 8. The ratio is how much slower reading the rows is for
// the deal the load sessions must keep.
//
//   stride_read_bench [--mb M] [--row-bytes R] [--runs K]
//
// Prints "RESULT stride_read_ratio_T" for each T.
#include "bench/bench_args.h"
#include "bench/bench_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads rows first, first + step, ... below nRows of buffer p; the sum of
// their first eight bytes, so that no read is left out.
uint64_t readRows(const uint8_t* p, size_t nRowBytes, size_t nFirst, size_t nEnd, size_t nStep) {
  uint64_t u = 0;
  for (size_t r = nFirst; r < nEnd; r += nStep) {
    uint64_t v = 0;
    std::memcpy(&v, p + r * nRowBytes, sizeof v);
    u += v;
  }
  return u;
}

double runThreads(size_t nThreads, bool bRoundRobin, const std::vector<uint8_t>& ab, size_t nRowBytes,
                  std::vector<uint64_t>& auSums) {
  const size_t nRows = ab.size() / nRowBytes;
  const double t0 = bench::wallSeconds();
  std::vector<std::thread> aThreads;
  for (size_t t = 0; t < nThreads; ++t) {
    aThreads.emplace_back([&, t] {
      auSums[t] += bRoundRobin ? readRows(ab.data(), nRowBytes, t, nRows, nThreads)
                               : readRows(ab.data(), nRowBytes, nRows * t / nThreads,
                                          nRows * (t + 1) / nThreads, 1);
    });
  }
  for (std::thread& th : aThreads) th.join();
  return bench::wallSeconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t nMB = 400;
  size_t nRowBytes = 22;  // an INTEGER and a short text in the host's bytes
  int nRuns = 5;
  bench::Args args(argc, argv, "stride_read_bench [--mb M] [--row-bytes R>=8] [--runs K]");
  while (args.next()) {
    if (args.is("--mb")) nMB = args.whole<size_t>(1, 65536);
    else if (args.is("--row-bytes")) nRowBytes = args.whole<size_t>(8, 1 << 20);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else args.unknown();
  }
  // Filled before the clock runs: every page is faulted in.
  std::vector<uint8_t> ab(nMB << 20);
  for (size_t i = 0; i < ab.size(); ++i) ab[i] = uint8_t(i * 131);
  std::vector<uint64_t> auSums(8, 0);
  std::printf("%zu MB of %zu-byte rows\n%-8s %14s %14s %7s\n", nMB, nRowBytes, "threads", "contiguous ms",
              "round robin ms", "ratio");
  for (size_t nThreads : {1u, 2u, 4u, 8u}) {
    double dRanges = 1e30;
    double dDealt = 1e30;
    for (int k = 0; k < nRuns; ++k) {
      dRanges = std::min(dRanges, runThreads(nThreads, false, ab, nRowBytes, auSums));
      dDealt = std::min(dDealt, runThreads(nThreads, true, ab, nRowBytes, auSums));
    }
    std::printf("%-8zu %14.1f %14.1f %7.2f\n", nThreads, dRanges * 1e3, dDealt * 1e3, dDealt / dRanges);
    bench::result("stride_read_ratio_" + std::to_string(nThreads), dDealt / dRanges);
  }
  uint64_t u = 0;
  for (uint64_t v : auSums) u += v;
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(u));
  return 0;
}
