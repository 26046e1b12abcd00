// The request path behind newCorvantaRows (escape translation, registration
// under the rows handle, dispatch to the ways of execution) is not built
// yet; until it is, every request fails with a clear error. The definition
// is weak so that tests of the facade above it can put a stand-in in its
// place.
#include "corvantasql/rows.h"

#include "corvantasql/statement.h"

namespace corvantasql {

[[gnu::weak]] plat::Result<std::shared_ptr<CorvantaRows>> newCorvantaRows(std::shared_ptr<corvantaStatement> stmt,
                                                                          const plat::Context&,
                                                                          std::span<plat::NamedValue>, bool) {
  return {nullptr, stmt->m_con->makeDriverError(Error(), "Request execution is not built yet")};
}

}  // namespace corvantasql
