// A response body from the network through the bundle processing: the
// split into parcels, the status parcels, the result-set marker and the
// metadata parcels. Any bytes must give an outcome or a driver or database
// error, never a crash or a read past the bytes, and the parcel cursor must
// stay inside the message. The first input byte chooses the rows object's
// options (batch, export session, keep-response mode, fake result sets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corvantasql/connection.h"
#include "corvantasql/framing.h"
#include "corvantasql/row_fetch_seam.h"
#include "corvantasql/rows.h"
#include "corvantasql/statement.h"

using namespace corvantasql;

namespace {

void check(bool b) {
  if (!b) std::abort();
}

bool inside(plat::ByteView abInner, plat::ByteView abOuter) {
  if (abInner.empty()) return true;
  return abInner.data() >= abOuter.data() && abInner.data() + abInner.size() <= abOuter.data() + abOuter.size();
}

// Moves the cursor within its message; the end of the message ends the
// response. No rows are read.
class InMessageRowFetch : public rowFetch {
 public:
  plat::Error fetchNextParcel(CorvantaRows& rows) override {
    const plat::ByteView ab = rows.m_abyCurrentParcelHeader.bytes();
    plat::Result<ParcelView> view = viewParcel(ab);
    if (view.err || view.value.uLength >= ab.size()) return plat::Error::New("end of the message");
    rows.m_abyCurrentParcelHeader = parcelCursor(rows.m_abyCurrentParcelHeader.message(), ab.subspan(view.value.uLength));
    return plat::Error();
  }
  plat::Error Next(CorvantaRows&, std::span<HostValue>) override { return ErrEndOfData(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static InMessageRowFetch s_fetch;
  static corvantaConnection* const s_pCon = [] {
    setRowFetch(&s_fetch);
    return new corvantaConnection();
  }();
  static corvantaStatement* const s_pStmt = [] {
    auto* p = new corvantaStatement();
    p->m_con = s_pCon;
    return p;
  }();
  if (nSize == 0) return 0;
  const uint8_t bySelect = pData[0];
  auto pBody = std::make_shared<const plat::Bytes>(pData + 1, pData + nSize);

  s_pCon->m_params.M_sPartition = (bySelect & 0x02) ? "EXPORT" : "SYK/SQL";
  CorvantaRows rows;
  rows.m_stmt = s_pStmt;
  rows.m_bProcessingBatchRequest = (bySelect & 0x01) != 0;
  rows.m_bUseLOB = (bySelect & 0x04) != 0;
  rows.m_byLOBSelect = (bySelect & 0x08) ? 'S' : 'I';
  rows.m_bFakeResultSets = (bySelect & 0x10) != 0;
  rows.m_uBatchSegmentStartRow = uint16_t(bySelect << 8);

  plat::Result<responseParcels> split = splitResponseParcels(*s_pCon, pBody, *pBody);
  if (split.err) check(split.err.is(ErrMalformedMessage()));
  for (plat::ByteView abView : split.value.m_aViews) check(inside(abView, *pBody));

  rows.processEndRequest(split.value.m_aViews);
  plat::Error err = rows.processResponseBundle(plat::Error(), split.value);
  if (err) check(!err.text().empty());
  check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
  check(rows.m_aColumnMetadata.size() == rows.m_asColumnNames.size());
  check(rows.m_aColumnMetadata.size() == rows.m_atColumnScanTypes.size());
  check(rows.fetchMessagesFromResultSet().ok());

  // A later bundle from the cursor on, as the move to the next result set
  // does it.
  if (!rows.m_abyCurrentParcelHeader.empty()) {
    plat::Result<responseParcels> next = splitResponseParcels(*s_pCon, rows.m_abyCurrentParcelHeader);
    rows.processResponseBundle(plat::Error(), next.value);
    check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
  }
  return 0;
}
