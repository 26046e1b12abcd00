// What the libpq peers of the benches share: the way out on a failed
// call, a statement that returns no rows, and the command line of the
// peers that take a connection text, a row count and a run count.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_args.h"

namespace bench {

[[noreturn]] inline void pgFail(PGconn* conn, const char* sWhat) {
  std::fprintf(stderr, "%s: %s\n", sWhat, conn ? PQerrorMessage(conn) : "");
  std::exit(1);
}

inline void pgExec(PGconn* conn, const char* sSQL) {
  PGresult* res = PQexec(conn, sSQL);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) pgFail(conn, sSQL);
  PQclear(res);
}

struct pgRowsArgs {
  std::string sConninfo;
  size_t nRows;
  int nRuns = 3;
};

// "--conninfo STRING [--rows N] [--runs K]", read as every bench reads its
// command line (bench_args.h).
inline pgRowsArgs parsePgRowsArgs(int argc, char** argv, const char* pszProgram, size_t nDefaultRows) {
  pgRowsArgs a{std::string(), nDefaultRows};
  const std::string sUsage = std::string(pszProgram) + " --conninfo STRING [--rows N] [--runs K]";
  Args args(argc, argv, sUsage.c_str());
  while (args.next()) {
    if (args.is("--conninfo")) a.sConninfo = args.text();
    else if (args.is("--rows")) a.nRows = args.whole<size_t>(1, 1000000000);
    else if (args.is("--runs")) a.nRuns = args.whole(1, 1000000);
    else args.unknown();
  }
  args.require("--conninfo", !a.sConninfo.empty());
  return a;
}

}  // namespace bench
