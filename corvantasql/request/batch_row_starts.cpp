// The first pass over a batch in the host's bytes in pieces, from guesses
// of where rows start, and the finding of a row's start from the marks and
// lengths that pass kept.
#include "corvantasql/request/batch_row_starts.h"

#include <algorithm>
#include <new>

namespace corvantasql::oneGo {

namespace {

// Steps over a value's bytes without reading them; fails where the bytes
// end first or the tag is one no row this way takes holds (the first pass
// would decline those too).
struct valueSkipper {
  static constexpr bool kAnyTagCounted = false;
  bool null() { return true; }
  template <size_t n>
  bool fixed(uint8_t, const uint8_t*) {
    return true;
  }
  bool counted(uint8_t, std::string_view) { return true; }
  bool unknownTag(uint8_t) { return false; }
  bool shortPayload(uint8_t, const uint8_t*, size_t) { return false; }
  bool badCount(uint8_t, const uint8_t*, uint64_t) { return false; }
};

// Steps over the bytes of the value after uTag without reading it.
bool skipValue(streamReader& in, uint8_t uTag) {
  valueSkipper skip;
  return in.value(uTag, skip);
}

// The bytes of the stream's row that starts at p, its Z included: a row
// the first pass has read.
size_t rowLengthAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  for (;;) {
    const uint8_t uTag = in.tag();
    if (uTag == kTagTerminator || !skipValue(in, uTag)) break;
  }
  return size_t(in.position() - p);
}

// The values in the stream's row that starts at p, counted; 0 where the row
// cannot be read.
size_t rowWidthAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  size_t n = 0;
  for (;;) {
    const uint8_t uTag = in.tag();
    if (uTag == kTagTerminator) return n;
    if (!skipValue(in, uTag)) return 0;
    ++n;
  }
}

// What the first pass found in one piece of a stream.
struct pieceRead {
  learnedRange found;
  std::vector<const uint8_t*> apFirst;           // each parameter's first present value in the piece
  std::vector<std::pair<size_t, size_t>> aLong;  // rows counted from the piece's first
  const uint8_t* pEnd = nullptr;                 // where the piece ended
  bool bTaken = false;                           // every row read and taken
  bool bHeld = false;                            // and the piece ended where it was to end
};

// A value of parameter i in row r, at pValue, that the first pass reads in
// full (a NULL, or any value before its parameter's kind is settled, or of
// a kind never stepped over), as learnValueRange reads a host value; where
// the next begins, or null where the batch is declined. Kept out of the
// loop that steps over the others, whose positions then stay in registers.
[[gnu::noinline]] const uint8_t* learnValueInFull(const hostBindStream& stream, const uint8_t* pValue, size_t i,
                                                  size_t r, bool bSendSIP, pieceRead& out, uint8_t& uSettled) {
  learnedRange& found = out.found;
  column& c = found.aColumns[i];
  streamReader in(stream, pValue);
  const uint8_t uTag = in.tag();
  if (uTag == kTagNull) {
    ++(c.uType != 0 ? found.anNulls[i] : found.anLeading[i]);
    return in.position();
  }
  streamValue v;
  if (!readPresent(in, uTag, bSendSIP, v)) return nullptr;
  if (c.uType == 0) {
    out.apFirst[i] = pValue;
    const bool bPlain = uTag == kTagInt || uTag == kTagDouble || (uTag == kTagLong && !stream.bLittleEndian) ||
                        uTag == kTagString || uTag == kTagBytes;
    if (bPlain) uSettled = uTag;
  }
  if (!notePresent(c, v.uType, v.ab.size(), v.uScale, r)) return nullptr;
  return in.position();
}

// The first pass over the rows from pStart on, each n values wide, as
// learnValueRange does (rows counted from the piece's first), plus the
// piece's marks and, with bLengths, its rows' lengths. The piece ends at
// pStop, which must be a row's start (else bHeld stays false), or after
// nRowsMax rows, or, with neither, before the Z that ends the stream.
void learnStreamPiece(const hostBindStream& stream, const uint8_t* pStart, const uint8_t* pStop, size_t nRowsMax,
                      size_t n, bool bSendSIP, bool bLengths, streamPiece& piece, pieceRead& out) {
  learnedRange& found = out.found;
  found.aColumns.assign(n, column{});
  found.anNulls.assign(n, 0);
  found.anLeading.assign(n, 0);
  out.apFirst.assign(n, nullptr);
  const uint8_t* const pStreamEnd = stream.ab.data() + stream.ab.size();
  if (bLengths) {
    // Two bytes a row at most as many as the piece's bytes: a row takes two
    // bytes or more.
    const size_t nBytes = size_t((pStop != nullptr ? pStop : pStreamEnd) - pStart);
    piece.abLengths.reserveDiscarding(nRowsMax != SIZE_MAX ? 2 * nRowsMax : nBytes);
  }
  // Per parameter, the tag of its values once one was taken, where a later
  // value of that tag can change no more than a text's or byte array's
  // longest length: those are only stepped over (Z, which ends a row before
  // it is looked up, until then: every value is read in full). The position
  // is a local, handed to a reader only for a value read in full, so that
  // the loop keeps it in a register.
  std::vector<uint8_t> auSettled(n, kTagTerminator);
  const uint8_t* const auSettledTag = auSettled.data();
  column* const aCol = found.aColumns.data();
  const bool bLE = stream.bLittleEndian;
  const uint8_t* p = pStart;
  size_t r = 0;
  for (;; ++r) {
    const uint8_t* const pRow = p;
    if (pStop != nullptr) {
      if (pRow >= pStop) {
        out.bHeld = pRow == pStop;
        break;
      }
    } else if (r == nRowsMax || (nRowsMax == SIZE_MAX && pRow < pStreamEnd && *pRow == kTagTerminator)) {
      out.bHeld = true;
      break;
    }
    if (r % streamPiece::kRowsPerMark == 0) piece.apMarks.push_back(pRow);
    size_t i = 0;
    for (;; ++i) {
      if (p == pStreamEnd) return;
      const uint8_t* const pValue = p;
      const uint8_t uTag = *p++;
      if (uTag == kTagTerminator) break;
      if (i == n) return;
      column& c = aCol[i];
      if (uTag == auSettledTag[i]) {
        const size_t nLeft = size_t(pStreamEnd - p);
        if (uTag == kTagInt) {
          if (nLeft < 4) return;
          p += 4;
        } else if (uTag == kTagDouble || uTag == kTagLong) {
          if (nLeft < 8) return;
          p += 8;
        } else {
          if (nLeft < 8) return;
          const uint64_t uCount = loadEight(p, bLE);
          if (uCount > nLeft - 8) return;
          p += 8 + uCount;
          if (uCount > (uTag == kTagString ? kMaxInlineTextBytes : kMaxInlineByteArrayBytes)) return;  // deferred
          if (uCount > c.uMaxByteCount) {
            c.uMaxByteCount = uCount;
            c.uMaxValue = 2 + uCount;
          }
        }
        continue;
      }
      p = learnValueInFull(stream, pValue, i, r, bSendSIP, out, auSettled[i]);
      if (p == nullptr) return;
    }
    if (i != n) return;
    if (bLengths) {
      const size_t nLength = size_t(p - pRow);
      uint16_t u = streamPiece::kLongRow;
      if (nLength < streamPiece::kLongRow) {
        u = uint16_t(nLength);
      } else {
        out.aLong.emplace_back(r, nLength);
      }
      std::memcpy(piece.abLengths.data() + 2 * r, &u, 2);
    }
  }
  piece.nRows = r;
  out.pEnd = p;
  out.bTaken = true;
}

// Whether the bytes from p on read as kProbeRows rows (or as many as there
// are before the stream's final Z), each n values wide; a first guess at a
// row's start.
bool looksLikeRows(const hostBindStream& stream, const uint8_t* p, size_t n) {
  constexpr size_t kProbeRows = 8;
  streamReader in(stream, p);
  for (size_t k = 0; k < kProbeRows; ++k) {
    for (size_t i = 0;; ++i) {
      const uint8_t uTag = in.tag();
      if (uTag == kTagTerminator) {
        if (i == 0 && k > 0) return in.atEnd();  // the final Z
        if (i != n) return false;
        break;
      }
      if (i == n || !skipValue(in, uTag)) return false;
    }
  }
  return true;
}

// Guesses where rows start in a batch in the host's bytes (n values a row)
// cut into up to nParts pieces of about equal bytes: the first byte, then
// for each later piece a byte after a Z from which rows seem to follow.
std::vector<const uint8_t*> guessPieceStarts(const hostBindStream& stream, size_t n, size_t nParts) {
  // How far past a piece's nominal start a row's start is looked for.
  constexpr size_t kSearchBytes = size_t(1) << 20;
  const uint8_t* const pData = stream.ab.data();
  const uint8_t* const pEnd = pData + stream.ab.size();
  std::vector<const uint8_t*> apStart{pData};
  for (size_t j = 1; j < nParts; ++j) {
    const uint8_t* p = pData + stream.ab.size() / nParts * j;
    if (p <= apStart.back()) continue;
    const uint8_t* const pLimit = pEnd - p > ptrdiff_t(kSearchBytes) ? p + kSearchBytes : pEnd;
    while (p < pLimit) {
      const void* pZ = std::memchr(p, kTagTerminator, size_t(pLimit - p));
      if (pZ == nullptr) break;
      p = static_cast<const uint8_t*>(pZ) + 1;
      if (p < pEnd && *p != kTagTerminator && looksLikeRows(stream, p, n)) {
        apStart.push_back(p);
        break;
      }
    }
  }
  return apStart;
}

}  // namespace

const uint8_t* streamRows::start(const hostBindStream& stream, size_t r, loadBatchComposer::rowCursor& cur) const {
  // Row after row, or every n-th row of one piece: the cursor's piece
  // holds r, and no search is needed.
  const streamPiece* pPiece = nullptr;
  if (cur.p != nullptr && cur.nRow <= r && cur.nPiece < aPieces.size()) {
    const streamPiece& q = aPieces[cur.nPiece];
    if (cur.nRow == r) return cur.p;
    if (cur.nRow >= q.nFirstRow && r - q.nFirstRow < q.nRows && r - cur.nRow < streamPiece::kRowsPerMark) {
      pPiece = &q;
    }
  }
  if (pPiece == nullptr) {
    auto it = std::upper_bound(aPieces.begin(), aPieces.end(), r,
                               [](size_t nRow, const streamPiece& q) { return nRow < q.nFirstRow; });
    pPiece = &*(it - 1);
    cur.nPiece = size_t(it - 1 - aPieces.begin());
  }
  const streamPiece& piece = *pPiece;
  const size_t k = r - piece.nFirstRow;
  const size_t nMark = r - k % streamPiece::kRowsPerMark;
  size_t nFrom = nMark;
  const uint8_t* p = piece.apMarks[k / streamPiece::kRowsPerMark];
  if (cur.p != nullptr && cur.nRow <= r && cur.nRow >= nMark) {
    nFrom = cur.nRow;
    p = cur.p;
  }
  for (; nFrom < r; ++nFrom) {
    if (!bLengths) {
      p += rowLengthAt(stream, p);
      continue;
    }
    const uint16_t u = piece.shortLength(nFrom - piece.nFirstRow);
    if (u != streamPiece::kLongRow) {
      p += u;
    } else {
      p += std::lower_bound(aLong.begin(), aLong.end(), std::pair<size_t, size_t>(nFrom, 0))->second;
    }
  }
  cur.nRow = r;
  cur.p = p;
  return p;
}

bool learnStreamRows(const hostBindStream& stream, bool bSendSIP, size_t nThreads, size_t nMinRowsPerThread,
                     std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                     std::vector<const uint8_t*>& apFirst, streamRows& rows, std::vector<plat::PageBuffer>& aSpare) {
  auto newPieces = [&](size_t nPieces) {
    rows.aPieces = std::vector<streamPiece>(nPieces);
    if (!rows.bLengths) return;
    for (streamPiece& piece : rows.aPieces) {
      if (aSpare.empty()) break;
      piece.abLengths = std::move(aSpare.back());
      aSpare.pop_back();
    }
  };
  const size_t nRows = stream.nRows;
  if (nRows == 0) return false;
  const size_t n = rowWidthAt(stream, stream.ab.data());
  if (n == 0 || n > kMaxBoundValues) return false;
  const size_t nMinRows = std::max<size_t>(std::max<size_t>(nMinRowsPerThread, 1), streamPiece::kRowsPerMark);
  const size_t nWanted = std::max<size_t>(1, std::min(nThreads, nRows / nMinRows));
  // Lengths serve sessions that take every n-th row; a single session finds
  // each row where the last ended.
  rows.bLengths = nThreads > 1;
  std::vector<pieceRead> aRead;
  bool bRead = false;
  if (nWanted > 1) {
    const std::vector<const uint8_t*> apStart = guessPieceStarts(stream, n, nWanted);
    const size_t nPieces = apStart.size();
    if (nPieces > 1) {
      newPieces(nPieces);
      aRead.assign(nPieces, pieceRead{});
      auto read = [&](size_t j) {
        try {
          learnStreamPiece(stream, apStart[j], j + 1 < nPieces ? apStart[j + 1] : nullptr, SIZE_MAX, n, bSendSIP,
                           rows.bLengths, rows.aPieces[j], aRead[j]);
        } catch (const std::bad_alloc&) {
          aRead[j].bTaken = false;  // declines, as reading in one go would
          aRead[j].bHeld = true;
        }
      };
      runJobs(nPieces, read, [](size_t) { return true; });
      // The first piece that failed: every piece before it ended where the
      // next began, so it starts at a row.
      size_t k = 0;
      while (k < nPieces && aRead[k].bTaken && aRead[k].bHeld) ++k;
      if (k < nPieces && !aRead[k].bTaken) return false;
      bRead = k == nPieces;
      if (bRead) {
        size_t nFirst = 0;
        for (streamPiece& piece : rows.aPieces) {
          if (piece.nRows == 0) return false;
          piece.nFirstRow = nFirst;
          nFirst += piece.nRows;
        }
        // Rows other than the batch counts: reading in one go declines too.
        if (nFirst != nRows) return false;
      }
    }
  }
  if (!bRead) {
    // One walk on this thread finds where each piece starts.
    const size_t nPieces = nWanted;
    newPieces(nPieces);
    aRead.assign(nPieces, pieceRead{});
    std::vector<const uint8_t*> apStart(nPieces, stream.ab.data());
    for (size_t j = 0; j < nPieces; ++j) rows.aPieces[j].nFirstRow = nRows * j / nPieces;
    auto read = [&](size_t j) {
      const size_t nEnd = j + 1 < nPieces ? rows.aPieces[j + 1].nFirstRow : nRows;
      try {
        learnStreamPiece(stream, apStart[j], nullptr, nEnd - rows.aPieces[j].nFirstRow, n, bSendSIP, rows.bLengths,
                         rows.aPieces[j], aRead[j]);
      } catch (const std::bad_alloc&) {
        aRead[j].bTaken = false;  // declines, as reading in one go would
      }
    };
    streamReader in(stream);
    size_t r = 0;
    auto walkTo = [&](size_t j) {
      for (; r < rows.aPieces[j].nFirstRow; ++r) {
        for (;;) {
          const uint8_t uTag = in.tag();
          if (uTag == kTagTerminator) break;
          if (!skipValue(in, uTag)) return false;
        }
      }
      apStart[j] = in.position();
      return true;
    };
    if (!runJobs(nPieces, read, walkTo)) return false;
    for (size_t j = 0; j < nPieces; ++j) {
      if (!aRead[j].bTaken) return false;
      // Each piece ends where the next begins: the walk and the pieces read
      // the same bytes the same way.
      if (j + 1 < nPieces && aRead[j].pEnd != apStart[j + 1]) return false;
    }
  }
  // The stream's final Z.
  {
    streamReader in(stream, aRead.back().pEnd);
    if (in.tag() != kTagTerminator) return false;
  }
  // Rows were counted from each piece's first.
  for (size_t j = 0; j < aRead.size(); ++j) {
    const size_t nFirst = rows.aPieces[j].nFirstRow;
    for (column& c : aRead[j].found.aColumns) {
      if (c.uType != 0) c.nFirst += nFirst;
    }
    for (auto& [nRow, nLength] : aRead[j].aLong) rows.aLong.emplace_back(nRow + nFirst, nLength);
  }
  apFirst.assign(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < aRead.size() && apFirst[i] == nullptr; ++j) apFirst[i] = aRead[j].apFirst[i];
  }
  for (size_t j = 1; j < aRead.size(); ++j) {
    if (!foldRange(aRead[0].found, aRead[j].found)) return false;
  }
  aColumns = std::move(aRead[0].found.aColumns);
  // NULLs before a column's first value are not counted, as in one go.
  anNulls = std::move(aRead[0].found.anNulls);
  return true;
}

}  // namespace corvantasql::oneGo
