// Binding end to end, the same work the libpq peer's clock holds: a
// 100,000-row batch of the bind benches' ten columns handed to goCreateRows
// as the host's bind-value stream in one INSERT, composed, sent to the
// simulated gateway (segment by segment, as the request limit cuts it) and
// every reply read, then goCloseRows. The library is loaded at run time, as
// a host loads it. Reports the client's CPU time per row (getrusage of this
// process: the gateway runs in another one) of the first batch of the
// process (its memory fresh, as a host's first batch finds it) and the
// least of the later ones, and the page faults of each.
//
//   bind_send_bench --library PATH --port N [--user NAME] [--rows N] [--runs K]
//
// With --user the session logs on with QX2, the password read from
// standard input; otherwise logon mechanism NONE. The table is emptied
// before each batch, outside the clock. Prints "RESULT
// bindsend_first_cpu_ns_per_row", "bindsend_warm_cpu_ns_per_row", their
// wall times, and "bindsend_first_faults_per_row",
// "bindsend_warm_faults_per_row".
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "bench/bind_rows.h"
#include "bench/exported_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using bench::Api;
using bench::failWith;
using bench::u64;

long faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

// A statement without values, its rows (if any) left unread.
void run(const Api& api, u64 uConn, std::string sSQL) {
  char* pcError = nullptr;
  u64 uRows = 0;
  uint8_t abNoValues[1] = {'Z'};
  api.goCreateRows(0, uConn, sSQL.data(), 1, abNoValues, &pcError, &uRows);
  if (pcError) failWith(sSQL.c_str(), pcError, api);
  api.goCloseRows(0, uRows, &pcError);
  if (pcError) failWith("goCloseRows", pcError, api);
}

// The measured call: the batch composed, sent, and its replies read.
__attribute__((noinline)) void sendBatch(const Api& api, u64 uConn, std::string& sInsert, plat::Bytes& abStream) {
  char* pcError = nullptr;
  u64 uRows = 0;
  api.goCreateRows(0, uConn, sInsert.data(), abStream.size(), abStream.data(), &pcError, &uRows);
  if (pcError) failWith("goCreateRows", pcError, api);
  api.goCloseRows(0, uRows, &pcError);
  if (pcError) failWith("goCloseRows", pcError, api);
}

// The table's row count, from a one-row, one-column result.
long long countRows(const Api& api, u64 uConn) {
  char* pcError = nullptr;
  u64 uRows = 0;
  uint8_t abNoValues[1] = {'Z'};
  std::string sSQL = "SELECT COUNT(*) FROM bench_bind";
  api.goCreateRows(0, uConn, sSQL.data(), 1, abNoValues, &pcError, &uRows);
  if (pcError) failWith("count", pcError, api);
  int nBytes = 0;
  void* p = nullptr;
  api.goFetchRow(0, uRows, &pcError, &nBytes, &p);
  if (pcError) failWith("count row", pcError, api);
  long long n = -1;
  const uint8_t* q = static_cast<const uint8_t*>(p);
  if (q != nullptr && nBytes >= 5 && q[0] == 'I') n = plat::getU32(q + 1);
  else if (q != nullptr && nBytes >= 9 && q[0] == 'L') n = (long long)plat::getU64(q + 1);
  if (p) api.goFreePointer(0, p);
  api.goCloseRows(0, uRows, &pcError);
  if (pcError) failWith("goCloseRows", pcError, api);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sLibrary, sUser;
  int nPort = 0, nRuns = 5;
  size_t nRows = 100000;
  bench::Args args(argc, argv, "bind_send_bench --library PATH --port N [--user NAME] [--rows N] [--runs K]");
  while (args.next()) {
    if (args.is("--library")) sLibrary = args.file();
    else if (args.is("--port")) nPort = args.whole(1, 65535);
    else if (args.is("--rows")) nRows = args.whole<size_t>(1, 100000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--user")) sUser = args.text();
    else args.unknown();
  }
  args.require("--library", !sLibrary.empty());
  args.require("--port", nPort != 0);
  const Api api = bench::loadApi(sLibrary);
  const u64 uConn = bench::connect(api, 0, nPort, sUser);

  run(api, uConn,
      "CREATE TABLE bench_bind (id INTEGER, big BIGINT, amount DECIMAL(12,2), ratio FLOAT, name VARCHAR(64), "
      "note VARCHAR(120), day DATE, ts TIMESTAMP(6), small SMALLINT, tag VARCHAR(20))");
  plat::Bytes abStream = bench::bindStream(nRows);
  std::string sInsert = "INSERT INTO bench_bind VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

  double dFirstCpu = 0, dFirstWall = 0, dWarmCpu = 1e30, dWarmWall = 1e30;
  long nFirstFaults = 0, nWarmFaults = 0;
  for (int r = 0; r < nRuns; ++r) {
    if (r > 0) run(api, uConn, "DELETE FROM bench_bind");
    const long f0 = faults();
    const double c0 = bench::cpuSeconds();
    const double t0 = bench::wallSeconds();
    sendBatch(api, uConn, sInsert, abStream);
    const double dWall = bench::wallSeconds() - t0;
    const double dCpu = bench::cpuSeconds() - c0;
    const long nFaults = faults() - f0;
    if (r == 0) {
      dFirstCpu = dCpu;
      dFirstWall = dWall;
      nFirstFaults = nFaults;
    } else if (dCpu < dWarmCpu) {
      dWarmCpu = dCpu;
      dWarmWall = dWall;
      nWarmFaults = nFaults;
    }
  }
  const long long nStored = countRows(api, uConn);
  if (nStored != (long long)nRows) {
    std::fprintf(stderr, "the table holds %lld rows, expected %zu\n", nStored, nRows);
    return 1;
  }
  run(api, uConn, "DROP TABLE bench_bind");
  char* pcError = nullptr;
  api.goCloseConnection(0, uConn, &pcError);
  if (pcError) failWith("goCloseConnection", pcError, api);

  const double n = double(nRows);
  bench::result("bindsend_rows", n);
  bench::result("bindsend_first_cpu_ns_per_row", dFirstCpu * 1e9 / n);
  bench::result("bindsend_first_wall_ns_per_row", dFirstWall * 1e9 / n);
  bench::result("bindsend_first_faults_per_row", double(nFirstFaults) / n);
  if (nRuns > 1) {
    bench::result("bindsend_warm_cpu_ns_per_row", dWarmCpu * 1e9 / n);
    bench::result("bindsend_warm_wall_ns_per_row", dWarmWall * 1e9 / n);
    bench::result("bindsend_warm_faults_per_row", double(nWarmFaults) / n);
  }
  return 0;
}
