// The mechanism property set, from a configuration file named by the
// alternate-file variable: key texts of every form, the fallbacks of the
// conversion rules, each set's own key buffers, the VerifyDHKey property
// honoured, and a peer's prime shorter than the configuration's refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gsspmechprops.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgss_ftn_table.h"

namespace {

qxgss_ftn_table_struct* emptyTable() {
  static qxgss_ftn_table_struct t = [] {
    qxgss_ftn_table_struct table{};
    table.gssp_version = QXGSS_FTN_TABLE_VERSION;
    return table;
  }();
  return &t;
}

}  // namespace

qxgss_ftn_table_struct* ldapv3_init() { return emptyTable(); }
qxgss_ftn_table_struct* JWT_init() { return emptyTable(); }
qxgss_ftn_table_struct* gssp2gss_init() { return emptyTable(); }

namespace {

class MechProps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QXGSS_BIN_FILE", CVT_TEST_IMAGES "/mechprops_config.bin", 1);
    OM_uint32 minor = 0;
    qxgss_buffer_desc info{};
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT_ALT_BIN, nullptr, &info), GSS_S_COMPLETE) << std::hex << minor;
    std::free(info.value);
  }
  gssp_mechprops_t get(const char* pszName) {
    gssp_mechprops_t p = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_get_mechprops(&minor, pszName, &p), GSS_S_COMPLETE) << pszName;
    m_aSets.push_back(p);
    return p;
  }
  void TearDown() override {
    for (gssp_mechprops_t& p : m_aSets) {
      OM_uint32 minor = 0;
      EXPECT_EQ(gssp_release_mechprops(&minor, &p), GSS_S_COMPLETE);
      EXPECT_EQ(p, nullptr);
    }
  }
  std::vector<gssp_mechprops_t> m_aSets;
};

std::vector<unsigned char> keyBytes(const gssp_keystring_desc& k) {
  return std::vector<unsigned char>(k.Data, k.Data + k.Length);
}

TEST_F(MechProps, ConversionRulesAndKeys) {
  gssp_mechprops_t ldap = get("LDAP");
  ASSERT_NE(ldap, nullptr);
  EXPECT_EQ(ldap->LdapService.ts_port, 636u);
  EXPECT_EQ(ldap->LdapService.ts_ldapoptions.tl_ldapdebug, 0xffffffffu);  // "on" is not a number
  EXPECT_STREQ(ldap->LdapService.ts_servicename, "default_LDAP");
  EXPECT_STREQ(ldap->LdapService.ts_basefqdn, "dc=example");
  EXPECT_STREQ(ldap->LdapService.ts_grpbasefqdn, "dc=example");  // empty: a copy of the base
  EXPECT_NE(ldap->LdapService.ts_grpbasefqdn, ldap->LdapService.ts_basefqdn);
  EXPECT_STREQ(ldap->LdapService.ts_ldapoptions.tl_tlsprops.tt_reqcert, "");
  EXPECT_EQ(ldap->LdapService.ts_ldapoptions.tl_tlsprops.tt_cacert, nullptr);
  EXPECT_EQ(ldap->SigningHashAlg, 7u);
  EXPECT_EQ(ldap->VerifyDHKey, 1u);
  EXPECT_EQ(ldap->DHKeyP.Length, 80u);
  EXPECT_EQ(keyBytes(ldap->DHKeyP), std::vector<unsigned char>(80, 0xFF));
  // The generator written least-significant byte first is turned around;
  // the same text as the 2048-bit generator is not.
  ASSERT_EQ(ldap->DHKeyG.Length, 80u);
  EXPECT_EQ(ldap->DHKeyG.Data[79], 5);
  EXPECT_EQ(ldap->DHKeyG.Data[0], 0);
  ASSERT_EQ(ldap->DHKeyG2048.Length, 80u);
  EXPECT_EQ(ldap->DHKeyG2048.Data[0], 5);
  EXPECT_EQ(ldap->DHKeyP2048.Length, 0u);  // absent
  EXPECT_EQ(ldap->MechanismIgnoresQop, 0u);

  gssp_mechprops_t jwt = get("JWT");
  ASSERT_NE(jwt, nullptr);
  EXPECT_EQ(jwt->LdapService.ts_port, 389u);  // -1
  EXPECT_EQ(jwt->LdapService.ts_ldapoptions.tl_ldapdebug, 0u);
  EXPECT_EQ(jwt->SigningHashAlg, 0u);  // SHA384
  EXPECT_EQ(jwt->VerifyDHKey, 0u);
  EXPECT_EQ(keyBytes(jwt->DHKeyP), std::vector<unsigned char>(80, 0xAB));  // 161 digits: the first 160
  // A text with a character that is not a hex digit: the default bytes.
  ASSERT_EQ(jwt->DHKeyP2048.Length, 256u);
  EXPECT_EQ(jwt->DHKeyP2048.Data[0], 0x8A);
  EXPECT_EQ(jwt->DHKeyP2048.Data[255], 0x93);

  // Each set keeps its own key bytes.
  EXPECT_NE(ldap->DHKeyP.Data, jwt->DHKeyP.Data);
  EXPECT_EQ(keyBytes(ldap->DHKeyP), std::vector<unsigned char>(80, 0xFF));

  gssp_mechprops_t krb5 = get("krb5");
  ASSERT_NE(krb5, nullptr);
  EXPECT_EQ(krb5->LdapService.ts_port, 389u);  // "ldap"
  EXPECT_EQ(krb5->DHKeyP.Length, 0u);          // the empty text
  EXPECT_EQ(krb5->DHKeyP.Data, krb5->abDHKeyP);
  EXPECT_EQ(krb5->DHKeyP2048.Length, 256u);  // 514 digits: the default
  EXPECT_EQ(krb5->DHKeyP2048.Data[0], 0x8A);
  EXPECT_STREQ(krb5->CorvantaKeyTab, "/etc/corvanta.keytab");
  EXPECT_EQ(krb5->MechanismIgnoresQop, 1u);
  EXPECT_EQ(krb5->LdapNeedcanon, 1u);
  EXPECT_EQ(krb5->LdapService.ts_svcbindrqd, 1u);

  OM_uint32 minor = 0;
  gssp_mechprops_t p = nullptr;
  EXPECT_EQ(gssp_get_mechprops(&minor, "nosuch", &p), GSS_S_BAD_MECH);
  EXPECT_EQ(gssp_get_mechprops(&minor, "", &p), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(gssp_release_mechprops(&minor, nullptr), GSS_S_COMPLETE);
}

TEST_F(MechProps, PeerDiffieHellmanChecks) {
  gssp_mechprops_t ldap = get("ldap");
  gssp_mechprops_t jwt = get("JWT");
  ASSERT_NE(ldap, nullptr);
  ASSERT_NE(jwt, nullptr);
  OM_uint32 minor = 0;
  std::vector<unsigned char> p512(64, 0xC3), p640(80, 0xFF), p2048(256, 0xFF);
  const unsigned char two[] = {2}, one[] = {1};
  // By default no group under 2048 bits is taken, whatever the
  // configuration lists; a 2048-bit one is.
  unsetenv("QXGSS_ALLOW_LEGACY_DH_GROUPS");
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), two, 1), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(gssp_check_peer_dh(&minor, jwt, p640.data(), p640.size(), one, 1), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p2048.data(), p2048.size(), two, 1), GSS_S_COMPLETE);
  // The old gateway's groups, when allowed: never after four QOPs, which
  // name the 2048-bit group.
  setenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", "1", 1);
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), two, 1, true), GSS_S_DEFECTIVE_TOKEN);
  // ldap lists a 640-bit prime: a 512-bit peer prime is refused.
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p512.data(), p512.size(), two, 1), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), two, 1), GSS_S_COMPLETE);
  // VerifyDHKey yes: public values 1 and p - 1 are refused.
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), one, 1), GSS_S_DEFECTIVE_TOKEN);
  std::vector<unsigned char> pMinus1 = p640;
  pMinus1.back() -= 1;
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), pMinus1.data(), pMinus1.size()),
            GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(gssp_check_peer_dh(&minor, ldap, p640.data(), p640.size(), p640.data(), p640.size()),
            GSS_S_DEFECTIVE_TOKEN);
  // Without VerifyDHKey the public value is not examined, the prime still is.
  EXPECT_EQ(gssp_check_peer_dh(&minor, jwt, p640.data(), p640.size(), one, 1), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_check_peer_dh(&minor, jwt, p512.data(), p512.size(), one, 1), GSS_S_DEFECTIVE_TOKEN);
  unsetenv("QXGSS_ALLOW_LEGACY_DH_GROUPS");
}

}  // namespace
