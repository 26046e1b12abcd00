// The first pass over a Bulkfill batch started before the job's sessions log
// on: the logons wait on the network while the pass keeps the cores busy,
// so a new job's first execution costs about the longer of the two instead
// of their sum.
#pragma once

#include <cstddef>
#include <thread>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/value/bound_values.h"

namespace corvantasql {

class batchReadAhead {
 public:
  batchReadAhead() = default;
  batchReadAhead(const batchReadAhead&) = delete;
  batchReadAhead& operator=(const batchReadAhead&) = delete;
  // Waits for the pass: it reads the batch, which must outlive it.
  ~batchReadAhead();

  // Starts reading the batch on a thread of its own, as nSessions load
  // sessions would have it read (see loadBatchComposer::read). Nothing is
  // started when no thread is to be had.
  void start(const BoundBatch& batch, bool bSendSIP, size_t nSessions);

  // Waits for the pass and hands its reading over when it serves a load of
  // nSessions sessions (loadBatchComposer::serves). Null when there is none
  // to use (none started, memory ran out, or made for a count it does not
  // serve); the caller then reads the batch itself.
  loadBatchComposer::readingPtr take(size_t nSessions);

 private:
  void wait();

  std::thread m_thread;
  loadBatchComposer::readingPtr m_pReading;  // written by the thread, read after the join
};

}  // namespace corvantasql
