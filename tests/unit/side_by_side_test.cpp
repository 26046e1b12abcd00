// Tasks run side by side: each on a thread of its own, all ended before
// the call returns, and a task's exception handed to the caller once all
// have ended, never to std::terminate.
// Threads: runSideBySide starts a thread per task but the last.
#include "corvantasql/base/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "thread_fault.h"

using corvantasql::runSideBySide;

namespace {

// Each task waits until all have started: run in turn, the first would
// wait alone until the bound.
struct meeting {
  std::mutex mu;
  std::condition_variable cv;
  size_t nArrived = 0;
  bool arriveAndWaitForAll(size_t nAll) {
    std::unique_lock<std::mutex> lock(mu);
    ++nArrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return nArrived == nAll; });
  }
};

}  // namespace

TEST(SideBySide, EveryTaskRunsAtTheSameTimeAndAllEndBeforeTheReturn) {
  for (size_t n : {1u, 2u, 5u}) {
    meeting m;
    std::vector<int> aMet(n, 0);
    std::vector<std::function<void()>> aTasks;
    for (size_t i = 0; i < n; ++i) aTasks.emplace_back([&, i] { aMet[i] = m.arriveAndWaitForAll(n) ? 1 : -1; });
    runSideBySide(aTasks);
    EXPECT_EQ(aMet, std::vector<int>(n, 1)) << n << " tasks";
  }
  runSideBySide({});
}

TEST(SideBySide, AThrowingTaskStopsNoOtherAndTheFirstInOrderIsThrownToTheCaller) {
  std::atomic<int> nRan{0};
  meeting m;
  std::vector<std::function<void()>> aTasks = {
      [&] {
        m.arriveAndWaitForAll(4);
        ++nRan;
      },
      [&] {
        m.arriveAndWaitForAll(4);
        ++nRan;
        throw std::runtime_error("second");
      },
      [&] {
        m.arriveAndWaitForAll(4);
        ++nRan;
        throw std::logic_error("third");
      },
      // The last runs on the calling thread: its exception waits too.
      [&] {
        m.arriveAndWaitForAll(4);
        ++nRan;
        throw 7;
      },
  };
  try {
    runSideBySide(aTasks);
    FAIL() << "no exception reached the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(nRan.load(), 4);
}

// A thread that cannot be made, out of memory included, after others have
// started: its task runs on the calling thread, every thread is joined and
// the call returns as usual (an exception that left with a thread still
// joinable would end the process).
TEST(SideBySide, ATaskWhoseThreadCannotBeMadeRunsOnTheCallingThread) {
  for (threadfault::kind what : {threadfault::kind::badAlloc, threadfault::kind::runtimeError}) {
    std::atomic<int> nRan{0};
    std::vector<std::function<void()>> aTasks(4, [&] { ++nRan; });
    // The second launch fails, once the first thread has started.
    threadfault::threadFault fault("side by side", plat::threadPoint::launch, what, 1, 0, 1);
    EXPECT_NO_THROW(runSideBySide(aTasks));
    EXPECT_EQ(fault.thrown(), 1);
    EXPECT_EQ(nRan.load(), 4);
  }
}

// A fault in a thread's body, out of memory included, reaches the caller
// once every task has ended.
TEST(SideBySide, AFaultInAThreadsBodyReachesTheCallerOnceAllHaveEnded) {
  std::atomic<int> nRan{0};
  std::vector<std::function<void()>> aTasks(4, [&] { ++nRan; });
  threadfault::threadFault fault("side by side", plat::threadPoint::start, threadfault::kind::badAlloc, 1);
  EXPECT_THROW(runSideBySide(aTasks), std::bad_alloc);
  EXPECT_EQ(fault.thrown(), 1);
  EXPECT_EQ(nRan.load(), 3);
}
