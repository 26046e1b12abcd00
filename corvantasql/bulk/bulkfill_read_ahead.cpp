#include "corvantasql/bulk/bulkfill_read_ahead.h"

#include <system_error>
#include <utility>

namespace corvantasql {

batchReadAhead::~batchReadAhead() { wait(); }

void batchReadAhead::wait() {
  if (m_thread.joinable()) m_thread.join();
}

void batchReadAhead::start(const BoundBatch& batch, bool bSendSIP, size_t nSessions) {
  wait();
  m_pReading.reset();
  try {
    m_thread = std::thread([this, &batch, bSendSIP, nSessions] {
      // read() keeps its own failures inside the reading; anything else
      // leaves no reading, and the request's thread reads the batch anew.
      try {
        m_pReading = loadBatchComposer::read(batch, bSendSIP, nSessions);
      } catch (...) {
        m_pReading.reset();
      }
    });
  } catch (const std::system_error&) {
    // No thread: the batch is read when it is needed, as without this.
  }
}

loadBatchComposer::readingPtr batchReadAhead::take(size_t nSessions) {
  wait();
  loadBatchComposer::readingPtr p = std::move(m_pReading);
  if (p && !loadBatchComposer::serves(*p, nSessions)) p.reset();
  return p;
}

}  // namespace corvantasql
