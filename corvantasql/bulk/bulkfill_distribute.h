// Dealing a Bulkfill execution's rows round-robin over the load sessions,
// each row numbered, and sending them: a request takes as many rows as the
// message limit allows, and the rows that did not fit go out in the
// session's next request. A channel whose sessions may each be driven from
// a thread of its own has each session send its requests one after the
// other on its own thread, each request's reply read before the next goes
// out, without waiting for the other sessions between requests: building
// the requests (the client's main cost) and the database's work on them
// run side by side. Any other channel sends in passes: every session with
// rows has its request out before the first reply is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/corvanta_value.h"
#include "platform/error.h"
#include "platform/page_buffer.h"

namespace corvantasql {

// The rows one load session sends in one execution: a batch of bare rows
// (every value a CorvantaValue, no name or ordinal per value), or the
// values of a single row.
struct loadSessionRows {
  bool bBatch = false;
  std::vector<std::vector<HostValue>> aaRows;
  std::vector<NamedValue> aSingle;
  // The hidden row numbers still to be appended to aaRows, one a row in
  // order (empty once appended): they are appended on the session's own
  // thread before its first request.
  std::vector<uint32_t> auRowNumbers;

  // Or the rows of a batch learned in one go (pLearned), read where the
  // host keeps them: batch rows nFirstRow, nFirstRow + nStride, ... (nCount
  // of them), batch row r numbered uFirstRowNumber + r; nDone of them are
  // sent. Each request's rows are laid out on the session's own thread in
  // `next`, straight in the message whose memory serves every request of
  // the session; concurrently, while the last request is answered.
  std::shared_ptr<const loadBatchComposer> pLearned;
  size_t nFirstRow = 0;
  size_t nStride = 1;
  size_t nCount = 0;
  size_t nDone = 0;
  uint32_t uFirstRowNumber = 0;
  composedBatch next;

  bool empty() const {
    if (pLearned) return nDone >= nCount;
    return bBatch ? aaRows.empty() : aSingle.empty();
  }
  size_t rowCount() const {
    if (pLearned) return nCount - nDone;
    return bBatch ? aaRows.size() : (aSingle.empty() ? 0 : 1);
  }
};

// The hidden row number: an INTEGER, present, four bytes big-endian.
CorvantaValue rowNumberValue(uint32_t uRowNumber);

// The place in the host's batch (from 1) of the first row the session has
// still to send, the execution's first row numbered uFirstRowNumber: what
// the host calls that row. 1 for a single row or when nothing is left.
uint64_t firstUnsentBatchRow(const loadSessionRows& s, uint32_t uFirstRowNumber);

// Appends one row to the session at nIndex, followed by the row number
// nRowNumber when bRowNumber is set, and moves nIndex on round-robin. A
// batch row's values, each a CorvantaValue, are kept bare.
void dealRow(std::vector<loadSessionRows>& aPerSession, size_t& nIndex, std::vector<NamedValue> row,
             bool bBatch, bool bRowNumber, uint32_t nRowNumber);

// Appends one batch row to the session at nIndex and moves nIndex on
// round-robin, as dealRow does, leaving its row number nRowNumber for the
// sending to append.
void dealRowNumberedLater(std::vector<loadSessionRows>& aPerSession, size_t& nIndex, std::vector<HostValue> row,
                          uint32_t nRowNumber);

// Deals every row of a batch learned in one go as dealRowNumberedLater
// deals them one by one: row k to the session at (nIndex + k) mod N,
// numbered uFirstRowNumber + k; nIndex moves on past the last. Nothing is
// copied: each session keeps which rows are its own.
void dealLearnedRows(std::vector<loadSessionRows>& aPerSession, size_t& nIndex,
                     const std::shared_ptr<const loadBatchComposer>& pLearned, uint32_t uFirstRowNumber);

// The memory of each load session's request message, kept from one
// execution to the next so that its pages are touched once for the
// sessions' life, not once an execution: lent to the sessions with learned
// rows before they send (aMemory[i] to session i), and taken back, from
// every session that holds some, once they are done.
void lendMessageMemory(std::vector<loadSessionRows>& aPerSession, std::vector<plat::PageBuffer>& aMemory);
void keepMessageMemory(std::vector<loadSessionRows>& aPerSession, std::vector<plat::PageBuffer>& aMemory);

// Lays out the next rows of a session with learned rows, each as its
// indicator-data parcel, in its `next`: straight in the memory of the
// session's request message (abLaidOut, after the header's room),
// rows in order from the first not sent, until their parcels take more
// than uRoom bytes (the row that goes past it included, so that a request
// that stops where its limit is reached stops where it would with every
// row lent) or none is left.
void composeNextRows(loadSessionRows& s, uint64_t uRoom);

// The load sessions' requests as the sending uses them.
class loadChannel {
 public:
  virtual ~loadChannel() = default;
  // Sends session i's rows without reading the reply. The request may
  // borrow the rows (no copy is made) but hands every one of them back, in
  // order, before this returns: the rows it took are dropped after. Nor
  // is the memory of learned rows' message (`next`) needed once this
  // returns: a concurrent session lays its next rows out there while the
  // reply is awaited.
  virtual Error sendOnly(size_t i, loadSessionRows& rows) = 0;
  // Reads session i's reply: the rows the database accepted.
  virtual plat::Result<uint64_t> receiveOnly(size_t i) = 0;
  // How many rows of a batch the last request of session i took; 0 or
  // less for all of them. Known once sendOnly returns (a concurrent
  // session lays out its next rows from there); should it change with the
  // reply, those rows are laid out again.
  virtual int rowsTaken(size_t i) const = 0;
  // Whether sessions i and j may be driven at once from two threads (each
  // session by one thread at a time): every session with rows then has a
  // thread of its own for the execution, which sends its requests and
  // reads their replies, one request out at a time, whatever the other
  // sessions do.
  virtual bool concurrent() const { return false; }
  // The most bytes session i's request can give its rows' parcels: a
  // session with learned rows is lent the rows that fit in this, and the
  // one after. Never less than what the request takes.
  virtual uint64_t requestRoom(size_t) const { return std::numeric_limits<uint64_t>::max(); }
};

// Sends the rows until none is left and returns the rows accepted, the
// sum of every reply read. The rows a request took are dropped by the
// thread that sent them.
// Concurrently, each session goes on from request to request on its own;
// once one of its requests fails, every other session still reads the
// reply of the request it has out, then sends no more. The failure
// returned is the failed send of the lowest session, or else the failed
// reply of the lowest session.
// In turn, the requests go out in passes; on a failure no further pass
// starts, the replies of the requests already sent in that pass are still
// read, a failed send stops the sessions after it from sending in that
// pass, and the first failure is returned: in session order, a failed send
// before a failed reply.
plat::Result<uint64_t> sendInPasses(std::vector<loadSessionRows>& aPerSession, loadChannel& channel);

}  // namespace corvantasql
