// The shared library builds its start-up tables from a load-time hook that
// runs ahead of the other translation units' initializers. This program
// does the same (its own object comes first on the link line, so this
// constructor runs before the driver's initializers) and checks that every
// table came out complete: no table may depend on another file's
// namespace-scope objects being constructed.
#include <gtest/gtest.h>

#include <string>

#include "corvantasql/driver/startup.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/session/startup.h"
#include "corvantasql/wire/tls_tables.h"
#include "corvantasql/session/version.h"

namespace {

__attribute__((constructor)) void buildAtLoad() { corvantasql::buildStartupTables(); }

}  // namespace

using namespace corvantasql;

TEST(StartupLoadOrder, TablesBuiltAtLoadAreComplete) {
  const TLSTables& tls = tlsTables();
  EXPECT_EQ(tls.g_aCiphers.size(), 25u);
  for (const CipherSuite& c : tls.g_aCiphers) EXPECT_FALSE(c.auVersions.empty()) << c.sName;
  EXPECT_FALSE(tls.g_auTLSVersions.empty());
  EXPECT_EQ(tls.g_mapTLSVersionIDToName.size(), 5u);
  EXPECT_EQ(tls.g_mapTLSVersionNameToID.size(), tls.g_auTLSVersions.size());
  EXPECT_EQ(tls.g_mapCipherNameToID.size(), 25u);

  const EscapeRecognisers& esc = escapeRecognisers();
  size_t nCompiled = 0;
  for (const auto& r : esc.aClauses) nCompiled += (r.re && r.re->ok() && !r.sName.empty()) ? 1 : 0;
  for (const auto& r : esc.aScalar) nCompiled += (r.re && r.re->ok() && !r.sName.empty()) ? 1 : 0;
  for (const auto& r : esc.aDriver) nCompiled += (r.re && r.re->ok() && !r.sName.empty()) ? 1 : 0;
  EXPECT_EQ(nCompiled, 99u);

  EXPECT_EQ(g_mapOIDs().size(), 59u);
  const std::string sRuntime = G_sRuntime;
  EXPECT_TRUE(sRuntime.ends_with(" linux amd64")) << sRuntime;
  EXPECT_EQ(BIG_TEN(), 10);
  EXPECT_TRUE(reNonDigits().ok());
}
