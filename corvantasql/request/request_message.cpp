#include "corvantasql/request/request_message.h"

#include <cstring>
#include <limits>
#include <memory>

#include "corvantasql/session/connection.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "platform/ascii.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

constexpr uint8_t kYes = 'Y';

// Statement-information items.
constexpr size_t kItemHeaderLength = 6;
constexpr size_t kLimitedContentBody = 16;
constexpr size_t kStructContentBody = 24;

// The sent length of the options body: how far the server's features say
// it reads.
size_t optionsSentLength(const config& c) {
  if (c.M_uMaxAvailableBytesInResponseRow > kBigRowsThreshold) return 21;
  if (c.M_uXMLDataTypeAndXQuerySupport != 0 || c.M_uQXWMFailFastSupport != 0) return 18;
  if (c.M_uArrayDataTypeSupport != 0) return 16;
  if (c.M_uExtendedObjectNamesInParcels >= 2 || c.M_uStructSupport >= 2 || c.M_uTrustedSQLRequestSupport != 0 ||
      c.M_uStatementIndependenceSupport != 0) {
    return 15;
  }
  if (c.M_uSPDynamicResultSetsSupport != 0) return 11;
  return 10;
}

uint64_t parcelLength(uint64_t nBody) { return parcelHeaderLength(size_t(nBody), false) + nBody; }

// Writes a parcel of one piece at p; returns its length.
size_t writeParcel(uint8_t* p, uint16_t uFlavor, plat::ByteView abBody) {
  size_t n = writeParcelHeader(p, uFlavor, abBody.size(), false);
  if (!abBody.empty()) std::memcpy(p + n, abBody.data(), abBody.size());
  return n + abBody.size();
}

}  // namespace

sessionKind sessionKindOf(std::string_view sPartition) {
  if (plat::equalFoldASCII(sPartition, "BULKFILL")) return sessionKind::bulkfillLoad;
  if (plat::equalFoldASCII(sPartition, "EXPORT")) return sessionKind::bulkdrainExport;
  return sessionKind::ordinary;
}

optionsBody composeOptionsParcel(const CorvantaRows& rows) {
  const config& c = rows.con().m_config;
  optionsBody o;
  uint8_t* b = o.m_ab.data();
  b[0] = rows.m_bUseLOB ? 'M' : 'I';
  b[1] = rows.m_byRPO;
  b[2] = rows.m_bUseLOB ? rows.m_byLOBSelect : 0;
  b[3] = rows.m_bUseLOB ? rows.m_byCLOBTranslate : 0;
  b[4] = kYes;
  b[5] = rows.m_bWantSIP ? kYes : 0;
  b[6] = 0x00;
  b[7] = 0x26;
  b[8] = rows.m_byAGKR;
  b[9] = c.M_uSPDynamicResultSetsSupport != 0 ? kYes : 0;
  b[12] = c.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
  b[14] = c.M_uStatementIndependenceSupport != 0 && rows.m_bProcessingBatchRequest ? kYes : 0;
  b[17] = c.M_uQXWMFailFastSupport != 0 && rows.m_bFailFast ? kYes : 0;
  b[20] = c.M_uMaxAvailableBytesInResponseRow > kBigRowsThreshold && rows.m_bWantBigRows ? 1 : 0;
  o.m_nSent = optionsSentLength(c);
  return o;
}

size_t statementInfoBodyLength(std::span<const bindMetadata> aBindMetadata) {
  size_t n = kItemHeaderLength;  // the end item
  for (const bindMetadata& m : aBindMetadata) {
    n += kItemHeaderLength + (m.m_uServerDataType != 0 ? kStructContentBody : kLimitedContentBody);
  }
  return n;
}

size_t writeStatementInfoParcel(uint8_t* p, std::span<const bindMetadata> aBindMetadata) {
  const size_t nBody = statementInfoBodyLength(aBindMetadata);
  uint8_t* q = p + writeParcelHeader(p, PCLSTATEMENTINFO, nBody, false);
  for (const bindMetadata& m : aBindMetadata) {
    const bool bStruct = m.m_uServerDataType != 0;
    plat::putU16(q, bStruct ? kLayoutStructContent : kLayoutLimitedContent);
    plat::putU16(q + 2, kContentParamValue);
    plat::putU16(q + 4, uint16_t(bStruct ? kStructContentBody : kLimitedContentBody));
    plat::putU16(q + 6, m.m_uNullableDataType);
    plat::putU64(q + 8, m.m_uByteCount);
    plat::putU16(q + 16, m.m_uPrecision);
    plat::putU16(q + 18, m.m_uIntervalDigits);
    plat::putU16(q + 20, m.m_uScale);
    q += kItemHeaderLength + kLimitedContentBody;
    if (bStruct) {
      std::memset(q, 0, 6);  // three reserved fields
      plat::putU16(q + 6, m.m_uServerDataType);
      q += kStructContentBody - kLimitedContentBody;
    }
  }
  plat::putU16(q, kLayoutEndOfList);
  plat::putU16(q + 2, kContentParamValue);
  plat::putU16(q + 4, 0);
  q += kItemHeaderLength;
  return size_t(q - p);
}

plat::Bytes composeStatementInfoParcel(const CorvantaRows& rows, std::span<const bindMetadata> aBindMetadata) {
  rowsTraceScope trace(rows, "composeStatementInfoParcel");
  const size_t nBody = statementInfoBodyLength(aBindMetadata);
  plat::Bytes ab(parcelHeaderLength(nBody, false) + nBody);
  writeStatementInfoParcel(ab.data(), aBindMetadata);
  return ab;
}

uint64_t startMessageFixedLength(const CorvantaRows& rows, std::span<const bindMetadata> aBindMetadata,
                                 bool bValues) {
  const corvantaConnection& con = rows.con();
  const sessionKind kind = sessionKindOf(con.m_params.M_sPartition);
  const bool bLoad = kind == sessionKind::bulkfillLoad;
  const size_t nText = rows.m_sNativeSQL.size();
  uint64_t uBody = 0;
  if (kind == sessionKind::ordinary) {
    uBody += parcelLength(optionsSentLength(con.m_config));
    uBody += rows.m_bSendRunStartupParcel ? parcelLength(0) : parcelLength(nText);
  } else if (kind == sessionKind::bulkdrainExport) {
    uBody += parcelLength(nText);
  }
  if (bValues && !bLoad) {
    if (rows.m_bSendSIP) {
      uBody += parcelLength(statementInfoBodyLength(aBindMetadata)) + parcelLength(0);
    } else {
      uBody += parcelLength(dataInfoBodyLength(aBindMetadata, rows.m_bUseLOB));
    }
  }
  uBody += bLoad ? parcelLength(2) : parcelLength(4);
  return uBody;
}

plat::Result<uint64_t> startMessageRowLength(const corvantaConnection& con, const boundRow& row, size_t nBatchRow,
                                             bool bUseLOB) {
  plat::Result<uint64_t> body = dataParcelBodyLength(con, row, nBatchRow);
  if (body.err) return body;
  return {parcelLength(body.value) + (bUseLOB ? parcelLength(0) : 0), Error()};
}

namespace {

// The length of the parcel at p, header included, from its header.
uint64_t laidOutParcelLength(const uint8_t* p) {
  return (plat::getU16(p) & PARCEL_LONG_FORM_BIT) != 0 ? plat::getU32(p + 4) : plat::getU16(p + 2);
}

// The rows of a batch laid out as parcels in a load session's message, as
// bodies of a batch of their own (copied: the request is written in memory
// of its own), for a request other than the plain load-session request
// those parcels were laid out for.
void unpackLaidOutRows(const composedBatch& laid, composedBatch& out) {
  if (laid.nCoveredAt != 0) {
    std::memcpy(laid.abLaidOut.data() + laid.nCoveredAt, laid.abCovered, composedBatch::kCoveredLength);
    laid.nCoveredAt = 0;
  }
  const uint8_t* const pFirst = laid.abLaidOut.data() + MESSAGE_HEADER_LENGTH;
  const uint8_t* const pEnd = laid.abLaidOut.data() + laid.nLaidOutEnd;
  const size_t nRows = size_t(pEnd - pFirst);
  uint8_t* const pBlock = out.aBlocks.emplace_back(composedBatch::newBlock(nRows)).get();
  if (nRows != 0) std::memcpy(pBlock, pFirst, nRows);
  const uint8_t* p = pBlock;
  out.aBodies.reserve(laid.nLaidOut);
  for (size_t i = 0; i < laid.nLaidOut; ++i) {
    const size_t nParcel = size_t(laidOutParcelLength(p));
    const size_t nHeader = (plat::getU16(p) & PARCEL_LONG_FORM_BIT) != 0 ? PARCEL_LONG_HEADER_LENGTH
                                                                          : PARCEL_SHORT_HEADER_LENGTH;
    out.aBodies.emplace_back(p + nHeader, nParcel - nHeader);
    p += nParcel;
  }
}

// The message of one row of values (aValues), or of a batch (aValues[0]
// holds it, or `composed` when given), or of no values.
plat::Result<plat::Bytes> composeMessage(CorvantaRows& rows, std::span<const NamedValue> aValues,
                                         const boundBatch* pComposed, std::span<const bindMetadata> aBindMetadata,
                                         bool bLayOut) {
  plat::Result<plat::Bytes> r;
  corvantaConnection& con = rows.con();
  const sessionKind kind = sessionKindOf(con.m_params.M_sPartition);
  const bool bLoad = kind == sessionKind::bulkfillLoad;
  const bool bLOB = rows.m_bUseLOB;
  const plat::ByteView abText = plat::asBytes(rows.m_sNativeSQL);

  // First pass: which parcels, and how long each is. Every parcel but the
  // rows' is counted once, where a batch's segments count it too.
  const bool bValues = pComposed != nullptr || !aValues.empty();
  const bool bDescribe = bValues && !bLoad;
  uint64_t uBody = startMessageFixedLength(rows, aBindMetadata, bValues);
  optionsBody options;
  if (kind == sessionKind::ordinary) options = composeOptionsParcel(rows);

  const boundBatch given =
      pComposed ? *pComposed : bValues ? boundBatch(aValues[0].value) : boundBatch(BoundValue());
  composedBatch unpacked;
  const composedBatch* pLaid = given.isComposed() && given.composed()->bLaidOut ? given.composed() : nullptr;
  if (pLaid != nullptr) {
    if (laidOutLoadRows(rows, given) != nullptr) {
      plat::Result<std::span<uint8_t>> m = composeLaidOutStartMessage(rows, *pLaid);
      if (m.err) r.err = m.err;
      else if (bLayOut) r.value.assign(m.value.begin(), m.value.end());
      return r;
    }
    unpackLaidOutRows(*pLaid, unpacked);
  }
  const boundBatch batch = pLaid != nullptr ? boundBatch(unpacked, 0, unpacked.size()) : given;
  if (bDescribe) {
    if (!rows.m_bSendSIP && !bLOB && aBindMetadata.size() > 0xFFFF) {
      r.err = con.makeDriverError(Error(), "Too many bound parameter values: %v", aBindMetadata.size());
      return r;
    }
    // The rows must match the description the database reads them by
    // (composed rows were composed by it).
    if (batch.isComposed()) {
    } else if (batch.isBatch()) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch.row(i).size() != aBindMetadata.size()) {
          r.err = con.makeDriverError(Error(), "Batch row %v has %v bound values where %v parameters are described",
                                      i + 1, batch.row(i).size(), aBindMetadata.size());
          return r;
        }
      }
    } else if (aValues.size() != aBindMetadata.size()) {
      r.err = con.makeDriverError(Error(), "%v bound values where %v parameters are described", aValues.size(),
                                  aBindMetadata.size());
      return r;
    }
  }

  dataParcelPlan plan;
  const boundRow oneRow = bValues && !batch.isBatch() ? boundRow(aValues) : boundRow();
  uint64_t uOneRowBody = 0;
  if (batch.isBatch()) {
    con.m_nBulkfillCurrentRow = 0;
    const uint32_t uReserved = bLoad ? uint32_t(parcelLength(2)) : 0;
    plat::Result<dataParcelPlan> p = planDataParcels(con, batch, bLOB, bLoad, rows.m_uRequestLimit, uReserved);
    if (p.err) {
      r.err = p.err;
      return r;
    }
    plan = std::move(p.value);
    if (plan.bStopped) con.m_nBulkfillCurrentRow = int(plan.nRowsPlaced);
    uBody += plan.uTotalLength;
  } else if (bValues) {
    plat::Result<uint64_t> b = dataParcelBodyLength(con, oneRow, 0);
    if (b.err) {
      r.err = b.err;
      return r;
    }
    uOneRowBody = b.value;
    uBody += parcelLength(uOneRowBody) + (bLOB ? parcelLength(0) : 0);
  }

  if (uBody > std::numeric_limits<uint32_t>::max()) {
    r.err = con.makeDriverError(Error(), "The request message of %v bytes is too large to send", uBody);
    return r;
  }
  // The database refuses a larger request; it is not sent at all. (A load
  // session's batch keeps to the limit by its own budget.)
  if (!bLoad && rows.m_uRequestLimit != 0 && uBody > rows.m_uRequestLimit) {
    r.err = con.makeDriverError(Error(), "The request message of %v bytes exceeds the request size limit of %v bytes",
                                uBody, rows.m_uRequestLimit);
    return r;
  }
  if (!bLayOut) return r;

  // Second pass: each parcel written once into the message.
  plat::Bytes& ab = r.value;
  const size_t nMessage = MESSAGE_HEADER_LENGTH + size_t(uBody);
  // Composed rows are copied in as appended bytes (see below); the room
  // they take is not zeroed first.
  const bool bAppendRows = batch.isBatch() && batch.isComposed();
  ab.reserve(nMessage);
  ab.resize(nMessage - (bAppendRows ? size_t(plan.uTotalLength) : 0));
  uint8_t* q = ab.data() + MESSAGE_HEADER_LENGTH;
  if (kind == sessionKind::ordinary) {
    q += writeParcel(q, PCLOPTIONS, options.sent());
    q += rows.m_bSendRunStartupParcel ? writeParcel(q, PCLRUNSTARTUP, {}) : writeParcel(q, PCLINDICREQ, abText);
  } else if (kind == sessionKind::bulkdrainExport) {
    q += writeParcel(q, PCLREQUEST, abText);
  }
  if (bDescribe) {
    if (rows.m_bSendSIP) {
      {
        rowsTraceScope trace(rows, "composeStatementInfoParcel");
        q += writeStatementInfoParcel(q, aBindMetadata);
      }
      q += writeParcel(q, PCLSTATEMENTINFOEND, {});
    } else {
      rowsTraceScope trace(rows, "composeDataInfoParcel");
      q += writeDataInfoParcel(q, aBindMetadata, bLOB);
    }
  }
  if (bAppendRows) {
    // The capacity reserved holds the whole message: the bytes stay where
    // they are while the rows are appended and the rest is put back.
    const size_t nAt = size_t(q - ab.data());
    ab.resize(nAt);
    appendComposedDataParcels(ab, batch, plan, bLOB);
    ab.resize(nMessage);
    q = ab.data() + nAt + size_t(plan.uTotalLength);
  } else if (batch.isBatch()) {
    q += writeDataParcels(q, rows, batch, plan, bLOB);
  } else if (bValues) {
    {
      rowsTraceScope trace(rows, "composeDataParcel");
      q += writeDataParcel(q, oneRow, uOneRowBody, bLOB);
    }
    if (bLOB) q += writeParcel(q, PCLENDMULTIPARTINDICDATA, {});
  }
  if (bLoad) {
    uint8_t abLimit[2];
    plat::putU16(abLimit, kLoadSessionResponseLimit);
    q += writeParcel(q, PCLRESP, abLimit);
  } else {
    uint8_t abLimit[4];
    plat::putU32(abLimit, rows.m_uResponseLimit);
    q += writeParcel(q, rows.keepsResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, abLimit);
  }
  return r;
}

}  // namespace

const composedBatch* laidOutLoadRows(const CorvantaRows& rows, const boundBatch& batch) {
  if (!batch.isComposed() || !batch.composed()->bLaidOut || rows.m_bUseLOB) return nullptr;
  if (sessionKindOf(rows.con().m_params.M_sPartition) != sessionKind::bulkfillLoad) return nullptr;
  return batch.composed();
}

plat::Result<std::span<uint8_t>> composeLaidOutStartMessage(CorvantaRows& rows, const composedBatch& laid) {
  plat::Result<std::span<uint8_t>> r;
  corvantaConnection& con = rows.con();
  con.m_nBulkfillCurrentRow = 0;
  // The budget of a load session's batch, the response parcel's bytes
  // kept back, walked over the parcels' own lengths.
  const uint32_t uReserved = uint32_t(parcelLength(2));
  uint64_t uRemaining = rows.m_uRequestLimit >= uReserved ? rows.m_uRequestLimit - uReserved : 0;
  uint8_t* const pMessage = laid.abLaidOut.data();
  if (laid.nCoveredAt != 0) {
    std::memcpy(pMessage + laid.nCoveredAt, laid.abCovered, composedBatch::kCoveredLength);
    laid.nCoveredAt = 0;
  }
  // The rows placed: those whose parcels end within the budget. Where the
  // rows' ends kept tell the first that does not, it is found there;
  // otherwise every parcel is walked over by its own length.
  size_t nPlaced = laid.nLaidOut;
  size_t nRowsBytes = laid.nLaidOutEnd - MESSAGE_HEADER_LENGTH;
  const size_t nKeptFrom = laid.nLaidOut - laid.nEndsKept;
  auto endOf = [&](size_t k) { return laid.anEnds[k % composedBatch::kEndsKept]; };
  bool bWalk = laid.nEndsKept == 0;
  if (!bWalk && nRowsBytes > uRemaining) {
    size_t k = nKeptFrom;
    while (k < laid.nLaidOut && endOf(k) <= uRemaining) ++k;
    // A cut at the first row kept may lie before it: the walk finds it (and
    // tells a first row too large in its own words).
    bWalk = k == nKeptFrom || k == laid.nLaidOut;
    if (!bWalk) {
      nPlaced = k;
      nRowsBytes = endOf(k - 1);
    }
  }
  if (bWalk) {
    nRowsBytes = 0;
    for (nPlaced = 0; nPlaced < laid.nLaidOut; ++nPlaced) {
      const uint64_t uParcel = laidOutParcelLength(pMessage + MESSAGE_HEADER_LENGTH + nRowsBytes);
      if (uParcel > uRemaining) {
        if (nPlaced == 0) {
          r.err = firstRowParcelTooLarge(con, uParcel, uRemaining);
          return r;
        }
        break;
      }
      uRemaining -= uParcel;
      nRowsBytes += size_t(uParcel);
    }
  }
  if (nPlaced < laid.nLaidOut) con.m_nBulkfillCurrentRow = int(nPlaced);
  const uint64_t uBody = nRowsBytes + parcelLength(2);
  if (uBody > std::numeric_limits<uint32_t>::max()) {
    r.err = con.makeDriverError(Error(), "The request message of %v bytes is too large to send", uBody);
    return r;
  }
  // The header is stamped when the message is made; until then it reads as
  // a new message's does.
  std::memset(pMessage, 0, MESSAGE_HEADER_LENGTH);
  // The response parcel follows the rows placed; over those left out it
  // keeps what it covers, so that the same rows can be placed again.
  const size_t nEnd = MESSAGE_HEADER_LENGTH + nRowsBytes;
  static_assert(composedBatch::kCoveredLength == PARCEL_SHORT_HEADER_LENGTH + 2);
  if (nEnd < laid.nLaidOutEnd) {
    std::memcpy(laid.abCovered, pMessage + nEnd, composedBatch::kCoveredLength);
    laid.nCoveredAt = nEnd;
  }
  uint8_t abLimit[2];
  plat::putU16(abLimit, kLoadSessionResponseLimit);
  writeParcel(pMessage + nEnd, PCLRESP, abLimit);
  r.value = std::span<uint8_t>(pMessage, MESSAGE_HEADER_LENGTH + size_t(uBody));
  return r;
}

plat::Result<plat::Bytes> composeStartMessage(CorvantaRows& rows, std::span<const NamedValue> aValues,
                                              std::span<const bindMetadata> aBindMetadata, bool bLayOut) {
  return composeMessage(rows, aValues, nullptr, aBindMetadata, bLayOut);
}

plat::Result<plat::Bytes> composeStartMessage(CorvantaRows& rows, const boundBatch& composed,
                                              std::span<const bindMetadata> aBindMetadata, bool bLayOut) {
  return composeMessage(rows, {}, &composed, aBindMetadata, bLayOut);
}

}  // namespace corvantasql
