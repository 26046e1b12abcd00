// Reading a CSV file as a Bulkfill load reads it: the importer's segments
// of text values, in MB/s, against a plain scan of the same file for its
// line ends with memchr (the least any reader must do).
//
//   csv_read_bench [--mb N] [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "corvantasql/bulk/csv_importer.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t nMB = 64;
  int nRuns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) nMB = size_t(std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) nRuns = std::atoi(argv[i + 1]);
  }
  char szPath[] = "/tmp/csv_read_bench_XXXXXX";
  const int fd = mkstemp(szPath);
  if (fd < 0) return 1;
  // Rows of an INTEGER, a date, a decimal, a quoted text with a separator
  // and an empty field, about 60 bytes each.
  std::string sFile = "k,d,m,v,e\n";
  for (uint64_t i = 1; sFile.size() < nMB * 1000000; ++i) {
    sFile += std::to_string(i) + ",2024-01-" + std::to_string(i % 28 + 10) + "," + std::to_string(i % 100000) + "." +
             std::to_string(i % 90 + 10) + ",\"name, " + std::to_string(i * 7) + "\",\n";
  }
  if (write(fd, sFile.data(), sFile.size()) != ssize_t(sFile.size())) return 1;
  close(fd);
  const double dMB = double(sFile.size()) / 1e6;
  double dBestScan = 1e9, dBestRead = 1e9;
  uint64_t uRecords = 0, uLines = 0;
  std::vector<char> ab(1 << 16);
  for (int r = 0; r < nRuns; ++r) {
    // The baseline: the file read through the same size of buffer and
    // scanned for its line ends.
    auto t0 = std::chrono::steady_clock::now();
    const int f = open(szPath, O_RDONLY);
    uLines = 0;
    for (ssize_t n; (n = read(f, ab.data(), ab.size())) > 0;) {
      const char* p = ab.data();
      const char* e = p + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)))) != nullptr) {
        ++uLines;
        ++p;
      }
    }
    close(f);
    dBestScan = std::min(dBestScan, seconds(std::chrono::steady_clock::now() - t0));

    t0 = std::chrono::steady_clock::now();
    auto imp = corvantasql::newFileImporter(szPath, corvantasql::kFileTypeCSV, ",", "\"");
    if (imp.err) {
      std::fprintf(stderr, "%s\n", imp.err.text().c_str());
      return 1;
    }
    uRecords = 0;
    for (;;) {
      corvantasql::importedSegment seg = imp.value->getBatchSegment(2097000, true);
      if (seg.readErr || seg.aaoRecords.empty()) break;
      uRecords += seg.aaoRecords.size();
    }
    (void)imp.value->close();
    dBestRead = std::min(dBestRead, seconds(std::chrono::steady_clock::now() - t0));
  }
  unlink(szPath);
  std::printf("file: %.1f MB, %llu lines, %llu records\n", dMB, (unsigned long long)uLines,
              (unsigned long long)uRecords);
  std::printf("RESULT csv_scan_mb_s %.1f\n", dMB / dBestScan);
  std::printf("RESULT csv_bulkfill_read_mb_s %.1f\n", dMB / dBestRead);
  std::printf("RESULT csv_bulkfill_read_ratio %.3f\n", dBestScan / dBestRead);
  return 0;
}
