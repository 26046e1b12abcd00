// Writing a CSV file as a Bulkdrain export writes it: rows of host values
// (the values a CSV export fetches) through the CSV exporter, record by
// record, in MB/s, against writing the same bytes with one write call per
// export block (the least any writer must do once the text is made). The
// two sides run in turns, best pass of each.
//
//   csv_write_bench [--rows N] [--block-rows N] [--runs N] [--side write|export|all]
//
// --side runs one side alone (for callgrind: count only the writing with
// --toggle-collect=*writeWith*).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/bench_args.h"

#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/value/host_value.h"

namespace {

using corvantasql::HostValue;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seven columns: an INTEGER, a BIGINT, a FLOAT (NULL every 7th row), a
// name, a date text, a note with a separator every 5th row (quoted) and a
// quote every 11th (doubled), a tag (NULL every 3rd row). About 90 bytes a
// row in the file.
std::vector<std::vector<HostValue>> makeRows(size_t nRows) {
  std::vector<std::vector<HostValue>> a(nRows);
  char ac[32];
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    std::vector<HostValue>& r = a[k];
    r.reserve(7);
    r.emplace_back(int32_t(i));
    r.emplace_back(int64_t(i * 1000003));
    if (i % 7 == 3) r.emplace_back();
    else r.emplace_back(double(i) / 3);
    r.emplace_back("name-" + std::to_string(i));
    std::snprintf(ac, sizeof ac, "%04d-%02d-%02d", int(2000 + i % 9000 / 360), int(1 + i / 30 % 12), int(1 + i % 28));
    r.emplace_back(std::string(ac));
    std::string sNote = "row " + std::to_string(i) + " of the export";
    if (i % 5 == 0) sNote += ", with a separator";
    if (i % 11 == 0) sNote += " and a \"quote\"";
    r.emplace_back(std::move(sNote));
    if (i % 3 == 0) r.emplace_back();
    else r.emplace_back("tag" + std::to_string(i % 1000));
  }
  return a;
}

const std::vector<std::string> kHeader = {"id", "big", "ratio", "name", "day", "note", "tag"};

__attribute__((noinline)) void writeWithExporter(const std::string& sPath,
                                                 const std::vector<std::vector<HostValue>>& aRows) {
  auto made = corvantasql::newFileExporter(sPath, corvantasql::kFileTypeCSV, ",", "\"");
  if (made.err) {
    std::fprintf(stderr, "%s\n", made.err.text().c_str());
    std::exit(1);
  }
  std::vector<HostValue> aHeader(kHeader.begin(), kHeader.end());
  (void)made.value->exportRecord(aHeader, 0, true);
  int64_t n = 0;
  for (const auto& r : aRows) {
    if (plat::Error err = made.value->exportRecord(r, ++n, true)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      std::exit(1);
    }
  }
  if (plat::Error err = made.value->close()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::exit(1);
  }
}

// The baseline: the file's bytes, cut at the blocks' ends, each block with
// one write call (the header with the first).
__attribute__((noinline)) void writeWithBlocks(const std::string& sPath, const std::string& sBytes,
                                               const std::vector<size_t>& anBlockEnds) {
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::exit(1);
  size_t nStart = 0;
  for (size_t nEnd : anBlockEnds) {
    if (write(fd, sBytes.data() + nStart, nEnd - nStart) != ssize_t(nEnd - nStart)) std::exit(1);
    nStart = nEnd;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  size_t nRows = 500000;
  size_t nBlockRows = 1000;
  int nRuns = 5;
  std::string sSide = "all";
  bench::Args args(argc, argv, "csv_write_bench [--rows N] [--block-rows N] [--runs K] [--side all|write|export]");
  while (args.next()) {
    if (args.is("--rows")) nRows = args.whole<size_t>(1, 100000000);
    else if (args.is("--block-rows")) nBlockRows = args.whole<size_t>(1, 100000000);
    else if (args.is("--runs")) nRuns = args.whole(1, 1000000);
    else if (args.is("--side")) sSide = args.choice({"all", "write", "export"});
    else args.unknown();
  }
  char szDir[] = "/tmp/csv_write_bench_XXXXXX";
  if (mkdtemp(szDir) == nullptr) return 1;
  const std::string sPath = std::string(szDir) + "/out.csv";
  const std::vector<std::vector<HostValue>> aRows = makeRows(nRows);

  // The bytes the exporter writes, and where each block of rows ends.
  writeWithExporter(sPath, aRows);
  std::stringstream ss;
  ss << std::ifstream(sPath, std::ios::binary).rdbuf();
  const std::string sBytes = ss.str();
  std::vector<size_t> anBlockEnds;
  size_t nRecord = 0;
  for (size_t i = 0; i < sBytes.size(); ++i) {
    if (sBytes[i] != '\n') continue;
    ++nRecord;  // the header is record 1; a quoted value holds no line feed here
    if ((nRecord - 1) % nBlockRows == 0 && nRecord > 1) anBlockEnds.push_back(i + 1);
  }
  if (anBlockEnds.empty() || anBlockEnds.back() != sBytes.size()) anBlockEnds.push_back(sBytes.size());
  const double dMB = double(sBytes.size()) / 1e6;

  double dBestWrite = 1e9, dBestExport = 1e9;
  for (int r = 0; r < nRuns; ++r) {
    if (sSide == "all" || sSide == "write") {
      const auto t0 = std::chrono::steady_clock::now();
      writeWithBlocks(sPath, sBytes, anBlockEnds);
      dBestWrite = std::min(dBestWrite, seconds(std::chrono::steady_clock::now() - t0));
    }
    if (sSide == "all" || sSide == "export") {
      const auto t0 = std::chrono::steady_clock::now();
      writeWithExporter(sPath, aRows);
      dBestExport = std::min(dBestExport, seconds(std::chrono::steady_clock::now() - t0));
    }
  }
  unlink(sPath.c_str());
  rmdir(szDir);
  std::printf("file: %.1f MB, %zu rows, %zu blocks of %zu rows\n", dMB, nRows, anBlockEnds.size(), nBlockRows);
  if (dBestWrite < 1e9) std::printf("RESULT csv_block_write_mb_s %.1f\n", dMB / dBestWrite);
  if (dBestExport < 1e9) std::printf("RESULT csv_bulkdrain_export_mb_s %.1f\n", dMB / dBestExport);
  if (sSide == "all") std::printf("RESULT csv_bulkdrain_export_ratio %.3f\n", dBestWrite / dBestExport);
  return 0;
}
