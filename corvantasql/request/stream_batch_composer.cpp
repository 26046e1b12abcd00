// The common batch composed in one go straight from the host's bytes, at
// once or segment by segment.
#include <new>
#include <optional>

#include "corvantasql/request/batch_compose_shared.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/result/rows.h"

namespace corvantasql {

namespace oneGo {

namespace {

// The length of the body writeStreamRow writes of the same row, read from
// the same bytes without writing it: the same steps over the stream, each
// number's length taken from the bytes the first pass parsed (pNumber moves
// on as fnNumber would).
[[gnu::always_inline]] inline size_t streamRowLength(const streamColumns& cols, const uint8_t*& pIn, size_t r,
                                                     const uint8_t*& pNumber, const uint8_t* pNumbersEnd) {
  const uint8_t* p = pIn;
  const uint8_t* const pEnd = cols.pEnd;
  const bool bLE = cols.bLE;
  const column* const aCol = cols.aCol;
  size_t nBody = cols.nIndicators;
  for (size_t i = 0; i < cols.n && p != pEnd; ++i) {
    const uint8_t uTag = *p++;
    const size_t nLeft = size_t(pEnd - p);
    const size_t nRoom = cols.nValuesRoom - nBody;
    if (uTag == kTagInt) {
      if (nLeft < 4 || nRoom < 4) break;
      p += 4;
      nBody += 4;
    } else if (uTag == kTagNull) {
      const column& c = aCol[i];
      const size_t nFill = size_t(r < c.nFirst ? c.uLeadingFill : c.uNullFill);
      if (nRoom < nFill) break;
      nBody += nFill;
    } else if (uTag == kTagDouble || (uTag == kTagLong && !bLE)) {
      if (nLeft < 8 || nRoom < 8) break;
      p += 8;
      nBody += 8;
    } else {
      if (nLeft < 8) break;
      const uint64_t uCount = loadEight(p, bLE);
      p += 8;
      if (uCount > nLeft - 8) break;
      p += uCount;
      const uint8_t uPrefix = aCol[i].uPrefix;
      if (uTag == kTagLong) {
        if (nRoom < 8) break;
        nBody += 8;
      } else if (uTag == kTagNumber) {
        size_t nNumber = 0;
        if (pNumbersEnd - pNumber >= 1 && size_t(pNumbersEnd - pNumber - 1) >= *pNumber) {
          nNumber = *pNumber;
          pNumber += 1 + nNumber;
        }
        if (nRoom < uPrefix + nNumber) break;
        nBody += uPrefix + nNumber;
      } else {
        if (nRoom < uPrefix || nRoom - uPrefix < uCount) break;
        nBody += uPrefix + size_t(uCount);
      }
    }
  }
  if (p != pEnd) ++p;  // the row's Z
  pIn = p;
  return nBody;
}

// First pass over the host's bytes: every value is one this way takes,
// each parameter keeps one type, one scale, and for a date or time text one
// length, and every row is as wide as the first. pNumbers gets each
// number's bytes as parsed, a length byte ahead of each.
bool learnStream(const hostBindStream& stream, bool bSendSIP, std::vector<column>& aColumns,
                 std::vector<size_t>& anNulls, std::vector<const uint8_t*>& apFirst, plat::Bytes& abNumbers) {
  const size_t nRows = stream.nRows;
  if (nRows == 0) return false;
  streamReader in(stream);
  streamValue v;
  size_t n = 0;
  for (size_t r = 0; r < nRows; ++r) {
    size_t i = 0;
    for (;; ++i) {
      const uint8_t* const pValue = in.position();
      const uint8_t uTag = in.tag();
      if (uTag == kTagTerminator) break;
      if (r == 0) {
        if (i == kMaxBoundValues) return false;
        aColumns.emplace_back();
        anNulls.push_back(0);
        apFirst.push_back(nullptr);
      } else if (i == n) {
        return false;
      }
      column& c = aColumns[i];
      if (uTag == kTagNull) {
        if (c.uType != 0) ++anNulls[i];
        continue;
      }
      if (!readPresent(in, uTag, bSendSIP, v)) return false;
      if (uTag == kTagNumber) {
        abNumbers.push_back(uint8_t(v.ab.size()));
        abNumbers.insert(abNumbers.end(), v.ab.begin(), v.ab.end());
      }
      if (c.uType == 0) apFirst[i] = pValue;
      if (!notePresent(c, v.uType, v.ab.size(), v.uScale, r)) return false;
    }
    if (r == 0) n = i;
    if (i != n || n == 0) return false;
  }
  return in.tag() == kTagTerminator;  // the final Z
}

// Each number's bytes for writeStreamRow as the first pass parsed them, in
// the order the pass met them, a length byte ahead of each (none past the
// last).
struct numbersTaken {
  const uint8_t*& p;
  const uint8_t* pEnd;
  plat::ByteView operator()(std::string_view) {
    if (pEnd - p < 1 || size_t(pEnd - p - 1) < *p) return plat::ByteView();
    const plat::ByteView ab(p + 1, *p);
    p += 1 + *p;
    return ab;
  }
};

}  // namespace

}  // namespace oneGo

struct streamBatchComposer::state {
  hostBindStream stream;
  std::vector<oneGo::column> aColumns;
  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  size_t nIndicators = 0;
  plat::Bytes abNumbers;
  std::optional<oneGo::streamColumns> cols;  // over aColumns, once settled
  // Where the second pass stands: the next row, its first byte, and the
  // next number's bytes.
  size_t nNext = 0;
  const uint8_t* pIn = nullptr;
  const uint8_t* pNumber = nullptr;

  void rewind() {
    nNext = 0;
    pIn = stream.ab.data();
    pNumber = abNumbers.data();
  }
  // Writes the next row's body at pRow, which has uRowBound bytes of room;
  // its end. Every byte of the body is written here.
  [[gnu::always_inline]] uint8_t* writeNext(uint8_t* pRow) {
    if (nIndicators == 1) *pRow = 0;  // mostly one byte: a call costs more
    else std::memset(pRow, 0, nIndicators);
    return oneGo::writeStreamRow(*cols, pIn, nNext++, pRow, oneGo::numbersTaken{pNumber, abNumbers.data() + abNumbers.size()});
  }
  // The next row's body length; the row is passed over.
  [[gnu::always_inline]] size_t passNext() {
    return oneGo::streamRowLength(*cols, pIn, nNext++, pNumber, abNumbers.data() + abNumbers.size());
  }
  void seek(size_t r) {
    if (r < nNext) rewind();
    while (nNext < r) passNext();
  }
};

streamBatchComposer::streamBatchComposer() = default;
streamBatchComposer::~streamBatchComposer() = default;

bool streamBatchComposer::learn(const CorvantaRows& rows, const hostBindStream& stream) {
  m_p.reset();
  if (!oneGo::takesOneGo(rows)) return false;
  try {
    auto p = std::make_unique<state>();
    p->stream = stream;
    std::vector<size_t> anNulls;
    std::vector<const uint8_t*> apFirst;  // each parameter's first present value
    if (!oneGo::learnStream(stream, rows.m_bSendSIP, p->aColumns, anNulls, apFirst, p->abNumbers)) return false;
    auto fnFirst = [&](size_t i) { return oneGo::hostValueAt(stream, apFirst[i]); };
    if (!oneGo::settleColumns(rows, stream.nRows, p->aColumns, anNulls, fnFirst, p->aMetadata, p->uRowBound)) return false;
    p->nIndicators = (p->aColumns.size() - 1) / 8 + 1;
    p->cols.emplace(stream, p->aColumns, p->nIndicators, p->uRowBound);
    p->rewind();
    m_p = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing is taken: the general way says so in its own words, or fits.
    return false;
  }
}

const std::vector<bindMetadata>& streamBatchComposer::metadata() const { return m_p->aMetadata; }
size_t streamBatchComposer::size() const { return m_p ? m_p->stream.nRows : 0; }

uint64_t streamBatchComposer::bodyLength(size_t r) {
  state& s = *m_p;
  s.seek(r);
  return s.passNext();
}

bool streamBatchComposer::writeRows(size_t nFirst, size_t nEnd, composedBatch& out) {
  state& s = *m_p;
  try {
    s.seek(nFirst);
    out.aBodies.resize(nEnd - nFirst);
    if (out.aMetadata.empty()) out.aMetadata = s.aMetadata;
    // The blocks out holds are all of this size: made here.
    const size_t nBlock = std::max(oneGo::kBlockBytes, size_t(s.uRowBound));
    size_t nBlocksUsed = 0;
    uint8_t* pBlock = nullptr;
    size_t nUsed = 0;
    for (size_t r = nFirst; r < nEnd; ++r) {
      if (pBlock == nullptr || nBlock - nUsed < s.uRowBound) {
        if (nBlocksUsed == out.aBlocks.size()) out.aBlocks.emplace_back(composedBatch::newBlock(nBlock));
        pBlock = out.aBlocks[nBlocksUsed++].get();
        nUsed = 0;
      }
      uint8_t* const pRow = pBlock + nUsed;
      const size_t nBody = size_t(s.writeNext(pRow) - pRow);
      out.aBodies[r - nFirst] = plat::ByteView(pRow, nBody);
      nUsed += nBody;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool composeStreamBatch(const CorvantaRows& rows, const hostBindStream& stream, composedBatch& out) {
  streamBatchComposer composer;
  if (!composer.learn(rows, stream)) return false;
  if (!composer.writeRows(0, composer.size(), out)) {
    // Nothing is taken: the general way says so in its own words, or fits.
    out = composedBatch();
    return false;
  }
  return true;
}

}  // namespace corvantasql
