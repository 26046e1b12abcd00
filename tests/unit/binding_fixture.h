// The exported functions over the generic SQL layer with a test driver
// registered under the driver's name: a session is a connection record with
// a socket that talks to nobody, and a request runs the real escape
// translation and registration and then answers from a script keyed by its
// native SQL, with rows that are the driver's rows type.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/statement.h"
#include "escape_fixture.h"
#include "marvek/exports.h"
#include "platform/sql_driver.h"
#include "platform/sql_value.h"
#include "value_test_util.h"
#include "platform/format.h"

namespace binding_test {

using corvantasql::CorvantaRows;
using corvantasql::Error;

// A gate that one thread opens and others wait for.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_bOpen = true;
    m_cv.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, timeout, [&] { return m_bOpen; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_bOpen;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

struct Column {
  std::string sName = {};
  std::string sType = {};
  plat::SqlScanType scan = {};
  int64_t nLength = 0;
  bool bPrecisionScale = false;
  int64_t nPrecision = 0;
  int64_t nScale = 0;
  bool bNullable = true;
};

struct ResultSet {
  std::vector<Column> aColumns = {};
  std::vector<std::vector<plat::SqlValue>> aRows = {};
  // The activity count of the set's statement: moving to the set makes it
  // the rows' count, as the driver takes it from the statement's bundle.
  std::optional<uint64_t> uActivityCount = {};
};

// How a request with a given native SQL answers.
struct Script {
  std::vector<ResultSet> aSets = {};
  uint64_t uActivityCount = 0;
  std::string sFail = {};         // fails with this driver error (code 3807)
  bool bThrow = false;         // the request path throws
  std::shared_ptr<Gate> pStarted = {};  // opened when the request begins
  std::shared_ptr<Gate> pRelease = {};  // when set, the request waits for it or for its context's end
  std::string sCloseError = {};   // Close of the rows fails with this
  bool bCloseThrows = false;      // Close of the rows runs out of memory
  size_t nFailAtRow = SIZE_MAX;  // Next fails on this row of the first result set
};

// What the request path saw of one request.
struct Seen {
  std::string sRequestText;
  std::vector<corvantasql::NamedValue> aBound;
};

inline std::mutex g_mu;
inline std::map<std::string, Script> g_mapScripts;
inline std::vector<Seen> g_aSeen;
inline std::atomic<int> g_nCancelParcels{0};  // closes that would have sent a cancel
inline std::atomic<int> g_nTimedSessionCloses{0};  // session closes given a caller's deadline
inline std::optional<corvantasql::ConParams> g_lastParams;

inline void script(const std::string& sNativeSQL, Script s) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mapScripts[sNativeSQL] = std::move(s);
}
inline std::vector<Seen> seen() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_aSeen;
}
inline void resetScripts() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mapScripts.clear();
  g_aSeen.clear();
}

class TestRows : public CorvantaRows {
 public:
  std::vector<ResultSet> m_aSets;
  size_t m_iSet = 0;
  size_t m_iRow = 0;
  size_t m_nFailAtRow = SIZE_MAX;
  std::string m_sCloseError;
  bool m_bCloseThrows = false;

  const ResultSet* current() const { return m_iSet < m_aSets.size() ? &m_aSets[m_iSet] : nullptr; }
  const Column* column(size_t i) const {
    const ResultSet* p = current();
    return (p && i < p->aColumns.size()) ? &p->aColumns[i] : nullptr;
  }

  std::vector<std::string> Columns() override {
    std::vector<std::string> a;
    if (const ResultSet* p = current())
      for (const Column& c : p->aColumns) a.push_back(c.sName);
    return a;
  }
  // Its rows are the script's values, not records: written as values.
  plat::Error NextTo(plat::SqlRowSink& sink, std::span<plat::SqlValue> aSlots) override {
    return plat::SqlDriverRows::NextTo(sink, aSlots);
  }
  plat::Error Next(std::span<plat::SqlValue> dest) override {
    const ResultSet* p = current();
    if (m_iSet == 0 && m_iRow == m_nFailAtRow) return Error::New("row read failed");
    if (!p || m_iRow >= p->aRows.size()) return corvantasql::ErrEndOfData();
    const auto& row = p->aRows[m_iRow++];
    for (size_t i = 0; i < dest.size() && i < row.size(); ++i) dest[i] = row[i];
    return Error();
  }
  bool HasNextResultSet() override { return m_iSet + 1 < m_aSets.size(); }
  plat::Error NextResultSet() override {
    if (!HasNextResultSet()) return corvantasql::ErrEndOfData();
    ++m_iSet;
    m_iRow = 0;
    if (const std::optional<uint64_t>& u = m_aSets[m_iSet].uActivityCount) m_uActivityCount = *u;
    return Error();
  }
  plat::Error Close(const plat::CloseDeadline&) override {
    if (m_bClosed) return Error();
    m_bClosed = true;
    corvantasql::unregisterCorvantaRows(*this);
    if (!m_bFreedSpool) {
      m_bFreedSpool = true;
      ++g_nCancelParcels;
    }
    if (m_bCloseThrows) throw std::bad_alloc();
    return m_sCloseError.empty() ? Error() : plat::Errorf("%v", m_sCloseError);
  }
  std::string ColumnTypeDatabaseTypeName(size_t i) override { return column(i) ? column(i)->sType : ""; }
  plat::SqlLength ColumnTypeLength(size_t i) override {
    return column(i) ? plat::SqlLength{column(i)->nLength, true} : plat::SqlLength{};
  }
  plat::SqlNullable ColumnTypeNullable(size_t i) override {
    return column(i) ? plat::SqlNullable{column(i)->bNullable, true} : plat::SqlNullable{};
  }
  plat::SqlPrecisionScale ColumnTypePrecisionScale(size_t i) override {
    const Column* c = column(i);
    return (c && c->bPrecisionScale) ? plat::SqlPrecisionScale{c->nPrecision, c->nScale, true}
                                     : plat::SqlPrecisionScale{};
  }
  plat::SqlScanType ColumnTypeScanType(size_t i) override { return column(i) ? column(i)->scan : plat::SqlScanType{}; }
};

// One session of the test driver: a connection record with the parsed
// parameters and a socket that talks to nobody (for the escape functions),
// whose requests run the real escape translation and answer from the
// scripts.
class TestConn : public plat::SqlDriverConn {
 public:
  explicit TestConn(corvantasql::ConParams params) {
    m_con->m_params = std::move(params);
    m_con->m_config.M_uDatabaseVersionNumber = 172003;
    m_con->m_socket = std::make_unique<escape_test::FakeSocket>("10.0.0.1:5000", "10.0.0.2:1025");
  }

  plat::Result<std::shared_ptr<plat::SqlDriverStmt>> Prepare(std::string_view) override {
    return {nullptr, Error::New("not used")};
  }
  plat::Result<std::shared_ptr<plat::SqlDriverResult>> ExecContext(const plat::Context&, std::string_view,
                                                                   std::span<plat::NamedValue>) override {
    return {nullptr, Error::New("not used")};
  }
  // Every value goes to the request as it is, batches included.
  plat::Error CheckNamedValue(plat::NamedValue&) override { return Error(); }
  plat::Error Ping(const plat::Context& ctx) override {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_mapScripts.find("--ping");
    return (it != g_mapScripts.end() && !it->second.sFail.empty()) ? plat::Errorf("%v", it->second.sFail) : ctx.Err();
  }
  plat::Error Close(const plat::CloseDeadline& by) override {
    if (by.deadline()) ++g_nTimedSessionCloses;
    const std::string& sHost = m_con->m_params.M_sHostName;
    if (sHost == "failclose") return Error::New("socket close failed");
    // The words a close gives of a load it leaves holding its table.
    if (sHost == "leftopen") return Error::New("load left open").withKind(corvantasql::kLoadLeftOpen);
    return Error();
  }

  plat::Result<std::shared_ptr<plat::SqlDriverRows>> QueryContext(const plat::Context& ctx, std::string_view sQuery,
                                                                  std::span<plat::NamedValue> args) override {
    auto stmt = corvantasql::newCorvantaStatement(m_con, ctx, sQuery);
    auto rows = std::make_shared<TestRows>();
    corvantasql::setRowsStatement(*rows, stmt);
    // The option defaults a new request takes from its connection.
    const corvantasql::ConParams& p = m_con->m_params;
    rows->m_bFakeResultSets = p.M_bFakeResultSets;
    rows->m_bColumnName = p.M_bColumnName;
    rows->m_bPOSIXlt = p.M_bPOSIXlt;
    rows->m_uRequestTimeout = p.M_uRequestTimeout;
    rows->m_uErrorQueryCount = p.M_uErrorQueryCount;
    rows->m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    rows->m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
    rows->m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
    rows->m_sErrorTableDatabase = p.M_sErrorTableDatabase;
    rows->m_bManageErrorTables = p.M_bManageErrorTables;
    rows->m_uSessions = p.M_uSessions;
    rows->m_sFieldQuote = p.M_sFieldQuote;
    rows->m_sFieldSeparator = p.M_sFieldSeparator;
    rows->m_bIsGoverned = p.M_bGovern;
    rows->m_bCorvantaValues = p.M_bCorvantaValues;
    rows->m_bCommitRequest = m_con->m_bAutoCommit;
    if (Error err = corvantasql::toNativeSQL(*rows)) return {nullptr, err};
    Script s;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      auto [aBound, errBound] = corvantasql::toBoundValues(args);
      g_aSeen.push_back({std::string(sQuery), std::move(aBound)});
      if (auto it = g_mapScripts.find(rows->m_sNativeSQL); it != g_mapScripts.end()) s = it->second;
    }
    if (rows->m_uRowsHandle != 0 && !corvantasql::registerCorvantaRows(rows)) {
      return {nullptr, m_con->makeDriverError(Error(), "rows handle %v is taken", rows->m_uRowsHandle)};
    }
    // A failed request leaves the registry, as the driver's does.
    auto fail = [&](Error err) -> plat::Result<std::shared_ptr<plat::SqlDriverRows>> {
      corvantasql::unregisterCorvantaRows(*rows);
      return {nullptr, err};
    };
    if (s.pStarted) s.pStarted->open();
    if (s.bThrow) {
      corvantasql::unregisterCorvantaRows(*rows);
      throw std::runtime_error("boom");
    }
    if (s.pRelease) {
      while (!s.pRelease->isOpen() && !ctx.Done()) ctx.wait(std::chrono::milliseconds(5));
      if (ctx.Done()) return fail(m_con->makeDriverErrorCode(ctx.Err(), 530, "The request was cancelled"));
    }
    if (!s.sFail.empty()) return fail(m_con->makeDriverErrorCode(Error(), 3807, "%v", s.sFail));
    rows->m_aSets = std::move(s.aSets);
    rows->m_uActivityCount = s.uActivityCount;
    rows->m_sCloseError = s.sCloseError;
    rows->m_bCloseThrows = s.bCloseThrows;
    rows->m_nFailAtRow = s.nFailAtRow;
    return {rows, Error()};
  }

 private:
  // Shared, as the driver's sessions are: the rows hold it counted.
  std::shared_ptr<corvantasql::corvantaConnection> m_con = std::make_shared<corvantasql::corvantaConnection>();
};

// The test driver, registered under the driver's own name before the
// library's start-up could register the real one.
class TestDriver : public plat::SqlDriver {
 public:
  plat::Result<std::shared_ptr<plat::SqlDriverConn>> Open(std::string_view sText) override {
    auto [params, err] = corvantasql::ParseConParams(sText);
    if (err) return {nullptr, err};
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_lastParams = params;
    }
    if (params.M_sHostName == "refuse") return {nullptr, Error::New("logon refused")};
    return {std::make_shared<TestConn>(std::move(params)), Error()};
  }
};

inline const bool g_bTestDriverRegistered = [] {
  return !plat::RegisterSqlDriver("corvanta", std::make_shared<TestDriver>());
}();

}  // namespace binding_test

namespace binding_test {

using testutil::G;

// The text at the address, freed; "" for null.
inline std::string takeText(char* pc) {
  std::string s = pc ? pc : "";
  goFreePointer(0, pc);
  return s;
}
using testutil::firstLine;

// The bytes at the address, freed; nullopt for null.
inline std::optional<plat::Bytes> takeBytes(void* p, size_t n) {
  if (!p) return std::nullopt;
  const auto* pb = static_cast<const uint8_t*>(p);
  plat::Bytes ab(pb, pb + n);
  goFreePointer(0, p);
  return ab;
}

// The words of a call on a rows handle that the close of its connection
// swept, and of one on a handle never issued or closed by the host.
inline std::string sweptText(unsigned long long uRows, unsigned long long uConn) {
  return plat::Sprintf("%v is a rows handle whose connection was closed (connection handle %v)", uRows, uConn);
}
inline std::string invalidRowsText(unsigned long long uRows) {
  return plat::Sprintf("%v is not a valid rows handle", uRows);
}

struct RowsCreated {
  unsigned long long uRowsHandle = 0;  // 0 when none was stored
  std::string sError;
};

struct Fetched {
  std::optional<plat::Bytes> row;
  std::string sError;
};

class BindingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_bTestDriverRegistered);
    resetScripts();
  }

  static unsigned long long connect(const char* pszParams = R"({"host":"h"})") {
    char* pcError = nullptr;
    unsigned long long uHandle = 0;
    goCreateConnection(0, const_cast<char*>("1.2.3"), const_cast<char*>(pszParams), &pcError, &uHandle);
    EXPECT_EQ(takeText(pcError), "");
    return uHandle;
  }
  static std::string closeConnection(unsigned long long uHandle) {
    char* pcError = nullptr;
    goCloseConnection(0, uHandle, &pcError);
    return takeText(pcError);
  }
  static RowsCreated createRows(unsigned long long uConn, const std::string& sText,
                                const plat::Bytes& abStream = G("5A")) {
    RowsCreated r;
    char* pcError = nullptr;
    goCreateRows(0, uConn, const_cast<char*>(sText.c_str()), abStream.size(),
                 const_cast<uint8_t*>(abStream.data()), &pcError, &r.uRowsHandle);
    r.sError = takeText(pcError);
    return r;
  }
  static Fetched fetch(unsigned long long uRows) {
    Fetched f;
    char* pcError = nullptr;
    int nCount = -1;
    void* p = reinterpret_cast<void*>(1);  // overwritten on every way without error
    goFetchRow(0, uRows, &pcError, &nCount, &p);
    f.sError = takeText(pcError);
    if (f.sError.empty()) f.row = takeBytes(p, size_t(nCount));
    return f;
  }
  static std::string closeRows(unsigned long long uRows) {
    char* pcError = nullptr;
    goCloseRows(0, uRows, &pcError);
    return takeText(pcError);
  }
  static std::string cancel(unsigned long long uConn) {
    char* pcError = nullptr;
    goCancelRequest(0, uConn, &pcError);
    return takeText(pcError);
  }
};

}  // namespace binding_test
