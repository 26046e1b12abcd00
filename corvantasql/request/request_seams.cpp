/*
 * Keeps one process-wide atomic pointer that decides which uploads object a request gets: null,
 * its initial value, selects the driver's own, and each swap returns the pointer it replaced.
 */
#include "corvantasql/request/request_seams.h"

#include <atomic>

#include "corvantasql/request/elicit_upload.h"

namespace corvantasql {

namespace {
std::atomic<elicitedUploads*> g_pElicitedUploadsTestHook{nullptr};
}  // namespace

elicitedUploads& elicitedUploadsInUse() {
  elicitedUploads* p = g_pElicitedUploadsTestHook.load(std::memory_order_acquire);
  return p ? *p : driverElicitedUploads();
}

elicitedUploads* setElicitedUploadsTestHook(elicitedUploads* p) {
  return g_pElicitedUploadsTestHook.exchange(p, std::memory_order_acq_rel);
}

}  // namespace corvantasql
