/*
 * Checks a keyed concurrent map from one thread, then from eight at once. The single-threaded
 * tests fix what the operations report and show that a range callback may erase entries or end the
 * walk. The last test predicts the final size from how the threads divide the keys.
 */
#include "platform/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(ConcurrentMap, Operations) {
  plat::ConcurrentMap<std::string, int> map;
  EXPECT_FALSE(map.load("a").has_value());
  map.store("a", 1);
  EXPECT_EQ(map.load("a"), 1);
  map.store("a", 2);
  EXPECT_EQ(map.load("a"), 2);

  auto [v, bLoaded] = map.loadOrStore("a", 9);
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(bLoaded);
  auto [w, bLoaded2] = map.loadOrStore("b", 3);
  EXPECT_EQ(w, 3);
  EXPECT_FALSE(bLoaded2);

  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  EXPECT_FALSE(map.load("a").has_value());
  EXPECT_EQ(map.size(), 1u);
}

TEST(ConcurrentMap, RangeMayChangeTheMapAndStopEarly) {
  plat::ConcurrentMap<int, int> map;
  for (int i = 0; i < 10; ++i) map.store(i, i * i);
  int nSeen = 0;
  map.range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    map.erase(k);  // no deadlock: the walk is over a snapshot
    ++nSeen;
    return true;
  });
  EXPECT_EQ(nSeen, 10);
  EXPECT_EQ(map.size(), 0u);
  for (int i = 0; i < 10; ++i) map.store(i, i);
  nSeen = 0;
  // The third call returns 3 < 3, which is false, and no fourth call follows.
  map.range([&](const int&, const int&) { return ++nSeen < 3; });
  EXPECT_EQ(nSeen, 3);
}

TEST(ConcurrentMap, ManyThreads) {
  plat::ConcurrentMap<int, int> map;
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::atomic<int> nFirst{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Exactly one thread wins each key.
        auto [v, bLoaded] = map.loadOrStore(k, t);
        if (!bLoaded) ++nFirst;
        EXPECT_GE(v, 0);
        EXPECT_LT(v, kThreads);
        // Thread t alone writes keys 500 + 500t to 999 + 500t, apart from the contested keys 0 to
        // 499.
        map.store(kKeys + t * kKeys + k, k);
        map.range([](const int&, const int&) { return false; });
        if (k % 7 == 0) map.erase(kKeys + t * kKeys + k);
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_EQ(nFirst.load(), kKeys);
  // Rounding up counts key offset 0 too: 506 / 7 = 72 erased per thread, leaving 500 + 8 * 428 =
  // 3924 entries.
  const size_t nErased = (kKeys + 6) / 7;
  EXPECT_EQ(map.size(), size_t(kKeys + kThreads * (kKeys - nErased)));
}
