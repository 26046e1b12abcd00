// The one deadline of a host's close or cancel, as a value handed to each
// close it causes: a close under it waits no longer than it, a close of
// its own waits its own time, and a context that a cancel ends carries the
// cancel's deadline to whatever its end closes, on any thread, its
// children included.
#include "platform/close_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/clean_up_deadline.h"
#include "platform/context.h"

using plat::CloseDeadline;
using namespace std::chrono_literals;

TEST(CloseDeadline, ACallersDeadlineBoundsTheCloseAndNoneLeavesItsOwn) {
  const plat::MonoTime tCaller = plat::monoNow() + 1h;
  const CloseDeadline caller(tCaller);
  // A close that would wait a day waits until the caller's deadline; one
  // that would wait no time keeps its own.
  EXPECT_EQ(caller.within(24h), tCaller);
  EXPECT_LT(caller.within(0s), tCaller);
  EXPECT_EQ(caller.deadline(), tCaller);
  const CloseDeadline own = CloseDeadline::ofItsOwn();
  EXPECT_FALSE(own.deadline());
  const plat::MonoTime tBefore = plat::monoNow();
  EXPECT_GE(own.within(10s), tBefore + 10s);
}

// A scope inside another that has a deadline of its own ends by the earlier
// of the two, whichever is the inner one; a bound of its own taken under a
// caller's deadline likewise, and is then handed on as a stated deadline.
TEST(CloseDeadline, ANestedScopeTakesTheEarlierOfTwoDeadlines) {
  const plat::MonoTime tNow = plat::monoNow();
  const CloseDeadline sooner(tNow + 1min), later(tNow + 1h), own = CloseDeadline::ofItsOwn();
  struct Case {
    const char* szName;
    CloseDeadline outer, inner, expected;
  };
  const Case aCases[] = {
      {"inner sooner", later, sooner, sooner},
      {"outer sooner", sooner, later, sooner},
      {"outer only", sooner, own, sooner},
      {"inner only", own, later, later},
      {"neither", own, own, own},
  };
  for (const Case& c : aCases) EXPECT_EQ(CloseDeadline::earlierOf(c.outer, c.inner), c.expected) << c.szName;

  EXPECT_EQ(sooner.bounded(24h), sooner);
  const CloseDeadline bound = later.bounded(10s);
  ASSERT_TRUE(bound.deadline());
  EXPECT_LT(*bound.deadline(), tNow + 1h);
  EXPECT_GE(*bound.deadline(), tNow + 10s);
  ASSERT_TRUE(own.bounded(10s).deadline());
  EXPECT_GE(*own.bounded(10s).deadline(), tNow + 10s);
}

TEST(CloseDeadline, ACancelsDeadlineReachesWhatItsContextsEndRunsOnAnyThread) {
  auto [parent, cancelBy] = plat::WithCancelBy(plat::Background());
  auto [child, cancelChild] = plat::WithCancel(parent);
  EXPECT_EQ(parent.closeDeadline(), CloseDeadline::ofItsOwn());
  const plat::MonoTime tCancel = plat::monoNow() + 1h;
  std::optional<CloseDeadline> seenByCallback;
  plat::DoneRegistration reg = child.onDone([&, c = child] { seenByCallback = c.closeDeadline(); });
  std::thread canceller([&, f = cancelBy] { f(CloseDeadline(tCancel)); });
  canceller.join();
  EXPECT_TRUE(parent.Err().is(plat::ErrCanceled()));
  EXPECT_EQ(parent.closeDeadline(), CloseDeadline(tCancel));
  EXPECT_EQ(child.closeDeadline(), CloseDeadline(tCancel));
  EXPECT_EQ(seenByCallback, CloseDeadline(tCancel));
  // Read on another thread than the canceller's, the same value.
  std::optional<CloseDeadline> seenElsewhere;
  std::thread reader([&, c = child] { seenElsewhere = c.closeDeadline(); });
  reader.join();
  EXPECT_EQ(seenElsewhere, CloseDeadline(tCancel));
  cancelChild();
}

TEST(CloseDeadline, AContextEndedWithoutOneCarriesNone) {
  auto [plain, cancel] = plat::WithCancel(plat::Background());
  cancel();
  EXPECT_EQ(plain.closeDeadline(), CloseDeadline::ofItsOwn());
  auto [timed, cancelTimed] = plat::WithDeadline(plat::Background(), plat::monoNow() - 1s);
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.closeDeadline(), CloseDeadline::ofItsOwn());
  cancelTimed();
  auto [byNone, cancelByNone] = plat::WithCancelBy(plat::Background());
  cancelByNone(CloseDeadline::ofItsOwn());
  EXPECT_TRUE(byNone.Err().is(plat::ErrCanceled()));
  EXPECT_EQ(byNone.closeDeadline(), CloseDeadline::ofItsOwn());
}

// A clean-up that a host call runs on its way out takes one deadline as it
// starts: one reply time on, or the deadline of the host's cancel that
// ended its request when that comes first (a child of the cancelled
// context included); a request that ended by its own time-out or not at
// all gives none, and the reply time alone bounds it.
TEST(CloseDeadline, AHostCallsCleanUpTakesOneDeadlineAsItStarts) {
  struct Case {
    const char* szWhat;
    std::chrono::seconds durCancel;  // the cancel's deadline from now; 0s: no cancel
    bool bChild;
    bool bCancelFirst;  // its deadline comes before the reply time's
  };
  const Case aCases[] = {
      {"a running request", 0s, false, false},
      {"a cancel's deadline before the reply time", 1s, false, true},
      {"a cancel's deadline after the reply time", 1h, false, false},
      {"a child of the cancelled context", 1s, true, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    auto [parent, cancel] = plat::WithCancelBy(plat::Background());
    auto [child, cancelChild] = plat::WithCancel(parent);
    const plat::MonoTime tCancel = plat::monoNow() + c.durCancel;
    if (c.durCancel != 0s) cancel(CloseDeadline(tCancel));
    const plat::MonoTime tBefore = plat::monoNow();
    const CloseDeadline by = plat::cleanUpDeadline(c.bChild ? child : parent, 10min);
    const plat::MonoTime tAfter = plat::monoNow();
    ASSERT_TRUE(by.deadline());
    if (c.bCancelFirst) {
      EXPECT_EQ(*by.deadline(), tCancel);
    } else {
      EXPECT_GE(*by.deadline(), tBefore + 10min);
      EXPECT_LE(*by.deadline(), tAfter + 10min);
    }
    // Every wait of the clean-up ends by that one deadline, however long
    // it would wait alone.
    EXPECT_EQ(by.within(1h), *by.deadline());
    cancelChild();
  }
  // A time-out is no host call's: the reply time alone bounds the clean-up.
  auto [timedOut, cancelTimedOut] = plat::WithDeadline(plat::Background(), plat::monoNow());
  ASSERT_TRUE(timedOut.Done());
  const plat::MonoTime tBefore = plat::monoNow();
  const CloseDeadline by = plat::cleanUpDeadline(timedOut, 10min);
  ASSERT_TRUE(by.deadline());
  EXPECT_GE(*by.deadline(), tBefore + 10min);
  cancelTimedOut();
}
