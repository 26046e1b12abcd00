// Reading a Bulkdrain export's blocks ahead of the application: a thread
// per export session asks for the session's blocks of one statement in
// turn, reads each reply and decodes its rows into values, or writes them
// in the form of the record sink that asks for them (the host's row
// stream), a few blocks ahead of the application, which then hands out
// ready rows in block order.
// A session's blocks are its own (the k-th block it reads answers the k-th
// request it sent), so each reader works alone on its session and only the
// hand-over of finished blocks is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/result/record_sink.h"
#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/sql_value.h"

namespace corvantasql {

class corvantaConnection;
class CorvantaRows;

// One block read ahead: its rows' values (nColumns a row, row after row),
// or its rows written by pWriter (row i ends at aRowEnds[i] of its bytes),
// the activity count of its reply, and how it ended.
struct aheadBlock {
  std::vector<plat::SqlValue> aValues;
  std::unique_ptr<aheadRowWriter> pWriter;
  std::vector<size_t> aRowEnds;
  size_t nRows = 0;
  size_t nColumns = 0;
  uint64_t uActivityCount = 0;
  // The session has no further block of the statement.
  bool bNoMoreData = false;
  // What ended the block after its nRows rows: a failed request or reply
  // (then no row of it was read), or a row that could not be read.
  Error err;
  bool bReceiveFailed = false;
  std::exception_ptr pException;
};

// Which blocks one export session asks for: with spool the session at
// nIndex of nInUse gets blocks nIndex + 1, nIndex + 1 + nInUse, ... up to
// uBlkCount; without spool the database deals them until it answers that
// the session has no more.
struct aheadPlan {
  uint32_t uStmtNumber = 0;
  bool bNoSpool = false;
  uint64_t uBlkCount = 0;
  size_t nIndex = 0;
  size_t nInUse = 1;
  // The metadata parameters of every block receive.
  std::vector<plat::NamedValue> aBindMetadata;
};

class blockReader {
 public:
  // At most nAhead decoded blocks wait for the application; the session's
  // one request is in flight meanwhile. pWriter: the rows are written by
  // copies of it instead of decoded into values.
  blockReader(std::shared_ptr<corvantaConnection> con, aheadPlan plan, const plat::Context& ctx, size_t nAhead,
              std::unique_ptr<aheadRowWriter> pWriter = nullptr);
  ~blockReader();
  blockReader(const blockReader&) = delete;
  blockReader& operator=(const blockReader&) = delete;

  // Makes the thread, which waits for go(); false when no thread can be
  // had, out of memory included (nothing was sent). The thread is named
  // "block reader" to the threads' test hook.
  bool start();
  void go();
  // The session's next block, waiting for it. After a block that has no
  // more data or failed, none follows (take must not be called again).
  std::unique_ptr<aheadBlock> take();
  // Hands a block back, so that its buffers are reused.
  void giveBack(std::unique_ptr<aheadBlock> block);
  // Stops the reader and waits for its thread: a reply being read is read
  // to its end first (a gateway that does not send it within the session's
  // Abort reply time breaks the session); a request still in flight stays
  // unread (the session counts it, and the job reads it before the session
  // is used again). askToStop then endBy one Abort reply time from now:
  // a reader stopped alone, which no close gives a deadline.
  void stop();
  // The two halves of stop, so that a close stops every reader before it
  // waits for any: askToStop tells the thread to stop; endBy waits for it
  // until by's deadline (one Abort reply time from now at most), breaks
  // the session for good when a reply is still being read then, and joins
  // the thread.
  void askToStop();
  void endBy(const plat::CloseDeadline& by);
  // Its session's Abort reply time, which bounds stop's wait.
  std::chrono::nanoseconds abortReplyTimeout() const;

 private:
  void run();
  void readBlocks();
  // The rows of a block's reply, into the block; its error when one ended
  // the block early.
  void decodeRows(CorvantaRows& rows, aheadBlock& block);
  void writeRows(CorvantaRows& rows, aheadBlock& block);
  // Queues a block for take; false when the reader is to stop.
  void push(std::unique_ptr<aheadBlock> block);
  // A block to fill: handed back or new; none when the reader is to stop.
  std::unique_ptr<aheadBlock> room();

  std::shared_ptr<corvantaConnection> m_con;
  aheadPlan m_plan;
  plat::Context m_ctx;
  size_t m_nAhead;
  std::unique_ptr<aheadRowWriter> m_pWriter;
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cvReader;  // go, stop, room freed
  std::condition_variable m_cvApp;     // a block is ready
  std::deque<std::unique_ptr<aheadBlock>> m_ready;
  std::vector<std::unique_ptr<aheadBlock>> m_spare;
  bool m_bGo = false;
  bool m_bStop = false;
  bool m_bDone = false;  // the thread has nothing more to do
  // The fault that ended the thread when not even the block that tells of
  // it could be had; written before m_bDone is set.
  std::exception_ptr m_pFault;
};

}  // namespace corvantasql
