// Discovery through the system resolver, with the test's own host names
// served by libnss_wrapper (see nss_hosts.h): the communication-processor
// names resolve to loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/discovery.h"
#include "corvantasql/session/startup.h"
#include "nss_hosts.h"
#include "real_peer.h"

using corvantasql::nameAddress;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

// The entries missing from this table matter as much as those in it. There is no gwcop4 or dbcop3,
// so numbering ends there; no plaincop1, so plain falls back to the host itself; and no
// plaincoplast, so asking for it fails. dbcoplast repeats the address of dbcop1, which makes the
// first name also the last one.
const char kHosts[] =
    "127.0.0.1 gwcop1\n"
    "127.0.0.2 gwcop2\n"
    "127.0.0.3 gwcop3\n"
    "127.0.0.1 gw\n"
    "127.0.0.4 plain\n"
    "127.0.0.5 dbcop1.example.test\n"
    "::1 dbcop2.example.test\n"
    "127.0.0.5 dbcoplast.example.test\n";

class DiscoveryNss : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sWhy = nss_hosts::skipReason();
    if (!sWhy.empty()) CVT_REAL_PEER_MISSING(sWhy);
  }
  // Only prepares m_con: the connection takes its parameters from the JSON text, and the rotation
  // entry of that host is erased under its mutex so the next run() counts as a first session. The
  // returned list is always empty; the lookup itself happens in run().
  plat::Result<std::vector<nameAddress>> discover(const std::string& sJSON) {
    auto p = corvantasql::ParseConParams(sJSON);
    EXPECT_FALSE(p.err) << p.err.text();
    m_con.m_params = p.value;
    std::lock_guard<std::mutex> lk(corvantasql::g_mutexHostNameRotations());
    corvantasql::g_mapHostNameRotations().erase(m_con.m_params.M_sHostName);
    return {};
  }
  // Passes no resolver, so the system one is used. Calls without discover() in between act as
  // successive sessions of one host.
  plat::Result<std::vector<nameAddress>> run() { return corvantasql::discoverCops(m_con); }
  corvantasql::corvantaConnection m_con;
};

TEST_F(DiscoveryNss, CopNamesResolveToLoopbackAddressesAndRotate) {
  discover(R"({"host":"gw"})");
  auto r = run();
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_THAT(r.value, UnorderedElementsAre(nameAddress{"gwcop1", "127.0.0.1"}, nameAddress{"gwcop2", "127.0.0.2"},
                                            nameAddress{"gwcop3", "127.0.0.3"}));
  // The rotation entry is still there, so a first answer of A, B, C must now come back as B, C, A.
  auto r2 = run();
  ASSERT_FALSE(r2.err) << r2.err.text();
  // The next session starts at the next communication processor.
  EXPECT_EQ(r2.value[0], r.value[1]);
  EXPECT_EQ(r2.value[2], r.value[0]);
}

TEST_F(DiscoveryNss, DomainPartsCopLastAndIPv6) {
  discover(R"({"host":"db.example.test","coplast":"true"})");
  auto r = run();
  ASSERT_FALSE(r.err) << r.err.text();
  // dbcop1 has the coplast address, so discovery stops there.
  EXPECT_THAT(r.value, ElementsAre(nameAddress{"dbcop1.example.test", "127.0.0.5"}));

  // The parameters are replaced as a whole, so coplast from the first half no longer applies and
  // the walk goes on to dbcop2.
  discover(R"({"host":"db.example.test"})");
  r = run();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(r.value, UnorderedElementsAre(nameAddress{"dbcop1.example.test", "127.0.0.5"},
                                            nameAddress{"dbcop2.example.test", "::1"}));
}

TEST_F(DiscoveryNss, PlainNamesAndFailures) {
  discover(R"({"host":"plain"})");
  auto r = run();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(r.value, ElementsAre(nameAddress{"plain", "127.0.0.4"}));

  discover(R"({"host":"nosuchhost.invalid"})");
  r = run();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.text(), HasSubstr("Hostname lookup failed for nosuchhost.invalid\n"));

  // The host resolves on its own, but a missing coplast name is an error and not a reason to fall
  // back.
  discover(R"({"host":"plain","coplast":"true"})");
  r = run();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.text(), HasSubstr("Hostname lookup failed for plaincoplast\n"));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which removes the flags it recognises from argv, so this call
  // still sees the full command line.
  nss_hosts::runUnderNssWrapper(argc, argv, kHosts);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
