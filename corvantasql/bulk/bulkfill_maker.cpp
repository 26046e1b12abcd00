/*
 * Routes requests for new Bulkfill and Bulkdrain jobs to their manager classes: each override
 * passes rows and context to a static make and returns its result, failures included.
 */
#include "corvantasql/bulk/bulkfill_maker.h"

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/bulk/bulkdrain_job.h"
#include "corvantasql/bulk/bulkfill_job.h"

namespace corvantasql {

namespace {

class driverBulkJobMaker : public bulkJobMaker {
 public:
  plat::Result<std::shared_ptr<bulkfillManager>> newBulkfillManager(const std::shared_ptr<CorvantaRows>& rows,
                                                                   const plat::Context& ctx) override {
    return bulkfillManagerBase::make(rows, ctx);
  }
  plat::Result<std::shared_ptr<bulkdrainManager>> newBulkdrainManager(const std::shared_ptr<CorvantaRows>& rows,
                                                                     const plat::Context& ctx) override {
    return bulkdrainManagerBase::make(rows, ctx);
  }
};

}  // namespace

// The registered pointer refers to a function-local static, so it stays valid after return; a
// repeated call registers the same object.
void installBulkJobs() {
  static driverBulkJobMaker s_maker;  // no state: nothing to end at exit
  setBulkJobMaker(&s_maker);
}

}  // namespace corvantasql
