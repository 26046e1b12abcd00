// The DEBUG description of a certificate, against a text checked by hand
// against the certificate's fields (data/described.pem: a self-signed
// 512-bit RSA certificate with names of every kind, name constraints,
// policies, revocation sources and two extensions of unknown identifiers,
// one of them critical), and the small texts one by one.
#include "corvantasql/wire/cert_describe.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "corvantasql/wire/cert_check.h"
#include "platform/tls.h"

namespace {

std::string dataPath(const std::string& s) { return std::string(CVT_SOURCE_DIR) + "/tests/unit/data/" + s; }

plat::X509Ptr loadCert(const std::string& sPath) {
  FILE* f = std::fopen(sPath.c_str(), "r");
  EXPECT_NE(f, nullptr) << sPath;
  if (!f) return nullptr;
  plat::X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

std::string readText(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(CertDescribe, WholeLineMatchesHandCheckedText) {
  plat::X509Ptr x = loadCert(dataPath("described.pem"));
  std::string sExpected = readText(dataPath("described.txt"));
  // The file ends with a newline the line does not have.
  ASSERT_FALSE(sExpected.empty());
  sExpected.pop_back();
  EXPECT_EQ(corvantasql::describePeerCertificate(1, 2, x.get()), sExpected);
}

TEST(CertDescribe, SecondCertificateAndAbsentOne) {
  plat::X509Ptr x = loadCert(dataPath("described.pem"));
  std::string s = corvantasql::describePeerCertificate(2, 2, x.get());
  EXPECT_EQ(s.rfind("state.PeerCertificates 2 of 2\n  Certificate date range is ", 0), 0u) << s;
  EXPECT_EQ(corvantasql::describePeerCertificate(1, 1, nullptr),
            "state.PeerCertificates 1 of 1 which is the peer certificate"
            "\n  Certificate date range is not available"
            "\n  Certificate validity is not available"
            "\n  Certificate purpose is not available"
            "\n  Subject Distinguished Name (DN) is not available"
            "\n  Subject Common Name (CN) is not available"
            "\n  Subject Alternative Names (SANs) are not available"
            "\nnot available");
}

TEST(CertDescribe, SmallTexts) {
  using corvantasql::formatIndentedList;
  EXPECT_EQ(formatIndentedList("  |  ", {}), "not present");
  EXPECT_EQ(formatIndentedList("  |  ", {"a", "b"}), "[\n  |    a\n  |    b\n  |  ]");
  plat::X509Ptr x = loadCert(dataPath("described.pem"));
  EXPECT_EQ(corvantasql::formatKeyUsage(x.get()), "DigitalSignature(0), KeyEncipherment(2)");
  EXPECT_EQ(corvantasql::formatSANs(x.get()), "db.example.com, *.db.example.com, 127.0.0.1, ::1");
  EXPECT_EQ(corvantasql::formatValidity(x.get()), "is valid");
  EXPECT_EQ(corvantasql::formatSANs(nullptr), "not available");
  EXPECT_EQ(corvantasql::formatCert(nullptr), "not available");
  EXPECT_EQ(corvantasql::formatExtensions("  |  ", nullptr), "not present");
}
