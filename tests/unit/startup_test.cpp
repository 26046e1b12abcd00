/*
 * Checks the process-wide tables and registries that the library builds at start-up. Tests reach
 * them through accessor functions, either directly or after buildStartupTables(), and the first
 * test races both routes to show that they lead to the same objects. The later tests pin the
 * contents: what the patterns match and capture, the object identifier names, the runtime text and
 * the constants. All of them share one set of objects per process, so the checks for empty
 * registries hold as long as nothing earlier in that process has added entries.
 */
#include "corvantasql/session/startup.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/driver/startup.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/wire/tls_tables.h"
#include "corvantasql/session/version.h"

using namespace corvantasql;

namespace {

// The address of every table, as one thread sees it.
std::vector<const void*> tableAddresses() {
  return {
      &g_crlCache(),
      &regexNonAlphaNumeric(),
      &regexBackslashAsterisk(),
      &g_mapHostNameRotations(),
      &g_mutexHostNameRotations(),
      &regexBulkfillInsertValuesStatement(),
      &g_mapOIDs(),
      &reNonDigits(),
      &g_mapRowsHandles(),
      &g_mutexRowsHandles(),
      &reWhiteSpace(),
      &BIG_ONE(),
      &BIG_TEN(),
      &tlsTables(),
      &escapeRecognisers(),
  };
}

}  // namespace

// First in the file: under ctest every test runs in its own process, so
// these really are the first calls, made by eight threads at once.
TEST(Startup, ConcurrentFirstCallsSeeTheSameTables) {
  constexpr int kThreads = 8;
  // Holds each thread at its first step until the eighth arrives, so the first accesses overlap
  // instead of running one after another.
  std::latch go(kThreads);
  // Sized before any thread starts. Each thread then writes its own element and nothing
  // reallocates, so the results need no lock.
  std::vector<std::vector<const void*>> aSeen(kThreads);
  std::vector<size_t> anOIDs(kThreads);
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kThreads; ++i) {
    aThreads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Odd threads build everything at once while even threads go straight to the accessors, so
      // both ways of first use compete.
      if (i % 2) buildStartupTables();
      aSeen[i] = tableAddresses();
      anOIDs[i] = g_mapOIDs().size();
      // For odd threads this is a repeat call, which must be harmless while others are still
      // reading.
      buildStartupTables();
    });
  }
  // Joining first makes the threads' writes visible here before they are compared.
  for (auto& t : aThreads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(aSeen[i], aSeen[0]);
    EXPECT_EQ(anOIDs[i], 59u);
  }
  const std::vector<const void*> aAll = aSeen[0];
  // A set drops duplicates, so the sizes agree only if all fifteen addresses differ, that is, if
  // no two accessors return the same object.
  EXPECT_EQ(std::set<const void*>(aAll.begin(), aAll.end()).size(), aAll.size());
}

TEST(Startup, EveryPatternCompiles) {
  buildStartupTables();
  for (const RE2* p : {&regexNonAlphaNumeric(), &regexBackslashAsterisk(), &regexBulkfillInsertValuesStatement(),
                       &reNonDigits(), &reWhiteSpace()}) {
    // RE2 reports a bad pattern through ok() rather than by throwing, so a broken pattern would
    // otherwise go unnoticed until it failed to match.
    EXPECT_TRUE(p->ok()) << p->pattern() << ": " << p->error();
  }
  EXPECT_EQ(regexNonAlphaNumeric().pattern(), "[\\W]");
  EXPECT_EQ(reNonDigits().pattern(), "\\D+");
  EXPECT_EQ(reWhiteSpace().pattern(), "\\s+");
}

// The two host-name patterns together turn a certificate name into a match
// pattern: every character but letters, digits and underscores escaped,
// then each escaped asterisk made a run of non-dots.
TEST(Startup, HostNamePatterns) {
  std::string s = "db*.b-c.example";
  // After C++ unescaping the rewrite is \\\0: a literal backslash, then the whole match. An
  // asterisk thus becomes a backslash and an asterisk.
  RE2::GlobalReplace(&s, regexNonAlphaNumeric(), "\\\\\\0");
  EXPECT_EQ(s, "db\\*\\.b\\-c\\.example");
  // Must follow the escaping step, because the backslash before the asterisk exists only after it.
  // Escaped dots stay as they are.
  RE2::GlobalReplace(&s, regexBackslashAsterisk(), "[^.]*");
  EXPECT_EQ(s, "db[^.]*\\.b\\-c\\.example");
  EXPECT_FALSE(RE2::PartialMatch("a_Z9", regexNonAlphaNumeric()));
  EXPECT_TRUE(RE2::PartialMatch("a b", regexNonAlphaNumeric()));
}

TEST(Startup, BulkfillInsertPattern) {
  const RE2& re = regexBulkfillInsertValuesStatement();
  struct {
    const char* psz;
    bool bMatch;
  } aCases[] = {
      {"INSERT INTO t VALUES (?, ?)", true},
      {"insert into db.tab values(?,?,?);", true},
      {"  INSERT\n INTO\tdb.\"My \"\"T\"\"\" (a, \"b c\")\nVALUES ( ? ,\n ? ) ;  ", true},
      {"INSERT INTO t (?)", true},  // the VALUES keyword is optional
      {"{fn x}INSERT INTO t VALUES (?)", true},  // searched anywhere
      {"INSERT INTO t VALUES (1, ?)", false},
      {"INSERT INTO t VALUES ()", false},
      {"INSERT INTO t SELECT * FROM u", false},
      {"SELECT ? FROM t", false},
      {"UPDATE t SET a = ?", false},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(RE2::PartialMatch(c.psz, re), c.bMatch) << c.psz;
  }
  std::string sDatabase, sTable, sColumns;
  ASSERT_TRUE(RE2::PartialMatch("INSERT INTO db.\"My \"\"T\"\"\" (a, b) VALUES (?, ?)", re, &sDatabase, &sTable,
                                &sColumns));
  // The three groups keep the source text: the table name retains its outer and doubled quotes,
  // while the column list comes without its parentheses.
  EXPECT_EQ(sDatabase, "db");
  EXPECT_EQ(sTable, "\"My \"\"T\"\"\"");
  EXPECT_EQ(sColumns, "a, b");
}

TEST(Startup, WhiteSpaceAndNonDigits) {
  std::string s = "CREATE \t\n PROCEDURE p";
  RE2::GlobalReplace(&s, reWhiteSpace(), " ");
  EXPECT_EQ(s, "CREATE PROCEDURE p");
  // The literal is split so that the hex escape ends at FF and does not swallow the 3. The letter
  // and the invalid UTF-8 byte form one run, replaced by a single bar.
  std::string t = "17.20a\xFF" "3";
  RE2::GlobalReplace(&t, reNonDigits(), "|");
  EXPECT_EQ(t, "17|20|3");
}

TEST(Startup, RuntimeText) {
  const std::string s = G_sRuntime;
  EXPECT_TRUE(RE2::FullMatch(s, R"((g\+\+|clang\+\+) \d+\.\d+\.\d+ linux amd64)")) << s;
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ too, hence the double condition around this exact comparison.
  EXPECT_EQ(s, std::string("g++ ") + __VERSION__ + " linux amd64");
#endif
}

TEST(Startup, OIDTable) {
  const auto& map = g_mapOIDs();
  EXPECT_EQ(map.size(), 59u);
  EXPECT_EQ(map.at("1.3.6.1.4.1.11129.2.4.2"), "CertificateExtension-SignedCertificateTimestampList");
  EXPECT_EQ(map.at("1.3.6.1.5.5.7.48.1.5"), "AccessDescriptor-OCSPNoCheck");
  EXPECT_EQ(map.at("2.5.4.46"), "X500-DNQualifier");
  EXPECT_EQ(map.at("2.5.29.32.0"), "CertificateExtension-AnyCertificatePolicy");
  EXPECT_EQ(map.at("2.5.29.54"), "CertificateExtension-InhibitAnyPolicy");
  for (const auto& [sOID, sName] : map) {
    EXPECT_TRUE(RE2::FullMatch(sOID, R"(\d+(\.\d+)+)")) << sOID;
    EXPECT_TRUE(RE2::FullMatch(sName, R"([A-Za-z0-9]+-[A-Za-z0-9]+)")) << sName;
  }
}

TEST(Startup, RegistriesStartEmptyAndConstants) {
  EXPECT_TRUE(g_mapRowsHandles().empty());
  {
    std::shared_lock<std::shared_mutex> lk(g_mutexRowsHandles());
  }
  {
    std::lock_guard<std::mutex> lk(g_mutexHostNameRotations());
    EXPECT_TRUE(g_mapHostNameRotations().empty());
  }
  EXPECT_EQ(BIG_ONE(), 1);
  EXPECT_EQ(BIG_TEN(), 10);
  const HostType atWant[] = {T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string};
  ASSERT_EQ(s_atFakeColumnScanTypes.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(s_atFakeColumnScanTypes[i], atWant[i]) << i;
  EXPECT_EQ(hostTypeName(T_CorvantaValue), "CorvantaValue");
  EXPECT_EQ(hostTypeName(T_byteSlice), "byteSlice");
}

// Entries own their lists, and a list handed out outlives its entry.
TEST(Startup, CrlCacheOwnsItsLists) {
  crlCache& cache = g_crlCache();
  X509CrlRef kept;
  {
    std::unique_lock<std::shared_mutex> lk(cache.m_mutex);
    EXPECT_TRUE(cache.m_entries.empty());
    cache.m_entries["http://crl.example/a.crl"] =
        crlCacheEntry{std::chrono::steady_clock::now() + std::chrono::seconds(60), adoptX509Crl(X509_CRL_new())};
    cache.m_entries["http://crl.example/b.crl"] =
        crlCacheEntry{std::chrono::steady_clock::now(), adoptX509Crl(X509_CRL_new())};
  }
  {
    std::shared_lock<std::shared_mutex> lk(cache.m_mutex);
    // Copies the reference under the shared lock, so the list stays alive after the entry is gone.
    kept = cache.m_entries.at("http://crl.example/a.crl").m_revocationList;
  }
  {
    std::unique_lock<std::shared_mutex> lk(cache.m_mutex);
    cache.m_entries.clear();
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(X509_CRL_get_version(kept.get()), 0);  // still a live object
}
