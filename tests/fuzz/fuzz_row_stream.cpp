// Record parcels from the network written to the row stream two ways: the
// fields straight from the response's bytes (the fetch path's record walk
// and column writers) and the SQL layer's values written by serializeRow.
// Any bytes must give the same outcome both ways: the same rows byte for
// byte, in both byte orders, with typed values or plain ones, or the same
// error; never a crash or a read past the bytes.
//
// Input: a flags byte (bit 0 typed values, bit 1 little-endian), a column
// count byte (at most 24 columns), three bytes per column (an index into
// columnFromBytes' types, byte count, scale), then the response body:
// parcels from the first row on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/vocab.h"
#include "fuzz_support.h"
#include "marvek/row_stream_sink.h"
#include "marvek/value_stream.h"

using namespace corvantasql;
using namespace fuzzing;

namespace {


std::string firstLine(const plat::Error& err) {
  const std::string s = err.text();
  return s.substr(0, s.find('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  corvantaConnection& con = sessionWithoutSocket();
  if (nSize < 2) return 0;
  const uint8_t byFlags = pData[0];
  const bool bLittleEndian = (byFlags & 0x02) != 0;
  const size_t nColumns = pData[1] % 25;
  size_t i = 2;
  if (nSize < i + 3 * nColumns) return 0;

  std::vector<columnMetadata> aColumns;
  for (size_t c = 0; c < nColumns; ++c, i += 3) {
    const columnMetadata col = columnFromBytes(pData + i);
    aColumns.push_back(col);
  }
  auto pBody = std::make_shared<const plat::Bytes>(pData + i, pData + nSize);
  plat::Result<responseParcels> split = splitResponseParcels(con, pBody, *pBody);
  if (split.value.empty()) return 0;

  CorvantaRows fromFields;
  CorvantaRows fromValues;
  for (CorvantaRows* p : {&fromFields, &fromValues}) {
    p->m_con = countedSessionWithoutSocket();
    p->m_bCorvantaValues = (byFlags & 0x01) != 0;
    p->m_aColumnMetadata = aColumns;
    p->m_abyCurrentParcelHeader = split.value.cursorAt(0);
  }
  rowStreamPlan plan;
  HostBlock block;
  std::vector<plat::SqlValue> aUnused(nColumns);
  std::vector<plat::SqlValue> aValues(nColumns);
  plat::Bytes abWant;
  for (int nRows = 0; nRows < 4096; ++nRows) {
    block.clear();
    rowStreamSink sink(block, plan, bLittleEndian, nullptr);
    const plat::Error errFields = fromFields.NextTo(sink, aUnused);
    const plat::Error errValues = fromValues.Next(std::span<plat::SqlValue>(aValues));
    check(firstLine(errFields) == firstLine(errValues));
    check(inside(fromFields.m_abyCurrentParcelHeader.bytes(), *pBody));
    if (errFields || errValues) break;
    check(!sink.outOfMemory());
    abWant.clear();
    serializeRow(abWant, aValues.size(), aValues, nullptr, bLittleEndian);
    const plat::ByteView abGot = block.view();
    check(abGot.size() == abWant.size());
    check(abWant.empty() || std::memcmp(abGot.data(), abWant.data(), abWant.size()) == 0);
  }
  return 0;
}
