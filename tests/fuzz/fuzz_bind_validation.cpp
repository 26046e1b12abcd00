// Whatever rows a host binds, validation ends in metadata or a driver
// error, never a crash. On success every value of a batch parameter has the
// parameter's type, and every padded or widened value (CHAR, BYTE, the time
// and interval texts, DECIMAL) the parameter's byte count, so the records
// match the lengths the request announces; every deferred value's token is
// in the registry. Whether it succeeds or fails, removing the request's
// tokens leaves the registry empty. A batch that the one-go way for plain
// batches takes (from a second decoding of the same stream) is one the
// general way accepts as well, with the same metadata and the same message
// to the byte. The same batch composed straight from the stream's bytes, in
// this byte order and rewritten in the other, is taken exactly when the
// one-go way takes its decoded rows, with the general way's message; the
// stream's shape scan agrees with the decoder on every input. A load's
// composer takes the stream, read in one range or several, exactly when it
// takes the decoded rows, and writes the same row bodies.
//
// Input: one byte of switches (bit 0 statement-information parcel, bit 1
// bind as one row even when there are several, bits 2-7 a type declared for
// parameter 1, 0 for none), then a big-endian bind-value stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "marvek/value_stream.h"

using namespace corvantasql;

namespace {

// Declared types as the escape function makes them (digits, length,
// precision, scale).
const escParamDataTypeMetadata kDeclared[] = {
    {},
    {TYPE_DECIMAL, 0, 0, 18, 2},
    {TYPE_DECIMAL, 0, 0, 4, 0},
    {TYPE_CHAR, 0, 10, 0, 0},
    {TYPE_BYTE, 0, 4, 0, 0},
    {TYPE_INTEGER, 0, 0, 0, 0},
    {TYPE_VARCHAR, 0, 0, 0, 0},
    {TYPE_TIMESTAMP, 0, 0, 0, 6},
    {TYPE_INTERVAL_DAY_TO_SECOND, 4, 0, 0, 3},
    {TYPE_NUMBER, 0, 0, 0, 0},
    {TYPE_DATASET_CSV, 0, 0, 0, 0},
    {TYPE_JSON, 0, 0, 0, 0},
    {TYPE_PERIOD_DATE, 0, 0, 0, 0},
};

bool padded(uint16_t u) { return u == TYPE_CHAR || u == TYPE_BYTE || u == TYPE_DECIMAL || isTimeTextType(u); }

void checkValue(const corvantaConnection& con, const CorvantaValue& v) {
  if (isDeferredLobType(v.CookedDataType()) && v.Valid()) {
    if (v.m_abyValue.size() != 4) __builtin_trap();
    if (con.m_mapDeferredLobs.count(int32_t(plat::getU32(v.m_abyValue.data()))) != 1) __builtin_trap();
  }
}

// A load's composer learns the stream, read in one range or in three,
// exactly when it learns the decoded rows, and writes the same row bodies.
void checkLoadComposer(const CorvantaRows& rows, const hostBindStream& stream, const BoundBatch& values) {
  loadBatchComposer fromValues;
  const bool bTaken = fromValues.learn(rows, values, 1);
  BoundBatch bytes;
  bytes.stream = stream;
  for (size_t nThreads : {size_t(1), size_t(3)}) {
    loadBatchComposer fromBytes;
    if (fromBytes.learn(rows, bytes, nThreads, 1) != bTaken) __builtin_trap();
    if (!bTaken) return;
    if (fromBytes.metadata() != fromValues.metadata() || fromBytes.rowBound() != fromValues.rowBound()) {
      __builtin_trap();
    }
    std::vector<uint8_t> abWant(size_t(fromValues.rowBound())), abGot(abWant.size());
    loadBatchComposer::rowCursor cur;
    for (size_t r = 0; r < stream.nRows; ++r) {
      const size_t nWant = size_t(fromValues.writeRow(r, uint32_t(r), abWant.data()) - abWant.data());
      const size_t nGot = size_t(fromBytes.writeRow(r, uint32_t(r), abGot.data(), cur) - abGot.data());
      if (nWant != nGot || std::memcmp(abWant.data(), abGot.data(), nWant) != 0) __builtin_trap();
    }
  }
}

// The batch of stream ab composed straight from its bytes, against the
// one-go way on its decoded rows and the general way.
void checkStreamWay(CorvantaRows& rows, plat::ByteView ab, bool le) {
  size_t nRows = 0;
  const bool bShaped = scanBindValues(ab, le, nRows);
  plat::Result<BindRows> decoded = deserializeBindValues(ab, le);
  if (bShaped != !decoded.err) __builtin_trap();
  if (!bShaped) return;
  if (nRows != decoded.value.size()) __builtin_trap();
  if (nRows < 2) return;
  const hostBindStream stream{ab, le, nRows, &decodeBindStream};
  composedBatch fromStream;
  const bool bTaken = composeStreamBatch(rows, stream, fromStream);
  BoundBatch batch{std::move(decoded.value)};
  checkLoadComposer(rows, stream, batch);
  composedBatch fromValues;
  if (composeCommonBatch(rows, batch, fromValues).value != bTaken) __builtin_trap();
  if (!bTaken) return;
  if (fromStream.aMetadata != fromValues.aMetadata || fromStream.size() != fromValues.size()) __builtin_trap();
  plat::Result<HostRows> again = stream.decode();
  std::vector<NamedValue> aValues;
  aValues.push_back(NamedValue{{}, 1, BoundBatch{std::move(again.value)}});
  deferredLobTokens tokens;
  plat::Result<std::vector<bindMetadata>> res = validateBatchValues(rows, aValues, tokens);
  if (res.err || !tokens.empty() || res.value != fromStream.aMetadata) __builtin_trap();
  plat::Result<plat::Bytes> general = composeStartMessage(rows, aValues, res.value, true);
  plat::Result<plat::Bytes> oneGo =
      composeStartMessage(rows, boundBatch(fromStream, 0, fromStream.size()), fromStream.aMetadata, true);
  if (bool(general.err) != bool(oneGo.err)) __builtin_trap();
  if (general.err ? general.err.text() != oneGo.err.text() : general.value != oneGo.value) __builtin_trap();
}

// The stream's rows written again in the little-endian form.
plat::Bytes littleEndianStream(const BindRows& aRows) {
  plat::Bytes ab;
  for (const BindRow& row : aRows) serializeRow(ab, row.size(), row, nullptr, true);
  serializeTerminator(ab);
  return ab;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const uint8_t uSwitches = pData[0];
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_bSendSIP = (uSwitches & 1) != 0;
  const size_t iDeclared = (uSwitches >> 2) % std::size(kDeclared);
  if (iDeclared != 0) rows.m_mapParameterDataTypes[1] = kDeclared[iDeclared];

  // The input read in the other byte order is one more stream.
  checkStreamWay(rows, plat::ByteView(pData + 1, nSize - 1), true);
  plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(pData + 1, nSize - 1), false);
  if (decoded.err || decoded.value.empty()) return 0;

  checkStreamWay(rows, plat::ByteView(pData + 1, nSize - 1), false);
  const plat::Bytes abLittle = littleEndianStream(decoded.value);
  checkStreamWay(rows, abLittle, true);

  deferredLobTokens tokens;
  std::vector<NamedValue> aValues;
  const bool bOneRow = decoded.value.size() == 1 || (uSwitches & 2) != 0;
  if (bOneRow) {
    for (HostValue& h : decoded.value[0]) aValues.push_back(NamedValue{{}, int64_t(aValues.size()) + 1, std::move(h)});
    plat::Result<std::vector<bindMetadata>> res = validateBindValues(rows, aValues, tokens);
    if (!res.err) {
      if (res.value.size() != aValues.size()) __builtin_trap();
      for (size_t i = 0; i < aValues.size(); ++i) {
        const CorvantaValue* pv = aValues[i].value.corvantaValue();
        if (pv == nullptr || pv->CookedDataType() != res.value[i].m_uCookedDataType) __builtin_trap();
        checkValue(con, *pv);
      }
    }
  } else {
    plat::Result<BindRows> again = deserializeBindValues(plat::ByteView(pData + 1, nSize - 1), false);
    BoundBatch fastBatch{std::move(again.value)};
    composedBatch composed;
    const bool bTaken = composeCommonBatch(rows, fastBatch, composed).value;
    aValues.push_back(NamedValue{{}, 1, BoundBatch{std::move(decoded.value)}});
    plat::Result<std::vector<bindMetadata>> res = validateBatchValues(rows, aValues, tokens);
    if (bTaken) {
      if (res.err || !tokens.empty() || composed.aMetadata != res.value) __builtin_trap();
      plat::Result<plat::Bytes> general = composeStartMessage(rows, aValues, res.value, true);
      plat::Result<plat::Bytes> oneGo =
          composeStartMessage(rows, boundBatch(composed, 0, composed.size()), composed.aMetadata, true);
      if (bool(general.err) != bool(oneGo.err)) __builtin_trap();
      if (general.err ? general.err.text() != oneGo.err.text() : general.value != oneGo.value) __builtin_trap();
    }
    if (!res.err) {
      const BoundRows& converted = std::get<BoundRows>(aValues[0].value);
      for (const auto& row : converted.aRows) {
        if (row.size() != res.value.size()) __builtin_trap();
        for (size_t i = 0; i < row.size(); ++i) {
          const CorvantaValue* pv = row[i].value.corvantaValue();
          const bindMetadata& m = res.value[i];
          if (pv == nullptr || pv->CookedDataType() != m.m_uCookedDataType) __builtin_trap();
          if (padded(m.m_uCookedDataType) && pv->ByteCount() != m.m_uByteCount) __builtin_trap();
          checkValue(con, *pv);
        }
      }
    }
  }
  tokens.removeAll(con);
  if (!con.m_mapDeferredLobs.empty()) __builtin_trap();
  return 0;
}
