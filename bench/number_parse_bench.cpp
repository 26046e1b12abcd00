// The NUMBER text parser against the general parser it had before its fast
// path (kept in tests/unit/number_parse_reference.h), on the texts a host
// binds most: plain decimals like the bind bench's "%d.%02d", a few
// negative ones, fractions and integers. Prints ns per call of each and the
// ratio; checks that both give the same bytes.
//
//   number_parse_bench [--calls N] [--side before|after]
//
// With --side, one side runs alone (for callgrind: instructions per call
// are its count over N, less a run with --calls 0).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "corvantasql/value/value_text.h"
#include "tests/unit/number_parse_reference.h"

namespace {

using corvantasql::CorvantaValue;

std::vector<std::string> texts() {
  std::vector<std::string> a;
  char ac[64];
  for (long long i = 0; i < 1000; ++i) {
    long long k = i * 7919;
    switch (i % 8) {
      case 0: std::snprintf(ac, sizeof ac, "-%lld.%03lld", k / 1000, k % 1000); break;
      case 1: std::snprintf(ac, sizeof ac, "%lld", k * 131); break;
      case 2: std::snprintf(ac, sizeof ac, "0.%06lld", k % 1000000); break;
      default: std::snprintf(ac, sizeof ac, "%lld.%02lld", k * 7 / 100, k * 7 % 100); break;
    }
    a.push_back(ac);
  }
  return a;
}

template <typename Fn>
uint64_t run(const std::vector<std::string>& a, uint64_t nCalls, Fn fn) {
  uint64_t uSum = 0;
  for (uint64_t i = 0; i < nCalls; ++i) {
    CorvantaValue v = fn(a[i % a.size()]);
    uSum += v.m_abyValue.size();
  }
  return uSum;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t nCalls = 2000000;
  std::string sSide = "both";
  bench::Args args(argc, argv, "number_parse_bench [--calls N] [--side before|after]");
  while (args.next()) {
    if (args.is("--calls")) nCalls = args.whole<uint64_t>(0, 1000000000000);
    else if (args.is("--side")) sSide = args.choice({"before", "after"});
    else args.unknown();
  }
  // No calls measure nothing, except as the baseline of one side alone.
  if (nCalls == 0 && sSide == "both") args.fail("--calls 0 needs --side (a callgrind baseline)");
  const std::vector<std::string> a = texts();
  for (const std::string& s : a) {
    CorvantaValue now = corvantasql::ParseCorvantaValueNumber(s);
    CorvantaValue before = numref::ParseCorvantaValueNumber(s);
    plat::ByteView abNow = now.m_abyValue.view();
    plat::ByteView abBefore = before.m_abyValue.view();
    if (now.Err() || before.Err() || !std::equal(abNow.begin(), abNow.end(), abBefore.begin(), abBefore.end())) {
      std::fprintf(stderr, "the two parsers differ on %s\n", s.c_str());
      return 1;
    }
  }
  auto before = [](const std::string& s) { return numref::ParseCorvantaValueNumber(s); };
  auto after = [](const std::string& s) { return corvantasql::ParseCorvantaValueNumber(s); };
  if (sSide == "before") return run(a, nCalls, before) == 0 && nCalls != 0;
  if (sSide == "after") return run(a, nCalls, after) == 0 && nCalls != 0;
  double dBest[2] = {1e9, 1e9};
  for (int k = 0; k < 5; ++k) {
    for (int j = 0; j < 2; ++j) {
      double t0 = bench::cpuSeconds();
      uint64_t u = j == 0 ? run(a, nCalls, before) : run(a, nCalls, after);
      double t = bench::cpuSeconds() - t0;
      if (u == 0) return 1;
      dBest[j] = std::min(dBest[j], t * 1e9 / double(nCalls));
    }
  }
  std::printf("NUMBER text parse, ns/call: before %.1f, after %.1f, after/before %.2f\n", dBest[0], dBest[1],
              dBest[1] / dBest[0]);
  bench::result("number_parse_before_ns_per_call", dBest[0]);
  bench::result("number_parse_after_ns_per_call", dBest[1]);
  return 0;
}
