/*
 * Captures standard output around calls to the log writers and matches what arrives against the
 * expected line: time, task, category, the caller's file and line, and the text. The time text,
 * the task names and the hex dump are also checked through direct calls. Layout tests take the
 * number of the logging statement from __LINE__ + 1, so that statement must stay on the very next
 * line, without even a comment between. A capture has to be collected before the next one starts,
 * and threads that log are joined before it is read.
 */
#include "corvantasql/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/hexdump.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// "<time> [<task>] PELLIX-<category> <file>:<line> <text>\n"
std::regex lineRegex(const std::string& sCategory, int nLine, const std::string& sText) {
  // The category and the text go into the pattern unescaped, so a caller's text with regex
  // characters, such as a dot or a bracket, would have to be escaped first.
  return std::regex(R"(^(\d{4})-(\d{2})-(\d{2})\.(\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[thread \d+\] PELLIX-)" + sCategory +
                    " log_test\\.cpp:" + std::to_string(nLine) + " " + sText + "\n$");
}

TEST(Log, LineLayoutWithTheCallersFileAndLine) {
  struct {
    void (*pfnWrite)(const plat::LogText&, const plat::SourceLocation&);
    const char* pszCategory;
  } aWriters[] = {{corvantasql::traceLog, "TRACE"}, {corvantasql::debugLog, "DEBUG"}, {corvantasql::timingLog, "TIMING"}};
  for (const auto& w : aWriters) {
    CaptureStdout();
    const int nLine = __LINE__ + 1;
    w.pfnWrite("hello world 1", plat::SourceLocation::current());
    std::string s = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(s, lineRegex(w.pszCategory, nLine, "hello world 1"))) << s;
  }
  // The default argument names the statement that asked for the line.
  CaptureStdout();
  const int nLine = __LINE__ + 1;
  corvantasql::traceLog("> enter something");
  std::string s = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(s, lineRegex("TRACE", nLine, "> enter something"))) << s;
}

// The line reads the precise real-time clock; time() may read a coarse one
// that lags it by a tick, so the bounds read the line's own clock.
static time_t preciseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(Log, LocalTimeOfTheLine) {
  time_t tBefore = preciseNow();
  CaptureStdout();
  corvantasql::debugLog("x");
  std::string s = GetCapturedStdout();
  time_t tAfter = preciseNow();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(^(\d{4})-(\d{2})-(\d{2})\.(\d{2}):(\d{2}):(\d{2})\.(\d{3}) )")));
  tm t{};
  // A tm counts years from 1900 and months from 0, so 2023-11 becomes 123 and 10.
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // With -1, mktime works out itself whether daylight saving applies; a fixed 0 would put a summer
  // line an hour off in zones that have it.
  t.tm_isdst = -1;
  time_t tLine = mktime(&t);
  // Both bounds and tLine are whole seconds. The milliseconds stay out of the comparison, so a
  // line written in the same second as tBefore still passes.
  EXPECT_GE(tLine, tBefore);
  EXPECT_LE(tLine, tAfter);
  EXPECT_LT(std::stoi(m[7]), 1000);
}

// The line's time, fixed width, in the zone of TZ (UTC here); years
// outside 0..9999 keep all their digits and their sign.
TEST(Log, TimeTextOfALine) {
  const char* pszOldTz = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv gave. After this, pszOldTz only tells
  // whether TZ was set at all.
  const std::string sOldTz = pszOldTz ? pszOldTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  // The rows sit on edges. 951782400 is the start of 29 February 2000, so one second less is still
  // the 28th, and its 999999999 ns give .999: the milliseconds are cut, not rounded. A year's sign
  // counts towards the width of four, so year -1 prints as -001, while year 10000 takes five
  // digits.
  const struct {
    time_t tSeconds;
    long nNanos;
    const char* pszText;
  } aCases[] = {
      {0, 0, "1970-01-01.00:00:00.000"},
      {1700000000, 123456789, "2023-11-14.22:13:20.123"},
      {951782400 - 1, 999999999, "2000-02-28.23:59:59.999"},
      {951782400, 5000000, "2000-02-29.00:00:00.005"},
      {-62167219200, 0, "0000-01-01.00:00:00.000"},
      {-62167219200 - 365 * 86400, 40000000, "-001-01-01.00:00:00.040"},
      {253402300800, 0, "10000-01-01.00:00:00.000"},
  };
  for (const auto& c : aCases) {
    timespec ts{};
    ts.tv_sec = c.tSeconds;
    ts.tv_nsec = c.nNanos;
    EXPECT_EQ(corvantasql::logTimeText(ts), c.pszText) << c.tSeconds;
  }
  // An unset TZ and an empty one mean different things, so a variable that was missing is removed
  // again. The tzset below makes the C library take up the restored zone for later tests.
  if (pszOldTz) setenv("TZ", sOldTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  CaptureStdout();
  std::vector<std::thread> aThreads;
  for (int t = 0; t < 4; ++t) {
    aThreads.emplace_back([t] {
      // Each thread repeats a letter of its own, from a to d, so a line holding pieces of two
      // threads cannot match the pattern below.
      std::string sLong(3000, char('a' + t));
      for (int i = 0; i < 100; ++i) corvantasql::debugLog(plat::Logf("%v", sLong));
    });
  }
  for (std::thread& th : aThreads) th.join();
  std::string s = GetCapturedStdout();
  std::istringstream in(s);
  std::string sLine;
  int nLines = 0;
  static const std::regex s_re(R"(^\S+ \[thread \d+\] PELLIX-DEBUG log_test\.cpp:\d+ (a{3000}|b{3000}|c{3000}|d{3000})$)");
  while (std::getline(in, sLine)) {
    ++nLines;
    EXPECT_TRUE(std::regex_match(sLine, s_re)) << sLine.substr(0, 120);
  }
  // 4 threads with 100 lines each. The count catches lines lost or split, which the pattern alone
  // could miss.
  EXPECT_EQ(nLines, 400);
}

TEST(TaskName, OneNumberPerThreadNeverReused) {
  std::string sMain = corvantasql::TaskName();
  EXPECT_TRUE(std::regex_match(sMain, std::regex(R"(thread [1-9]\d*)"))) << sMain;
  EXPECT_EQ(corvantasql::TaskName(), sMain);
  EXPECT_LE(sMain.size(), 64u);
  std::set<std::string> setNames{sMain};
  for (int i = 0; i < 5; ++i) {
    std::string sName;
    // The system may give a finished thread's id to the next one, so names built from that id
    // could repeat here. The set already holds the main thread's name, and insert reports false
    // for a duplicate.
    std::thread([&sName] { sName = corvantasql::TaskName(); }).join();  // each thread ends before the next starts
    EXPECT_TRUE(setNames.insert(sName).second) << sName;
  }
}

TEST(HexDump, SeventeenBytesGiveTwoLinesWithAlignedBars) {
  plat::Bytes ab = plat::toBytes("ABCDEFGHIJKLMNOP");
  ab.push_back(0x7f);
  std::string s = plat::hexDump(ab);
  const std::string sFirst = "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n";
  // 15 missing bytes take 3 columns each, 45 in all; the extra gap between the two groups of eight
  // adds 1 and the space before the bar 2, which makes 48.
  const std::string sSecond = "00000010  7f" + std::string(48, ' ') + "|.|\n";
  EXPECT_EQ(s, sFirst + sSecond);
  EXPECT_EQ(sFirst.find('|'), sSecond.find('|'));
}

TEST(HexDump, PrintableRangeAndPadding) {
  // 0x20 and 0x7e are the ends of the printable range and show as themselves; their neighbours
  // 0x1f and 0x7f show as dots, as do bytes from 0x80 up. Eight missing bytes give 24 + 1 + 2 = 27
  // spaces. With nine bytes the middle gap is already written, so 21 + 2 = 23 remain.
  const plat::Bytes ab = {0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x61};
  EXPECT_EQ(plat::hexDump(ab), "00000000  00 1f 20 7e 7f 80 ff 61" + std::string(27, ' ') + "|.. ~...a|\n");
  const plat::Bytes abNine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(plat::hexDump(abNine), "00000000  01 02 03 04 05 06 07 08  09" + std::string(23, ' ') + "|.........|\n");
}

TEST(HexDump, OffsetsAndNoBytes) {
  EXPECT_EQ(plat::hexDump({}), "");
  // 33 bytes fill two lines of 16 and leave one byte, whose offset 32 is printed in hex as
  // 00000020.
  plat::Bytes ab(33, 0x30);
  std::string s = plat::hexDump(ab);
  EXPECT_EQ(s,
            "00000000  30 30 30 30 30 30 30 30  30 30 30 30 30 30 30 30  |0000000000000000|\n"
            "00000010  30 30 30 30 30 30 30 30  30 30 30 30 30 30 30 30  |0000000000000000|\n"
            "00000020  30" +
                std::string(48, ' ') + "|0|\n");
}

TEST(Log, HexDumpWritersLineThenDump) {
  const plat::Bytes ab = {0x41, 0x00};
  CaptureStdout();
  const int nLine = __LINE__ + 1;
  corvantasql::dumpLogHexDump("message bytes", ab);
  std::string s = GetCapturedStdout();
  // The first newline ends the log line; the dump follows it without a time or task of its own.
  size_t n = s.find('\n');
  ASSERT_NE(n, std::string::npos);
  EXPECT_TRUE(std::regex_match(s.substr(0, n + 1), lineRegex("DUMP", nLine, "message bytes"))) << s;
  EXPECT_EQ(s.substr(n + 1), "00000000  41 00" + std::string(45, ' ') + "|A.|\n");

  CaptureStdout();
  const int nLine2 = __LINE__ + 1;
  corvantasql::debugLogHexDump("values", ab);
  s = GetCapturedStdout();
  n = s.find('\n');
  ASSERT_NE(n, std::string::npos);
  EXPECT_TRUE(std::regex_match(s.substr(0, n + 1), lineRegex("DEBUG", nLine2, "values"))) << s;
  EXPECT_EQ(s.substr(n + 1), plat::hexDump(ab));

  // No bytes: the line alone.
  CaptureStdout();
  const int nLine3 = __LINE__ + 1;
  corvantasql::dumpLogHexDump("empty", {});
  s = GetCapturedStdout();
  // regex_match has to cover the whole capture, so a dump after the line would fail here.
  EXPECT_TRUE(std::regex_match(s, lineRegex("DUMP", nLine3, "empty"))) << s;
}

}  // namespace

// No line a text brings can be read as a record: the lines after the first
// (of a text laid out in lines of our own, of an error's stack) start with
// a tab, and whatever control a value brought was escaped as it went in.
TEST(Log, FurtherLinesOfATextCannotBeReadAsRecords) {
  const std::regex record(R"(^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\.\d{3} \[thread \d+\] [A-Z]+-[A-Z]+ .*$)");
  const std::string sForged = "2026-01-02.03:04:05.678 [thread 1] PELLIX-DEBUG forged.cpp:1 FORGED";
  // The newlines in the format are layout and stay, while the carriage return and U+0085 (bytes C2
  // 85) arrive through the value and get escaped. The literal is split before "end" because the e
  // would otherwise be read as another hex digit of \x85.
  const plat::Error err =
      plat::Error::New(plat::Messagef("boom\n at f x.cpp:1\nCaused by %v", sForged + "\r\xC2\x85" "end"));
  // A newline added between two Logf texts stays a line break and gains a tab, whereas one inside
  // a value turns into the four characters \x0a and starts no line.
  struct {
    const char* pszName;
    plat::LogText text;
    std::string sExpected;
  } aCases[] = {
      {"lines of our own", plat::Logf("sql=%v", "SELECT 1") + "\n" + plat::Logf("%v", sForged),
       "sql=SELECT 1\n\t" + sForged},
      {"value", plat::Logf("user=%v", "u\n" + sForged), "user=u\\x0a" + sForged},
      {"error", plat::Logf("failed: %v", err),
       "failed: boom\n\t at f x.cpp:1\n\tCaused by " + sForged + "\\x0d\\u0085end"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pszName);
    CaptureStdout();
    corvantasql::debugLog(c.text);
    const std::string s = GetCapturedStdout();
    std::istringstream in(s);
    std::string sLine;
    int nRecords = 0;
    while (std::getline(in, sLine)) nRecords += std::regex_match(sLine, record) ? 1 : 0;
    EXPECT_EQ(nRecords, 1) << s;
    // Finds the space before the file name; the next space after it ends the line number, and the
    // text starts one past that. The first match is the real header, since it precedes any forged
    // one.
    const size_t nText = s.find(" log_test.cpp:");
    ASSERT_NE(nText, std::string::npos) << s;
    EXPECT_EQ(s.substr(s.find(' ', nText + 1) + 1), c.sExpected + "\n");
  }
}
