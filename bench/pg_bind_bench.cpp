// The peer of the bind figure: a libpq client sending the bind bench's
// 100,000 rows (the same ten columns and values) to a local PostgreSQL
// server as one prepared INSERT per row in pipeline mode (syncs every
// 1,000 rows), parameters as
// text, as a host that holds its values as strings does. Reports the
// client's CPU time per row (getrusage of this process; the server is
// another one) from the first send to the last result, best of K runs.
// The parameter texts are made before the clock starts, as the bind
// bench's value stream is.
//
//   pg_bind_bench --conninfo "host=127.0.0.1 port=N dbname=postgres" [--rows N] [--runs K]
//
// Prints "RESULT pg_bind_cpu_ns_per_row" and "pg_bind_wall_ns_per_row" (best
// of all runs), "pg_bind_first_cpu_ns_per_row" (the first run of the
// process) and "pg_bind_warm_cpu_ns_per_row" (the best of the later ones).
#include "bench/bench_common.h"
#include "bench/pg_common.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string rpad(std::string s, size_t n, std::string_view sFill) {
  if (s.size() >= n) return s.substr(0, n);
  while (s.size() < n) s += sFill.substr(0, n - s.size());
  return s;
}

constexpr int kColumns = 10;

// The rows' parameter texts; an empty optional is a NULL.
struct Row {
  std::string as[kColumns];
  bool abNull[kColumns] = {};
};

std::vector<Row> makeRows(size_t nRows) {
  std::vector<Row> a(nRows);
  char ac[64];
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    Row& r = a[k];
    r.as[0] = std::to_string(int32_t(i));
    r.as[1] = std::to_string(i * 1000003);
    if (i % 11 == 5) {
      r.abNull[2] = true;
    } else {
      std::snprintf(ac, sizeof ac, "%lld.%02lld", (long long)(i * 7 / 100), (long long)(i * 7 % 100));
      r.as[2] = ac;
    }
    if (i % 7 == 3) {
      r.abNull[3] = true;
    } else {
      std::snprintf(ac, sizeof ac, "%.17g", double(i) / 3);
      r.as[3] = ac;
    }
    r.as[4] = "name-" + std::to_string(i);
    r.as[5] = rpad("row " + std::to_string(i) + " ", size_t(8 + i * 37 % 80), "abcdefgh");
    const int nDay = int(i % 9000);
    std::snprintf(ac, sizeof ac, "%04d-%02d-%02d", 2000 + nDay / 360, 1 + nDay / 30 % 12, 1 + nDay % 28);
    r.as[6] = ac;
    const int64_t nMs = i * 1001;
    std::snprintf(ac, sizeof ac, "2020-%02d-%02d %02d:%02d:%02d.%06d", int(1 + nMs / 86400000 / 28 % 12),
                  int(1 + nMs / 86400000 % 28), int(nMs / 3600000 % 24), int(nMs / 60000 % 60), int(nMs / 1000 % 60),
                  int(nMs % 1000 * 1000));
    r.as[7] = ac;
    r.as[8] = std::to_string(int32_t(i % 30000));
    if (i % 3 == 0) r.abNull[9] = true;
    else r.as[9] = "tag" + std::to_string(i % 1000);
  }
  return a;
}

// The measured loop: the rows sent in pipelines of kPipeline queries, each
// ended by a sync and its results read before the next is sent (a pipeline
// of all the rows at once could fill both sockets' buffers and stall).
constexpr size_t kPipeline = 1000;

__attribute__((noinline)) uint64_t sendRows(PGconn* conn, const std::vector<Row>& aRows) {
  if (!PQenterPipelineMode(conn)) bench::pgFail(conn, "PQenterPipelineMode");
  const char* apc[kColumns];
  uint64_t nDone = 0;
  for (size_t i = 0; i < aRows.size(); i += kPipeline) {
    const size_t iEnd = std::min(aRows.size(), i + kPipeline);
    for (size_t k = i; k < iEnd; ++k) {
      const Row& r = aRows[k];
      for (int c = 0; c < kColumns; ++c) apc[c] = r.abNull[c] ? nullptr : r.as[c].c_str();
      if (!PQsendQueryPrepared(conn, "bench_insert", kColumns, apc, nullptr, nullptr, 0))
        bench::pgFail(conn, "PQsendQueryPrepared");
    }
    if (!PQpipelineSync(conn)) bench::pgFail(conn, "PQpipelineSync");
    for (;;) {
      PGresult* res = PQgetResult(conn);
      if (res == nullptr) continue;  // the end of one query's results
      const ExecStatusType st = PQresultStatus(res);
      PQclear(res);
      if (st == PGRES_PIPELINE_SYNC) break;
      if (st != PGRES_COMMAND_OK) bench::pgFail(conn, "INSERT");
      ++nDone;
    }
  }
  if (!PQexitPipelineMode(conn)) bench::pgFail(conn, "PQexitPipelineMode");
  return nDone;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::pgRowsArgs args = bench::parsePgRowsArgs(argc, argv, "pg_bind_bench", 100000);
  const std::string& sConninfo = args.sConninfo;
  const size_t nRows = args.nRows;
  const int nRuns = args.nRuns;
  PGconn* conn = PQconnectdb(sConninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) bench::pgFail(conn, "connect");
  bench::pgExec(conn,
       "CREATE TEMP TABLE bench_bind (id INTEGER, big BIGINT, amount DECIMAL(12,2), ratio FLOAT, name VARCHAR(64), "
       "note VARCHAR(120), day DATE, ts TIMESTAMP(6), small SMALLINT, tag VARCHAR(20))");
  PGresult* res = PQprepare(conn, "bench_insert", "INSERT INTO bench_bind VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                            0, nullptr);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) bench::pgFail(conn, "PQprepare");
  PQclear(res);
  const std::vector<Row> aRows = makeRows(nRows);

  // The first batch of the process apart: its memory is fresh, as a
  // host's first batch finds it.
  bench::BestOf best, warm;
  bench::Outcome first;
  for (int r = 0; r < nRuns; ++r) {
    bench::pgExec(conn, "TRUNCATE bench_bind");
    const bench::Outcome o = bench::measure([&] { return sendRows(conn, aRows); });
    bench::requireRows(o, nRows, "pg bind");
    best.keep(o);
    if (r == 0) first = o;
    else warm.keep(o);
  }
  const double n = double(nRows);
  bench::result("pg_bind_cpu_ns_per_row", best.o.dCpu * 1e9 / n);
  bench::result("pg_bind_wall_ns_per_row", best.o.dWall * 1e9 / n);
  bench::result("pg_bind_first_cpu_ns_per_row", first.dCpu * 1e9 / n);
  if (warm.bAny) bench::result("pg_bind_warm_cpu_ns_per_row", warm.o.dCpu * 1e9 / n);
  PQfinish(conn);
  return 0;
}
