// Weak stand-in for the parameter-typing escape function until the typed
// parameter declarations are in; their own definition replaces it, and this
// file goes when it is in. Until then a declaration is refused rather than
// ignored, so no value is sent with a type other than the one declared.
#include "corvantasql/escape_driver.h"
#include "corvantasql/rows.h"

namespace corvantasql {

__attribute__((weak)) Error applyParameterEscape(CorvantaRows& rows, std::string_view, std::string_view) {
  return rows.con().makeDriverError(Error(), "Escape function CORVANTA_PARAMETER is not supported");
}

}  // namespace corvantasql
