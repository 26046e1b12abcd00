// The certificate check against real peers: openssl s_server with
// certificates made by the openssl command, CRLs served over HTTP by a
// Python server whose access log counts the downloads, and an openssl OCSP
// responder.
#include "corvantasql/wire/cert_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <mutex>

#include "cert_lab.h"
#include "corvantasql/session/cert_revocation_check.h"
#include "corvantasql/session/client_attributes.h"
#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/connect_cert_check.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/cert_revocation.h"
#include "corvantasql/wire/crl_cache.h"
#include "platform/tls.h"

using namespace std::chrono_literals;
using certlab::lab;
using certlab::TlsServer;
using corvantasql::corvantaConnection;
using testing::HasSubstr;
using testing::Not;

namespace {

std::unique_ptr<corvantaConnection> connectionWith(const std::string& sExtra) {
  auto con = std::make_unique<corvantaConnection>();
  std::string sJSON = R"({"host":"localhost")" + (sExtra.empty() ? "" : "," + sExtra) + "}";
  auto [params, err] = corvantasql::ParseConParams(sJSON);
  EXPECT_FALSE(err) << err.text();
  con->m_params = std::move(params);
  return con;
}

std::string sslca() { return R"("sslca":")" + lab().file("root.pem").string() + R"(")"; }

void clearCRLCache() {
  auto& cache = corvantasql::g_crlCache();
  std::unique_lock lock(cache.m_mutex);
  cache.m_entries.clear();
}

struct Outcome {
  std::string sStatus;
  std::string sError;  // empty: the socket is used
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) { *os << "{" << o.sStatus << ", " << o.sError << "}"; }

// One connect attempt's check against the server: dial, handshake, check.
Outcome check(corvantaConnection& con, const std::string& sAddress, const std::string& sResolved = "localhost") {
  auto r = plat::dialTLS(plat::Background(), sAddress, 10s, plat::TlsConfig{});
  EXPECT_FALSE(r.err) << r.err.text();
  if (r.err) return {};
  corvantasql::ConnectThread attempt;
  attempt.m_sockAddr.m_sAddressAndPort = sAddress;
  attempt.m_sockAddr.m_sResolvedHostName = sResolved;
  attempt.m_socket = std::move(r.value);
  corvantasql::checkCert(con, attempt);
  attempt.m_socket->close();
  return {attempt.m_sCertStatus, attempt.m_err ? attempt.m_err.text() : ""};
}

plat::X509Ptr loadCert(const std::string& sName) {
  FILE* f = std::fopen(lab().file(sName).c_str(), "r");
  EXPECT_NE(f, nullptr) << sName;
  if (!f) return nullptr;
  plat::X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

plat::Bytes readFile(const std::string& sName) {
  std::ifstream in(lab().file(sName), std::ios::binary);
  return plat::Bytes(std::istreambuf_iterator<char>(in), {});
}

const char* const kModes[] = {"DISABLE", "ALLOW", "PREFER", "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};

}  // namespace

// Every TLS mode against every kind of certificate, the trust pool being
// the root CA and the server sending its intermediate: the status text the
// check writes, and whether the socket is refused. The host is given as the
// name "localhost": VERIFY-FULL holds the certificate to that name.
TEST(CertCheck, ModesAgainstCertificates) {
  struct Row {
    const char* pszCert;
    const char* pszChain;
    const char* pszStatusBelowFull;  // DISABLE to VERIFY-CA
    const char* pszStatusFull;       // VERIFY-FULL
    bool bRefusedAtCA;
    bool bRefusedAtFull;
    const char* pszCause;  // in the VERIFY-FULL refusal
  };
  const Row aRows[] = {
      {"good", "inter.pem", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", false, false, ""},
      {"expired", "inter.pem", "I,PR,DU,SR,CN,HY,RY,IY,FN,SA", "I,PR,DU,SR,CN,HY,RY,IY,FN,SU", true, true,
       "certificate has expired"},
      {"notyet", "inter.pem", "I,PR,DU,SR,CN,HY,RY,IY,FN,SA", "I,PR,DU,SR,CN,HY,RY,IY,FN,SU", true, true,
       "certificate is not yet valid"},
      {"wronghost", "inter.pem", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", false, true,
       "Hostname localhost does not match Subject CN wrong.example"},
      // The host given is a name: a certificate that names only the
      // address reached does not name it.
      {"iponly", "inter.pem", "V,PA,DU,SR,CY,HN,RN,IY,FN,SA", "V,PA,DU,SR,CY,HN,RN,IY,FN,SA", false, true,
       "Hostname localhost does not match any SANs from certificate: [127.0.0.1]"},
      {"addrname", "inter.pem", "V,PA,DU,SR,CY,HN,RN,IY,FN,SA", "V,PA,DU,SR,CY,HN,RN,IY,FN,SA", false, true,
       "Hostname localhost does not match Subject CN 127.0.0.1"},
      {"selfsigned", "", "V,PR,DU,SR,CN,HY,RY,IY,FN,SA", "V,PR,DU,SR,CN,HY,RY,IY,FN,SU", true, true,
       "self-signed certificate"},
      {"revoked", "inter.pem", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", "V,PA,DU,SR,CY,HY,RY,IY,FN,SR", false, true,
       "Certificate has been revoked by CRL"},
  };
  for (const Row& row : aRows) {
    TlsServer server(row.pszCert, row.pszChain);
    for (int nLevel = 1; nLevel <= 6; ++nLevel) {
      SCOPED_TRACE(std::string(row.pszCert) + " at " + kModes[nLevel - 1]);
      auto con = connectionWith(sslca() + R"(,"sslmode":")" + kModes[nLevel - 1] + R"(")");
      Outcome o = check(*con, server.sAddress);
      EXPECT_EQ(o.sStatus, nLevel == 6 ? row.pszStatusFull : row.pszStatusBelowFull);
      bool bRefused = (nLevel == 5 && row.bRefusedAtCA) || (nLevel == 6 && row.bRefusedAtFull);
      if (bRefused) {
        EXPECT_THAT(o.sError, HasSubstr(std::string("TLS certificate verification failed for sslmode=") +
                                        kModes[nLevel - 1]));
        if (nLevel == 6) {
          EXPECT_THAT(o.sError, HasSubstr(row.pszCause));
        }
      } else {
        EXPECT_EQ(o.sError, "");
      }
      // The session sends the status as the "CERT=" client attribute.
      con->m_sCertStatus = o.sStatus;
      plat::Bytes ab = corvantasql::composeClientAttributesParcel(*con, corvantasql::clientAttributeFacts{});
      std::string sParcel(ab.begin(), ab.end());
      EXPECT_THAT(sParcel, HasSubstr("CERT=" + o.sStatus + ";"));
    }
  }
}

// TLS 1.2 and 1.3 servers alike; a host given as an address leaves the
// host-name fields unchecked and the IP address decides.
TEST(CertCheck, ProtocolVersionsAndAddressHosts) {
  for (const char* pszVersion : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(pszVersion);
    TlsServer server("good", "inter.pem", pszVersion);
    auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrl":"false","sslocsp":"false")");
    EXPECT_EQ(check(*con, server.sAddress, "").sStatus, "V,PA,DU,SR,CY,HU,RU,IY,FY,SA");
    EXPECT_EQ(check(*con, server.sAddress, "").sError, "");
  }
}

// The intermediate the server sends completes the chain to the trusted
// root; without it the server's certificate does not verify, and a pool
// holding the intermediate itself is trusted directly.
TEST(CertCheck, IntermediatesAndPools) {
  TlsServer leafOnly("good");
  auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-CA")");
  Outcome o = check(*con, leafOnly.sAddress);
  EXPECT_EQ(o.sStatus, "V,PR,DU,SR,CN,HY,RY,IY,FN,SA");
  EXPECT_THAT(o.sError, HasSubstr("unable to get local issuer certificate"));

  auto conInter =
      connectionWith(R"("sslca":")" + lab().file("inter.pem").string() + R"(","sslmode":"VERIFY-CA")");
  EXPECT_EQ(check(*conInter, leafOnly.sAddress).sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SA");

  // The "sslcapath" pool: every *.pem file of the directory.
  certlab::fs::path dir = lab().file("capath");
  certlab::fs::create_directories(dir);
  certlab::fs::copy_file(lab().file("root.pem"), dir / "root.pem", certlab::fs::copy_options::overwrite_existing);
  TlsServer chained("good", "inter.pem");
  auto conDir = connectionWith(R"("sslcapath":")" + dir.string() + R"(","sslmode":"VERIFY-CA")");
  EXPECT_EQ(check(*conDir, chained.sAddress), (Outcome{"V,PU,DA,SR,CY,HY,RY,IY,FY,SA", ""}));
}

TEST(CertCheck, PoolsThatCannotBeBuiltRefuseEveryMode) {
  TlsServer server("good", "inter.pem");
  certlab::fs::path empty = lab().file("emptydir");
  certlab::fs::create_directories(empty);
  struct Case {
    std::string sParams, sError;
  };
  const Case aCases[] = {
      {R"("sslca":"/nonexistent/ca.pem")", "Unable to read PEM file /nonexistent/ca.pem"},
      {R"("sslca":")" + lab().dir.string() + R"(")", "Unable to read PEM file " + lab().dir.string()},
      {R"("sslcapath":"/nonexistent/dir")", "Unable to access directory /nonexistent/dir"},
      {R"("sslcapath":")" + lab().file("root.pem").string() + R"(")", lab().file("root.pem").string() + " is not a directory"},
      {R"("sslcapath":")" + empty.string() + R"(")", "No .pem files found in directory " + empty.string()},
  };
  for (const Case& c : aCases) {
    for (const char* pszMode : {"DISABLE", "PREFER", "VERIFY-FULL"}) {
      SCOPED_TRACE(c.sParams + " " + pszMode);
      auto con = connectionWith(c.sParams + R"(,"sslmode":")" + pszMode + R"(")");
      Outcome o = check(*con, server.sAddress);
      EXPECT_EQ(o.sStatus, "");
      EXPECT_THAT(o.sError, HasSubstr(c.sError));
    }
  }
}

// The system pool: here the file that the TLS library reads its trusted
// roots from, pointed at the test's root.
TEST(CertCheck, SystemRoots) {
  TlsServer server("good", "inter.pem");
  ::setenv("SSL_CERT_FILE", lab().file("root.pem").c_str(), 1);
  auto con = connectionWith(R"("sslmode":"VERIFY-FULL","sslcrl":"false","sslocsp":"false")");
  Outcome o = check(*con, server.sAddress);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(o, (Outcome{"V,PU,DU,SA,CY,HY,RY,IY,FY,SA", ""}));
}

// The same list is downloaded once while it is cached, and checked each
// time.
TEST(CertCheck, CRLCacheDownloadsOnce) {
  clearCRLCache();
  TlsServer good("good", "inter.pem");
  TlsServer revoked("revoked", "inter.pem");
  int nBefore = lab().crlFetches("/inter.crl");
  auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslocsp":"false")");
  EXPECT_EQ(check(*con, good.sAddress).sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SA");
  EXPECT_EQ(check(*con, good.sAddress).sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FY,SA");
  Outcome o = check(*con, revoked.sAddress);
  EXPECT_EQ(o.sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FN,SR");
  EXPECT_THAT(o.sError, HasSubstr("Certificate has been revoked by CRL"));
  // The log line is written after the answer: wait for it, a minute at most.
  for (int i = 0; i < 2400 && lab().crlFetches("/inter.crl") == nBefore; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(lab().crlFetches("/inter.crl"), nBefore + 1);

  // An expired entry is fetched again.
  {
    auto& cache = corvantasql::g_crlCache();
    std::unique_lock lock(cache.m_mutex);
    for (auto& [sURL, entry] : cache.m_entries) entry.m_timeExpire = std::chrono::steady_clock::now() - 1s;
  }
  EXPECT_EQ(check(*con, good.sAddress).sError, "");
  for (int i = 0; i < 2400 && lab().crlFetches("/inter.crl") == nBefore + 1; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(lab().crlFetches("/inter.crl"), nBefore + 2);
}

TEST(CertCheck, OCSPGoodRevokedUnknown) {
  struct Case {
    const char* pszCert;
    const char* pszCRC;
    const char* pszStatus;
    const char* pszError;
  };
  const Case aCases[] = {
      {"good", "ALLOW", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""},
      {"revoked", "ALLOW", "V,PA,DU,SR,CY,HY,RY,IY,FN,SR", "Certificate has been revoked by OCSP"},
      {"unknown", "ALLOW", "V,PA,DU,SR,CY,HY,RY,IY,FY,SU", ""},
      {"unknown", "REQUIRE", "V,PA,DU,SR,CY,HY,RY,IY,FN,SR", "OCSP Status Unknown"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pszCert) + " " + c.pszCRC);
    TlsServer server(c.pszCert, "inter.pem");
    auto con =
        connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrl":"false","sslcrc":")" + c.pszCRC + R"(")");
    Outcome o = check(*con, server.sAddress);
    EXPECT_EQ(o.sStatus, c.pszStatus);
    if (*c.pszError) {
      EXPECT_THAT(o.sError, HasSubstr(c.pszError));
    } else {
      EXPECT_EQ(o.sError, "");
    }
  }
}

// Revocation servers that refuse or never answer: a soft failure under
// "sslcrc" ALLOW, a refusal under REQUIRE, either within the time limits.
TEST(CertCheck, UnreachableRevocationServers) {
  struct Case {
    const char* pszCert;
    const char* pszParams;
    const char* pszCause;
  };
  const Case aCases[] = {
      {"refused", R"("sslocsp":"false")", "Found error downloading revocation list"},
      {"refused", R"("sslcrl":"false")", "OCSP request failed"},
      {"deadend", R"("sslocsp":"false")", "Found error downloading revocation list"},
      {"deadend", R"("sslcrl":"false")", "OCSP request failed"},
  };
  for (const Case& c : aCases) {
    TlsServer server(c.pszCert, "inter.pem");
    for (const char* pszCRC : {"ALLOW", "REQUIRE"}) {
      // A server that never answers costs the whole time limit: once per
      // kind of download is enough.
      bool bCRLCase = std::string(c.pszParams).find("sslocsp") != std::string::npos;
      if (std::string(c.pszCert) == "deadend" && (std::string(pszCRC) == "ALLOW") != bCRLCase) continue;
      SCOPED_TRACE(std::string(c.pszCert) + " " + c.pszParams + " " + pszCRC);
      clearCRLCache();
      auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrc":")" + pszCRC + R"(",)" + c.pszParams);
      auto start = std::chrono::steady_clock::now();
      Outcome o = check(*con, server.sAddress);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
      if (std::string(pszCRC) == "ALLOW") {
        EXPECT_EQ(o, (Outcome{"V,PA,DU,SR,CY,HY,RY,IY,FY,SU", ""}));
      } else {
        EXPECT_EQ(o.sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FN,SR");
        EXPECT_THAT(o.sError, HasSubstr(c.pszCause));
      }
    }
  }
}

TEST(CertCheck, NoRevocationSourcesAndChecksOff) {
  TlsServer server("nocheck", "inter.pem");
  auto conAllow = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL")");
  EXPECT_EQ(check(*conAllow, server.sAddress), (Outcome{"V,PA,DU,SR,CY,HY,RY,IY,FY,SU", ""}));
  auto conRequire = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrc":"REQUIRE")");
  Outcome o = check(*conRequire, server.sAddress);
  EXPECT_EQ(o.sStatus, "V,PA,DU,SR,CY,HY,RY,IY,FN,SR");
  EXPECT_THAT(o.sError, HasSubstr("Certificate does not specify CRL Distribution Point"));
  auto conOff = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrc":"REQUIRE","sslcrl":"false","sslocsp":"false")");
  EXPECT_EQ(check(*conOff, server.sAddress), (Outcome{"V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""}));
}

// A list of another CA does not speak for this certificate, even when it
// names its serial number.
TEST(CertCheck, RevocationListOfAnotherCA) {
  clearCRLCache();
  TlsServer server("otherlist", "inter.pem");
  auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslocsp":"false")");
  Outcome o = check(*con, server.sAddress);
  EXPECT_EQ(o, (Outcome{"V,PA,DU,SR,CY,HY,RY,IY,FY,SU", ""}));
  auto conRequire = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslocsp":"false","sslcrc":"REQUIRE")");
  o = check(*conRequire, server.sAddress);
  EXPECT_THAT(o.sError, HasSubstr("Revocation list was not issued by the certificate's issuer"));
  EXPECT_THAT(o.sError, Not(HasSubstr("revoked")));
}

// Only chains of the server's own certificate count for its revocation
// status, not the chain of an intermediate it sent.
TEST(CertCheck, RevocationLooksAtTheServerCertificate) {
  auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrc":"REQUIRE")");
  plat::X509Ptr leaf = loadCert("revoked.pem");
  std::vector<corvantasql::certChain> aChains(1);
  aChains[0].push_back(loadCert("inter.pem"));
  aChains[0].push_back(loadCert("root.pem"));
  auto out = corvantasql::checkRevocationStatus(*con, leaf.get(), aChains);
  EXPECT_FALSE(out.bGood);
  ASSERT_EQ(out.aProblems.size(), 1u);
  EXPECT_THAT(out.aProblems[0].text(),
              HasSubstr("Cannot check certificate revocation status because server certificate is missing"));
}

// OCSP answers are believed only from the issuer or its delegated signer,
// and only for the certificate asked about.
TEST(CertCheck, OCSPResponseSignerAndCertificate) {
  plat::X509Ptr good = loadCert("good.pem"), revoked = loadCert("revoked.pem"), inter = loadCert("inter.pem");
  auto r = corvantasql::parseOCSPResponse(readFile("good.byinter.ocsp"), good.get(), inter.get());
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, corvantasql::ocspCertStatus::Good);
  r = corvantasql::parseOCSPResponse(readFile("good.bysigner.ocsp"), good.get(), inter.get());
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, corvantasql::ocspCertStatus::Good);
  r = corvantasql::parseOCSPResponse(readFile("good.byroot.ocsp"), good.get(), inter.get());
  EXPECT_THAT(r.err.text(), HasSubstr("bad signature on response"));
  r = corvantasql::parseOCSPResponse(readFile("good.byinter.ocsp"), revoked.get(), inter.get());
  EXPECT_THAT(r.err.text(), HasSubstr("no answer for this certificate"));
  r = corvantasql::parseOCSPResponse(plat::asBytes("not DER"), good.get(), inter.get());
  EXPECT_THAT(r.err.text(), HasSubstr("malformed response"));
}

TEST(CertCheck, HostNamePatterns) {
  using corvantasql::convertHostNamePatternToRegexPattern;
  using corvantasql::matchesPatternIgnoreCase;
  EXPECT_EQ(convertHostNamePatternToRegexPattern("*.b.c"), "[^.]*\\.b\\.c");
  struct Case {
    const char* pszName;
    const char* pszHost;
    bool bMatch;
  };
  const Case aCases[] = {
      {"*.b.c", "db.b.c", true},   {"*.b.c", "a.db.b.c", false}, {"db*.b.c", "db7.b.c", true},
      {"db*.b.c", "db.b.c", true}, {"DB.B.C", "db.b.c", true},   {"db.b.c", "dbxb.c", false},
      {"127.0.0.1", "127.0.0.1", true}, {"::1", "::1", true},    {"h\xc3\xa9.b.c", "h\xc3\xa9.b.c", false},
      {"a.b.c", "xa.b.c", false},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(matchesPatternIgnoreCase(c.pszHost, convertHostNamePatternToRegexPattern(c.pszName)), c.bMatch)
        << c.pszName << " " << c.pszHost;
  }
}

// An address is matched only by a name that spells it: a "*" stands for a
// label of a host name, and an address has none. Host names keep the
// pattern rule.
TEST(CertCheck, AnAddressMatchesOnlyANameThatSpellsIt) {
  struct Case {
    const char* pszName;
    const char* pszHost;
    bool bMatch;
  };
  const Case aCases[] = {
      // Patterns never match an address.
      {"*.*.*.*", "127.0.0.1", false},
      {"127.0.0.*", "127.0.0.1", false},
      {"*.0.0.1", "127.0.0.1", false},
      {"127.*.0.1", "127.0.0.1", false},
      {"*", "127.0.0.1", false},
      {"*", "::1", false},
      {"*", "[::1]", false},
      {"*::1", "::1", false},
      {"fe80::*", "fe80::1", false},
      {"*", "fe80::1%eth0", false},
      {"*.*.*.*", "10.1.2.3", false},
      // Names equal to the address text still match, in any case.
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"FE80::A", "fe80::a", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      // And unequal ones do not.
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.10", "127.0.0.1", false},
      {"::2", "[::1]", false},
      {"fe80::1", "fe80::1%eth0", false},
      // What the resolver reads as an address is one, however it is
      // spelled: no pattern stands for it, and the address's own names
      // (an IP alternative name in its usual form) match it.
      {"127.*", "127.1", false},
      {"*.*.*.*", "0177.0.0.1", false},
      {"*", "2130706433", false},
      {"*", "0x7f000001", false},
      {"*.*.*.*", "127.0.0.01", false},
      {"127.*.*.*", "127.0.0.01", false},
      {"127.0.0.1", "127.1", true},
      {"127.0.0.1", "0177.0.0.1", true},
      {"127.0.0.1", "2130706433", true},
      {"127.0.0.1", "0x7f000001", true},
      {"127.0.0.1", "127.0.0.01", true},
      {"127.1", "127.1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"0:0::1", "[::1]", true},
      {"127.0.0.2", "127.1", false},
      {"::2", "0:0:0:0:0:0:0:1", false},
      // A text spelled like an address but which the resolver does not
      // read as one is a name (a blank ends no address).
      {"*.*.*.*.*", "1.2.3.4.5", true},
      {"127.0.0.1", "127.0.0.1 x", false},
      {"*.0.0.256", "127.0.0.256", true},
      // Host names, also those that look like a part of an address.
      {"*.b.c", "db.b.c", true},
      {"*.*.*.*", "a.b.c.d", true},
      {"127.0.0.*", "127.0.0.x", true},
      {"*.b.c", "a.db.b.c", false},
      {"db*.b.c", "db.b.c", true},
      {"DB.B.C", "db.b.c", true},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(corvantasql::certNameMatchesHost(c.pszName, c.pszHost), c.bMatch) << c.pszName << " " << c.pszHost;
  }
}

// Through a real handshake, the host given as an address: names that are
// patterns over the address (the CN and DNS names of "wildaddr") leave the
// IP Address check unmatched and VERIFY-FULL refused; names that spell the
// address ("addrname": the CN and a DNS name) match it.
TEST(CertCheck, AddressHostAgainstNamesOfAddresses) {
  struct Row {
    const char* pszCert;
    const char* pszStatus;
    const char* pszCause;  // empty: accepted
  };
  const Row aRows[] = {
      {"wildaddr", "V,PA,DU,SR,CY,HU,RU,IN,FN,SA",
       "IP Address 127.0.0.1 does not match any SANs from certificate: [*.*.*.* 127.0.0.*]"},
      {"addrname", "V,PA,DU,SR,CY,HU,RU,IY,FY,SA", ""},
  };
  for (const Row& row : aRows) {
    SCOPED_TRACE(row.pszCert);
    TlsServer server(row.pszCert, "inter.pem");
    auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslcrl":"false","sslocsp":"false")");
    Outcome o = check(*con, server.sAddress, "");
    EXPECT_EQ(o.sStatus, row.pszStatus);
    if (*row.pszCause == 0) {
      EXPECT_EQ(o.sError, "");
    } else {
      EXPECT_THAT(o.sError, HasSubstr("TLS certificate verification failed for sslmode=VERIFY-FULL"));
      EXPECT_THAT(o.sError, HasSubstr("IP Address 127.0.0.1 does not match Subject CN *.*.*.*"));
      EXPECT_THAT(o.sError, HasSubstr(row.pszCause));
    }
  }
}

// Through a real handshake, the host given as a text that the resolver
// reads as an address (so it is resolved like a name and has a resolved
// name): only a name of that address matches it, never a pattern, and the
// address reached decides nothing of its own.
TEST(CertCheck, AddressSpelledForTheResolverIsNoName) {
  struct Row {
    const char* pszCert;
    const char* pszHost;
    const char* pszStatus;
    const char* pszCause;  // empty: accepted
  };
  const Row aRows[] = {
      {"starname", "127.1", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", "Hostname 127.1 does not match Subject CN *"},
      {"starname", "0x7f000001", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", "Hostname 0x7f000001 does not match any SANs"},
      {"wildaddr", "0177.0.0.1", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", "Hostname 0177.0.0.1 does not match Subject CN"},
      {"wildaddr", "2130706433", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA", "Hostname 2130706433 does not match any SANs"},
      {"iponly", "127.1", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""},
      {"iponly", "127.0.0.01", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""},
      {"addrname", "2130706433", "V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""},
  };
  for (const Row& row : aRows) {
    SCOPED_TRACE(std::string(row.pszCert) + " " + row.pszHost);
    TlsServer server(row.pszCert, "inter.pem");
    auto con = std::make_unique<corvantaConnection>();
    auto [params, err] = corvantasql::ParseConParams(std::string(R"({"host":")") + row.pszHost + R"(",)" + sslca() +
                                                     R"(,"sslmode":"VERIFY-FULL","sslcrl":"false","sslocsp":"false"})");
    ASSERT_FALSE(err) << err.text();
    con->m_params = std::move(params);
    Outcome o = check(*con, server.sAddress, row.pszHost);
    EXPECT_EQ(o.sStatus, row.pszStatus);
    if (*row.pszCause == 0) {
      EXPECT_EQ(o.sError, "");
    } else {
      EXPECT_THAT(o.sError, HasSubstr("TLS certificate verification failed for sslmode=VERIFY-FULL"));
      EXPECT_THAT(o.sError, HasSubstr(row.pszCause));
    }
  }
}

TEST(CertCheck, HostNameProblemTexts) {
  auto con = connectionWith("");
  plat::X509Ptr wrong = loadCert("wronghost.pem"), iponly = loadCert("iponly.pem");
  auto a = corvantasql::getCertHostNameProblems(*con, wrong.get(), "Hostname", "db.b.c");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text(), "Hostname db.b.c does not match Subject CN wrong.example");
  EXPECT_EQ(a[1].text(), "Hostname db.b.c does not match any SANs from certificate: [wrong.example]");
  a = corvantasql::getCertHostNameProblems(*con, iponly.get(), "Resolved", "localhost");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text(), "Resolved localhost cannnot match missing Subject CN");
  EXPECT_EQ(a[1].text(), "Resolved localhost does not match any SANs from certificate: [127.0.0.1]");
  a = corvantasql::getCertHostNameProblems(*con, iponly.get(), "Hostname", "");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text(), "Hostname is not available to match Subject CN or SANs");
  a = corvantasql::getCertHostNameProblems(*con, nullptr, "IP Address", "127.0.0.1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text(), "Peer certificate is not available to match Subject CN or SANs");
}

TEST(CertCheck, ValidityTexts) {
  plat::X509Ptr expired = loadCert("expired.pem"), notyet = loadCert("notyet.pem");
  EXPECT_EQ(corvantasql::formatDateRange(expired.get()), "2020-01-01.00:00:00.000 to 2021-01-01.00:00:00.000");
  EXPECT_EQ(corvantasql::formatDateRange(nullptr), "not available");
  EXPECT_THAT(corvantasql::checkValidity(expired.get()).text(),
              testing::MatchesRegex("Certificate is expired because the current time "
                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} is after the "
                                    "certificate date range 2020-01-01.00:00:00.000 to 2021-01-01.00:00:00.000"));
  EXPECT_THAT(corvantasql::checkValidity(notyet.get()).text(),
              HasSubstr("Certificate is not valid yet because the current time "));
  EXPECT_THAT(corvantasql::checkValidity(notyet.get()).text(),
              HasSubstr(" is before the certificate date range 2035-01-01.00:00:00.000 to 2036-01-01.00:00:00.000"));
}

// With DEBUG and TRACE on, the check tells what it found, one line per
// finding, and describes every certificate the server sent.
TEST(CertCheck, DebugLines) {
  TlsServer server("good", "inter.pem", "-tls1_3");
  auto con = connectionWith(sslca() + R"(,"sslmode":"VERIFY-FULL","sslocsp":"false","log":"3")");
  testing::internal::CaptureStdout();
  Outcome o = check(*con, server.sAddress);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(o, (Outcome{"V,PA,DU,SR,CY,HY,RY,IY,FY,SA", ""}));
  const std::string asLines[] = {
      "> enter checkCert ",
      "ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x130",
      "state.PeerCertificates 1 of 2 which is the peer certificate\n\t  Certificate date range is ",
      "state.PeerCertificates 2 of 2\n\t  Certificate date range is ",
      "  Subject Common Name (CN) is Test Intermediate CA\n",
      "checkRevocationStatus: CRL=true OCSP=false SoftFail=ALLOW",
      "getValidityProblems accepted certificate",
      "createCertPoolFromPEMFiles([" + lab().file("root.pem").string() + "]) accepted certificate",
      "createCertPoolFromPEMDirectory() is not available",
      "System verifier found 2 certificate problem(s): [x509: certificate ",
      "sslmode=VERIFY-CA would accept this connection",
      "Hostname localhost matches Subject CN localhost",
      "Hostname localhost matches SANs [localhost]",
      "IP Address 127.0.0.1 does not match Subject CN localhost",
      "IP Address 127.0.0.1 matches SANs [127\\\\.0\\\\.0\\\\.1]",
      "sslmode=VERIFY_FULL would accept this connection",
      "thread.m_sCertStatus=V,PA,DU,SR,CY,HY,RY,IY,FY,SA",
      "< leave checkCert ",
  };
  size_t nAt = 0;
  for (const std::string& s : asLines) {
    size_t n = sOut.find(s, nAt);
    EXPECT_NE(n, std::string::npos) << "missing in order: " << s << "\n" << sOut.substr(nAt, 2000);
    if (n != std::string::npos) nAt = n;
  }
}

// The checks of a downloaded list: outdated lists are a problem, soft or
// hard as "sslcrc" says; a list of the issuer that names the serial number
// revokes whatever "sslcrc" says.
TEST(CertCheck, RevocationListChecks) {
  plat::X509Ptr good = loadCert("good.pem"), revoked = loadCert("revoked.pem");
  auto chainOf = [](const plat::X509Ptr& leaf) {
    corvantasql::certChain chain;
    X509_up_ref(leaf.get());
    chain.emplace_back(leaf.get());
    chain.push_back(loadCert("inter.pem"));
    return chain;
  };
  auto shortList = corvantasql::parseRevocationList(readFile("short.crl"));
  ASSERT_FALSE(shortList.err) << shortList.err.text();
  while (X509_cmp_current_time(X509_CRL_get0_nextUpdate(shortList.value.get())) > 0) {
    std::this_thread::sleep_for(100ms);
  }
  auto soft = connectionWith(R"("sslcrc":"ALLOW")");
  auto hard = connectionWith(R"("sslcrc":"REQUIRE")");
  auto out = corvantasql::checkRevocationList(*soft, shortList.value.get(), chainOf(good));
  EXPECT_TRUE(out.bGood);
  EXPECT_THAT(out.problem.text(), HasSubstr("Revocation list is outdated"));
  out = corvantasql::checkRevocationList(*hard, shortList.value.get(), chainOf(good));
  EXPECT_FALSE(out.bGood);
  EXPECT_THAT(out.problem.text(), HasSubstr("Revocation list is outdated"));

  auto list = corvantasql::parseRevocationList(readFile("www/inter.crl"));
  ASSERT_FALSE(list.err) << list.err.text();
  out = corvantasql::checkRevocationList(*soft, list.value.get(), chainOf(good));
  EXPECT_TRUE(out.bGood);
  EXPECT_FALSE(out.problem);
  out = corvantasql::checkRevocationList(*soft, list.value.get(), chainOf(revoked));
  EXPECT_FALSE(out.bGood);
  EXPECT_THAT(out.problem.text(), HasSubstr("Certificate has been revoked by CRL"));

  // Without the issuer in the chain, the configured CA files are tried.
  corvantasql::certChain alone;
  X509_up_ref(good.get());
  alone.emplace_back(good.get());
  out = corvantasql::checkRevocationList(*hard, list.value.get(), alone);
  EXPECT_THAT(out.problem.text(), HasSubstr("Unable to verify revocation list signature"));
  auto withFile = connectionWith(R"("sslcrc":"REQUIRE","sslca":")" + lab().file("inter.pem").string() + R"(")");
  out = corvantasql::checkRevocationList(*withFile, list.value.get(), alone);
  EXPECT_TRUE(out.bGood);
  EXPECT_FALSE(out.problem) << out.problem.text();

  EXPECT_THAT(corvantasql::parseRevocationList(plat::asBytes("junk")).err.text(), HasSubstr("malformed revocation list"));
}
