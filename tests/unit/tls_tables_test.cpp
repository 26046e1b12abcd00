/*
 * Compares the tables behind tlsTables() with a full copy of their expected content, written out
 * here by hand. The suites are checked by position as well as by value, so adding, moving or
 * removing one in the library calls for the same change in EXPECTED. The versions and the name
 * maps are compared whole, and a last test calls tlsTables() from several threads and expects the
 * same object for all.
 */
#include "corvantasql/wire/tls_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace corvantasql {
namespace {

// Protocol numbers as sent on the wire: 0x0301 is TLS 1.0 and 0x0304 is TLS 1.3. The suites below
// share these lists.
const std::vector<uint16_t> V10_12{0x0301, 0x0302, 0x0303};
const std::vector<uint16_t> V12{0x0303};
const std::vector<uint16_t> V13{0x0304};

struct Suite {
  const char* pszName;
  uint16_t uID;
  // A reference, so the list must outlive the row; the namespace-scope vectors above do.
  const std::vector<uint16_t>& auVersions;
};

// The suites in their order: the first group, then RC4, triple DES and
// CBC with SHA-256.
const Suite EXPECTED[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, V10_12},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, V10_12},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, V12},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, V12},
    {"TLS_AES_128_GCM_SHA256", 0x1301, V13},
    {"TLS_AES_256_GCM_SHA384", 0x1302, V13},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, V13},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, V10_12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, V10_12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, V10_12},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, V10_12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, V12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, V12},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, V12},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, V12},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, V12},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, V12},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, V10_12},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, V10_12},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, V12},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, V10_12},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, V10_12},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, V10_12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, V12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, V12},
};

TEST(TLSTables, Suites) {
  const TLSTables& t = tlsTables();
  // Must hold before the loop, which indexes the library's list by the length of EXPECTED.
  ASSERT_EQ(t.g_aCiphers.size(), std::size(EXPECTED));
  for (size_t i = 0; i < std::size(EXPECTED); ++i) {
    SCOPED_TRACE(EXPECTED[i].pszName);
    EXPECT_EQ(t.g_aCiphers[i].sName, EXPECTED[i].pszName);
    EXPECT_EQ(t.g_aCiphers[i].uID, EXPECTED[i].uID);
    EXPECT_EQ(t.g_aCiphers[i].auVersions, EXPECTED[i].auVersions);
  }
  // Equal sizes, with each of the distinct expected names found below, leave no room for an extra
  // entry.
  ASSERT_EQ(t.g_mapCipherNameToID.size(), std::size(EXPECTED));
  for (const Suite& s : EXPECTED) EXPECT_EQ(t.g_mapCipherNameToID.at(s.pszName), s.uID);
}

TEST(TLSTables, Versions) {
  const TLSTables& t = tlsTables();
  // Sorted in a copy, since the table is const and this test does not fix the order of the
  // versions.
  std::vector<uint16_t> au = t.g_auTLSVersions;
  std::sort(au.begin(), au.end());
  EXPECT_EQ(au, (std::vector<uint16_t>{0x0301, 0x0302, 0x0303, 0x0304}));
  // SSLv3 has a name here but is missing from the version list and from the name-to-number map
  // below: 0x0300 can be shown as text, yet the name "SSLv3" does not lead back to a number.
  EXPECT_EQ(t.g_mapTLSVersionIDToName, (std::map<uint16_t, std::string>{{0x0300, "SSLv3"},
                                                                        {0x0301, "TLSv1.0"},
                                                                        {0x0302, "TLSv1.1"},
                                                                        {0x0303, "TLSv1.2"},
                                                                        {0x0304, "TLSv1.3"}}));
  EXPECT_EQ(t.g_mapTLSVersionNameToID, (std::map<std::string, uint16_t>{
                                           {"TLSv1.0", 0x0301}, {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304}}));
}

TEST(TLSTables, BuiltOnceUnderConcurrentFirstUse) {
  std::vector<const TLSTables*> ap(8, nullptr);
  std::vector<std::thread> aThreads;
  // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
  // needed; the joins make the results visible before they are compared.
  for (size_t i = 0; i < ap.size(); ++i) aThreads.emplace_back([&ap, i] { ap[i] = &tlsTables(); });
  for (std::thread& th : aThreads) th.join();
  // Equal addresses show that all callers were handed one shared object, not a copy each.
  for (const TLSTables* p : ap) EXPECT_EQ(p, ap[0]);
}

}  // namespace
}  // namespace corvantasql
