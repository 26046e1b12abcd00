// Where the rows of a batch in the host's bytes lie: the first pass over
// the stream in pieces read on several threads at once, each piece starting
// at a guess of a row's start that holds only when the piece before ends on
// it, and what the load sessions keep to find the rows they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "corvantasql/request/batch_compose_shared.h"
#include "corvantasql/request/batch_fast_path.h"
#include "platform/page_buffer.h"

namespace corvantasql::oneGo {

// One piece of a batch in the host's bytes, as its first pass read it: its
// first row and row count, the first byte of every kRowsPerMark-th of its
// rows, and, when the rows are dealt to several sessions (each taking every
// n-th row), each of its rows' length in two bytes. A row of kLongRow bytes
// or more has kLongRow there and its length in the batch's list of long
// rows. Two bytes a row rather than a pointer: the pages of this memory are
// fresh for every batch; and none where a single session takes every row in
// turn, each row starting where the last ended.
struct streamPiece {
  static constexpr size_t kRowsPerMark = 64;
  static constexpr uint16_t kLongRow = 0xFFFF;
  size_t nFirstRow = 0;
  size_t nRows = 0;
  std::vector<const uint8_t*> apMarks;
  plat::PageBuffer abLengths;

  uint16_t shortLength(size_t k) const {
    uint16_t u = 0;
    std::memcpy(&u, abLengths.data() + 2 * k, 2);
    return u;
  }
};

// Where the rows of a batch in the host's bytes lie, piece by piece, for the
// load sessions to find the rows they write.
struct streamRows {
  bool bLengths = false;
  std::vector<streamPiece> aPieces;          // in row order
  std::vector<std::pair<size_t, size_t>> aLong;  // (row, length), in row order

  // Row r's first byte, found from the cursor's row when that is at or
  // after r's mark in r's piece, else from the mark; the cursor moves to r.
  const uint8_t* start(const hostBindStream& stream, size_t r, loadBatchComposer::rowCursor& cur) const;
};

// The first pass over a batch in the host's bytes, and where its rows lie.
// With nThreads above 1, a batch of at least nMinRowsPerThread rows a thread
// (and a mark's worth) is read in as many pieces at once, one on this
// thread, and what each piece found is folded in row order, so the outcome
// is the one reading in one go gives. The pieces start at guesses (a byte
// after a Z from which rows seem to follow) and each guess holds only when
// the piece before, read row by row from its own start, ends exactly on it:
// a guess inside a value is found out. Where one does not hold, this thread
// walks the stream, starting each piece's reader as it passes the piece's
// first row.
// Memory from aSpare (an earlier batch's) serves the pieces' row lengths
// where it is large enough.
bool learnStreamRows(const hostBindStream& stream, bool bSendSIP, size_t nThreads, size_t nMinRowsPerThread,
                     std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                     std::vector<const uint8_t*>& apFirst, streamRows& rows, std::vector<plat::PageBuffer>& aSpare);

}  // namespace corvantasql::oneGo
