#include "corvantasql/session/bulk_jobs.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<bulkJobMaker*> g_pBulkJobMaker{nullptr};
}  // namespace

bulkJobMaker* getBulkJobMaker() { return g_pBulkJobMaker.load(std::memory_order_acquire); }
bulkJobMaker* setBulkJobMaker(bulkJobMaker* p) { return g_pBulkJobMaker.exchange(p, std::memory_order_acq_rel); }

}  // namespace corvantasql
