// A response body from the network through the bundle processing: the
// split into parcels, the status parcels, the result-set marker and the
// metadata parcels. Any bytes must give an outcome or a driver or database
// error, never a crash or a read past the bytes, and the parcel cursor must
// stay inside the message. The first input byte chooses the rows object's
// options (batch, export session, keep-response mode, fake result sets).
// The session has no socket, so nothing past the message is asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  if (nSize == 0) return 0;
  const uint8_t bySelect = pData[0];
  auto pBody = std::make_shared<const plat::Bytes>(pData + 1, pData + nSize);

  con.m_params.M_sPartition = (bySelect & 0x02) ? "EXPORT" : "SYK/SQL";
  CorvantaRows rows;
  rows.m_con = countedSessionWithoutSocket();
  rows.m_bProcessingBatchRequest = (bySelect & 0x01) != 0;
  rows.m_bUseLOB = (bySelect & 0x04) != 0;
  rows.m_byLOBSelect = (bySelect & 0x08) ? 'S' : 'I';
  rows.m_bFakeResultSets = (bySelect & 0x10) != 0;
  rows.m_uBatchSegmentStartRow = uint32_t(bySelect) << 9;

  plat::Result<responseParcels> split = splitResponseParcels(con, pBody, *pBody);
  if (split.err) check(split.err.is(ErrMalformedMessage()));
  for (plat::ByteView abView : split.value.m_aViews) check(inside(abView, *pBody));

  rows.processEndRequest(split.value.m_aViews);
  plat::Error err = rows.processResponseBundle(plat::Error(), split.value);
  if (err) check(!err.text().empty());
  check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
  check(rows.m_aColumnMetadata.size() == rows.m_asColumnNames.size());
  check(rows.m_aColumnMetadata.size() == rows.m_atColumnScanTypes.size());
  // A messages result set is read with the real row fetch.
  plat::Error errMessages = rows.fetchMessagesFromResultSet();
  if (errMessages) check(!errMessages.text().empty());
  check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));

  // A later bundle from the cursor on, as the move to the next result set
  // does it.
  if (!rows.m_abyCurrentParcelHeader.empty()) {
    plat::Result<responseParcels> next = splitResponseParcels(con, rows.m_abyCurrentParcelHeader);
    rows.processResponseBundle(plat::Error(), next.value);
    check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
  }
  return 0;
}
