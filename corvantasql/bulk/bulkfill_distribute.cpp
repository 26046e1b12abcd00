#include "corvantasql/bulk/bulkfill_distribute.h"

#include "platform/bytes.h"

namespace corvantasql {

using plat::Error;

CorvantaValue rowNumberValue(uint32_t u) {
  CorvantaValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = 496;
  v.m_uScale = 0;
  uint8_t ab[4];
  plat::putU32(ab, u);
  v.m_abyValue = ValueBytes(plat::ByteView(ab, 4));
  return v;
}

void dealRow(std::vector<loadSessionRows>& a, size_t& nIndex, std::vector<NamedValue> row, bool bBatch,
             bool bRowNumber, uint32_t nRowNumber) {
  if (a.empty()) return;
  if (nIndex >= a.size()) nIndex = 0;
  if (bRowNumber) {
    NamedValue nv;
    nv.nOrdinal = int64_t(row.size()) + 1;
    nv.value = BoundValue(HostValue(rowNumberValue(nRowNumber)));
    row.push_back(std::move(nv));
  }
  loadSessionRows& s = a[nIndex];
  s.bBatch = bBatch;
  if (bBatch) {
    s.aaRows.push_back(std::move(row));
  } else {
    s.aSingle = std::move(row);
  }
  nIndex = (nIndex + 1) % a.size();
}

plat::Result<uint64_t> sendInPasses(std::vector<loadSessionRows>& a, loadChannel& ch) {
  uint64_t uAccepted = 0;
  std::vector<size_t> aSent;
  for (;;) {
    aSent.clear();
    Error err;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].empty()) continue;
      err = ch.sendOnly(i, a[i]);
      if (err) break;
      aSent.push_back(i);
    }
    for (size_t i : aSent) {
      plat::Result<uint64_t> r = ch.receiveOnly(i);
      if (r.err) {
        if (!err) err = r.err;
        continue;
      }
      uAccepted += r.value;
    }
    if (err) return {uAccepted, err};
    bool bLeft = false;
    for (size_t i : aSent) {
      loadSessionRows& s = a[i];
      const int nTaken = ch.rowsTaken(i);
      // A single row goes in one request; a batch keeps what its request
      // could not hold.
      if (!s.bBatch || nTaken <= 0 || size_t(nTaken) >= s.aaRows.size()) {
        s = loadSessionRows{};
        continue;
      }
      s.aaRows.erase(s.aaRows.begin(), s.aaRows.begin() + nTaken);
      bLeft = true;
    }
    if (!bLeft) return {uAccepted, Error()};
  }
}

}  // namespace corvantasql
