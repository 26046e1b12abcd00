// The driver as the library puts it together, in one place: every room's
// process-wide tables, then each seam a lower room declares filled with
// the work of the room above that does it (the CSV export of result sets,
// the bulk jobs, the CSV importer), then the driver registered with the
// generic SQL layer. The library's start-up calls it, and so does every
// test program that runs requests as the library does.
#pragma once

namespace corvantasql {

// Calling it again does nothing.
void assembleCorvantaDriver();

}  // namespace corvantasql
