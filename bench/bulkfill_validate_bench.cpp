// The conversion of a Bulkfill batch before its rows are dealt to the load
// sessions: a batch of N rows (INTEGER i, VARCHAR "row i"), as the SQL
// harness's pairs step binds it, validated into rows of named values (as
// an ordinary batch is) and into bare rows (as a Bulkfill load's batch
// is); in turns, best of R runs each. Each run's batch is
// made and dropped anew, so the memory the rows take is mostly fresh, as
// in a host that loads once (the time to make the host rows is not
// counted).
//
//   bulkfill_validate_bench [--rows N] [--runs R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_args.h"

#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"

using namespace corvantasql;

namespace {

std::vector<NamedValue> makeBatch(size_t nRows) {
  std::vector<std::vector<HostValue>> aRows;
  aRows.reserve(nRows);
  for (size_t i = 1; i <= nRows; ++i) {
    aRows.push_back({HostValue(int32_t(i)), HostValue("row " + std::to_string(i))});
  }
  std::vector<NamedValue> a(1);
  a[0].nOrdinal = 1;
  a[0].value = BoundBatch{std::move(aRows)};
  return a;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t nRows = 200000;
  int nRuns = 5;
  bench::Args args(argc, argv, "bulkfill_validate_bench [--rows N] [--runs K]");
  while (args.next()) {
    if (args.is("--rows")) nRows = args.whole<size_t>(1, 100000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else args.unknown();
  }
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_bSendSIP = false;
  const char* asSide[] = {"named", "bare"};
  double adBest[2] = {1e30, 1e30};
  double dMake = 1e30;
  for (int r = 0; r < nRuns; ++r) {
    for (size_t k = 0; k < 2; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<NamedValue> a = makeBatch(nRows);
      dMake = std::min(dMake, msSince(t0));
      deferredLobTokens tokens;
      t0 = std::chrono::steady_clock::now();
      plat::Result<std::vector<bindMetadata>> res =
          k == 0 ? validateBatchValues(rows, a, tokens, 1) : validateBatchValuesBare(rows, a, tokens, 1);
      adBest[k] = std::min(adBest[k], msSince(t0));
      if (res.err) {
        std::fprintf(stderr, "validation failed: %s\n", res.err.text().c_str());
        return 1;
      }
    }
  }
  std::printf("%zu rows, best of %d; making the host rows: %.1f ms\n", nRows, nRuns, dMake);
  std::printf("%-8s %10s %12s %12s\n", "rows", "ms", "named/this", "ns/row");
  for (size_t k = 0; k < 2; ++k) {
    std::printf("%-8s %10.1f %12.2f %12.1f\n", asSide[k], adBest[k], adBest[0] / adBest[k],
                adBest[k] * 1e6 / double(nRows));
    std::printf("RESULT bulkfill_validate_ms_%s %.1f\n", asSide[k], adBest[k]);
  }
  return 0;
}
