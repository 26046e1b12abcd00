// The turn of a rows handle's calls: one holder at a time, and a close
// that either takes the turn or hands the rest of its work to the holder,
// never both and never neither, whichever of the two comes first.
#include "platform/hand_over_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

TEST(HandOverMutex, OneHolderAtATimeAcrossThreads) {
  plat::HandOverMutex mu;
  long nCount = 0;  // guarded by mu alone: ThreadSanitizer sees any race
  int nInside = 0;
  bool bOverlap = false;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::latch go(kThreads);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          mu.lock();
        } else {
          while (!mu.try_lock_until(plat::monoNow() + 1ms)) {
          }
        }
        if (++nInside != 1) bOverlap = true;
        ++nCount;
        if (i % 512 == 0) std::this_thread::yield();  // holders that pause make sleepers
        --nInside;
        EXPECT_TRUE(mu.unlockUnlessHandedOver());
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_FALSE(bOverlap);
  EXPECT_EQ(nCount, long(kThreads) * kRounds);
}

// The close comes while the call holds the turn: the call finds the work
// as it lets go, keeps the mutex while it does it, and a sleeper beside
// gets the turn only after.
TEST(HandOverMutex, AHolderIsHandedTheWorkAndDoesItBeforeTheNextTurn) {
  for (const bool bSleeperBeside : {false, true}) {
    SCOPED_TRACE(bSleeperBeside ? "with a sleeper beside" : "alone");
    plat::HandOverMutex mu;
    int nWork = 0;  // written by the closer, then the holder's: no atomics
    ASSERT_TRUE(mu.try_lock());
    std::atomic<bool> bSleeperIn{false};
    std::thread sleeper;
    if (bSleeperBeside) {
      sleeper = std::thread([&] {
        mu.lock();
        EXPECT_EQ(nWork, 2);  // done, by the holder, before this turn
        bSleeperIn = true;
        EXPECT_TRUE(mu.unlockUnlessHandedOver());
      });
    }
    std::thread closer([&] {
      nWork = 1;
      EXPECT_FALSE(mu.lockOrHandOver());
    });
    closer.join();
    ASSERT_FALSE(mu.unlockUnlessHandedOver());
    EXPECT_EQ(nWork, 1);
    nWork = 2;
    EXPECT_FALSE(bSleeperIn.load());
    mu.unlock();
    if (sleeper.joinable()) sleeper.join();
    EXPECT_EQ(bSleeperIn.load(), bSleeperBeside);
    // The mark went with the let-go: the next holder is handed nothing.
    ASSERT_TRUE(mu.try_lock());
    EXPECT_TRUE(mu.unlockUnlessHandedOver());
  }
}

// The call let go before the close came: the close has the turn, and the
// next call is handed nothing.
TEST(HandOverMutex, ACloseThatFindsItFreeTakesIt) {
  plat::HandOverMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.unlockUnlessHandedOver());
  EXPECT_TRUE(mu.lockOrHandOver());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.unlockUnlessHandedOver());
}

// A timed take gives up by its deadline while the holder is handed work,
// and is woken, not timed out, by the holder's final let-go.
TEST(HandOverMutex, ATimedSleeperWaitsOutTheHandedWork) {
  plat::HandOverMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.lockOrHandOver());
  std::thread brief([&] {
    const plat::MonoTime t = plat::monoNow() + 30ms;
    EXPECT_FALSE(mu.try_lock_until(t));
    EXPECT_GE(plat::monoNow(), t);
  });
  brief.join();
  std::atomic<bool> bGot{false};
  const plat::MonoTime tStart = plat::monoNow();
  std::thread patient([&] {
    if (mu.try_lock_until(tStart + 120s)) {
      bGot = true;
      EXPECT_LT(plat::monoNow() - tStart, 60s);
      EXPECT_TRUE(mu.unlockUnlessHandedOver());
    }
  });
  EXPECT_FALSE(mu.unlockUnlessHandedOver());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(bGot.load());
  mu.unlock();
  patient.join();
  EXPECT_TRUE(bGot.load());
}

// A close and a let-go that come together: the work is done exactly once,
// by the close (it got the turn) or by the holder (it was handed the work),
// and the mutex is free after. Under ThreadSanitizer the work's plain
// counter shows that whoever does it sees what the other wrote.
TEST(HandOverMutex, OfACloseAndALetGoTogetherExactlyOneDoesTheWork) {
  plat::HandOverMutex mu;
  int nWorkDone = 0;
  int nHanded = 0;  // the closer's note of what is to be done
  int nByCloser = 0;
  int nByHolder = 0;
  std::barrier sync(2);
  constexpr int kRounds = 4000;
  std::thread holder([&] {
    for (int i = 0; i < kRounds; ++i) {
      mu.lock();
      sync.arrive_and_wait();  // held; the closer starts
      if (!mu.unlockUnlessHandedOver()) {
        EXPECT_EQ(nHanded, i + 1);
        ++nWorkDone;
        ++nByHolder;
        mu.unlock();
      }
      sync.arrive_and_wait();  // the round is over
    }
  });
  std::thread closer([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      nHanded = i + 1;
      if (mu.lockOrHandOver()) {
        ++nWorkDone;
        ++nByCloser;
        mu.unlock();
      }
      sync.arrive_and_wait();
    }
  });
  holder.join();
  closer.join();
  EXPECT_EQ(nWorkDone, kRounds);
  EXPECT_EQ(nByCloser + nByHolder, kRounds);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.unlockUnlessHandedOver());
}

}  // namespace
