// The shared library's load-time start-up: the process-wide tables are
// built as soon as a host loads the library, before any exported call, and
// the driver is registered with the generic SQL layer.
#include "corvantasql/driver.h"
#include "corvantasql/elicit_upload.h"
#include "corvantasql/startup.h"

namespace {

// Runs while the library is being loaded, before the loader hands it to
// the host, so every exported function finds the tables ready.
__attribute__((constructor)) void startLibrary() {
  corvantasql::buildStartupTables();
  // The database's requests for deferred values and client files during a
  // request are served by the elicited uploads.
  corvantasql::installElicitedUploads();
  corvantasql::registerCorvantaDriver();
}

}  // namespace
