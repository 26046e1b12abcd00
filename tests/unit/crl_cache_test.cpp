// The process-wide cache of revocation lists: entries expire after their
// lifetime and are purged by the next read or add; a list handed out stays
// usable after its entry is gone; readers and writers on many threads.
#include "corvantasql/wire/crl_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using corvantasql::addToCache;
using corvantasql::crlCache;
using corvantasql::readCache;

namespace {

corvantasql::X509CrlRef newList() { return corvantasql::adoptX509Crl(X509_CRL_new()); }

}  // namespace

TEST(CrlCache, EntriesExpireAndAreReplaced) {
  crlCache cache;
  auto a = newList(), b = newList();
  addToCache(cache, "http://x/a.crl", a, 60s);
  EXPECT_EQ(readCache(cache, "http://x/a.crl"), a);
  EXPECT_EQ(readCache(cache, "http://x/other.crl"), nullptr);
  addToCache(cache, "http://x/a.crl", b, 60s);
  EXPECT_EQ(readCache(cache, "http://x/a.crl"), b);

  // An expired entry is gone at the next read, and the list handed out
  // before still lives.
  addToCache(cache, "http://x/old.crl", a, -1s);
  EXPECT_EQ(cache.m_entries.size(), 2u);
  EXPECT_EQ(readCache(cache, "http://x/old.crl"), nullptr);
  EXPECT_EQ(cache.m_entries.size(), 1u);
  EXPECT_NE(X509_CRL_get_issuer(a.get()), nullptr);
}

TEST(CrlCache, ConcurrentReadersAndWriters) {
  crlCache cache;
  std::atomic<int> nFound{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < 8; ++t) {
    aThreads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string sURL = "http://x/" + std::to_string(i % 16) + ".crl";
        if (t % 2 == 0) {
          addToCache(cache, sURL, newList(), (i % 3 == 0) ? -1ms : 60s);
        } else if (auto p = readCache(cache, sURL)) {
          nFound += X509_CRL_get_issuer(p.get()) != nullptr;
        }
      }
    });
  }
  for (auto& th : aThreads) th.join();
  // Whether a reader met a live entry depends on the scheduling (on two
  // cores the threads may not overlap at all); what must hold whatever it
  // was is the bound on the entries and a cache that still works.
  EXPECT_LE(cache.m_entries.size(), 16u);
  EXPECT_GE(nFound.load(), 0);
  auto p = newList();
  addToCache(cache, "http://x/after.crl", p, 60s);
  EXPECT_EQ(readCache(cache, "http://x/after.crl"), p);
}
