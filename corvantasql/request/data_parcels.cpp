#include "corvantasql/request/data_parcels.h"

#include <array>
#include <cstring>
#include <limits>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// A parcel's length travels in 32 bits (the long form).
constexpr uint64_t kMaxParcelBody = std::numeric_limits<uint32_t>::max() - PARCEL_LONG_HEADER_LENGTH;

// DECIMAL, NUMBER and the PERIOD types are described by precision and scale
// instead of a byte count.
bool describedByPrecisionScale(uint16_t uCookedDataType) {
  switch (uCookedDataType) {
    case TYPE_DECIMAL:
    case TYPE_NUMBER:
    case TYPE_PERIOD_DATE:
    case TYPE_PERIOD_TIME:
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
    case TYPE_PERIOD_TIMESTAMP:
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE: return true;
    default: return false;
  }
}

// One byte of null indicators per eight values; an empty row still has one.
size_t nullIndicatorLength(size_t nValues) { return nValues == 0 ? 1 : (nValues - 1) / 8 + 1; }

// The length-prefix widths of the cooked types, a table made once out of
// dataTypeInfo: every value of a batch asks twice, so a row takes the table
// once and looks each of its values up in it.
using prefixTable = std::array<uint8_t, 256>;
const prefixTable& lengthPrefixes() {
  static const prefixTable s_auPrefix = [] {
    prefixTable a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = dataTypeInfo(uint16_t(i * 4)).uLengthPrefix;
    return a;
  }();
  return s_auPrefix;
}

inline uint8_t lengthPrefix(const prefixTable& auPrefix, uint16_t uCookedDataType) {
  if (uCookedDataType % 4 != 0 || uCookedDataType / 4 >= auPrefix.size()) {
    return dataTypeInfo(uCookedDataType).uLengthPrefix;
  }
  return auPrefix[uCookedDataType / 4];
}

// The largest length a prefix of that many bytes states.
uint64_t prefixLimit(uint8_t uPrefix) {
  switch (uPrefix) {
    case 1: return 0xFF;
    case 2: return 0xFFFF;
    default: return std::numeric_limits<uint64_t>::max();
  }
}

void putPrefix(uint8_t* p, uint8_t uPrefix, uint64_t uLength) {
  switch (uPrefix) {
    case 1: p[0] = uint8_t(uLength); break;
    case 2: plat::putU16(p, uint16_t(uLength)); break;
    case 8: plat::putU64(p, uLength); break;
    default: break;
  }
}

// "Parameter 2" or "Batch row 5 bound parameter 2".
std::string parameterName(size_t nBatchRow, size_t iParam) {
  if (nBatchRow == 0) return plat::Sprintf("Parameter %v", iParam + 1);
  return plat::Sprintf("Batch row %v bound parameter %v", nBatchRow, iParam + 1);
}

constexpr uint8_t kEndMultipartIndicData[] = {0x00, PCLENDMULTIPARTINDICDATA, 0x00, 0x04};

}  // namespace

// --- boundBatch ---

boundBatch::boundBatch(const BoundValue& v) {
  if (const auto* p = std::get_if<BoundRows>(&v)) m_pRows = p;
  else if (const auto* q = std::get_if<BoundBatch>(&v)) {
    if (q->pComposed != nullptr) {
      m_pComposed = q->pComposed;
      m_nEnd = q->pComposed->size();
    } else {
      m_pBatch = q;
    }
  }
}

size_t boundBatch::size() const {
  if (m_pComposed) return m_nEnd - m_nFirst;
  if (m_pRows) return m_pRows->aRows.size();
  if (m_pBatch) return m_pBatch->aRows.size();
  return 0;
}

boundRow boundBatch::row(size_t i) const {
  if (m_pComposed) return boundRow();  // composed rows are read only whole
  if (m_pRows) return boundRow(std::span<const NamedValue>(m_pRows->aRows[i]));
  return boundRow(std::span<const HostValue>(m_pBatch->aRows[i]));
}

// --- Data information ---

size_t dataInfoBodyLength(std::span<const bindMetadata> aBindMetadata, bool bUseLOB) {
  // Flavor 71: u16 count, then u16 type and two bytes of size per field.
  // Flavor 146: u32 count, then u16 type and eight bytes of size per field.
  return bUseLOB ? 4 + 10 * aBindMetadata.size() : 2 + 4 * aBindMetadata.size();
}

size_t writeDataInfoParcel(uint8_t* p, std::span<const bindMetadata> aBindMetadata, bool bUseLOB) {
  const size_t nBody = dataInfoBodyLength(aBindMetadata, bUseLOB);
  uint8_t* q = p + writeParcelHeader(p, bUseLOB ? PCLDATAINFOX : PCLDATAINFO, nBody, false);
  if (bUseLOB) {
    plat::putU32(q, uint32_t(aBindMetadata.size()));
    q += 4;
  } else {
    plat::putU16(q, uint16_t(aBindMetadata.size()));
    q += 2;
  }
  for (const bindMetadata& m : aBindMetadata) {
    plat::putU16(q, m.m_uNullableDataType);
    q += 2;
    const bool bPrecScale = describedByPrecisionScale(m.m_uCookedDataType);
    if (bUseLOB) {
      if (bPrecScale) {
        plat::putU32(q, m.m_uPrecision);
        plat::putU32(q + 4, m.m_uScale);
      } else {
        plat::putU64(q, m.m_uByteCount);
      }
      q += 8;
    } else {
      if (bPrecScale) {
        q[0] = m.m_uPrecision;
        q[1] = m.m_uScale;
      } else {
        plat::putU16(q, uint16_t(m.m_uByteCount));
      }
      q += 2;
    }
  }
  return size_t(q - p);
}

plat::Result<plat::Bytes> composeDataInfoParcel(const CorvantaRows& rows,
                                                std::span<const bindMetadata> aBindMetadata) {
  rowsTraceScope trace(rows, "composeDataInfoParcel");
  plat::Result<plat::Bytes> r;
  if (!rows.m_bUseLOB && aBindMetadata.size() > 0xFFFF) {
    r.err = rows.con().makeDriverError(Error(), "Too many bound parameter values: %v", aBindMetadata.size());
    return r;
  }
  const size_t nBody = dataInfoBodyLength(aBindMetadata, rows.m_bUseLOB);
  r.value.resize(parcelHeaderLength(nBody, false) + nBody);
  writeDataInfoParcel(r.value.data(), aBindMetadata, rows.m_bUseLOB);
  return r;
}

// --- Indicator data ---

plat::Result<uint64_t> dataParcelBodyLength(const corvantaConnection& con, const boundRow& row, size_t nBatchRow) {
  plat::Result<uint64_t> r;
  const size_t n = row.size();
  uint64_t uBody = nullIndicatorLength(n);
  const prefixTable& auPrefix = lengthPrefixes();
  for (size_t i = 0; i < n; ++i) {
    const CorvantaValue* v = row.value(i);
    if (v == nullptr) {
      r.err = con.makeDriverError(Error(), "%v is unexpected host data type %v", parameterName(nBatchRow, i),
                                  row.kindName(i));
      return r;
    }
    const uint8_t w = lengthPrefix(auPrefix, v->m_uCookedDataType);
    uint64_t uValue;
    if (v->m_bPresent) {
      const uint64_t uLength = v->m_abyValue.size();
      if (w != 0 && uLength > prefixLimit(w)) {
        r.err = con.makeDriverError(Error(), "%v SQL data type %v %v length %v is too large",
                                    parameterName(nBatchRow, i), dataTypeInfo(v->m_uCookedDataType).sTypeName,
                                    v->m_uCookedDataType, uLength);
        return r;
      }
      uValue = w + uLength;
    } else {
      uValue = w != 0 ? w : v->m_uByteCount;
    }
    if (uValue > kMaxParcelBody - uBody) {
      r.err = con.makeDriverError(Error(), "%v makes its row too large for one parcel (%v bytes and more)",
                                  parameterName(nBatchRow, i), uBody);
      return r;
    }
    uBody += uValue;
  }
  r.value = uBody;
  return r;
}

size_t writeDataParcel(uint8_t* p, const boundRow& row, uint64_t uBodyLength, bool bUseLOB) {
  const size_t nHeader =
      writeParcelHeader(p, bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, size_t(uBodyLength), false);
  uint8_t* q = p + nHeader;
  const size_t n = row.size();
  const size_t nIndicators = nullIndicatorLength(n);
  std::memset(q, 0, nIndicators);
  uint8_t* pIndicators = q;
  q += nIndicators;
  const prefixTable& auPrefix = lengthPrefixes();
  for (size_t i = 0; i < n; ++i) {
    const CorvantaValue& v = *row.value(i);
    const uint8_t w = lengthPrefix(auPrefix, v.m_uCookedDataType);
    if (v.m_bPresent) {
      const size_t nLength = v.m_abyValue.size();
      putPrefix(q, w, nLength);
      q += w;
      if (nLength != 0) std::memcpy(q, v.m_abyValue.data(), nLength);
      q += nLength;
    } else {
      pIndicators[i / 8] |= uint8_t(0x80u >> (i % 8));
      const size_t nFill = w != 0 ? w : size_t(v.m_uByteCount);
      std::memset(q, 0, nFill);
      q += nFill;
    }
  }
  return nHeader + size_t(uBodyLength);
}

plat::Result<plat::Bytes> composeDataParcel(const CorvantaRows& rows, const boundRow& row) {
  rowsTraceScope trace(rows, "composeDataParcel");
  plat::Result<plat::Bytes> r;
  plat::Result<uint64_t> body = dataParcelBodyLength(rows.con(), row, 0);
  if (body.err) {
    r.err = body.err;
    return r;
  }
  r.value.resize(parcelHeaderLength(size_t(body.value), false) + size_t(body.value));
  writeDataParcel(r.value.data(), row, body.value, rows.m_bUseLOB);
  return r;
}

Error firstRowParcelTooLarge(const corvantaConnection& con, uint64_t uParcel, uint64_t uRemaining) {
  return con.makeDriverError(Error(),
                             "Batch row %v needs a parcel of %v bytes, more than the %v bytes a request can hold "
                             "besides its response parcel",
                             con.m_uBulkfillFirstBatchRow, uParcel, uRemaining);
}

plat::Result<dataParcelPlan> planDataParcels(const corvantaConnection& con, const boundBatch& batch, bool bUseLOB,
                                             bool bBudget, uint32_t uRequestLimit, uint32_t uReserved) {
  plat::Result<dataParcelPlan> r;
  dataParcelPlan& plan = r.value;
  const size_t nRows = batch.size();
  plan.anBodyLength.reserve(nRows);
  // What the rows may still take of the request; the response parcel's
  // bytes are kept back.
  uint64_t uRemaining = uRequestLimit >= uReserved ? uRequestLimit - uReserved : 0;
  const bool bComposed = batch.isComposed();
  for (size_t i = 0; i < nRows; ++i) {
    plat::Result<uint64_t> body;
    if (bComposed) {
      body.value = batch.composedBody(i).size();  // checked as it was composed
    } else {
      body = dataParcelBodyLength(con, batch.row(i), i + 1);
    }
    if (body.err) {
      r.err = body.err;
      return r;
    }
    const uint64_t uParcel = parcelHeaderLength(size_t(body.value), false) + body.value;
    if (bBudget) {
      if (uParcel > uRemaining) {
        if (i == 0) {
          r.err = firstRowParcelTooLarge(con, uParcel, uRemaining);
          return r;
        }
        plan.bStopped = true;
        break;
      }
      uRemaining -= uParcel;
    }
    plan.anBodyLength.push_back(uint32_t(body.value));
    plan.uTotalLength += uParcel + (bUseLOB ? sizeof kEndMultipartIndicData : 0);
    ++plan.nRowsPlaced;
  }
  return r;
}

void appendComposedDataParcels(plat::Bytes& ab, const boundBatch& batch, const dataParcelPlan& plan, bool bUseLOB) {
  const uint16_t uFlavor = bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA;
  uint8_t abHeader[PARCEL_LONG_HEADER_LENGTH];
  for (size_t i = 0; i < plan.nRowsPlaced; ++i) {
    const plat::ByteView abBody = batch.composedBody(i);
    const size_t nHeader = writeParcelHeader(abHeader, uFlavor, abBody.size(), false);
    ab.insert(ab.end(), abHeader, abHeader + nHeader);
    ab.insert(ab.end(), abBody.begin(), abBody.end());
    if (bUseLOB) ab.insert(ab.end(), std::begin(kEndMultipartIndicData), std::end(kEndMultipartIndicData));
  }
}

size_t writeDataParcels(uint8_t* p, const CorvantaRows& rows, const boundBatch& batch, const dataParcelPlan& plan,
                        bool bUseLOB) {
  const bool bTrace = rows.con().hasTraceLog();
  const bool bComposed = batch.isComposed();
  uint8_t* q = p;
  for (size_t i = 0; i < plan.nRowsPlaced; ++i) {
    if (bComposed) {
      const plat::ByteView abBody = batch.composedBody(i);
      q += writeParcelHeader(q, bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, abBody.size(), false);
      std::memcpy(q, abBody.data(), abBody.size());
      q += abBody.size();
    } else if (bTrace) {
      rowsTraceScope trace(rows, "composeDataParcel");
      q += writeDataParcel(q, batch.row(i), plan.anBodyLength[i], bUseLOB);
    } else {
      q += writeDataParcel(q, batch.row(i), plan.anBodyLength[i], bUseLOB);
    }
    if (bUseLOB) {
      std::memcpy(q, kEndMultipartIndicData, sizeof kEndMultipartIndicData);
      q += sizeof kEndMultipartIndicData;
    }
  }
  return size_t(q - p);
}

}  // namespace corvantasql
