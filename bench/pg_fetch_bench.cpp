// The peer's figure: the same rows fetched from a local PostgreSQL server
// by a small libpq client, in single-row mode (one result per row) and in
// chunks (a cursor read with FETCH FORWARD n), reporting the client's CPU
// time and heap allocations per row. Each value is handed on as a host
// would receive it: its bytes appended, with a tag and a length, to one
// row buffer reused from row to row, and the row then walked element by
// element as the fetch bench walks ours; nothing is converted.
//
//   pg_fetch_bench --conninfo "host=127.0.0.1 port=N dbname=postgres"
//                  --query SQL --rows N [--runs K] [--chunk N] [--mode single|chunked|both]
//
// Prints "RESULT pg_<mode>_cpu_ns_per_row", "..._allocs_per_row" and
// "..._wall_ns_per_row" lines (best of K runs).
#define CVT_BENCH_COUNT_MALLOC
#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "bench/pg_common.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::Outcome;

// One row's values appended to the reused buffer: tag, 8-byte length, bytes.
inline void handOn(const PGresult* res, int iRow, int nColumns, std::vector<char>& ab) {
  ab.clear();
  for (int c = 0; c < nColumns; ++c) {
    if (PQgetisnull(res, iRow, c)) {
      ab.push_back('N');
      continue;
    }
    const int n = PQgetlength(res, iRow, c);
    const char* p = PQgetvalue(res, iRow, c);
    const size_t nOld = ab.size();
    ab.resize(nOld + 9 + size_t(n));
    ab[nOld] = 'S';
    uint64_t u = uint64_t(n);
    std::memcpy(&ab[nOld + 1], &u, 8);
    std::memcpy(&ab[nOld + 9], p, size_t(n));
  }
  ab.push_back('Z');
}

// The host's walk of the row it received, the same one the fetch bench
// makes over our rows, so that both sides do the same work.
inline void walkRow(const std::vector<char>& ab, int nColumns) {
  const uint8_t* q = reinterpret_cast<const uint8_t*>(ab.data());
  if (bench::rowElements(q, q + ab.size(), true) != nColumns || q != reinterpret_cast<const uint8_t*>(ab.data()) + ab.size()) {
    std::fprintf(stderr, "row is not whole\n");
    std::exit(1);
  }
}

volatile uint64_t g_uSink;

// The measured loops are functions of their own, so that a callgrind run can
// collect them alone (--toggle-collect).
__attribute__((noinline)) uint64_t fetchSingleRows(PGconn* conn, const std::string& sQuery) {
  if (!PQsendQuery(conn, sQuery.c_str())) bench::pgFail(conn, "PQsendQuery");
  if (!PQsetSingleRowMode(conn)) bench::pgFail(conn, "PQsetSingleRowMode");
  std::vector<char> ab;
  ab.reserve(4096);
  uint64_t nRows = 0, uSum = 0;
  while (PGresult* res = PQgetResult(conn)) {
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_SINGLE_TUPLE) {
      handOn(res, 0, PQnfields(res), ab);
      walkRow(ab, PQnfields(res));
      uSum += ab.size();
      ++nRows;
    } else if (st != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "query: %s\n", PQresultErrorMessage(res));
      std::exit(1);
    }
    PQclear(res);
  }
  g_uSink = uSum;
  return nRows;
}

__attribute__((noinline)) uint64_t fetchChunks(PGconn* conn, const std::string& sQuery, int nChunk) {
  auto exec = [&](const std::string& s) {
    PGresult* res = PQexec(conn, s.c_str());
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s: %s\n", s.c_str(), PQresultErrorMessage(res));
      std::exit(1);
    }
    return res;
  };
  PQclear(exec("BEGIN"));
  PQclear(exec("DECLARE bench_cursor NO SCROLL CURSOR FOR " + sQuery));
  const std::string sFetch = "FETCH FORWARD " + std::to_string(nChunk) + " FROM bench_cursor";
  std::vector<char> ab;
  ab.reserve(4096);
  uint64_t nRows = 0, uSum = 0;
  for (;;) {
    PGresult* res = exec(sFetch);
    const int nTuples = PQntuples(res);
    const int nColumns = PQnfields(res);
    for (int r = 0; r < nTuples; ++r) {
      handOn(res, r, nColumns, ab);
      walkRow(ab, nColumns);
      uSum += ab.size();
    }
    nRows += uint64_t(nTuples);
    PQclear(res);
    if (nTuples < nChunk) break;
  }
  PQclear(exec("CLOSE bench_cursor"));
  PQclear(exec("COMMIT"));
  g_uSink = uSum;
  return nRows;
}

void report(const std::string& sMode, const std::vector<Outcome>& a, uint64_t nWant) {
  bench::BestOf best;
  for (const Outcome& o : a) {
    bench::requireRows(o, nWant, "pg " + sMode);
    best.keep(o);
  }
  bench::reportPerRow("pg_" + sMode, best.o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sConninfo, sQuery, sMode = "both";
  uint64_t nRows = 0;
  int nRuns = 3, nChunk = 10000;
  bench::Args args(argc, argv,
                   "pg_fetch_bench --conninfo C --query SQL --rows N [--runs K] [--chunk N] "
                   "[--mode single|chunked|both]");
  while (args.next()) {
    if (args.is("--conninfo")) sConninfo = args.text();
    else if (args.is("--query")) sQuery = args.text();
    else if (args.is("--rows")) nRows = args.whole<uint64_t>(0, 10000000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--chunk")) nChunk = args.whole(1, 100000000);
    else if (args.is("--mode")) sMode = args.choice({"single", "chunked", "both"});
    else args.unknown();
  }
  args.require("--conninfo", !sConninfo.empty());
  args.require("--query", !sQuery.empty());
  PGconn* conn = PQconnectdb(sConninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) bench::pgFail(conn, "connect");
  if (sMode == "single" || sMode == "both") {
    std::vector<Outcome> a;
    for (int r = 0; r < nRuns; ++r) a.push_back(bench::measure([&] { return fetchSingleRows(conn, sQuery); }));
    report("single", a, nRows);
  }
  if (sMode == "chunked" || sMode == "both") {
    std::vector<Outcome> a;
    for (int r = 0; r < nRuns; ++r) a.push_back(bench::measure([&] { return fetchChunks(conn, sQuery, nChunk); }));
    report("chunked", a, nRows);
  }
  PQfinish(conn);
  return 0;
}
