// The DEBUG description of a certificate, against a text checked by hand
// against the certificate's fields (data/described.pem: a self-signed
// 512-bit RSA certificate with names of every kind, name constraints,
// policies, revocation sources and two extensions of unknown identifiers,
// one of them critical), and the small texts one by one.
#include "corvantasql/wire/cert_describe.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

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

GENERAL_NAME* ia5Name(int nType, const std::string& s) {
  ASN1_IA5STRING* p = ASN1_IA5STRING_new();
  ASN1_STRING_set(p, s.data(), int(s.size()));
  GENERAL_NAME* g = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(g, nType, p);
  return g;
}

// A self-signed certificate whose common name, issuer, SAN DNS name and
// URI, OCSP and CRL addresses hold the given texts as they are.
plat::X509Ptr certHolding(const std::string& sValue) {
  EVP_PKEY* pKey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  const std::string sCN = "cn" + sValue;
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(sCN.data()), int(sCN.size()), -1, 0);
  const std::string sIssuer = "issuer" + sValue;
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(sIssuer.data()), int(sIssuer.size()), -1, 0);
  X509_set_pubkey(x, pKey);
  GENERAL_NAMES* pSans = sk_GENERAL_NAME_new_null();
  sk_GENERAL_NAME_push(pSans, ia5Name(GEN_DNS, "dns" + sValue));
  sk_GENERAL_NAME_push(pSans, ia5Name(GEN_URI, "urn:uri" + sValue));
  X509_add1_ext_i2d(x, NID_subject_alt_name, pSans, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(pSans);
  AUTHORITY_INFO_ACCESS* pAia = sk_ACCESS_DESCRIPTION_new_null();
  ACCESS_DESCRIPTION* pAd = ACCESS_DESCRIPTION_new();
  ASN1_OBJECT_free(pAd->method);
  pAd->method = OBJ_nid2obj(NID_ad_OCSP);
  GENERAL_NAME_free(pAd->location);
  pAd->location = ia5Name(GEN_URI, "http://ocsp" + sValue);
  sk_ACCESS_DESCRIPTION_push(pAia, pAd);
  X509_add1_ext_i2d(x, NID_info_access, pAia, 0, X509V3_ADD_DEFAULT);
  AUTHORITY_INFO_ACCESS_free(pAia);
  CRL_DIST_POINTS* pDps = sk_DIST_POINT_new_null();
  DIST_POINT* pDp = DIST_POINT_new();
  pDp->distpoint = DIST_POINT_NAME_new();
  pDp->distpoint->type = 0;
  pDp->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
  sk_GENERAL_NAME_push(pDp->distpoint->name.fullname, ia5Name(GEN_URI, "http://crl" + sValue));
  sk_DIST_POINT_push(pDps, pDp);
  X509_add1_ext_i2d(x, NID_crl_distribution_points, pDps, 0, X509V3_ADD_DEFAULT);
  CRL_DIST_POINTS_free(pDps);
  X509_sign(x, pKey, EVP_sha256());
  EVP_PKEY_free(pKey);
  return plat::X509Ptr(x);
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
  EXPECT_EQ(corvantasql::describePeerCertificate(1, 2, x.get()).str(), sExpected);
}

TEST(CertDescribe, SecondCertificateAndAbsentOne) {
  plat::X509Ptr x = loadCert(dataPath("described.pem"));
  std::string s(corvantasql::describePeerCertificate(2, 2, x.get()).str());
  EXPECT_EQ(s.rfind("state.PeerCertificates 2 of 2\n  Certificate date range is ", 0), 0u) << s;
  EXPECT_EQ(corvantasql::describePeerCertificate(1, 1, nullptr).str(),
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
  EXPECT_EQ(formatIndentedList("  |  ", {}).str(), "not present");
  EXPECT_EQ(formatIndentedList("  |  ", {"a", "b"}).str(), "[\n  |    a\n  |    b\n  |  ]");
  plat::X509Ptr x = loadCert(dataPath("described.pem"));
  EXPECT_EQ(corvantasql::formatKeyUsage(x.get()).str(), "DigitalSignature(0), KeyEncipherment(2)");
  EXPECT_EQ(corvantasql::formatSANs(x.get()).str(), "db.example.com, *.db.example.com, 127.0.0.1, ::1");
  EXPECT_EQ(corvantasql::formatValidity(x.get()).str(), "is valid");
  EXPECT_EQ(corvantasql::formatSANs(nullptr).str(), "not available");
  EXPECT_EQ(corvantasql::formatCert(nullptr).str(), "not available");
  EXPECT_EQ(corvantasql::formatExtensions("  |  ", nullptr).str(), "not present");
}

// The certificate's texts are values: a line feed, a control, a hidden
// character in the common name, the issuer, a SAN, an OCSP or CRL address
// is escaped, so that no line of the description is the certificate's.
TEST(CertDescribe, FieldsAreEscapedValues) {
  const std::string sValue = "\nCaused by FORGED\x1b[2K\xE2\x80\xA8\xEF\xBB\xBF\\x0a";
  const std::string sEscaped = "\\x0aCaused by FORGED\\x1b[2K\\u2028\\ufeff\\\\x0a";
  plat::X509Ptr x = certHolding(sValue);
  ASSERT_NE(x, nullptr);
  const std::string s(corvantasql::describePeerCertificate(1, 1, x.get()).str());
  for (const char* pszField : {"Subject Common Name (CN) is cn", "  |    dns", "  |    urn:uri", "  |    http://ocsp",
                               "  |    http://crl"}) {
    EXPECT_NE(s.find(pszField + sEscaped + "\n"), std::string::npos) << pszField << "\n" << s;
  }
  std::istringstream in(s);
  std::string sLine;
  while (std::getline(in, sLine)) {
    EXPECT_EQ(sLine.rfind("Caused by", 0), std::string::npos) << s;
    EXPECT_EQ(sLine.find('\x1b'), std::string::npos) << s;
    EXPECT_EQ(sLine.find("\xE2\x80\xA8"), std::string::npos) << s;
    EXPECT_EQ(sLine.find("\xEF\xBB\xBF"), std::string::npos) << s;
  }
}
