/*
 * Lays out the next messages of several load sessions in shared rounds run by the crew. layOut
 * records a session's room and capacity and joins a round; begin picks the sessions that take
 * part, work measures a share of the current slice, and next either adds a slice or assigns write
 * positions and starts the writing pass. After that pass finish checks the pieces and publishes
 * each message. Whatever fails on the way leaves m_abLaid at 0, and layOut then composes that
 * session's rows alone.
 */
#include "corvantasql/bulk/bulkfill_ranges.h"

#include <algorithm>
#include <limits>

#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"

namespace corvantasql {

namespace {

// In m_anSession a residue no busy session owns, in m_anFromRow one that sits out the current
// round.
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Shares start on a mark of the rows' starts, where finding a row is cheap.
constexpr size_t kShareAlign = 64;

}  // namespace

// Must hold before construction: the constructor dereferences the first busy session's composer
// unchecked, and indexes its per-residue tables by nFirstRow, which has to be below the stride.
bool rangedLayout::serves(const std::vector<loadSessionRows>& a, std::span<const size_t> anBusy) {
  if (anBusy.size() < 2) return false;
  const loadBatchComposer* pFirst = a[anBusy[0]].pLearned.get();
  if (pFirst == nullptr || !pFirst->laysOutInRanges()) return false;
  for (size_t i : anBusy) {
    const loadSessionRows& s = a[i];
    if (s.pLearned.get() != pFirst || s.nStride != a.size() || s.nFirstRow >= a.size()) return false;
  }
  return true;
}

rangedLayout::rangedLayout(std::vector<loadSessionRows>& a, std::span<const size_t> anBusy)
    : m_a(a),
      m_c(*a[anBusy[0]].pLearned),
      m_nStride(a.size()),
      m_nRows(m_c.rowCount()),
      m_uFirstRowNumber(a[anBusy[0]].uFirstRowNumber),
      m_auRoom(a.size()),
      m_auCapacity(a.size()),
      m_abLaid(a.size()),
      m_anSession(a.size(), kNone),
      m_anFromRow(a.size(), kNone),
      m_auMeasured(a.size()),
      m_crew(a.size(), *this) {
  std::vector<char> abBusy(a.size());
  for (size_t i : anBusy) {
    abBusy[i] = 1;
    m_anSession[a[i].nFirstRow] = i;
  }
  // Sessions without rows never call layOut, so they leave at once and no round waits for them.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!abBusy[i]) m_crew.leave(i);
  }
}

bool rangedLayout::layOut(size_t i, uint64_t uRoom) {
  loadSessionRows& s = m_a[i];
  composedBatch& next = s.next;
  next.aBodies.clear();
  next.bLaidOut = false;
  next.nLaidOut = 0;
  next.nLaidOutEnd = MESSAGE_HEADER_LENGTH;
  next.nCoveredAt = 0;
  next.nEndsKept = 0;
  if (s.nDone >= s.nCount) return false;
  // The same memory composeNextRows reserves: the rows that fit and the
  // one after, or every row left.
  const uint64_t uSlot = PARCEL_SHORT_HEADER_LENGTH + m_c.rowBound();
  // Comparing uRoom with uLeft first keeps uRoom + uSlot from overflowing when the room is huge.
  const uint64_t uLeft = uint64_t(s.nCount - s.nDone) * uSlot;
  const uint64_t uWanted = std::min(uLeft, uRoom >= uLeft ? uLeft : uRoom + uSlot);
  next.abLaidOut.reserveDiscarding(MESSAGE_HEADER_LENGTH + size_t(uWanted) + composedBatch::kLaidOutTail);
  m_auRoom[i] = uRoom;
  m_auCapacity[i] = uWanted;
  m_abLaid[i] = 0;
  m_crew.joinRound(i);
  if (m_abLaid[i]) return true;
  composeNextRows(s, uRoom);
  return false;
}

// Share t ends where share t + 1 begins, so the shares cover the slice without gap or overlap. For
// rows 0 to 1000 and three shares the inner borders 333 and 666 round down to 320 and 640. The
// clamp matters when rounding would fall before the slice's start.
size_t rangedLayout::shareBegin(size_t k, size_t t) const {
  const slice& sl = m_aSlices[k];
  if (t == 0) return sl.nBegin;
  if (t >= m_nShares) return sl.nEnd;
  const size_t n = sl.nBegin + (sl.nEnd - sl.nBegin) * t / m_nShares;
  return std::clamp(n - n % kShareAlign, sl.nBegin, sl.nEnd);
}

// The hint counts only for a round's first slice; later ones start where the last ended. False
// means memory ran out, and the round is given up.
bool rangedLayout::addSlice(size_t nRowsHint) noexcept {
  try {
    const size_t nFrom = m_aSlices.empty() ? nRowsHint : m_aSlices.back().nEnd;
    // Each session still short of its room wants about this many more rows
    // of its own, by the parcels' mean length so far (or the longest a
    // parcel can be, which never overshoots).
    const uint64_t uSlot = PARCEL_SHORT_HEADER_LENGTH + m_c.rowBound();
    size_t nEnd = nFrom;
    for (size_t s = 0; s < m_nStride; ++s) {
      if (m_anFromRow[s] == kNone) continue;
      const size_t i = m_anSession[s];
      if (m_auMeasured[s] > m_auRoom[i]) continue;
      const uint64_t uKnownRows = m_uParcelRows + m_uMeasuredRows;
      // With 1000 bytes of room left and a mean of 10, a session wants 101 rows, raised to 110 as
      // a margin against longer rows; at a stride of 4 that spans 440 rows of the batch.
      const uint64_t uMean = uKnownRows != 0 ? std::max<uint64_t>(1, (m_uParcels + m_uMeasured) / uKnownRows) : uSlot;
      // No more than the batch holds, whatever the room.
      uint64_t uRows = std::min<uint64_t>((m_auRoom[i] - m_auMeasured[s]) / uMean + 1, m_nRows);
      if (uKnownRows != 0) uRows += uRows / 64 + 8;
      const size_t nStart = std::max(nFrom, m_anFromRow[s]);
      nEnd = std::max(nEnd, size_t(std::min<uint64_t>(nStart + uRows * m_nStride, m_nRows)));
    }
    if (nEnd <= nFrom) nEnd = std::min(m_nRows, nFrom + kShareAlign * m_nShares);
    m_aSlices.push_back(slice{nFrom, nEnd});
    const size_t nEntries = m_aSlices.size() * m_nShares * m_nStride;
    // A new slice's entries come last, so growing the table keeps the tallies of earlier slices in
    // place; only the new ones are cleared.
    m_aTally.resize(nEntries);
    std::fill(m_aTally.end() - ptrdiff_t(m_nShares * m_nStride), m_aTally.end(), loadBatchComposer::rangeTally{});
    m_nMeasuring = m_aSlices.size() - 1;
    return true;
  } catch (...) {
    return false;
  }
}

// Members that sit out still count as shares and help with the work. With fewer than two taking
// part the round is refused.
bool rangedLayout::begin(std::span<const size_t> anMembers) noexcept {
  m_aSlices.clear();
  m_bWriting = false;
  m_uMeasured = 0;
  m_uMeasuredRows = 0;
  m_nShares = anMembers.size();
  std::fill(m_anFromRow.begin(), m_anFromRow.end(), kNone);
  std::fill(m_auMeasured.begin(), m_auMeasured.end(), 0);
  size_t nLow = kNone;
  for (size_t i : anMembers) {
    m_abLaid[i] = 0;
    // A session's next row in the batch: first row 2 with 10 rows done at a stride of 4 gives row
    // 42.
    nLow = std::min(nLow, m_a[i].nFirstRow + m_a[i].nDone * m_nStride);
  }
  // A session far ahead of the lowest lays out alone: the rows between
  // would be read for nothing, round after round.
  const uint64_t uSlot = PARCEL_SHORT_HEADER_LENGTH + m_c.rowBound();
  const uint64_t uMean = m_uParcelRows != 0 ? std::max<uint64_t>(1, m_uParcels / m_uParcelRows) : uSlot;
  size_t nTaking = 0;
  for (size_t i : anMembers) {
    const size_t nFrom = m_a[i].nFirstRow + m_a[i].nDone * m_nStride;
    const uint64_t uRows = std::min<uint64_t>(m_auRoom[i] / uMean + 1, m_nRows);
    const uint64_t uWindow = uRows * m_nStride / 2 + m_nStride;
    if (uint64_t(nFrom - nLow) > uWindow) continue;
    m_anFromRow[m_a[i].nFirstRow] = nFrom;
    ++nTaking;
  }
  if (nTaking < 2) return false;
  return addSlice(nLow);
}

void rangedLayout::work(size_t t, size_t nShares) noexcept {
  const size_t nStride = m_nStride;
  // Measuring touches only the newest slice, while writing goes through every slice of the round.
  // Each share has its own run of m_nStride entries, so threads never write to the same one.
  if (!m_bWriting) {
    const size_t k = m_nMeasuring;
    m_c.measureRange(shareBegin(k, t), shareBegin(k, t + 1), nStride, m_anFromRow,
                     std::span(m_aTally).subspan((k * nShares + t) * nStride, nStride));
    return;
  }
  for (size_t k = 0; k < m_aSlices.size(); ++k) {
    m_c.writeRange(shareBegin(k, t), shareBegin(k, t + 1), nStride, m_uFirstRowNumber, m_anFromRow,
                   std::span(m_aWrite).subspan((k * nShares + t) * nStride, nStride));
  }
}

bool rangedLayout::next() noexcept {
  if (m_bWriting) {
    finish();
    return false;
  }
  const size_t k = m_nMeasuring;
  bool bShort = false;
  for (size_t s = 0; s < m_nStride; ++s) {
    if (m_anFromRow[s] == kNone) continue;
    for (size_t t = 0; t < m_nShares; ++t) {
      const loadBatchComposer::rangeTally& tally = m_aTally[(k * m_nShares + t) * m_nStride + s];
      m_auMeasured[s] += tally.uBytes;
      m_uMeasured += tally.uBytes;
      m_uMeasuredRows += tally.nRows;
    }
    // Measuring goes on until every session's bytes exceed its room or the batch ends.
    bShort = bShort || m_auMeasured[s] <= m_auRoom[m_anSession[s]];
  }
  if (bShort && m_aSlices.back().nEnd < m_nRows) return addSlice(0);
  // Every session's place in its message, range by range.
  try {
    m_aWrite.resize(m_aTally.size());
  } catch (...) {
    return false;
  }
  for (size_t s = 0; s < m_nStride; ++s) {
    if (m_anFromRow[s] == kNone) continue;
    const size_t i = m_anSession[s];
    uint8_t* const pStart = m_a[i].next.abLaidOut.data() + MESSAGE_HEADER_LENGTH;
    // A range starts where the sums before it end: ranges measured at 300, 200 and 250 bytes start
    // at 0, 300 and 500. uEnd bounds each at its successor's start and at the reserved memory.
    uint64_t uAt = 0;
    for (size_t e = s; e < m_aTally.size(); e += m_nStride) {
      loadBatchComposer::rangeWrite& w = m_aWrite[e];
      w.pStart = pStart;
      w.uRoom = m_auRoom[i];
      w.uAt = uAt;
      w.nRows = 0;
      w.bCut = false;
      uAt += m_aTally[e].uBytes;
      w.uEnd = std::min(uAt, m_auCapacity[i]);
    }
    // No range follows the last one, so it may use all the reserved memory.
    m_aWrite[m_aTally.size() - m_nStride + s].uEnd = m_auCapacity[i];
  }
  m_bWriting = true;
  return true;
}

void rangedLayout::finish() noexcept {
  constexpr size_t kEnds = composedBatch::kEndsKept;
  for (size_t s = 0; s < m_nStride; ++s) {
    if (m_anFromRow[s] == kNone) continue;
    const size_t i = m_anSession[s];
    // Each range's rows must end where the next range's were measured to
    // start: otherwise the host changed its bytes meanwhile, and the
    // session lays its rows out again alone.
    bool bTorn = false;
    size_t nRows = 0;
    uint64_t uEnd = 0;
    uint64_t uPlanned = 0;
    for (size_t e = s; e < m_aWrite.size(); e += m_nStride) {
      const loadBatchComposer::rangeWrite& w = m_aWrite[e];
      uPlanned += m_aTally[e].uBytes;
      const bool bLast = e + m_nStride >= m_aWrite.size();
      // An end past the room is not compared, since the message is full there and the measured sum
      // no longer has to match.
      if (w.bCut || (!bLast && w.uAt <= w.uRoom && w.uAt != uPlanned)) bTorn = true;
      if (w.nRows != 0) uEnd = w.uAt;
      nRows += w.nRows;
    }
    // m_abLaid stays 0 here, which sends the session to composeNextRows.
    if (bTorn || nRows == 0) continue;
    composedBatch& next = m_a[i].next;
    next.bLaidOut = true;
    next.nLaidOut = nRows;
    next.nLaidOutEnd = MESSAGE_HEADER_LENGTH + size_t(uEnd);
    next.nEndsKept = std::min(nRows, kEnds);
    // The last rows' ends, from the ranges that wrote them, last first.
    size_t nAfter = nRows;  // rows of the ranges from e on
    // Both end tables are rings indexed by row modulo kEnds. If four ends were kept of 10 rows and
    // the last range wrote 3, rows 7 to 9 come from it and row 6 from the range before.
    for (size_t e = m_aWrite.size() - m_nStride + s; nAfter > nRows - next.nEndsKept; e -= m_nStride) {
      const loadBatchComposer::rangeWrite& w = m_aWrite[e];
      const size_t nFirst = nAfter - w.nRows;  // the message's row of the range's first
      for (size_t k = std::max(nFirst, nRows - next.nEndsKept); k < nAfter; ++k) {
        next.anEnds[k % kEnds] = w.anEnds[(k - nFirst) % kEnds];
      }
      nAfter = nFirst;
      // The first range has been read; a further subtraction would wrap the unsigned index.
      if (e < m_nStride) break;
    }
    // Only rows laid out together feed the mean that sizes later slices.
    m_uParcels += uEnd;
    m_uParcelRows += nRows;
    m_abLaid[i] = 1;
  }
}

}  // namespace corvantasql
