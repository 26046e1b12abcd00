// The load sessions' messages of a Bulkfill batch in the host's bytes laid
// out together, range by range of the batch, instead of each session's
// thread walking every n-th row: with short rows that walk had every thread
// read nearly every cache line of the batch. In a round, each session that
// comes has its next message laid out: first each thread measures the rows
// of its range (what they add to each session's message), then, every
// session's place in its message known from the sums of the ranges before,
// each thread writes its range's rows straight into their sessions'
// messages. A message is, to the byte, the one the session laying out its
// own rows writes (composeNextRows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvantasql/bulk/bulkfill_distribute.h"
#include "corvantasql/bulk/round_crew.h"

namespace corvantasql {

class rangedLayout : private crewJob {
 public:
  // Whether the busy sessions' rows can be laid out this way: two or more
  // sessions with learned rows of one batch in the host's bytes whose
  // parcels all take the short header.
  static bool serves(const std::vector<loadSessionRows>& a, std::span<const size_t> anBusy);
  // Every session but the busy ones has left already. Throws
  // std::bad_alloc.
  rangedLayout(std::vector<loadSessionRows>& a, std::span<const size_t> anBusy);
  rangedLayout(const rangedLayout&) = delete;
  rangedLayout& operator=(const rangedLayout&) = delete;

  // On session i's thread, once the memory of its message is free: lays
  // out its next rows in its `next`, as composeNextRows(a[i], uRoom) does,
  // together with the other sessions that come for the same round; alone
  // when the round could not take it. Whether it was laid out together.
  // Throws what composeNextRows throws.
  bool layOut(size_t i, uint64_t uRoom);
  // Session i lays out no more rows: the others no longer wait for it.
  void leave(size_t i) { m_crew.leave(i); }

 private:
  bool begin(std::span<const size_t> anMembers) noexcept override;
  void work(size_t t, size_t nShares) noexcept override;
  bool next() noexcept override;

  // Slice k's share t: its first row and its end.
  size_t shareBegin(size_t k, size_t t) const;
  // The rows measured so far end here; another slice of about nRows rows.
  bool addSlice(size_t nRows) noexcept;
  void finish() noexcept;

  std::vector<loadSessionRows>& m_a;
  const loadBatchComposer& m_c;
  const size_t m_nStride;  // the sessions, one a residue
  const size_t m_nRows;    // of the batch
  const uint32_t m_uFirstRowNumber;
  // Per session: set by its thread before it comes, read by the round.
  std::vector<uint64_t> m_auRoom;
  std::vector<uint64_t> m_auCapacity;  // of its message's rows' room
  std::vector<char> m_abLaid;          // set by the round
  // Per residue (r mod the stride): its session and the first row of its
  // this round lays out (SIZE_MAX: none).
  std::vector<size_t> m_anSession;
  std::vector<size_t> m_anFromRow;
  std::vector<uint64_t> m_auMeasured;  // bytes of its rows measured so far
  // The round's slices of the batch, each cut into a share a thread;
  // tallies and writes per slice, share and residue.
  struct slice {
    size_t nBegin = 0;
    size_t nEnd = 0;
  };
  std::vector<slice> m_aSlices;
  std::vector<loadBatchComposer::rangeTally> m_aTally;
  std::vector<loadBatchComposer::rangeWrite> m_aWrite;
  size_t m_nShares = 0;
  size_t m_nMeasuring = 0;  // the slice being measured
  bool m_bWriting = false;
  // Parcel bytes and rows laid out in earlier rounds and measured in this
  // one: what the next slice's size is guessed from.
  uint64_t m_uParcels = 0;
  uint64_t m_uParcelRows = 0;
  uint64_t m_uMeasured = 0;
  uint64_t m_uMeasuredRows = 0;
  roundCrew m_crew;
};

}  // namespace corvantasql
