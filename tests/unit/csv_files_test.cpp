// The CSV importer and exporter on real files: records, quoting, line
// ends, the header, segments and their limits, parse errors, the exporter's
// field rule and value texts, write failures, and a file written and read
// back.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantasql/bulk/csv_export.h"
#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"

namespace corvantasql {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Gives each test a temporary directory of its own. The names that go through path() are recorded,
// so the destructor can delete those files; a file made under any other name would stay and keep
// rmdir from removing the directory.
class CSVFiles : public ::testing::Test {
 protected:
  CSVFiles() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char a[] = "/tmp/cvt-csv-XXXXXX";
    const char* p = mkdtemp(a);
    EXPECT_NE(p, nullptr);
    // EXPECT_NE does not end the constructor, and a std::string must not be built from a null
    // pointer, hence the fallback.
    m_sDir = p ? p : "/tmp";
  }
  ~CSVFiles() override {
    // The files go first because rmdir removes only an empty directory. Results are ignored: a
    // name may be recorded twice, or its file never created.
    for (const std::string& s : m_asFiles) unlink(s.c_str());
    rmdir(m_sDir.c_str());
  }
  std::string file(const std::string& sName, const std::string& sContent) {
    const std::string s = path(sName);
    // The stream is a temporary that ends with this statement, so the content is flushed and
    // closed before a test opens the file. Existing content is replaced.
    std::ofstream(s, std::ios::binary) << sContent;
    return s;
  }
  // Records the name for deletion without creating anything, so it also serves for files that the
  // code under test writes.
  std::string path(const std::string& sName) {
    const std::string s = m_sDir + "/" + sName;
    m_asFiles.push_back(s);
    return s;
  }
  static std::string read(const std::string& s) {
    std::stringstream ss;
    ss << std::ifstream(s, std::ios::binary).rdbuf();
    return ss.str();
  }
  // Each call writes the same in.csv and replaces what an earlier call put there, so finish
  // reading with one importer before making the next.
  std::shared_ptr<fileImporter> importer(const std::string& sContent, const std::string& sSep = ",",
                                         const std::string& sQuote = "\"") {
    auto r = newFileImporter(file("in.csv", sContent), kFileTypeCSV, sSep, sQuote);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }
  // Turns a segment into rows that EXPECT_EQ can compare and print. NULL becomes an empty optional
  // and a present value of no bytes becomes "", so the two stay distinct.
  static std::vector<Row> rowsOf(const importedSegment& seg) {
    std::vector<Row> out;
    for (const auto& rec : seg.aaoRecords) {
      Row row;
      for (const NamedValue& v : rec) {
        const CorvantaValue* p = v.value.corvantaValue();
        EXPECT_NE(p, nullptr);
        // The expectation above does not stop the function, so the null pointer has to be skipped
        // here; the row then comes out one field short.
        if (p == nullptr) continue;
        // Checked for NULL fields too: they carry the same type as the values.
        EXPECT_EQ(p->m_uCookedDataType, TYPE_VARCHAR);
        if (p->m_bPresent) {
          row.emplace_back(std::string(reinterpret_cast<const char*>(p->m_abyValue.data()), p->m_abyValue.size()));
        } else {
          row.emplace_back(std::nullopt);
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  // Every segment until the end; the errors of the segments joined.
  static std::vector<Row> readAll(fileImporter& imp, std::string* psErrors = nullptr, uint32_t uMax = 0) {
    // A uMax of 0 sets no size limit. Callers that pass no psErrors do not see the errors, only
    // the rows.
    std::vector<Row> out;
    // The bound turns an importer that never reports its end into a test failure instead of a
    // hang.
    for (int i = 0; i < 100; ++i) {
      importedSegment seg = imp.getBatchSegment(uMax, false);
      if (psErrors && seg.readErr) *psErrors += seg.readErr.text();
      // Only an empty segment without an error is the end. If every record of a segment was bad,
      // it is empty too but carries an error, and good records may still follow.
      if (seg.aaoRecords.empty() && !seg.readErr) return out;
      for (Row& r : rowsOf(seg)) out.push_back(std::move(r));
      // After a parse error reading goes on with the next segment; another error, such as that of
      // a file without records, ends it.
      if (seg.readErr && !seg.bParseError) return out;
    }
    ADD_FAILURE() << "the importer does not end";
    return out;
  }
  std::string m_sDir;
  std::vector<std::string> m_asFiles;
};

// The expected value of a NULL field, as opposed to "" for an empty quoted one.
const std::optional<std::string> kNull;

// The first line of each file is the header, which sets the field count and never shows up among
// the expected rows.
TEST_F(CSVFiles, RecordsAndFields) {
  struct Case {
    const char* sName;
    std::string sFile;
    std::vector<Row> expected;
  };
  // In the doubled quotes case the outer quotes enclose the field and each inner pair yields one
  // quote, so the second field, four quotes in a row, is a single quote character.
  const std::vector<Case> cases = {
      {"plain", "h1,h2,h3\na,b,c\n", {{"a", "b", "c"}}},
      {"null in the middle", "h1,h2,h3\na,,c\n", {{"a", kNull, "c"}}},
      {"empty quoted is empty text", "h1,h2\n\"\",x\n", {{"", "x"}}},
      {"embedded separator", "h1,h2\n\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "h1,h2\n\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"line break stays as written", "h1,h2\n\"one\r\ntwo\",x\n\"3\n4\",y\n", {{"one\r\ntwo", "x"}, {"3\n4", "y"}}},
      {"CRLF and LF mixed", "h1,h2\r\na,b\r\nc,d\ne,f\r\r\n", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {"lines of a line end only are skipped", "h1,h2\n\r\n\na,b\n\r\n", {{"a", "b"}}},
      {"last record without a line end", "h1,h2\na,b", {{"a", "b"}}},
      {"quoted last field at the end of the file", "h1,h2\na,\"b\"", {{"a", "b"}}},
      {"trailing separator with a line end", "h1,h2\na,\n", {{"a", kNull}}},
      // The empty field after the last separator is kept also when the
      // file ends right behind it.
      {"trailing separator at the end of the file", "h1,h2\na,", {{"a", kNull}}},
      {"quoted field then trailing separator at the end", "h1,h2\n\"a\",", {{"a", kNull}}},
      {"quoted field then CR CR LF", "h1,h2\nx,\"a\"\r\r\ny,z\n", {{"x", "a"}, {"y", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    auto imp = importer(c.sFile);
    std::string sErrors;
    EXPECT_EQ(readAll(*imp, &sErrors), c.expected);
    EXPECT_EQ(sErrors, "");
  }
}

// The separator takes two bytes and the quote three. After the opening quote come x, a separator
// that is plain text there, and y; of the next three quotes the first two make one literal quote
// and the third closes the field.
TEST_F(CSVFiles, OtherSeparatorAndQuoteOfSeveralBytes) {
  // The literals are split because a hex escape takes in every hex digit after it: a "b" directly
  // behind \xa7 would become part of the escape.
  auto imp = importer("a\xc2\xa7" "b\n\xe2\x82\xac" "x\xc2\xa7y\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xc2\xa7z\n",
                      "\xc2\xa7", "\xe2\x82\xac");
  EXPECT_EQ(readAll(*imp), (std::vector<Row>{{"x\xc2\xa7y\xe2\x82\xac", "z"}}));
}

TEST_F(CSVFiles, ParseErrorsLeaveTheRecordOutAndNameItsNumberAndLine) {
  auto imp = importer("h1,h2\nok,1\nx\"y,2\n\"x\"y,3\na,b,c\n\"open,4\n");
  importedSegment seg = imp->getBatchSegment(0, false);
  EXPECT_EQ(rowsOf(seg), (std::vector<Row>{{"ok", "1"}}));
  ASSERT_TRUE(seg.bParseError);
  // 18 is the length of this heading with both of its line feeds; the single errors follow it.
  EXPECT_EQ(seg.readErr.text().substr(0, 18), "\n4 parser errors:\n");
  const std::string& s = seg.readErr.text();
  EXPECT_NE(s.find("parse error in record 2; line 3: bare quote (\") in non-quoted-field"), std::string::npos) << s;
  EXPECT_NE(s.find("parse error in record 3; line 4: extraneous quote (\") in field"), std::string::npos) << s;
  EXPECT_NE(s.find("parse error in record 4; line 5: wrong number of fields in record, expected value is 2 actual "
                   "value is 3"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("parse error in record 5; line 6: extraneous quote (\") in field"), std::string::npos) << s;
  // Bad records count as processed, otherwise the numbers of later segments would not match the
  // file.
  EXPECT_EQ(seg.nLastRecordProcessed, 5u);
  importedSegment end = imp->getBatchSegment(0, false);
  EXPECT_TRUE(end.aaoRecords.empty());
  // The earlier parse errors are not reported a second time.
  EXPECT_FALSE(end.readErr);
}

TEST_F(CSVFiles, ABulkfillLoadStopsAtTheFirstParseError) {
  auto imp = importer("h\n1\n\"2\n");
  importedSegment seg = imp->getBatchSegment(0, true);
  // What was gathered comes as it is, for the caller to discard.
  EXPECT_EQ(rowsOf(seg), (std::vector<Row>{{"1"}}));
  EXPECT_TRUE(seg.bParseError);
  // Record 1 was read, yet the number is 0: a failed Bulkfill segment reports no progress, unlike
  // a batch insert, which would give 2.
  EXPECT_EQ(seg.nLastRecordProcessed, 0u);
  EXPECT_NE(seg.readErr.text().find("parse error in record 2; line 3: extraneous quote"), std::string::npos);
}

// A bad header is a parse error of record 0; the first data record is kept
// and sets the field count.
TEST_F(CSVFiles, ABadHeaderDoesNotSwallowTheFirstRecord) {
  auto imp = importer("h\"1,h2\na,b\nc,d\n");
  importedSegment seg = imp->getBatchSegment(0, false);
  EXPECT_EQ(rowsOf(seg), (std::vector<Row>{{"a", "b"}, {"c", "d"}}));
  EXPECT_TRUE(seg.bParseError);
  EXPECT_NE(seg.readErr.text().find("parse error in record 0; line 1: bare quote"), std::string::npos);
  // The bad header keeps number 0, so the data records are still 1 and 2.
  EXPECT_EQ(seg.nLastRecordProcessed, 2u);
}

TEST_F(CSVFiles, AFileWithoutDataRecords) {
  // An empty file, a header alone, and blank lines alone, which are skipped and so do not even
  // supply a header.
  for (const char* s : {"", "h1,h2\n", "\r\n\n"}) {
    SCOPED_TRACE(s);
    auto imp = importer(s);
    importedSegment seg = imp->getBatchSegment(0, false);
    EXPECT_TRUE(seg.aaoRecords.empty());
    // The flag tells this error from bad records: readAll() would stop here instead of asking for
    // another segment.
    EXPECT_FALSE(seg.bParseError);
    EXPECT_EQ(seg.readErr.text(), "the file " + m_sDir + "/in.csv contains no records");
  }
}

TEST_F(CSVFiles, SegmentsCloseAtTheRecordNumberRule) {
  std::string s = "h\n";
  // One record more than the first segment takes, with no size limit given, so only the record
  // number can close it.
  for (int i = 1; i <= 16382; ++i) s += std::to_string(i) + "\n";
  auto imp = importer(s);
  importedSegment a = imp->getBatchSegment(0, false);
  EXPECT_EQ(a.aaoRecords.size(), 16381u);
  // Counts the records handed out up to here; record 16382 belongs to the next segment.
  EXPECT_EQ(a.nLastRecordProcessed, 16381u);
  EXPECT_FALSE(a.readErr);
  importedSegment b = imp->getBatchSegment(0, false);
  EXPECT_EQ(rowsOf(b), (std::vector<Row>{{"16382"}}));
  EXPECT_EQ(b.nLastRecordProcessed, 16382u);
  EXPECT_FALSE(b.readErr);
  importedSegment c = imp->getBatchSegment(0, false);
  EXPECT_TRUE(c.aaoRecords.empty());
  EXPECT_FALSE(c.readErr);
}

TEST_F(CSVFiles, SegmentsCloseAtTheSizeLimit) {
  // Records of 4 bytes: a limit of 10 takes two of them.
  auto imp = importer("h1,h2\naa,bb\ncc,dd\nee,ff\n");
  importedSegment a = imp->getBatchSegment(10, false);
  EXPECT_EQ(rowsOf(a), (std::vector<Row>{{"aa", "bb"}, {"cc", "dd"}}));
  // Two records make 8 bytes and a third would make 12, over the limit of 10. Only the bytes of
  // the values count, not separators or line ends.
  EXPECT_EQ(a.nLastRecordProcessed, 2u);
  importedSegment b = imp->getBatchSegment(10, false);
  EXPECT_EQ(rowsOf(b), (std::vector<Row>{{"ee", "ff"}}));
  // Record numbers run on from segment to segment; they do not restart.
  EXPECT_EQ(b.nLastRecordProcessed, 3u);
}

// A record larger than a segment may be is an error with its number; the
// records around it are loaded.
TEST_F(CSVFiles, AnOversizedRecordIsAnErrorNotTheEndOfTheFile) {
  auto imp = importer("h\nab\n" + std::string(50, 'x') + "\ncd\n");
  std::string sErrors;
  // With a limit of 20 the 50-byte record can fit no segment, while "ab" and "cd" are both
  // delivered.
  EXPECT_EQ(readAll(*imp, &sErrors, 20), (std::vector<Row>{{"ab"}, {"cd"}}));
  EXPECT_NE(sErrors.find("parse error in record 2; line 3: record of 50 bytes exceeds the maximum segment size of 20 "
                         "bytes"),
            std::string::npos)
      << sErrors;
}

TEST_F(CSVFiles, LongValuesCountFourBytesInABatchInsert) {
  const std::string sLong(32001, 'v');
  auto imp = importer("h1,h2\n" + sLong + ",a\n" + sLong + ",b\n");
  // 5 bytes per record in a batch insert: both fit 10 bytes.
  importedSegment a = imp->getBatchSegment(10, false);
  // Each record counts 4 + 1 = 5 bytes, and a total equal to the limit still fits.
  EXPECT_EQ(a.aaoRecords.size(), 2u);
  EXPECT_FALSE(a.readErr);

  // Their full length in a Bulkfill load: the first record alone is too big.
  auto imp2 = importer("h1,h2\n" + sLong + ",a\n");
  importedSegment b = imp2->getBatchSegment(40000, true);
  // Counted in full the record has 32001 + 1 = 32002 bytes, below 40000.
  EXPECT_EQ(b.aaoRecords.size(), 1u);
  importedSegment c = importer("h1,h2\n" + sLong + ",a\n")->getBatchSegment(32001, true);
  // The limit of 32001 is one byte less than the record.
  EXPECT_TRUE(c.bParseError);
}

TEST_F(CSVFiles, OpeningErrors) {
  auto missing = newFileImporter(m_sDir + "/missing.csv", kFileTypeCSV, ",", "\"");
  EXPECT_TRUE(missing.err);
  // open(2) accepts a directory for reading, so the importer has to refuse it by a check of its
  // own or by a failing read.
  auto dir = newFileImporter(m_sDir, kFileTypeCSV, ",", "\"");
  EXPECT_TRUE(dir.err);
  auto other = newFileImporter(file("x.csv", "a\n1\n"), 2, ",", "\"");
  EXPECT_FALSE(other.err);
  // An unsupported file type gives neither an error nor an importer, so a caller must test the
  // pointer as well as the error.
  EXPECT_EQ(other.value, nullptr);
  auto same = newFileImporter(file("y.csv", "a\n1\n"), kFileTypeCSV, ",", ",");
  // With one text for both roles a separator could not be told from a quote.
  EXPECT_TRUE(same.err);
}

TEST_F(CSVFiles, FieldRule) {
  struct Case {
    std::string sText;
    std::string sWritten;
  };
  // Empty text is enclosed because a field with nothing in it reads back as NULL. A quote, the
  // separator, a carriage return or a line feed also calls for quotes.
  for (const Case& c : std::vector<Case>{{"", "\"\""},
                                         {"a\"b", "\"a\"\"b\""},
                                         {"x,y", "\"x,y\""},
                                         {"l1\nl2", "\"l1\nl2\""},
                                         {"cr\r", "\"cr\r\""},
                                         {"plain", "plain"},
                                         {"\"", "\"\"\"\""}}) {
    std::string out;
    writeCSVField(out, c.sText, ",", "\"");
    EXPECT_EQ(out, c.sWritten) << c.sText;
  }
  std::string out;
  writeCSVField(out, "a\xe2\x82\xac" "b", ";", "\xe2\x82\xac");
  // The quote's three bytes are doubled as a unit: one in the text becomes two, plus one at each
  // end.
  EXPECT_EQ(out, "\xe2\x82\xac" "a\xe2\x82\xac\xe2\x82\xac" "b\xe2\x82\xac");
}

TEST_F(CSVFiles, FieldRuleWithOtherDelimiters) {
  struct Case {
    std::string sText;
    std::string sSep;
    std::string sQuote;
    std::string sWritten;
  };
  // The rule depends on the delimiters in use: a tab is enclosed only when it is the separator,
  // and a separator of several bytes has to match as a whole.
  for (const Case& c : std::vector<Case>{
           {"x,\"y", ",", "\"", "\"x,\"\"y\""},           // a separator before the quote
           {"a\"b\"\"c", ",", "\"", "\"a\"\"b\"\"\"\"c\""},  // every quote doubled
           {"tab\there", "\t", "\"", "\"tab\there\""},
           {"tab\there", ",", "\"", "tab\there"},      // a control byte that is no delimiter
           {"a\xc2\xa7" "b", "\xc2\xa7", "'", "'a\xc2\xa7" "b'"},
           {"a\xc2" "b", "\xc2\xa7", "'", "a\xc2" "b"},   // the separator's first byte alone
           {"it's", ";", "'", "'it''s'"},
           {"no quote", "", "\"", "\"no quote\""},      // an empty separator is found in every text
           {"a,\"b", ",", "", "a,\"b"},                  // no quote to enclose with: unchanged
           {"", ",", "", ""}}) {
    std::string out;
    writeCSVField(out, c.sText, c.sSep, c.sQuote);
    EXPECT_EQ(out, c.sWritten) << c.sText;
  }
}

TEST_F(CSVFiles, ValueTexts) {
  // Floating-point values are written with an exponent of at least two digits, even when it is
  // zero.
  EXPECT_EQ(csvValueText(HostValue(1.5)), "1.5e+00");
  EXPECT_EQ(csvValueText(HostValue(100.0)), "1e+02");
  EXPECT_EQ(csvValueText(HostValue(0.1)), "1e-01");
  EXPECT_EQ(csvValueText(HostValue(1e300)), "1e+300");
  EXPECT_EQ(csvValueText(HostValue(-2.25e-5)), "-2.25e-05");
  EXPECT_EQ(csvValueText(HostValue(int8_t(-7))), "-7");
  // This is -(2^53 + 1), which a double cannot hold, so a conversion by way of floating point
  // would change the last digit.
  EXPECT_EQ(csvValueText(HostValue(int64_t(-9007199254740993))), "-9007199254740993");
  EXPECT_EQ(csvValueText(HostValue(plat::Bytes{0, 255, 16})), "[0 255 16]");
  EXPECT_EQ(csvValueText(HostValue(plat::Bytes{})), "[]");
  EXPECT_EQ(csvValueText(HostValue(std::string("t"))), "t");
}

TEST_F(CSVFiles, ExportedRecordsReadBackTheSame) {
  const std::string sOut = path("out.csv");
  auto made = newFileExporter(sOut, kFileTypeCSV, ",", "\"");
  ASSERT_FALSE(made.err) << made.err.text();
  std::vector<HostValue> header{std::string("a"), std::string("b"), std::string("c")};
  // A NULL beside an empty text: the first is written as nothing, the second as two quotes, and
  // the import must tell them apart again.
  std::vector<HostValue> r1{HostValue(), std::string(""), std::string("a\"b")};
  std::vector<HostValue> r2{std::string("x,y"), std::string("l1\r\nl2"), int32_t(42)};
  EXPECT_FALSE(made.value->exportRecord(header, 0, false));
  EXPECT_FALSE(made.value->exportRecord(r1, 1, false));
  EXPECT_FALSE(made.value->exportRecord(r2, 2, false));
  // The exporter buffers its output, so the file is complete only after close() and must not be
  // read before.
  EXPECT_FALSE(made.value->close());
  // Records end in a single line feed, while the CR LF inside a value is kept as it is.
  EXPECT_EQ(read(sOut), "a,b,c\n,\"\",\"a\"\"b\"\n\"x,y\",\"l1\r\nl2\",42\n");

  auto imp = newFileImporter(sOut, kFileTypeCSV, ",", "\"");
  ASSERT_FALSE(imp.err);
  // The header line is skipped on reading, and the number 42 comes back as text, since the
  // importer delivers only VARCHAR values.
  EXPECT_EQ(readAll(*imp.value), (std::vector<Row>{{kNull, "", "a\"b"}, {"x,y", "l1\r\nl2", "42"}}));
}

TEST_F(CSVFiles, WriteFailuresAreReported) {
  // On Linux this device opens normally and fails each write with ENOSPC, which gives a full disk
  // without filling one.
  auto made = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
  ASSERT_FALSE(made.err) << made.err.text();
  std::vector<HostValue> row{std::string(20000, 'z')};
  // The record fills the buffer past its size, so the write happens now.
  plat::Error err = made.value->exportRecord(row, 1, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("write /dev/full: No space left on device"), std::string::npos) << err.text();
  // The exporter does not recover after a failed write: later records and the close report an
  // error too.
  EXPECT_TRUE(made.value->exportRecord(row, 2, false));
  EXPECT_TRUE(made.value->close());

  // A short record stays in the buffer: closing reports its failure.
  auto small = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
  ASSERT_FALSE(small.err);
  std::vector<HostValue> one{std::string("z")};
  EXPECT_FALSE(small.value->exportRecord(one, 1, false));
  EXPECT_TRUE(small.value->close());

  EXPECT_TRUE(newFileExporter(m_sDir, kFileTypeCSV, ",", "\"").err);
}

TEST_F(CSVFiles, ExportFileNames) {
  EXPECT_EQ(getExportFilePathName("out.csv", 0), "out.csv");
  // A positive number goes in front of the extension, or at the end if the name has none; 0 and
  // negative numbers leave the name alone.
  EXPECT_EQ(getExportFilePathName("out.csv", 1), "out_1.csv");
  EXPECT_EQ(getExportFilePathName("out", 1), "out_1");
  EXPECT_EQ(getExportFilePathName("/a.b/out", 2), "/a_2.b/out");
  EXPECT_EQ(getExportFilePathName("", 3), "");
  EXPECT_EQ(getExportFilePathName("x.csv", -1), "x.csv");
}

}  // namespace
}  // namespace corvantasql
