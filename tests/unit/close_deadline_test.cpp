// The one deadline of a host's close or cancel, as its thread carries it:
// a close under it waits no longer than it, a scope inside another keeps
// the earlier deadline, the outer one comes back when the inner ends, and
// no other thread sees it.
#include "corvantasql/base/close_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using corvantasql::closeDeadlineScope;
using corvantasql::closeDeadlineWithin;
using corvantasql::currentCloseDeadline;
using namespace std::chrono_literals;

TEST(CloseDeadline, AScopeBoundsEveryCloseOnItsThreadOnly) {
  EXPECT_FALSE(currentCloseDeadline());
  const plat::MonoTime tOuter = plat::monoNow() + 1h;
  {
    const closeDeadlineScope outer(tOuter);
    EXPECT_EQ(currentCloseDeadline(), tOuter);
    // A close that would wait a day waits until the scope's deadline; one
    // that would wait no time keeps its own.
    EXPECT_EQ(closeDeadlineWithin(24h), tOuter);
    EXPECT_LT(closeDeadlineWithin(0s), tOuter);
    {
      const closeDeadlineScope later(tOuter + 1s);
      EXPECT_EQ(currentCloseDeadline(), tOuter);
      const closeDeadlineScope sooner(tOuter - 1s);
      EXPECT_EQ(currentCloseDeadline(), tOuter - 1s);
    }
    EXPECT_EQ(currentCloseDeadline(), tOuter);
    std::optional<plat::MonoTime> tOther = tOuter;
    std::thread other([&] { tOther = currentCloseDeadline(); });
    other.join();
    EXPECT_FALSE(tOther);
  }
  EXPECT_FALSE(currentCloseDeadline());
  const plat::MonoTime tBefore = plat::monoNow();
  EXPECT_GE(closeDeadlineWithin(10s), tBefore + 10s);
}
