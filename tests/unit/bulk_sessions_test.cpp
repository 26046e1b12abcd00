// A context's end breaks the sessions a bulk job adds to its watch, on the
// thread that ends it or at once when it has ended already; a watch that
// was stopped breaks none. Run under ThreadSanitizer as well (CVT_TSAN).
#include "corvantasql/bulk/bulk_sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "platform/context.h"

using corvantasql::contextEndBreak;
using corvantasql::corvantaConnection;

TEST(ContextEndBreak, TheEndBreaksEverySessionAddedBeforeOrAfterIt) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  corvantaConnection before, after, never;
  contextEndBreak watch(ctx, "the request ended");
  watch.add(&before);
  watch.add(&before);  // twice: no harm
  watch.add(nullptr);
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  EXPECT_TRUE(before.m_breaker->brokenForGood());
  EXPECT_TRUE(watch.breaker()->brokenForGood());
  watch.add(&after);
  EXPECT_TRUE(after.m_breaker->brokenForGood());
  EXPECT_FALSE(never.m_breaker->brokenForGood());
}

TEST(ContextEndBreak, AContextThatHasEndedBreaksAtOnce) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  corvantaConnection con;
  contextEndBreak watch(ctx, "the request ended");
  EXPECT_TRUE(watch.breaker()->brokenForGood());
  watch.add(&con);
  EXPECT_TRUE(con.m_breaker->brokenForGood());
}

TEST(ContextEndBreak, AStoppedWatchBreaksNothing) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  corvantaConnection con;
  contextEndBreak watch(ctx, "the request ended");
  watch.add(&con);
  EXPECT_TRUE(watch.stop());
  cancel();
  EXPECT_FALSE(con.m_breaker->brokenForGood());
  // Moved onto another watch, the first one's callback is gone with it.
  auto [ctx2, cancel2] = plat::WithCancel(plat::Background());
  contextEndBreak later;
  later = contextEndBreak(ctx2, "the next request ended");
  later.add(&con);
  later = contextEndBreak(plat::Background(), "never");
  cancel2();
  EXPECT_FALSE(con.m_breaker->brokenForGood());
}
