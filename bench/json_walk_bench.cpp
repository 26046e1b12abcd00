// Reading outside JSON texts in place: the walk alone, and a connection
// text combined as the binding layer combines it (walked into a document,
// written out again), each on a text of 1 MiB and one of 16 MiB. Each text
// holds a long string first (half the text) and then short members, the
// shape in which a walk that zeroed its string buffer's whole room at every
// string would grow with the square of the text. The ratio is the time a
// byte at 16 MiB over the time a byte at 1 MiB: 1 is linear.
//
//   json_walk_bench                 both sizes, both readers, best of 5 / 2 runs in turns
//   json_walk_bench --runs N        best of N runs at 1 MiB (and of max(1, N / 2) at the larger size)
//   json_walk_bench --large-mib M   M MiB in place of 16
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/bench_common.h"
#include "corvantasql/base/json_text.h"
#include "corvantasql/base/json_walk.h"
#include "marvek/json_combine.h"
#include "platform/secret.h"

using namespace corvantasql;

namespace {

// Takes every value.
class takeAll final : public jsonWalkHandler {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number(std::string_view) override { return true; }
  bool string(plat::SecretText&) override { return true; }
  bool key(plat::SecretText&) override { return true; }
  bool startObject() override { return true; }
  bool endObject() override { return true; }
  bool startArray() override { return true; }
  bool endArray() override { return true; }
};

// About nBytes: {"long":"xxx..." (half the text), then "k1":"v", "k2":"v"... }.
std::string longStringFirst(size_t nBytes) {
  std::string s = "{\"long\":\"" + std::string(nBytes / 2, 'x') + "\"";
  s.reserve(nBytes + 32);
  for (size_t i = 0; s.size() < nBytes; ++i) s += ",\"k" + std::to_string(i) + "\":\"v\"";
  s += "}";
  return s;
}

void walkOnce(const std::string& s) {
  takeAll h;
  if (walkJSON(s, h, kMaxJSONDepth, /*bWhole=*/true) != jsonWalk::done) {
    std::fprintf(stderr, "the walk refused the text\n");
    std::exit(1);
  }
}

void combineOnce(const std::string& s) {
  plat::Result<std::string> r = combineJSON(s, "{\"host\":\"db.example\"}");
  if (r.err) {
    std::fprintf(stderr, "combine failed: %s\n", r.err.text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr size_t kMiB = size_t(1) << 20;
  int nRuns = 5;
  size_t nLargeMiB = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view sOption = argv[i];
    if (sOption == "--runs") {
      nRuns = std::max(1, std::atoi(argv[i + 1]));
    } else if (sOption == "--large-mib") {
      nLargeMiB = size_t(std::max(2, std::atoi(argv[i + 1])));
    } else {
      std::fprintf(stderr, "usage: json_walk_bench [--runs N] [--large-mib M]\n");
      return 2;
    }
  }
  const std::string sSmall = longStringFirst(kMiB);
  const std::string sLarge = longStringFirst(nLargeMiB * kMiB);
  const std::string sLargeKey = std::to_string(nLargeMiB) + "mib";

  const struct {
    const char* pszKey;
    void (*run)(const std::string&);
  } aReaders[] = {{"walk", walkOnce}, {"combine", combineOnce}};
  for (const auto& reader : aReaders) {
    // The two sizes in turns, each its best pass.
    double dSmall = 1e30, dLarge = 1e30;
    for (int i = 0; i < nRuns; ++i) {
      dSmall = std::min(dSmall, bench::best(1, [&] { reader.run(sSmall); }));
      if (i < std::max(1, nRuns / 2)) dLarge = std::min(dLarge, bench::best(1, [&] { reader.run(sLarge); }));
    }
    const double dSmallMBs = double(sSmall.size()) / dSmall / 1e6;
    const double dLargeMBs = double(sLarge.size()) / dLarge / 1e6;
    const double dRatio = (dLarge / double(sLarge.size())) / (dSmall / double(sSmall.size()));
    std::printf("%-8s 1 MiB %8.1f MB/s   %zu MiB %8.1f MB/s   time a byte, %zu MiB over 1 MiB %.2f\n",
                reader.pszKey, dSmallMBs, nLargeMiB, dLargeMBs, nLargeMiB, dRatio);
    const std::string sPrefix = std::string("json_") + reader.pszKey;
    bench::result(sPrefix + "_1mib_mb_per_s", dSmallMBs);
    bench::result(sPrefix + "_" + sLargeKey + "_mb_per_s", dLargeMBs);
    bench::result(sPrefix + "_" + std::to_string(nLargeMiB) + "_over_1_time_per_byte", dRatio);
  }
  return 0;
}
