#include "marvek/binding_startup.h"

#include <atomic>
#include <mutex>

#include "corvantasql/bulk/bulkfill_maker.h"
#include "corvantasql/bulk/csv_export.h"
#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/driver/startup.h"
#include "corvantasql/request/elicit_upload.h"
#include "marvek/handles.h"

namespace corvantasql {

void startLibraryRuntime() {
  // Every exported call comes here first: once started, one load answers,
  // without the once-call's own bookkeeping on each call.
  static std::atomic<bool> s_bStarted{false};
  if (s_bStarted.load(std::memory_order_acquire)) return;
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    buildStartupTables();
    // The database's requests for deferred values and client files during a
    // request are served by the elicited uploads.
    installElicitedUploads();
    // Result sets of requests with corvanta_write_csv go into CSV files.
    installCSVExport();
    // Requests that ask for Bulkfill or Bulkdrain are run by the driver's jobs.
    installBulkJobs();
    // A CSV file of bound values that no job opens is read by the driver's
    // own importer.
    installCSVImporter();
    registerCorvantaDriver();
    (void)g_connHandles();
    (void)g_rowsHandles();
  });
  s_bStarted.store(true, std::memory_order_release);
}

}  // namespace corvantasql
