/*
 * Keeps the process-wide exporter pointer in one atomic, so installs and lookups on different
 * threads need no lock.
 */
#include "corvantasql/result/result_set_export.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<resultSetExport*> g_pResultSetExport{nullptr};
}  // namespace

resultSetExport* getResultSetExport() { return g_pResultSetExport.load(std::memory_order_acquire); }
resultSetExport* setResultSetExport(resultSetExport* p) {
  // Release pairs with the acquire load above: a thread that sees p also sees the writes made
  // before installation.
  return g_pResultSetExport.exchange(p, std::memory_order_acq_rel);
}

}  // namespace corvantasql
