/*
 * Forwards a rows object's parcel and row reads to the implementation that one atomic pointer
 * holds at the time of the call.
 */
#include "corvantasql/row_fetch_seam.h"

#include <atomic>

#include "corvantasql/rows.h"

namespace corvantasql {

namespace {
std::atomic<rowFetch*> g_pRowFetch{nullptr};
}

rowFetch* getRowFetch() { return g_pRowFetch.load(std::memory_order_acquire); }

rowFetch* setRowFetch(rowFetch* pRowFetch) { return g_pRowFetch.exchange(pRowFetch, std::memory_order_acq_rel); }

Error CorvantaRows::fetchNextParcel() {
  rowFetch* p = getRowFetch();
  if (p == nullptr) return con().makeDriverError(Error(), "Reading further response parcels is not available");
  return p->fetchNextParcel(*this);
}

Error CorvantaRows::Next(std::span<HostValue> dest) {
  // Loaded once, so the null test and the call use the same pointer even if setRowFetch runs in
  // between.
  rowFetch* p = getRowFetch();
  if (p == nullptr) return con().makeDriverError(Error(), "Reading rows is not available");
  return p->Next(*this, dest);
}

}  // namespace corvantasql
