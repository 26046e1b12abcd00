// The library's start-up as the binding layer needs it: the driver's
// process-wide tables, the seams that lower rooms reach higher ones through
// (the elicited uploads, the CSV export, the bulk jobs, the driver's own CSV
// importer), the driver registered with the generic SQL layer under
// "corvanta" with the connection's SQL operations, and last the two empty
// handle tables.
// Runs once per process: when the library is loaded, and every exported
// function calls it first, so a call that races the loader waits for the
// start-up to finish instead of finding half-made tables.
#pragma once

namespace corvantasql {

void startLibraryRuntime();

}  // namespace corvantasql
