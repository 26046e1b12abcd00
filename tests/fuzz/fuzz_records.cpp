// Record parcels from the network through the row fetch: the presence bits,
// every field layout, multipart rows, the ends of result sets and the move
// to further statements' bundles. Any bytes must give rows, the end of the
// data or a driver error, never a crash, a hang or a read past the bytes,
// and the parcel cursor must stay inside the message.
//
// Input: a flags byte (bit 0 typed values, bit 1 fake result sets, bit 2 a
// CSV export of kind 1), a column count byte (at most 24 columns), three
// bytes per column (an index into columnFromBytes' types, byte count,
// scale), then the response body: parcels from the first row on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/wire/vocab.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  if (nSize < 2) return 0;
  const uint8_t byFlags = pData[0];
  const size_t nColumns = pData[1] % 25;
  size_t i = 2;
  if (nSize < i + 3 * nColumns) return 0;

  CorvantaRows rows;
  rows.m_con = countedSessionWithoutSocket();
  rows.m_bCorvantaValues = (byFlags & 0x01) != 0;
  rows.m_bFakeResultSets = (byFlags & 0x02) != 0;
  if (byFlags & 0x04) {
    rows.m_nFileExporterType = 1;
    rows.m_sExportPathName = "out.csv";
  }
  for (size_t c = 0; c < nColumns; ++c, i += 3) {
    const columnMetadata col = columnFromBytes(pData + i);
    rows.m_aColumnMetadata.push_back(col);
    rows.m_asColumnNames.push_back("c");
  }
  auto pBody = std::make_shared<const plat::Bytes>(pData + i, pData + nSize);

  // The body as one record, decoded on its own.
  std::vector<HostValue> dest(nColumns);
  plat::Error err = rows.decodeRecordBody(*pBody, dest);
  if (err) check(!err.text().empty());

  // The body as the parcels of a response, read to the end.
  plat::Result<responseParcels> split = splitResponseParcels(con, pBody, *pBody);
  if (split.value.empty()) return 0;
  rows.m_abyCurrentParcelHeader = split.value.cursorAt(0);
  std::vector<HostValue> row(std::max<size_t>(nColumns, 9));
  for (int nResultSets = 0; nResultSets < 16; ++nResultSets) {
    for (int nRows = 0; nRows < 4096; ++nRows) {
      err = rows.Next(row);
      check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
      if (err) break;
      for (const HostValue& v : row) {
        if (v.is<CorvantaValue>()) check(v.as<CorvantaValue>().m_abyValue.size() <= pBody->size());
        if (v.is<plat::Bytes>()) check(v.as<plat::Bytes>().size() <= pBody->size());
      }
    }
    if (!err.is(ErrEndOfData())) {
      check(!err.text().empty());
      break;
    }
    // Further statements: their bundles replace the columns.
    rows.HasNextResultSet();
    err = rows.NextResultSet();
    check(inside(rows.m_abyCurrentParcelHeader.bytes(), *pBody));
    check(rows.m_aColumnMetadata.size() == rows.m_asColumnNames.size());
    if (err) break;
    row.resize(std::max<size_t>(rows.m_aColumnMetadata.size(), 9));
  }
  return 0;
}
