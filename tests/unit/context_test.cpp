#include "platform/context.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "failing_memory.h"
#include "platform/fd.h"
#include "platform/format.h"
#include "platform/socket.h"

using namespace std::chrono_literals;
using plat::Context;

namespace {

// CPU time of the whole process, to show that waiting does not spin.
std::chrono::nanoseconds processCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

TEST(Context, BackgroundIsNeverDone) {
  Context bg = plat::Background();
  EXPECT_TRUE(bg.isBackground());
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.wait(5ms));
  int n = 0;
  {
    plat::DoneRegistration reg = bg.onDone([&] { ++n; });
    EXPECT_FALSE(reg.stop());
  }
  EXPECT_EQ(n, 0);
}

TEST(Context, ErrorValuesAreTheVeryValues) {
  EXPECT_EQ(plat::ErrCanceled().text(), "context canceled");
  EXPECT_EQ(plat::ErrDeadlineExceeded().text(), "context deadline exceeded");
  EXPECT_TRUE(plat::ErrCanceled().sameAs(plat::ErrCanceled()));
  EXPECT_FALSE(plat::ErrCanceled().is(plat::ErrDeadlineExceeded()));
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = plat::WithCancel(plat::Background());
  auto [child, cancelChild] = plat::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = plat::WithCancel(child);
  auto [sibling, cancelSibling] = plat::WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err().sameAs(plat::ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().sameAs(plat::ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err().sameAs(plat::ErrCanceled()));

  // Later cancels change nothing.
  cancelParent();
  cancelSibling();
  cancelGrandchild();
  EXPECT_TRUE(sibling.Err().sameAs(plat::ErrCanceled()));
}

TEST(Context, ChildOfEndedParentIsDoneAtOnce) {
  auto [parent, cancel] = plat::WithCancel(plat::Background());
  cancel();
  auto [child, cancelChild] = plat::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().sameAs(plat::ErrCanceled()));
  auto [timed, cancelTimed] = plat::WithTimeout(parent, 1h);
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(timed.Err().sameAs(plat::ErrCanceled()));
}

TEST(Context, DeadlineFiresPromptlyWithDeadlineExceeded) {
  const auto start = plat::monoNow();
  // Long enough that a loaded machine under TSan reaches the first check
  // before the timer fires.
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 1000ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  // Nothing but the timer ends the context: the wait returning done shows
  // that it fired, and a timer never fires early.
  EXPECT_TRUE(ctx.wait(60s));
  EXPECT_GE(plat::monoNow() - start, 1000ms);
  EXPECT_TRUE(ctx.Err().sameAs(plat::ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err().is(plat::ErrDeadlineExceeded()));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(ctx.Err().sameAs(plat::ErrDeadlineExceeded()));
}

TEST(Context, ChildFollowsParentDeadline) {
  auto [parent, cancelParent] = plat::WithTimeout(plat::Background(), 500ms);
  auto [child, cancelChild] = plat::WithCancel(parent);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A later deadline of the child does not override the parent's.
  auto [later, cancelLater] = plat::WithTimeout(parent, 1h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  // An earlier one does.
  auto [earlier, cancelEarlier] = plat::WithTimeout(parent, 5ms);
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  EXPECT_TRUE(earlier.wait(60s));
  EXPECT_TRUE(earlier.Err().sameAs(plat::ErrDeadlineExceeded()));
  // The parent may be done by now on a machine that stalled this thread,
  // but never before its own deadline.
  const bool bParentDone = parent.Done();
  if (plat::monoNow() < *parent.Deadline()) {
    EXPECT_FALSE(bParentDone);
  }
  EXPECT_TRUE(child.wait(60s));
  EXPECT_TRUE(child.Err().sameAs(plat::ErrDeadlineExceeded()));
  EXPECT_TRUE(later.wait(60s));
  EXPECT_TRUE(later.Err().sameAs(plat::ErrDeadlineExceeded()));
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  auto [ctx, cancel] = plat::WithDeadline(plat::Background(), plat::monoNow() - 1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().sameAs(plat::ErrDeadlineExceeded()));
  auto [zero, cancelZero] = plat::WithTimeout(plat::Background(), 0ns);
  EXPECT_TRUE(zero.Err().sameAs(plat::ErrDeadlineExceeded()));
}

TEST(Context, HugeTimeoutIsNoDeadlineTrouble) {
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.wait(1ms));
  cancel();
  EXPECT_TRUE(ctx.wait(std::chrono::nanoseconds::max()));
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.wait();  // only the cancel can end it
  EXPECT_TRUE(ctx.Err().sameAs(plat::ErrCanceled()));
  t.join();
}

TEST(Context, WaitingDoesNotSpin) {
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 300ms);
  auto [other, cancelOther] = plat::WithCancel(plat::Background());
  const auto cpuStart = processCpuTime();
  std::thread t([o = other] { EXPECT_FALSE(o.wait(300ms)); });
  EXPECT_TRUE(ctx.wait(10s));
  t.join();
  const auto cpu = processCpuTime() - cpuStart;
  // Two threads waiting 300 ms, plus the timer thread: far below one busy
  // thread's 300 ms of processor time.
  EXPECT_LT(cpu, 60ms);
}

TEST(Context, CallbackFiresOnceOnTheCancellingThread) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::atomic<int> n{0};
  std::thread::id idRan;
  plat::DoneRegistration reg = ctx.onDone([&] {
    ++n;
    idRan = std::this_thread::get_id();
  });
  EXPECT_EQ(n.load(), 0);
  cancel();
  cancel();
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(idRan, std::this_thread::get_id());
  EXPECT_FALSE(reg.stop());  // already ran
}

TEST(Context, CallbackOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  int n = 0;
  plat::DoneRegistration reg = ctx.onDone([&] { ++n; });
  EXPECT_EQ(n, 1);
}

TEST(Context, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  int nStopped = 0;
  int nDestroyed = 0;
  int nKept = 0;
  plat::DoneRegistration reg = ctx.onDone([&] { ++nStopped; });
  { plat::DoneRegistration gone = ctx.onDone([&] { ++nDestroyed; }); }
  plat::DoneRegistration kept = ctx.onDone([&] { ++nKept; });
  EXPECT_TRUE(reg.stop());
  EXPECT_FALSE(reg.stop());
  cancel();
  EXPECT_EQ(nStopped, 0);
  EXPECT_EQ(nDestroyed, 0);
  EXPECT_EQ(nKept, 1);
}

TEST(Context, DeadlineCallbackRunsOnTimerThread) {
  // A deadline that passed before the callback was registered runs it at
  // once, on this thread: a stalled thread then tries a longer one.
  for (auto timeout : {10ms, 200ms, 5000ms}) {
    auto [ctx, cancel] = plat::WithTimeout(plat::Background(), timeout);
    // Waiters are woken before the callbacks run, so the test waits for the
    // callback itself rather than for the context.
    std::promise<std::thread::id> ran;
    std::atomic<bool> bRegistered{false};
    std::atomic<bool> bRanDuringRegistration{false};
    plat::DoneRegistration reg = ctx.onDone([&] {
      bRanDuringRegistration = !bRegistered.load();
      ran.set_value(std::this_thread::get_id());
    });
    bRegistered = true;
    std::future<std::thread::id> fut = ran.get_future();
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    const std::thread::id idRan = fut.get();
    if (idRan == std::this_thread::get_id() && bRanDuringRegistration) continue;
    EXPECT_NE(idRan, std::this_thread::get_id());
    return;
  }
  FAIL() << "every deadline passed before its callback was registered";
}

// stop() must not return while the callback runs on another thread: the
// owner may free what the callback uses right after stopping it.
TEST(Context, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::atomic<bool> bStarted{false};
  std::atomic<bool> bFinished{false};
  plat::DoneRegistration reg = ctx.onDone([&] {
    bStarted = true;
    std::this_thread::sleep_for(50ms);
    bFinished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!bStarted) std::this_thread::sleep_for(1ms);
  reg.stop();
  EXPECT_TRUE(bFinished.load());
  t.join();
}

TEST(Context, StopFromInsideItsOwnCallback) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  plat::DoneRegistration reg;
  int n = 0;
  reg = ctx.onDone([&] {
    ++n;
    reg.stop();  // must not wait for itself
  });
  cancel();
  EXPECT_EQ(n, 1);
}

// Registrations stopped by other threads while the context ends: each
// callback runs at most once, and after stop() returns it never runs.
TEST(Context, ConcurrentStopAndFire) {
  for (int nRound = 0; nRound < 200; ++nRound) {
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    constexpr int kN = 8;
    std::atomic<int> anRuns[kN] = {};
    std::atomic<bool> abStopped[kN] = {};
    std::atomic<int> nRanAfterStop{0};
    std::vector<plat::DoneRegistration> aRegs;
    for (int i = 0; i < kN; ++i) {
      aRegs.push_back(ctx.onDone([&, i] {
        if (abStopped[i]) ++nRanAfterStop;
        ++anRuns[i];
      }));
    }
    std::vector<std::thread> aThreads;
    for (int i = 0; i < kN; ++i) {
      aThreads.emplace_back([&, i] {
        aRegs[i].stop();
        abStopped[i] = true;
      });
    }
    std::thread tCancel([c = cancel] { c(); });
    for (auto& t : aThreads) t.join();
    tCancel.join();
    for (int i = 0; i < kN; ++i) EXPECT_LE(anRuns[i].load(), 1);
    EXPECT_EQ(nRanAfterStop.load(), 0);
  }
}

TEST(Context, ConcurrentCancelsAndChildren) {
  auto [root, cancelRoot] = plat::WithCancel(plat::Background());
  std::vector<std::thread> aThreads;
  std::atomic<int> nDone{0};
  for (int i = 0; i < 8; ++i) {
    aThreads.emplace_back([&, r = root] {
      for (int k = 0; k < 200; ++k) {
        auto [c, cancel] = plat::WithTimeout(r, std::chrono::milliseconds(k % 3));
        auto [g, cancelG] = plat::WithCancel(c);
        if (k % 2) cancel();
        if (g.wait(60s)) ++nDone;
        cancelG();
        cancel();
      }
    });
  }
  std::thread tCancel([c = cancelRoot] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  for (auto& t : aThreads) t.join();
  tCancel.join();
  EXPECT_EQ(nDone.load(), 8 * 200);
}

// A child that is dropped, or cancelled, leaves nothing behind in its
// long-lived parent: the parent's callbacks still run exactly for the live
// children, and LeakSanitizer sees no lost nodes.
TEST(Context, DroppedChildrenDoNotAccumulate) {
  auto [root, cancelRoot] = plat::WithCancel(plat::Background());
  const size_t nTimers = plat::pendingDeadlineCount();
  std::weak_ptr<int> probe;
  for (int i = 0; i < 10000; ++i) {
    auto [c, cancel] = plat::WithTimeout(root, 1h);
    auto [g, cancelG] = plat::WithCancel(c);
    EXPECT_EQ(root.pendingCallbackCount(), 1u);
    EXPECT_EQ(c.pendingCallbackCount(), 1u);
    if (i % 2) cancel();
  }
  EXPECT_EQ(root.pendingCallbackCount(), 0u);
  EXPECT_EQ(plat::pendingDeadlineCount(), nTimers);
  // A child held by a callback of its own dies with the registration.
  auto token = std::make_shared<int>(7);
  probe = token;
  {
    auto [c, cancel] = plat::WithCancel(root);
    plat::DoneRegistration reg = c.onDone([t = std::move(token)] { (void)t; });
    EXPECT_EQ(c.pendingCallbackCount(), 1u);
  }
  EXPECT_TRUE(probe.expired());
  EXPECT_EQ(root.pendingCallbackCount(), 0u);
  cancelRoot();
}

TEST(Context, ChildKeepsDroppedParentsDeadline) {
  plat::Context child;
  plat::CancelFunc cancelChild;
  {
    auto [parent, cancelParent] = plat::WithTimeout(plat::Background(), 15ms);
    auto [c, cc] = plat::WithCancel(parent);
    child = c;
    cancelChild = cc;
  }
  EXPECT_TRUE(child.wait(5s));
  EXPECT_TRUE(child.Err().sameAs(plat::ErrDeadlineExceeded()));
}

// A done-callback that throws, out of memory included, ends neither the
// thread that runs it (the deadline timer's, which every context's
// deadline shares) nor the process: the context ends all the same, its
// other callbacks run, stop() returns, and later deadlines still fire.
TEST(Context, ACallbackThatThrowsEndsNeitherTheTimerThreadNorTheProcess) {
  auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 100ms);
  std::promise<void> after;
  plat::DoneRegistration regThrows = ctx.onDone([] { throw std::bad_alloc(); });
  plat::DoneRegistration regAfter = ctx.onDone([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ctx.Err().is(plat::ErrDeadlineExceeded()));
  regThrows.stop();
  auto [later, cancelLater] = plat::WithTimeout(plat::Background(), 10ms);
  std::promise<void> fired;
  plat::DoneRegistration regLater = later.onDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  cancel();
  cancelLater();
}

// The end of a context whose kth allocation fails (alone, or with every one
// after it): every callback runs, those after one that throws included, and
// what ends a request needs no memory: a socket's read deadline moved to
// now wakes its read, a child context ends and its waiter wakes. The k run
// past the allocations of the end, so that the last end fails nothing.
TEST(Context, AnEndRunsEveryCallbackWhicheverOfItsAllocationsFails) {
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= 4; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      int aFds[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds), 0);
      const plat::UniqueFd peer(aFds[1]);
      auto [pConn, errConn] = plat::TcpConn::fromConnectedFd(plat::UniqueFd(aFds[0]));
      ASSERT_FALSE(errConn) << errConn.text();
      plat::StreamConn* pSocket = pConn.get();
      auto [ctx, cancel] = plat::WithCancel(plat::Background());
      auto [child, cancelChild] = plat::WithCancel(ctx);
      std::atomic<int> nAllocated{0};
      std::atomic<bool> bAfterRan{false};
      // Two allocations.
      plat::DoneRegistration regAllocating = ctx.onDone([&] {
        const std::unique_ptr<char[]> p1 = std::make_unique<char[]>(200);
        const std::unique_ptr<char[]> p2 = std::make_unique<char[]>(200);
        nAllocated = 2;
      });
      plat::DoneRegistration regCut = ctx.onDone([pSocket] { (void)pSocket->setReadDeadline(plat::monoNow()); });
      plat::DoneRegistration regAfter = ctx.onDone([&] { bAfterRan = true; });
      // Threads of their own, whose wake-up allocates nothing before the
      // end's callbacks have run: the read's error words come after them.
      std::atomic<bool> bReadBack{false};
      std::atomic<bool> bWaitBack{false};
      std::thread reader([&] {
        uint8_t ab[8];
        try {
          (void)pSocket->read(ab);
        } catch (const std::bad_alloc&) {
          // Its words found no memory: it came back all the same.
        }
        bReadBack = true;
      });
      std::thread waiter([&] {
        child.wait();
        bWaitBack = true;
      });
      bool bThrew = false;
      {
        const failingmemory::failingMemory fail(k, bFromOn);
        try {
          cancel();
        } catch (...) {
          bThrew = true;
        }
      }
      EXPECT_FALSE(bThrew);
      EXPECT_TRUE(ctx.Done());
      EXPECT_TRUE(child.Done());
      EXPECT_TRUE(bAfterRan);
      EXPECT_EQ(nAllocated.load() == 2, k > 2);
      // Each is back, or holds its thread past a generous bound.
      const plat::MonoTime tBound = plat::monoNow() + 60s;
      while ((!bReadBack || !bWaitBack) && plat::monoNow() < tBound) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(bReadBack);
      EXPECT_TRUE(bWaitBack);
      if (!bReadBack) (void)pSocket->shutdown();
      cancelChild();
      reader.join();
      waiter.join();
    }
  }
}
