// A CSV file whose records are the bound values of a request: the request
// dispatch reads it segment by segment, each segment sent as one batch, so
// that neither the whole file nor one message holding all its records is
// ever built. The file is opened through the seam below, which the
// driver's CSV importer fills (bulk/csv_importer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/value/bound_values.h"
#include "platform/error.h"

namespace corvantasql {

// The next records of the file.
struct importedSegment {
  // One row of named CorvantaValue records per record.
  std::vector<std::vector<NamedValue>> aaoRecords;
  // The number of the last record the read went through (1-based).
  uint64_t nLastRecordProcessed = 0;
  // readErr holds the file's parser errors (records may come with them);
  // without this flag it says that the file could not be read.
  bool bParseError = false;
  plat::Error readErr;
};

class fileImporter {
 public:
  virtual ~fileImporter() = default;
  // The next records, at most uMaxSegmentSize bytes of them; no records and
  // no error at the end of the file. bBulkfill: the caller is a Bulkfill
  // job.
  virtual importedSegment getBatchSegment(uint32_t uMaxSegmentSize, bool bBulkfill) = 0;
  virtual plat::Error close() = 0;
  // The importer in DEBUG lines.
  virtual std::string String() const = 0;
};

// The file types an importer reads.
inline constexpr int kFileTypeCSV = 1;

// Opens a file of a type and examines it (the file is closed again when
// that fails): what the request dispatch reads a CSV file with. The CSV
// importer installs it once per process (installCSVImporter,
// bulk/csv_importer.h); until then a CSV file cannot be opened, and its
// request fails as for an inaccessible file.
using fileImporterOpener = plat::Result<std::shared_ptr<fileImporter>> (*)(const std::string& sFileName,
                                                                          int nFileType,
                                                                          const std::string& sFieldSeparator,
                                                                          const std::string& sFieldQuote);

// The installed opener (nullptr while none is), and its installation,
// which returns the one replaced.
fileImporterOpener getFileImporterOpener();
fileImporterOpener setFileImporterOpener(fileImporterOpener p);

}  // namespace corvantasql
