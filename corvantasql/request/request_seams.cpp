#include "corvantasql/request/request_seams.h"

#include <atomic>

namespace corvantasql {

namespace {
std::atomic<elicitedUploads*> g_pElicitedUploads{nullptr};
}  // namespace

elicitedUploads* getElicitedUploads() { return g_pElicitedUploads.load(std::memory_order_acquire); }
elicitedUploads* setElicitedUploads(elicitedUploads* p) {
  return g_pElicitedUploads.exchange(p, std::memory_order_acq_rel);
}

}  // namespace corvantasql
