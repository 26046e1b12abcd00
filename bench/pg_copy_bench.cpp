// The peer of the Bulkfill load: a libpq client loading the Bulkfill
// bench's rows (an INTEGER i and the VARCHAR "row i", i from 1) into a
// local PostgreSQL server with COPY ... FROM STDIN in text format, each row
// formatted into a reused 64 KB buffer that goes out with one
// PQputCopyData when full. Reports the client's CPU time per row
// (getrusage of this process; the server is another one) from the COPY to
// its result, best of K runs.
//
//   pg_copy_bench --conninfo "host=127.0.0.1 port=N dbname=postgres" [--rows N] [--runs K]
//
// Prints "RESULT pg_copy_cpu_ns_per_row" and "pg_copy_wall_ns_per_row".
#include "bench/bench_common.h"
#include "bench/pg_common.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 65536;

__attribute__((noinline)) uint64_t copyRows(PGconn* conn, size_t nRows) {
  PGresult* res = PQexec(conn, "COPY bench_copy FROM STDIN");
  if (PQresultStatus(res) != PGRES_COPY_IN) bench::pgFail(conn, "COPY");
  PQclear(res);
  std::vector<char> ab(kChunk);
  size_t n = 0;
  for (size_t i = 1; i <= nRows; ++i) {
    if (kChunk - n < 64) {
      if (PQputCopyData(conn, ab.data(), int(n)) != 1) bench::pgFail(conn, "PQputCopyData");
      n = 0;
    }
    char* p = ab.data() + n;
    p = std::to_chars(p, p + 16, int32_t(i)).ptr;
    std::memcpy(p, "\trow ", 5);
    p = std::to_chars(p + 5, p + 32, i).ptr;
    *p++ = '\n';
    n = size_t(p - ab.data());
  }
  if (n != 0 && PQputCopyData(conn, ab.data(), int(n)) != 1) bench::pgFail(conn, "PQputCopyData");
  if (PQputCopyEnd(conn, nullptr) != 1) bench::pgFail(conn, "PQputCopyEnd");
  uint64_t nDone = 0;
  while ((res = PQgetResult(conn)) != nullptr) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK) bench::pgFail(conn, "COPY result");
    nDone = std::strtoull(PQcmdTuples(res), nullptr, 10);
    PQclear(res);
  }
  return nDone;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::pgRowsArgs args = bench::parsePgRowsArgs(argc, argv, "pg_copy_bench", 200000);
  const std::string& sConninfo = args.sConninfo;
  const size_t nRows = args.nRows;
  const int nRuns = args.nRuns;
  PGconn* conn = PQconnectdb(sConninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) bench::pgFail(conn, "connect");
  bench::pgExec(conn, "CREATE TEMP TABLE bench_copy (k INTEGER, v VARCHAR(20))");
  bench::BestOf best;
  for (int r = 0; r < nRuns; ++r) {
    bench::pgExec(conn, "TRUNCATE bench_copy");
    best.keep(bench::measure([&] { return copyRows(conn, nRows); }));
    bench::requireRows(best.o, nRows, "pg copy");
  }
  const double n = double(nRows);
  bench::result("pg_copy_cpu_ns_per_row", best.o.dCpu * 1e9 / n);
  bench::result("pg_copy_wall_ns_per_row", best.o.dWall * 1e9 / n);
  PQfinish(conn);
  return 0;
}
