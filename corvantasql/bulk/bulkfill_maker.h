// The maker of the driver's bulk jobs: Bulkfill and Bulkdrain jobs.
#pragma once

namespace corvantasql {

// Installs the maker for the process (session/bulk_jobs.h); the driver's
// assembly calls it (driver/assembly.h).
void installBulkJobs();

}  // namespace corvantasql
