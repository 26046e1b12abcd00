// A file that receives result rows: the request's CSV export writes each
// result set into one, and a Bulkdrain job writes its exported rows into
// one for the whole job.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvantasql/value/host_value.h"
#include "platform/error.h"

namespace corvantasql {

class fileExporter {
 public:
  virtual ~fileExporter() = default;
  // Writes what is still buffered and closes the file; the first failure
  // of either, or of an earlier write.
  virtual plat::Error close() = 0;
  // Writes one record of host values. nRowNumber counts from 1 (0 for the
  // header); bBulkdraining: the caller is a Bulkdrain job. A failed write
  // is returned, and so is every later call's.
  virtual plat::Error exportRecord(std::span<const HostValue> aValues, int64_t nRowNumber, bool bBulkdraining) = 0;
  virtual const std::string& getFileExportPath() const = 0;
  // The exporter in DEBUG lines.
  virtual std::string String() const = 0;
};

// The exporter of a file type: nFileType 1 (CSV) creates the file
// write-only, truncating it, with permission bits 0666 less the process's
// file-creation mask, and gives the CSV exporter; any other type gives no
// exporter and no error. The separator and the quote are the first
// characters of their texts.
plat::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sPath, int nFileType,
                                                            const std::string& sFieldSeparator,
                                                            const std::string& sFieldQuote);

// The text of one field as the CSV exporter writes it, appended to out.
void writeCSVField(std::string& out, std::string_view sText, std::string_view sSeparator, std::string_view sQuote);
// The text of a value: empty for NULL, a text unchanged, a 64-bit float in
// the shortest exponent form that reads back the same, other values in
// their natural text form.
std::string csvValueText(const HostValue& v);

}  // namespace corvantasql
