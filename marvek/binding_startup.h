// The library's start-up as the binding layer needs it: the driver as its
// room assembles it (corvantasql/driver/assembly.h), then the two empty
// handle tables.
// Runs once per process: when the library is loaded, and every exported
// function calls it first, so a call that races the loader waits for the
// start-up to finish instead of finding half-made tables.
#pragma once

namespace corvantasql {

void startLibraryRuntime();

}  // namespace corvantasql
