// A request whose bound values are the records of a CSV file: the file is
// read segment by segment, each segment validated and sent as one request,
// and each failure becomes one error of the request.
#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_dispatch.h"
#include "corvantasql/result/rows.h"
#include "platform/format.h"

namespace corvantasql {

// Succeeds without touching m_fileImporter when the request names no CSV path. Otherwise the
// importer is left in m_fileImporter, where bulkfillDispatch picks it up for a load job and
// csvImportLoop reads it.
Error requestDispatch::openImportFile() {
  CorvantaRows& r = *m_rows;
  if (r.m_sCSVPathName.empty()) return Error();
  fileImporterOpener pOpen = getFileImporterOpener();
  // With no opener registered the result is a null importer without an error, which the check
  // below reports like a file that cannot be opened.
  plat::Result<std::shared_ptr<fileImporter>> imp =
      pOpen ? pOpen(r.m_sCSVPathName, kFileTypeCSV, r.m_sFieldSeparator, r.m_sFieldQuote)
            : plat::Result<std::shared_ptr<fileImporter>>{nullptr, Error()};
  if (imp.err || !imp.value) {
    return m_con.makeDriverErrorCode(imp.err, kErrorCSVImportFile, "Escape function CORVANTA_READ_CSV specifies an inaccessible file %v",
                                     r.m_sCSVPathName);
  }
  r.m_fileImporter = std::move(imp.value);
  return Error();
}

// Dereferences m_fileImporter unchecked, so openImportFile must have set it first. Failures that
// need not stop the import are chained in `gathered` while later segments still go out; a null
// Error means every segment was read and executed.
Error requestDispatch::csvImportLoop() {
  CorvantaRows& r = *m_rows;
  fileImporter& importer = *r.m_fileImporter;
  const uint32_t uMaxSegment = m_con.m_params.M_uMaxMessageBodySize;
  Error gathered;
  // Row numbers in the messages are 1-based and count across the whole file, not within a segment.
  uint64_t nStartRow = 1;
  for (;;) {
    importedSegment seg = importer.getBatchSegment(uMaxSegment, false);
    const size_t nRecords = seg.aaoRecords.size();
    if (m_con.hasDebugLog()) {
      debugLog(plat::Logf(
          "Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, startRow=%v, records returned=%v, "
          "readErr=%v",
          importer.String(), uMaxSegment, seg.nLastRecordProcessed, nStartRow, nRecords, seg.readErr.text()));
    }
    // An abort during an earlier segment stops the import before these records are sent. With no
    // records left there is nothing to refuse, and the end of the file is handled below.
    if (r.m_bAbortSent && nRecords > 0) {
      return m_con.makeDriverErrorCode(m_con.makeInterruptError(m_ctx.Err(), true), kErrorBatchSegment,
                                       "A failure occurred while executing row %v of a batch request and the "
                                       "remaining batch request failed.",
                                       nStartRow);
    }
    // Only a parse error lets the loop go on, since the segment may still carry good records; any
    // other read error ends the import.
    if (seg.readErr && !seg.bParseError) {
      Error errRead = m_con.makeDriverErrorCode(gathered, kErrorCSVImportRead, "Read error: %v", seg.readErr.text());
      return m_con.chainErrors(gathered, errRead);
    }
    if (nRecords == 0 && !seg.readErr) return gathered;

    Error executeErr;
    uint64_t nFailedFrom = nStartRow;
    if (nRecords > 0) {
      // The shape validateImportedFileValues expects: a single value holding all rows. The records
      // are moved out of `seg`, so from here on only nRecords tells how many there were.
      std::vector<NamedValue> aValues(1);
      aValues[0].nOrdinal = 1;
      aValues[0].value = BoundRows(std::move(seg.aaoRecords));
      plat::Result<std::vector<bindMetadata>> v = validateImportedFileValues(r, aValues, m_tokens);
      if (v.err) return m_con.chainErrors(gathered, v.err);
      // The importer bounds a segment by its values' bytes; the parcels
      // and length prefixes of its rows come on top, so a full segment may
      // need more than one request.
      std::vector<std::vector<NamedValue>>& aaRows = std::get<BoundRows>(aValues[0].value).aRows;
      // The result is a list of row boundaries: {0, 400, 1000} means rows 0 to 399 and 400 to 999,
      // while two entries mean that the segment fits one request.
      plat::Result<std::vector<size_t>> cut = r.calculateBatchSegmentSizes(aaRows, v.value);
      if (cut.err) {
        executeErr = cut.err;
      } else if (cut.value.size() <= 2) {
        executeErr = r.executeSQLRequest(m_ctx, aValues, v.value);
      } else {
        // Stops at the first piece that fails; the pieces before it have already been executed.
        // All share the metadata folded over the whole segment.
        for (size_t i = 0; i + 1 < cut.value.size() && !executeErr; ++i) {
          std::vector<NamedValue> aPiece(1);
          aPiece[0].nOrdinal = 1;
          aPiece[0].value = BoundRows(std::vector<std::vector<NamedValue>>(
              std::make_move_iterator(aaRows.begin() + ptrdiff_t(cut.value[i])),
              std::make_move_iterator(aaRows.begin() + ptrdiff_t(cut.value[i + 1]))));
          // With nStartRow 1001 and a piece beginning at boundary 400, a failure is reported from
          // row 1401.
          nFailedFrom = nStartRow + cut.value[i];
          executeErr = r.executeSQLRequest(m_ctx, aPiece, v.value);
        }
      }
      // A parse error may still be reported for this segment, and its range must cover the whole
      // segment rather than the last piece.
      if (!executeErr) nFailedFrom = nStartRow;
      // The segment is done: the deferred values it registered are no
      // longer wanted, and a large file does not keep them all.
      m_tokens.removeAll(m_con);
    }

    if (executeErr || seg.readErr) {
      const Error errChain = chainError(executeErr, seg.readErr);
      const bool bInterrupted = m_ctx.Done() || r.m_bAbortSent;
      // An execution failure ends the import here in two cases: outside ANSI mode when
      // m_bCommitRequest is unset, or in ANSI mode once the context is done and an abort was sent.
      if (executeErr && ((!m_bAnsi && !r.m_bCommitRequest) || (m_bAnsi && m_ctx.Done() && r.m_bAbortSent))) {
        Error e = m_con.makeDriverErrorCode(errChain, kErrorBatchSegment,
                                            "A failure occurred while executing rows %v through %v and the entire "
                                            "batch request failed.",
                                            nFailedFrom, seg.nLastRecordProcessed);
        return m_con.chainErrors(e, gathered);
      }
      if (bInterrupted) {
        Error e = m_con.makeDriverErrorCode(errChain, kErrorBatchSegment,
                                            "A failure occurred while executing rows %v through %v and the remaining "
                                            "rows in the batch request failed",
                                            nFailedFrom, seg.nLastRecordProcessed);
        return m_con.chainErrors(e, gathered);
      }
      if (executeErr) {
        gathered = m_con.chainErrors(
            gathered, m_con.makeDriverErrorCode(errChain, kErrorBatchSegment,
                                                "A failure occurred while executing rows %v through %v of a batch "
                                                "request and none of these rows were inserted.",
                                                nFailedFrom, seg.nLastRecordProcessed));
      } else {
        gathered = m_con.chainErrors(
            gathered, m_con.makeDriverErrorCode(errChain, kErrorBatchSegment,
                                                "A failure occurred while reading rows %v through %v from a batch "
                                                "file and one or more of these rows were not inserted. Details of "
                                                "the failures can be found in this error message.",
                                                nStartRow, seg.nLastRecordProcessed));
      }
    }
    // An importer that reports parser errors without moving on would be
    // asked for the same records for ever.
    if (nRecords == 0 && seg.nLastRecordProcessed < nStartRow) return gathered;
    // Progress is measured by record number, not by records returned: if only row 501 is read and
    // it fails to parse, the next segment starts at 502.
    nStartRow = seg.nLastRecordProcessed + 1;
  }
}

}  // namespace corvantasql
