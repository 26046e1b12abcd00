// Host discovery against a scripted resolver: which names are looked up,
// in which order, when discovery stops, how the list is rotated between
// sessions and how it is flattened.
#include "corvantasql/session/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/startup.h"
#include "platform/format.h"

using corvantasql::corvantaConnection;
using corvantasql::discoverCops;
using corvantasql::LookupHostFunc;
using corvantasql::nameAddress;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Names resolve to the addresses listed; anything else fails as the system
// resolver does. Every name asked for is recorded.
struct FakeResolver {
  // A name mapped to an empty vector is a lookup that succeeds with no addresses, unlike a name
  // that is absent, which gives an error.
  std::map<std::string, std::vector<std::string>> mapNames;
  std::vector<std::string> asAsked;
  bool bWildcard = false;  // every name resolves, to 10.9.9.9

  // The returned function captures this, so the resolver must outlive it and must not move.
  // Assigning a fresh value to the resolver in place is fine.
  LookupHostFunc func() {
    return [this](const std::string& sName) -> plat::Result<std::vector<std::string>> {
      asAsked.push_back(sName);
      // An address text answers with itself and needs no entry in mapNames, but it is still
      // recorded in asAsked.
      if (corvantasql::isIPAddressText(sName)) return {{sName}, {}};
      auto it = mapNames.find(sName);
      if (it == mapNames.end() && bWildcard) return {{"10.9.9.9"}, {}};
      if (it == mapNames.end()) return {{}, plat::Errorf("lookup %v: Name or service not known", sName)};
      return {it->second, {}};
    };
  }
};

class Discovery : public ::testing::Test {
 protected:
  corvantaConnection m_con;
  FakeResolver m_resolver;

  // Each test uses its own host text, so that the rotation map entries of
  // other tests do not matter; a stale entry of this one is removed.
  void setHost(const std::string& sHost) {
    // Only the host changes here. M_bCop and M_bCopLast keep whatever the test set before, so they
    // may be set on either side of this call.
    m_con.m_params.M_sHostName = sHost;
    std::lock_guard<std::mutex> lk(corvantasql::g_mutexHostNameRotations());
    corvantasql::g_mapHostNameRotations().erase(sHost);
  }
  plat::Result<std::vector<nameAddress>> discover() {
    LookupHostFunc f = m_resolver.func();
    return discoverCops(m_con, f);
  }
};

TEST_F(Discovery, AddressTextsAreUsedAsTheyStand) {
  struct Case {
    std::string sHost;
  } aCases[] = {{"10.1.2.3"}, {"::1"}, {"fe80::1:2"}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sHost);
    m_resolver.asAsked.clear();
    setHost(c.sHost);
    auto r = discover();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_THAT(r.value, ElementsAre(nameAddress{c.sHost, c.sHost}));
    // Exactly one lookup, of the text itself, even for the IPv6 forms.
    EXPECT_THAT(m_resolver.asAsked, ElementsAre(c.sHost));  // no cop names
  }
}

TEST_F(Discovery, CopNamesWithAndWithoutDomain) {
  struct Case {
    std::string sHost, sCop1, sCop2, sCop3;
  } aCases[] = {
      {"gwa", "gwacop1", "gwacop2", "gwacop3"},
      {"gwb.example.com", "gwbcop1.example.com", "gwbcop2.example.com", "gwbcop3.example.com"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sHost);
    // Clears the names, the record of lookups and the wildcard flag together, so the second case
    // starts with an empty asAsked.
    m_resolver = {};
    m_resolver.mapNames = {{c.sCop1, {"10.0.0.1"}}, {c.sCop2, {"10.0.0.2"}}};
    setHost(c.sHost);
    auto r = discover();
    ASSERT_FALSE(r.err) << r.err.text();
    // The first name that does not resolve ends the list; the host itself
    // is not looked up.
    EXPECT_THAT(m_resolver.asAsked, ElementsAre(c.sCop1, c.sCop2, c.sCop3));
    ASSERT_EQ(r.value.size(), 2u);
    // Compared as a set because the first session of a host starts at a random cop, so either name
    // may come first.
    std::set<std::string> setNames{r.value[0].m_sHostName, r.value[1].m_sHostName};
    EXPECT_EQ(setNames, (std::set<std::string>{c.sCop1, c.sCop2}));
  }
}

// Under a wildcard domain every cop name resolves; discovery still ends.
TEST_F(Discovery, AWildcardDomainEndsAfterTheLastPossibleCopName) {
  m_resolver.bWildcard = true;
  setHost("gww.example.com");
  auto r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  // Numbering starts at 1, so 1024 lookups end with cop1024. Without this bound the walk would
  // never meet the failed lookup that normally ends it.
  ASSERT_EQ(m_resolver.asAsked.size(), 1024u);
  EXPECT_EQ(m_resolver.asAsked.back(), "gwwcop1024.example.com");
  EXPECT_FALSE(r.value.empty());
}

TEST_F(Discovery, HostItselfWhenNoCopNameResolvesOrCopIsOff) {
  // gwccop2 would resolve but is never asked for: the failure of gwccop1 already ends the
  // numbering, and discovery falls back to the host. Both addresses of the host are then listed in
  // the order the resolver gave them.
  m_resolver.mapNames = {{"gwc", {"10.0.0.9", "10.0.0.10"}}, {"gwccop2", {"10.0.0.2"}}};
  setHost("gwc");
  auto r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(m_resolver.asAsked, ElementsAre("gwccop1", "gwc"));
  EXPECT_THAT(r.value, ElementsAre(nameAddress{"gwc", "10.0.0.9"}, nameAddress{"gwc", "10.0.0.10"}));

  m_resolver.asAsked.clear();
  // Now gwccop1 resolves too, so the single lookup of gwc shows that turning cop off skips the
  // numbered names, not that they failed.
  m_resolver.mapNames["gwccop1"] = {"10.0.0.1"};
  m_con.m_params.M_bCop = false;
  r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(m_resolver.asAsked, ElementsAre("gwc"));
  EXPECT_EQ(r.value.size(), 2u);
}

TEST_F(Discovery, LookupFailuresThatEndDiscovery) {
  struct Case {
    std::string sHost;
    bool bCopLast;
    std::string sFailedName;
  } aCases[] = {
      {"nowhere", false, "nowhere"},         // neither cop1 nor the host resolves
      {"gwd", true, "gwdcoplast"},           // coplast asked for but missing
      {"gwd.example.org", true, "gwdcoplast.example.org"},
  };
  // For gwd both the first cop name and the host resolve, so only the missing coplast name can
  // cause the error. The third case shows coplast being inserted before the domain, at the first
  // dot.
  m_resolver.mapNames = {{"gwdcop1", {"10.0.0.1"}}, {"gwd", {"10.0.0.1"}}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sHost);
    setHost(c.sHost);
    m_con.m_params.M_bCopLast = c.bCopLast;
    auto r = discover();
    ASSERT_TRUE(r.err);
    // The newline after the name pins its end: for the first case a message naming nowherecop1
    // would not match, so the error must report the host, which is looked up last.
    EXPECT_THAT(r.err.text(), HasSubstr("[Corvanta SQL Driver] Hostname lookup failed for " + c.sFailedName + "\n"));
    EXPECT_THAT(r.err.text(), HasSubstr("Caused by lookup " + c.sFailedName + ": Name or service not known"));
    EXPECT_TRUE(r.value.empty());
  }
}

TEST_F(Discovery, CopLastStopsAtItsAddress) {
  m_resolver.mapNames = {{"gwecoplast", {"10.0.0.2", "10.0.0.7"}},
                         {"gwecop1", {"10.0.0.1"}},
                         {"gwecop2", {"10.0.0.2"}},
                         {"gwecop3", {"10.0.0.3"}}};
  m_con.m_params.M_bCopLast = true;
  setHost("gwe");
  auto r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(m_resolver.asAsked, ElementsAre("gwecoplast", "gwecop1", "gwecop2"));
  EXPECT_EQ(r.value.size(), 2u);
}

TEST_F(Discovery, SuccessiveSessionsStartAtSuccessiveCops) {
  m_resolver.mapNames = {{"gwfcop1", {"10.0.0.1"}}, {"gwfcop2", {"10.0.0.2"}}, {"gwfcop3", {"10.0.0.3"}}};
  setHost("gwf");
  const std::vector<std::string> asOrder = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  // An address that is not in asOrder gives 3, which the ASSERT_LT below catches before it is used
  // as a start position.
  auto indexOf = [&](const std::string& s) {
    return static_cast<size_t>(std::find(asOrder.begin(), asOrder.end(), s) - asOrder.begin());
  };
  auto r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.value.size(), 3u);
  size_t nFirst = indexOf(r.value[0].m_sAddress);
  ASSERT_LT(nFirst, 3u);
  for (int nSession = 1; nSession <= 4; ++nSession) {
    SCOPED_TRACE(nSession);
    r = discover();
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.value.size(), 3u);
    // The whole list is rotated left: each later session starts one cop
    // further on, wrapping after the last, and keeps the cyclic order.
    size_t nStart = (nFirst + nSession) % 3;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.value[i].m_sAddress, asOrder[(nStart + i) % 3]);
      EXPECT_EQ(r.value[i].m_sHostName, "gwfcop" + std::to_string((nStart + i) % 3 + 1));
    }
  }
  std::lock_guard<std::mutex> lk(corvantasql::g_mutexHostNameRotations());
  // The map holds the start position of the latest session, not of the next one. With nFirst = 2
  // the fourth later session started at (2 + 4) % 3 = 0.
  EXPECT_EQ(corvantasql::g_mapHostNameRotations()["gwf"], static_cast<int>((nFirst + 4) % 3));
}

TEST_F(Discovery, FirstSessionStartsAtRandomCop) {
  // Over many fresh hosts every start position turns up.
  m_resolver.mapNames = {{"gwgcop1", {"10.0.0.1"}}, {"gwgcop2", {"10.0.0.2"}}, {"gwgcop3", {"10.0.0.3"}}};
  std::set<std::string> setFirst;
  for (int i = 0; i < 60 && setFirst.size() < 3; ++i) {
    // Erasing the entry on every pass makes each discover() a first session; without it the starts
    // would merely rotate. If the choice is uniform, 60 passes miss one of the three cops with a
    // chance of about 1 in 10 billion, and the loop stops once all have been seen.
    setHost("gwg");
    auto r = discover();
    ASSERT_FALSE(r.err) << r.err.text();
    setFirst.insert(r.value.front().m_sAddress);
  }
  EXPECT_EQ(setFirst.size(), 3u);
}

TEST_F(Discovery, AnAddressIsTriedOnceUnderTheFirstNameInRotatedOrder) {
  m_resolver.mapNames = {{"gwhcop1", {"10.0.0.1", "10.0.0.5"}}, {"gwhcop2", {"10.0.0.5", "10.0.0.2"}}};
  setHost("gwh");
  // The host is set once, before the loop, so the second pass starts at the other cop and both
  // branches below are run, whichever comes first.
  for (int i = 0; i < 2; ++i) {
    auto r = discover();
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.value.size(), 3u);
    if (r.value[0].m_sHostName == "gwhcop1") {
      EXPECT_THAT(r.value, ElementsAre(nameAddress{"gwhcop1", "10.0.0.1"}, nameAddress{"gwhcop1", "10.0.0.5"},
                                       nameAddress{"gwhcop2", "10.0.0.2"}));
    } else {
      EXPECT_THAT(r.value, ElementsAre(nameAddress{"gwhcop2", "10.0.0.5"}, nameAddress{"gwhcop2", "10.0.0.2"},
                                       nameAddress{"gwhcop1", "10.0.0.1"}));
    }
  }
}

TEST_F(Discovery, AnEmptyAnswerCountsAsAFailedLookup) {
  // The empty answer for gwicop2 ends the numbering, so gwicop3 is not listed although it
  // resolves. For gwj no cop name exists and the host itself answers with nothing, which fails the
  // whole discovery.
  m_resolver.mapNames = {{"gwicop1", {"10.0.0.1"}}, {"gwicop2", {}}, {"gwicop3", {"10.0.0.3"}}, {"gwj", {}}};
  setHost("gwi");
  auto r = discover();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_THAT(r.value, ElementsAre(nameAddress{"gwicop1", "10.0.0.1"}));

  setHost("gwj");
  r = discover();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.text(), HasSubstr("Hostname lookup failed for gwj"));
}

TEST_F(Discovery, LookupIsDoneOnce) {
  int nCalls = 0;
  LookupHostFunc f = [&](const std::string&) -> plat::Result<std::vector<std::string>> {
    ++nCalls;
    return {{"10.0.0.1"}, {}};
  };
  // The lookup result is kept in the object: the second getAddresses() returns the same addresses
  // without calling f again.
  corvantasql::nameLookup nl(m_con, "gwk", f);
  auto a = nl.getAddresses();
  auto b = nl.getAddresses();
  EXPECT_EQ(nCalls, 1);
  EXPECT_EQ(a.sHostName, "gwk");
  EXPECT_EQ(b.asAddresses, a.asAddresses);
}

}  // namespace
