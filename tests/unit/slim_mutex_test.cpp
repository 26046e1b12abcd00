// The slim mutex of the handle tables and of a rows handle's calls: one
// holder at a time, a sleeper woken by the holder's unlock, and an object
// that holds it freed by the thread that takes it last.
#include "platform/slim_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

TEST(SlimMutex, OneHolderAtATimeAcrossThreads) {
  plat::SlimMutex mu;
  long nCount = 0;  // guarded by mu alone: ThreadSanitizer sees any race
  int nInside = 0;
  bool bOverlap = false;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::latch go(kThreads);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<plat::SlimMutex> lk(mu);
        if (++nInside != 1) bOverlap = true;
        ++nCount;
        if (i % 512 == 0) std::this_thread::yield();  // holders that pause make sleepers
        --nInside;
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_FALSE(bOverlap);
  EXPECT_EQ(nCount, long(kThreads) * kRounds);
}

TEST(SlimMutex, TryLockFailsWhileHeldAndSucceedsOnceLetGo) {
  plat::SlimMutex mu;
  ASSERT_TRUE(mu.try_lock());
  std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
  mu.unlock();
  std::thread again([&] {
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  });
  again.join();
}

TEST(SlimMutex, ASleeperIsWokenByTheUnlock) {
  plat::SlimMutex mu;
  mu.lock();
  std::atomic<bool> bGot{false};
  std::thread sleeper([&] {
    mu.lock();
    bGot = true;
    mu.unlock();
  });
  // However long the holder keeps it, the sleeper gets it only after.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(bGot.load());
  mu.unlock();
  sleeper.join();
  EXPECT_TRUE(bGot.load());
}

// As a close frees a rows handle's entry right after it takes the entry's
// mutex from a fetch that lets go of it.
TEST(SlimMutex, TheLastTakerMayFreeTheObjectHoldingIt) {
  struct Entry {
    plat::SlimMutex mu;
    int n = 0;
  };
  for (int i = 0; i < 200; ++i) {
    auto* pEntry = new Entry();
    pEntry->mu.lock();
    std::latch started(1);
    std::thread closer([&] {
      started.count_down();
      std::unique_ptr<Entry> p(pEntry);
      p->mu.lock();
      EXPECT_EQ(p->n, 1);
      p->mu.unlock();
    });  // freed here, perhaps while the unlock below still wakes
    started.wait();
    if (i % 2 == 0) std::this_thread::yield();
    pEntry->n = 1;
    pEntry->mu.unlock();
    closer.join();
  }
}

// A take bounded by a deadline gives up by it while the mutex is held, and
// takes it at once when it is free.
TEST(SlimMutex, ATimedTakeGivesUpByItsDeadlineWhileHeld) {
  using namespace std::chrono_literals;
  plat::SlimMutex mu;
  EXPECT_TRUE(mu.try_lock_until(plat::monoNow()));  // free: taken, deadline or not
  std::thread other([&] {
    const plat::MonoTime t = plat::monoNow() + 50ms;
    EXPECT_FALSE(mu.try_lock_until(t));
    EXPECT_GE(plat::monoNow(), t);
  });
  other.join();
  mu.unlock();
  // Given up, it left nothing behind: the next take finds it free.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A timed sleeper is woken by the holder's unlock, not by its deadline: a
// close waiting for a call's turn gets it as soon as the call returns. An
// untimed sleeper beside it gets it too.
TEST(SlimMutex, ATimedSleeperIsWokenByTheUnlock) {
  using namespace std::chrono_literals;
  for (const bool bUntimedBeside : {false, true}) {
    SCOPED_TRACE(bUntimedBeside ? "beside an untimed sleeper" : "alone");
    plat::SlimMutex mu;
    mu.lock();
    std::atomic<int> nGot{0};
    std::atomic<bool> bTimedGot{false};
    const plat::MonoTime tStart = plat::monoNow();
    plat::MonoTime tGot{};
    std::thread timed([&] {
      if (mu.try_lock_until(tStart + 120s)) {
        tGot = plat::monoNow();
        bTimedGot = true;
        ++nGot;
        mu.unlock();
      }
    });
    std::thread untimed;
    if (bUntimedBeside) {
      untimed = std::thread([&] {
        mu.lock();
        ++nGot;
        mu.unlock();
      });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nGot.load(), 0);
    mu.unlock();
    timed.join();
    if (untimed.joinable()) untimed.join();
    ASSERT_TRUE(bTimedGot.load());
    EXPECT_EQ(nGot.load(), bUntimedBeside ? 2 : 1);
    // Woken, not timed out: far sooner than its deadline.
    EXPECT_LT(tGot - tStart, 60s);
  }
}

}  // namespace
