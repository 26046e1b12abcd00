// What the libpq peers of the benches share: the way out on a failed
// call, a statement that returns no rows, and the command line of the
// peers that take a connection text, a row count and a run count.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// "--conninfo STRING [--rows N] [--runs K]"; prints the usage line and
// exits 2 when the connection text is missing.
inline pgRowsArgs parsePgRowsArgs(int argc, char** argv, const char* pszProgram, size_t nDefaultRows) {
  pgRowsArgs a{std::string(), nDefaultRows};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string s = argv[i];
    if (s == "--conninfo") a.sConninfo = argv[i + 1];
    else if (s == "--rows") a.nRows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (s == "--runs") a.nRuns = std::atoi(argv[i + 1]);
  }
  if (a.sConninfo.empty() || a.nRuns < 1) {
    std::fprintf(stderr, "usage: %s --conninfo STRING [--rows N] [--runs K]\n", pszProgram);
    std::exit(2);
  }
  return a;
}

}  // namespace bench
