// The driver alone, without the binding layer: one request against the
// simulated gateway (its canned response) through executeSQLRequest, and
// every row read with the rows' Next into host values reused from row to
// row, and the same into the generic SQL layer's values. Shows what the
// wire, the framing and the decoding of records cost by themselves, so
// that the exported functions' figure can be taken apart.
//
//   wire_fetch_bench --address 127.0.0.1:PORT --query SQL --rows N [--runs K]
//
// Prints "RESULT wire_<form>_cpu_ns_per_row", "..._allocs_per_row" and
// "..._wall_ns_per_row" (best of K runs), for the forms host, typed,
// sqlplain and sqltyped.
#define CVT_BENCH_COUNT_MALLOC
#include "bench/bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/config_exchange.h"
#include "corvantasql/connection.h"
#include "corvantasql/elicit_upload.h"
#include "corvantasql/rows.h"
#include "corvantasql/statement.h"
#include "platform/net.h"

using namespace corvantasql;

namespace {

struct Outcome {
  uint64_t nRows = 0;
  double dCpu = 0;
  double dWall = 0;
  uint64_t nAllocations = 0;
};

template <typename Slot>
__attribute__((noinline)) uint64_t fetchLoop(CorvantaRows& rows, std::vector<Slot>& aRow) {
  uint64_t nRows = 0;
  for (;;) {
    Error err = rows.Next(aRow);
    if (err.is(ErrEndOfData())) break;
    if (err) {
      std::fprintf(stderr, "Next: %s\n", err.text().c_str());
      std::exit(1);
    }
    ++nRows;
  }
  return nRows;
}

template <typename Slot>
Outcome run(corvantaConnection& con, corvantaStatement& stmt, const std::string& sQuery, bool bTyped) {
  CorvantaRows rows;
  rows.m_stmt = &stmt;
  rows.m_sNativeSQL = sQuery;
  const uint32_t uMaxBody = con.m_params.M_uMaxMessageBodySize;
  rows.m_uRequestLimit = std::min(uMaxBody, con.m_config.M_uMaxRequestSizeInBytes);
  rows.m_uResponseLimit = std::min(uMaxBody, con.m_config.M_uMaxResponseSizeInBytes);
  rows.m_bWantBigRows = std::min(uMaxBody, con.m_config.M_uMaxAvailableBytesInResponseRow) > 64768;
  rows.m_bCorvantaValues = bTyped;
  Outcome o;
  const uint64_t nAlloc0 = bench::allocations();
  const double dCpu0 = bench::cpuSeconds();
  const double dWall0 = bench::wallSeconds();
  if (Error err = rows.executeSQLRequest(plat::Background(), {}, {})) {
    std::fprintf(stderr, "request: %s\n", err.text().c_str());
    std::exit(1);
  }
  std::vector<Slot> aRow(rows.Columns().size());
  o.nRows = fetchLoop(rows, aRow);
  o.dWall = bench::wallSeconds() - dWall0;
  o.dCpu = bench::cpuSeconds() - dCpu0;
  o.nAllocations = bench::allocations() - nAlloc0;
  (void)rows.Close();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sAddress, sQuery, sForms = "host,typed,sqlplain,sqltyped";
  uint64_t nRows = 0;
  int nRuns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string s = argv[i];
    if (s == "--address") sAddress = argv[i + 1];
    else if (s == "--query") sQuery = argv[i + 1];
    else if (s == "--rows") nRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (s == "--runs") nRuns = std::atoi(argv[i + 1]);
    else if (s == "--forms") sForms = argv[i + 1];
  }
  if (sAddress.empty() || sQuery.empty() || nRuns < 1) {
    std::fprintf(stderr, "usage: wire_fetch_bench --address HOST:PORT --query SQL --rows N [--runs K]\n");
    return 2;
  }
  corvantaConnection con;
  auto dial = plat::dialTCP(plat::Background(), sAddress, std::chrono::seconds(10));
  if (dial.err) {
    std::fprintf(stderr, "connect: %s\n", dial.err.text().c_str());
    return 1;
  }
  con.m_socket = std::move(dial.value);
  installElicitedUploads();
  Error err = configMessageHandshake(con, [&](plat::ByteView ab) {
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), ab, false, false);
    return plat::Result<plat::Bytes>{std::move(r.abReply), r.err};
  });
  if (err) {
    std::fprintf(stderr, "configuration: %s\n", err.text().c_str());
    return 1;
  }
  corvantaStatement stmt;
  stmt.m_con = &con;

  auto measure = [&](const std::string& sForm, auto slot, bool bTyped) {
    if (sForms.find(sForm) == std::string::npos) return;
    Outcome best;
    best.dCpu = 1e30;
    for (int r = 0; r < nRuns; ++r) {
      const Outcome o = run<decltype(slot)>(con, stmt, sQuery, bTyped);
      if (o.dCpu < best.dCpu) best = o;
    }
    if (best.nRows != nRows) {
      std::fprintf(stderr, "wire %s: %llu rows, expected %llu\n", sForm.c_str(), (unsigned long long)best.nRows,
                   (unsigned long long)nRows);
      std::exit(1);
    }
    const double n = double(best.nRows);
    bench::result("wire_" + sForm + "_cpu_ns_per_row", best.dCpu * 1e9 / n);
    bench::result("wire_" + sForm + "_wall_ns_per_row", best.dWall * 1e9 / n);
    bench::result("wire_" + sForm + "_allocs_per_row", double(best.nAllocations) / n);
  };
  measure("host", HostValue(), false);
  measure("typed", HostValue(), true);
  measure("sqlplain", plat::SqlValue(), false);
  measure("sqltyped", plat::SqlValue(), true);
  return 0;
}
