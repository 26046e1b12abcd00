// The handle tables under concurrent calls from several host threads:
// closes that race each other, a close while a request runs on the
// connection, a rows call that the close of its connection overtakes,
// cancels while rows are fetched, calls on one rows handle from several
// threads, and many creates at once.
// Run under ThreadSanitizer as well (CVT_TSAN).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "binding_fixture.h"
#include "marvek/handles.h"
#include "platform/bytes.h"

using testing::HasSubstr;

namespace binding_test {
namespace {

constexpr int kThreads = 4;

// Runs fn(i) on kThreads threads that start together.
template <typename F>
void together(F fn) {
  std::barrier sync(kThreads);
  std::vector<std::thread> a;
  for (int i = 0; i < kThreads; ++i) {
    a.emplace_back([&, i] {
      sync.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : a) t.join();
}

ResultSet rowsOf(int n) {
  ResultSet rs;
  rs.aColumns = {{"a", "INTEGER", {plat::SqlKind::Int32, ""}, 4}};
  for (int i = 0; i < n; ++i) rs.aRows.push_back({int32_t(i)});
  return rs;
}

TEST_F(BindingTest, OfConcurrentClosesOfAConnectionExactlyOneSucceeds) {
  for (int nRound = 0; nRound < 20; ++nRound) {
    const unsigned long long h = connect();
    const RowsCreated a = createRows(h, "SELECT 1");
    const RowsCreated b = createRows(h, "SELECT 2");
    std::vector<std::string> asResults(kThreads);
    together([&](int i) { asResults[size_t(i)] = closeConnection(h); });
    EXPECT_EQ(std::count(asResults.begin(), asResults.end(), ""), 1);
    EXPECT_EQ(std::count(asResults.begin(), asResults.end(),
                         plat::Sprintf("%v is not a valid connection pool handle", h)),
              kThreads - 1);
    EXPECT_EQ(fetch(a.uRowsHandle).sError, sweptText(a.uRowsHandle, h));
    EXPECT_EQ(fetch(b.uRowsHandle).sError, sweptText(b.uRowsHandle, h));
  }
}

TEST_F(BindingTest, OfConcurrentClosesOfARowsHandleExactlyOneSucceeds) {
  const unsigned long long h = connect();
  for (int nRound = 0; nRound < 20; ++nRound) {
    const RowsCreated r = createRows(h, "SELECT 1");
    std::vector<std::string> asResults(kThreads);
    // Fetches and closes of one handle from several threads at once.
    together([&](int i) {
      if (i == 0) (void)fetch(r.uRowsHandle);
      asResults[size_t(i)] = closeRows(r.uRowsHandle);
    });
    EXPECT_EQ(std::count(asResults.begin(), asResults.end(), ""), 1);
  }
  EXPECT_EQ(closeConnection(h), "");
}

TEST_F(BindingTest, ClosingAConnectionWhileARequestRunsWaitsForIt) {
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  const unsigned long long h = connect();
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  script("SELECT slow", {.aSets = {rowsOf(3)}, .pStarted = started, .pRelease = release});
  RowsCreated r;
  std::thread tRequest([&] { r = createRows(h, "SELECT slow"); });
  ASSERT_TRUE(started->waitOpen());
  std::string sClose;
  std::atomic<bool> bCloseReturned{false};
  std::thread tClose([&] {
    sClose = closeConnection(h);
    bCloseReturned = true;
  });
  // The close takes the handle out of the table before it waits for the
  // connection: once the handle is gone, the close is under way.
  while (corvantasql::g_connHandles().contains(h)) std::this_thread::yield();
  // The request still holds the connection, so the close cannot be done.
  EXPECT_FALSE(bCloseReturned.load());
  release->open();
  tRequest.join();
  tClose.join();
  EXPECT_EQ(sClose, "");
  // The request ran to its end: the call says so, whatever the close did
  // meanwhile. The close then ended its rows with the session, so the
  // handle is dead and no call on it reaches the closed connection.
  EXPECT_EQ(r.sError, "");
  ASSERT_NE(r.uRowsHandle, 0u);
  const std::string sDead = sweptText(r.uRowsHandle, h);
  EXPECT_EQ(fetch(r.uRowsHandle).sError, sDead);
  char* pcError = nullptr;
  unsigned long long uActivity = 77;
  int nCount = -1;
  void* pMeta = nullptr;
  goResultMetaData(0, r.uRowsHandle, &pcError, &uActivity, &nCount, &pMeta);
  EXPECT_EQ(takeText(pcError), sDead);
  EXPECT_EQ(pMeta, nullptr);
  EXPECT_EQ(closeRows(r.uRowsHandle), sDead);
  // The host's close was the last word on it.
  EXPECT_EQ(closeRows(r.uRowsHandle), invalidRowsText(r.uRowsHandle));
  EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
}

// The connection that the hook below closes when a rows call has found its
// entry, and the entry whose calls the test holds as a call in flight would,
// so that the call finds the entry and waits for its turn (the hook lets the
// calls go first).
struct CloseOnFound {
  unsigned long long uConn = 0;
  std::shared_ptr<corvantasql::activeRow> pHeldCalls;
  std::string sClose;
  int nRuns = 0;
};
CloseOnFound g_closeOnFound;

void closeConnectionOnFound(uint64_t) {
  corvantasql::setRowsFoundHook(nullptr);
  CloseOnFound& c = g_closeOnFound;
  ++c.nRuns;
  if (c.pHeldCalls) {
    corvantasql::endCallTurn(*c.pHeldCalls);
    c.pHeldCalls.reset();
  }
  char* pcError = nullptr;
  goCloseConnection(0, c.uConn, &pcError);
  c.sClose = takeText(pcError);
}

// Clears the hooks however the test ends.
struct FoundHookCleared {
  ~FoundHookCleared() {
    corvantasql::setRowsFoundHook(nullptr);
    corvantasql::setRowsTakenHook(nullptr);
  }
};

// Every rows call that waits for its handle's turn: its name, and the call
// made on a handle, giving its error text and checking that it hands
// nothing out.
struct RowsCallCase {
  const char* pszName;
  std::function<std::string(unsigned long long)> fn;
};

std::vector<RowsCallCase> waitingRowsCalls() {
  return {
      {"goResultMetaData",
       [](unsigned long long u) {
         char* pcError = nullptr;
         unsigned long long uActivity = 77;
         int nCount = -1;
         void* pMeta = nullptr;
         goResultMetaData(0, u, &pcError, &uActivity, &nCount, &pMeta);
         EXPECT_EQ(pMeta, nullptr);
         EXPECT_EQ(uActivity, 77u);
         return takeText(pcError);
       }},
      {"goResultPOSIXlt",
       [](unsigned long long u) {
         char* pcError = nullptr;
         int nPOSIXlt = -1;
         goResultPOSIXlt(0, u, &pcError, &nPOSIXlt);
         EXPECT_EQ(nPOSIXlt, -1);
         return takeText(pcError);
       }},
      {"goFetchRow",
       [](unsigned long long u) {
         char* pcError = nullptr;
         int nCount = -1;
         void* p = nullptr;
         goFetchRow(0, u, &pcError, &nCount, &p);
         EXPECT_EQ(p, nullptr);
         return takeText(pcError);
       }},
      {"rgoFetchRows",
       [](unsigned long long u) {
         unsigned long long uLog = 0, uError = 0;
         int nError = -1;
         long long nRowCount = -7, nBytes = -7;
         uint8_t abDesired[8];
         plat::putU64(abDesired, 2);
         void* p = nullptr;
         rgoFetchRows(&uLog, &u, &nError, &uError, &nRowCount, abDesired, &nBytes, &p);
         EXPECT_EQ(p, nullptr);
         EXPECT_EQ(nRowCount, -7);
         std::string s = nError > 0 ? reinterpret_cast<const char*>(uError) : "";
         if (nError > 0) goFreePointer(0, reinterpret_cast<void*>(uError));
         return s;
       }},
      {"goNextResult",
       [](unsigned long long u) {
         char* pcError = nullptr;
         char cAvail = '?';
         goNextResult(0, u, &pcError, &cAvail);
         EXPECT_EQ(cAvail, '?');
         return takeText(pcError);
       }},
  };
}

// A rows call that found its handle in the table just before a close of the
// connection swept it waits for the close to be done with the handle, and
// then must not read the driver's rows, whose session the close freed: it
// answers as for any handle whose connection was closed. The test holds the
// entry's calls as a call in flight would, so the call finds the entry and
// is about to wait; the hook then lets the calls go and closes the
// connection, on the call's own thread.
TEST_F(BindingTest, ARowsCallOvertakenByTheCloseOfItsConnectionAnswersThatItsHandleIsDead) {
  const FoundHookCleared cleared;
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  script("SELECT overtaken", {.aSets = {rowsOf(3)}});
  for (const RowsCallCase& call : waitingRowsCalls()) {
    SCOPED_TRACE(call.pszName);
    const unsigned long long h = connect();
    const RowsCreated r = createRows(h, "SELECT overtaken");
    ASSERT_EQ(r.sError, "");
    g_closeOnFound = CloseOnFound();
    g_closeOnFound.uConn = h;
    g_closeOnFound.pHeldCalls = corvantasql::g_rowsHandles().find(r.uRowsHandle);
    ASSERT_NE(g_closeOnFound.pHeldCalls, nullptr);
    g_closeOnFound.pHeldCalls->m_mutexCalls.lock();
    corvantasql::setRowsFoundHook(&closeConnectionOnFound);
    EXPECT_EQ(call.fn(r.uRowsHandle), sweptText(r.uRowsHandle, h));
    EXPECT_EQ(g_closeOnFound.nRuns, 1);
    EXPECT_EQ(g_closeOnFound.sClose, "");
    EXPECT_FALSE(corvantasql::g_connHandles().contains(h));
    EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
  }
}

// A rows call waiting for its handle's turn, a close of that handle and a
// close of its connection. The rows close takes the handle out of the table
// and waits for the handle's calls, so the connection's sweep does not find
// the handle: the close of the connection waits the rows close out instead
// (a part of the connection's calls), and ends the session only after it.
// The test holds the entry's calls as a call in flight would; the call's
// hook starts the rows close on a thread of its own, whose hook starts the
// close of the connection on another and lets the rows close go on once
// that close has begun; then either the call or the rows close has its
// turn first.
struct CloseRace {
  unsigned long long uConn = 0;
  unsigned long long uRows = 0;
  bool bCallFirst = false;
  std::shared_ptr<corvantasql::activeRow> pHeldCalls;
  std::shared_ptr<corvantasql::leasedConnection> pConn;
  std::thread tCloseRows;
  std::thread tCloseConnection;
  std::string sCloseRows;
  std::string sCloseConnection;
  Gate connectionClosing;
  Gate connectionClosed;
  Gate callDone;
};
CloseRace* g_pCloseRace = nullptr;

void closeConnectionOnTaken(uint64_t) {
  corvantasql::setRowsTakenHook(nullptr);
  CloseRace& c = *g_pCloseRace;
  c.tCloseConnection = std::thread([&c] {
    char* pcError = nullptr;
    goCloseConnection(0, c.uConn, &pcError);
    c.sCloseConnection = takeText(pcError);
    c.connectionClosed.open();
  });
  const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!c.pConn->m_calls.closing() && std::chrono::steady_clock::now() < tGiveUp) std::this_thread::yield();
  EXPECT_TRUE(c.pConn->m_calls.closing());
  // The close waits for this rows close, which is its part.
  EXPECT_FALSE(c.connectionClosed.isOpen());
  c.connectionClosing.open();
  if (c.bCallFirst) {
    EXPECT_TRUE(c.callDone.waitOpen());
  }
}

void closeRowsOnFound(uint64_t) {
  corvantasql::setRowsFoundHook(nullptr);
  CloseRace& c = *g_pCloseRace;
  corvantasql::setRowsTakenHook(&closeConnectionOnTaken);
  c.tCloseRows = std::thread([&c] {
    char* pcError = nullptr;
    goCloseRows(0, c.uRows, &pcError);
    c.sCloseRows = takeText(pcError);
  });
  EXPECT_TRUE(c.connectionClosing.waitOpen());
  // The call in flight ends; the rows close has its turn before this call
  // waits for one, unless its hook holds it until the call is done.
  corvantasql::endCallTurn(*c.pHeldCalls);
  c.pHeldCalls.reset();
  if (!c.bCallFirst) c.tCloseRows.join();
}

// Whichever has its turn first, the call answers that its handle is dead
// and reads nothing of the ended session (ASan watches), and the rows close
// and the connection's close succeed.
TEST_F(BindingTest, ARowsCallOvertakenByTheCloseOfItsHandleAndOfItsConnectionAnswersThatItsHandleIsDead) {
  const FoundHookCleared cleared;
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  script("SELECT overtaken", {.aSets = {rowsOf(3)}});
  for (const RowsCallCase& call : waitingRowsCalls()) {
    for (const bool bCallFirst : {true, false}) {
      SCOPED_TRACE(plat::Sprintf("%v, %v first", call.pszName, bCallFirst ? "the call" : "the rows close"));
      const unsigned long long h = connect();
      const RowsCreated r = createRows(h, "SELECT overtaken");
      ASSERT_EQ(r.sError, "");
      CloseRace race;
      race.uConn = h;
      race.uRows = r.uRowsHandle;
      race.bCallFirst = bCallFirst;
      race.pConn = corvantasql::g_connHandles().find(h);
      ASSERT_NE(race.pConn, nullptr);
      race.pHeldCalls = corvantasql::g_rowsHandles().find(r.uRowsHandle);
      ASSERT_NE(race.pHeldCalls, nullptr);
      race.pHeldCalls->m_mutexCalls.lock();
      g_pCloseRace = &race;
      corvantasql::setRowsFoundHook(&closeRowsOnFound);
      EXPECT_EQ(call.fn(r.uRowsHandle), plat::Sprintf("%v is not a valid rows handle", r.uRowsHandle));
      race.callDone.open();
      if (race.tCloseRows.joinable()) race.tCloseRows.join();
      if (race.tCloseConnection.joinable()) race.tCloseConnection.join();
      if (race.pHeldCalls) corvantasql::endCallTurn(*race.pHeldCalls);  // the hook never ran
      g_pCloseRace = nullptr;
      EXPECT_TRUE(race.connectionClosed.isOpen());
      EXPECT_EQ(race.sCloseConnection, "");
      EXPECT_EQ(race.sCloseRows, "");
      EXPECT_FALSE(corvantasql::g_connHandles().contains(h));
      EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
    }
  }
}

TEST_F(BindingTest, CreatesAndClosesRacingOnOneConnectionLeaveNoEntryBehind) {
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  script("SELECT r", {.aSets = {rowsOf(2)}});
  for (int nRound = 0; nRound < 20; ++nRound) {
    const unsigned long long h = connect();
    std::vector<RowsCreated> aCreated(kThreads);
    together([&](int i) {
      if (i == 0) {
        (void)closeConnection(h);
      } else {
        aCreated[size_t(i)] = createRows(h, "SELECT r");
      }
    });
    for (const RowsCreated& r : aCreated) {
      if (r.uRowsHandle != 0) (void)closeRows(r.uRowsHandle);
    }
    EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
  }
}

TEST_F(BindingTest, CancelsWhileOtherThreadsFetch) {
  script("SELECT many", {.aSets = {rowsOf(200)}});
  const unsigned long long h = connect();
  for (int nRound = 0; nRound < 5; ++nRound) {
    std::vector<unsigned long long> aRows;
    for (int i = 0; i < kThreads - 1; ++i) aRows.push_back(createRows(h, "SELECT many").uRowsHandle);
    together([&](int i) {
      if (i == 0) {
        for (int n = 0; n < 3; ++n) EXPECT_EQ(cancel(h), "");
        return;
      }
      const unsigned long long u = aRows[size_t(i - 1)];
      for (int n = 0; n < 300; ++n) {
        Fetched f = fetch(u);
        if (!f.sError.empty()) {
          EXPECT_THAT(f.sError, HasSubstr("was cancelled before its result was read to the end"));
          break;
        }
        if (!f.row) break;
      }
      EXPECT_EQ(closeRows(u), "");
    });
  }
  EXPECT_EQ(closeConnection(h), "");
}

struct Metadata {
  std::string sError;
  unsigned long long uActivityCount = 0;
};

Metadata metadata(unsigned long long uRows) {
  Metadata m;
  char* pcError = nullptr;
  int nCount = -1;
  void* p = nullptr;
  goResultMetaData(0, uRows, &pcError, &m.uActivityCount, &nCount, &p);
  m.sError = takeText(pcError);
  if (m.sError.empty()) (void)takeBytes(p, size_t(nCount));
  return m;
}

struct Moved {
  std::string sError;
  char cAvail = '?';
};

Moved nextResult(unsigned long long uRows) {
  Moved m;
  char* pcError = nullptr;
  goNextResult(0, uRows, &pcError, &m.cAvail);
  m.sError = takeText(pcError);
  return m;
}

// Metadata, the next result and close on one rows handle from several
// threads at once. The calls take turns: the metadata's activity count is
// read from the driver's rows while no other call moves them to the next
// statement (ThreadSanitizer watches), so it is always one of the
// statements' counts, and every call ends with its answer or the handle's
// end.
TEST_F(BindingTest, CallsOnOneRowsHandleFromSeveralThreadsTakeTurns) {
  constexpr int kSets = 6;
  constexpr unsigned long long kFirstCount = 100;
  Script sc;
  for (int i = 0; i < kSets; ++i) {
    ResultSet rs = rowsOf(1);
    rs.uActivityCount = kFirstCount + unsigned(i);
    sc.aSets.push_back(std::move(rs));
  }
  sc.uActivityCount = kFirstCount;
  script("SELECT sets", sc);
  const unsigned long long h = connect();
  for (int nRound = 0; nRound < 10; ++nRound) {
    const RowsCreated r = createRows(h, "SELECT sets");
    ASSERT_EQ(r.sError, "");
    const std::string sInvalid = plat::Sprintf("%v is not a valid rows handle", r.uRowsHandle);
    std::vector<int> anMoves(kThreads, 0);
    std::vector<std::string> asCloses(kThreads);
    together([&](int i) {
      for (int n = 0; n < kSets + 2; ++n) {
        if (i == 0) {
          const Moved m = nextResult(r.uRowsHandle);
          EXPECT_THAT(m.sError, testing::AnyOf(testing::Eq(""), testing::Eq(sInvalid)));
          if (m.sError.empty()) {
            EXPECT_THAT(m.cAvail, testing::AnyOf('Y', 'N'));
            if (m.cAvail == 'Y') ++anMoves[0];
          }
        } else if (i == kThreads - 1 && n == kSets / 2) {
          asCloses[size_t(i)] = closeRows(r.uRowsHandle);
        } else {
          const Metadata m = metadata(r.uRowsHandle);
          if (m.sError.empty()) {
            EXPECT_GE(m.uActivityCount, kFirstCount);
            EXPECT_LT(m.uActivityCount, kFirstCount + kSets);
          } else {
            EXPECT_THAT(m.sError, testing::AnyOf(testing::Eq(sInvalid), HasSubstr("rows are closed")));
          }
        }
      }
    });
    EXPECT_LT(anMoves[0], kSets);
    EXPECT_EQ(asCloses[kThreads - 1], "");
    EXPECT_EQ(metadata(r.uRowsHandle).sError, sInvalid);
  }
  EXPECT_EQ(closeConnection(h), "");
}

// The connection whose context the hook below cancels when a create-rows
// has its request's success and has not yet looked its rows up.
unsigned long long g_uCancelOnDone = 0;

void cancelOnRequestDone(uint64_t) {
  corvantasql::setRequestDoneHook(nullptr);
  char* pcError = nullptr;
  goCancelRequest(0, g_uCancelOnDone, &pcError);
  EXPECT_EQ(takeText(pcError), "");
}

struct RequestDoneHookCleared {
  ~RequestDoneHookCleared() { corvantasql::setRequestDoneHook(nullptr); }
};

// A cancel that closes the rows of its context between the request's
// success and the binding layer's look-up of them: the create says first
// that the request was carried out (a host told only of the cancellation
// would run it again), then the cancellation (it got the old context),
// never an internal failure, and leaves no handle; the next create gets
// the new context and runs.
TEST_F(BindingTest, ACreateThatACancelOvertakesAfterItsRequestAnswersTheCancellation) {
  const RequestDoneHookCleared cleared;
  const size_t nRowsBefore = corvantasql::g_rowsHandles().size();
  script("SELECT overtaken", {.aSets = {rowsOf(3)}});
  const unsigned long long h = connect();
  g_uCancelOnDone = h;
  corvantasql::setRequestDoneHook(&cancelOnRequestDone);
  const RowsCreated r = createRows(h, "SELECT overtaken");
  EXPECT_THAT(r.sError, HasSubstr("[Corvanta SQL Driver] The Corvanta Database carried the request out before the "
                                  "cancel reached it: the cancel closed only its rows, which were not handed out"));
  EXPECT_THAT(r.sError, HasSubstr("cancel"));
  EXPECT_THAT(r.sError, testing::Not(HasSubstr("Missing CorvantaRows")));
  EXPECT_EQ(corvantasql::g_rowsHandles().size(), nRowsBefore);
  const RowsCreated after = createRows(h, "SELECT overtaken");
  ASSERT_EQ(after.sError, "");
  EXPECT_EQ(fetch(after.uRowsHandle).sError, "");
  EXPECT_EQ(closeRows(after.uRowsHandle), "");
  EXPECT_EQ(closeConnection(h), "");
}

TEST_F(BindingTest, ConcurrentCreatesGetDistinctHandles) {
  std::vector<std::vector<unsigned long long>> aConns(kThreads), aRows(kThreads);
  together([&](int i) {
    for (int n = 0; n < 10; ++n) {
      const unsigned long long h = connect();
      aConns[size_t(i)].push_back(h);
      aRows[size_t(i)].push_back(createRows(h, "SELECT 1").uRowsHandle);
    }
  });
  std::set<unsigned long long> setConns, setRows;
  for (int i = 0; i < kThreads; ++i) {
    setConns.insert(aConns[size_t(i)].begin(), aConns[size_t(i)].end());
    setRows.insert(aRows[size_t(i)].begin(), aRows[size_t(i)].end());
  }
  EXPECT_EQ(setConns.size(), size_t(kThreads * 10));
  EXPECT_EQ(setRows.size(), size_t(kThreads * 10));
  EXPECT_EQ(setConns.count(0), 0u);
  together([&](int i) {
    for (unsigned long long h : aConns[size_t(i)]) EXPECT_EQ(closeConnection(h), "");
  });
}

}  // namespace
}  // namespace binding_test
