// The driver's rows-handle registry: through it the binding layer finds the
// rows object of a request it submitted with a rows handle. The one table
// is the start-up table g_mapRowsHandles under g_mutexRowsHandles; these are
// its only operations. Each takes the lock for the map operation alone and
// calls nothing while holding it. A registered rows object stays alive while
// the registry or anyone who looked it up holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvantasql {

class CorvantaRows;

// Registers the rows object under its m_uRowsHandle. A handle of 0 is not
// registered. A handle that already names another live rows object is
// refused (false, the registry unchanged): a request text can name any
// handle, and it must not take over another request's entry. Registering
// the same object again is a no-op that succeeds.
bool registerCorvantaRows(const std::shared_ptr<CorvantaRows>& rows);

// Removes the entry of the rows object's handle when that entry is this
// object; an entry that another rows object holds stays. Called by the
// rows' Close and for a request that failed after it registered.
void unregisterCorvantaRows(const CorvantaRows& rows);

// The rows object registered under the handle, or null for an unknown or
// already closed handle. Writes TRACE lines when uLog has the TRACE bit.
std::shared_ptr<CorvantaRows> CorvantaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle);

// ---- Test introspection ----
// Read by tests to prove that closed and failed requests leave no entry
// behind; the library never calls it. It counts the map under its lock and
// keeps no counter of its own, so registering costs nothing more.

// Entries now in the registry.
size_t registeredRowsCount();

}  // namespace corvantasql
