// A context's end breaks the sessions a bulk job adds to its watch, on the
// thread that ends it or at once when it has ended already; a watch that
// was stopped breaks none. A job's sessions close side by side, by one
// deadline. Run under ThreadSanitizer as well (CVT_TSAN).
#include "corvantasql/bulk/bulk_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "platform/context.h"
#include "thread_fault.h"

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

// The sessions of one job close side by side, each given the close's one
// deadline: every closeBy starts before any ends (each waits here until all
// have started; closed in turn, the first would wait alone), and all see
// the same instant. Their slots are empty afterwards.
TEST(CloseJobSessions, EverySessionClosesAtOnceByTheOneDeadline) {
  for (size_t nMiddle : {1u, 2u, 4u}) {
    corvantaConnection app;
    corvantasql::jobSessions s;
    s.first = std::make_shared<corvantaConnection>();
    for (size_t i = 0; i < nMiddle; ++i) s.middle.push_back(std::make_shared<corvantaConnection>());
    s.last = std::make_shared<corvantaConnection>();
    const size_t nAll = nMiddle + 2;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<const corvantaConnection*> aSeen;
    std::vector<plat::CloseDeadline> aDeadlines;
    size_t nMet = 0;
    corvantaConnection::s_onCloseBy = [&](const corvantaConnection& con, const plat::CloseDeadline& by) {
      std::unique_lock<std::mutex> lock(mu);
      aSeen.push_back(&con);
      aDeadlines.push_back(by);
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return aSeen.size() == nAll; })) ++nMet;
    };
    const plat::MonoTime tDeadline = plat::monoNow() + std::chrono::seconds(10);
    EXPECT_FALSE(corvantasql::closeJobSessions(app, s, plat::CloseDeadline(tDeadline)));
    corvantaConnection::s_onCloseBy = nullptr;

    EXPECT_EQ(nMet, nAll) << nMiddle;
    ASSERT_EQ(aDeadlines.size(), nAll);
    for (const plat::CloseDeadline& by : aDeadlines) EXPECT_EQ(by, plat::CloseDeadline(tDeadline));
    EXPECT_FALSE(s.first);
    EXPECT_TRUE(s.middle.empty());
    EXPECT_FALSE(s.last);
  }
}

// A close that throws, out of memory included, and a thread that cannot be
// made for another: every session is still closed, the fault is the
// throwing session's error, and nothing is thrown (a job's destructor
// calls this).
TEST(CloseJobSessions, AFaultIsAnErrorAndEverySessionIsStillClosed) {
  for (threadfault::kind what : {threadfault::kind::badAlloc, threadfault::kind::runtimeError}) {
    corvantaConnection app;
    corvantasql::jobSessions s;
    s.first = std::make_shared<corvantaConnection>();
    for (size_t i = 0; i < 2; ++i) s.middle.push_back(std::make_shared<corvantaConnection>());
    s.last = std::make_shared<corvantaConnection>();
    const corvantaConnection* pThrows = s.middle[1].get();
    std::mutex mu;
    std::vector<const corvantaConnection*> aSeen;
    corvantaConnection::s_onCloseBy = [&](const corvantaConnection& con, const plat::CloseDeadline&) {
      {
        std::lock_guard<std::mutex> lock(mu);
        aSeen.push_back(&con);
      }
      if (&con == pThrows) throw std::bad_alloc();
    };
    plat::Error err;
    {
      // The second thread cannot be made once the first has started.
      threadfault::threadFault fault("side by side", plat::threadPoint::launch, what, 1, 0, 1);
      EXPECT_NO_THROW(err = corvantasql::closeJobSessions(
                          app, s, plat::CloseDeadline(plat::monoNow() + std::chrono::seconds(10))));
      EXPECT_EQ(fault.thrown(), 1);
    }
    corvantaConnection::s_onCloseBy = nullptr;
    EXPECT_EQ(aSeen.size(), 4u);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("The close of a bulk job session: out of memory"), std::string::npos) << err.text();
    EXPECT_FALSE(s.first);
    EXPECT_TRUE(s.middle.empty());
    EXPECT_FALSE(s.last);
  }
}
