// The guards of the bulk jobs' ways in and out against a heap that runs out:
// a Bulkfill job's logon of its sessions, and the end of a session's bulk
// jobs between one job's end and the next. This program's operator new
// fails on cue: once armed, allocations are counted from one, and those
// from the K-th on fail, R of them in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "platform/clock.h"
#include "platform/close_deadline.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/format.h"

namespace {
std::atomic<bool> g_bArmed{false};
std::atomic<int64_t> g_nCounted{0};
std::atomic<int64_t> g_nFailAt{0};
std::atomic<int64_t> g_nFailRun{1};
std::atomic<int64_t> g_nFailed{0};

void arm(int64_t nAt, int64_t nRun) {
  g_nFailAt.store(nAt);
  g_nFailRun.store(nRun);
  g_nCounted.store(0);
  g_nFailed.store(0);
  g_bArmed.store(true, std::memory_order_release);
}
void disarm() { g_bArmed.store(false, std::memory_order_release); }

// fn's error, run armed as given; whether it threw is told once the heap is
// back (a test's report needs memory).
template <typename F>
plat::Error runArmed(int64_t nAt, int64_t nRun, bool& bThrew, F fn) {
  plat::Error err;
  bThrew = false;
  if (nAt > 0) arm(nAt, nRun);
  try {
    err = fn();
  } catch (...) {
    bThrew = true;
  }
  disarm();
  return err;
}
}  // namespace

void* operator new(size_t n) {
  if (g_bArmed.load(std::memory_order_acquire)) {
    const int64_t k = g_nCounted.fetch_add(1) + 1;
    const int64_t nAt = g_nFailAt.load();
    if (k >= nAt && k < nAt + g_nFailRun.load()) {
      g_nFailed.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using corvantasql::bulkdrainManager;
using corvantasql::bulkfillManager;
using corvantasql::bulkfillManagerBase;
using corvantasql::corvantaConnection;
using corvantasql::CorvantaRows;
using plat::Error;

constexpr int64_t kEveryOneAfter = int64_t(1) << 40;

// The rows of a Bulkfill INSERT on a session that has no gateway: each logon
// of a job session fails at once.
std::shared_ptr<CorvantaRows> insertRows(const std::shared_ptr<corvantaConnection>& pCon) {
  auto rows = std::make_shared<CorvantaRows>();
  corvantasql::setRowsStatement(*rows, corvantasql::newCorvantaStatement(pCon, plat::Background(),
                                                                         "INSERT INTO t VALUES (?, ?)"));
  rows->m_sNativeSQL = "INSERT INTO t VALUES (?, ?)";
  return rows;
}

// The logon of a Bulkfill job's sessions that runs out of memory anywhere on
// its way, for one allocation or from there on, is its error: the job is
// left as a failed logon leaves it, not connected and with no session, and
// nothing is thrown.
TEST(BulkfillLogon, RunningOutOfMemoryOnTheWayIsItsError) {
  struct Case {
    int64_t nAt;
    int64_t nRun;
  };
  std::vector<Case> aCases;
  for (int64_t n = 1; n <= 12; ++n) aCases.push_back({n, 1});
  for (int64_t n = 1; n <= 6; ++n) aCases.push_back({n, kEveryOneAfter});
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "allocation " << c.nAt << ", " << c.nRun << " in a row");
    auto pCon = std::make_shared<corvantaConnection>();
    auto job = std::make_shared<bulkfillManagerBase>(insertRows(pCon));
    bool bThrew = false;
    const Error err = runArmed(c.nAt, c.nRun, bThrew, [&] { return job->connectBulkfill(plat::CloseDeadline::ofItsOwn()); });
    EXPECT_FALSE(bThrew);
    EXPECT_GE(g_nFailed.load(), 1);
    ASSERT_TRUE(err);
    EXPECT_FALSE(job->isConnected());
    EXPECT_EQ(job->getControlSession(), nullptr);
    EXPECT_FALSE(job->m_sessions.first);
    EXPECT_TRUE(job->m_sessions.middle.empty());
  }
  // The first allocation is the guard's alone to catch: the words are its.
  auto pCon = std::make_shared<corvantaConnection>();
  auto job = std::make_shared<bulkfillManagerBase>(insertRows(pCon));
  bool bThrew = false;
  const Error err = runArmed(1, 1, bThrew, [&] { return job->connectBulkfill(plat::CloseDeadline::ofItsOwn()); });
  EXPECT_FALSE(bThrew);
  EXPECT_EQ(err.text().rfind("The logon of a Bulkfill job's sessions: out of memory", 0), 0u) << err.text();
}

// A Bulkfill job whose end leaves the heap exhausted for the next few
// allocations, which are the end of the session's bulk jobs' own: the
// walk to the next job, and the gathering of the jobs' errors.
struct ExhaustingFill : bulkfillManager {
  int64_t nRun;
  Error errLeftOpen;
  ExhaustingFill(int64_t n, Error e) : nRun(n), errLeftOpen(std::move(e)) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  bool bulkfilling() const override { return true; }
  Error closeBulkfillBy(const plat::CloseDeadline&) override {
    Error err = Error::New("the fill's own error");
    arm(1, nRun);
    return err;
  }
  Error leftOpenError() const noexcept override { return errLeftOpen; }
};

struct EndedDrain : bulkdrainManager {
  bool* pEnded;
  explicit EndedDrain(bool* p) : pEnded(p) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  std::shared_ptr<corvantasql::fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 0; }
  Error closeBulkdrainBy(const plat::CloseDeadline&) override {
    *pEnded = true;
    return Error();
  }
};

// Out of memory between the jobs' ends is the end's error, never the
// process's (the end of the jobs never throws: the session's close goes on
// to its Logoff and its socket): a load left open is named in the words its
// job made as the load began, the map is emptied, and a Bulkdrain job not
// yet ended, which the rows it handed out may still hold, is ended all the
// same.
TEST(CloseBulkJobs, RunningOutOfMemoryBetweenTheJobsIsTheEndsError) {
  const std::string sLeftOpen = "Bulkfill of database table \"t\" was left open: the load holds the table";
  struct Case {
    const char* szName;
    int64_t nRun;
    bool bLeftOpen;
    std::string sExpected;
  };
  const Case aCases[] = {
      {"OneAllocationWithTheLoadLeftOpen", 1, true, sLeftOpen},
      {"OneAllocationWithNoLoadLeft", 1, false, "The end of the session's bulk jobs: out of memory"},
      {"EveryAllocationWithTheLoadLeftOpen", kEveryOneAfter, true, sLeftOpen},
      // Not even the words can be had: the error made as the library loaded.
      {"EveryAllocationWithNoLoadLeft", kEveryOneAfter, false, "out of memory"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szName);
    corvantaConnection con;
    bool bDrainEnded = false;
    auto drain = std::make_shared<EndedDrain>(&bDrainEnded);
    // As the control rows it handed out hold it.
    const std::shared_ptr<EndedDrain> heldByRows = drain;
    // In the map's order: the fill ends first.
    con.m_mapRequestToManager["a"] =
        std::make_shared<ExhaustingFill>(c.nRun, c.bLeftOpen ? plat::Errorf("%v", sLeftOpen) : Error());
    con.m_mapRequestToManager["b"] = std::move(drain);
    const plat::CloseDeadline by(plat::monoNow() + std::chrono::seconds(10));
    bool bThrew = false;
    // The fill arms the heap's end as it ends.
    const Error err = runArmed(0, 0, bThrew, [&] { return con.closeBulkJobsBy(by); });
    EXPECT_FALSE(bThrew);
    EXPECT_GE(g_nFailed.load(), 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.sExpected, 0), 0u) << err.text();
    EXPECT_TRUE(con.m_mapRequestToManager.empty());
    EXPECT_TRUE(bDrainEnded);
  }
}

}  // namespace
