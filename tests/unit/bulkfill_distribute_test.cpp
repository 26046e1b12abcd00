// Dealing a Bulkfill execution's rows round-robin with their row numbers,
// and sending them: in turn, in passes where every session's request goes
// out before the first reply is read; concurrently, each session on its
// own thread without waiting for the others. The rows a request could not
// hold go out again, and a failure still reads the replies of the requests
// already sent.
// Threads: the concurrent sends run a thread per session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/bulk/bulkfill_distribute.h"
#include "platform/bytes.h"
#include "thread_fault.h"
#include "platform/format.h"

namespace corvantasql {
namespace {

std::vector<NamedValue> oneValueRow(int32_t n) {
  NamedValue nv;
  nv.nOrdinal = 1;
  nv.value = BoundValue(HostValue(n));
  return {nv};
}

// A batch row as validation leaves it for the load sessions: bare values.
std::vector<HostValue> oneBareRow(int32_t n) { return {HostValue(n)}; }

uint32_t rowNumberOf(const CorvantaValue* p) {
  EXPECT_NE(p, nullptr);
  if (!p) return 0;
  EXPECT_EQ(p->m_uCookedDataType, 496);
  EXPECT_TRUE(p->m_bPresent);
  EXPECT_EQ(p->m_abyValue.size(), 4u);
  return plat::getU32(p->m_abyValue.data());
}
uint32_t rowNumberOf(const std::vector<NamedValue>& row) { return rowNumberOf(row.back().value.corvantaValue()); }
uint32_t rowNumberOf(const std::vector<HostValue>& row) { return rowNumberOf(std::get_if<CorvantaValue>(&row.back())); }

TEST(BulkfillDistribute, RowNumberValueIsBigEndian) {
  const CorvantaValue v = rowNumberValue(0x0102A0FF);
  ASSERT_EQ(v.m_abyValue.size(), 4u);
  const uint8_t ab[] = {0x01, 0x02, 0xA0, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(v.m_abyValue.data(), v.m_abyValue.data() + 4), std::vector<uint8_t>(ab, ab + 4));
  EXPECT_EQ(v.m_uScale, 0);
}

TEST(BulkfillDistribute, TenRowsOverFourSessionsAndTheNextDealGoesOn) {
  std::vector<loadSessionRows> a(4);
  size_t nIndex = 0;
  for (uint32_t n = 1; n <= 10; ++n) dealRow(a, nIndex, oneValueRow(int32_t(n)), true, true, n);
  const std::vector<std::vector<uint32_t>> aExpected = {{1, 5, 9}, {2, 6, 10}, {3, 7}, {4, 8}};
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint32_t> aGot;
    for (const auto& row : a[i].aaRows) {
      EXPECT_EQ(row.size(), 2u);
      aGot.push_back(rowNumberOf(row));
      // The row's own value is kept before its number.
      EXPECT_EQ(std::get<int32_t>(row[0]), int32_t(aGot.back()));
    }
    EXPECT_EQ(aGot, aExpected[i]) << "session " << i;
  }
  EXPECT_EQ(nIndex, 2u);
  // A single row goes to the next session in turn.
  std::vector<loadSessionRows> b(4);
  dealRow(b, nIndex, oneValueRow(11), false, true, 11);
  EXPECT_TRUE(b[0].empty() && b[1].empty() && b[3].empty());
  EXPECT_FALSE(b[2].bBatch);
  EXPECT_EQ(rowNumberOf(b[2].aSingle), 11u);
  EXPECT_EQ(nIndex, 3u);
  // Without row numbers (a file's rows) nothing is appended.
  std::vector<loadSessionRows> c(2);
  nIndex = 0;
  dealRow(c, nIndex, oneValueRow(1), true, false, 0);
  EXPECT_EQ(c[0].aaRows[0].size(), 1u);
}

// Load sessions that take at most a given number of rows per request and
// accept all but the rows listed as refused.
struct fakeChannel : loadChannel {
  std::map<size_t, int> mapLimit;           // rows one request takes
  std::map<size_t, Error> mapSendError;
  std::vector<std::string> asEvents;
  std::map<size_t, uint64_t> mapLastSent;
  std::map<size_t, int> mapTaken;
  int nStaleTaken = 0;  // what a single-row request leaves in the counter

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    asEvents.push_back("send " + std::to_string(i) + ":" + std::to_string(rows.rowCount()) + "@" +
                       (rows.bBatch ? std::to_string(rowNumberOf(rows.aaRows[0])) : std::to_string(rowNumberOf(rows.aSingle))));
    if (auto it = mapSendError.find(i); it != mapSendError.end()) return it->second;
    const size_t n = rows.rowCount();
    auto it = mapLimit.find(i);
    if (!rows.bBatch) {
      mapTaken[i] = nStaleTaken;
      mapLastSent[i] = 1;
    } else if (it != mapLimit.end() && size_t(it->second) < n) {
      mapTaken[i] = it->second;
      mapLastSent[i] = uint64_t(it->second);
    } else {
      mapTaken[i] = 0;
      mapLastSent[i] = n;
    }
    return Error();
  }
  plat::Result<uint64_t> receiveOnly(size_t i) override {
    asEvents.push_back("receive " + std::to_string(i));
    return {mapLastSent[i], Error()};
  }
  int rowsTaken(size_t i) const override {
    auto it = mapTaken.find(i);
    return it == mapTaken.end() ? 0 : it->second;
  }
};

std::vector<loadSessionRows> dealt(size_t nSessions, uint32_t nRows) {
  std::vector<loadSessionRows> a(nSessions);
  size_t nIndex = 0;
  for (uint32_t n = 1; n <= nRows; ++n) dealRow(a, nIndex, oneValueRow(int32_t(n)), true, true, n);
  return a;
}

std::vector<loadSessionRows> dealtNumberedLater(size_t nSessions, uint32_t nRows) {
  std::vector<loadSessionRows> a(nSessions);
  size_t nIndex = 0;
  for (uint32_t n = 1; n <= nRows; ++n) dealRowNumberedLater(a, nIndex, oneBareRow(int32_t(n)), n);
  return a;
}

TEST(BulkfillDistribute, RowsThatDidNotFitGoOutAgainOnlyFromTheirSession) {
  // 1000 rows over 2 sessions: 500 each; session 0 takes 300 per request.
  std::vector<loadSessionRows> a = dealt(2, 1000);
  fakeChannel ch;
  ch.mapLimit[0] = 300;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, 1000u);
  // Both requests are out before the first reply is read; the second pass
  // is session 0 alone, from its 301st row (row number 601).
  EXPECT_EQ(ch.asEvents, (std::vector<std::string>{"send 0:500@1", "send 1:500@2", "receive 0", "receive 1",
                                                   "send 0:200@601", "receive 0"}));
  EXPECT_TRUE(a[0].empty() && a[1].empty());
}

TEST(BulkfillDistribute, AFailedSendStillReadsTheRepliesAlreadyDue) {
  std::vector<loadSessionRows> a = dealt(3, 6);
  fakeChannel ch;
  ch.mapSendError[1] = Error::New("session 1 lost");
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  EXPECT_EQ(r.err.text(), "session 1 lost");
  EXPECT_EQ(r.value, 2u);
  EXPECT_EQ(ch.asEvents, (std::vector<std::string>{"send 0:2@1", "send 1:2@2", "receive 0"}));
}

TEST(BulkfillDistribute, ASingleRowIsSentOnceWhateverTheCounterHolds) {
  std::vector<loadSessionRows> a(2);
  size_t nIndex = 1;
  dealRow(a, nIndex, oneValueRow(7), false, true, 7);
  fakeChannel ch;
  ch.nStaleTaken = 5;  // left over from an earlier batch request
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(ch.asEvents, (std::vector<std::string>{"send 1:1@7", "receive 1"}));
}

TEST(BulkfillDistribute, NothingToSendSendsNothing) {
  std::vector<loadSessionRows> a(3);
  fakeChannel ch;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(ch.asEvents.empty());
}

// Load sessions driven from a worker thread each: the fake records every
// event under a lock, with the thread it ran on, and fails a test when a
// session is entered by two threads at once.
struct concurrentChannel : loadChannel {
  std::map<size_t, int> mapLimit;
  std::map<size_t, Error> mapSendError, mapReceiveError;
  mutable std::mutex mu;
  std::vector<std::string> asEvents;
  std::map<size_t, std::vector<std::string>> mapSessionEvents;
  std::map<std::string, std::thread::id> mapSendThread;  // by send event
  std::map<size_t, uint64_t> mapLastSent;
  std::map<size_t, int> mapTaken;
  std::atomic<int> aBusy[8] = {};
  std::condition_variable cv;
  int nGate = 0, nEntered = 0;
  bool bGateTimedOut = false;

  void record(size_t i, std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    asEvents.push_back(s);
    mapSessionEvents[i].push_back(std::move(s));
  }
  struct enter {
    concurrentChannel& ch;
    size_t i;
    enter(concurrentChannel& c, size_t n) : ch(c), i(n) {
      EXPECT_EQ(ch.aBusy[i].fetch_add(1), 0) << "session " << i << " used by two threads at once";
    }
    ~enter() { ch.aBusy[i].fetch_sub(1); }
  };

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    enter e(*this, i);
    {
      // The first nGate sends wait for each other (at most five seconds):
      // in turn, they could not all be in at once.
      std::unique_lock<std::mutex> lock(mu);
      ++nEntered;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return nEntered >= nGate; })) bGateTimedOut = true;
    }
    const std::string sEvent = "send " + std::to_string(i) + ":" + std::to_string(rows.rowCount()) + "@" +
                               std::to_string(rowNumberOf(rows.aaRows[0]));
    record(i, sEvent);
    std::lock_guard<std::mutex> lock(mu);
    mapSendThread[sEvent] = std::this_thread::get_id();
    if (auto it = mapSendError.find(i); it != mapSendError.end()) return it->second;
    auto it = mapLimit.find(i);
    const size_t n = rows.rowCount();
    mapTaken[i] = it != mapLimit.end() && size_t(it->second) < n ? it->second : 0;
    mapLastSent[i] = mapTaken[i] > 0 ? uint64_t(mapTaken[i]) : n;
    return Error();
  }
  plat::Result<uint64_t> receiveOnly(size_t i) override {
    enter e(*this, i);
    record(i, "receive " + std::to_string(i));
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = mapReceiveError.find(i); it != mapReceiveError.end()) return {0, it->second};
    return {mapLastSent[i], Error()};
  }
  int rowsTaken(size_t i) const override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = mapTaken.find(i);
    return it == mapTaken.end() ? 0 : it->second;
  }
  bool concurrent() const override { return true; }
};

TEST(BulkfillDistribute, ConcurrentSessionsSendEachFromItsOwnThreadAndResendWhatDidNotFit) {
  // 1000 rows over 4 sessions: 250 each; session 2 takes 100 per request.
  std::vector<loadSessionRows> a = dealt(4, 1000);
  concurrentChannel ch;
  ch.mapLimit[2] = 100;
  ch.nGate = 4;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, 1000u);
  for (const loadSessionRows& s : a) EXPECT_TRUE(s.empty());
  // Every session sends its rows and reads its reply in order; session 2
  // goes on from its 101st row (row number 403) and then its 201st (803).
  EXPECT_EQ(ch.mapSessionEvents[0], (std::vector<std::string>{"send 0:250@1", "receive 0"}));
  EXPECT_EQ(ch.mapSessionEvents[1], (std::vector<std::string>{"send 1:250@2", "receive 1"}));
  EXPECT_EQ(ch.mapSessionEvents[2], (std::vector<std::string>{"send 2:250@3", "receive 2", "send 2:150@403",
                                                              "receive 2", "send 2:50@803", "receive 2"}));
  EXPECT_EQ(ch.mapSessionEvents[3], (std::vector<std::string>{"send 3:250@4", "receive 3"}));
  // The first sends ran side by side on threads other than this one.
  EXPECT_FALSE(ch.bGateTimedOut);
  std::set<std::thread::id> setFirstPass;
  for (size_t i = 0; i < 4; ++i) {
    setFirstPass.insert(ch.mapSendThread["send " + std::to_string(i) + ":250@" + std::to_string(i + 1)]);
  }
  EXPECT_EQ(setFirstPass.size(), 4u);
  EXPECT_EQ(setFirstPass.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(ch.asEvents.size(), 12u);
}

// A session's thread that cannot be made, out of memory included, once
// another has started: that session sends from the calling thread, and
// every row still arrives.
TEST(BulkfillDistribute, ConcurrentSessionWhoseThreadCannotBeMadeRunsOnTheCallingThread) {
  for (threadfault::kind what : {threadfault::kind::badAlloc, threadfault::kind::runtimeError}) {
    std::vector<loadSessionRows> a = dealt(4, 1000);
    concurrentChannel ch;
    plat::Result<uint64_t> r;
    {
      threadfault::threadFault fault("load session", plat::threadPoint::launch, what, 1, 0, 1);
      EXPECT_NO_THROW(r = sendInPasses(a, ch));
      EXPECT_EQ(fault.thrown(), 1);
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, 1000u);
    for (const loadSessionRows& s : a) EXPECT_TRUE(s.empty());
    EXPECT_EQ(ch.mapSendThread["send 1:250@2"], std::this_thread::get_id());
    EXPECT_EQ(ch.asEvents.size(), 8u);
  }
}

// A fault in a session's thread, out of memory included, reaches the
// caller once every session has ended.
TEST(BulkfillDistribute, ConcurrentFaultInASessionsThreadReachesTheCaller) {
  std::vector<loadSessionRows> a = dealt(4, 1000);
  concurrentChannel ch;
  threadfault::threadFault fault("load session", plat::threadPoint::start, threadfault::kind::badAlloc, 1);
  EXPECT_THROW((void)sendInPasses(a, ch), std::bad_alloc);
  EXPECT_EQ(fault.thrown(), 1);
}

TEST(BulkfillDistribute, ConcurrentFailuresKeepTheOrderOfSessionsAndReadEveryReplyDue) {
  struct failCase {
    std::map<size_t, std::string> mapSend, mapReceive;
    std::string sExpected;
    uint64_t uAccepted;
  };
  // Three sessions of two rows each.
  const failCase aCases[] = {
      {{{1, "send 1"}}, {}, "send 1", 4},
      {{{2, "send 2"}}, {{0, "receive 0"}}, "send 2", 2},
      {{{1, "send 1"}, {2, "send 2"}}, {}, "send 1", 2},
      {{}, {{2, "receive 2"}, {1, "receive 1"}}, "receive 1", 2},
  };
  for (const failCase& c : aCases) {
    std::vector<loadSessionRows> a = dealt(3, 6);
    concurrentChannel ch;
    // Every session's request is out before any send returns, failed or not.
    ch.nGate = 3;
    for (const auto& [i, s] : c.mapSend) ch.mapSendError[i] = plat::Errorf("%v", s);
    for (const auto& [i, s] : c.mapReceive) ch.mapReceiveError[i] = plat::Errorf("%v", s);
    plat::Result<uint64_t> r = sendInPasses(a, ch);
    EXPECT_EQ(r.err.text(), c.sExpected);
    EXPECT_EQ(r.value, c.uAccepted) << c.sExpected;
    // A session whose send went through has its reply read; one whose send
    // failed is not asked for a reply.
    for (size_t i = 0; i < 3; ++i) {
      const std::vector<std::string>& ev = ch.mapSessionEvents[i];
      if (c.mapSend.count(i)) {
        EXPECT_EQ(ev.size(), 1u) << c.sExpected << " session " << i;
      } else {
        EXPECT_EQ(ev, (std::vector<std::string>{"send " + std::to_string(i) + ":2@" + std::to_string(i + 1),
                                                "receive " + std::to_string(i)}))
            << c.sExpected;
      }
    }
  }
}

TEST(BulkfillDistribute, ConcurrentLoneSessionRunsOnTheCallingThread) {
  struct loneCase {
    size_t nSessions;
    uint32_t nRows;
    int nLimit;  // rows a request takes
    std::vector<std::string> asExpected;
  };
  const loneCase aCases[] = {
      {1, 1, 0, {"send 0:1@1", "receive 0"}},
      {1, 5, 0, {"send 0:5@1", "receive 0"}},
      {1, 5, 2, {"send 0:5@1", "receive 0", "send 0:3@3", "receive 0", "send 0:1@5", "receive 0"}},
      // One row over three sessions: only the first has rows.
      {3, 1, 0, {"send 0:1@1", "receive 0"}},
  };
  for (const loneCase& c : aCases) {
    std::vector<loadSessionRows> a = dealt(c.nSessions, c.nRows);
    concurrentChannel ch;
    if (c.nLimit > 0) ch.mapLimit[0] = c.nLimit;
    plat::Result<uint64_t> r = sendInPasses(a, ch);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, c.nRows);
    EXPECT_EQ(ch.asEvents, c.asExpected);
    for (const auto& [sEvent, id] : ch.mapSendThread) EXPECT_EQ(id, std::this_thread::get_id()) << sEvent;
  }
}

// Sessions whose requests take one row each, where every session but
// session 1 holds the reply to its first request until session 1 has had
// three replies read (at most five seconds: a session that waited for the
// others between requests would never get there). With bFail, session 1's
// third reply is a failure instead, given once every session has its first
// request out, and the others answer 100 ms after it, by when the failure
// has stopped them.
struct aheadChannel : loadChannel {
  bool bFail = false;
  std::mutex mu;
  std::condition_variable cv;
  std::map<size_t, std::vector<std::string>> mapEvents;
  std::map<size_t, int> mapSent;
  int nAheadRead = 0;
  bool bTimedOut = false;

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    std::lock_guard<std::mutex> lock(mu);
    mapEvents[i].push_back("send " + std::to_string(i) + ":" + std::to_string(rows.rowCount()) + "@" +
                           std::to_string(rowNumberOf(rows.aaRows[0])));
    ++mapSent[i];
    cv.notify_all();
    return Error();
  }
  plat::Result<uint64_t> receiveOnly(size_t i) override {
    std::unique_lock<std::mutex> lock(mu);
    mapEvents[i].push_back("receive " + std::to_string(i));
    if (i == 1) {
      ++nAheadRead;
      cv.notify_all();
      if (bFail && nAheadRead == 3) {
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return mapSent[0] >= 1 && mapSent[2] >= 1; })) {
          bTimedOut = true;
        }
        return {0, Error::New("session 1 refused")};
      }
    } else if (mapSent[i] == 1) {
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return nAheadRead >= 3; })) bTimedOut = true;
      if (bFail) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return {1, Error()};
  }
  int rowsTaken(size_t) const override { return 1; }
  bool concurrent() const override { return true; }
};

TEST(BulkfillDistribute, ConcurrentSessionsGoOnWithoutWaitingForEachOther) {
  // Five rows in each of three sessions: session 1 has three requests
  // answered while the others wait for their first reply.
  std::vector<loadSessionRows> a = dealt(3, 15);
  aheadChannel ch;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(ch.bTimedOut);
  EXPECT_EQ(r.value, 15u);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> asExpected;
    for (uint32_t k = 0; k < 5; ++k) {
      asExpected.push_back("send " + std::to_string(i) + ":" + std::to_string(5 - k) + "@" +
                           std::to_string(i + 1 + 3 * k));
      asExpected.push_back("receive " + std::to_string(i));
    }
    EXPECT_EQ(ch.mapEvents[i], asExpected) << "session " << i;
  }
}

TEST(BulkfillDistribute, AFailureStopsTheOtherSessionsAfterTheRequestTheyHaveOut) {
  // Session 1's third reply fails while the others, with four rows each
  // left, have their first request out: they read its reply and send no
  // more. The rows accepted are those of every reply read.
  std::vector<loadSessionRows> a = dealt(3, 15);
  aheadChannel ch;
  ch.bFail = true;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  EXPECT_EQ(r.err.text(), "session 1 refused");
  EXPECT_FALSE(ch.bTimedOut);
  EXPECT_EQ(r.value, 4u);
  EXPECT_EQ(ch.mapEvents[0], (std::vector<std::string>{"send 0:5@1", "receive 0"}));
  EXPECT_EQ(ch.mapEvents[1], (std::vector<std::string>{"send 1:5@2", "receive 1", "send 1:4@5", "receive 1",
                                                       "send 1:3@8", "receive 1"}));
  EXPECT_EQ(ch.mapEvents[2], (std::vector<std::string>{"send 2:5@3", "receive 2"}));
}

// A channel that borrows each batch as the load sessions' requests do
// (moved out, and every row moved back before sendOnly returns) and keeps
// the row numbers of the rows each request took, checking that each row's
// value still goes with its hidden row number.
struct takingChannel : loadChannel {
  std::map<size_t, int> mapLimit;
  bool bConcurrent = false;
  mutable std::mutex mu;
  std::vector<uint32_t> auArrived;
  std::map<size_t, int> mapTaken;
  std::map<size_t, uint64_t> mapLastSent;

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    std::vector<std::vector<HostValue>> aaBorrowed = std::move(rows.aaRows);
    auto it = mapLimit.find(i);
    const size_t n = aaBorrowed.size();
    const size_t nTake = it != mapLimit.end() && size_t(it->second) < n ? size_t(it->second) : n;
    std::lock_guard<std::mutex> lock(mu);
    for (size_t r = 0; r < nTake; ++r) {
      const uint32_t u = rowNumberOf(aaBorrowed[r]);
      EXPECT_EQ(std::get<int32_t>(aaBorrowed[r][0]), int32_t(u)) << "row " << u;
      auArrived.push_back(u);
    }
    mapTaken[i] = nTake < n ? int(nTake) : 0;
    mapLastSent[i] = nTake;
    rows.aaRows = std::move(aaBorrowed);
    return Error();
  }
  plat::Result<uint64_t> receiveOnly(size_t i) override {
    std::lock_guard<std::mutex> lock(mu);
    return {mapLastSent[i], Error()};
  }
  int rowsTaken(size_t i) const override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = mapTaken.find(i);
    return it == mapTaken.end() ? 0 : it->second;
  }
  bool concurrent() const override { return bConcurrent; }
};

TEST(BulkfillDistribute, EveryRowArrivesOnceWithItsRowNumberWhenRequestsTakeFewerRowsThanLent) {
  // 1,001 rows over three sessions, each taking a different number of rows
  // per request (one of them all, one a single row at a time for a while),
  // numbered as dealt or by the passes.
  for (const bool bConcurrent : {false, true}) {
    for (const bool bNumberedLater : {false, true}) {
      std::vector<loadSessionRows> a = bNumberedLater ? dealtNumberedLater(3, 1001) : dealt(3, 1001);
      takingChannel ch;
      ch.bConcurrent = bConcurrent;
      ch.mapLimit[0] = 97;
      ch.mapLimit[2] = 1;
      ch.mapLimit[1] = 1000;
      plat::Result<uint64_t> r = sendInPasses(a, ch);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, 1001u);
      for (const loadSessionRows& s : a) EXPECT_TRUE(s.empty());
      std::vector<uint32_t> au = ch.auArrived;
      ASSERT_EQ(au.size(), 1001u) << (bConcurrent ? "concurrent" : "in turn");
      // Each session's rows arrive in the order dealt.
      std::map<uint32_t, uint32_t> mapLastBySession;
      for (uint32_t u : au) {
        const uint32_t uSession = (u - 1) % 3;
        EXPECT_GT(u, mapLastBySession[uSession]) << "row " << u;
        mapLastBySession[uSession] = u;
      }
      std::sort(au.begin(), au.end());
      for (uint32_t n = 1; n <= 1001; ++n) ASSERT_EQ(au[n - 1], n) << (bConcurrent ? "concurrent" : "in turn");
    }
  }
}

TEST(BulkfillDistribute, RowsNumberedLaterKeepTheirNumbersUntilTheFirstPass) {
  std::vector<loadSessionRows> a = dealtNumberedLater(4, 10);
  for (size_t i = 0; i < 4; ++i) {
    for (const auto& row : a[i].aaRows) EXPECT_EQ(row.size(), 1u);
  }
  EXPECT_EQ(a[1].auRowNumbers, (std::vector<uint32_t>{2, 6, 10}));
  EXPECT_EQ(a[3].auRowNumbers, (std::vector<uint32_t>{4, 8}));
  // The first send sees every row of its session numbered, ordinal 2.
  fakeChannel ch;
  ch.mapLimit[1] = 1;
  plat::Result<uint64_t> r = sendInPasses(a, ch);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, 10u);
  EXPECT_EQ(ch.asEvents, (std::vector<std::string>{"send 0:3@1", "send 1:3@2", "send 2:2@3", "send 3:2@4",
                                                   "receive 0", "receive 1", "receive 2", "receive 3", "send 1:2@6",
                                                   "receive 1", "send 1:1@10", "receive 1"}));
}

}  // namespace
}  // namespace corvantasql
