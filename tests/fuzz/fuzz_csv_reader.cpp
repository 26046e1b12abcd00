// CSV files from outside: any bytes read by the CSV importer must give
// records or errors, never a crash or a hang, every segment within its
// limits, and the reading must end. Records that were read, written again
// by the exporter's field rule, must read back the same.
//
// Input: byte 0 chooses the separator and the quote (bits 0-1), a segment
// size limit (bits 2-4) and a Bulkfill reader (bit 5); the rest is the
// file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/value/corvanta_value.h"
#include "fuzz_support.h"

using namespace corvantasql;
using namespace fuzzing;

namespace {

struct delimiters {
  const char* sSep;
  const char* sQuote;
};
constexpr delimiters kDelimiters[4] = {{",", "\""}, {";", "'"}, {"\t", "\""}, {"\xc2\xa7", "\xe2\x82\xac"}};
constexpr uint32_t kLimits[8] = {0, 1, 8, 40, 100, 1000, 32010, 65000};

using Row = std::vector<std::optional<std::string>>;

std::shared_ptr<fileImporter> importerOver(const std::string& sContent, const delimiters& d) {
  plat::UniqueFd fd(memfd_create("csv", MFD_CLOEXEC));
  check(fd.valid());
  size_t nDone = 0;
  while (nDone < sContent.size()) {
    const ssize_t n = write(fd.get(), sContent.data() + nDone, sContent.size() - nDone);
    check(n > 0);
    nDone += size_t(n);
  }
  check(lseek(fd.get(), 0, SEEK_SET) == 0);
  auto imp = newCSVImporter(std::move(fd), "fuzz.csv", sContent.size(), d.sSep, d.sQuote);
  check(imp != nullptr);
  return imp;
}

Row rowOf(const std::vector<NamedValue>& rec) {
  Row row;
  for (const NamedValue& v : rec) {
    const CorvantaValue* p = v.value.corvantaValue();
    check(p != nullptr && p->m_uCookedDataType == TYPE_VARCHAR);
    if (p->m_bPresent) {
      row.emplace_back(std::string(reinterpret_cast<const char*>(p->m_abyValue.data()), p->m_abyValue.size()));
    } else {
      row.emplace_back(std::nullopt);
    }
  }
  return row;
}

// Every record of the file; false when a segment broke its limits.
std::vector<Row> readAll(fileImporter& imp, uint32_t uLimit, bool bBulkfill, size_t nInput) {
  std::vector<Row> out;
  uint64_t nLast = 0;
  // Each call reads at least one line or ends: more calls than input bytes
  // plus a few would be a reader that does not move on.
  for (size_t nCalls = 0; nCalls < nInput + 4; ++nCalls) {
    importedSegment seg = imp.getBatchSegment(uLimit, bBulkfill);
    check(seg.aaoRecords.size() < size_t(kRecordsPerSegmentCycle));
    if (seg.readErr) check(!seg.readErr.text().empty());
    if (seg.readErr && (!seg.bParseError || bBulkfill)) return out;
    if (seg.aaoRecords.empty() && !seg.readErr) return out;
    uint64_t uSize = 0;
    for (const auto& rec : seg.aaoRecords) {
      Row row = rowOf(rec);
      for (const auto& v : row) {
        if (v) uSize += v->size() > kMaxInlineImportValue && !bBulkfill ? 4 : v->size();
      }
      if (!out.empty()) check(row.size() == out.front().size());
      out.push_back(std::move(row));
    }
    if (uLimit != 0) check(uSize <= uLimit);
    if (!seg.aaoRecords.empty()) {
      check(seg.nLastRecordProcessed > nLast);
      nLast = seg.nLastRecordProcessed;
    }
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const uint8_t bySelect = pData[0];
  const delimiters& d = kDelimiters[bySelect & 3];
  const uint32_t uLimit = kLimits[(bySelect >> 2) & 7];
  const bool bBulkfill = (bySelect & 32) != 0;
  const std::string sFile(reinterpret_cast<const char*>(pData + 1), nSize - 1);

  std::shared_ptr<fileImporter> imp = importerOver(sFile, d);
  const std::vector<Row> rows = readAll(*imp, uLimit, bBulkfill, nSize);
  check(imp->close().ok());
  check(!imp->close().ok());

  // The records written again, behind a header of as many fields, read
  // back the same. A record of one NULL field is written as an empty line,
  // which the reader skips between records: such files are not compared.
  if (rows.empty()) return 0;
  const size_t nFields = rows.front().size();
  if (nFields == 1) {
    for (const Row& r : rows)
      if (!r[0]) return 0;
  }
  std::string sWritten;
  for (size_t i = 0; i < nFields; ++i) {
    if (i != 0) sWritten += d.sSep;
    sWritten += "h";
  }
  sWritten += '\n';
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i != 0) sWritten += d.sSep;
      if (r[i]) writeCSVField(sWritten, *r[i], d.sSep, d.sQuote);
    }
    sWritten += '\n';
  }
  std::shared_ptr<fileImporter> again = importerOver(sWritten, d);
  check(readAll(*again, 0, false, sWritten.size() + 1) == rows);
  return 0;
}
