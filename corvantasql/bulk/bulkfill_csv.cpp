// The CSV-fed Bulkfill job: every execution loads a whole CSV file, read
// segment by segment and dealt over the load sessions like batches. Every
// field travels as text, so the row layout is made from the target
// columns alone when the job is made. Its rows are numbered on through the
// load like bound rows, so that the rows the database refused are found in
// error table 1 and told by their place in the file.
#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

// Makes everything the job derives from the target columns before any file is read: the quoted
// table name, one bind entry and one text cast a column, the insert text, and an upper estimate of
// a row's size. An unsupported column type ends it through base.refuse, before any load text is
// made.
Error bulkfillManagerCSV::build(bulkfillManagerBase& base) {
  const std::vector<columnMetadata>& aParams = base.m_preparedRows->m_aParamMetadata;
  base.m_sTableName = quoteTable(aParams[0].M_sDatabaseName, aParams[0].M_sObjectName);
  base.m_aBindMetadata.assign(aParams.size(), bindMetadata{});
  // Starts from the column count alone; each column then adds the bytes its cast reports, and the
  // sum is held against the configured limit at the end.
  uint64_t uEstimate = rowSizeEstimateStart(aParams.size());
  std::vector<std::string> asCasts;
  const bool bTrace = base.m_appCon->hasTraceLog();
  for (size_t i = 0; i < aParams.size(); ++i) {
    const columnMetadata& col = aParams[i];
    if (bTrace) {
      traceLog(plat::Logf("> enter bulkfillManagerCSV.getCorvantaVarCharCast m_sTableName=%v col=%v type=%v "
                             "(cookedType=%v, byteCount=%v, scale=%v) anMaxDataParcelSize[0]=%v",
                             base.m_sTableName, i + 1, col.M_sTypeName, col.M_uCookedDataType, col.M_uByteCount,
                             col.M_uScale, uEstimate));
    }
    // Stays 0 unless castAsText sets a length, which decides below whether the column's bind entry
    // is filled in.
    uint64_t uLength = 0;
    const typeCast c = castAsText(col, &uLength);
    if (c.eOutcome != typeCast::outcome::cast) {
      const std::string sType =
          col.M_sTypeName.empty() ? std::string(dataTypeInfo(col.M_uCookedDataType).sTypeName) : col.M_sTypeName;
      return base.refuse(kWarningBulkfillTypeUnsupported, kErrorBulkfillTypeUnsupported,
                         plat::Sprintf("Cannot Bulkfill because a data type of %v in column %v of the destination "
                                       "database table is not supported",
                                       sType, i + 1));
    }
    // A column without a length keeps its default entry instead of being skipped, so that entry i
    // still belongs to column i.
    if (uLength != 0) {
      bindMetadata& m = base.m_aBindMetadata[i];
      m.m_uCookedDataType = 448;
      m.m_uNullableDataType = 449;
      m.m_uByteCount = uLength;
    }
    asCasts.push_back(c.sCast);
    uEstimate += c.uBytes;
    if (bTrace) {
      traceLog(plat::Logf("< leave bulkfillManagerCSV.getCorvantaVarCharCast m_sTableName=%v col=%v colTypeCast=%v "
                             "anMaxDataParcelSize[0]=%v",
                             base.m_sTableName, i + 1, c.sCast, uEstimate));
    }
  }
  // asCasts holds exactly one cast a column in column order here, since a column that could not be
  // cast has already returned.
  base.m_sUsingInsertValues = usingInsertText(aParams, asCasts, true);
  base.makeLoadTexts();
  if (rowSizeExceedsLimit(base.m_appCon->m_config.M_uMaxUsingDataSizeInBytes, uEstimate)) {
    return base.m_appCon->makeDriverErrorCode(
        Error(), kErrorBulkfillRowTooLarge, "Cannot Bulkfill because the potential row data size of %v bytes exceeds 64000 bytes", uEstimate);
  }
  return Error();
}

// Checks, numbers and deals one segment's rows, moving each row's values into the session it goes
// to. On an error the rows already dealt are dropped with aPer, so nothing of that segment is
// sent, though the row numbers they took stay taken.
plat::Result<std::vector<loadSessionRows>> bulkfillManagerCSV::distributeRows(
    std::vector<std::vector<NamedValue>> aaRows) {
  bulkfillManagerBase& b = *m_base;
  // One entry a load session, so the sessions must be connected before the first call.
  std::vector<loadSessionRows> aPer(b.m_sessions.middle.size());
  b.m_preparedRows->m_bSendSIP = false;
  const size_t nParams = b.m_preparedRows->m_aParamMetadata.size();
  for (size_t i = 0; i < aaRows.size(); ++i) {
    // Checked before the row takes a number, so a row of the wrong width uses none up.
    if (aaRows[i].size() != nParams) {
      return {{}, b.on(b.m_sessions.last.get())
                      .makeDriverErrorCode(Error(), kErrorBulkfillBatchRowParamCount,
                                           "Batched row %v actual bound parameter count %v differs from expected "
                                           "bound parameter count %v",
                                           i + 1, aaRows[i].size(), nParams)};
    }
    // Done once a segment. The first segment gives every session the job's bind types; later ones
    // find them on session 0, which stands for all since they are set together, and only compare.
    if (i == 0) {
      if (b.m_sessions.middle[0]->m_bulkfillBindMetadata.empty()) {
        for (auto& p : b.m_sessions.middle) p->m_bulkfillBindMetadata = b.m_aBindMetadata;
      } else if (Error err = b.compareStoredBindTypes()) {
        return {{}, err};
      }
    }
    plat::Result<uint32_t> n = b.takeRowNumber();
    // The number is appended to the row as a hidden last value. The session index lives in the job
    // and wraps round, so the next segment goes on where this one stopped: with 3 sessions and the
    // index at 0, four rows go to sessions 0, 1, 2 and 0, and the next segment starts at session
    // 1.
    if (n.err) return {{}, n.err};
    dealRow(aPer, b.m_nBulkfillConIndex, std::move(aaRows[i]), true, true, n.value);
  }
  return {std::move(aPer), Error()};
}

// Loads the whole file in one execution; the bound values passed in are ignored. Segments are
// read, dealt and sent in turn, so the file is never held whole, then error table 1 is checked.
// Under auto-commit the load is also ended here.
Error bulkfillManagerCSV::executeInsert(uint64_t& uActivityCount, std::vector<NamedValue>&, const plat::Context& ctx) {
  bulkfillManagerBase& b = *m_base;
  bulkfillManagerBase::executionWatch watch(b, ctx);
  corvantaConnection& app = *b.m_appCon;
  const bool bTrace = app.hasTraceLog();
  uint64_t uToSend = 0, uSent = 0;
  // Taken before distributeRows numbers any row: with the count at 250, this execution's first row
  // is 251.
  const uint32_t uFirst = uint32_t(b.m_nCurrentRowNumber) + 1;
  if (bTrace) {
    traceLog(plat::Logf("> enter bulkfillManagerCSV.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
                           "getErrorCount=%v len(m_asWarnings)=%v %v",
                           b.m_sTableName, b.m_uNumTotalRowsSent, b.getErrorCount(), b.m_asWarnings.size(), b.String()));
  }
  // Every return below goes through here, so that the watch can finish and have its say on the
  // error. The counts are captured by reference and traced as they stand on leaving.
  auto leave = [&](Error err) {
    err = watch.finish(std::move(err));
    if (bTrace) {
      traceLog(plat::Logf("< leave bulkfillManagerCSV.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
                             "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
                             "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                             b.m_sTableName, b.m_bAlreadyAutoCommitted, b.m_bBatchInsert, uToSend, uFirst, uSent,
                             b.m_uNumTotalRowsSent, b.getErrorCount(), b.m_asWarnings.size(), b.String()));
    }
    return err;
  };
  // Read once, so that the choice made here and the one at the end of the load agree.
  const bool bAutoCommit = app.m_bAutoCommit;
  if (bAutoCommit) b.m_bSaveErrorsWarnings = true;
  if (!m_fileImporter) return leave(app.makeDriverError(Error(), "The Bulkfill job has no CSV file to read"));
  // No error and no records means the end of the file; on a read error the segment's records are
  // discarded.
  auto readSegment = [&]() -> plat::Result<std::vector<std::vector<NamedValue>>> {
    importedSegment seg = m_fileImporter->getBatchSegment(app.m_params.M_uMaxMessageBodySize, true);
    if (seg.readErr) {
      return {{}, app.makeDriverErrorCode(seg.readErr, kErrorBulkfillFileRead,
                                          "Cannot Bulkfill because an error occured while reading data from the file %v",
                                          b.m_appRequest.m_sCSVPathName)};
    }
    return {std::move(seg.aaoRecords), Error()};
  };
  // Read before the sessions log on, so that an unreadable file costs no logon.
  plat::Result<std::vector<std::vector<NamedValue>>> seg = readSegment();
  if (seg.err) return leave(seg.err);
  b.m_bBatchInsert = true;
  uToSend = seg.value.size();
  // The execution's own logons, the call's own work with no bound of its
  // own: their waits end with the request, and the close of a failed one's
  // sessions begins after them, bounding itself by one reply time.
  if (Error err = b.connectBulkfill(plat::CloseDeadline::ofItsOwn())) return leave(err);
  watch.followSessions();
  // Comes after the logons, which give the sessions to deal to, and before beginBulkfill, so that
  // a bad row in the first segment stops the job before the load begins.
  plat::Result<std::vector<loadSessionRows>> aPer = distributeRows(std::move(seg.value));
  if (aPer.err) return leave(aPer.err);
  if (Error err = b.beginBulkfill()) return leave(err);
  for (;;) {
    plat::Result<uint64_t> sent = b.sendPasses(aPer.value, uFirst, ctx);
    // Added before the error is looked at, so that the trace shows rows accepted before a failure.
    uSent += sent.value;
    if (sent.err) return leave(sent.err);
    seg = readSegment();
    if (seg.err) return leave(seg.err);
    if (seg.value.empty()) break;
    uToSend += seg.value.size();
    aPer = distributeRows(std::move(seg.value));
    if (aPer.err) return leave(aPer.err);
  }
  // The file's rows are numbered from uFirst on: those the database
  // refused are the ones of error table 1 from that number.
  Error held = b.checkErrorTable1(uToSend, uSent, uFirst);
  // Reached only when every segment went out; after an earlier return this total and the caller's
  // activity count are left unchanged here. An error held from the table check does not stop them
  // being set.
  b.m_uNumTotalRowsSent += uSent;
  uActivityCount = uSent;
  if (bAutoCommit) {
    // Set before the load is ended, so it stands even if endBulkfill fails; the error from the
    // table check is chained with that of the ending.
    b.m_bAlreadyAutoCommitted = true;
    return leave(app.chainErrors(held, endBulkfill(ctx)));
  }
  // Without auto-commit the load is left open, and endBulkfill has to be called separately.
  return leave(held);
}

Error bulkfillManagerCSV::endBulkfill(const plat::Context& ctx) { return m_base->endLoad("bulkfillManagerCSV", ctx); }

}  // namespace corvantasql
