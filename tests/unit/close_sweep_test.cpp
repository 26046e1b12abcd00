// The close of a connection handle under what can go wrong on its way:
// memory that runs out from any of its first allocations on (one failing
// alone, or every one from there on), a call that holds its part of the
// connection past the close's deadline, and a ping that comes once the
// close has refused further calls. Whatever fails, every rows handle of
// the connection is ended: a later fetch on it is an error, never an end
// of data or a row, and nothing of the connection stays in the handle
// tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding_fixture.h"
#include "failing_memory.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "marvek/connection_calls.h"
#include "corvantasql/result/rows.h"
#include "marvek/handles.h"
#include "platform/format.h"

namespace binding_test {
namespace {

using namespace std::chrono_literals;

using failingmemory::failingMemory;

ResultSet rowsOf(int n) {
  ResultSet rs;
  rs.aColumns = {{"a", "INTEGER", {plat::SqlKind::Int32, ""}, 4}};
  for (int i = 0; i < n; ++i) rs.aRows.push_back({int32_t(i)});
  return rs;
}

class CloseSweepTest : public BindingTest {
 protected:
  // A connection with three rows handles, each read a little.
  struct opened {
    unsigned long long uConn = 0;
    std::vector<unsigned long long> aRows;
  };
  static opened openWithRows() {
    script("SELECT a FROM t", {.aSets = {rowsOf(800)}});
    opened o;
    o.uConn = connect();
    for (int i = 0; i < 3; ++i) {
      const RowsCreated r = createRows(o.uConn, "SELECT a FROM t");
      EXPECT_EQ(r.sError, "");
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(fetch(r.uRowsHandle).row.has_value());
      o.aRows.push_back(r.uRowsHandle);
    }
    return o;
  }
  static std::string closeUnder(unsigned long long uConn, long nFailAt, bool bFromOn) {
    char* pcError = nullptr;
    {
      const failingMemory fail(nFailAt, bFromOn);
      goCloseConnection(0, uConn, &pcError);
    }
    return takeText(pcError);
  }
};

// Every allocation of the close in turn, failing alone and failing with
// every one after it: the close ends every rows handle of its connection.
TEST_F(CloseSweepTest, EveryRowsHandleEndsWhateverAllocationOfTheCloseFails) {
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  const size_t nSweptBefore = corvantasql::g_rowsHandles().sweptCount();
  // The close's allocations with none failing.
  long nCount = 0;
  {
    const opened o = openWithRows();
    char* pcError = nullptr;
    {
      const failingMemory none(0, false);
      goCloseConnection(0, o.uConn, &pcError);
      nCount = failingMemory::counted();
    }
    EXPECT_EQ(takeText(pcError), "");
    for (const unsigned long long uRows : o.aRows) EXPECT_EQ(closeRows(uRows), sweptText(uRows, o.uConn));
  }
  ASSERT_GT(nCount, 0);
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= nCount + 1; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      const opened o = openWithRows();
      (void)closeUnder(o.uConn, k, bFromOn);
      EXPECT_FALSE(corvantasql::g_connHandles().contains(o.uConn));
      for (const unsigned long long uRows : o.aRows) {
        // An error that says the connection was closed, never a row or
        // the end of the data, however often asked.
        for (int i = 0; i < 2; ++i) {
          const Fetched f = fetch(uRows);
          EXPECT_EQ(f.sError, sweptText(uRows, o.uConn));
          EXPECT_FALSE(f.row.has_value());
        }
        // The host's close of the handle says so too, and is its last
        // word: nothing of it is kept after.
        EXPECT_EQ(closeRows(uRows), sweptText(uRows, o.uConn));
        EXPECT_EQ(fetch(uRows).sError, invalidRowsText(uRows));
      }
      EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
      EXPECT_EQ(corvantasql::g_rowsHandles().sweptCount(), nSweptBefore);
    }
  }
}

// A call on the connection in flight while the close's first allocations
// fail: the close still waits it out before it ends the session.
TEST_F(CloseSweepTest, ACloseOutOfMemoryStillWaitsOutTheCallsInFlight) {
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= 3; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      const opened o = openWithRows();
      const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(o.uConn);
      ASSERT_NE(conn, nullptr);
      // A call's part, as a ping or a create-rows holds it; a session of
      // another driver has no reply time, so the close waits for it.
      std::optional<corvantasql::connectionCalls::part> held;
      held.emplace(conn->m_calls, corvantasql::connectionCalls::reach::Session);
      ASSERT_TRUE(*held);
      std::future<std::string> closed =
          std::async(std::launch::async, [&] { return closeUnder(o.uConn, k, bFromOn); });
      // The close has begun (no part is taken any more) and waits.
      for (int i = 0; i < 6000 && !conn->m_calls.closing(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(conn->m_calls.closing());
      EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
      held.reset();
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
      (void)closed.get();
      for (const unsigned long long uRows : o.aRows) EXPECT_EQ(fetch(uRows).sError, sweptText(uRows, o.uConn));
    }
  }
}

// A call that holds its part for good (one that waits on what no cut
// reaches) holds the close no longer than the close's deadline: one Abort
// reply time of the session.
TEST_F(CloseSweepTest, ACallThatNeverEndsHoldsTheCloseNoLongerThanItsDeadline) {
  const opened o = openWithRows();
  const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(o.uConn);
  ASSERT_NE(conn, nullptr);
  // A session of this driver, as far as the close can tell: one it can cut
  // and a reply time to bound it by. Set before any other thread runs.
  conn->m_breaker = std::make_shared<corvantasql::exchangeBreaker>();
  conn->m_durAbortReplyTimeout = 300ms;
  std::optional<corvantasql::connectionCalls::part> held;
  held.emplace(conn->m_calls, corvantasql::connectionCalls::reach::Jobs);
  ASSERT_TRUE(*held);
  const auto tStart = std::chrono::steady_clock::now();
  std::future<std::string> closed = std::async(std::launch::async, [&] { return closeConnection(o.uConn); });
  // Far past the deadline, for a loaded machine; the part is let go only
  // afterwards, so that a close that waits for it comes back all the same.
  const std::future_status st = closed.wait_for(30s);
  const auto dur = std::chrono::steady_clock::now() - tStart;
  held.reset();
  EXPECT_EQ(st, std::future_status::ready) << "the close waited for the call past its deadline";
  EXPECT_EQ(closed.get(), "");
  EXPECT_GE(dur, 300ms);
  EXPECT_FALSE(corvantasql::g_connHandles().contains(o.uConn));
  for (const unsigned long long uRows : o.aRows) EXPECT_EQ(fetch(uRows).sError, sweptText(uRows, o.uConn));
}

// A call that keeps its rows handle's turn past the close's deadline (one
// that waits on what no cut reaches) holds the close no longer: the close
// hands it the rows' close, ends every later exchange of it, and goes on.
// The call closes the rows as it lets go, sending nothing on the ended
// session, and the entry goes with it. The test holds the turn as such a
// call would.
TEST_F(CloseSweepTest, ACallThatKeepsItsTurnPastTheDeadlineIsHandedItsRowsClose) {
  const opened o = openWithRows();
  std::weak_ptr<corvantasql::activeRow> held;
  std::shared_ptr<corvantasql::CorvantaRows> heldRows;
  std::vector<std::shared_ptr<corvantasql::CorvantaRows>> aOthers;
  corvantasql::activeRow* pHeld = nullptr;
  {
    const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(o.uConn);
    ASSERT_NE(conn, nullptr);
    conn->m_breaker = std::make_shared<corvantasql::exchangeBreaker>();
    conn->m_durAbortReplyTimeout = 200ms;
    const std::shared_ptr<corvantasql::activeRow> row = corvantasql::g_rowsHandles().find(o.aRows[0]);
    ASSERT_NE(row, nullptr);
    held = row;
    heldRows = row->m_corvantaRows;
    ASSERT_NE(heldRows, nullptr);
    for (size_t i = 1; i < o.aRows.size(); ++i) {
      aOthers.push_back(corvantasql::g_rowsHandles().find(o.aRows[i])->m_corvantaRows);
    }
    row->m_mutexCalls.lock();
    pHeld = row.get();
  }
  const int nParcelsBefore = g_nCancelParcels.load();
  std::future<std::string> closed = std::async(std::launch::async, [&] { return closeConnection(o.uConn); });
  const std::future_status st = closed.wait_for(30s);
  const bool bReturned = st == std::future_status::ready;
  if (!bReturned) corvantasql::endCallTurn(*pHeld);  // lets a close that waits for it go on
  ASSERT_TRUE(bReturned) << "the close waited for the call's turn past its deadline";
  EXPECT_EQ(closed.get(), "");
  // The others are closed by the close; the held one is its call's (or
  // the pool layer's, as the handle's context ends: it queues behind the
  // call's hold of the session), whose later exchanges are refused, and
  // its handle is dead to every call. Nothing is sent for it.
  for (const auto& other : aOthers) EXPECT_TRUE(other->m_bClosed);
  EXPECT_TRUE(heldRows->m_bClosedInCall);
  EXPECT_TRUE(heldRows->m_bFreedSpool);
  EXPECT_EQ(fetch(o.aRows[0]).sError, sweptText(o.aRows[0], o.uConn));
  EXPECT_FALSE(held.expired());
  corvantasql::endCallTurn(*pHeld);
  EXPECT_TRUE(heldRows->m_bClosed);
  EXPECT_TRUE(heldRows->m_bFreedSpool);
  EXPECT_EQ(g_nCancelParcels.load(), nParcelsBefore);
  EXPECT_TRUE(held.expired());
  for (const unsigned long long uRows : o.aRows) EXPECT_EQ(closeRows(uRows), sweptText(uRows, o.uConn));
}

// The host's close of a rows handle whose call in flight keeps the turn
// past the close's deadline hands that call the rest of the close and
// returns, saying so. The call closes the rows as it lets go, and lets go
// of the close's part of the connection's calls last, with the connection
// it belongs to: a close of the connection meanwhile (which that part
// holds no longer than its deadline) has let go of the connection by then.
TEST_F(CloseSweepTest, ARowsCloseHandsItsRestToTheCallInFlight) {
  for (const bool bConnectionClosedMeanwhile : {false, true}) {
    SCOPED_TRACE(bConnectionClosedMeanwhile ? "the connection closed meanwhile" : "the connection open");
    const opened o = openWithRows();
    std::weak_ptr<corvantasql::leasedConnection> connSeen;
    std::weak_ptr<corvantasql::activeRow> held;
    std::shared_ptr<corvantasql::CorvantaRows> heldRows;
    corvantasql::activeRow* pHeld = nullptr;
    {
      const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(o.uConn);
      ASSERT_NE(conn, nullptr);
      connSeen = conn;
      conn->m_breaker = std::make_shared<corvantasql::exchangeBreaker>();
      conn->m_durAbortReplyTimeout = 200ms;
      const std::shared_ptr<corvantasql::activeRow> row = corvantasql::g_rowsHandles().find(o.aRows[0]);
      ASSERT_NE(row, nullptr);
      held = row;
      heldRows = row->m_corvantaRows;
      ASSERT_NE(heldRows, nullptr);
      row->m_mutexCalls.lock();
      pHeld = row.get();
    }
    std::future<std::string> closed = std::async(std::launch::async, [&] { return closeRows(o.aRows[0]); });
    const std::future_status st = closed.wait_for(30s);
    const bool bReturned = st == std::future_status::ready;
    if (!bReturned) corvantasql::endCallTurn(*pHeld);
    ASSERT_TRUE(bReturned) << "the rows close waited for the call's turn past its deadline";
    EXPECT_THAT(closed.get(), testing::HasSubstr("they are closed when it returns"));
    EXPECT_FALSE(heldRows->m_bClosed);
    EXPECT_EQ(fetch(o.aRows[0]).sError, invalidRowsText(o.aRows[0]));
    if (bConnectionClosedMeanwhile) {
      EXPECT_EQ(closeConnection(o.uConn), "");
      EXPECT_FALSE(connSeen.expired()) << "the handed close's part needs its connection";
    }
    corvantasql::endCallTurn(*pHeld);
    EXPECT_TRUE(heldRows->m_bClosed);
    EXPECT_TRUE(held.expired());
    if (bConnectionClosedMeanwhile) {
      EXPECT_TRUE(connSeen.expired());
    } else {
      EXPECT_EQ(closeConnection(o.uConn), "");
    }
  }
}

// A call that holds the session's lock past the close's deadline (one
// waiting on what no cut reaches, here a stand-in holding it) holds the
// close no longer: the close returns, saying so, and the call ends the
// session's close as it lets go of the lock: the rows closed and the
// session closed, still by the close's deadline, and the handle's context
// ended.
TEST_F(CloseSweepTest, ACloseWhoseSessionIsHeldPastItsDeadlineLeavesTheRestToTheHolder) {
  const opened o = openWithRows();
  std::vector<std::shared_ptr<corvantasql::CorvantaRows>> aRows;
  const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(o.uConn);
  ASSERT_NE(conn, nullptr);
  conn->m_breaker = std::make_shared<corvantasql::exchangeBreaker>();
  conn->m_durAbortReplyTimeout = 200ms;
  for (const unsigned long long uRows : o.aRows) {
    aRows.push_back(corvantasql::g_rowsHandles().find(uRows)->m_corvantaRows);
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&, released] {
    (void)conn->m_con->Raw([&](plat::SqlDriverConn&) {
      entered.set_value();
      (void)released.wait_for(120s);
      return plat::Error();
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  const int nTimedBefore = g_nTimedSessionCloses.load();
  std::future<std::string> closed = std::async(std::launch::async, [&] { return closeConnection(o.uConn); });
  const bool bReturned = closed.wait_for(30s) == std::future_status::ready;
  const bool bRowsOpenWhileHeld = !aRows[0]->m_bClosed;
  release.set_value();
  holder.join();
  ASSERT_TRUE(bReturned) << "the close waited for the session's lock past its deadline";
  EXPECT_EQ(closed.get(),
            "The connection handle was closed, but a call on the connection had not let go of its session by the "
            "close's deadline: the session is ended when that call returns");
  EXPECT_TRUE(bRowsOpenWhileHeld);
  // The holder has let go: the rest of the close ran on its way out.
  for (const auto& rows : aRows) EXPECT_TRUE(rows->m_bClosed);
  EXPECT_EQ(g_nTimedSessionCloses.load(), nTimedBefore + 1);
  EXPECT_TRUE(conn->m_ctxCancel.Done());
  EXPECT_TRUE(conn->m_con->Raw([](plat::SqlDriverConn&) { return plat::Error(); }).is(plat::ErrConnDone()));
  EXPECT_FALSE(corvantasql::g_connHandles().contains(o.uConn));
  for (const unsigned long long uRows : o.aRows) EXPECT_EQ(closeRows(uRows), sweptText(uRows, o.uConn));
}

// A rows close whose first allocation fails (its part of the connection's
// calls, shared so that a hand-over can keep it) still closes the rows: it
// takes a part of its own frame and hands nothing over. Left with the
// error, the rows of a load in a transaction stay open and their handle
// with them.
TEST_F(CloseSweepTest, ARowsCloseOutOfMemoryForItsPartStillClosesTheRows) {
  const opened o = openWithRows();
  const std::shared_ptr<corvantasql::CorvantaRows> rows =
      corvantasql::g_rowsHandles().find(o.aRows[0])->m_corvantaRows;
  char* pcError = nullptr;
  {
    const failingMemory fail(1, false);
    goCloseRows(0, o.aRows[0], &pcError);
  }
  EXPECT_EQ(takeText(pcError), "");
  EXPECT_TRUE(rows->m_bClosed);
  EXPECT_EQ(fetch(o.aRows[0]).sError, invalidRowsText(o.aRows[0]));
  for (size_t i = 1; i < o.aRows.size(); ++i) EXPECT_EQ(closeRows(o.aRows[i]), "");
  EXPECT_EQ(closeConnection(o.uConn), "");
}

// A ping on a connection whose close has refused further calls does not
// reach the session: it answers as for a closed handle.
TEST_F(CloseSweepTest, APingTheCloseRefusedDoesNotRun) {
  const unsigned long long h = connect();
  int nStatus = -1;
  goPingConnection(0, h, &nStatus);
  EXPECT_EQ(nStatus, 1);
  const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(h);
  ASSERT_NE(conn, nullptr);
  // The close's first act, with the handle still in the table: a ping that
  // found it before the close took it meets the refusal.
  (void)conn->m_calls.refuseMore();
  nStatus = -1;
  goPingConnection(0, h, &nStatus);
  EXPECT_EQ(nStatus, 0);
  EXPECT_EQ(closeConnection(h), "");
}

}  // namespace
}  // namespace binding_test
