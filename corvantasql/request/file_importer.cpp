/*
 * Keeps the process-wide opener in one atomic pointer, swapped and read without a mutex.
 */
#include "corvantasql/request/file_importer.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<fileImporterOpener> g_pFileImporterOpener{nullptr};
}  // namespace

fileImporterOpener getFileImporterOpener() { return g_pFileImporterOpener.load(std::memory_order_acquire); }
fileImporterOpener setFileImporterOpener(fileImporterOpener p) {
  // Release makes writes done before the installation visible to the getter's acquiring load.
  return g_pFileImporterOpener.exchange(p, std::memory_order_acq_rel);
}

}  // namespace corvantasql
