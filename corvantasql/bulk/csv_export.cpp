#include "corvantasql/bulk/csv_export.h"

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/execute_request.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

std::string activityName(uint16_t uActivityType) {
  if (uActivityType < ACTIVITY.size() && !ACTIVITY[uActivityType].empty()) return std::string(ACTIVITY[uActivityType]);
  return "unknown";
}

// The text of a value read back for a CSV export: a typed value's text
// form, or the text itself; none for anything else.
std::string exportText(const plat::SqlValue& v) {
  if (const CorvantaValue* p = v.opaque<CorvantaValue>()) return p->String();
  if (const std::string* p = v.getIf<std::string>()) return *p;
  return {};
}

class csvResultSetExport final : public resultSetExport {
 public:
  plat::Error exportResultSet(CorvantaRows& rows, bool bPartitionBulkdrain, int nResultSet) override {
    return corvantasql::exportResultSet(rows, bPartitionBulkdrain, nResultSet);
  }

  plat::Result<std::string> fetchLocatorText(CorvantaRows& rows, plat::ByteView abyLocator,
                                             uint16_t uCookedDataType) override {
    // The locator bound to "SELECT ?" on the same session gives the value
    // behind it. No request time-out applies: it runs inside the host's
    // fetch, whose wait a close of the rows or of the connection, or a
    // cancel, cuts through the session's breaker like any exchange of it.
    CorvantaValue locator;
    locator.m_bPresent = true;
    locator.m_uCookedDataType = uCookedDataType;
    locator.m_abyValue.assignReusing(abyLocator);
    plat::NamedValue aArgs[] = {
        {"", 1, plat::SqlOpaque::of(std::string(kCorvantaValueTypeName), std::move(locator))}};
    plat::Result<std::shared_ptr<plat::SqlDriverRows>> query =
        queryOnSession(rows.m_con, plat::Background(), "SELECT ?", aArgs);
    if (query.err) return {std::string(), query.err};
    if (!query.value) return {};
    std::vector<plat::SqlValue> aSlot(1);
    plat::Error err = query.value->Next(aSlot);
    if (err.is(plat::ErrEndOfData())) err = plat::Error();
    std::string sText = exportText(aSlot[0]);
    // Closing the query's rows ends its request on the session, should the
    // database still hold it; the text is what counts here. Part of the
    // export's own work, on no request's context: one close, which bounds
    // itself by one reply time.
    (void)query.value->Close(plat::CloseDeadline::ofItsOwn());
    return {std::move(sText), err};
  }
};

}  // namespace

std::string getExportFilePathName(const std::string& sPath, int n) {
  if (n <= 0 || sPath.empty()) return sPath;
  const size_t nDot = sPath.rfind('.');
  if (nDot == std::string::npos) return plat::Sprintf("%v_%v", sPath, n);
  return plat::Sprintf("%v_%v%v", sPath.substr(0, nDot), n, sPath.substr(nDot));
}

plat::Result<std::shared_ptr<fileExporter>> createFileExporter(const CorvantaRows& rows, const std::string& sPath,
                                                               const std::vector<std::string>& asColumnNames,
                                                               const std::string& sFieldSeparator,
                                                               const std::string& sFieldQuote) {
  const corvantaConnection& con = rows.con();
  plat::Result<std::shared_ptr<fileExporter>> made = newFileExporter(sPath, kFileTypeCSV, sFieldSeparator, sFieldQuote);
  Error err = made.err;
  if (!err) {
    std::vector<HostValue> aHeader(asColumnNames.begin(), asColumnNames.end());
    err = made.value->exportRecord(aHeader, 0, false);
    if (err) (void)made.value->close();
  }
  if (err) {
    return {nullptr,
            con.makeDriverErrorCode(err, kErrorCSVExportFile, "Escape function CORVANTA_WRITE_CSV specifies an inaccessible file %v",
                                    sPath)};
  }
  if (con.hasDebugLog()) debugLog(plat::Logf("createFileExporter: %v", made.value->String()));
  return made;
}

plat::Error exportResultSet(CorvantaRows& rows, bool bPartitionBulkdrain, int nResultSet) {
  corvantaConnection& con = rows.con();
  if (!bPartitionBulkdrain && !producesResultSet(rows.m_uActivityType)) {
    if (!rows.m_bFakeResultSets || rows.m_nFakeState != 1) return Error();
    rows.m_uWarningCode = kWarningNoResultSet;
    rows.m_sWarningMsg = formatStackTrace(
        Error(), "[Version %v] [Session %v] [Corvanta SQL Driver] [Warning %v] No result set was produced for statement %v "
            "(activity type '%v').\u00a0Cannot export results to file %v.",
        G_sVersionNumber.get(), con.m_uSessionNumber, kWarningNoResultSet, rows.m_uStatementNumber,
        activityName(rows.m_uActivityType), rows.m_sExportPathName);
  }

  const std::vector<std::string> asColumns = rows.Columns();

  // An exporter made here serves this result set only; one installed from
  // a Bulkdrain job stays open for the job's later result sets.
  struct ownExporter {
    CorvantaRows& rows;
    bool bOwned = false;
    Error close() {
      if (!bOwned) return Error();
      bOwned = false;
      Error err = rows.m_fileExporter->close();
      rows.m_fileExporter.reset();
      return err;
    }
    ~ownExporter() { (void)close(); }
  } own{rows};
  if (!rows.m_fileExporter) {
    const std::string sFile = getExportFilePathName(rows.m_sExportPathName, nResultSet - 1);
    plat::Result<std::shared_ptr<fileExporter>> made =
        createFileExporter(rows, sFile, asColumns, rows.m_sFieldSeparator, rows.m_sFieldQuote);
    if (made.err) return made.err;
    rows.m_fileExporter = std::move(made.value);
    own.bOwned = true;
  }
  fileExporter& exporter = *rows.m_fileExporter;
  const std::string sFilePath = exporter.getFileExportPath();

  std::vector<HostValue> aRow(asColumns.size());
  for (int64_t nRow = 1;; ++nRow) {
    Error err = rows.Next(std::span<HostValue>(aRow));
    if (err.is(ErrEndOfData())) break;
    if (err) return err;
    if (Error errWrite = exporter.exportRecord(aRow, nRow, false)) {
      return con.makeDriverError(errWrite, "Cannot write row %v of the result set to file %v", nRow,
                                 sFilePath);
    }
  }
  if (Error errClose = own.close()) {
    return con.makeDriverError(errClose, "Cannot write the result set to file %v", sFilePath);
  }
  return Error();
}

void installCSVExport() {
  static csvResultSetExport s_export;
  (void)setResultSetExport(&s_export);
}

}  // namespace corvantasql
