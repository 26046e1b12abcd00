#include "corvantasql/session/bulk_jobs.h"

#include <atomic>

#include "corvantasql/base/errors.h"

namespace corvantasql {

namespace {
std::atomic<bulkJobMaker*> g_pBulkJobMaker{nullptr};
}  // namespace

plat::Error bulkfillManager::closeBulkfillBy(plat::MonoTime tDeadline) {
  (void)tDeadline;
  plat::Error err;
  if (bulkfilling()) err = rollbackBulkfill(plat::Background());
  return chainErrorsPlain(err, closeBulkfill());
}

bulkJobMaker* getBulkJobMaker() { return g_pBulkJobMaker.load(std::memory_order_acquire); }
bulkJobMaker* setBulkJobMaker(bulkJobMaker* p) { return g_pBulkJobMaker.exchange(p, std::memory_order_acq_rel); }

}  // namespace corvantasql
