// The CSV importer: reads a file record by record, each parsed in place in
// its read buffer, and hands it out in segments of VARCHAR values, each
// segment small enough for one request. The first record is the header (the column names) and
// is dropped; every later record must have as many fields as the first
// record that parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvantasql/request/file_importer.h"
#include "platform/error.h"
#include "platform/fd.h"

namespace corvantasql {

// The importer of a file type: nFileType 1 (kFileTypeCSV) opens the file
// read-only and gives the CSV importer; any other type gives no importer
// and no error. The separator and quote are single characters of one to
// four UTF-8 bytes.
plat::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName, int nFileType,
                                                            const std::string& sFieldSeparator,
                                                            const std::string& sFieldQuote);

// Installs newFileImporter as the driver's own importer for the request
// dispatch (request/file_importer.h), for the whole process; the driver's
// assembly calls it (driver/assembly.h). Calling it again does nothing
// more.
void installCSVImporter();

// The CSV importer over a descriptor already open for reading (named
// sFileName in its texts); the importer owns it. None when the separator
// and the quote are not two different characters other than CR and LF.
// nReadBufferSize: the bytes read from the file at a time (0: the
// default); a record longer than that grows the buffer.
std::shared_ptr<fileImporter> newCSVImporter(plat::UniqueFd fd, std::string sFileName, uint64_t uFileSize,
                                             const std::string& sFieldSeparator, const std::string& sFieldQuote,
                                             size_t nReadBufferSize = 0);

// A value longer than this counts only 4 bytes towards a batch insert's
// segment size: it travels as a deferred value, not inside the message.
inline constexpr uint64_t kMaxInlineImportValue = 32000;
// A segment never reaches a record whose number modulo this is one less.
inline constexpr int64_t kRecordsPerSegmentCycle = 16383;

}  // namespace corvantasql
