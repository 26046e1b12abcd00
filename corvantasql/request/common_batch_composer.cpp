// The common batch composed in one go from the host's values.
#include <new>

#include "corvantasql/request/batch_compose_shared.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/result/rows.h"
#include "platform/format.h"

namespace corvantasql {

namespace oneGo {

namespace {

// Second pass: each row's body written once into the current block (a new
// zeroed block when the longest row might not fit: null indicators and
// NULL fillings are zeros). fnRow(r, pRow) writes row r's body at pRow and
// returns its end.
template <typename WriteRow>
bool writeBodies(size_t nRows, uint64_t uRowBound, std::vector<bindMetadata> aMetadata, composedBatch& out,
                 const WriteRow& fnRow) {
  try {
    out.aBodies.resize(nRows);
  } catch (const std::bad_alloc&) {
    out = composedBatch();
    return false;  // the general way says so in its own words, or fits
  }
  out.aMetadata = std::move(aMetadata);
  const size_t nBlock = std::max(kBlockBytes, size_t(uRowBound));
  uint8_t* pBlock = nullptr;
  size_t nUsed = 0;
  for (size_t r = 0; r < nRows; ++r) {
    if (pBlock == nullptr || nBlock - nUsed < uRowBound) {
      pBlock = out.aBlocks.emplace_back(composedBatch::newBlock(nBlock)).get();
      std::memset(pBlock, 0, nBlock);
      nUsed = 0;
    }
    uint8_t* const pRow = pBlock + nUsed;
    const uint8_t* const pEnd = fnRow(r, pRow);
    const size_t nBody = size_t(pEnd - pRow);
    out.aBodies[r] = plat::ByteView(pRow, nBody);
    nUsed += nBody;
  }
  return true;
}

// The one-go way over host rows; nReleased counts the rows written and
// released so far.
bool composeFromValues(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out, size_t& nReleased) {
  const bool bSendSIP = rows.m_bSendSIP;
  std::vector<column> aColumns;
  std::vector<size_t> anNulls;
  if (!learnValues(batch, bSendSIP, aColumns, anNulls)) return false;
  const size_t nRows = batch.aRows.size();
  const size_t n = aColumns.size();

  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  auto fnFirst = [&](size_t i) { return batch.aRows[aColumns[i].nFirst][i]; };
  if (!settleColumns(rows, nRows, aColumns, anNulls, fnFirst, aMetadata, uRowBound)) return false;

  // Each host row is released as soon as it is written.
  const size_t nIndicators = (n - 1) / 8 + 1;
  return writeBodies(nRows, uRowBound, std::move(aMetadata), out, [&](size_t r, uint8_t* pRow) {
    std::vector<HostValue>& row = batch.aRows[r];
    uint8_t* q = writeHostRow(row, aColumns, r, pRow, nIndicators, bSendSIP, false);
    std::vector<HostValue>().swap(row);
    ++nReleased;
    return q;
  });
}

}  // namespace

}  // namespace oneGo

plat::Result<bool> composeCommonBatch(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out) {
  if (!oneGo::takesOneGo(rows)) return {false, {}};
  size_t nReleased = 0;
  try {
    return {oneGo::composeFromValues(rows, batch, out, nReleased), {}};
  } catch (const std::bad_alloc&) {
    out = composedBatch();
    // Before the first row is released nothing is taken: the general way
    // says so in its own words, or fits.
    if (nReleased == 0) return {false, {}};
    // The rows written so far are gone: the batch can no longer be sent,
    // and what is left of it is given back before the error is made.
    const size_t nRows = batch.aRows.size();
    batch = BoundBatch();
    return {false, plat::Errorf("Batch of %v rows: out of memory at row %v", nRows, nReleased + 1)};
  }
}

}  // namespace corvantasql
