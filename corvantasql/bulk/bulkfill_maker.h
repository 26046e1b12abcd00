// The maker of the driver's bulk jobs: Bulkfill and Bulkdrain jobs and the
// CSV importer.
#pragma once

namespace corvantasql {

// Installs the maker for the process (bulk_jobs.h); called once when the
// library starts.
void installBulkJobs();

}  // namespace corvantasql
