// The driver's rows-handle registry, the rows object's accessors and text,
// and the registry side of closing rows.
#include "corvantasql/result/rows_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/result/rows.h"
#include "corvantasql/session/startup.h"
#include "corvantasql/request/statement.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Rows objects on one connection, as a request makes them.
struct RowsMaker {
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  std::shared_ptr<corvantaStatement> stmt = newCorvantaStatement(pCon, plat::Background(), "SELECT 1");

  std::shared_ptr<CorvantaRows> make(uint64_t uRowsHandle) {
    auto rows = std::make_shared<CorvantaRows>();
    setRowsStatement(*rows, stmt);
    rows->m_uRowsHandle = uRowsHandle;
    return rows;
  }
};

// Handles of their own for each test: the registry lives as long as the
// process.
uint64_t freshHandle() {
  static std::atomic<uint64_t> s_u{1000000};
  return s_u += 1000;
}

}  // namespace

TEST(RowsRegistry, RegisterLookUpAndRemove) {
  RowsMaker m;
  const uint64_t h = freshHandle();
  auto rows = m.make(h);
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), nullptr);
  ASSERT_TRUE(registerCorvantaRows(rows));
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), rows);
  EXPECT_TRUE(registerCorvantaRows(rows));  // the same object again
  unregisterCorvantaRows(*rows);
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), nullptr);
  unregisterCorvantaRows(*rows);  // nothing left to remove
  EXPECT_EQ(CorvantaRowsFromHandle(0, h + 1), nullptr);
}

TEST(RowsRegistry, HandleZeroIsNeverRegistered) {
  RowsMaker m;
  const size_t n = registeredRowsCount();
  EXPECT_FALSE(registerCorvantaRows(m.make(0)));
  EXPECT_FALSE(registerCorvantaRows(nullptr));
  EXPECT_EQ(registeredRowsCount(), n);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 0), nullptr);
}

// A request text can name any rows handle; it must not take over, or
// remove, the entry of another request that holds that handle.
TEST(RowsRegistry, AHandleHeldByOtherRowsIsNeitherTakenNorRemoved) {
  RowsMaker m;
  const uint64_t h = freshHandle();
  auto first = m.make(h);
  auto intruder = m.make(h);
  ASSERT_TRUE(registerCorvantaRows(first));
  EXPECT_FALSE(registerCorvantaRows(intruder));
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), first);
  unregisterCorvantaRows(*intruder);
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), first);
  unregisterCorvantaRows(*first);
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), nullptr);
}

// Shared ownership: the registry keeps the rows alive while it holds them,
// and a rows object that was looked up stays alive after its removal.
TEST(RowsRegistry, RegisteredRowsStayAliveWhileHeld) {
  RowsMaker m;
  const uint64_t h = freshHandle();
  std::weak_ptr<CorvantaRows> weak;
  {
    auto rows = m.make(h);
    weak = rows;
    ASSERT_TRUE(registerCorvantaRows(rows));
  }
  EXPECT_FALSE(weak.expired());
  std::shared_ptr<CorvantaRows> held = CorvantaRowsFromHandle(0, h);
  ASSERT_NE(held, nullptr);
  unregisterCorvantaRows(*held);
  EXPECT_FALSE(weak.expired());
  held->m_uActivityCount = 5;  // still a valid object
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(RowsRegistry, LookUpWritesTraceLinesOnlyUnderTheTraceBit) {
  CaptureStdout();
  (void)CorvantaRowsFromHandle(2, 77);  // DEBUG only: no TRACE lines
  EXPECT_EQ(GetCapturedStdout(), "");
  CaptureStdout();
  (void)CorvantaRowsFromHandle(1, 77);
  std::string s = GetCapturedStdout();
  EXPECT_NE(s.find("PELLIX-TRACE "), std::string::npos) << s;
  EXPECT_NE(s.find(" > enter CorvantaRowsFromHandle uRowsHandle=77\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave CorvantaRowsFromHandle uRowsHandle=77\n"), std::string::npos) << s;
}

// Insert, look-up and removal from many threads at once, over handles that
// several threads share. Every object found must be whole and still be the
// one registered under that handle, and a thread always finds what it
// registered itself, however the threads overlap or do not
// (ThreadSanitizer watches the rest).
TEST(RowsRegistry, ConcurrentInsertLookUpAndRemoval) {
  RowsMaker m;
  const uint64_t hBase = freshHandle();
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr uint64_t kHandles = 16;
  std::latch go(kThreads);
  std::atomic<int> nFound{0};
  std::atomic<int> nMine{0};
  std::atomic<int> nBad{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t x = uint64_t(i + t) % kHandles;
        const uint64_t h = hBase + x;
        auto rows = m.make(h);
        rows->m_uActivityCount = h;
        const bool bMine = registerCorvantaRows(rows);
        if (bMine) ++nMine;
        for (uint64_t k = 0; k < 3; ++k) {
          const uint64_t hLook = hBase + (x + k) % kHandles;  // k = 0: its own
          if (auto found = CorvantaRowsFromHandle(0, hLook)) {
            ++nFound;
            if (found->m_uRowsHandle != hLook || found->m_uActivityCount != hLook) ++nBad;
          }
        }
        if (bMine && CorvantaRowsFromHandle(0, h) != rows) ++nBad;  // nobody took it over
        if (bMine) unregisterCorvantaRows(*rows);
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_EQ(nBad.load(), 0);
  // Of the threads that try a handle, the first always gets it; each
  // registration is found at least by its own thread's look-up.
  EXPECT_GT(nMine.load(), 0);
  EXPECT_GE(nFound.load(), nMine.load());
  for (uint64_t k = 0; k < kHandles; ++k) EXPECT_EQ(CorvantaRowsFromHandle(0, hBase + k), nullptr);
}

TEST(CorvantaRowsAccessors, AnswerFromTheirFields) {
  RowsMaker m;
  auto rows = m.make(0);
  rows->m_uActivityCount = 42;
  rows->m_bPOSIXlt = true;
  EXPECT_EQ(rows->ActivityCount(), 42u);
  EXPECT_TRUE(rows->ResultPOSIXlt());
  EXPECT_FALSE(rows->IsClosed());
  EXPECT_FALSE(rows->m_bFreedSpool);
  rows->AvoidFreeingSpool();
  EXPECT_TRUE(rows->m_bFreedSpool);
}

TEST(CorvantaRowsAccessors, TraceLinesCarryTheRowsText) {
  RowsMaker m;
  m.con.m_params.M_uLog = 1;
  auto rows = m.make(0);
  const std::string sBefore = rows->String();
  CaptureStdout();
  (void)rows->ActivityCount();
  (void)rows->ResultPOSIXlt();
  std::string s = GetCapturedStdout();
  for (const char* psz : {"ActivityCount", "ResultPOSIXlt"}) {
    EXPECT_NE(s.find(std::string(" > enter ") + psz + " " + sBefore + "\n"), std::string::npos) << psz << s;
    EXPECT_NE(s.find(std::string(" < leave ") + psz + " " + sBefore + "\n"), std::string::npos) << psz << s;
  }
  CaptureStdout();
  rows->AvoidFreeingSpool();
  s = GetCapturedStdout();
  EXPECT_NE(s.find(" > enter AvoidFreeingSpool " + sBefore + "\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave AvoidFreeingSpool " + rows->String() + "\n"), std::string::npos) << s;
  EXPECT_NE(rows->String().find(" freed=true "), std::string::npos);
}

TEST(CorvantaRowsText, ShowsStatementFieldsAndMetadataCounts) {
  RowsMaker m;
  m.con.m_uSessionNumber = 9;
  auto rows = m.make(0);
  rows->m_bNoExecute = true;
  rows->m_nFakeState = 2;
  rows->m_bFreedSpool = true;
  rows->m_uRequestNumber = 3;
  rows->m_uStatementNumber = 4;
  rows->m_uActivityType = 5;
  rows->m_uActivityCount = 6;
  rows->m_aParamMetadata.resize(1);
  rows->m_aColumnMetadata.resize(2);
  const std::regex re(
      R"(.+ con=0x[0-9a-f]+ sess=9 stmt=0x[0-9a-f]+ sql=SELECT 1 rows=0x[0-9a-f]+ noex=true fake=2 freed=true )"
      R"(closed=false req=3 stmt=4 acttype=5 actcnt=6 params=1 cols=2)");
  EXPECT_TRUE(std::regex_match(rows->String(), re)) << rows->String();
  EXPECT_EQ(plat::Sprintf("%v", *rows), rows->String());
}

// Closing rows takes them out of the registry, also when the request cannot
// be ended on the database, and only once.
TEST(CorvantaRowsClose, LeavesTheRegistry) {
  RowsMaker m;
  const uint64_t h = freshHandle();
  auto rows = m.make(h);
  ASSERT_TRUE(registerCorvantaRows(rows));
  rows->AvoidFreeingSpool();  // nothing to cancel
  EXPECT_TRUE(rows->Close(kOwnClose).ok());
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, h), nullptr);
  EXPECT_TRUE(rows->Close(kOwnClose).ok());

  auto unfinished = m.make(h + 1);
  unfinished->m_uRequestNumber = 3;  // answered, and its response still held
  unfinished->m_bRequestNumbered = true;
  ASSERT_TRUE(registerCorvantaRows(unfinished));
  // The session has no socket: no cancel goes out, and nothing fails.
  EXPECT_TRUE(unfinished->Close(kOwnClose).ok());
  EXPECT_EQ(CorvantaRowsFromHandle(0, h + 1), nullptr);
  EXPECT_TRUE(unfinished->m_bFreedSpool);
  EXPECT_TRUE(unfinished->Close(kOwnClose).ok());
}

TEST(RowsRegistry, IsTheStartUpTable) {
  RowsMaker m;
  const uint64_t h = freshHandle();
  auto rows = m.make(h);
  ASSERT_TRUE(registerCorvantaRows(rows));
  {
    std::shared_lock<std::shared_mutex> lk(g_mutexRowsHandles());
    auto it = g_mapRowsHandles().find(h);
    ASSERT_NE(it, g_mapRowsHandles().end());
    EXPECT_EQ(it->second, rows);
  }
  unregisterCorvantaRows(*rows);
}
