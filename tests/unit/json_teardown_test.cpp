// JSON documents taken apart without allocating (json_teardown.h), and the
// documents of the connection texts that a failed allocation meets: the
// JSON library's destructor allocates, and std::bad_alloc out of a
// destructor ends the process. This program's operator new fails on cue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "corvantasql/base/json_teardown.h"
#include "corvantasql/base/secret_json.h"
#include "corvantasql/session/conparams.h"
#include "marvek/json_combine.h"

// Memory that runs out on cue: while armed, allocations are counted from
// one, and those numbered g_nFailAt to g_nFailAt + g_nRun - 1 fail.
namespace {
std::atomic<bool> g_bArmed{false};
std::atomic<long> g_nCount{0};
std::atomic<long> g_nFailAt{0};
std::atomic<long> g_nRun{1};
std::atomic<long> g_nFailed{0};

bool fails() {
  if (!g_bArmed.load()) return false;
  const long n = g_nCount.fetch_add(1) + 1;
  const long nAt = g_nFailAt.load();
  if (nAt == 0 || n < nAt || n >= nAt + g_nRun.load()) return false;
  g_nFailed.fetch_add(1);
  return true;
}

// Arms the heap for a scope; what it counted, and failed, after.
struct armed {
  armed(long nFailAt, long nRun) {
    g_nFailAt = nFailAt;
    g_nRun = nRun;
    g_nCount = 0;
    g_nFailed = 0;
    g_bArmed = true;
  }
  ~armed() { g_bArmed = false; }
};
}  // namespace

void* operator new(size_t n) {
  if (!fails()) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace corvantasql;

namespace {

// The shapes of document the driver builds or reads: flat, nested both
// ways, with strings to free on every level.
template <typename J>
J shaped(int nShape) {
  switch (nShape) {
    case 0:
      return J::object();
    case 1: {
      J j = J::object();
      j["user"] = "someone";
      j["password"] = "a secret of some length, past any small-string buffer";
      j["port"] = 1025;
      return j;
    }
    case 2: {
      J j = J::array();
      for (int i = 0; i < 5; ++i) j.push_back(J::array({i, "text past any small-string buffer", J::object()}));
      return j;
    }
    default: {
      J j = J::object();
      J* p = &j;
      for (int i = 0; i < 20; ++i) {
        (*p)["next"] = J::object();
        (*p)["list"] = J::array({"a text past any small-string buffer", i});
        p = &(*p)["next"];
      }
      return j;
    }
  }
}

template <typename J>
void expectTornDownWithoutAnAllocation(const char* szType) {
  for (int nShape = 0; nShape < 4; ++nShape) {
    SCOPED_TRACE(std::string(szType) + " shape " + std::to_string(nShape));
    auto* pDoc = new J(shaped<J>(nShape));
    emptyJSON(*pDoc);
    EXPECT_EQ(pDoc->type(), shaped<J>(nShape).type());
    EXPECT_TRUE(pDoc->empty());
    long nCounted = 0;
    {
      // Every allocation fails from here: the destructor must need none.
      armed heap(1, 1 << 30);
      delete pDoc;
      nCounted = g_nCount.load();
    }
    EXPECT_EQ(nCounted, 0);
  }
}

}  // namespace

TEST(JSONTeardown, AnEmptiedDocumentIsDestroyedWithoutAnAllocation) {
  expectTornDownWithoutAnAllocation<secretJSON>("secretJSON");
  expectTornDownWithoutAnAllocation<nlohmann::json>("json");
  expectTornDownWithoutAnAllocation<nlohmann::ordered_json>("ordered_json");
}

// The heap's shortage is not the emptying's: a document left whole still
// allocates as it goes, which is what the emptying is for.
TEST(JSONTeardown, AWholeDocumentAllocatesAsItIsDestroyed) {
  auto* pDoc = new secretJSON(shaped<secretJSON>(1));
  long nCounted = 0;
  {
    armed heap(0, 1);
    delete pDoc;
    nCounted = g_nCount.load();
  }
  EXPECT_GT(nCounted, 0);
}

// Every allocation of each call over a connection text made to fail in
// turn, alone and three in a row: the call returns, with or without an
// error, or throws std::bad_alloc; it never ends the process. The text
// has values the calls write over: a member given twice, a secret masked,
// a member of the second text put over the first's.
TEST(JSONTeardown, AFailedAllocationInAConnectionTextsDocumentIsNeverTheProcesssEnd) {
  const std::string sText =
      R"({"host":"db.example","user":"someone","password":"a secret of some length","logmech":"LDAP",)"
      R"("nested":{"list":[1,"two",{"three":3}]},"twice":[[1],{"a":"b"}],"twice":{"c":[2]}})";
  plat::Result<ConParams> params = ParseConParams(
      R"({"host":"db.example","user":"someone","password":"a secret of some length","logmech":"LDAP"})");
  ASSERT_FALSE(params.err) << params.err.text();
  const std::map<std::string, std::string> overrides = {{"tmode", "KOVA"}, {"connect_function", "1"}};
  struct Case {
    const char* szName;
    std::function<bool()> fn;  // whether it answered an error
  };
  const Case aCases[] = {
      {"delegatedConParamsText", [&] { return bool(params.value.delegatedConParamsText(overrides).err); }},
      {"combineJSON", [&] { return bool(combineJSON(sText, R"({"account":"a","nested":[1,[2,[3]]]})").err); }},
      {"addDefaultValuesToJSON",
       [&] { return bool(addDefaultValuesToJSON(sText, {{"corvanta_values", "true"}}).err); }},
      {"maskedConnectionText", [&] { return maskedConnectionText(sText).empty(); }},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szName);
    long nAll = 0;
    {
      armed heap(0, 1);
      EXPECT_FALSE(c.fn());
      nAll = g_nCount.load();
    }
    ASSERT_GT(nAll, 0);
    for (long nRun : {1L, 3L}) {
      for (long n = 1; n <= nAll; ++n) {
        long nFailed = 0;
        {
          armed heap(n, nRun);
          try {
            (void)c.fn();
          } catch (const std::bad_alloc&) {
          }
          nFailed = g_nFailed.load();
        }
        EXPECT_GE(nFailed, 1) << "allocation " << n << ", " << nRun << " in a row";
      }
    }
  }
}
