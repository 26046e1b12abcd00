// Metadata parcels from the network: any bytes handed to the data,
// prepare or statement information parser must give columns or a driver
// error, never a crash, a read past the bytes or an allocation that the
// bytes do not justify. The first input byte chooses the parser and the
// rows object's naming and value options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  const uint8_t bySelect = pData[0];
  // An exact-size copy, so that a read past the end is caught.
  const std::vector<uint8_t> ab(pData + 1, pData + nSize);

  CorvantaRows rows;
  rows.m_con = countedSessionWithoutSocket();
  rows.m_bColumnName = (bySelect & 0x10) != 0;
  rows.m_bCorvantaValues = (bySelect & 0x20) != 0;

  plat::Error err;
  switch (bySelect & 0x07) {
    case 0: err = rows.parseDataInfoParcel(71, ab); break;
    case 1: err = rows.parseDataInfoParcel(146, ab); break;
    case 2: err = rows.parsePrepInfoParcel(86, ab); break;
    case 3: err = rows.parsePrepInfoParcel(125, ab); break;
    default: err = rows.parseStatementInfoParcel(ab); break;
  }
  if (err) check(err.text().find("] [Corvanta SQL Driver] ") != std::string::npos);
  check(rows.m_aColumnMetadata.size() == rows.m_asColumnNames.size());
  check(rows.m_aColumnMetadata.size() == rows.m_atColumnScanTypes.size());
  // A column takes at least 4 bytes of its parcel.
  check(rows.m_aColumnMetadata.size() + rows.m_aParamMetadata.size() <= ab.size() / 4);
  for (const columnMetadata& m : rows.m_aColumnMetadata) check(!m.M_sTypeName.empty());
  // The JSON form is written for whatever was read.
  check(!rows.safeMarshal(rows.m_aColumnMetadata).empty());
  check(!rows.safeMarshal(rows.m_aParamMetadata).empty());
  return 0;
}
