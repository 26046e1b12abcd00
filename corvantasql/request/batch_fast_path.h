// The common batch composed in one go: a batch of an ordinary request whose
// columns each hold one plain kind (32- and 64-bit integers, floats, number
// texts, inline texts and byte arrays, dates and time texts of one length)
// and NULLs goes from the host's values straight to each row's
// indicator-data body, all rows in one block, with the parameters'
// metadata beside. No value record is made per value, no vector per row.
//
// The result is what batch validation and the composer make of the same
// batch, to the byte. Whenever the batch is anything else (a value a check
// would refuse, a kind the way below does not take, a parameter whose type
// changes or whose time texts the final pass would pad, declared types,
// logging, a load or export session) nothing is taken and the general way
// runs over the untouched batch, so every error text and every odd case
// stays its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/page_buffer.h"

namespace corvantasql {

class CorvantaRows;

struct composedBatch {
  std::vector<bindMetadata> aMetadata;  // one per parameter
  // The rows' indicator-data bodies, back to back in blocks of moderate
  // size: each block takes memory the host rows composed before it have
  // just given back, instead of pages the process has never touched. Only
  // the bytes of the bodies are written; the rest of a block is never read.
  struct blockDeleter {
    void operator()(uint8_t* p) const { ::operator delete(p); }
  };
  using block = std::unique_ptr<uint8_t, blockDeleter>;
  // n bytes, not zeroed; throws std::bad_alloc.
  static block newBlock(size_t n) { return block(static_cast<uint8_t*>(::operator new(n))); }
  std::vector<block> aBlocks;
  std::vector<plat::ByteView> aBodies;  // row i's body, inside a block
  // Or a load session's rows laid out in abLaidOut, the memory of its
  // request message, each as its whole indicator-data parcel at its place
  // in the message: nLaidOut rows from MESSAGE_HEADER_LENGTH on (the
  // header's room left before them), back to back up to nLaidOutEnd, with
  // at least kLaidOutTail bytes of room behind them for the parcel that
  // follows the rows. Such rows are read only whole, from their parcels.
  static constexpr size_t kLaidOutTail = 8;
  bool bLaidOut = false;
  size_t nLaidOut = 0;
  size_t nLaidOutEnd = 0;
  mutable plat::PageBuffer abLaidOut;
  // The bytes of the rows not placed that the message's last parcel
  // covers, at nCoveredAt (0: none), put back before the rows are placed
  // again.
  static constexpr size_t kCoveredLength = 6;
  mutable uint8_t abCovered[kCoveredLength] = {};
  mutable size_t nCoveredAt = 0;
  // Where the last rows laid out end, counted from the first row's parcel:
  // row k's end at anEnds[k % kEndsKept] for the last nEndsKept rows. The
  // request's budget cuts a message's rows near their end, so the cut is
  // found among these instead of walking every parcel again.
  static constexpr size_t kEndsKept = 16;
  size_t anEnds[kEndsKept] = {};
  size_t nEndsKept = 0;

  size_t size() const { return bLaidOut ? nLaidOut : aBodies.size(); }
  plat::ByteView body(size_t i) const { return aBodies[i]; }
};

// True with `out` filled when the batch is one the way above takes; each
// host row is released once composed. False with the batch untouched
// otherwise, also when memory runs out before the first row is released.
// Memory that runs out once a row is released leaves nothing to send: the
// error says so, and the batch and `out` are emptied.
plat::Result<bool> composeCommonBatch(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out);

// The same straight from a batch still in the host's bytes: one pass to
// learn and check, one to write; no host value is made but the first of
// each parameter. False (nothing taken) exactly when composeCommonBatch
// would decline the rows the binding layer decodes from the stream.
bool composeStreamBatch(const CorvantaRows& rows, const hostBindStream& stream, composedBatch& out);

// The same way for a request that sends the batch in segments: learn()
// reads and checks the whole batch first, as composeStreamBatch does (and
// declines the same batches); then each row's body length can be had,
// and the bodies of a segment's rows written when the segment is sent,
// into memory the segment before used. Only one segment's bodies are held
// at a time, where composing them all first would take memory as large as
// the batch. Rows are best taken in rising order: going back reads the
// stream again from its start. The stream's bytes must outlive the
// composer.
class streamBatchComposer {
 public:
  streamBatchComposer();
  ~streamBatchComposer();
  streamBatchComposer(const streamBatchComposer&) = delete;
  streamBatchComposer& operator=(const streamBatchComposer&) = delete;

  // True once the batch is learned; false, nothing taken, otherwise.
  bool learn(const CorvantaRows& rows, const hostBindStream& stream);
  const std::vector<bindMetadata>& metadata() const;
  size_t size() const;
  // The body length of batch row r.
  uint64_t bodyLength(size_t r);
  // Rows [nFirst, nEnd) of the batch as out's rows 0 to nEnd - nFirst,
  // in the blocks out holds (out is filled by this composer alone). False
  // when memory runs out.
  bool writeRows(size_t nFirst, size_t nEnd, composedBatch& out);

 private:
  struct state;
  std::unique_ptr<state> m_p;
};

// A load's batch composed in one go, in two parts: learn() reads and checks
// every value of the batch once (keeping, for a batch in the host's bytes,
// where its rows lie), then each load session's thread writes the bodies
// of its own rows, each followed by the row's hidden number (an INTEGER,
// always present), where it likes. The host rows are only read, from any number of threads at
// once, and must outlive the composer. learn() declines exactly the
// batches composeCommonBatch would leave to the general way; the bodies
// are, to the byte, those the general way makes of the validated rows with
// the row number appended.
class loadBatchComposer {
 public:
  loadBatchComposer();
  ~loadBatchComposer();
  loadBatchComposer(const loadBatchComposer&) = delete;
  loadBatchComposer& operator=(const loadBatchComposer&) = delete;

  // True once the batch is learned; false (nothing learned) otherwise.
  // nThreads is the number of load sessions that will write its rows (each
  // every n-th row); up to as many threads read the batch at once, each
  // taking at least nMinRowsPerThread rows (fewer rows are not worth a
  // thread, and a batch in the host's bytes takes at least 64 a thread).
  // The outcome is the same.
  // pSpare: memory an earlier batch gave back (giveBackMemory), taken for
  // this one's where it serves.
  static constexpr size_t kMinRowsPerThread = 32768;
  bool learn(const CorvantaRows& rows, const BoundBatch& batch, size_t nThreads = 1,
             size_t nMinRowsPerThread = kMinRowsPerThread, std::vector<plat::PageBuffer>* pSpare = nullptr);
  // Forgets the batch and gives the memory that told where its rows lie to
  // aSpare, for a later batch to use instead of pages never touched.
  void giveBackMemory(std::vector<plat::PageBuffer>& aSpare);

  // learn() in two halves, for a caller with other work to do meanwhile:
  // read() is the pass over the batch, which looks at nothing but the batch
  // and may run on any thread (bSendSIP is what the rows' flag will be);
  // learn(rows, batch, reading) settles what it found on the rows' thread.
  // Both halves together give what learn() gives. takes() is learn()'s
  // first check on the rows, which a reading is not worth starting without.
  struct reading;
  struct readingDeleter {
    void operator()(reading* p) const;
  };
  using readingPtr = std::unique_ptr<reading, readingDeleter>;
  static bool takes(const CorvantaRows& rows);
  // Null only when memory ran out before the pass began.
  static readingPtr read(const BoundBatch& batch, bool bSendSIP, size_t nThreads,
                         size_t nMinRowsPerThread = kMinRowsPerThread,
                         std::vector<plat::PageBuffer>* pSpare = nullptr);
  // Whether a reading made for one count of sessions serves nSessions: a
  // batch in the host's bytes read for one session keeps no row lengths,
  // which several need; one read for several keeps what one does not use.
  static bool serves(const reading& r, size_t nSessions);
  // False (nothing learned) also for a reading made with another bSendSIP
  // than the rows now have.
  bool learn(const CorvantaRows& rows, const BoundBatch& batch, readingPtr pReading);

  const std::vector<bindMetadata>& metadata() const;
  size_t rowCount() const;
  // The values of a row, the row number not counted.
  size_t width() const;
  // The most bytes one row's body takes, its row number included.
  uint64_t rowBound() const;
  // Where writing a load session's rows has got to: in a batch still in the
  // host's bytes, the next row is found from the last one written.
  struct rowCursor {
    size_t nRow = 0;
    const uint8_t* p = nullptr;  // nRow's first byte; none yet
    size_t nPiece = 0;           // the part of the batch nRow was found in
  };
  // Writes batch row r's body at p, which has rowBound() bytes of room
  // (zeroed or not), and returns its end. Rows written with one cursor are
  // best taken in rising order.
  uint8_t* writeRow(size_t r, uint32_t uRowNumber, uint8_t* p, rowCursor& cur) const;
  uint8_t* writeRow(size_t r, uint32_t uRowNumber, uint8_t* p) const {
    rowCursor cur;
    return writeRow(r, uRowNumber, p, cur);
  }

  // A load session's rows laid out as parcels of one flavor, back to back:
  // the session takes every nStride-th row from nFirstRow, and its j-th is
  // batch row nFirstRow + j * nStride, numbered uFirstRowNumber plus that
  // row. Each parcel's body is written behind nHeaderRoom bytes (the long
  // header's room, or the short's when no row's body needs more) and moved
  // back when its header is the shorter one.
  struct parcelRun {
    size_t nFirstRow = 0;
    size_t nStride = 1;
    uint32_t uFirstRowNumber = 0;
    uint16_t uFlavor = 0;
    size_t nHeaderRoom = 0;
  };
  // Writes the session's rows j = jFrom, jFrom + 1, ... before jEnd from p
  // on, while the bytes already used are at most uRoom (so the row that
  // goes past it is written too) and uWanted, the room at p, holds a row's
  // whole slot more. Returns the rows written; nUsed gets their bytes, and
  // anEnds where each row ends, as composedBatch keeps them.
  size_t layOutRows(const parcelRun& run, size_t jFrom, size_t jEnd, uint8_t* p, uint64_t uWanted, uint64_t uRoom,
                    size_t& nUsed, size_t (&anEnds)[composedBatch::kEndsKept]) const;

  // What learn() keeps; only the composer's own code sees inside.
  struct learned;

 private:
  std::unique_ptr<learned> m_p;
};

}  // namespace corvantasql
