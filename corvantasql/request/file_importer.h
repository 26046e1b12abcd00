// A CSV file whose records are the bound values of a request: the request
// dispatch reads it segment by segment, each segment sent as one batch, so
// that neither the whole file nor one message holding all its records is
// ever built. The bulk jobs make the importer (bulk_jobs.h); without them
// the driver's own importer is opened through the seam below.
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

// Opens a file of a type with the driver's own importer: what the request
// dispatch reads a CSV file with when no maker of bulk jobs brings an
// importer of its own. The CSV importer installs it once per process
// (installCSVImporter, bulk/csv_importer.h); until then, a CSV file that
// no maker opens cannot be opened, and its request fails as for an
// inaccessible file.
using fileImporterOpener = plat::Result<std::shared_ptr<fileImporter>> (*)(const std::string& sFileName,
                                                                          int nFileType,
                                                                          const std::string& sFieldSeparator,
                                                                          const std::string& sFieldQuote);

// The installed opener (nullptr while none is), and its installation,
// which returns the one replaced.
fileImporterOpener getFileImporterOpener();
fileImporterOpener setFileImporterOpener(fileImporterOpener p);

}  // namespace corvantasql
