// Configuring the library once per process, with the compiled-in
// configuration: refused modes, a retry after an injected failure that
// starts clean, two threads configuring at once, and the mechanism table,
// load-status text and QOP choice that the configuration produces.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgss_oid_arcs.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_userprops.h"

namespace {

// What QX2's configure step does in this test: fail once, then wait for
// the main thread while the library is configuring.
std::mutex g_m;
std::condition_variable g_cv;
bool g_fFailNext = false;
bool g_fHoldInConfigure = false;
bool g_fInConfigure = false;
bool g_fRelease = false;

OM_uint32 qx2Configure(OM_uint32* pMinor, OM_uint32, qxgss_buffer_t, qxgss_buffer_t pText) {
  std::unique_lock<std::mutex> lock(g_m);
  if (g_fFailNext) {
    g_fFailNext = false;
    *pMinor = 0xe1000065u;
    return GSS_S_FAILURE;
  }
  if (pText != nullptr) {
    pText->value = std::malloc(4);
    std::memcpy(pText->value, "QX2;", 4);
    pText->length = 4;
  }
  if (g_fHoldInConfigure) {
    g_fInConfigure = true;
    g_cv.notify_all();
    g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_fRelease; });
  }
  *pMinor = QXGSS_MINOR_SUCCESS;
  return GSS_S_COMPLETE;
}

// QX2's list names itself and ldap; ldap is left out of the usable set.
OM_uint32 qx2IndicateMechs(OM_uint32* pMinor, qxgss_OID_set* ppSet) {
  OM_uint32 major = gssp_create_empty_oid_set(pMinor, ppSet);
  qxgss_OID_desc qx2{qxgss_oid::kQx2.n, const_cast<std::uint8_t*>(qxgss_oid::kQx2.ab.data())};
  qxgss_OID_desc ldap{qxgss_oid::kLdap.n, const_cast<std::uint8_t*>(qxgss_oid::kLdap.ab.data())};
  if (major == GSS_S_COMPLETE) major = gssp_add_oid_set_member(pMinor, &qx2, ppSet);
  if (major == GSS_S_COMPLETE) major = gssp_add_oid_set_member(pMinor, &ldap, ppSet);
  return major;
}

OM_uint32 ldapConfigure(OM_uint32* pMinor, OM_uint32, qxgss_buffer_t, qxgss_buffer_t) {
  *pMinor = QXGSS_MINOR_MECH_ASKS_DISABLE;  // asks to be left out
  return GSS_S_FAILURE;
}

qxgss_ftn_table_struct* table(pf_gssp_configure fConfigure) {
  auto* p = new qxgss_ftn_table_struct{};
  p->gssp_version = QXGSS_FTN_TABLE_VERSION;
  p->ftn_gssp_configure = fConfigure;
  return p;
}

}  // namespace

// The mechanisms' entry points, as their libraries will provide them.
qxgss_ftn_table_struct* QX2_init() {
  static qxgss_ftn_table_struct* p = [] {
    qxgss_ftn_table_struct* t = table(qx2Configure);
    t->ftn_gssp_indicate_mechs = qx2IndicateMechs;
    return t;
  }();
  return p;
}
qxgss_ftn_table_struct* ldapv3_init() {
  static qxgss_ftn_table_struct* p = table(ldapConfigure);
  return p;
}
qxgss_ftn_table_struct* gssp2gss_init() {
  static qxgss_ftn_table_struct* p = table(nullptr);
  return p;
}
qxgss_ftn_table_struct* QXNEGO_init() {
  static qxgss_ftn_table_struct* p = table(nullptr);
  return p;
}
qxgss_ftn_table_struct* JWT_init() {
  static qxgss_ftn_table_struct* p = table(nullptr);
  return p;
}

namespace {

// One process, one configuration: the steps run in order in one test.
TEST(ConfigureOnce, RefusalsRetryConcurrencyAndTheResultingTable) {
  OM_uint32 minor = 0;
  EXPECT_EQ(qxgss_terminate(&minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NOT_READY);
  EXPECT_EQ(qxgss_configure(&minor, 7, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_BAD_MODE);
  EXPECT_EQ(qxgss_configure(&minor, QXGSS_SERVER, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_SERVER_MODE_REFUSED);
  // Test mode needs its directory.
  EXPECT_EQ(qxgss_configure(&minor, QXGSS_TEST, nullptr, nullptr), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_LIBRARY_PATH);
  EXPECT_EQ(qxgss_INT_LibraryStatus(), QXGSS_NOT_CONFIGURED);

  // An injected failure of a mechanism's configure step: everything built
  // is freed and no default mechanism is left behind; the load-status text
  // gathered before the failure stays with the caller.
  g_fFailNext = true;
  qxgss_buffer_desc info{};
  EXPECT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, &info), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe1000065u);
  EXPECT_EQ(qxgss_INT_LibraryStatus(), QXGSS_NOT_CONFIGURED);
  EXPECT_EQ(pMechInfo, nullptr);
  EXPECT_EQ(MechCount, 0);
  EXPECT_EQ(DefaultMech, -1);
  ASSERT_NE(info.value, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(info.value), info.length),
            "QXGSS_BIN_FILE not set.\nEmbedded configuration used in kovagss.\n");
  std::free(info.value);
  info = qxgss_buffer_desc{};

  // Two callers at once: the second is refused while the first configures,
  // and a third after success hears that it is done.
  g_fHoldInConfigure = true;
  OM_uint32 majorFirst = 1, minorFirst = 0;
  std::thread first([&] { majorFirst = qxgss_configure(&minorFirst, QXGSS_CLIENT, nullptr, &info); });
  {
    std::unique_lock<std::mutex> lock(g_m);
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_fInConfigure; }));
  }
  EXPECT_EQ(qxgss_INT_LibraryStatus(), QXGSS_CONFIGURING);
  OM_uint32 minorSecond = 0;
  EXPECT_EQ(qxgss_configure(&minorSecond, QXGSS_CLIENT, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minorSecond, QXGSS_MINOR_INIT_IN_PROGRESS);
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_fRelease = true;
  }
  g_cv.notify_all();
  first.join();
  ASSERT_EQ(majorFirst, GSS_S_COMPLETE);
  EXPECT_EQ(minorFirst, QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(qxgss_INT_LibraryStatus(), QXGSS_READY);
  EXPECT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_ALREADY_CONFIGURED);

  // The compiled-in configuration names no identity provider.
  qxgss_buffer_desc url{1, nullptr}, client{1, nullptr};
  EXPECT_EQ(qxgss_inquire_idp_parameters(&minor, &url, &client), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_IDP_NOT_CONFIGURED);
  EXPECT_EQ(url.length, 0u);
  EXPECT_EQ(client.value, nullptr);
  OM_uint32 uSequence = 9;
  EXPECT_EQ(qxgss_inquire_configuration_sequence(&minor, &uSequence), GSS_S_COMPLETE);
  EXPECT_EQ(uSequence, 0u);
  EXPECT_EQ(qxgss_terminate(&minor), GSS_S_UNAVAILABLE);

  // The load-status text of the compiled-in configuration, then the
  // mechanism's own text.
  EXPECT_EQ(std::string(static_cast<char*>(info.value), info.length),
            "QXGSS_BIN_FILE not set.\nEmbedded configuration used in kovagss.\nQX2;");
  std::free(info.value);

  // The table: five mechanisms in order, QX2 the default; ldap asked to be
  // left out.
  ASSERT_EQ(MechCount, 5);
  const char* const apszNames[] = {"QX2", "ldap", "KRB5", "QXNEGO", "JWT"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(pMechInfo[i].pszMechName, apszNames[i]);
  EXPECT_EQ(DefaultMech, 0);
  EXPECT_EQ(pMechInfo[0].fUseMech, 1);
  EXPECT_EQ(pMechInfo[1].fUseMech, 0);
  EXPECT_EQ(pMechInfo[2].fUseMech, 1);
  EXPECT_EQ(pMechInfo[2].RequiredLibCount, 1u);
  EXPECT_STREQ(pMechInfo[2].ppRequiredLib[0], "libgssapi_krb5.so.2");
  EXPECT_EQ(pMechInfo[2].DefaultQopCount, 0u);
  ASSERT_EQ(pMechInfo[3].NegotiatedMechCount, 4u);
  EXPECT_STREQ(pMechInfo[3].pNegMechInfo[0].pNegotiatedMech, QXGSS_OID_KRB5_TEXT);
  EXPECT_STREQ(pMechInfo[3].pNegMechInfo[3].pNegotiatedMech, QXGSS_OID_QX2_TEXT);
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(pMechInfo[3].pNegMechInfo[i].fEnabled);
  for (int i : {0, 1, 4}) {
    const MechInfo_t& m = pMechInfo[i];
    EXPECT_EQ(m.DefaultQopCount, 12u) << i;
    EXPECT_EQ(m.LowQopCount + m.MediumQopCount + m.HighQopCount + m.LegacyQopCount, 0u) << i;
  }
  // The usable-mechanism set: QX2, not the left-out ldap.
  ASSERT_NE(pIndicateMechsOidSet, nullptr);
  ASSERT_EQ(pIndicateMechsOidSet->count, 1u);
  EXPECT_TRUE(gssp_oid_equal(&pIndicateMechsOidSet->elements[0], &pMechInfo[0].MechOid));
  EXPECT_EQ(pMechInfo[0].MechOid.length, qxgss_oid::kQx2.n);
  EXPECT_EQ(std::memcmp(pMechInfo[0].MechOid.elements, qxgss_oid::kQx2.ab.data(), qxgss_oid::kQx2.n), 0);

  // QX2 as acceptor, the peer being this library: all four levels are
  // AES-128 GCM96 with PKCS5 padding, SHA-256 and a 2048-bit DH prime.
  gssp_cipher_suites_desc local{};
  ASSERT_EQ(gssp_get_cipher_suites(&minor, &local), GSS_S_COMPLETE);
  std::uint32_t n = 0;
  AlgQOPEx* pEntries = nullptr;
  ASSERT_EQ(gssp_calculate_qops(&minor, &pMechInfo[0].MechOid, &local, nullptr, &n, &pEntries), GSS_S_COMPLETE);
  ASSERT_EQ(n, 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const AlgQOPEx& e = pEntries[i];
    EXPECT_EQ(e.iMechQOP, i);
    EXPECT_EQ(e.legacyQOP.iCipher, 2u);
    EXPECT_EQ(e.legacyQOP.iKeySize, 128u);
    EXPECT_EQ(e.legacyQOP.iMode, 9u);
    EXPECT_EQ(e.legacyQOP.iPadding, 4u);
    EXPECT_EQ(e.legacyQOP.iDigest, 6u);
    EXPECT_EQ(e.iKeyExchAlg, 5u);
    EXPECT_EQ(e.iPKeySize, 2048u);
  }
  EXPECT_EQ(gssp_verify_qops_offered(&minor, &pMechInfo[0].MechOid, n, pEntries), GSS_S_COMPLETE);
  std::free(pEntries);
  std::free(local.ciphersuites);
  // A peer with no common suite (AES only in OFB mode) is refused.
  const unsigned char abPeer[] = {0xE1, 0x1D, 0xE2, 0x0D, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x04, 0xD4, 0x01, 0x04,
                                  0xD5, 0x02, 0x00, 0x80, 0xE2, 0x03, 0xD1, 0x01, 0x06, 0xE2, 0x07, 0xD2, 0x01,
                                  0x05, 0xD6, 0x02, 0x08, 0x00};
  gssp_cipher_suites_desc peer{sizeof abPeer, const_cast<unsigned char*>(abPeer)};
  EXPECT_EQ(gssp_calculate_qops(&minor, &pMechInfo[0].MechOid, &peer, nullptr, &n, &pEntries), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP);
}

}  // namespace
