#include "marvek/binding_startup.h"

#include <mutex>

#include "corvantasql/driver.h"
#include "corvantasql/elicit_upload.h"
#include "corvantasql/startup.h"
#include "marvek/handles.h"

namespace corvantasql {

void startLibraryRuntime() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    buildStartupTables();
    // The database's requests for deferred values and client files during a
    // request are served by the elicited uploads.
    installElicitedUploads();
    registerCorvantaDriver();
    (void)g_connHandles();
    (void)g_rowsHandles();
  });
}

}  // namespace corvantasql
