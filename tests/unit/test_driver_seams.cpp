// The driver as the library assembles it (corvantasql/driver/assembly.h),
// put together before any test runs: a test program does not run the
// library's start-up. Tests of the request path that must run without the
// bulk jobs, or with a maker of their own, put theirs in place and restore
// the driver's after.
#include "corvantasql/driver/assembly.h"

namespace {
const bool s_bAssembled = [] {
  corvantasql::assembleCorvantaDriver();
  return true;
}();
}  // namespace
