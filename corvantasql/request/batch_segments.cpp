// A batch of rows sent in segments, each one Start message: where the
// batch is cut, what a failed or interrupted segment makes of the rows it
// and the later segments hold, and the error list stored for the request
// text afterwards.
#include <iterator>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_dispatch.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/version.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The segment boundaries of nRows rows, each row's size in the message
// given by fnRowLength (nRow 0-based).
template <typename RowLength>
plat::Result<std::vector<size_t>> cutSegments(const CorvantaRows& rows, std::span<const bindMetadata> aBindMetadata,
                                              size_t nRows, const RowLength& fnRowLength) {
  const corvantaConnection& c = rows.con();
  plat::Result<std::vector<size_t>> r;
  std::vector<size_t>& anRowIndex = r.value;
  anRowIndex.push_back(0);

  // What the rows of one segment may take: the request limit less every
  // other parcel of the segment's Start message. A row's size is what it
  // takes in the message (its parcel and its values' length prefixes).
  const uint64_t uLimit = rows.m_uRequestLimit != 0 ? rows.m_uRequestLimit : c.m_params.M_uMaxMessageBodySize;
  const uint64_t uFixed = startMessageFixedLength(rows, aBindMetadata, true);
  const uint64_t uRoom = uLimit > uFixed ? uLimit - uFixed : 0;

  uint64_t uSegmentSize = 0;
  for (size_t nRow = 0; nRow < nRows; ++nRow) {
    plat::Result<uint64_t> size = fnRowLength(nRow);
    if (size.err) {
      r.err = size.err;
      return r;
    }
    const uint64_t uRowSize = size.value;
    if (uRowSize > uRoom) {
      r.err = c.makeDriverError(Error(),
                                "Batch row %v needs %v bytes, more than the %v bytes a request of the batch can "
                                "hold besides its other parcels",
                                nRow + 1, uRowSize, uRoom);
      return r;
    }
    if (nRow > 0 && uSegmentSize + uRowSize > uRoom) {
      anRowIndex.push_back(nRow);
      uSegmentSize = uRowSize;
    } else {
      uSegmentSize += uRowSize;
    }
    // Every 16,383 rows of the batch, counted from its first row, end a
    // segment, also one that the size began at this row.
    if (nRow % kBatchSegmentRows == kBatchSegmentRows - 1 && nRow + 1 < nRows) {
      anRowIndex.push_back(nRow + 1);
      uSegmentSize = 0;
    }
  }
  if (anRowIndex.back() != nRows) anRowIndex.push_back(nRows);
  return r;
}

}  // namespace

plat::Result<std::vector<size_t>> CorvantaRows::calculateBatchSegmentSizes(
    std::span<const std::vector<NamedValue>> aaBatchValues, std::span<const bindMetadata> aBindMetadata) const {
  const corvantaConnection& c = con();
  return cutSegments(*this, aBindMetadata, aaBatchValues.size(), [&](size_t nRow) {
    return startMessageRowLength(c, boundRow(aaBatchValues[nRow]), nRow + 1, m_bUseLOB);
  });
}

Error CorvantaRows::generateBatchErrors(uint32_t nStartStmt, uint32_t nEndStmt, const Error& baseError) {
  corvantaConnection& c = con();
  Error err;
  if (!m_bTryBulkfill) {
    err = c.makeDriverErrorCode(baseError, kErrorBatchSegment,
                                "A failure occurred while executing rows %v through %v of a batch request. Details "
                                "of the failure can be found in the error string that is accessible using the "
                                "escape functions {fn corvanta_nativesql}{fn corvanta_get_errors}.",
                                nStartStmt, nEndStmt);
  }
  for (uint64_t s = nStartStmt; s <= nEndStmt; ++s) {
    m_batchStatementErrorMap.try_emplace(
        uint32_t(s),
        batchStatementError{kErrorStatementNotExecuted, plat::Sprintf("An failure occurred while executing a batch request. The statement "
                                               "%v was not executed.",
                                               s)});
  }
  return err;
}

namespace {

// A segment whose request went out and whose reply was lost: what the
// database did with rows nFirstUnknown through nLastUnknown is unknown, and
// it may have carried them out; the rows after them were never sent. Rows
// that the responses read before gave an error of their own keep it.
Error lostReplyBatchErrors(CorvantaRows& r, uint32_t nFirstUnknown, uint32_t nLastUnknown, uint32_t nRows,
                           const Error& baseError) {
  corvantaConnection& c = r.con();
  Error err;
  if (!r.m_bTryBulkfill) {
    const plat::ErrorText unsent =
        nLastUnknown < nRows ? plat::Messagef(" Rows %v through %v were not executed.", nLastUnknown + 1, nRows)
                             : plat::ErrorText();
    err = c.makeDriverErrorCode(baseError, kErrorBatchSegment,
                                "The outcome of rows %v through %v of a batch request is unknown: their request went "
                                "out and its reply was lost, so the database may have carried them out.%v Details "
                                "can be found in the error string that is accessible using the escape functions "
                                "{fn corvanta_nativesql}{fn corvanta_get_errors}.",
                                nFirstUnknown, nLastUnknown, unsent)
              .withKind(kOutcomeUnknown);
  }
  for (uint64_t s = nFirstUnknown; s <= nLastUnknown; ++s) {
    r.m_batchStatementErrorMap.try_emplace(
        uint32_t(s), batchStatementError{kErrorBatchSegment,
                                         plat::Sprintf("The reply to the request that carried statement %v of a "
                                                       "batch request was lost: the database may have executed it.",
                                                       s),
                                         true});
  }
  for (uint64_t s = uint64_t(nLastUnknown) + 1; s <= nRows; ++s) {
    r.m_batchStatementErrorMap.try_emplace(
        uint32_t(s), batchStatementError{kErrorStatementNotExecuted,
                                         plat::Sprintf("An earlier request of a batch request lost its reply. The "
                                                       "statement %v was not executed.",
                                                       s)});
  }
  return err;
}

}  // namespace

Error requestDispatch::batchSegments() {
  CorvantaRows& r = *m_rows;
  r.m_bProcessingBatchRequest = true;
  // A batch of plain values is composed in one go, straight from the host's
  // bytes or values; any other batch takes the general way, untouched.
  if (!m_bMetadataFromBulkfill && !m_aValues.empty()) {
    if (BoundBatch* pHost = std::get_if<BoundBatch>(&m_aValues[0].value)) {
      if (pHost->stream) {
        // Both one-go ways take the same batches: a stream one declines
        // goes the general way at once. A segment's rows are written as it
        // is sent, in the memory of the segment before.
        streamBatchComposer stream;
        plat::Result<std::vector<size_t>> cut;
        composedBatch segment;
        if (stream.learn(r, *pHost->stream)) {
          cut = cutSegments(r, stream.metadata(), stream.size(), [&](size_t nRow) -> plat::Result<uint64_t> {
            const uint64_t uBody = stream.bodyLength(nRow);
            const uint64_t uParcel = parcelHeaderLength(size_t(uBody), false) + uBody;
            return {uParcel + (r.m_bUseLOB ? parcelHeaderLength(0, false) : 0), Error()};
          });
          if (cut.err) return cut.err;
        }
        // Memory that runs out before anything is sent leaves the batch to
        // the general way, whole, as when the batch is composed at once.
        if (!cut.value.empty() && stream.writeRows(cut.value[0], cut.value[1], segment)) {
          m_aBindMetadata = stream.metadata();
          const size_t nRows = stream.size();
          *pHost = BoundBatch();
          return runSegments(uint32_t(nRows), cut.value, [&](size_t nFirst, size_t nEnd, size_t) {
            if (nFirst != 0 && !stream.writeRows(nFirst, nEnd, segment)) {
              return m_con.makeDriverError(
                  plat::Errorf("Batch of %v rows: out of memory at row %v", nRows, nFirst + 1),
                  "A bound value cannot be used");
            }
            const boundBatch rowsOfSegment(segment, 0, nEnd - nFirst);
            return r.executeSQLRequest(m_ctx, {}, m_aBindMetadata, &rowsOfSegment);
          });
        }
      }
      composedBatch composed;
      bool bTaken = false;
      if (!pHost->stream) {
        plat::Result<bool> taken = composeCommonBatch(r, *pHost, composed);
        // Rows already given back: the batch cannot go the general way.
        if (taken.err) return m_con.makeDriverError(taken.err, "A bound value cannot be used");
        bTaken = taken.value;
      }
      if (bTaken) {
        m_aBindMetadata = composed.aMetadata;
        *pHost = BoundBatch();
        plat::Result<std::vector<size_t>> cut =
            cutSegments(r, m_aBindMetadata, composed.size(), [&](size_t nRow) -> plat::Result<uint64_t> {
              const uint64_t uBody = composed.body(nRow).size();
              const uint64_t uParcel = parcelHeaderLength(size_t(uBody), false) + uBody;
              return {uParcel + (r.m_bUseLOB ? parcelHeaderLength(0, false) : 0), Error()};
            });
        if (cut.err) return cut.err;
        return runSegments(uint32_t(composed.size()), cut.value, [&](size_t nFirst, size_t nEnd, size_t) {
          const boundBatch segment(composed, nFirst, nEnd);
          return r.executeSQLRequest(m_ctx, {}, m_aBindMetadata, &segment);
        });
      }
    }
  }
  if (!m_aValues.empty()) {
    if (BoundBatch* pHost = std::get_if<BoundBatch>(&m_aValues[0].value)) {
      if (Error err = decodeBatch(*pHost)) return m_con.makeDriverError(err, "A bound value cannot be used");
    }
  }
  if (!m_bMetadataFromBulkfill) {
    plat::Result<std::vector<bindMetadata>> v = validateBatchValues(r, m_aValues, m_tokens);
    if (v.err) return v.err;
    m_aBindMetadata = std::move(v.value);
  }
  BoundRows* pBatch = std::get_if<BoundRows>(&m_aValues[0].value);
  if (pBatch == nullptr || pBatch->aRows.empty()) {
    return m_con.makeDriverErrorCode(Error(), kErrorEmptyBatch, "Empty batch contains no rows");
  }
  std::vector<std::vector<NamedValue>>& aaBatchValues = pBatch->aRows;
  const uint32_t nRows = uint32_t(aaBatchValues.size());
  plat::Result<std::vector<size_t>> cut = r.calculateBatchSegmentSizes(aaBatchValues, m_aBindMetadata);
  if (cut.err) return cut.err;
  return runSegments(nRows, cut.value, [&](size_t nFirst, size_t nEnd, size_t nSegments) {
    if (nSegments == 1) return r.executeSQLRequest(m_ctx, m_aValues, m_aBindMetadata);
    // The segment's rows move into a request of their own; they are not
    // needed once it is sent, so nothing is copied.
    std::vector<NamedValue> aSegment(1);
    aSegment[0].nOrdinal = 1;
    BoundRows& seg = aSegment[0].value.emplace<BoundRows>();
    seg.aRows.assign(std::make_move_iterator(aaBatchValues.begin() + long(nFirst)),
                     std::make_move_iterator(aaBatchValues.begin() + long(nEnd)));
    return r.executeSQLRequest(m_ctx, aSegment, m_aBindMetadata);
  });
}

Error requestDispatch::runSegments(uint32_t nRows, const std::vector<size_t>& anRowIndex,
                                   const std::function<Error(size_t, size_t, size_t)>& fnExecute) {
  CorvantaRows& r = *m_rows;
  const size_t nSegments = anRowIndex.size() - 1;

  Error err;
  for (size_t i = 0; i < nSegments; ++i) {
    const size_t nFirst = anRowIndex[i], nEnd = anRowIndex[i + 1];
    r.m_uBatchSegmentStartRow = uint32_t(nFirst);
    // A bundle of statement errors leaves the cursor where it stands, which
    // must not be in the response of the segment before.
    r.m_abyCurrentParcelHeader.clear();
    Error e = fnExecute(nFirst, nEnd, nSegments);
    const bool bMore = i + 1 < nSegments;
    if (!e) {
      if (r.m_bAbortSent && bMore) {
        const uint32_t nFirstStmt = r.m_bCommitRequest ? uint32_t(nEnd) + 1 : 1;
        err = r.generateBatchErrors(nFirstStmt, nRows, m_con.makeInterruptError(m_ctx.Err(), true));
        break;
      }
      continue;
    }
    if (r.m_bOutcomeUnknown) {
      // Whatever the context or the mode: the database never said what
      // became of this segment. Inside a transaction the rows of the
      // segments before it share that fate, whose end the lost session
      // decides.
      const uint32_t nFirstUnknown = r.m_bCommitRequest ? uint32_t(nFirst) + 1 : 1;
      err = lostReplyBatchErrors(r, nFirstUnknown, uint32_t(nEnd), nRows, e);
      break;
    }
    const bool bDone = m_ctx.Done();
    if (m_con.hasDebugLog()) {
      debugLog(plat::Logf(
          "Batch request failed while executing segment %v of %v before row %v (m_bTryBulkfill = %v, isAnsiMode = "
          "%v, m_bCommitRequest = %v, wasInterrupted = %v & m_bAbortSent = %v).",
          i + 1, nSegments, nFirst + 1, r.m_bTryBulkfill, m_bAnsi, r.m_bCommitRequest, bDone, r.m_bAbortSent));
    }
    if (m_bAnsi && bDone && r.m_bAbortSent) {
      err = r.generateBatchErrors(1, nRows, e);
      break;
    }
    if (!m_bAnsi && !r.m_bCommitRequest) {
      // The failure ended the whole transaction.
      err = r.generateBatchErrors(1, nRows, e);
      break;
    }
    if (bDone || r.m_bAbortSent) {
      if (m_con.hasDebugLog()) debugLog(plat::Logf("Interrupted while processing batch segment starting at row %v", nFirst + 1));
      err = r.generateBatchErrors(uint32_t(nFirst) + 1, nRows, e);
      break;
    }
    err = r.generateBatchErrors(uint32_t(nFirst) + 1, uint32_t(nEnd), e);
  }
  storeBatchErrorList(nRows);
  return err;
}

void requestDispatch::storeBatchErrorList(uint32_t nRows) {
  CorvantaRows& r = *m_rows;
  std::vector<std::string> asErrors;
  size_t nFailed = 0;
  for (const auto& entry : r.m_batchStatementErrorMap) {
    if (entry.first >= 1 && entry.first <= nRows) ++nFailed;
  }
  asErrors.reserve(nFailed);
  for (const auto& [uStmt, e] : r.m_batchStatementErrorMap) {
    if (uStmt < 1 || uStmt > nRows) continue;
    if (e.m_bOutcomeUnknown) {
      asErrors.push_back(m_con
                             .makeDriverErrorCode(Error(), kErrorBatchSegment,
                                                  "Batch request: the outcome of batched statement %v of %v is "
                                                  "unknown, %v",
                                                  uStmt, nRows, e.m_sErrorMsg)
                             .text());
    } else if (e.m_uErrorCode == kErrorStatementNotExecuted) {
      asErrors.push_back(m_con
                             .makeDriverErrorCode(Error(), kErrorStatementNotExecuted,
                                                  "Batch request failed to execute %v of %v batched statements. "
                                                  "Batched statement %v failed to execute because of Corvanta SQL "
                                                  "Driver error %v, %v",
                                                  nFailed, nRows, uStmt, kErrorStatementNotExecuted, e.m_sErrorMsg)
                             .text());
    } else {
      const std::string sMessage = plat::Sprintf(
          "Batch request failed to execute %v of %v batched statements. Batched statement %v failed to execute "
          "because of Corvanta Database error %v, %v",
          nFailed, nRows, uStmt, e.m_uErrorCode, e.m_sErrorMsg);
      asErrors.push_back(formatError(Error(), "[Version %v] [Session %v] [Corvanta Database] [Error %v] %v",
                                     G_sVersionNumber.get(), m_con.m_uSessionNumber, e.m_uErrorCode, sMessage)
                             .text());
    }
  }
  m_con.m_mapRequestToErrors[r.m_sNativeSQL] = std::move(asErrors);
}

}  // namespace corvantasql
