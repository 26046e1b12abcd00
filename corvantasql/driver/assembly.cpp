#include "corvantasql/driver/assembly.h"

#include <mutex>

#include "corvantasql/bulk/bulkfill_maker.h"
#include "corvantasql/bulk/csv_export.h"
#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/driver/startup.h"

namespace corvantasql {

void assembleCorvantaDriver() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    buildStartupTables();
    // Result sets of requests with corvanta_write_csv go into CSV files.
    installCSVExport();
    // Requests that ask for Bulkfill or Bulkdrain are run by the driver's jobs.
    installBulkJobs();
    // A CSV file of bound values is read by the driver's own importer.
    installCSVImporter();
    registerCorvantaDriver();
  });
}

}  // namespace corvantasql
