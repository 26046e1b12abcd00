// The database's error and warning codes that the driver acts on, each named
// once: what the database means by it, and what the driver then does. Any
// other code is only passed on to the host in its error text.
#pragma once

#include <array>
#include <cstdint>

namespace corvantasql {

// Errors that say no data follows: read as a warning, not an error, and the statement has no rows.
inline constexpr uint16_t kDbErrorNoDataA = 3514;
inline constexpr uint16_t kDbErrorNoDataB = 3747;
// The request was aborted: an Abort's reply with it reports the canceled or timed-out context.
inline constexpr uint16_t kDbErrorRequestAborted = 3110;
// A lock was not granted in time: Bulkfill's DDL on its error tables is tried again, up to five times.
inline constexpr uint16_t kDbErrorLockTimeout = 2631;
// The table is held by an unfinished load: Bulkfill ends it if this session began it, else refuses.
inline constexpr uint16_t kDbErrorTableHeldByLoad = 2652;
// The table or view does not exist: a Bulkfill DROP of an error table that meets it counts as done.
inline constexpr uint16_t kDbErrorTableMissing = 3807;
// An export session without spool has no further block: that session is finished, the others go on.
inline constexpr uint16_t kDbErrorNoMoreBlocks = 9112;
// Warnings for a request that did not do what was asked: the request fails with them as errors.
inline constexpr std::array<uint16_t, 3> kDbWarningsThatAreErrors = {5526, 5603, 7980};

}  // namespace corvantasql
