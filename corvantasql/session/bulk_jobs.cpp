/*
 * Ends a session's bulk jobs and keeps the process-wide pointer to their maker. A load is rolled
 * back before its job closes; exports end side by side under one deadline, and an exception from
 * one becomes that job's error entry.
 */
#include "corvantasql/session/bulk_jobs.h"

#include <atomic>
#include <exception>
#include <functional>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/side_by_side.h"
#include "corvantasql/session/connection.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {
std::atomic<bulkJobMaker*> g_pBulkJobMaker{nullptr};
}  // namespace

plat::Error bulkfillManager::closeBulkfillBy(const plat::CloseDeadline& by) {
  plat::Error err;
  if (bulkfilling()) err = rollbackBulkfill(plat::Background());
  // Runs even when the rollback failed, so the job's sessions are still closed; err is empty when
  // no load was running.
  return chainErrorsPlain(err, closeBulkfill(by));
}

std::vector<plat::Error> endBulkdrainsBy(corvantaConnection& con, std::span<bulkdrainManager* const> aJobs,
                                         const plat::CloseDeadline& by) {
  // Sized up front: each task holds a reference to its own element, so the vector must not grow
  // afterwards.
  std::vector<plat::Error> aErrors(aJobs.size());
  std::vector<std::function<void()>> aEnds;
  aEnds.reserve(aJobs.size());
  for (size_t i = 0; i < aJobs.size(); ++i) {
    aEnds.emplace_back([&con, &err = aErrors[i], pDrain = aJobs[i], &by] {
      try {
        err = pDrain->closeBulkdrainBy(by);
      } catch (const std::exception& e) {
        // A job's own close ends its sessions however it is left; this is
        // a job of another make's (a test's). The words need memory that
        // may be what failed.
        try {
          err = con.makeDriverError(plat::Error(), "A Bulkdrain job could not be ended: %v", e.what());
        } catch (...) {
          // The current exception here is the one thrown while building the message, not e.
          err = plat::errorOfCurrentException("The end of a Bulkdrain job");
        }
      } catch (...) {
        err = plat::errorOfCurrentException("The end of a Bulkdrain job");
      }
    });
  }
  runSideBySide(aEnds);
  return aErrors;
}

bulkJobMaker* getBulkJobMaker() { return g_pBulkJobMaker.load(std::memory_order_acquire); }
// The release half publishes the new maker's contents to the acquire load in getBulkJobMaker.
bulkJobMaker* setBulkJobMaker(bulkJobMaker* p) { return g_pBulkJobMaker.exchange(p, std::memory_order_acq_rel); }

}  // namespace corvantasql
