// The generic SQL layer over a scripted fake driver: pools and leases,
// arguments, rows and result sets, the end of data, closes on a context's
// end (also while a fetch is in flight), and the serialisation of every
// call on one connection.
#include "platform/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include "failing_memory.h"
#include "platform/close_deadline.h"
#include "platform/format.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace std::chrono_literals;
using plat::Context;
using plat::Error;
using plat::NamedValue;
using plat::SqlArg;
using plat::SqlValue;

namespace {

// A one-shot gate a fake call can wait on.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> openFuture = open.get_future().share();
};

// What the fake driver records, shared by all its objects.
struct FakeWorld {
  std::atomic<int> nOpens{0};
  std::atomic<int> nConnCloses{0};
  std::atomic<int> nRowsCloses{0};
  std::atomic<int> nStmtCloses{0};
  // The most calls ever seen in flight at once on one connection.
  std::atomic<int> nMaxInCall{0};
  Error errOpen;
  Error errConnClose;
  Error errRowsClose;
  // Every close of the driver throws std::bad_alloc (the heap exhausted).
  std::atomic<bool> bClosesThrow{false};
  std::mutex mu;
  std::vector<NamedValue> aLastArgs;  // under mu
  std::shared_ptr<Gate> nextGate;     // under mu: the next Next waits on it
  std::function<void()> cancelInside;  // under mu: what "cancel inside" calls
  std::shared_ptr<class FakeRows> lastRows;  // under mu: the rows of "every slot"
  // Under mu: the deadline each rows close and connection close was given,
  // the thread of each rows close, and the size of each batch of rows
  // closed together.
  std::vector<plat::CloseDeadline> aRowsCloseBy;
  std::vector<std::thread::id> aRowsCloseThreads;
  std::vector<plat::CloseDeadline> aConnCloseBy;
  std::vector<size_t> aCloseRowsBatches;
};

// Calls in flight on one connection.
struct ConnCalls {
  explicit ConnCalls(FakeWorld& world) : w(world) {}
  FakeWorld& w;
  std::atomic<int> nInCall{0};
};

// Counts a call into a fake connection and widens the window in which an
// overlapping call would be seen.
class CallScope {
 public:
  explicit CallScope(ConnCalls& c) : m_c(c) {
    int n = ++m_c.nInCall;
    int nMax = m_c.w.nMaxInCall.load();
    while (n > nMax && !m_c.w.nMaxInCall.compare_exchange_weak(nMax, n)) {
    }
    std::this_thread::yield();
  }
  ~CallScope() { --m_c.nInCall; }

 private:
  ConnCalls& m_c;
};

using ResultSet = std::vector<std::vector<SqlValue>>;

class FakeRows : public plat::SqlDriverRows {
 public:
  FakeRows(std::shared_ptr<ConnCalls> calls, std::vector<std::vector<std::string>> aasNames, std::vector<ResultSet> aSets,
           Error errNext = Error())
      : m_calls(std::move(calls)), m_w(m_calls->w), m_aasNames(std::move(aasNames)), m_aSets(std::move(aSets)), m_errNext(std::move(errNext)) {}

  std::vector<std::string> Columns() override {
    CallScope c(*m_calls);
    return m_aasNames[m_iSet];
  }
  Error Next(std::span<SqlValue> aDest) override {
    CallScope c(*m_calls);
    EXPECT_FALSE(m_bClosed) << "Next on closed rows";
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lk(m_w.mu);
      gate = std::move(m_w.nextGate);
    }
    if (gate) {
      gate->entered.set_value();
      gate->openFuture.wait();
    }
    if (m_errNext && m_iRow == 1) return m_errNext;
    m_aSeen.emplace_back(aDest.begin(), aDest.end());
    const ResultSet& set = m_aSets[m_iSet];
    if (m_iRow >= set.size()) return plat::ErrEndOfData();
    EXPECT_EQ(aDest.size(), set[m_iRow].size());
    for (size_t i = 0; i < aDest.size() && i < set[m_iRow].size(); ++i) aDest[i] = set[m_iRow][i];
    ++m_iRow;
    return Error();
  }
  bool WritesEverySlot() const override { return m_bEverySlot; }
  Error Close(const plat::CloseDeadline& by) override {
    CallScope c(*m_calls);
    EXPECT_FALSE(m_bClosed) << "rows closed twice";
    m_bClosed = true;
    {
      std::lock_guard<std::mutex> lk(m_w.mu);
      m_w.aRowsCloseBy.push_back(by);
      m_w.aRowsCloseThreads.push_back(std::this_thread::get_id());
    }
    ++m_w.nRowsCloses;
    if (m_w.bClosesThrow) throw std::bad_alloc();
    return m_w.errRowsClose;
  }
  bool HasNextResultSet() override {
    CallScope c(*m_calls);
    return m_iSet + 1 < m_aSets.size();
  }
  Error NextResultSet() override {
    CallScope c(*m_calls);
    if (m_iSet + 1 >= m_aSets.size()) return plat::ErrEndOfData();
    ++m_iSet;
    m_iRow = 0;
    return Error();
  }
  std::string ColumnTypeDatabaseTypeName(size_t i) override { return i == 0 ? "INTEGER" : "VARCHAR"; }
  plat::SqlLength ColumnTypeLength(size_t i) override {
    return i == 0 ? plat::SqlLength{} : plat::SqlLength{100, true};
  }
  plat::SqlNullable ColumnTypeNullable(size_t i) override { return {i != 0, true}; }
  plat::SqlPrecisionScale ColumnTypePrecisionScale(size_t i) override {
    return i == 0 ? plat::SqlPrecisionScale{10, 0, true} : plat::SqlPrecisionScale{};
  }
  plat::SqlScanType ColumnTypeScanType(size_t i) override {
    return i == 0 ? plat::SqlScanType{plat::SqlKind::Int32, ""} : plat::SqlScanType{plat::SqlKind::Text, ""};
  }

 private:
  std::shared_ptr<ConnCalls> m_calls;
  FakeWorld& m_w;
  std::vector<std::vector<std::string>> m_aasNames;
  std::vector<ResultSet> m_aSets;
  Error m_errNext;
  size_t m_iSet = 0;
  size_t m_iRow = 0;
  bool m_bClosed = false;

 public:
  bool m_bEverySlot = false;
  // What the slots held when each Next began.
  std::vector<std::vector<SqlValue>> m_aSeen;
};

class FakeResult : public plat::SqlDriverResult {
 public:
  explicit FakeResult(int64_t n) : m_n(n) {}
  plat::Result<int64_t> RowsAffected() override { return {m_n, Error()}; }
  plat::Result<int64_t> LastInsertId() override { return {0, Error::New("not supported")}; }

 private:
  int64_t m_n;
};

class FakeConn;

class FakeStmt : public plat::SqlDriverStmt {
 public:
  FakeStmt(FakeConn& conn, std::string sQuery) : m_conn(conn), m_sQuery(std::move(sQuery)) {}
  Error Close() override;
  int NumInput() override { return 1; }
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const Context& ctx,
                                                                  std::span<NamedValue> args) override;
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const Context& ctx,
                                                                   std::span<NamedValue> args) override;

 private:
  FakeConn& m_conn;
  std::string m_sQuery;
};

// The text of row i of "many".
std::string manyText(int32_t i) { return "row " + std::to_string(i) + std::string(40, '.'); }

// Requests by text: "many" 400 rows of a number and a long text (the
// driver writes every slot); "rows" two columns and two rows; "sets" two result
// sets; "empty" no row; "bad row" fails at the second row; "fail" fails;
// "cancel inside" cancels the context it was given, then answers with rows.
class FakeConn : public plat::SqlDriverConn {
 public:
  FakeConn(FakeWorld& w, bool bTakesOpaque)
      : m_w(w), m_calls(std::make_shared<ConnCalls>(w)), m_bTakesOpaque(bTakesOpaque) {}

  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> Prepare(std::string_view sQuery) override {
    CallScope c(*m_calls);
    return {std::make_shared<FakeStmt>(*this, std::string(sQuery)), Error()};
  }
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const Context& ctx, std::string_view sQuery,
                                                                  std::span<NamedValue> args) override {
    CallScope c(*m_calls);
    {
      std::lock_guard<std::mutex> lk(m_w.mu);
      m_w.aLastArgs.assign(args.begin(), args.end());
    }
    return query(sQuery);
  }
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const Context& ctx, std::string_view sQuery,
                                                                   std::span<NamedValue> args) override {
    CallScope c(*m_calls);
    if (sQuery == "fail") return {nullptr, Error::New("exec failed")};
    return {std::make_shared<FakeResult>(int64_t(args.size()) * 10), Error()};
  }
  Error CheckNamedValue(NamedValue& nv) override {
    if (m_bTakesOpaque && nv.value.is<plat::SqlOpaque>()) return Error();
    if (nv.value.is<int32_t>()) nv.value = int64_t(nv.value.as<int32_t>());  // a driver may convert
    return plat::SqlDriverConn::CheckNamedValue(nv);
  }
  Error Ping(const Context& ctx) override {
    CallScope c(*m_calls);
    return ctx.Err();
  }
  Error Close(const plat::CloseDeadline& by) override {
    CallScope c(*m_calls);
    {
      std::lock_guard<std::mutex> lk(m_w.mu);
      m_w.aConnCloseBy.push_back(by);
    }
    ++m_w.nConnCloses;
    if (m_w.bClosesThrow) throw std::bad_alloc();
    return m_w.errConnClose;
  }
  std::vector<Error> CloseRows(std::span<plat::SqlDriverRows* const> aRows, const plat::CloseDeadline& by) override {
    {
      std::lock_guard<std::mutex> lk(m_w.mu);
      m_w.aCloseRowsBatches.push_back(aRows.size());
    }
    return plat::SqlDriverConn::CloseRows(aRows, by);
  }

  plat::Result<std::shared_ptr<plat::SqlDriverRows>> query(std::string_view sQuery) {
    using Names = std::vector<std::vector<std::string>>;
    if (sQuery == "fail") return {nullptr, Error::New("query failed")};
    if (sQuery == "cancel inside") {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(m_w.mu);
        fn = m_w.cancelInside;
      }
      fn();
      sQuery = "rows";
    }
    if (sQuery == "rows" || sQuery == "bad row") {
      ResultSet set = {{int32_t(1), std::string("a")}, {int32_t(2), std::string("b")}};
      return {std::make_shared<FakeRows>(m_calls, Names{{"n", "s"}}, std::vector<ResultSet>{set},
                                         sQuery == "bad row" ? Error::New("row 2 is bad") : Error()),
              Error()};
    }
    if (sQuery == "every slot") {
      ResultSet set = {{int32_t(1), std::string("a")}, {int32_t(2), std::string("b")}};
      auto rows = std::make_shared<FakeRows>(m_calls, Names{{"n", "s"}}, std::vector<ResultSet>{set});
      rows->m_bEverySlot = true;
      std::lock_guard<std::mutex> lk(m_w.mu);
      m_w.lastRows = rows;
      return {rows, Error()};
    }
    if (sQuery == "many") {
      // Rows whose text is long enough to live in a buffer of its own.
      ResultSet set;
      for (int32_t i = 0; i < 400; ++i) set.push_back({i, manyText(i)});
      auto rows = std::make_shared<FakeRows>(m_calls, Names{{"n", "s"}}, std::vector<ResultSet>{set});
      rows->m_bEverySlot = true;
      return {rows, Error()};
    }
    if (sQuery == "sets") {
      ResultSet set1 = {{int32_t(1), std::string("a")}};
      ResultSet set2 = {{SqlValue()}, {SqlValue(plat::Bytes{1, 2})}};
      return {std::make_shared<FakeRows>(m_calls, Names{{"n", "s"}, {"b"}}, std::vector<ResultSet>{set1, set2}), Error()};
    }
    if (sQuery == "empty") {
      return {std::make_shared<FakeRows>(m_calls, Names{{"n"}}, std::vector<ResultSet>{ResultSet{}}), Error()};
    }
    return {nullptr, Error::New("unknown request")};
  }

  FakeWorld& m_w;
  std::shared_ptr<ConnCalls> m_calls;
  bool m_bTakesOpaque;
};

Error FakeStmt::Close() {
  CallScope c(*m_conn.m_calls);
  ++m_conn.m_w.nStmtCloses;
  if (m_conn.m_w.bClosesThrow) throw std::bad_alloc();
  return Error();
}

plat::Result<std::shared_ptr<plat::SqlDriverRows>> FakeStmt::QueryContext(const Context& ctx,
                                                                         std::span<NamedValue> args) {
  CallScope c(*m_conn.m_calls);
  return m_conn.query(m_sQuery);
}

plat::Result<std::shared_ptr<plat::SqlDriverResult>> FakeStmt::ExecContext(const Context& ctx,
                                                                          std::span<NamedValue> args) {
  CallScope c(*m_conn.m_calls);
  return {std::make_shared<FakeResult>(7), Error()};
}

class FakeDriver : public plat::SqlDriver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeWorld> w, bool bTakesOpaque = false)
      : m_w(std::move(w)), m_bTakesOpaque(bTakesOpaque) {}
  plat::Result<std::shared_ptr<plat::SqlDriverConn>> Open(std::string_view sText) override {
    ++m_w->nOpens;
    if (m_w->errOpen) return {nullptr, m_w->errOpen};
    EXPECT_EQ(sText, "fake connection text");
    return {std::make_shared<FakeConn>(*m_w, m_bTakesOpaque), Error()};
  }

 private:
  std::shared_ptr<FakeWorld> m_w;
  bool m_bTakesOpaque;
};

// Each test registers its own driver under a name of its own, since the
// registry lives as long as the process.
class SqlPool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_sName = std::string("fake-") + info->name();
    ASSERT_TRUE(plat::RegisterSqlDriver(m_sName, std::make_shared<FakeDriver>(w, takesOpaque())).ok());
    auto [db, err] = plat::SqlOpen(m_sName, "fake connection text");
    ASSERT_TRUE(err.ok()) << err.text();
    m_db = db;
  }
  void TearDown() override {
    if (m_db) (void)m_db->Close(kOwnClose);
    // Whatever a test did, no two calls overlapped on a connection.
    EXPECT_LE(w->nMaxInCall.load(), 1);
  }
  virtual bool takesOpaque() const { return false; }

  std::shared_ptr<plat::SqlConn> lease() {
    auto [conn, err] = m_db->Conn(plat::Background());
    EXPECT_TRUE(err.ok()) << err.text();
    return conn;
  }
  std::shared_ptr<plat::SqlRows> query(plat::SqlConn& conn, const Context& ctx, std::string_view sQuery) {
    auto [rows, err] = conn.QueryContext(ctx, sQuery);
    EXPECT_TRUE(err.ok()) << err.text();
    return rows;
  }

  std::shared_ptr<FakeWorld> w = std::make_shared<FakeWorld>();
  std::string m_sName;
  std::shared_ptr<plat::SqlDB> m_db;
};

std::vector<std::vector<SqlValue>> readAll(plat::SqlRows& rows) {
  std::vector<std::vector<SqlValue>> aRows;
  while (rows.Next()) {
    std::vector<SqlValue> row;
    EXPECT_TRUE(rows.Scan(row).ok());
    aRows.push_back(std::move(row));
  }
  return aRows;
}

}  // namespace

TEST(SqlDriverRegistry, RegistersEachNameOnce) {
  auto w = std::make_shared<FakeWorld>();
  auto driver = std::make_shared<FakeDriver>(w);
  ASSERT_TRUE(plat::RegisterSqlDriver("registry-b", driver).ok());
  ASSERT_TRUE(plat::RegisterSqlDriver("registry-a", driver).ok());
  EXPECT_EQ(plat::SqlDriverByName("registry-a"), driver);
  EXPECT_EQ(plat::SqlDriverByName("registry-none"), nullptr);

  Error errTwice = plat::RegisterSqlDriver("registry-a", std::make_shared<FakeDriver>(w));
  EXPECT_EQ(errTwice.text(), "SQL driver \"registry-a\" is already registered");
  EXPECT_EQ(plat::SqlDriverByName("registry-a"), driver);  // the first stays
  EXPECT_FALSE(plat::RegisterSqlDriver("", driver).ok());
  EXPECT_FALSE(plat::RegisterSqlDriver("registry-null", nullptr).ok());

  std::vector<std::string> as = plat::SqlDriverNames();
  EXPECT_TRUE(std::is_sorted(as.begin(), as.end()));
  EXPECT_EQ(std::count(as.begin(), as.end(), "registry-a"), 1);

  auto [db, err] = plat::SqlOpen("registry-none", "x");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.text(), "unknown SQL driver \"registry-none\"");
  EXPECT_EQ(w->nOpens.load(), 0);
}

TEST_F(SqlPool, OpeningConnectsOnlyWhenLeasedAndReleaseKeepsTheConnection) {
  EXPECT_EQ(w->nOpens.load(), 0);
  auto conn = lease();
  EXPECT_EQ(w->nOpens.load(), 1);
  EXPECT_EQ(m_db->OpenConnections(), 1);
  EXPECT_TRUE(conn->Close(kOwnClose).ok());
  EXPECT_TRUE(conn->Close(kOwnClose).sameAs(plat::ErrConnDone()));
  EXPECT_TRUE(conn->PingContext(plat::Background()).sameAs(plat::ErrConnDone()));
  EXPECT_EQ(w->nConnCloses.load(), 0);

  auto again = lease();  // the idle one
  EXPECT_EQ(w->nOpens.load(), 1);
  // The old lease stays dead even though its connection is leased again.
  EXPECT_TRUE(conn->QueryContext(plat::Background(), "rows").err.sameAs(plat::ErrConnDone()));
  EXPECT_TRUE(again->PingContext(plat::Background()).ok());
  EXPECT_TRUE(again->Close(kOwnClose).ok());

  w->errConnClose = Error::New("logoff failed");
  Error errClose = m_db->Close(kOwnClose);
  EXPECT_TRUE(errClose.sameAs(w->errConnClose));  // the session's closing error is the pool's
  EXPECT_EQ(w->nConnCloses.load(), 1);
  EXPECT_EQ(m_db->OpenConnections(), 0);
  EXPECT_TRUE(m_db->Close(kOwnClose).ok());
  EXPECT_TRUE(m_db->Conn(plat::Background()).err.sameAs(plat::ErrDBClosed()));
}

TEST_F(SqlPool, OpenErrorComesBackUnchangedAndNothingStaysOpen) {
  w->errOpen = Error::New("logon failed");
  auto [conn, err] = m_db->Conn(plat::Background());
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(err.sameAs(w->errOpen));
  EXPECT_EQ(m_db->OpenConnections(), 0);
}

TEST_F(SqlPool, LeasedConnectionIsClosedWhenReleasedAfterThePool) {
  auto conn = lease();
  EXPECT_TRUE(m_db->Close(kOwnClose).ok());  // nothing idle to close
  EXPECT_EQ(w->nConnCloses.load(), 0);
  EXPECT_TRUE(conn->PingContext(plat::Background()).ok());
  w->errConnClose = Error::New("socket close failed");
  EXPECT_TRUE(conn->Close(kOwnClose).sameAs(w->errConnClose));
  EXPECT_EQ(w->nConnCloses.load(), 1);
}

TEST_F(SqlPool, IdleLimitClosesSurplusConnections) {
  m_db->SetMaxIdleConns(1);
  auto a = lease();
  auto b = lease();
  EXPECT_EQ(w->nOpens.load(), 2);
  EXPECT_TRUE(a->Close(kOwnClose).ok());
  EXPECT_TRUE(b->Close(kOwnClose).ok());
  EXPECT_EQ(w->nConnCloses.load(), 1);
  m_db->SetMaxIdleConns(0);
  EXPECT_EQ(w->nConnCloses.load(), 2);
  EXPECT_EQ(m_db->OpenConnections(), 0);
}

TEST_F(SqlPool, ArgumentsAreNumberedNamedAndCheckedByTheDriver) {
  auto conn = lease();
  auto [rows, err] = conn->QueryContext(plat::Background(), "rows",
                                        {SqlValue(int32_t(5)), SqlArg("name", SqlValue(std::string("x"))), SqlValue()});
  ASSERT_TRUE(err.ok()) << err.text();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    ASSERT_EQ(w->aLastArgs.size(), 3u);
    EXPECT_EQ(w->aLastArgs[0].nOrdinal, 1);
    EXPECT_EQ(w->aLastArgs[0].sName, "");
    EXPECT_EQ(w->aLastArgs[0].value, SqlValue(int64_t(5)));  // converted by the driver's check
    EXPECT_EQ(w->aLastArgs[1].nOrdinal, 2);
    EXPECT_EQ(w->aLastArgs[1].sName, "name");
    EXPECT_TRUE(w->aLastArgs[2].value.isNull());
  }

  // A driver that does not know opaque values refuses them before the
  // request runs.
  auto opaque = plat::SqlOpaque::of("Widget", 42);
  auto [rows2, err2] = conn->QueryContext(plat::Background(), "rows", {SqlValue(int64_t(1)), SqlValue(opaque)});
  EXPECT_EQ(rows2, nullptr);
  EXPECT_EQ(err2.text(), "converting argument $2 type: unsupported type Widget");
}

class SqlPoolOpaque : public SqlPool {
  bool takesOpaque() const override { return true; }
};

TEST_F(SqlPoolOpaque, OpaqueValuesPassUnchanged) {
  std::vector<std::vector<int>> aBatch = {{1, 2}, {3, 4}};
  SqlValue batch = plat::SqlOpaque::of("rows", aBatch);
  auto conn = lease();
  auto [rows, err] = conn->QueryContext(plat::Background(), "rows", {batch});
  ASSERT_TRUE(err.ok());
  std::lock_guard<std::mutex> lk(w->mu);
  ASSERT_EQ(w->aLastArgs.size(), 1u);
  EXPECT_EQ(w->aLastArgs[0].value, batch);  // the very box
  ASSERT_NE(w->aLastArgs[0].value.opaque<std::vector<std::vector<int>>>(), nullptr);
  EXPECT_EQ(*w->aLastArgs[0].value.opaque<std::vector<std::vector<int>>>(), aBatch);
  EXPECT_EQ(w->aLastArgs[0].value.opaque<int>(), nullptr);
  EXPECT_EQ(plat::sqlTypeName(batch), "rows");
}

TEST_F(SqlPool, RowsEndWithEndOfDataAndCloseAfterTheLastResultSet) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "sets");
  EXPECT_EQ(rows->Columns().value, (std::vector<std::string>{"n", "s"}));
  std::vector<SqlValue> row;
  EXPECT_FALSE(rows->Scan(row).ok());  // no current row yet
  auto aSet1 = readAll(*rows);
  ASSERT_EQ(aSet1.size(), 1u);
  EXPECT_EQ(aSet1[0], (std::vector<SqlValue>{int32_t(1), std::string("a")}));
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_FALSE(rows->IsClosed());  // a second result set follows
  EXPECT_EQ(w->nRowsCloses.load(), 0);

  ASSERT_TRUE(rows->NextResultSet());
  EXPECT_EQ(rows->Columns().value, (std::vector<std::string>{"b"}));
  auto aSet2 = readAll(*rows);
  ASSERT_EQ(aSet2.size(), 2u);
  EXPECT_TRUE(aSet2[0][0].isNull());
  EXPECT_EQ(aSet2[1][0], SqlValue(plat::Bytes{1, 2}));
  // The end of the last result set closes the rows, and is no error.
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_EQ(w->nRowsCloses.load(), 1);
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->NextResultSet());
  EXPECT_TRUE(rows->Columns().err.sameAs(plat::ErrRowsClosed()));
  EXPECT_TRUE(rows->ColumnTypes().err.sameAs(plat::ErrRowsClosed()));
  EXPECT_TRUE(rows->Close(kOwnClose).ok());
  EXPECT_EQ(w->nRowsCloses.load(), 1);
}

// A driver that writes every slot gets the row before's values back in its
// slots (to reuse what they hold); any other driver gets emptied slots.
TEST_F(SqlPool, SlotsAreEmptiedUnlessTheDriverWritesEverySlot) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "every slot");
  std::shared_ptr<FakeRows> fake;
  {
    std::lock_guard<std::mutex> lk(w->mu);
    fake = w->lastRows;
  }
  ASSERT_NE(fake, nullptr);
  auto aRead = readAll(*rows);
  ASSERT_EQ(aRead.size(), 2u);
  EXPECT_EQ(aRead[1], (std::vector<SqlValue>{int32_t(2), std::string("b")}));
  ASSERT_EQ(fake->m_aSeen.size(), 3u);
  EXPECT_EQ(fake->m_aSeen[1], (std::vector<SqlValue>{int32_t(1), std::string("a")}));
  EXPECT_EQ(fake->m_aSeen[2], (std::vector<SqlValue>{int32_t(2), std::string("b")}));
}

// Scan fits the caller's row to the row read, whatever it held, gives the
// same values each time it is called on one row, and writes into the
// caller's own buffers: a text that fits keeps its buffer from row to
// row, and what the caller changes in its copy stays there.
TEST_F(SqlPool, ScanFillsTheCallersRowWithValuesItOwns) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "many");
  const std::vector<std::vector<SqlValue>> aStartRows = {
      {},
      {SqlValue(1.5), SqlValue(plat::Bytes{1}), SqlValue(), SqlValue(true)},
      {SqlValue(std::string("x")), SqlValue(int32_t(9))},
  };
  for (const auto& start : aStartRows) {
    ASSERT_TRUE(rows->Next());
    std::vector<SqlValue> row = start;
    ASSERT_TRUE(rows->Scan(row).ok());
    ASSERT_EQ(row.size(), 2u);
    EXPECT_TRUE(row[0].is<int32_t>());
    EXPECT_TRUE(row[1].is<std::string>());
  }
  std::vector<SqlValue> row = {SqlValue(int32_t(-1)), SqlValue(std::string(200, '?'))};
  const char* pBuffer = row[1].as<std::string>().data();
  for (int32_t i = 3; i < 400; ++i) {
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(row).ok());
    ASSERT_EQ(row, (std::vector<SqlValue>{i, manyText(i)}));
    ASSERT_EQ(row[1].as<std::string>().data(), pBuffer) << i;
    // The caller's copy is its own: a second Scan of the row is unchanged.
    std::get<std::string>(row[1]).assign("changed");
    std::get<int32_t>(row[0]) = -5;
    std::vector<SqlValue> again;
    ASSERT_TRUE(rows->Scan(again).ok());
    ASSERT_EQ(again, (std::vector<SqlValue>{i, manyText(i)}));
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_FALSE(rows->Scan(row).ok());
}

// A reader that takes the connection's lock twice a row (Next, then Scan)
// against a Close and a cancel from other threads: each row scanned is
// whole, the rows end closed, and the driver's rows close once. Run under
// ThreadSanitizer too, for the lock's uncontended path.
TEST_F(SqlPool, CloseAndCancelFromOtherThreadsWhileNextAndScanRun) {
  auto conn = lease();
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    auto rows = query(*conn, ctx, "many");
    std::latch go(2);
    std::thread reader([&, r = rows] {
      go.arrive_and_wait();
      std::vector<SqlValue> row;
      int32_t nExpected = 0;
      while (r->Next()) {
        Error err = r->Scan(row);
        if (!err.ok()) {
          // Closed between Next and Scan.
          EXPECT_TRUE(r->IsClosed());
          break;
        }
        ASSERT_EQ(row, (std::vector<SqlValue>{nExpected, manyText(nExpected)}));
        ++nExpected;
      }
    });
    go.arrive_and_wait();
    for (int k = 0; k < (i % 7) * 20; ++k) std::this_thread::yield();
    if (i % 2 == 0) {
      (void)rows->Close(kOwnClose);
    } else {
      cancel();
    }
    reader.join();
    (void)rows->Close(kOwnClose);
    EXPECT_TRUE(rows->IsClosed());
    cancel();
  }
  EXPECT_EQ(w->nRowsCloses.load(), 40);
  EXPECT_TRUE(conn->Close(kOwnClose).ok());
}

// The current row read in place: the same values as Scan, the layer's own
// slots (no copy), and Scan's errors.
TEST_F(SqlPool, ScanWithReadsTheRowInPlaceAndColumnCountCountsColumns) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  EXPECT_EQ(rows->ColumnCount().value, 2u);
  int nCalls = 0;
  EXPECT_FALSE(rows->ScanWith([&](std::span<const SqlValue>) { ++nCalls; }).ok());  // no current row
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->ColumnCount().value, 2u);
  std::vector<SqlValue> aCopy;
  ASSERT_TRUE(rows->Scan(aCopy).ok());
  const SqlValue* pFirst = nullptr;
  ASSERT_TRUE(rows->ScanWith([&](std::span<const SqlValue> a) {
                    ++nCalls;
                    pFirst = a.data();
                    EXPECT_EQ(std::vector<SqlValue>(a.begin(), a.end()), aCopy);
                  })
                  .ok());
  ASSERT_TRUE(rows->ScanWith([&](std::span<const SqlValue> a) { EXPECT_EQ(a.data(), pFirst); }).ok());
  EXPECT_EQ(nCalls, 1);
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());  // the end closes the rows
  EXPECT_TRUE(rows->ScanWith([&](std::span<const SqlValue>) { ++nCalls; }).sameAs(plat::ErrRowsClosed()));
  EXPECT_TRUE(rows->ColumnCount().err.sameAs(plat::ErrRowsClosed()));
  EXPECT_EQ(nCalls, 1);
}

// Next and the in-place read in one call: each row once, in the layer's
// slots; the end gives false without an error; afterwards the closed rows'
// error; a failing row gives its error as Err does.
TEST_F(SqlPool, NextWithReadsEachRowOnceAndEndsLikeNextAndErr) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  std::vector<std::vector<SqlValue>> aSeen;
  auto keep = [&](std::span<const SqlValue> a) { aSeen.emplace_back(a.begin(), a.end()); };
  for (int i = 0; i < 2; ++i) {
    const plat::Result<bool> r = rows->NextWith(keep);
    ASSERT_TRUE(r.value);
    ASSERT_TRUE(r.err.ok());
  }
  ASSERT_EQ(aSeen.size(), 2u);
  EXPECT_EQ(aSeen[1], (std::vector<SqlValue>{int32_t(2), std::string("b")}));
  const plat::Result<bool> rEnd = rows->NextWith(keep);
  EXPECT_FALSE(rEnd.value);
  EXPECT_TRUE(rEnd.err.ok());
  EXPECT_TRUE(rows->IsClosed());
  const plat::Result<bool> rAfter = rows->NextWith(keep);
  EXPECT_FALSE(rAfter.value);
  EXPECT_TRUE(rAfter.err.sameAs(plat::ErrRowsClosed()));
  EXPECT_EQ(aSeen.size(), 2u);

  auto bad = query(*conn, plat::Background(), "bad row");
  EXPECT_TRUE(bad->NextWith(keep).value);
  const plat::Result<bool> rBad = bad->NextWith(keep);
  EXPECT_FALSE(rBad.value);
  EXPECT_EQ(rBad.err.text(), "row 2 is bad");
  EXPECT_EQ(bad->NextWith(keep).err.text(), "row 2 is bad");
}

// A sink that keeps every row it is given.
struct KeepingSink final : plat::SqlRowSink {
  std::vector<std::vector<SqlValue>> aRows;
  void writeValues(std::span<const SqlValue> a) override { aRows.emplace_back(a.begin(), a.end()); }
};

// Rows to a sink, one a call or in batches: each row once, the end without
// an error, then the closed rows' error; a failing row ends a batch with
// the rows before it counted.
TEST_F(SqlPool, NextToAndBatchesWriteEachRowOnceAndEndLikeNextWith) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  KeepingSink sink;
  const plat::Result<bool> rOne = rows->NextTo(sink);
  EXPECT_TRUE(rOne.value && rOne.err.ok());
  const plat::SqlRows::Batch b1 = rows->NextBatchTo(sink, 10);
  EXPECT_EQ(b1.nRows, 1u);
  EXPECT_TRUE(b1.bEnded);
  EXPECT_TRUE(b1.err.ok());
  ASSERT_EQ(sink.aRows.size(), 2u);
  EXPECT_EQ(sink.aRows[1], (std::vector<SqlValue>{int32_t(2), std::string("b")}));
  EXPECT_TRUE(rows->IsClosed());
  const plat::SqlRows::Batch bAfter = rows->NextBatchTo(sink, 10);
  EXPECT_EQ(bAfter.nRows, 0u);
  EXPECT_TRUE(bAfter.bEnded && bAfter.err.sameAs(plat::ErrRowsClosed()));
  EXPECT_TRUE(rows->NextTo(sink).err.sameAs(plat::ErrRowsClosed()));

  auto two = query(*conn, plat::Background(), "rows");
  const plat::SqlRows::Batch bTwo = two->NextBatchTo(sink, 2);  // as many as asked: not the end yet
  EXPECT_EQ(bTwo.nRows, 2u);
  EXPECT_FALSE(bTwo.bEnded);

  auto bad = query(*conn, plat::Background(), "bad row");
  const plat::SqlRows::Batch bBad = bad->NextBatchTo(sink, 10);
  EXPECT_EQ(bBad.nRows, 1u);
  EXPECT_TRUE(bBad.bEnded);
  EXPECT_EQ(bBad.err.text(), "row 2 is bad");
  EXPECT_EQ(bad->Err().text(), "row 2 is bad");
}

// A context that ends during a batch queues the close of its rows: the
// batch stops after the row in flight instead of holding the lock for the
// rest, the close runs, and the next batch finds the rows closed.
TEST_F(SqlPool, CancelDuringABatchStopsItAfterTheRowInFlight) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto rows = query(*conn, ctx, "rows");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->nextGate = gate;
  }
  KeepingSink sink;
  std::future<plat::SqlRows::Batch> batch =
      std::async(std::launch::async, [&] { return rows->NextBatchTo(sink, 10); });
  gate->entered.get_future().wait();
  cancel();
  gate->open.set_value();
  const plat::SqlRows::Batch b = batch.get();
  EXPECT_EQ(b.nRows, 1u);
  EXPECT_FALSE(b.bEnded);
  EXPECT_TRUE(rows->IsClosed());
  const plat::SqlRows::Batch bNext = rows->NextBatchTo(sink, 10);
  EXPECT_TRUE(bNext.bEnded);
  EXPECT_EQ(bNext.nRows, 0u);
  EXPECT_TRUE(rows->Err().sameAs(plat::ErrCanceled()));
  EXPECT_EQ(sink.aRows.size(), 1u);
}

TEST_F(SqlPool, NextResultSetWithoutAFurtherSetClosesTheRows) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->NextResultSet());
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(w->nRowsCloses.load(), 1);
}

TEST_F(SqlPool, AFailingRowEndsAndClosesTheRows) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "bad row");
  EXPECT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err().text(), "row 2 is bad");
  EXPECT_TRUE(rows->IsClosed());
  std::vector<SqlValue> row;
  EXPECT_EQ(rows->Scan(row).text(), "row 2 is bad");
  EXPECT_EQ(rows->Columns().err.text(), "row 2 is bad");
}

TEST_F(SqlPool, ColumnTypesComeFromTheDriver) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  auto [aTypes, err] = rows->ColumnTypes();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(aTypes.size(), 2u);
  EXPECT_EQ(aTypes[0].sName, "n");
  EXPECT_EQ(aTypes[0].sDatabaseTypeName, "INTEGER");
  EXPECT_FALSE(aTypes[0].length.bKnown);
  EXPECT_TRUE(aTypes[0].precisionScale.bKnown);
  EXPECT_EQ(aTypes[0].precisionScale.nPrecision, 10);
  EXPECT_FALSE(aTypes[0].nullable.bNullable);
  EXPECT_EQ(aTypes[0].scanType.kind, plat::SqlKind::Int32);
  EXPECT_EQ(aTypes[1].length.nLength, 100);
  EXPECT_TRUE(aTypes[1].nullable.bNullable);
  EXPECT_EQ(aTypes[1].scanType.kind, plat::SqlKind::Text);
}

TEST_F(SqlPool, DriverErrorsComeBackUnchanged) {
  auto conn = lease();
  EXPECT_EQ(conn->QueryContext(plat::Background(), "fail").err.text(), "query failed");
  EXPECT_EQ(conn->ExecContext(plat::Background(), "fail").err.text(), "exec failed");
  auto [res, err] = conn->ExecContext(plat::Background(), "update", {SqlValue(int64_t(1)), SqlValue(true)});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(res.RowsAffected().value, 20);
  EXPECT_EQ(res.LastInsertId().err.text(), "not supported");
}

TEST_F(SqlPool, CancellingTheContextClosesItsRowsBeforeCancelReturns) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto rowsA = query(*conn, ctx, "rows");
  auto rowsB = query(*conn, ctx, "sets");
  auto rowsOther = query(*conn, plat::Background(), "rows");
  ASSERT_TRUE(rowsA->Next());

  cancel();
  EXPECT_EQ(w->nRowsCloses.load(), 2);
  EXPECT_TRUE(rowsA->IsClosed());
  EXPECT_TRUE(rowsB->IsClosed());
  EXPECT_FALSE(rowsOther->IsClosed());
  EXPECT_FALSE(rowsA->Next());
  EXPECT_TRUE(rowsA->Err().sameAs(plat::ErrCanceled()));
  EXPECT_TRUE(rowsA->ColumnTypes().err.sameAs(plat::ErrRowsClosed()));
  EXPECT_TRUE(rowsA->Close(kOwnClose).ok());

  // The connection itself carries on under a new context.
  auto [rows2, err] = conn->QueryContext(plat::Background(), "rows");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(readAll(*rows2).size(), 2u);
}

// Rows closed under a long-lived context leave nothing registered with it,
// so a connection's context does not collect callbacks request by request.
TEST_F(SqlPool, ClosedRowsLeaveNoCallbackOnTheirContext) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  for (int i = 0; i < 50; ++i) {
    auto rows = query(*conn, ctx, (i % 2) ? "rows" : "sets");
    if (i % 3 == 0) (void)readAll(*rows);
    (void)rows->Close(kOwnClose);
  }
  auto open = query(*conn, ctx, "rows");
  EXPECT_EQ(ctx.pendingCallbackCount(), 1u);
  open.reset();
  EXPECT_EQ(ctx.pendingCallbackCount(), 0u);
  cancel();
}

TEST_F(SqlPool, ADoneContextFailsTheCallWithoutReachingTheDriver) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  EXPECT_TRUE(conn->QueryContext(ctx, "rows").err.sameAs(plat::ErrCanceled()));
  EXPECT_TRUE(conn->ExecContext(ctx, "x").err.sameAs(plat::ErrCanceled()));
  EXPECT_TRUE(conn->PingContext(ctx).sameAs(plat::ErrCanceled()));
  std::lock_guard<std::mutex> lk(w->mu);
  EXPECT_TRUE(w->aLastArgs.empty());
}

TEST_F(SqlPool, DeadlineClosesTheRows) {
  auto conn = lease();
  // A loaded machine may pass a short deadline before the query is done;
  // a longer one is then tried.
  for (auto timeout : {20ms, 200ms, 2000ms}) {
    auto [ctx, cancel] = plat::WithTimeout(plat::Background(), timeout);
    auto [rows, err] = conn->QueryContext(ctx, "rows");
    if (err) {
      EXPECT_TRUE(err.sameAs(plat::ErrDeadlineExceeded()));
      continue;
    }
    ASSERT_TRUE(ctx.wait(10s));
    // The close runs on the timer thread; the lock makes it visible here.
    for (int i = 0; i < 60000 && !rows->IsClosed(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(rows->IsClosed());
    EXPECT_TRUE(rows->Err().sameAs(plat::ErrDeadlineExceeded()));
    cancel();
    return;
  }
  FAIL() << "no query finished before its deadline";
}

// The core of the serialisation: a context that ends while a fetch is in
// flight on the connection does not wait for the fetch, and its rows are
// closed right after the fetch, never during it.
TEST_F(SqlPool, CancelDuringAFetchClosesAfterTheFetchWithoutWaiting) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto rowsFetching = query(*conn, ctx, "rows");
  auto rowsIdle = query(*conn, ctx, "sets");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->nextGate = gate;
  }
  std::future<bool> fetched = std::async(std::launch::async, [&] { return rowsFetching->Next(); });
  gate->entered.get_future().wait();

  cancel();  // returns although the fetch still holds the connection
  EXPECT_EQ(w->nRowsCloses.load(), 0);
  EXPECT_EQ(fetched.wait_for(0s), std::future_status::timeout);

  gate->open.set_value();
  EXPECT_TRUE(fetched.get());  // the fetch in flight completes normally
  EXPECT_EQ(w->nRowsCloses.load(), 2);
  EXPECT_TRUE(rowsFetching->IsClosed());
  EXPECT_TRUE(rowsIdle->IsClosed());
  EXPECT_FALSE(rowsFetching->Next());
  EXPECT_TRUE(rowsFetching->Err().sameAs(plat::ErrCanceled()));
}

// The close that the end of a rows' context causes is made with the rows:
// the end only queues it behind the fetch in flight, allocating nothing, so
// a cancel with no memory left still closes the rows (together, as ever),
// right after the fetch.
TEST_F(SqlPool, AContextsEndQueuesItsRowsCloseWithNoMemoryLeft) {
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= 3; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->aCloseRowsBatches.clear();
      }
      auto conn = lease();
      auto [ctx, cancel] = plat::WithCancel(plat::Background());
      auto rowsA = query(*conn, ctx, "rows");
      auto rowsB = query(*conn, ctx, "sets");
      auto rowsFetching = query(*conn, plat::Background(), "rows");
      auto gate = std::make_shared<Gate>();
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->nextGate = gate;
      }
      std::future<bool> fetched = std::async(std::launch::async, [&] { return rowsFetching->Next(); });
      gate->entered.get_future().wait();
      const int nClosesBefore = w->nRowsCloses.load();
      bool bThrew = false;
      long nCounted = -1;
      {
        const failingmemory::failingMemory fail(k, bFromOn);
        try {
          cancel();
        } catch (...) {
          bThrew = true;
        }
        nCounted = failingmemory::failingMemory::counted();
      }
      EXPECT_FALSE(bThrew);
      EXPECT_EQ(nCounted, 0);
      EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore);
      gate->open.set_value();
      EXPECT_TRUE(fetched.get());
      EXPECT_TRUE(rowsA->IsClosed());
      EXPECT_TRUE(rowsB->IsClosed());
      EXPECT_FALSE(rowsFetching->IsClosed());
      EXPECT_TRUE(rowsA->Err().sameAs(plat::ErrCanceled()));
      EXPECT_TRUE(rowsB->Err().sameAs(plat::ErrCanceled()));
      std::lock_guard<std::mutex> lk(w->mu);
      EXPECT_EQ(w->aCloseRowsBatches, std::vector<size_t>{2});
    }
  }
}

// The close a context's end causes, run at once (no call holds the
// connection) with its kth allocation failing, alone or with every one
// after it, for every k until none fails: every rows the end closes reads
// as closed by its context, whatever of the close could not be had (the
// rows closed together, or the driver's close of them), and no later call
// reads on it.
TEST_F(SqlPool, ARowsCloseOnAContextsEndThatRunsOutOfMemoryStillMarksEveryRowsClosed) {
  for (const bool bFromOn : {false, true}) {
    bool bFailedNone = false;
    for (long k = 1; k <= 200 && !bFailedNone; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      {
        // Room made beforehand: the driver's record of its closes takes
        // no memory while memory fails.
        std::lock_guard<std::mutex> lk(w->mu);
        w->aRowsCloseBy.reserve(w->aRowsCloseBy.size() + 16);
        w->aRowsCloseThreads.reserve(w->aRowsCloseThreads.size() + 16);
        w->aCloseRowsBatches.reserve(w->aCloseRowsBatches.size() + 16);
      }
      auto conn = lease();
      auto [ctx, cancel] = plat::WithCancel(plat::Background());
      auto rowsA = query(*conn, ctx, "rows");
      auto rowsB = query(*conn, ctx, "sets");
      const int nClosesBefore = w->nRowsCloses.load();
      long nCounted = -1;
      {
        const failingmemory::failingMemory fail(k, bFromOn);
        cancel();
        nCounted = failingmemory::failingMemory::counted();
      }
      bFailedNone = nCounted < k;
      for (const auto& rows : {rowsA, rowsB}) {
        EXPECT_TRUE(rows->IsClosed());
        EXPECT_FALSE(rows->Next());
        EXPECT_TRUE(rows->Err().sameAs(plat::ErrCanceled())) << rows->Err().text();
      }
      if (bFailedNone) {
        EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore + 2);
      }
    }
    EXPECT_TRUE(bFailedNone);
  }
}

// A cancel that gives a close deadline hands it to every rows close its
// context's end causes, on whichever thread that close runs (the
// canceller's, or that of a fetch in flight, after it), and the rows that
// one end closes go to the driver together, so that it may end them side
// by side by that deadline.
TEST_F(SqlPool, ACancelsDeadlineReachesTheRowsItClosesTogetherOnAnyThread) {
  for (const bool bFetchInFlight : {false, true}) {
    SCOPED_TRACE(bFetchInFlight ? "a fetch in flight" : "no call in flight");
    {
      std::lock_guard<std::mutex> lk(w->mu);
      w->aRowsCloseBy.clear();
      w->aRowsCloseThreads.clear();
      w->aCloseRowsBatches.clear();
    }
    auto conn = lease();
    auto [ctx, cancelBy] = plat::WithCancelBy(plat::Background());
    auto [child, cancelChild] = plat::WithCancel(ctx);
    auto rowsA = query(*conn, ctx, "rows");
    auto rowsB = query(*conn, child, "sets");
    auto rowsOther = query(*conn, plat::Background(), "rows");
    auto gate = std::make_shared<Gate>();
    std::future<bool> fetched;
    std::thread::id fetcher;
    if (bFetchInFlight) {
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->nextGate = gate;
      }
      fetched = std::async(std::launch::async, [&] {
        fetcher = std::this_thread::get_id();
        return rowsOther->Next();
      });
      gate->entered.get_future().wait();
    }
    const plat::MonoTime tDeadline = plat::monoNow() + 1h;
    const int nClosesBefore = w->nRowsCloses.load();
    cancelBy(plat::CloseDeadline(tDeadline));
    if (bFetchInFlight) {
      EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore);
      gate->open.set_value();
      EXPECT_TRUE(fetched.get());
    }
    EXPECT_TRUE(rowsA->IsClosed());
    EXPECT_TRUE(rowsB->IsClosed());
    EXPECT_FALSE(rowsOther->IsClosed());
    EXPECT_TRUE(rowsA->Err().sameAs(plat::ErrCanceled()));
    EXPECT_TRUE(rowsB->Err().sameAs(plat::ErrCanceled()));
    std::lock_guard<std::mutex> lk(w->mu);
    EXPECT_EQ(w->aCloseRowsBatches, std::vector<size_t>{2});
    EXPECT_EQ(w->aRowsCloseBy, std::vector<plat::CloseDeadline>(2, plat::CloseDeadline(tDeadline)));
    const std::thread::id closer = bFetchInFlight ? fetcher : std::this_thread::get_id();
    EXPECT_EQ(w->aRowsCloseThreads, std::vector<std::thread::id>(2, closer));
    cancelChild();
  }
}

// A close of the lease and of the pool hands its deadline to the closes it
// causes: the rows still open and the driver's connection.
TEST_F(SqlPool, AClosesDeadlineReachesTheRowsAndTheConnectionItCloses) {
  m_db->SetMaxIdleConns(0);
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  const plat::CloseDeadline by(plat::monoNow() + 1h);
  EXPECT_TRUE(conn->Close(by).ok());
  EXPECT_TRUE(m_db->Close(by).ok());
  std::lock_guard<std::mutex> lk(w->mu);
  EXPECT_EQ(w->aRowsCloseBy, std::vector<plat::CloseDeadline>{by});
  EXPECT_EQ(w->aConnCloseBy, std::vector<plat::CloseDeadline>{by});
}

// A rows close whose connection another call holds past the close's
// deadline (a fetch of other rows that waits on what no cut reaches) comes
// back by the deadline, saying so; the close is queued on the connection's
// lock and runs as the fetch lets go, by a reply time of its own.
TEST_F(SqlPool, ARowsCloseWhoseConnectionIsHeldPastItsDeadlineIsLeftToTheHolder) {
  auto conn = lease();
  auto busy = query(*conn, plat::Background(), "rows");
  auto idle = query(*conn, plat::Background(), "rows");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->nextGate = gate;
  }
  std::future<bool> fetched = std::async(std::launch::async, [&] { return busy->Next(); });
  gate->entered.get_future().wait();
  const int nClosesBefore = w->nRowsCloses.load();
  std::future<Error> closed =
      std::async(std::launch::async, [&] { return idle->Close(plat::CloseDeadline(plat::monoNow() + 100ms)); });
  const bool bBack = closed.wait_for(30s) == std::future_status::ready;
  if (!bBack) gate->open.set_value();  // lets a close that waits for the fetch go on
  ASSERT_TRUE(bBack) << "the rows close waited for the fetch past its deadline";
  EXPECT_TRUE(closed.get().sameAs(plat::ErrRowsCloseLeftToCallInFlight()));
  EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore);
  gate->open.set_value();
  EXPECT_TRUE(fetched.get());
  // Closed as the fetch let go, on its thread, by a reply time of its own.
  EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore + 1);
  EXPECT_TRUE(idle->IsClosed());
  {
    std::lock_guard<std::mutex> lk(w->mu);
    ASSERT_FALSE(w->aRowsCloseBy.empty());
    EXPECT_EQ(w->aRowsCloseBy.back(), plat::CloseDeadline::ofItsOwn());
  }
  EXPECT_TRUE(idle->Close(plat::CloseDeadline(plat::monoNow() + 1h)).ok());
  EXPECT_TRUE(busy->Next());
}

// Rows dropped while another call holds their connection wait for nobody:
// their close is queued behind the holder and runs as it lets go.
TEST_F(SqlPool, RowsDroppedWhileTheConnectionIsHeldCloseAsTheHolderLetsGo) {
  auto conn = lease();
  auto busy = query(*conn, plat::Background(), "rows");
  auto idle = query(*conn, plat::Background(), "rows");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->nextGate = gate;
  }
  std::future<bool> fetched = std::async(std::launch::async, [&] { return busy->Next(); });
  gate->entered.get_future().wait();
  const int nClosesBefore = w->nRowsCloses.load();
  std::future<void> dropped = std::async(std::launch::async, [&] { idle.reset(); });
  const bool bBack = dropped.wait_for(30s) == std::future_status::ready;
  if (!bBack) gate->open.set_value();
  ASSERT_TRUE(bBack) << "the drop waited for the fetch";
  EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore);
  gate->open.set_value();
  EXPECT_TRUE(fetched.get());
  EXPECT_EQ(w->nRowsCloses.load(), nClosesBefore + 1);
}

TEST_F(SqlPool, AWaiterGivesUpWhenItsContextEnds) {
  auto conn = lease();
  auto rows = query(*conn, plat::Background(), "rows");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->nextGate = gate;
  }
  std::future<bool> fetched = std::async(std::launch::async, [&] { return rows->Next(); });
  gate->entered.get_future().wait();

  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::future<Error> pinged = std::async(std::launch::async, [&, c = ctx] { return conn->PingContext(c); });
  EXPECT_EQ(pinged.wait_for(20ms), std::future_status::timeout);  // waits for the fetch
  cancel();
  EXPECT_TRUE(pinged.get().sameAs(plat::ErrCanceled()));
  gate->open.set_value();
  EXPECT_TRUE(fetched.get());
}

TEST_F(SqlPool, ContextEndingInsideTheQueryClosesTheRowsItReturns) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  {
    // The context ends while the driver runs the request (as a cancel from
    // another thread might), and the driver still answers with rows.
    std::lock_guard<std::mutex> lk(w->mu);
    w->cancelInside = cancel;
  }
  auto [rows, err] = conn->QueryContext(ctx, "cancel inside");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_EQ(w->nRowsCloses.load(), 1);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().sameAs(plat::ErrCanceled()));
}

TEST_F(SqlPool, ReleasingTheLeaseClosesWhatIsOpenOnIt) {
  auto conn = lease();
  auto rows1 = query(*conn, plat::Background(), "rows");
  auto rows2 = query(*conn, plat::Background(), "sets");
  auto [stmt, errPrep] = conn->PrepareContext(plat::Background(), "rows");
  ASSERT_TRUE(errPrep.ok());
  w->errRowsClose = Error::New("cancel failed");
  EXPECT_EQ(conn->Close(kOwnClose).text(), "cancel failed");
  EXPECT_EQ(w->nRowsCloses.load(), 2);
  EXPECT_EQ(w->nStmtCloses.load(), 1);
  EXPECT_TRUE(rows1->IsClosed());
  EXPECT_TRUE(rows1->Close(kOwnClose).ok());  // already closed by the release
  EXPECT_TRUE(stmt->QueryContext(plat::Background(), {SqlValue()}).err.sameAs(plat::ErrStmtClosed()));
  EXPECT_EQ(w->nRowsCloses.load(), 2);
}

TEST_F(SqlPool, DroppedRowsAreClosed) {
  auto conn = lease();
  {
    auto rows = query(*conn, plat::Background(), "rows");
    ASSERT_TRUE(rows->Next());
  }
  EXPECT_EQ(w->nRowsCloses.load(), 1);
}

// The close a destructor runs, when the driver's close throws (the heap
// exhausted): the destructor keeps what it throws, which would end the
// process, and a connection whose lease could not be handed back is closed
// as the last holder lets it go.
TEST_F(SqlPool, ACloseThatThrowsInADestructorDoesNotEndTheProcess) {
  {
    SCOPED_TRACE("rows");
    auto conn = lease();
    auto rows = query(*conn, plat::Background(), "rows");
    w->bClosesThrow = true;
    rows.reset();
    w->bClosesThrow = false;
    EXPECT_EQ(w->nRowsCloses.load(), 1);
    EXPECT_TRUE(conn->Close(kOwnClose).ok());
  }
  {
    SCOPED_TRACE("statement");
    auto conn = lease();
    auto [stmt, errPrep] = conn->PrepareContext(plat::Background(), "rows");
    ASSERT_TRUE(errPrep.ok());
    w->bClosesThrow = true;
    stmt.reset();
    w->bClosesThrow = false;
    EXPECT_EQ(w->nStmtCloses.load(), 1);
    EXPECT_TRUE(conn->Close(kOwnClose).ok());
  }
  {
    SCOPED_TRACE("lease");
    auto conn = lease();
    auto rows = query(*conn, plat::Background(), "rows");
    w->bClosesThrow = true;
    conn.reset();  // the rows' close throws: the lease is not handed back
    EXPECT_EQ(w->nRowsCloses.load(), 2);
    EXPECT_EQ(w->nConnCloses.load(), 0);
    rows.reset();  // the last holder: the connection's close throws too
    w->bClosesThrow = false;
    EXPECT_EQ(w->nConnCloses.load(), 1);
  }
  {
    SCOPED_TRACE("pool");
    EXPECT_TRUE(lease()->Close(kOwnClose).ok());  // an idle connection
    const int nBefore = w->nConnCloses.load();
    w->bClosesThrow = true;
    m_db.reset();
    w->bClosesThrow = false;
    EXPECT_GT(w->nConnCloses.load(), nBefore);
  }
}

TEST_F(SqlPool, LayerClosesReportTheirErrorAtTheNextClose) {
  auto conn = lease();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto rows = query(*conn, ctx, "rows");
  w->errRowsClose = Error::New("cancel parcel failed");
  cancel();
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_EQ(rows->Close(kOwnClose).text(), "cancel parcel failed");
  EXPECT_TRUE(rows->Close(kOwnClose).ok());
}

TEST_F(SqlPool, PreparedStatementsRunAndCheckTheirArgumentCount) {
  auto conn = lease();
  auto [stmt, err] = conn->PrepareContext(plat::Background(), "rows");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(stmt->QueryContext(plat::Background()).err.text(), "expected 1 arguments, got 0");
  auto [rows, errQ] = stmt->QueryContext(plat::Background(), {SqlValue(int64_t(1))});
  ASSERT_TRUE(errQ.ok());
  EXPECT_EQ(readAll(*rows).size(), 2u);
  EXPECT_EQ(stmt->ExecContext(plat::Background(), {SqlValue()}).value.RowsAffected().value, 7);
  EXPECT_TRUE(stmt->Close().ok());
  EXPECT_TRUE(stmt->Close().ok());
  EXPECT_EQ(w->nStmtCloses.load(), 1);
  EXPECT_TRUE(stmt->ExecContext(plat::Background(), {SqlValue()}).err.sameAs(plat::ErrStmtClosed()));
}

// Many threads on one connection: queries, fetches, column questions,
// pings and cancels at once. The fake connection records the most calls it
// ever saw in flight together (checked in TearDown), and ThreadSanitizer
// watches the rest.
TEST_F(SqlPool, CallsOnOneConnectionAreSerialised) {
  auto conn = lease();
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::latch go(kThreads);
  std::atomic<int> nRowsRead{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto [ctx, cancel] = plat::WithCancel(plat::Background());
        auto [rows, err] = conn->QueryContext(ctx, (i % 2) ? "rows" : "sets");
        if (!err.ok()) continue;
        (void)rows->ColumnTypes();
        if ((i + t) % 3 == 0) {
          // Cancel from another thread while this one fetches.
          std::thread canceller([c = cancel] { c(); });
          while (rows->Next()) ++nRowsRead;
          canceller.join();
        } else {
          do {
            while (rows->Next()) ++nRowsRead;
          } while (rows->NextResultSet());
          (void)conn->PingContext(ctx);
          cancel();
        }
        EXPECT_TRUE(rows->IsClosed());
        (void)rows->Close(kOwnClose);
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_GT(nRowsRead.load(), 0);
  EXPECT_TRUE(conn->Close(kOwnClose).ok());
}

// Leases, releases and pool closes from several threads at once.
TEST_F(SqlPool, LeasesFromManyThreads) {
  constexpr int kThreads = 6;
  std::latch go(kThreads);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 40; ++i) {
        auto [conn, err] = m_db->Conn(plat::Background());
        if (!err.ok()) continue;
        auto [rows, errQ] = conn->QueryContext(plat::Background(), "rows");
        if (errQ.ok()) (void)readAll(*rows);
        (void)conn->Close(kOwnClose);
      }
    });
  }
  for (auto& th : aThreads) th.join();
  EXPECT_TRUE(m_db->Close(kOwnClose).ok());
  EXPECT_EQ(m_db->OpenConnections(), 0);
  EXPECT_EQ(w->nOpens.load(), w->nConnCloses.load());
}
