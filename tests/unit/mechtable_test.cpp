// The mechanism table read from small configurations: a mechanism without
// Prefix disabled with its warning line, a legacy QOP and its OID text,
// negotiated mechanisms with parts missing, property records, and a
// Default-level QOP the algorithm layer cannot perform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qxgss/configapi.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssinit.h"

namespace {

std::string loadStatus() {
  qxgss_buffer_desc b{};
  qxgss_INT_GetLoadStatus(&b);
  std::string s(static_cast<char*>(b.value) ? static_cast<char*>(b.value) : "", b.length);
  std::free(b.value);
  return s;
}

TEST(MechTable, ReadFromAConfiguration) {
  pQcfgHandle = QcfgOpenFile(CVT_TEST_IMAGES "/mechtable_config.bin", QCFG_OPEN_NONE);
  ASSERT_NE(pQcfgHandle, nullptr);
  OM_uint32 minor = 0;
  ASSERT_EQ(read_config_data(&minor), GSS_S_COMPLETE) << std::hex << minor;
  ASSERT_EQ(MechCount, 2);
  EXPECT_EQ(pMechInfo[0].fEnabled, 0);
  EXPECT_EQ(pMechInfo[0].fUseMech, 0);
  const MechInfo_t& m = pMechInfo[1];
  EXPECT_EQ(m.fEnabled, 1);
  EXPECT_EQ(m.fDefaultMech, 1);
  EXPECT_EQ(m.LegacyQopCount, 1u);
  EXPECT_EQ(m.MechQopValue, 5);
  EXPECT_STREQ(m.pszQopOid, "0.0.2.128.1.4.4.5");
  ASSERT_NE(m.pQopOidSet, nullptr);
  EXPECT_EQ(m.pQopOidSet->count, 1u);
  EXPECT_EQ(m.DefaultQopCount, 0u);
  // Each negotiated mechanism keeps its own pair; one without ObjectId is
  // left out, one without Enable is enabled.
  ASSERT_EQ(m.NegotiatedMechCount, 2u);
  EXPECT_STREQ(m.pNegMechInfo[0].pNegotiatedMech, "1.2.3.1");
  EXPECT_TRUE(m.pNegMechInfo[0].fEnabled);
  EXPECT_STREQ(m.pNegMechInfo[1].pNegotiatedMech, "1.2.3.9");
  EXPECT_FALSE(m.pNegMechInfo[1].fEnabled);
  EXPECT_EQ(m.RequiredLibCount, 1u);
  EXPECT_EQ(m.ppRequiredLib[0], nullptr);
  // Records: CredentialUsage -12, DefaultMechanism, LdapServerName "hello"
  // (16 bytes), MechanismEnabled "YES" a boolean.
  EXPECT_EQ(m.MechPropBuffer.length, 12u + 12u + 16u + 12u);
  qxgss_buffer_desc buf = m.MechPropBuffer;
  std::uint32_t uType = 0;
  gssp_data_value_t v{};
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 26, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(v.Int, -12);
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 1, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(uType, QXGSS_PROP_TYPE_BOOLEAN);
  EXPECT_EQ(v.Boolean, 1u);

  std::string status = loadStatus();
  EXPECT_NE(status.find("ConfigureWarning: QXGSS Config File: Mechanism Elements->Prefix: cannot read\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("ConfigureWarning: Negotiated Mechanism object ID not found"), std::string::npos) << status;
  qxgss_INT_FreeMechTable();
  EXPECT_EQ(pMechInfo, nullptr);
  EXPECT_EQ(pQcfgHandle, nullptr);
}

TEST(MechTable, UnsupportedDefaultQopFailsTheConfiguration) {
  pQcfgHandle = QcfgOpenFile(CVT_TEST_IMAGES "/mechtable_unsupported.bin", QCFG_OPEN_NONE);
  ASSERT_NE(pQcfgHandle, nullptr);
  OM_uint32 minor = 0;
  EXPECT_EQ(read_config_data(&minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP);
  EXPECT_NE(loadStatus().find("ConfigureWarning: "), std::string::npos);
  qxgss_INT_FreeMechTable();
}

}  // namespace
