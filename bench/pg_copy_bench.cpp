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

#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(PGconn* conn, const char* sWhat) {
  std::fprintf(stderr, "%s: %s\n", sWhat, conn ? PQerrorMessage(conn) : "");
  std::exit(1);
}

void exec(PGconn* conn, const char* sSQL) {
  PGresult* res = PQexec(conn, sSQL);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) fail(conn, sSQL);
  PQclear(res);
}

constexpr size_t kChunk = 65536;

__attribute__((noinline)) uint64_t copyRows(PGconn* conn, size_t nRows) {
  PGresult* res = PQexec(conn, "COPY bench_copy FROM STDIN");
  if (PQresultStatus(res) != PGRES_COPY_IN) fail(conn, "COPY");
  PQclear(res);
  std::vector<char> ab(kChunk);
  size_t n = 0;
  for (size_t i = 1; i <= nRows; ++i) {
    if (kChunk - n < 64) {
      if (PQputCopyData(conn, ab.data(), int(n)) != 1) fail(conn, "PQputCopyData");
      n = 0;
    }
    char* p = ab.data() + n;
    p = std::to_chars(p, p + 16, int32_t(i)).ptr;
    std::memcpy(p, "\trow ", 5);
    p = std::to_chars(p + 5, p + 32, i).ptr;
    *p++ = '\n';
    n = size_t(p - ab.data());
  }
  if (n != 0 && PQputCopyData(conn, ab.data(), int(n)) != 1) fail(conn, "PQputCopyData");
  if (PQputCopyEnd(conn, nullptr) != 1) fail(conn, "PQputCopyEnd");
  uint64_t nDone = 0;
  while ((res = PQgetResult(conn)) != nullptr) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK) fail(conn, "COPY result");
    nDone = std::strtoull(PQcmdTuples(res), nullptr, 10);
    PQclear(res);
  }
  return nDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sConninfo;
  size_t nRows = 200000;
  int nRuns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string s = argv[i];
    if (s == "--conninfo") sConninfo = argv[i + 1];
    else if (s == "--rows") nRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (s == "--runs") nRuns = std::atoi(argv[i + 1]);
  }
  if (sConninfo.empty() || nRuns < 1) {
    std::fprintf(stderr, "usage: pg_copy_bench --conninfo STRING [--rows N] [--runs K]\n");
    return 2;
  }
  PGconn* conn = PQconnectdb(sConninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) fail(conn, "connect");
  exec(conn, "CREATE TEMP TABLE bench_copy (k INTEGER, v VARCHAR(20))");
  bench::BestOf best;
  for (int r = 0; r < nRuns; ++r) {
    exec(conn, "TRUNCATE bench_copy");
    best.keep(bench::measure([&] { return copyRows(conn, nRows); }));
    bench::requireRows(best.o, nRows, "pg copy");
  }
  const double n = double(nRows);
  bench::result("pg_copy_cpu_ns_per_row", best.o.dCpu * 1e9 / n);
  bench::result("pg_copy_wall_ns_per_row", best.o.dWall * 1e9 / n);
  PQfinish(conn);
  return 0;
}
