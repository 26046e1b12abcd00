// A request's result sets written into CSV files (corvanta_write_csv): the
// first result set into the named file, the k-th into the name with the
// suffix _k-1 before its extension.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvantasql/bulk/file_exporter.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

// The file of the (n+1)-th result set: the path itself for n <= 0 or an
// empty path; otherwise "_" and n before the path's last "." (report.csv,
// 1: report_1.csv), or after the path when it has none.
std::string getExportFilePathName(const std::string& sPath, int n);

// A CSV exporter of a new file whose header record holds the column names;
// driver error 548 when the file cannot be created or the header written.
plat::Result<std::shared_ptr<fileExporter>> createFileExporter(const CorvantaRows& rows, const std::string& sPath,
                                                               const std::vector<std::string>& asColumnNames,
                                                               const std::string& sFieldSeparator,
                                                               const std::string& sFieldQuote);

// Writes the rows' current result set through their exporter, or through
// one made for it (and closed again) when they hold none. nResultSet counts
// the result sets from 1; bPartitionBulkdrain: an export session's result.
plat::Error exportResultSet(CorvantaRows& rows, bool bPartitionBulkdrain, int nResultSet);

// Installs the CSV export as the result-set export
// (result/result_set_export.h) for the whole process; calling it again does nothing
// more.
void installCSVExport();

}  // namespace corvantasql
