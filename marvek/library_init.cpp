// The shared library's load-time start-up: the process-wide tables are
// built as soon as a host loads the library, before any exported call.
#include "marvek/binding_startup.h"

namespace {

// Runs while the library is being loaded, before the loader hands it to
// the host, so every exported function finds the tables ready.
// A start-up that fails here (out of memory) is tried again by the first
// exported call.
__attribute__((constructor)) void startLibrary() {
  try {
    corvantasql::startLibraryRuntime();
  } catch (...) {
  }
}

}  // namespace
