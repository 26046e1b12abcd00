// The CSV variant of a Bulkdrain job: the whole export runs inside the
// request, each SELECT statement into a file of its own (the path, then the
// path with _1, _2 ... before its extension), written by the export
// sessions as their blocks arrive, in block order.
#include <cstdint>

#include "corvantasql/base/log.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/bulk/bulkdrain_job.h"
#include "corvantasql/bulk/csv_export.h"
#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "platform/format.h"

namespace corvantasql {

std::string bulkdrainManagerCSV::exporterKey() const {
  return plat::Sprintf("bulkdrain-csv-%v", reinterpret_cast<uintptr_t>(this));
}

Error bulkdrainManagerCSV::executeSelect(std::vector<NamedValue>& aValues) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.executeSelect %v", traceName(), String()));
  Error err = connectBulkdrain();
  if (!err && !m_bRefusedAtRun) err = beginBulkdrain(aValues);
  if (!err && !m_bRefusedAtRun) err = writeExportedData();
  // A cancel ends the export where it stands and says so.
  err = interrupted(err);
  if (bTrace) traceLog(plat::Logf("< leave %v.executeSelect err=%v", traceName(), err));
  return err;
}

Error bulkdrainManagerCSV::writeExportedData() {
  m_nColumnMetadataIndex = 0;
  for (;;) {
    Error err = writeStatement();
    if (err.is(ErrEndOfData())) break;
    if (err) return err;
  }
  // Every result set has been written: the control rows have no row left
  // to show.
  m_bulkdrainRows.assign(m_bulkdrainRows.size(), nullptr);
  return Error();
}

Error bulkdrainManagerCSV::writeStatement() {
  // The request that runs the export holds the control rows until it
  // hands them out.
  const std::shared_ptr<CorvantaRows> pControl = controlRows();
  if (!pControl) return m_appCon->makeDriverError(Error(), "The Bulkdrain CSV export has no control rows");
  CorvantaRows& control = *pControl;
  // A fake result set shows the statement's facts, not its rows: the
  // statement is written once, from its real result set.
  if (control.m_nFakeState != 0) {
    if (Error err = control.NextResultSet()) return err;
  }
  initStatementBlock();
  initBindMetadata();

  const std::string sFile = getExportFilePathName(m_sExportPathName, int(m_nColumnMetadataIndex));
  const std::vector<std::string>& asNames = m_nColumnMetadataIndex < m_asColumnNames.size()
                                                ? m_asColumnNames[m_nColumnMetadataIndex]
                                                : control.m_asColumnNames;
  // The request that runs the export holds its rows.
  const std::shared_ptr<CorvantaRows> app = appRows();
  if (!app) return m_appCon->makeDriverError(Error(), "The Bulkdrain CSV export has no request rows");
  plat::Result<std::shared_ptr<fileExporter>> made =
      createFileExporter(control, sFile, asNames, app->m_sFieldSeparator, app->m_sFieldQuote);
  if (made.err) return m_appCon->chainErrors(made.err, closeBulkdrainBy(replyDeadline()));
  m_fileExporter = std::move(made.value);

  Error err;
  for (;;) {
    if (m_blocks.exhausted()) {
      control.m_bulkdrainManager = shared_from_this();
      err = control.NextResultSet();
      break;
    }
    // One set of requests, then its replies, each written as it is read.
    if ((err = requestResults())) break;
    if ((err = receiveResults())) break;
  }
  Error errClose = m_fileExporter->close();
  if (errClose) {
    errClose = m_appCon->makeDriverError(errClose, "Cannot write the result set to file %v", sFile);
  }
  m_fileExporter.reset();
  app->m_fileExporter.reset();
  if (!errClose) return err;
  return err.is(ErrEndOfData()) ? errClose : m_appCon->chainErrors(err, errClose);
}

Error bulkdrainManagerCSV::receiveResults() {
  // The export session finds the job's writer under a key of its own in its
  // job map while it reads; the entry goes again at once, so that the
  // session's close never reaches the job, and no other job of the
  // application session is ever in that map.
  const std::string sKey = exporterKey();
  const std::shared_ptr<bulkJob> self = shared_from_this();
  for (const std::shared_ptr<corvantaConnection>& con : m_bulkdrainCon) {
    if (con) con->m_mapRequestToManager[sKey] = self;
  }
  struct unlist {
    std::vector<std::shared_ptr<corvantaConnection>>& aCon;
    const std::string& sKey;
    ~unlist() {
      for (const std::shared_ptr<corvantaConnection>& con : aCon) {
        if (con) con->m_mapRequestToManager.erase(sKey);
      }
    }
  } unlistOnReturn{m_bulkdrainCon, sKey};
  return receiveWith(std::string("{fn corvanta_provide(request_scope_receive_only)}{fn corvanta_rpo(E)}"
                                 "{fn corvanta_write_csv(") +
                     m_sExportPathName + ")}{fn corvanta_set_file_exporter(" + sKey + ")}");
}

Error bulkdrainManagerCSV::nextExportResultSet() {
  // The move to the next statement's file follows.
  ++m_nColumnMetadataIndex;
  if (Error err = skipCurrentResultSets()) return err;
  if (Error err = receiveResults()) return err;
  return skipCurrentResultSets();
}

Error bulkdrainManagerCSV::closeBulkdrainBy(const plat::CloseDeadline& by) {
  if (!m_bConnected) return Error();
  const std::shared_ptr<bulkdrainManagerBase> self = shared_from_this();
  // The job leaves the application session's map first: a request with
  // the same text then makes a fresh job. The key's copy needs memory: a
  // job left in the map for want of it is found not connected, and run
  // afresh, by the next request with its text. The close itself goes on.
  try {
    auto& mapJobs = m_appCon->m_mapRequestToManager;
    const auto it = mapJobs.find(std::string(trimSpace(m_sAppNativeSQL)));
    if (it != mapJobs.end() && it->second.get() == static_cast<const bulkJob*>(this)) mapJobs.erase(it);
  } catch (...) {
  }
  return bulkdrainManagerBase::closeBulkdrainBy(by);
}

}  // namespace corvantasql
