// Dotted OID text to DER contents and back, over a table of cases with the
// error codes of each refusal; what is written is also read by openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gssp_test_util.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_oid_arcs.h"

using namespace gssptest;

namespace {

std::string manyArcs(int n) {
  std::string s = "1.2";
  for (int i = 2; i < n; ++i) s += ".1";
  return s;
}

// The outcome of one conversion. bytes stays empty when the text was refused.
struct Der {
  OM_uint32 major = 0, minor = 0;
  Bytes bytes;
};

// Copies the returned octets into a vector and frees the library's allocation, so callers own
// nothing. On refusal it also checks that the output pointer was cleared, which covers each
// refused text in this file that goes through here.
Der toDer(const char* psz, int fHeader = 0, std::uint32_t cls = 0) {
  Der d;
  std::uint32_t n = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(1);  // must come back null on failure
  d.major = gssp_oidstr_to_oidder(&d.minor, fHeader, cls, psz, &n, &p);
  if (d.major == GSS_S_COMPLETE) {
    d.bytes.assign(p, p + n);
    std::free(p);
  } else {
    EXPECT_EQ(p, nullptr) << (psz ? psz : "(null)");
  }
  return d;
}

// Returns an empty string when the call yields no text, so callers have to look at *pMajor to tell
// a refusal. The C string is freed here; freeing null does nothing.
std::string toText(const Bytes& der, int fHeader, OM_uint32* pMajor, OM_uint32* pMinor, std::uint32_t* pClass = nullptr) {
  char* psz = nullptr;
  *pMajor = gssp_oidder_to_oidstr(pMinor, fHeader, pClass, static_cast<std::uint32_t>(der.size()), der.data(), &psz);
  std::string s = psz ? psz : "";
  std::free(psz);
  return s;
}

}  // namespace

TEST(OidText, TextToDerAndBack) {
  // The first two arcs share one number, 40 * first + second: 1.2 gives 42 (2a) and 2.48 gives
  // 128, which needs two octets. Numbers are written in base 128 with the high bit on all octets
  // but the last, so 840 = 6 * 128 + 72 becomes 86 48. The combined first number may reach 255
  // (2.175, 81 7f), and 2.176 is refused. Later arcs may reach 4294967295. The two texts refused
  // as too short have two characters, while the three-character "123" counts as bad text.
  struct Case {
    std::string text;
    const char* der;   // contents, or null when refused
    // Read just for rows whose der is null; the 0 in accepted rows is a filler.
    OM_uint32 minor;   // of a refusal
    const char* back;  // the text read back, when it differs
  } cases[] = {
      {"1.2.840.113554.1.2.2", "2a 86 48 86 f7 12 01 02 02", 0, nullptr},
      {"1.2", "2a", 0, nullptr},
      {"1.2.", "2a", 0, "1.2"},  // one dot may end the text
      {"0.0", "00", 0, nullptr},
      {"0.39", "27", 0, nullptr},
      {"1.39", "4f", 0, nullptr},
      {"2.0", "50", 0, nullptr},
      {"2.47", "7f", 0, nullptr},
      {"2.48", "81 00", 0, nullptr},  // first subidentifier 128: two octets
      {"2.175", "81 7f", 0, nullptr},
      {"1.2.0", "2a 00", 0, nullptr},
      {"1.2.127.128.16383.16384", "2a 7f 81 00 ff 7f 81 80 00", 0, nullptr},
      {"1.2.4294967295", "2a 8f ff ff ff 7f", 0, nullptr},
      {"1.3.6.1.4.1.32473.1.1.9", "2b 06 01 04 01 81 fd 59 01 01 09", 0, nullptr},
      {"1..2", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2..", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {".1.2", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2a", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2.-3", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2 ", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2.4294967296", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"1.2.99999999999999999999999", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
      {"123", nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},  // a single arc
      {"3.1", nullptr, QXGSS_MINOR_OID_FIRST_ARCS, nullptr},
      {"1.40", nullptr, QXGSS_MINOR_OID_FIRST_ARCS, nullptr},
      {"0.40", nullptr, QXGSS_MINOR_OID_FIRST_ARCS, nullptr},
      {"2.176", nullptr, QXGSS_MINOR_OID_FIRST_ARCS, nullptr},
      {"12", nullptr, QXGSS_MINOR_OID_TEXT_SHORT, nullptr},
      {"1.", nullptr, QXGSS_MINOR_OID_TEXT_SHORT, nullptr},
      {manyArcs(129), nullptr, QXGSS_MINOR_OID_TEXT_BAD, nullptr},
  };
  for (const Case& c : cases) {
    Der d = toDer(c.text.c_str());
    // Refused rows end here, since there are no octets to read back. The null der also must not
    // reach hex below.
    if (!c.der) {
      EXPECT_EQ(d.major, GSS_S_FAILURE) << c.text;
      EXPECT_EQ(d.minor, c.minor) << c.text;
      continue;
    }
    ASSERT_EQ(d.major, GSS_S_COMPLETE) << c.text;
    EXPECT_EQ(d.bytes, hex(c.der)) << c.text;
    // Reading back gives the plain form, so "1.2." returns as "1.2" without its closing dot.
    const std::string expectedText = c.back ? c.back : c.text;
    OM_uint32 major = 0, minor = 0;
    EXPECT_EQ(toText(d.bytes, 0, &major, &minor), expectedText);
    EXPECT_EQ(major, GSS_S_COMPLETE);

    // With the header, openssl reads the same OID (and names the ones it knows).
    const std::string opensslText = expectedText == "1.2" ? "ISOMemberBody" : expectedText;
    Der withHeader = toDer(c.text.c_str(), 1, 0);
    ASSERT_EQ(withHeader.major, GSS_S_COMPLETE);
    // One length octet is enough because the contents of each accepted row are far below 128
    // octets.
    EXPECT_EQ(withHeader.bytes, cat({Bytes{0x06, static_cast<std::uint8_t>(d.bytes.size())}, d.bytes}));
    expectOpenSslReads(withHeader.bytes,
                       {{0, 0, 2, static_cast<int>(d.bytes.size()), false, "OBJECT:" + opensslText}});
  }
}

TEST(OidText, OneHundredTwentyEightArcsAreTheLimit) {
  // 128 arcs of this shape take 127 octets, the largest length that a single DER length octet can
  // state.
  Der d = toDer(manyArcs(128).c_str());
  ASSERT_EQ(d.major, GSS_S_COMPLETE);
  EXPECT_EQ(d.bytes.size(), 127u);
  // 128 octets of contents no longer fit the header form's length octet.
  Der withHeader = toDer((manyArcs(128) + "").c_str(), 1, 0);
  EXPECT_EQ(withHeader.major, GSS_S_COMPLETE);
  // This text also has 128 arcs, but the last one needs two octets (81 00): 126 + 2 = 128. So it
  // is the length of the contents that is refused here, not the number of arcs.
  Der tooLong = toDer((manyArcs(127) + ".128").c_str(), 1, 0);
  EXPECT_EQ(tooLong.major, GSS_S_FAILURE);
  EXPECT_EQ(tooLong.minor, QXGSS_MINOR_OID_TEXT_BAD);
}

TEST(OidText, HeaderCarriesTheClass) {
  // The class goes into the top two bits of the tag octet: 2 << 6 is 80, and with the OID tag 06
  // that makes 86.
  Der d = toDer("1.2.840.113554.1.2.2", 1, 2);
  ASSERT_EQ(d.major, GSS_S_COMPLETE);
  EXPECT_EQ(d.bytes, hex("86 09 2a 86 48 86 f7 12 01 02 02"));
  OM_uint32 major = 0, minor = 0;
  // 9 cannot be a class, which has two bits, so the 2 below must come from the tag octet.
  std::uint32_t cls = 9;
  EXPECT_EQ(toText(d.bytes, 1, &major, &minor, &cls), "1.2.840.113554.1.2.2");
  EXPECT_EQ(cls, 2u);
}

TEST(OidText, ArgumentsAreChecked) {
  std::uint32_t n = 0;
  unsigned char* p = nullptr;
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_oidstr_to_oidder(&minor, 0, 0, "1.2.3", nullptr, &p), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_OID_TEXT_BAD);
  EXPECT_EQ(gssp_oidstr_to_oidder(&minor, 0, 0, "1.2.3", &n, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  // A null text counts as one that is too short and not as an inaccessible argument, unlike the
  // null output pointers above.
  EXPECT_EQ(gssp_oidstr_to_oidder(&minor, 0, 0, nullptr, &n, &p), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_OID_TEXT_SHORT);
  char* psz = nullptr;
  EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 1, nullptr, &psz), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_OID_DER_BAD);
  const unsigned char ab[] = {0x2a};
  EXPECT_EQ(gssp_oidder_to_oidstr(&minor, 0, nullptr, 1, ab, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
}

TEST(OidText, MalformedDerIsRefused) {
  // In the last row the arc octets 90 80 80 80 00 carry 16 * 128^4 = 2^32, one more than the
  // largest arc accepted. In "2a 86" the high bit of the final octet promises another that is not
  // there.
  struct Case {
    const char* der;
    int fHeader;
  } cases[] = {
      {"06 05 2a 03", 1},          // the length octet claims more than was given
      {"06", 1},                   // no length octet
      {"06 7e 2a", 1},             // count + 2 reaches 128
      {"2a 86", 0},                // the last arc is cut off
      {"", 0},                     // no contents
      {"2a 90 80 80 80 00", 0},    // an arc above 32 bits
  };
  for (const Case& c : cases) {
    Bytes der = hex(c.der);
    char* psz = nullptr;
    OM_uint32 minor = 0;
    // An empty vector may return a null data pointer, and null is refused with a different major
    // code. The empty string supplies a valid address, so the "no contents" row tests the length
    // of zero.
    EXPECT_EQ(gssp_oidder_to_oidstr(&minor, c.fHeader, nullptr, static_cast<std::uint32_t>(der.size()),
                                    der.empty() ? reinterpret_cast<const unsigned char*>("") : der.data(), &psz),
              GSS_S_FAILURE)
        << c.der;
    EXPECT_EQ(minor, QXGSS_MINOR_OID_DER_BAD) << c.der;
    EXPECT_EQ(psz, nullptr);
  }
  // Each octet 01 is a complete arc, so the contents are well formed and the length of 128 is what
  // gets refused.
  Bytes long128(128, 0x01);
  char* psz = nullptr;
  EXPECT_EQ(gssp_oidder_to_oidstr(nullptr, 0, nullptr, 128, long128.data(), &psz), GSS_S_FAILURE);
}

TEST(OidText, MechanismOidsComeFromTheBuildsArcs) {
  // Each mechanism has its OID twice, as dotted text and as prepared octets. Encoding the text and
  // comparing catches a change made to one and not the other.
  struct Case {
    const char* text;
    const qxgss_oid::OidDer& der;
  } cases[] = {{QXGSS_OID_QX2_TEXT, qxgss_oid::kQx2},
               {QXGSS_OID_LDAP_TEXT, qxgss_oid::kLdap},
               {QXGSS_OID_QXNEGO_TEXT, qxgss_oid::kQxnego},
               {QXGSS_OID_JWT_TEXT, qxgss_oid::kJwt},
               {QXGSS_OID_KRB5_TEXT, qxgss_oid::kKrb5}};
  for (const Case& c : cases) {
    Der d = toDer(c.text);
    ASSERT_EQ(d.major, GSS_S_COMPLETE) << c.text;
    // ab may be larger than the OID, so the comparison stops after the n octets in use.
    EXPECT_EQ(d.bytes, Bytes(c.der.ab.begin(), c.der.ab.begin() + c.der.n)) << c.text;
  }
  EXPECT_EQ(std::string(QXGSS_OID_KRB5_TEXT), "1.2.840.113554.1.2.2");
  // The checks above hold for whatever arcs the build was given. Those below spell out the default
  // arcs, so a build with other arcs skips them and does not fail.
  if (std::string(QXGSS_OID_ARC_1) != "1.3.6.1.4.1.32473.1" || std::string(QXGSS_OID_ARC_2) != "1.3.6.1.4.1.32473.2")
    GTEST_SKIP() << "built with arcs of its own";
  EXPECT_EQ(std::string(QXGSS_OID_QX2_TEXT), "1.3.6.1.4.1.32473.1.1.9");
  EXPECT_EQ(std::string(QXGSS_OID_LDAP_TEXT), "1.3.6.1.4.1.32473.1.20");
  EXPECT_EQ(std::string(QXGSS_OID_QXNEGO_TEXT), "1.3.6.1.4.1.32473.2.3");
  EXPECT_EQ(std::string(QXGSS_OID_JWT_TEXT), "1.3.6.1.4.1.32473.2.4");
  // The arc 32473 is 1 * 16384 + 125 * 128 + 89, hence 81 fd 59.
  EXPECT_EQ(Bytes(qxgss_oid::kJwt.ab.begin(), qxgss_oid::kJwt.ab.begin() + qxgss_oid::kJwt.n),
            hex("2b 06 01 04 01 81 fd 59 02 04"));
}
