// The library's start-up of the driver's process-wide tables, every
// room's in one place: each room defines its own tables and declares them
// in its header (session/startup.h lists them all and holds the session's);
// this room, which sees every room, builds them all at load.
#pragma once

#include "corvantasql/base/errors.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/session/startup.h"
#include "corvantasql/wire/tls_tables.h"

namespace corvantasql {

// Builds every table in order; the driver's assembly (assembly.h) calls it
// first, when the library is loaded, so that the exported functions find
// them ready. Calling it again does nothing.
void buildStartupTables();

}  // namespace corvantasql
