// The library's start-up as the binding layer needs it: the driver's
// process-wide tables, the elicited uploads, the driver registered with the
// generic SQL layer under "corvanta", and last the two empty handle tables.
// Runs once per process: when the library is loaded, and every exported
// function calls it first, so a call that races the loader waits for the
// start-up to finish instead of finding half-made tables.
#pragma once

namespace corvantasql {

void startLibraryRuntime();

}  // namespace corvantasql
