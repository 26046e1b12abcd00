// The session's process-wide tables and those of the rooms above it that
// have no room of their own: compiled patterns, lookup maps, empty
// registries and constants. Each is built once, on first use or when the
// library is loaded (buildStartupTables, driver/startup.h, builds every
// room's), safely under concurrent first calls, and lives as long as the
// process. The read-only ones are read without locks; the three that
// change later (the CRL cache, the host-name rotation map and the
// rows-handle registry) each have their own lock. The run-time description
// G_sRuntime is constant data (version.h), and the host value types are
// constants too (host_types.h). A table of a lower room is defined in that
// room and declared in its header, included here (the text helpers'
// tables, the CRL cache, the host-name patterns).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <gmpxx.h>
#include <re2/re2.h>

#include "corvantasql/base/text_tables.h"
#include "corvantasql/wire/crl_cache.h"
#include "corvantasql/wire/host_name_patterns.h"
#include "corvantasql/value/host_types.h"

namespace corvantasql {

class CorvantaRows;

// The "host" parameter text -> the rotation index of its communication
// processor names used by the last discovery. Use under the mutex.
std::map<std::string, int>& g_mapHostNameRotations();
std::mutex& g_mutexHostNameRotations();

// An INSERT statement whose VALUES list holds only parameter markers, the
// kind a Bulkfill job can load; searched anywhere in the text.
const RE2& regexBulkfillInsertValuesStatement();

// The driver's rows-handle registry: rows handle -> the rows object of the
// request, which stays alive while the registry or anyone else holds it.
// Insert and delete under the exclusive lock, look up under the shared lock
// (corvantasql/result/rows_registry.h does both).
std::unordered_map<uint64_t, std::shared_ptr<CorvantaRows>>& g_mapRowsHandles();
std::shared_mutex& g_mutexRowsHandles();

// "\s+": a run of white space.
const RE2& reWhiteSpace();

const mpz_class& BIG_ONE();
const mpz_class& BIG_TEN();

}  // namespace corvantasql
