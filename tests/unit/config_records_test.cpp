/*
 * Pins the JSON that toJSON builds from two configuration records. The gateway record is small
 * enough to compare as one whole string, while the larger one is checked by key count, end keys
 * and fragments of its dump.
 */
#include "corvantasql/wire/config_records.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using corvantasql::toJSON;

TEST(ConfigRecords, GatewayConfigJSON) {
  corvantasql::gtwConfig g;
  g.M_uSSOSupport = 1;
  // The dump below carries the version only as text; these four bytes do not appear in it.
  g.m_abyQXGSSVersion = {17, 20, 0, 5};
  g.M_sQXGSSVersion = "17.20.00.05";
  g.M_bSupportsTLS = true;
  g.M_byOffersHTTPSPort = 1;
  g.M_sIdentityProviderURL = "https://idp";
  EXPECT_EQ(toJSON(g).dump(),
            R"({"SSOSupport":1,"QXGSSVersion":"17.20.00.05","UTF16Credentials":false,"GatewayNodeId":0,)"
            R"("RecoverableProtocol":false,"ControlData":false,"Redrive":false,"SecurityPolicy":0,"NegoMech":0,)"
            R"("IdentityProviderClientID":"","IdentityProviderURL":"https://idp","SupportsTLS":true,)"
            R"("OffersLegacyPort":0,"OffersHTTPSPort":1,"OIDCScope":""})");
  EXPECT_FALSE(g.isLegacyPortAvailable());
  EXPECT_TRUE(g.isHTTPSPortAvailable());
  // A default record counts the legacy port as available, whereas the one above, offering only
  // HTTPS, does not.
  EXPECT_TRUE(corvantasql::gtwConfig().isLegacyPortAvailable());
  EXPECT_FALSE(corvantasql::gtwConfig().isHTTPSPortAvailable());
}

TEST(ConfigRecords, ConfigJSON) {
  corvantasql::config c;
  const auto jEmpty = toJSON(c);
  // Every keyed field once: a repeated key would have overwritten another.
  EXPECT_EQ(jEmpty.size(), 120u);
  // Empty lists come out as null, not as [].
  EXPECT_TRUE(jEmpty["VProcs"].is_null());
  EXPECT_TRUE(jEmpty["AMPNumbers"].is_null());
  EXPECT_TRUE(jEmpty["Charsets"].is_null());
  // Keys keep insertion order: sorted by name, "1MBExtendedResponseSupport" would come before this
  // one.
  EXPECT_EQ(jEmpty.begin().key(), "FirstSessionNumber");
  EXPECT_EQ((--jEmpty.end()).key(), "DatabaseVersionNumber");
  for (const char* sKey : {"1MBExtendedResponseSupport", "TemporalEnabledLevel", "MonitorPartitionAsyncAbort",
                           "CSVDatasetDataTypeSupport", "MeridorCDCSupport", "ExtendedObjectNamesInParcels",
                           "MaxRecordCountInIteratedRequest", "SSOSupported", "DefaultDateForm"})
    EXPECT_TRUE(jEmpty.contains(sKey)) << sKey;
  EXPECT_FALSE(jEmpty.contains("ExtensionAreaFollows"));

  c.M_aVProcs = {{1, 2}};
  c.M_auAMPNumbers = {0, 7};
  // Only the name and 191 reach the JSON; the 9 is left out.
  c.M_aCharsets = {{"UTF8", 191, 9}};
  c.M_sInDoubtSessionsExist = "N";
  // 2^40 needs more than 32 bits, so a narrowed value would not print as 1099511627776.
  c.M_uMaxLOBSizeInBytes = 1ull << 40;
  const std::string s = toJSON(c).dump();
  EXPECT_NE(s.find(R"("VProcs":[{"Number":1,"State":2}],)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("AMPNumbers":[0,7],)"), std::string::npos);
  EXPECT_NE(s.find(R"("Charsets":[{"Name":"UTF8","Code":191}],"InDoubtSessionsExist":"N",)"), std::string::npos);
  EXPECT_NE(s.find(R"("MaxLOBSizeInBytes":1099511627776,)"), std::string::npos);
}

}  // namespace
