// Reading a CSV file as a Bulkfill load reads it: the importer's segments
// of text values, in MB/s, against a plain scan of the same file for its
// line ends with memchr (the least any reader must do), and against the
// line-at-a-time reader the importer replaced (kept with the unit tests as
// their reference). The three sides run in turns, best pass of each.
//
//   csv_read_bench [--mb N] [--runs N] [--side scan|old|new|all]
//
// --side runs one side alone (for callgrind: the file is written first, so
// count only the reading with --toggle-collect=*readWith*).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench_args.h"

#include "corvantasql/bulk/csv_importer.h"
#include "tests/unit/csv_reference_reader.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

using maker = std::function<std::shared_ptr<corvantasql::fileImporter>(plat::UniqueFd, uint64_t)>;

// Every segment of the file; the records read.
__attribute__((noinline)) uint64_t readWithImporter(const char* szPath, const maker& make) {
  plat::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) std::exit(1);
  std::shared_ptr<corvantasql::fileImporter> imp = make(std::move(fd), uint64_t(st.st_size));
  uint64_t uRecords = 0;
  for (;;) {
    corvantasql::importedSegment seg = imp->getBatchSegment(2097000, true);
    if (seg.readErr) {
      std::fprintf(stderr, "%s\n", seg.readErr.text().c_str());
      std::exit(1);
    }
    if (seg.aaoRecords.empty()) break;
    uRecords += seg.aaoRecords.size();
  }
  (void)imp->close();
  return uRecords;
}

// The baseline: the file read through a buffer of the importer's size and
// scanned for its line ends.
__attribute__((noinline)) uint64_t readWithScan(const char* szPath) {
  std::vector<char> ab(1 << 16);
  const int f = open(szPath, O_RDONLY | O_CLOEXEC);
  uint64_t uLines = 0;
  for (ssize_t n; (n = read(f, ab.data(), ab.size())) > 0;) {
    const char* p = ab.data();
    const char* e = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)))) != nullptr) {
      ++uLines;
      ++p;
    }
  }
  close(f);
  return uLines;
}

}  // namespace

int main(int argc, char** argv) {
  size_t nMB = 64;
  int nRuns = 3;
  std::string sSide = "all";
  bench::Args args(argc, argv, "csv_read_bench [--mb M] [--runs K] [--side all|scan|old|new]");
  while (args.next()) {
    if (args.is("--mb")) nMB = args.whole<size_t>(1, 4096);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--side")) sSide = args.choice({"all", "scan", "old", "new"});
    else args.unknown();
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

  const maker makeNew = [](plat::UniqueFd f, uint64_t uSize) {
    return corvantasql::newCSVImporter(std::move(f), "bench.csv", uSize, ",", "\"");
  };
  const maker makeOld = [](plat::UniqueFd f, uint64_t uSize) {
    return corvantasql::reference::newReferenceCSVImporter(std::move(f), "bench.csv", uSize, ",", "\"");
  };
  double dBestScan = 1e9, dBestOld = 1e9, dBestNew = 1e9;
  uint64_t uLines = 0, uOld = 0, uNew = 0;
  for (int r = 0; r < nRuns; ++r) {
    if (sSide == "all" || sSide == "scan") {
      const auto t0 = std::chrono::steady_clock::now();
      uLines = readWithScan(szPath);
      dBestScan = std::min(dBestScan, seconds(std::chrono::steady_clock::now() - t0));
    }
    if (sSide == "all" || sSide == "old") {
      const auto t0 = std::chrono::steady_clock::now();
      uOld = readWithImporter(szPath, makeOld);
      dBestOld = std::min(dBestOld, seconds(std::chrono::steady_clock::now() - t0));
    }
    if (sSide == "all" || sSide == "new") {
      const auto t0 = std::chrono::steady_clock::now();
      uNew = readWithImporter(szPath, makeNew);
      dBestNew = std::min(dBestNew, seconds(std::chrono::steady_clock::now() - t0));
    }
  }
  unlink(szPath);
  std::printf("file: %.1f MB, %llu lines, %llu records (old reader %llu)\n", dMB, (unsigned long long)uLines,
              (unsigned long long)uNew, (unsigned long long)uOld);
  if (sSide == "all" && uOld != uNew) {
    std::fprintf(stderr, "the readers disagree\n");
    return 1;
  }
  if (dBestScan < 1e9) std::printf("RESULT csv_scan_mb_s %.1f\n", dMB / dBestScan);
  if (dBestOld < 1e9) std::printf("RESULT csv_bulkfill_read_old_mb_s %.1f\n", dMB / dBestOld);
  if (dBestNew < 1e9) std::printf("RESULT csv_bulkfill_read_mb_s %.1f\n", dMB / dBestNew);
  if (sSide == "all") {
    std::printf("RESULT csv_bulkfill_read_ratio %.3f\n", dBestScan / dBestNew);
    std::printf("RESULT csv_bulkfill_read_old_ratio %.3f\n", dBestScan / dBestOld);
  }
  return 0;
}
