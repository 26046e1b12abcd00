// Every test program builds one error text before its tests run: the first
// stack capture of a process loads the symbol tables, which under the
// sanitizers takes long enough to upset the timing checks of whichever test
// happened to raise the first error.
#include "corvantasql/base/errors.h"

namespace {
const bool s_bWarm = [] {
  (void)corvantasql::formatError(plat::Error(), "warm-up");
  return true;
}();
}  // namespace
