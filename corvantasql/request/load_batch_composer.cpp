// A load's batch composed in one go: read once (on several threads for a
// large one), then each load session's rows written by its own thread,
// laid out as the parcels of its request.
#include <new>
#include <optional>

#include "corvantasql/request/batch_compose_shared.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/batch_row_starts.h"
#include "corvantasql/result/rows.h"
#include "platform/page_buffer.h"

namespace corvantasql {

struct loadBatchComposer::learned {
  const BoundBatch* pBatch = nullptr;
  // A batch still in the host's bytes, and where its rows lie.
  std::optional<hostBindStream> stream;
  oneGo::streamRows rows;
  size_t nRows = 0;
  std::vector<oneGo::column> aColumns;
  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  size_t nIndicators = 0;
  bool bSendSIP = false;
};

loadBatchComposer::loadBatchComposer() = default;
loadBatchComposer::~loadBatchComposer() = default;

struct loadBatchComposer::reading {
  bool bSendSIP = false;
  bool bStream = false;
  bool bTaken = false;  // every value read is one this way takes
  std::vector<oneGo::column> aColumns;
  std::vector<size_t> anNulls;
  // A batch in the host's bytes: each parameter's first present value, and
  // where the rows lie.
  std::vector<const uint8_t*> apFirst;
  oneGo::streamRows rows;
};

void loadBatchComposer::readingDeleter::operator()(reading* p) const { delete p; }

bool loadBatchComposer::takes(const CorvantaRows& rows) { return oneGo::takesOneGo(rows); }

bool loadBatchComposer::serves(const reading& r, size_t nSessions) {
  return !r.bStream || r.rows.bLengths == (nSessions > 1);
}

loadBatchComposer::readingPtr loadBatchComposer::read(const BoundBatch& batch, bool bSendSIP, size_t nThreads,
                                                      size_t nMinRowsPerThread, std::vector<plat::PageBuffer>* pSpare) {
  std::vector<plat::PageBuffer> aNone;
  readingPtr p;
  try {
    p.reset(new reading);
  } catch (const std::bad_alloc&) {
    return p;
  }
  p->bSendSIP = bSendSIP;
  p->bStream = batch.stream.has_value();
  try {
    p->bTaken = batch.stream ? oneGo::learnStreamRows(*batch.stream, bSendSIP, nThreads, nMinRowsPerThread, p->aColumns,
                                               p->anNulls, p->apFirst, p->rows, pSpare ? *pSpare : aNone)
                             : oneGo::learnValues(batch, bSendSIP, p->aColumns, p->anNulls, nThreads, nMinRowsPerThread);
  } catch (const std::bad_alloc&) {
    p->bTaken = false;  // declines, as reading in one go would
  }
  return p;
}

bool loadBatchComposer::learn(const CorvantaRows& rows, const BoundBatch& batch, size_t nThreads,
                              size_t nMinRowsPerThread, std::vector<plat::PageBuffer>* pSpare) {
  m_p.reset();
  if (!oneGo::takesOneGo(rows)) return false;
  return learn(rows, batch, read(batch, rows.m_bSendSIP, nThreads, nMinRowsPerThread, pSpare));
}

void loadBatchComposer::giveBackMemory(std::vector<plat::PageBuffer>& aSpare) {
  if (!m_p) return;
  for (oneGo::streamPiece& piece : m_p->rows.aPieces) {
    if (piece.abLengths.capacity() != 0) aSpare.push_back(std::move(piece.abLengths));
  }
  m_p.reset();
}

bool loadBatchComposer::learn(const CorvantaRows& rows, const BoundBatch& batch, readingPtr pReading) {
  m_p.reset();
  if (!pReading || !pReading->bTaken || pReading->bSendSIP != rows.m_bSendSIP || !oneGo::takesOneGo(rows)) return false;
  try {
    auto p = std::make_unique<learned>();
    p->bSendSIP = rows.m_bSendSIP;
    const std::vector<size_t> anNulls = std::move(pReading->anNulls);
    const std::vector<const uint8_t*> apFirst = std::move(pReading->apFirst);
    p->aColumns = std::move(pReading->aColumns);
    if (batch.stream) {
      p->rows = std::move(pReading->rows);
      p->stream = batch.stream;
      p->nRows = batch.stream->nRows;
    } else {
      p->nRows = batch.aRows.size();
    }
    pReading.reset();
    const size_t n = p->aColumns.size();
    if (n + 1 > kMaxBoundValues) return false;  // no room for the row number
    auto fnFirst = [&](size_t i) {
      return p->stream ? oneGo::hostValueAt(*p->stream, apFirst[i]) : batch.aRows[p->aColumns[i].nFirst][i];
    };
    uint64_t uBound = 0;
    if (!oneGo::settleColumns(rows, p->nRows, p->aColumns, anNulls, fnFirst, p->aMetadata, uBound)) return false;
    // One more column, the row number: its indicator bit and its four bytes.
    p->nIndicators = n / 8 + 1;
    p->uRowBound = uBound - ((n - 1) / 8 + 1) + p->nIndicators + 4;
    if (p->uRowBound > oneGo::kMaxRowBody) return false;
    p->pBatch = &batch;
    m_p = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing is taken: the general way says so in its own words, or fits.
    return false;
  }
}

const std::vector<bindMetadata>& loadBatchComposer::metadata() const { return m_p->aMetadata; }
size_t loadBatchComposer::rowCount() const { return m_p ? m_p->nRows : 0; }
size_t loadBatchComposer::width() const { return m_p ? m_p->aColumns.size() : 0; }
uint64_t loadBatchComposer::rowBound() const { return m_p ? m_p->uRowBound : 0; }

namespace {

// How far ahead of the row being written a session taking every n-th row
// fetches the batch's bytes: some tens of rows of a narrow batch, and
// within what the processor can have in flight.
constexpr size_t kFetchAhead = 4096;

// Batch row r's body at p (see loadBatchComposer::writeRow); its end.
[[gnu::always_inline]] inline uint8_t* writeLoadRow(const loadBatchComposer::learned& l, size_t r, uint32_t uRowNumber,
                                                    uint8_t* p, loadBatchComposer::rowCursor& cur) {
  // Mostly one byte: a call to memset costs more than the byte.
  if (l.nIndicators == 1) {
    *p = 0;
  } else {
    std::memset(p, 0, l.nIndicators);
  }
  uint8_t* q = nullptr;
  if (l.stream) {
    // Row after row, a session's rows start where the last ended.
    const uint8_t* pIn = cur.p != nullptr && cur.nRow == r ? cur.p : l.rows.start(*l.stream, r, cur);
    q = oneGo::writeStreamRow(oneGo::streamColumns(*l.stream, l.aColumns, l.nIndicators, l.uRowBound - 4), pIn, r, p);
    // The next row starts where this one ended.
    cur.nRow = r + 1;
    cur.p = pIn;
  } else {
    q = oneGo::writeHostRow(l.pBatch->aRows[r], l.aColumns, r, p, l.nIndicators, l.bSendSIP, true);
  }
  plat::putU32(q, uRowNumber);
  return q + 4;
}

}  // namespace

uint8_t* loadBatchComposer::writeRow(size_t r, uint32_t uRowNumber, uint8_t* p, rowCursor& cur) const {
  return writeLoadRow(*m_p, r, uRowNumber, p, cur);
}

namespace {

// The parcel header of a row's body, nBody bytes, written behind room for
// nHeaderRoom bytes: the short one as a single store.
[[gnu::always_inline]] inline size_t placeParcel(uint8_t* pParcel, size_t nHeaderRoom, uint16_t uFlavor, size_t nBody) {
  if (nHeaderRoom == PARCEL_SHORT_HEADER_LENGTH) {
    plat::putU32(pParcel, uint32_t(uFlavor) << 16 | uint32_t(PARCEL_SHORT_HEADER_LENGTH + nBody));
    return PARCEL_SHORT_HEADER_LENGTH;
  }
  const size_t nHeader = parcelHeaderLength(nBody, false);
  if (nHeader != nHeaderRoom) std::memmove(pParcel + nHeader, pParcel + nHeaderRoom, nBody);
  writeParcelHeader(pParcel, uFlavor, nBody, false);
  return nHeader;
}

}  // namespace

size_t loadBatchComposer::layOutRows(const parcelRun& run, size_t jFrom, size_t jEnd, uint8_t* pStart,
                                     uint64_t uWanted, uint64_t uRoom, size_t& nUsedOut,
                                     size_t (&anEnds)[composedBatch::kEndsKept]) const {
  static_assert((composedBatch::kEndsKept & (composedBatch::kEndsKept - 1)) == 0);
  constexpr size_t kEndsMask = composedBatch::kEndsKept - 1;
  const learned& l = *m_p;
  const size_t nSlot = run.nHeaderRoom + size_t(l.uRowBound);
  const size_t nHeaderRoom = run.nHeaderRoom;
  const uint16_t uFlavor = run.uFlavor;
  size_t nUsed = 0;
  size_t nRows = 0;
  rowCursor cur;
  if (!l.stream) {
    for (size_t j = jFrom; j < jEnd && nUsed <= uRoom; ++j) {
      if (uWanted - nUsed < nSlot) break;
      const size_t r = run.nFirstRow + j * run.nStride;
      uint8_t* const pParcel = pStart + nUsed;
      uint8_t* const pBody = pParcel + nHeaderRoom;
      const size_t nBody = size_t(writeLoadRow(l, r, run.uFirstRowNumber + uint32_t(r), pBody, cur) - pBody);
      nUsed += placeParcel(pParcel, nHeaderRoom, uFlavor, nBody) + nBody;
      anEnds[nRows & kEndsMask] = nUsed;
      ++nRows;
    }
    nUsedOut = nUsed;
    return nRows;
  }
  // A batch in the host's bytes: the row loop with all it reads in locals,
  // each row found from the one before. A session that takes every n-th
  // row steps over the n - 1 between by their lengths while they lie in the
  // same piece, less than a mark apart.
  const hostBindStream& stream = *l.stream;
  const size_t nIndicators = l.nIndicators;
  const oneGo::streamColumns cols(stream, l.aColumns, nIndicators, l.uRowBound - 4);  // the row number follows
  oneGo::numbersParsedAgain numbers;  // made once: a value record is costly to clear
  const uint32_t uFirstRowNumber = run.uFirstRowNumber;
  const size_t nFirstRow = run.nFirstRow;
  const size_t nStride = run.nStride;
  const bool bStep = l.rows.bLengths;
  // Rows taken with gaps between them defeat the processor's own look
  // ahead, which follows reads in a row: without it every row waits for
  // memory. The session's rows lie in rising order, so the bytes some
  // rows on are fetched while this one is written.
  const bool bFetchAhead = nStride > 1;
  const oneGo::streamPiece* pPiece = nullptr;
  const uint8_t* pLengths = nullptr;  // pPiece's, kept here: the writes below could change its members
  size_t nPieceFirst = 0;
  size_t nPieceEnd = 0;
  for (size_t j = jFrom; j < jEnd && nUsed <= uRoom; ++j) {
    if (uWanted - nUsed < nSlot) break;
    const size_t r = nFirstRow + j * nStride;
    const uint8_t* pIn = nullptr;
    if (cur.p != nullptr && cur.nRow == r) {
      pIn = cur.p;
    } else if (bStep && cur.p != nullptr && pPiece != nullptr && cur.nRow >= nPieceFirst && r < nPieceEnd &&
               r - cur.nRow < oneGo::streamPiece::kRowsPerMark) {
      // The rows between summed in one go; a long one among them is
      // looked up where it is kept.
      const uint8_t* pLength = pLengths + 2 * (cur.nRow - nPieceFirst);
      size_t nStep = 0;
      bool bLong = false;
      for (size_t k = r - cur.nRow; k != 0; --k, pLength += 2) {
        uint16_t u = 0;
        std::memcpy(&u, pLength, 2);
        bLong |= u == oneGo::streamPiece::kLongRow;
        nStep += u;
      }
      if (!bLong) pIn = cur.p + nStep;
    }
    if (pIn == nullptr) {
      pIn = l.rows.start(stream, r, cur);
      pPiece = &l.rows.aPieces[cur.nPiece];
      pLengths = pPiece->abLengths.data();
      nPieceFirst = pPiece->nFirstRow;
      nPieceEnd = nPieceFirst + pPiece->nRows;
    }
    if (bFetchAhead && size_t(cols.pEnd - pIn) > kFetchAhead + 64) {
      __builtin_prefetch(pIn + kFetchAhead);
      __builtin_prefetch(pIn + kFetchAhead + 64);
    }
    uint8_t* const pParcel = pStart + nUsed;
    uint8_t* const pBody = pParcel + nHeaderRoom;
    if (nIndicators == 1) {
      *pBody = 0;
    } else {
      std::memset(pBody, 0, nIndicators);
    }
    uint8_t* q = oneGo::writeStreamRow(cols, pIn, r, pBody, numbers);
    plat::putU32(q, uFirstRowNumber + uint32_t(r));
    q += 4;
    cur.nRow = r + 1;
    cur.p = pIn;
    const size_t nBody = size_t(q - pBody);
    nUsed += placeParcel(pParcel, nHeaderRoom, uFlavor, nBody) + nBody;
    anEnds[nRows & kEndsMask] = nUsed;
    ++nRows;
  }
  nUsedOut = nUsed;
  return nRows;
}

}  // namespace corvantasql
