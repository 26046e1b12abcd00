// Fetch through the exported functions, as a host drives the library: the
// shared library is loaded at run time, a connection opened on the
// simulated gateway (logged on with QX2 when --user is given, the password
// read from standard input; otherwise logon mechanism NONE), one request run with
// goCreateRows, and every row fetched with goFetchRow (one row per call,
// each buffer freed with goFreePointer) or with rgoFetchRows in batches
// (each batch copied out and freed with rgoFreeRawPointer, as the R package
// does). Reports the client's CPU time per row (getrusage of this process:
// the gateway runs in another one) and its heap allocations per row, from
// goCreateRows to goCloseRows.
//
//   fetch_bench --library PATH --port N --query SQL --rows N
//               [--mode go|rgo] [--batch N] [--runs K] [--log MASK]
//
// Prints "RESULT ours_<mode>_cpu_ns_per_row", "..._wall_ns_per_row" and
// "..._allocs_per_row" (best of K runs), and checks that every row arrived
// whole: its stream ends in Z and holds one element per column.
#define CVT_BENCH_COUNT_MALLOC
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "bench/exported_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::Api;
using bench::failWith;
using bench::u64;
using bench::rowElements;
using bench::Outcome;

// The measured loops: functions of their own, so that a callgrind run can
// collect them alone (--toggle-collect=*fetchLoop*).
__attribute__((noinline)) uint64_t fetchLoopGo(const Api& api, u64 uLog, u64 uRows, long nColumns) {
  uint64_t nRows = 0;
  for (;;) {
    char* pcError = nullptr;
    int nBytes = 0;
    void* p = nullptr;
    api.goFetchRow(uLog, uRows, &pcError, &nBytes, &p);
    if (pcError) failWith("goFetchRow", pcError, api);
    if (p == nullptr) break;
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (rowElements(q, q + nBytes, false) != nColumns || q != static_cast<const uint8_t*>(p) + nBytes) {
      std::fprintf(stderr, "row %llu is not whole\n", (unsigned long long)nRows);
      std::exit(1);
    }
    api.goFreePointer(uLog, p);
    ++nRows;
  }
  return nRows;
}

__attribute__((noinline)) uint64_t fetchLoopR(const Api& api, u64 uLog, u64 uRows, long nColumns, long long nBatch,
                                              std::vector<uint8_t>& abHost) {
  uint8_t abDesired[8];
  for (int i = 0; i < 8; ++i) abDesired[i] = uint8_t(uint64_t(nBatch) >> (56 - 8 * i));
  uint64_t nRows = 0;
  for (;;) {
    int nErrorBytes = 0;
    u64 uErrorPtr = 0;
    long long nRowCount = -1, nBytes = 0;
    void* p = nullptr;
    api.rgoFetchRows(&uLog, &uRows, &nErrorBytes, &uErrorPtr, &nRowCount, abDesired, &nBytes, &p);
    if (uErrorPtr) failWith("rgoFetchRows", reinterpret_cast<char*>(uErrorPtr), api);
    if (p == nullptr) break;
    // The R package copies the batch into a raw vector, which frees it.
    if (abHost.size() < size_t(nBytes)) abHost.resize(size_t(nBytes));
    int nCount = int(nBytes);
    u64 uSource = reinterpret_cast<u64>(p);
    api.rgoFreeRawPointer(&uLog, &nCount, &uSource, abHost.data());
    const uint8_t* q = abHost.data();
    const uint8_t* pEnd = q + nBytes;
    for (long long r = 0; r < nRowCount; ++r) {
      if (rowElements(q, pEnd, true) != nColumns) {
        std::fprintf(stderr, "row %llu is not whole\n", (unsigned long long)(nRows + uint64_t(r)));
        std::exit(1);
      }
    }
    if (q + 1 != pEnd || *q != 'Z') {
      std::fprintf(stderr, "batch does not end in ZZ\n");
      std::exit(1);
    }
    nRows += uint64_t(nRowCount);
  }
  return nRows;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sLibrary, sQuery, sMode = "go";
  int nPort = 0, nRuns = 3;
  uint64_t nWant = 0;
  long long nBatch = 1000;
  u64 uLog = 0;
  long nColumns = 10;
  std::string sUser;
  bench::Args args(argc, argv,
                   "fetch_bench --library PATH --port N --query SQL --rows N [--mode go|rgo] [--batch N] [--runs K] "
                   "[--log MASK] [--columns N] [--user NAME]");
  while (args.next()) {
    if (args.is("--library")) sLibrary = args.file();
    else if (args.is("--port")) nPort = args.whole(1, 65535);
    else if (args.is("--query")) sQuery = args.text();
    else if (args.is("--rows")) nWant = args.whole<uint64_t>(0, 10000000000);
    else if (args.is("--mode")) sMode = args.choice({"go", "rgo"});
    else if (args.is("--batch")) nBatch = args.whole<long long>(1, 100000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--log")) uLog = args.whole<u64>(0, 0xffffffff);
    else if (args.is("--columns")) nColumns = args.whole(1L, 100000L);
    else if (args.is("--user")) sUser = args.text();
    else args.unknown();
  }
  args.require("--library", !sLibrary.empty());
  args.require("--port", nPort != 0);
  args.require("--query", !sQuery.empty());
  const Api api = bench::loadApi(sLibrary);
  const u64 uConn = bench::connect(api, uLog, nPort, sUser);
  char* pcError = nullptr;

  bench::BestOf best;
  std::vector<uint8_t> abHost;
  for (int r = 0; r < nRuns; ++r) {
    Outcome o;
    const uint64_t nAlloc0 = bench::allocations();
    const double dCpu0 = bench::cpuSeconds();
    const double dWall0 = bench::wallSeconds();
    uint8_t abNoValues[1] = {'Z'};
    u64 uRows = 0;
    api.goCreateRows(uLog, uConn, sQuery.data(), 1, abNoValues, &pcError, &uRows);
    if (pcError && r == 0) {
      // A library whose request path is not built yet answers every
      // request with an error: no figure, and the run goes on.
      std::string s(pcError);
      api.goFreePointer(0, pcError);
      std::printf("UNAVAILABLE goCreateRows: %s\n", s.substr(0, s.find('\n')).c_str());
      return 3;
    }
    if (pcError) failWith("goCreateRows", pcError, api);
    o.nRows = sMode == "go" ? fetchLoopGo(api, uLog, uRows, nColumns)
                            : fetchLoopR(api, uLog, uRows, nColumns, nBatch, abHost);
    api.goCloseRows(uLog, uRows, &pcError);
    if (pcError) failWith("goCloseRows", pcError, api);
    o.dWall = bench::wallSeconds() - dWall0;
    o.dCpu = bench::cpuSeconds() - dCpu0;
    o.nAllocations = bench::allocations() - nAlloc0;
    bench::requireRows(o, nWant, "ours " + sMode);
    best.keep(o);
  }
  api.goCloseConnection(uLog, uConn, &pcError);
  if (pcError) failWith("goCloseConnection", pcError, api);

  bench::reportPerRow("ours_" + sMode, best.o);
  return 0;
}
