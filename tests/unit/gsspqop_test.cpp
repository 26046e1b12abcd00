// QOP negotiation parcels: the local cipher-suites parcel against the
// hand-worked 73 octets, support tests against a hand-written peer parcel,
// the acceptor's choice of the four levels, the QOP parcel decoded from
// hand-written octets, and the initiator's refusal of levels it does not
// offer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_oid_arcs.h"
#include "qxgss/qxgssconstants.h"

#include "one_mech_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const void* p, std::size_t n) {
  const auto* pb = static_cast<const unsigned char*>(p);
  return Bytes(pb, pb + n);
}

// The algorithm layer's 17 rows as a parcel, worked out by hand.
const Bytes kLocalSuites = {
    0xE1, 0x47,
    0xE2, 0x2D, 0xD0, 0x01, 0x02,                                       // AES
    0xD3, 0x01, 0x01, 0xD3, 0x01, 0x03, 0xD3, 0x01, 0x04, 0xD3, 0x01, 0x02, 0xD3, 0x01, 0x05,
    0xD3, 0x01, 0x06, 0xD3, 0x01, 0x07, 0xD3, 0x01, 0x08, 0xD3, 0x01, 0x09,  // modes
    0xD4, 0x01, 0x04,                                                   // PKCS5 padding
    0xD5, 0x02, 0x00, 0x80, 0xD5, 0x02, 0x00, 0xC0, 0xD5, 0x02, 0x01, 0x00,  // 128, 192, 256
    0xE2, 0x03, 0xD1, 0x01, 0x04,                                       // SHA1
    0xE2, 0x03, 0xD1, 0x01, 0x06,                                       // SHA256
    0xE2, 0x03, 0xD1, 0x01, 0x07,                                       // SHA512
    0xE2, 0x07, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00,               // DH, 2048-bit P
};

// A peer with AES in modes CBC and GCM, PKCS5, 128 and 256-bit keys,
// SHA256 only, and DH with a 2048-bit P.
const Bytes kPeerSuites = {
    0xE1, 0x24,
    0xE2, 0x14, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x01, 0xD3, 0x01, 0x05, 0xD4, 0x01, 0x04,
    0xD5, 0x02, 0x00, 0x80, 0xD5, 0x02, 0x01, 0x00,
    0xE2, 0x03, 0xD1, 0x01, 0x06,
    0xE2, 0x07, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00,
};

AlgQOPEx qop(std::uint32_t keySize, std::uint32_t mode, std::uint32_t digest) {
  AlgQOPEx e{};
  e.legacyQOP.iVersion = 1;
  e.legacyQOP.iCipher = 2;
  e.legacyQOP.iKeySize = keySize;
  e.legacyQOP.iMode = mode;
  e.legacyQOP.iPadding = 4;
  e.legacyQOP.iDigest = digest;
  e.iKeyExchAlg = 5;
  e.iPKeySize = 2048;
  return e;
}

std::uint32_t supported(const AlgQOPEx& e, const Bytes& abSuites) {
  gssp_cipher_suites_desc s{static_cast<std::uint32_t>(abSuites.size()), const_cast<unsigned char*>(abSuites.data())};
  std::uint32_t f = 7;
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_test_algqop_supported(&minor, &e, &s, &f), GSS_S_COMPLETE);
  return f;
}

TEST(QopParcels, LocalCipherSuitesAreTheHandWorkedOctets) {
  gssp_cipher_suites_desc a{}, b{};
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_get_cipher_suites(&minor, &a), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_get_cipher_suites(&minor, &b), GSS_S_COMPLETE);
  ASSERT_EQ(kLocalSuites.size(), 73u);
  EXPECT_EQ(bytesOf(a.ciphersuites, a.length), kLocalSuites);
  EXPECT_EQ(bytesOf(b.ciphersuites, b.length), kLocalSuites);
  EXPECT_NE(a.ciphersuites, b.ciphersuites);
  std::free(a.ciphersuites);
  std::free(b.ciphersuites);
  EXPECT_EQ(gssp_get_cipher_suites(&minor, nullptr), GSS_S_COMPLETE);
}

TEST(QopParcels, SupportTestsAgainstAPeer) {
  EXPECT_EQ(supported(qop(256, 5, 6), kPeerSuites), 1u);
  EXPECT_EQ(supported(qop(256, 5, 4), kPeerSuites), 0u);  // SHA1 missing
  EXPECT_EQ(supported(qop(192, 5, 6), kPeerSuites), 0u);  // 192-bit key missing
  EXPECT_EQ(supported(qop(128, 9, 6), kPeerSuites), 0u);  // GCM96 missing
  EXPECT_EQ(supported(qop(128, 9, 6), kLocalSuites), 1u);
  // The scan of a suite ends at the algorithm's tag with another value.
  const Bytes abSplit = {0xE1, 0x12, 0xE2, 0x10, 0xD0, 0x01, 0x02, 0xD0, 0x01, 0x03,
                         0xD0, 0x01, 0x02, 0xD5, 0x02, 0x01, 0x00, 0xD3, 0x01, 0x05};
  gssp_cipher_suites_desc s{static_cast<std::uint32_t>(abSplit.size()), const_cast<unsigned char*>(abSplit.data())};
  std::uint32_t f = 7;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_test_qop_property_supported(&minor, 16, 2, 21, 256, &s, &f), GSS_S_COMPLETE);
  EXPECT_EQ(f, 0u);
  // Malformed peers: wrong root, a universal integer, a cut-short parcel.
  const Bytes aabBad[] = {{0xE2, 0x03, 0xD0, 0x01, 0x02},
                          {0xE1, 0x05, 0xE2, 0x03, 0x02, 0x01, 0x02},
                          {0xE1, 0x24, 0xE2, 0x14, 0xD0}};
  for (const Bytes& ab : aabBad) {
    gssp_cipher_suites_desc bad{static_cast<std::uint32_t>(ab.size()), const_cast<unsigned char*>(ab.data())};
    EXPECT_EQ(gssp_test_qop_property_supported(&minor, 16, 2, 21, 256, &bad, &f), GSS_S_FAILURE);
    EXPECT_EQ(minor, QXGSS_MINOR_SUITES_DECODE);
  }
}

// One mechanism whose QOP lists the test sets.
class QopMech : public OneMechTest {
 protected:
  void SetUp() override {
    installMech(qxgss_OID_desc{qxgss_oid::kQx2.n, const_cast<std::uint8_t*>(qxgss_oid::kQx2.ab.data())});
  }
  void setLists(std::vector<AlgQOPEx>& d, std::vector<AlgQOPEx>& l, std::vector<AlgQOPEx>& m,
                std::vector<AlgQOPEx>& h) {
    m_mech.pDefaultQOPs = d.data();
    m_mech.DefaultQopCount = static_cast<unsigned>(d.size());
    m_mech.pLowQOPs = l.data();
    m_mech.LowQopCount = static_cast<unsigned>(l.size());
    m_mech.pMediumQOPs = m.data();
    m_mech.MediumQopCount = static_cast<unsigned>(m.size());
    m_mech.pHighQOPs = h.data();
    m_mech.HighQopCount = static_cast<unsigned>(h.size());
  }
};

bool sameAlgs(const AlgQOPEx& a, const AlgQOPEx& b) {
  return a.legacyQOP.iCipher == b.legacyQOP.iCipher && a.legacyQOP.iKeySize == b.legacyQOP.iKeySize &&
         a.legacyQOP.iMode == b.legacyQOP.iMode && a.legacyQOP.iPadding == b.legacyQOP.iPadding &&
         a.legacyQOP.iDigest == b.legacyQOP.iDigest && a.iKeyExchAlg == b.iKeyExchAlg && a.iPKeySize == b.iPKeySize;
}

TEST_F(QopMech, AcceptorChoosesEachLevelFromItsList) {
  std::vector<AlgQOPEx> d = {qop(192, 5, 6), qop(256, 5, 6)};  // the peer lacks the first
  std::vector<AlgQOPEx> l;                                     // empty: the default
  std::vector<AlgQOPEx> m = {qop(128, 9, 6)};                  // nothing the peer has
  std::vector<AlgQOPEx> h = {qop(128, 1, 4), qop(128, 1, 6)};  // the second
  setLists(d, l, m, h);
  gssp_cipher_suites_desc peer{static_cast<std::uint32_t>(kPeerSuites.size()),
                               const_cast<unsigned char*>(kPeerSuites.data())};
  gssp_qop_parcel_desc parcel{};
  std::uint32_t n = 0;
  AlgQOPEx* pEntries = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_calculate_qops(&minor, &m_mech.MechOid, &peer, &parcel, &n, &pEntries), GSS_S_COMPLETE);
  ASSERT_EQ(n, 4u);
  EXPECT_TRUE(sameAlgs(pEntries[0], d[1]));
  EXPECT_EQ(pEntries[0].iMechQOP, 0u);
  EXPECT_TRUE(sameAlgs(pEntries[1], d[1]));
  EXPECT_EQ(pEntries[1].iMechQOP, 1u);
  EXPECT_TRUE(sameAlgs(pEntries[2], m[0]));
  EXPECT_EQ(pEntries[2].iMechQOP, GSSP_QOP_UNSUPPORTED);
  EXPECT_TRUE(sameAlgs(pEntries[3], h[1]));
  EXPECT_EQ(pEntries[3].iMechQOP, 3u);

  // Decoded, each level comes back under its own tag.
  std::uint32_t nBack = 0;
  AlgQOPEx* pBack = nullptr;
  ASSERT_EQ(gssp_inquire_qops(&minor, &parcel, &nBack, &pBack), GSS_S_COMPLETE);
  ASSERT_EQ(nBack, 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pBack[i].iMechQOP, i);
    EXPECT_TRUE(sameAlgs(pBack[i], pEntries[i])) << i;
  }
  // The initiator with the same lists accepts levels 0, 1 and 3; level 2
  // is one it offers too (its own medium list) even though the peer lacks
  // it; a level it does not offer is refused.
  EXPECT_EQ(gssp_verify_qops_offered(&minor, &m_mech.MechOid, nBack, pBack), GSS_S_COMPLETE);
  pBack[3] = qop(192, 1, 7);
  pBack[3].iMechQOP = 3;
  EXPECT_EQ(gssp_verify_qops_offered(&minor, &m_mech.MechOid, nBack, pBack), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, QXGSS_MINOR_QOP_PARCEL_DECODE);
  pBack[3] = d[0];  // a default level presented as high: not in the high list
  pBack[3].iMechQOP = 3;
  EXPECT_EQ(gssp_verify_qops_offered(&minor, &m_mech.MechOid, nBack, pBack), GSS_S_BAD_QOP);
  std::free(pBack);
  std::free(pEntries);
  std::free(parcel.qopparcel);
}

TEST_F(QopMech, NoCommonDefaultIsRefused) {
  std::vector<AlgQOPEx> d = {qop(192, 5, 6), qop(256, 9, 6)};
  std::vector<AlgQOPEx> none;
  setLists(d, none, none, none);
  gssp_cipher_suites_desc peer{static_cast<std::uint32_t>(kPeerSuites.size()),
                               const_cast<unsigned char*>(kPeerSuites.data())};
  gssp_qop_parcel_desc parcel{5, reinterpret_cast<void*>(1)};
  std::uint32_t n = 9;
  AlgQOPEx* pEntries = reinterpret_cast<AlgQOPEx*>(1);
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_calculate_qops(&minor, &m_mech.MechOid, &peer, &parcel, &n, &pEntries), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP);
  EXPECT_EQ(parcel.qopparcel, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pEntries, nullptr);
  setLists(none, none, none, none);
  EXPECT_EQ(gssp_calculate_qops(&minor, &m_mech.MechOid, &peer, &parcel, &n, &pEntries), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_DEFAULT_QOP);
}

TEST(QopParcels, DecodesHandWrittenQopParcels) {
  // The example level: AES-256 CBC PKCS5, SHA1, DH with a 2048-bit P.
  const Bytes abLevel = {0x17, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x01, 0xD4, 0x01, 0x04, 0xD5, 0x02, 0x01,
                         0x00, 0xD1, 0x01, 0x04, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00};
  Bytes ab = {0xE3, 0x64};
  for (unsigned char tag : {0xE4, 0xE5, 0xE6, 0xE7}) {
    ab.push_back(tag);
    ab.insert(ab.end(), abLevel.begin(), abLevel.end());
  }
  gssp_qop_parcel_desc parcel{static_cast<std::uint32_t>(ab.size()), ab.data()};
  std::uint32_t n = 0;
  AlgQOPEx* p = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_inquire_qops(&minor, &parcel, &n, &p), GSS_S_COMPLETE);
  ASSERT_EQ(n, 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].legacyQOP.iVersion, 1u);
    EXPECT_EQ(p[i].iMechQOP, i);
    EXPECT_TRUE(sameAlgs(p[i], qop(256, 1, 4)));
  }
  std::free(p);

  // Tag 23 inside a level is skipped; a root without children gives 0.
  const Bytes abSkip = {0xE3, 0x05, 0xE4, 0x03, 0xD7, 0x01, 0x09};
  gssp_qop_parcel_desc skip{static_cast<std::uint32_t>(abSkip.size()), const_cast<unsigned char*>(abSkip.data())};
  ASSERT_EQ(gssp_inquire_qops(&minor, &skip, &n, &p), GSS_S_COMPLETE);
  EXPECT_EQ(n, 1u);
  std::free(p);
  const Bytes abEmpty = {0xE3, 0x00};
  gssp_qop_parcel_desc empty{2, const_cast<unsigned char*>(abEmpty.data())};
  ASSERT_EQ(gssp_inquire_qops(&minor, &empty, &n, &p), GSS_S_COMPLETE);
  EXPECT_EQ(n, 0u);
  std::free(p);

  const Bytes aabBad[] = {{0xE1, 0x02, 0xE4, 0x00},   // root tag 1
                          {0xE3, 0x02, 0xE8, 0x00},   // level tag 8
                          {0xE3, 0x05, 0xE4, 0x03, 0x02, 0x01, 0x02},  // universal integer
                          {0xE3, 0x05, 0xE4}};         // cut short
  for (const Bytes& bad : aabBad) {
    gssp_qop_parcel_desc b{static_cast<std::uint32_t>(bad.size()), const_cast<unsigned char*>(bad.data())};
    p = reinterpret_cast<AlgQOPEx*>(1);
    EXPECT_EQ(gssp_inquire_qops(&minor, &b, &n, &p), GSS_S_FAILURE);
    EXPECT_EQ(minor, QXGSS_MINOR_QOP_PARCEL_DECODE);
    EXPECT_EQ(p, nullptr);
  }
}

}  // namespace

// The initiator's whole check of the acceptor's answer: a level must be in
// its configuration and supported by the suites it sent, which leave out
// CCM and GCM96 unless their setting allows them.
TEST_F(QopMech, ChosenLevelsMustBeConfiguredAndOffered) {
  std::vector<AlgQOPEx> d = {qop(128, 9, 6), qop(128, 6, 6), qop(128, 1, 4)}, none;
  setLists(d, none, none, none);
  auto four = [](const AlgQOPEx& e) {
    std::vector<AlgQOPEx> v(4, e);
    for (std::uint32_t i = 0; i < 4; ++i) v[i].iMechQOP = i;
    return v;
  };
  struct Case {
    AlgQOPEx level;
    bool fSetting;
    OM_uint32 major;
  };
  const Case cases[] = {
      {qop(128, 1, 4), false, GSS_S_COMPLETE},  // CBC, SHA-1: listed and offered
      {qop(128, 3, 6), false, GSS_S_BAD_QOP},   // ECB: offered, never listed
      {qop(256, 1, 4), false, GSS_S_BAD_QOP},   // CBC, SHA-1 with a key size not listed
      {qop(128, 9, 6), false, GSS_S_BAD_QOP},   // GCM96: listed, not offered
      {qop(128, 6, 6), false, GSS_S_BAD_QOP},   // CCM: listed, not offered
      {qop(128, 9, 6), true, GSS_S_COMPLETE},
      {qop(128, 6, 6), true, GSS_S_COMPLETE},
  };
  for (const Case& c : cases) {
    if (c.fSetting) setenv("QXGSS_ALLOW_SHARED_NONCE_MODES", "1", 1);
    std::vector<AlgQOPEx> v = four(c.level);
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_check_chosen_qops(&minor, &m_mech.MechOid, 4, v.data()), c.major)
        << "mode " << c.level.legacyQOP.iMode << " setting " << c.fSetting;
    if (c.major != GSS_S_COMPLETE) {
      EXPECT_EQ(minor, QXGSS_MINOR_QOP_PARCEL_DECODE);
    }
    unsetenv("QXGSS_ALLOW_SHARED_NONCE_MODES");
  }
}

// The suites an initiator sends by default, worked out by hand: the local
// parcel without modes 6 (CCM) and 9 (GCM96).
TEST(QopSuites, OfferedParcelLeavesOutSharedNonceModes) {
  unsetenv("QXGSS_ALLOW_SHARED_NONCE_MODES");
  const Bytes kOffered = {
      0xE1, 0x41,
      0xE2, 0x27, 0xD0, 0x01, 0x02,
      0xD3, 0x01, 0x01, 0xD3, 0x01, 0x03, 0xD3, 0x01, 0x04, 0xD3, 0x01, 0x02, 0xD3, 0x01, 0x05,
      0xD3, 0x01, 0x07, 0xD3, 0x01, 0x08,
      0xD4, 0x01, 0x04,
      0xD5, 0x02, 0x00, 0x80, 0xD5, 0x02, 0x00, 0xC0, 0xD5, 0x02, 0x01, 0x00,
      0xE2, 0x03, 0xD1, 0x01, 0x04,
      0xE2, 0x03, 0xD1, 0x01, 0x06,
      0xE2, 0x03, 0xD1, 0x01, 0x07,
      0xE2, 0x07, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00,
  };
  OM_uint32 minor = 0;
  gssp_cipher_suites_desc s{0, nullptr};
  ASSERT_EQ(gssp_get_offered_cipher_suites(&minor, &s), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(s.ciphersuites, s.length), kOffered);
  std::free(s.ciphersuites);
  setenv("QXGSS_ALLOW_SHARED_NONCE_MODES", "1", 1);
  ASSERT_EQ(gssp_get_offered_cipher_suites(&minor, &s), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(s.ciphersuites, s.length), kLocalSuites);
  std::free(s.ciphersuites);
  unsetenv("QXGSS_ALLOW_SHARED_NONCE_MODES");
}
