// A Bulkfill job's execution watch: the job points to the innermost watch
// only once that watch is whole. A watch whose making throws (its sessions
// followed as it is made, where an allocation can fail: a stand-in throws
// there) leaves the job's pointer as it was, never pointing into memory
// that is gone; what reads it afterwards (a wait for a reply, the next
// watch) finds the watch before, or none. Built with ASan: a freed watch
// read on the way ends the program.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "platform/close_deadline.h"
#include "platform/context.h"
#include "failing_memory.h"

namespace {

using namespace corvantasql;
using watch = bulkfillManagerBase::executionWatch;

// A job on an application session that never logs on: a watch follows the
// sessions it has (none), and nothing goes out.
class BulkfillWatch : public testing::Test {
 protected:
  void SetUp() override {
    m_con = std::make_shared<corvantaConnection>();
    auto rows = std::make_shared<CorvantaRows>();
    setRowsStatement(*rows, newCorvantaStatement(m_con, plat::Background(), "INSERT INTO t VALUES (?)"));
    m_job = std::make_unique<bulkfillManagerBase>(rows);
    m_rows = rows;
  }
  void TearDown() override { watch::s_onFollow = nullptr; }

  // Makes a watch on the heap as a stand-in makes its following throw:
  // what the job kept of it afterwards would point into freed memory.
  void makeThrowingWatch(const plat::Context& ctx) {
    watch::s_onFollow = [] { throw std::bad_alloc(); };
    EXPECT_THROW((void)std::make_unique<watch>(*m_job, ctx, true), std::bad_alloc);
    watch::s_onFollow = nullptr;
  }

  std::shared_ptr<corvantaConnection> m_con;
  std::shared_ptr<CorvantaRows> m_rows;
  std::unique_ptr<bulkfillManagerBase> m_job;
};

TEST_F(BulkfillWatch, AWatchThatCannotBeMadeLeavesTheJobWithoutOne) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  makeThrowingWatch(ctx);
  EXPECT_EQ(m_job->m_pWatch, nullptr);
  // A wait for a reply reads the innermost watch: there is none, so it
  // runs without a context.
  {
    bulkfillManagerBase::replyWait wait(*m_job, "a statement", plat::CloseDeadline::ofItsOwn());
    EXPECT_TRUE(wait.ctx().isBackground());
  }
  // The next watch is made whole and undone as it goes.
  {
    watch next(*m_job, ctx);
    EXPECT_EQ(m_job->m_pWatch, &next);
  }
  EXPECT_EQ(m_job->m_pWatch, nullptr);
  cancel();
}

TEST_F(BulkfillWatch, AWatchThatCannotBeMadeInsideAnotherLeavesTheOuterOne) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  watch outer(*m_job, ctx);
  ASSERT_EQ(m_job->m_pWatch, &outer);
  makeThrowingWatch(plat::Background());
  EXPECT_EQ(m_job->m_pWatch, &outer);
  // The outer watch is what a wait reads: its context, not one of the
  // freed watch.
  bulkfillManagerBase::replyWait wait(*m_job, "a statement", plat::CloseDeadline::ofItsOwn());
  EXPECT_FALSE(wait.ctx().isBackground());
  cancel();
  EXPECT_TRUE(wait.ctx().Done());
}

// A wait for a reply under a clean-up's watch ends by the deadline of the
// close that runs the clean-up, when that comes before the Abort reply
// time; the reply time alone bounds it otherwise, and a clean-up of its
// own. A wait that ended after its own reply time would hold the close
// past the one deadline it promised its caller.
TEST_F(BulkfillWatch, ACleanUpsReplyWaitEndsByTheDeadlineOfTheCloseThatRunsIt) {
  using namespace std::chrono_literals;
  m_con->m_durAbortReplyTimeout = 10min;
  struct Case {
    const char* szWhat;
    std::optional<std::chrono::milliseconds> durClose;  // none: a clean-up of its own
    bool bCloseFirst;
  };
  const Case aCases[] = {
      {"a close whose deadline comes first", 50ms, true},
      {"a close whose deadline comes after the reply time", std::chrono::milliseconds(1h), false},
      {"a clean-up of its own", std::nullopt, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    watch cleanUp(*m_job, plat::Background(), true);
    const plat::MonoTime tBefore = plat::monoNow();
    const plat::CloseDeadline by =
        c.durClose ? plat::CloseDeadline(tBefore + *c.durClose) : plat::CloseDeadline::ofItsOwn();
    bulkfillManagerBase::replyWait wait(*m_job, "END LOADING", by);
    ASSERT_TRUE(wait.ctx().Deadline());
    if (c.bCloseFirst) {
      EXPECT_EQ(*wait.ctx().Deadline(), *by.deadline());
      // It ends then, not a reply time later.
      EXPECT_TRUE(wait.ctx().waitUntil(tBefore + 60s));
    } else {
      EXPECT_GE(*wait.ctx().Deadline(), tBefore + 10min);
      EXPECT_FALSE(wait.ctx().Done());
    }
  }
}

// A clean-up's wait for a reply whose deadline comes when no memory is left
// at all still breaks the watch's sessions for good: the break that ends
// the replies read without the wait's context (a logon's) was given its
// words when the wait began, and allocates nothing at the deadline (what a
// context's callback throws is dropped, and the break with it).
TEST_F(BulkfillWatch, AReplyWaitsDeadlineBreaksTheSessionsWithNoMemoryLeft) {
  using namespace std::chrono_literals;
  m_con->m_durAbortReplyTimeout = 10min;
  watch cleanUp(*m_job, plat::Background(), true);
  std::optional<bulkfillManagerBase::replyWait> wait;
  wait.emplace(*m_job, "END LOADING", plat::CloseDeadline(plat::monoNow() + 50ms));
  ASSERT_FALSE(cleanUp.broken());
  {
    // Every allocation fails from now until the deadline has ended the
    // wait, on whichever thread it ends; bounded for a loaded machine.
    const failingmemory::failingMemory fail(1, true);
    for (int i = 0; i < 6000 && !wait->ctx().Done(); ++i) std::this_thread::sleep_for(10ms);
    // Its callbacks run as it ends: give the break time to come.
    for (int i = 0; i < 6000 && !cleanUp.broken(); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(wait->ctx().Done());
  EXPECT_TRUE(cleanUp.broken());
  wait.reset();
}

}  // namespace
