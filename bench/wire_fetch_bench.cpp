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
// sqlplain and sqltyped (the driver's Next into each kind of slot), and
// rowcopy and rowinplace: the whole row fetch of the binding layer through
// the generic SQL layer (typed values, the column count, Next, the scan,
// the row stream, and the row copied into new C heap memory and freed), as
// it scanned rows before (a copy of the row's values, each turned into a
// host value) and as it reads them now (in place).
#define CVT_BENCH_COUNT_MALLOC
#include "bench/bench_args.h"
#include "bench/bench_common.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/session/connection_config.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/driver/assembly.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/statement.h"
#include "marvek/value_stream.h"
#include "platform/net.h"
#include "platform/sql.h"
#include "platform/close_deadline.h"

// The closes this benchmark makes itself: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;

namespace {

using bench::Outcome;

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
Outcome run(const std::shared_ptr<corvantaConnection>& pCon, const std::string& sQuery, bool bTyped) {
  const corvantaConnection& con = *pCon;
  CorvantaRows rows;
  rows.m_con = pCon;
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
  (void)rows.Close(kOwnClose);
  return o;
}

// A driver for the SQL layer whose one connection is the session opened
// here: each query is one request with typed values, its rows the driver's.
struct BenchSession {
  std::shared_ptr<corvantaConnection> pCon;
};
BenchSession g_session;

class BenchConn : public plat::SqlDriverConn {
 public:
  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> Prepare(std::string_view) override {
    return {nullptr, Error::New("not supported")};
  }
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const plat::Context&, std::string_view sQuery,
                                                                  std::span<plat::NamedValue>) override {
    corvantaConnection& con = *g_session.pCon;
    auto rows = std::make_shared<CorvantaRows>();
    rows->m_con = g_session.pCon;
    rows->m_sNativeSQL = std::string(sQuery);
    const uint32_t uMaxBody = con.m_params.M_uMaxMessageBodySize;
    rows->m_uRequestLimit = std::min(uMaxBody, con.m_config.M_uMaxRequestSizeInBytes);
    rows->m_uResponseLimit = std::min(uMaxBody, con.m_config.M_uMaxResponseSizeInBytes);
    rows->m_bWantBigRows = std::min(uMaxBody, con.m_config.M_uMaxAvailableBytesInResponseRow) > 64768;
    rows->m_bCorvantaValues = true;
    if (Error err = rows->executeSQLRequest(plat::Background(), {}, {})) return {nullptr, err};
    return {rows, Error()};
  }
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const plat::Context&, std::string_view,
                                                                   std::span<plat::NamedValue>) override {
    return {nullptr, Error::New("not supported")};
  }
  Error Close(const plat::CloseDeadline&) override { return Error(); }
};

class BenchDriver : public plat::SqlDriver {
 public:
  plat::Result<std::shared_ptr<plat::SqlDriverConn>> Open(std::string_view) override {
    return {std::make_shared<BenchConn>(), Error()};
  }
};

// One row as the binding layer handed rows out before: the column names,
// a copy of the row's values, each turned into a host value.
bool rowByCopy(plat::SqlRows& rows, plat::Bytes& ab) {
  auto [asColumns, errColumns] = rows.Columns();
  if (errColumns || !rows.Next()) return false;
  thread_local std::vector<plat::SqlValue> t_aScanned;
  thread_local std::vector<HostValue> t_aValues;
  if (rows.Scan(t_aScanned)) return false;
  t_aValues.resize(t_aScanned.size());
  for (size_t i = 0; i < t_aScanned.size(); ++i) {
    auto [v, err] = fromSqlValue(std::move(t_aScanned[i]));
    if (err) return false;
    t_aValues[i] = std::move(v);
  }
  serializeRow(ab, asColumns.size(), t_aValues, nullptr, false);
  for (HostValue& v : t_aValues) v = HostValue();
  return true;
}

// One row as the binding layer reads it now: in place.
bool rowInPlace(plat::SqlRows& rows, plat::Bytes& ab) {
  auto [nColumns, errColumns] = rows.ColumnCount();
  if (errColumns || !rows.Next()) return false;
  return !rows.ScanWith(
      [&](std::span<const plat::SqlValue> a) { serializeRow(ab, nColumns, a, nullptr, false); });
}

volatile uint64_t g_uSink;

__attribute__((noinline)) uint64_t fetchLoopLayer(plat::SqlRows& rows, bool bInPlace) {
  thread_local plat::Bytes t_ab;
  uint64_t nRows = 0;
  for (;;) {
    t_ab.clear();
    if (!(bInPlace ? rowInPlace(rows, t_ab) : rowByCopy(rows, t_ab))) break;
    // The row handed to the host in new C heap memory, which it frees.
    void* p = std::malloc(t_ab.size());
    std::memcpy(p, t_ab.data(), t_ab.size());
    g_uSink = static_cast<uint8_t*>(p)[0];
    std::free(p);
    ++nRows;
  }
  if (Error err = rows.Err()) {
    std::fprintf(stderr, "rows: %s\n", err.text().c_str());
    std::exit(1);
  }
  return nRows;
}

Outcome runLayer(plat::SqlConn& conn, const std::string& sQuery, bool bInPlace) {
  Outcome o;
  const uint64_t nAlloc0 = bench::allocations();
  const double dCpu0 = bench::cpuSeconds();
  const double dWall0 = bench::wallSeconds();
  auto [rows, err] = conn.QueryContext(plat::Background(), sQuery);
  if (err) {
    std::fprintf(stderr, "query: %s\n", err.text().c_str());
    std::exit(1);
  }
  o.nRows = fetchLoopLayer(*rows, bInPlace);
  (void)rows->Close(kOwnClose);
  o.dWall = bench::wallSeconds() - dWall0;
  o.dCpu = bench::cpuSeconds() - dCpu0;
  o.nAllocations = bench::allocations() - nAlloc0;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sAddress, sQuery, sForms = "host,typed,sqlplain,sqltyped,rowcopy,rowinplace";
  uint64_t nRows = 0;
  int nRuns = 3;
  bench::Args args(argc, argv,
                   "wire_fetch_bench --address HOST:PORT --query SQL --rows N [--runs K] "
                   "[--forms host,typed,sqlplain,sqltyped,rowcopy,rowinplace]");
  while (args.next()) {
    if (args.is("--address")) sAddress = args.text();
    else if (args.is("--query")) sQuery = args.text();
    else if (args.is("--rows")) nRows = args.whole<uint64_t>(0, 10000000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--forms"))
      sForms = args.choiceList({"host", "typed", "sqlplain", "sqltyped", "rowcopy", "rowinplace"});
    else args.unknown();
  }
  args.require("--address", !sAddress.empty());
  args.require("--query", !sQuery.empty());
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  auto dial = plat::dialTCP(plat::Background(), sAddress, std::chrono::seconds(10));
  if (dial.err) {
    std::fprintf(stderr, "connect: %s\n", dial.err.text().c_str());
    return 1;
  }
  con.m_socket = std::move(dial.value);
  assembleCorvantaDriver();
  Error err = configMessageHandshake(con, [&](plat::ByteView ab) {
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), ab, false, false);
    return plat::Result<plat::Bytes>{std::move(r.abReply), r.err};
  });
  if (err) {
    std::fprintf(stderr, "configuration: %s\n", err.text().c_str());
    return 1;
  }
  g_session = {pCon};
  if (Error err = plat::RegisterSqlDriver("bench-wire", std::make_shared<BenchDriver>())) {
    std::fprintf(stderr, "register: %s\n", err.text().c_str());
    return 1;
  }
  auto [db, errOpen] = plat::SqlOpen("bench-wire", "");
  auto [conn, errConn] = db->Conn(plat::Background());
  if (errOpen || errConn) {
    std::fprintf(stderr, "open: %s%s\n", errOpen.text().c_str(), errConn.text().c_str());
    return 1;
  }

  auto measure = [&](const std::string& sForm, auto slot, int nKind) {
    if (("," + sForms + ",").find("," + sForm + ",") == std::string::npos) return;
    bench::BestOf best;
    for (int r = 0; r < nRuns; ++r) {
      const Outcome o = nKind < 2 ? run<decltype(slot)>(pCon, sQuery, nKind == 1)
                                  : runLayer(*conn, sQuery, nKind == 3);
      bench::requireRows(o, nRows, "wire " + sForm);
      best.keep(o);
    }
    bench::reportPerRow("wire_" + sForm, best.o);
  };
  measure("host", HostValue(), 0);
  measure("typed", HostValue(), 1);
  measure("sqlplain", plat::SqlValue(), 0);
  measure("sqltyped", plat::SqlValue(), 1);
  measure("rowcopy", HostValue(), 2);
  measure("rowinplace", HostValue(), 3);
  (void)conn->Close(kOwnClose);
  (void)db->Close(kOwnClose);
  g_session = {};  // the session ends with main, as it did on its stack
  return 0;
}
