// The seams that the library's start-up fills and that the tests of the
// request path run through, filled before any test runs: a connection's
// SQL operations (driver/connection_sql.h) and the driver's own CSV
// importer (bulk/csv_importer.h). A test program does not run the
// library's start-up. The bulk jobs stay out: their tests install a maker
// of their own, or check what a request does without one.
#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/driver/connection_sql.h"

namespace {
const bool s_bInstalled = [] {
  corvantasql::installConnectionSql();
  corvantasql::installCSVImporter();
  return true;
}();
}  // namespace
