// The CSV importer against the line-at-a-time reader it replaced
// (csv_reference_reader.h): on a table of tricky files and on generated
// ones, with every pair of delimiters, segment limits, both callers and
// read buffers from one byte up, both must hand out the same segments
// (records, NULLs, last record numbers, errors and their texts) and show
// the same counters in their log text.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantasql/bulk/csv_importer.h"
#include "csv_reference_reader.h"

namespace corvantasql {
namespace {

struct delimiters {
  const char* sSep;
  const char* sQuote;
};
constexpr delimiters kDelimiters[] = {
    {",", "\""}, {";", "'"}, {"\t", "\""}, {"\xc2\xa7", "\xe2\x82\xac"}, {"\xe2\x82\xac", "\xc2\xa7"}};
constexpr uint32_t kLimits[] = {0, 1, 9, 64, 32010};
// Read buffers of the importer under test: every boundary position, small
// ones, and the default (0).
constexpr size_t kBuffers[] = {1, 2, 3, 7, 64, 0};

plat::UniqueFd memoryFile(const std::string& sContent) {
  plat::UniqueFd fd(memfd_create("csv", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  size_t nDone = 0;
  while (nDone < sContent.size()) {
    const ssize_t n = write(fd.get(), sContent.data() + nDone, sContent.size() - nDone);
    if (n <= 0) break;
    nDone += size_t(n);
  }
  EXPECT_EQ(nDone, sContent.size());
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Everything a caller sees of the importer, segment after segment, as
// text: each value (NULL or its bytes), the last record number, the flag
// and the error, and the importer's log text with its counters.
std::string transcript(fileImporter& imp, uint32_t uLimit, bool bBulkfill) {
  std::string s;
  for (int nCall = 0; nCall < 10000; ++nCall) {
    importedSegment seg = imp.getBatchSegment(uLimit, bBulkfill);
    s += "segment\n";
    for (const auto& rec : seg.aaoRecords) {
      s += " record";
      for (const NamedValue& v : rec) {
        const CorvantaValue* p = v.value.corvantaValue();
        if (p == nullptr) {
          s += " <not a value>";
          continue;
        }
        s += plat::Sprintf(" #%v type %v ", v.nOrdinal, p->m_uCookedDataType);
        s += p->m_bPresent ? "[" + std::string(p->m_abyValue.text()) + "]" : "NULL";
        if (!v.sName.empty()) s += " named " + v.sName;
      }
      s += "\n";
    }
    s += plat::Sprintf(" last %v parse %v error [%v]\n %v\n", seg.nLastRecordProcessed, seg.bParseError,
                       seg.readErr ? seg.readErr.text() : std::string("-"), imp.String());
    if (seg.readErr && (!seg.bParseError || bBulkfill)) return s;
    if (seg.aaoRecords.empty() && !seg.readErr) return s;
  }
  return s + "does not end\n";
}

// Both importers over the same bytes, every way of reading them (or the
// ones given).
void expectSameReading(const std::string& sFile,
                       const std::vector<size_t>& anBuffers = {std::begin(kBuffers), std::end(kBuffers)},
                       const std::vector<uint32_t>& auLimits = {std::begin(kLimits), std::end(kLimits)},
                       const std::vector<delimiters>& aDelimiters = {std::begin(kDelimiters), std::end(kDelimiters)}) {
  for (const delimiters& d : aDelimiters) {
    for (uint32_t uLimit : auLimits) {
      for (bool bBulkfill : {false, true}) {
        auto ref = reference::newReferenceCSVImporter(memoryFile(sFile), "t.csv", sFile.size(), d.sSep, d.sQuote);
        ASSERT_NE(ref, nullptr);
        const std::string sWant = transcript(*ref, uLimit, bBulkfill);
        for (size_t nBuffer : anBuffers) {
          SCOPED_TRACE(plat::Sprintf("separator %v quote %v limit %v bulkfill %v buffer %v", d.sSep, d.sQuote, uLimit,
                                     bBulkfill, nBuffer));
          auto imp = newCSVImporter(memoryFile(sFile), "t.csv", sFile.size(), d.sSep, d.sQuote, nBuffer);
          ASSERT_NE(imp, nullptr);
          ASSERT_EQ(transcript(*imp, uLimit, bBulkfill), sWant);
        }
      }
    }
  }
}

// The file written with the first pair's delimiters, turned into the
// pair's own: `,` becomes the separator and `"` the quote.
std::string withDelimiters(const std::string& s, const delimiters& d) {
  std::string out;
  for (char c : s) {
    if (c == ',') {
      out += d.sSep;
    } else if (c == '"') {
      out += d.sQuote;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(CSVReaderEquivalence, TrickyFiles) {
  const std::string sLong(70, 'L');  // longer than a value kept inside its record
  const std::vector<std::string> asFiles = {
      "",
      "\n",
      "h\n",
      "h1,h2\n",
      "h1,h2",
      "h1,h2\na,b\n",
      "h1,h2\na,b",
      "h1,h2\r\na,b\r\nc,d\ne,f\r\r\n",
      "h1,h2\n\r\n\n\r\r\na,b\n\r\n\n",
      "h1,h2\n\r\r",
      "h1,h2\na\r,b\rc\n",
      "h1,h2\n,\n,,\n,\n",
      "h1,h2\na,\n",
      "h1,h2\na,",
      "h1,h2\na,\r\n",
      "h1,h2\n\"a\",",
      "h1,h2\n\"a\",\n",
      "h1,h2\n\"\",\"\"\n",
      "h1,h2\n\"\"\"\",\"\"\"\"\"\"\n",
      "h1,h2\n\"say \"\"hi\"\"\",x\n",
      "h1,h2\n\"a,b\",\"c\nd\"\n\"e\r\nf\",g\r\n",
      "h1,h2\n\"a\n\nb\",\"\n\"\n",
      "h1,h2\nx,\"a\"\r\r\ny,z\n",
      "h1,h2\n\"a\"",
      "h1,h2\n\"a\"\r",
      "h1,h2\n\"a\"\rb\n",
      "h1,h2\n\"a\"b,c\n",
      "h1,h2\nx\"y,2\n",
      "h1,h2\nxy,2\"\n",
      "h1,h2\n\"open,4\n",
      "h1,h2\n\"open,4\nmore\n\nlines\n",
      "h1,h2\nok,1\nx\"y,2\n\"x\"y,3\na,b,c\n\"open,4\n",
      "h1,h2\na,b,c\nd,e\n",
      "h1\"x,h2\na,b\n",
      "\"h1\",\"h2\"\n\"a\"\"\",\"b\"\"\"\"c\"\n",
      "\xef\xbb\xbfh1,h2\n\xef\xbb\xbf" "a,b\n",
      "h1,h2\n" + sLong + "," + sLong + "\n\"" + sLong + "\"\"" + sLong + "\"," + sLong + "\n",
      "h1,h2\n\"" + sLong + "\n" + sLong + "\"\"\"," + sLong + "\n",
      "h1,h2,h3\n1,\"\",\n2,,\"\"\n,,\n",
      "h1,h2\n\"a\",\"b\"\"\n",
      "h1,h2\n\"a\"\",b\n",
      "h1,h2\n\"\"\"\n",
      "h1,h2\n\"a\"\"\"\"\"\r\n",
      "h\n\"\n",
      "h\n\"\"\n",
      "h\n\"\"\"",
      "h\n\"\"\"\"",
      "\",\n\"\n",
      "h1,h2\n\x80,\xc2\n\xe2\x82,\xa7\xc2\n",
  };
  const std::vector<size_t> anBuffers(std::begin(kBuffers), std::end(kBuffers));
  const std::vector<uint32_t> auLimits(std::begin(kLimits), std::end(kLimits));
  for (size_t i = 0; i < asFiles.size(); ++i) {
    // As written, read with every pair; then written with each pair.
    SCOPED_TRACE(plat::Sprintf("file %v", i));
    expectSameReading(asFiles[i]);
    for (const delimiters& d : kDelimiters) {
      SCOPED_TRACE(plat::Sprintf("written with separator %v", d.sSep));
      expectSameReading(withDelimiters(asFiles[i], d), anBuffers, auLimits, {d});
    }
  }
}

TEST(CSVReaderEquivalence, SegmentsOfTheRecordCycle) {
  std::string s = "h1,h2\n";
  for (int i = 1; i <= 16383 + 5; ++i) s += std::to_string(i) + ",\"v" + std::to_string(i) + "\"\n";
  // Limits that every record passes, or about a hundred records' worth.
  for (const delimiters& d : {kDelimiters[0], kDelimiters[3]}) {
    expectSameReading(withDelimiters(s, d), {64, 0}, {0, 1000}, {d});
  }
}

TEST(CSVReaderEquivalence, ValuesAcrossTheReadBuffer) {
  // Long quoted values with doubled quotes and line ends, and long
  // unquoted ones, around the reference's 4096-byte reads and the
  // default buffer of the importer under test.
  std::string s = "h1,h2\n";
  for (size_t n : {4000, 4090, 4095, 4096, 4097, 8191, 65530, 65536, 70000}) {
    std::string sValue(n, 'v');
    for (size_t i = 0; i < n; i += 997) sValue[i] = '"';
    for (size_t i = 500; i < n; i += 1499) sValue[i] = '\n';
    std::string sQuoted;
    for (char c : sValue) {
      sQuoted += c;
      if (c == '"') sQuoted += '"';
    }
    s += "\"" + sQuoted + "\"," + std::string(n / 2, 'u') + "\r\n";
    s += std::string(n / 3, 'w') + ",\"" + sQuoted + "\"\n";
  }
  expectSameReading(s, {1, 7, 4096, 0});
}

TEST(CSVReaderEquivalence, GeneratedFiles) {
  // Files of pieces that the reader treats each in its own way, drawn at
  // random (a fixed seed, so that a failure repeats).
  const std::vector<std::string> asPieces = {"a", "bc", ",", ",", "\"", "\"", "\"\"", "\n", "\n", "\r\n", "\r",
                                             "\r\r\n", std::string(40, 'x'), "\xe2\x82\xac", "\xc2\xa7", "\xc2",
                                             "\"a\",", ",\"b\"\n", "\n\n"};
  std::mt19937 gen(20261215);
  for (int nFile = 0; nFile < 300; ++nFile) {
    std::string s = nFile % 2 ? "h1,h2\n" : "";
    const size_t nPieces = gen() % 60;
    for (size_t i = 0; i < nPieces; ++i) s += asPieces[gen() % asPieces.size()];
    SCOPED_TRACE("file " + std::to_string(nFile) + ": " + s);
    expectSameReading(s, {1, 0});
  }
}

TEST(CSVReaderEquivalence, ReadErrorOfADirectory) {
  for (bool bBulkfill : {false, true}) {
    auto ref = reference::newReferenceCSVImporter(plat::UniqueFd(open("/tmp", O_RDONLY | O_CLOEXEC)), "d", 0, ",",
                                                  "\"");
    auto imp = newCSVImporter(plat::UniqueFd(open("/tmp", O_RDONLY | O_CLOEXEC)), "d", 0, ",", "\"");
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(imp, nullptr);
    const std::string sWant = transcript(*ref, 0, bBulkfill);
    EXPECT_NE(sWant.find("read: Is a directory"), std::string::npos) << sWant;
    EXPECT_EQ(transcript(*imp, 0, bBulkfill), sWant);
  }
}

}  // namespace
}  // namespace corvantasql
