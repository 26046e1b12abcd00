// The driver as the generic SQL layer drives it: the registered driver's
// open, the connection's operations, the statement and the exec result,
// and the rows-handle registry around a request. The request path and the
// session opening are stood in for here (the library's own are seams).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/connection.h"
#include "corvantasql/driver.h"
#include "corvantasql/response_parcels.h"
#include "corvantasql/rows.h"
#include "corvantasql/rows_registry.h"
#include "corvantasql/sql_values.h"
#include "corvantasql/statement.h"
#include "escape_fixture.h"
#include "platform/sql.h"

using namespace corvantasql;
using plat::SqlValue;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// One request as the stand-in request path saw it.
struct SeenRequest {
  std::string sRequestText;
  bool bResultSetExpected = false;
  // The arguments as the request path binds them (toBoundValues).
  std::vector<NamedValue> aBound;
  Error errBound;
  corvantaConnection* pCon = nullptr;
};

// How the stand-in request path answers the next requests.
struct RequestScript {
  uint64_t uRowsHandle = 0;  // registered under this handle when not 0
  uint64_t uActivityCount = 0;
  bool bSendOnly = false;
  bool bFreedSpool = true;  // no cancel needed at close
  uint32_t uRequestNumber = 0;  // 0: the request was never answered
  Error err;                // the request fails with this, after registering
  std::vector<std::string> asColumns;
  std::vector<HostType> atScanTypes;
  std::vector<columnMetadata> aColumns;
  bool bCorvantaValues = false;
  // The response body the rows read, from its first record on.
  std::shared_ptr<const plat::Bytes> pResponse;
};

std::mutex g_mu;
RequestScript g_script;
std::vector<SeenRequest> g_aSeen;
std::vector<std::shared_ptr<CorvantaRows>> g_aMade;

void resetScript(RequestScript script = {}) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_script = std::move(script);
  g_aSeen.clear();
  g_aMade.clear();
}

std::vector<SeenRequest> seen() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_aSeen;
}

std::shared_ptr<CorvantaRows> lastMade() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_aMade.empty() ? nullptr : g_aMade.back();
}

}  // namespace

namespace corvantasql {

// The stand-in request path: makes the rows object, registers it under the
// scripted handle, and fails when the script says so.
plat::Result<std::shared_ptr<CorvantaRows>> newCorvantaRows(std::shared_ptr<corvantaStatement> stmt,
                                                            const plat::Context&,
                                                            std::span<plat::NamedValue> args,
                                                            bool bResultSetExpected) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto [aBound, errBound] = toBoundValues(args);
  g_aSeen.push_back({stmt->m_sRequestText, bResultSetExpected, std::move(aBound), errBound, stmt->m_con});
  auto rows = std::make_shared<CorvantaRows>();
  rows->setStatement(stmt);
  rows->m_uRowsHandle = g_script.uRowsHandle;
  rows->m_uActivityCount = g_script.uActivityCount;
  rows->m_bSendOnly = g_script.bSendOnly;
  rows->m_bFreedSpool = g_script.bFreedSpool;
  rows->m_uRequestNumber = g_script.uRequestNumber;
  rows->m_asColumnNames = g_script.asColumns;
  rows->m_atColumnScanTypes = g_script.atScanTypes;
  rows->m_aColumnMetadata = g_script.aColumns;
  rows->m_bCorvantaValues = g_script.bCorvantaValues;
  if (g_script.pResponse) rows->m_abyCurrentParcelHeader = parcelCursor(g_script.pResponse, *g_script.pResponse);
  if (rows->m_uRowsHandle != 0) registerCorvantaRows(rows);
  g_aMade.push_back(rows);
  return {rows, g_script.err};
}

// The stand-in session opening: a session with a socket, or a logon error
// for the host "refuse".
plat::Result<std::unique_ptr<corvantaConnection>> newCorvantaConnection(const ConParams& params) {
  if (params.M_sHostName == "refuse") return {nullptr, Error::New("logon refused")};
  auto con = std::make_unique<corvantaConnection>();
  con->m_params = params;
  con->m_socket = std::make_unique<escape_test::FakeSocket>("10.0.0.1:5000", "10.0.0.2:1025");
  return {std::move(con), Error()};
}

}  // namespace corvantasql

namespace {

// The message of a driver error, without its prefix and stack.
std::string message(const Error& err) { return escape_test::driverMessage(err); }

// A leased connection of a pool opened for "corvanta".
struct PoolFixture : ::testing::Test {
  void SetUp() override {
    resetScript();
    registerCorvantaDriver();
    auto [db, err] = plat::SqlOpen("corvanta", R"({"host":"gw.example","user":"me"})");
    ASSERT_TRUE(err.ok()) << err.text();
    m_db = db;
    auto [conn, errLease] = m_db->Conn(plat::Background());
    ASSERT_TRUE(errLease.ok()) << errLease.text();
    m_conn = conn;
  }
  void TearDown() override {
    if (m_conn) {
      // Ending a live session is not built yet: let the session be closed.
      (void)m_conn->Raw([](plat::SqlDriverConn& c) {
        static_cast<corvantaConnection&>(c).m_socket.reset();
        return Error();
      });
      EXPECT_TRUE(m_conn->Close().ok());
    }
    if (m_db) {
      EXPECT_TRUE(m_db->Close().ok());
    }
  }

  std::shared_ptr<plat::SqlDB> m_db;
  std::shared_ptr<plat::SqlConn> m_conn;
};

}  // namespace

TEST(CorvantaDriver, IsRegisteredOnceUnderItsName) {
  registerCorvantaDriver();
  registerCorvantaDriver();
  auto driver = plat::SqlDriverByName("corvanta");
  ASSERT_NE(driver, nullptr);
  EXPECT_NE(dynamic_cast<corvantaDriver*>(driver.get()), nullptr);
}

TEST(CorvantaDriver, OpenParsesThenLogsOn) {
  corvantaDriver driver;
  // A parameter error comes back at once, with no TRACE line although the
  // text asks for TRACE logging.
  CaptureStdout();
  auto [con, err] = driver.Open(R"({"log":"1","colour":"red"})");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(con, nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text().find("[Corvanta SQL Driver]"), std::string::npos) << err.text();

  // A logon error comes back unchanged.
  auto [con2, err2] = driver.Open(R"({"host":"refuse"})");
  EXPECT_EQ(con2, nullptr);
  EXPECT_EQ(err2.text(), "logon refused");

  CaptureStdout();
  auto [con3, err3] = driver.Open(R"({"host":"gw.example","log":"1"})");
  std::string s = GetCapturedStdout();
  ASSERT_TRUE(err3.ok()) << err3.text();
  auto& session = static_cast<corvantaConnection&>(*con3);
  EXPECT_EQ(session.m_params.M_sHostName, "gw.example");
  EXPECT_NE(s.find(" > enter Driver.Open\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave Driver.Open " + session.String() + "\n"), std::string::npos) << s;
  session.m_socket.reset();
}

TEST(CorvantaDriver, LeaseFailsWithTheLogonError) {
  registerCorvantaDriver();
  auto [db, err] = plat::SqlOpen("corvanta", R"({"host":"refuse"})");
  ASSERT_TRUE(err.ok());
  auto [conn, errLease] = db->Conn(plat::Background());
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(errLease.text(), "logon refused");
  EXPECT_EQ(db->OpenConnections(), 0);
}

// The binding layer's road: a query with a rows handle through the pool,
// the rows found by their handle, and the close that removes them again.
TEST_F(PoolFixture, QueryThroughThePoolRegistersAndCloseRemoves) {
  RequestScript script;
  script.uRowsHandle = 9001;
  script.uActivityCount = 3;
  resetScript(script);
  plat::SqlValue typed = toSqlValue(HostValue(NewCorvantaValueInteger(7)));
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "{fn corvanta_rows_handle(9001)}SELECT ?, ?",
                                          {typed, SqlValue(std::string("x"))});
  ASSERT_TRUE(err.ok()) << err.text();
  auto aSeen = seen();
  ASSERT_EQ(aSeen.size(), 1u);
  EXPECT_EQ(aSeen[0].sRequestText, "{fn corvanta_rows_handle(9001)}SELECT ?, ?");
  EXPECT_TRUE(aSeen[0].bResultSetExpected);
  ASSERT_TRUE(aSeen[0].errBound.ok());
  ASSERT_EQ(aSeen[0].aBound.size(), 2u);
  EXPECT_EQ(aSeen[0].aBound[0].nOrdinal, 1);
  ASSERT_NE(aSeen[0].aBound[0].value.corvantaValue(), nullptr);  // the typed value arrives as itself
  EXPECT_EQ(aSeen[0].aBound[0].value.corvantaValue()->String(), "7");
  EXPECT_EQ(aSeen[0].aBound[1].nOrdinal, 2);
  EXPECT_EQ(std::get<HostValue>(aSeen[0].aBound[1].value).as<std::string>(), "x");

  std::shared_ptr<CorvantaRows> found = CorvantaRowsFromHandle(0, 9001);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, lastMade());
  EXPECT_EQ(found->ActivityCount(), 3u);
  EXPECT_FALSE(found->IsClosed());

  EXPECT_TRUE(rows->Close().ok());
  EXPECT_TRUE(found->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9001), nullptr);
}

// Two rows of an INTEGER and a VARCHAR column, then the end of the
// statement and of the request.
std::shared_ptr<const plat::Bytes> twoRows() {
  return std::make_shared<const plat::Bytes>(plat::Bytes{
      0x00, 0x0A, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 'o', 'n', 'e',  // 1, "one"
      0x00, 0x0A, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 't', 'w', 'o',  // 2, "two"
      0x00, 0x0B, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x04});
}

std::vector<columnMetadata> integerAndVarchar() {
  std::vector<columnMetadata> a(2);
  a[0].M_uCookedDataType = TYPE_INTEGER;
  a[0].M_uByteCount = 4;
  a[1].M_uCookedDataType = TYPE_VARCHAR;
  a[1].M_uByteCount = 16;
  return a;
}

// Rows the driver reads reach the layer's caller as the layer's values:
// typed values as opaque CorvantaValues, plain ones as integers and texts.
// The driver's end of data is the layer's, which then closes the rows, and
// they leave the registry.
TEST_F(PoolFixture, RowsReachTheCallerThroughTheLayer) {
  for (bool bTyped : {true, false}) {
    RequestScript script;
    script.uRowsHandle = 9010;
    script.asColumns = {"n", "s"};
    script.atScanTypes = bTyped ? std::vector<HostType>{T_CorvantaValue, T_CorvantaValue}
                                : std::vector<HostType>{T_int32, T_string};
    script.aColumns = integerAndVarchar();
    script.bCorvantaValues = bTyped;
    script.pResponse = twoRows();
    resetScript(script);
    auto [rows, err] = m_conn->QueryContext(plat::Background(), "SELECT n, s FROM t");
    ASSERT_TRUE(err.ok()) << err.text();
    auto [aTypes, errTypes] = rows->ColumnTypes();
    ASSERT_TRUE(errTypes.ok());
    ASSERT_EQ(aTypes.size(), 2u);
    EXPECT_EQ(aTypes[0].sName, "n");
    EXPECT_EQ(aTypes[0].scanType, toSqlScanType(bTyped ? T_CorvantaValue : T_int32));
    EXPECT_EQ(aTypes[1].scanType.kind, bTyped ? plat::SqlKind::Opaque : plat::SqlKind::Text);

    std::vector<std::string> asSeen;
    while (rows->Next()) {
      std::vector<SqlValue> row;
      ASSERT_TRUE(rows->Scan(row).ok());
      ASSERT_EQ(row.size(), 2u);
      if (bTyped) {
        const CorvantaValue* pN = row[0].opaque<CorvantaValue>();
        const CorvantaValue* pS = row[1].opaque<CorvantaValue>();
        ASSERT_NE(pN, nullptr);
        ASSERT_NE(pS, nullptr);
        asSeen.push_back(pN->String() + "=" + pS->String());
      } else {
        asSeen.push_back(std::to_string(row[0].as<int32_t>()) + "=" + row[1].as<std::string>());
      }
    }
    EXPECT_EQ(asSeen, (std::vector<std::string>{"1=one", "2=two"})) << bTyped;
    EXPECT_TRUE(rows->Err().ok()) << rows->Err().text();
    EXPECT_TRUE(rows->IsClosed());
    EXPECT_TRUE(lastMade()->IsClosed());
    EXPECT_EQ(CorvantaRowsFromHandle(0, 9010), nullptr);
  }
}

TEST_F(PoolFixture, ABatchTravelsAsOneArgument) {
  HostRows aRows = {{HostValue(int32_t(1)), HostValue(std::string("a"))},
                    {HostValue(int32_t(2)), HostValue(std::string("b"))}};
  const HostValue* pSecondRow = aRows[1].data();
  // Moved in as a vector (a braced list would copy its elements), the
  // batch reaches the request path without a copy.
  std::vector<plat::SqlArg> aArgs;
  aArgs.emplace_back(batchArgument(std::move(aRows)));
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "INSERT INTO t VALUES (?, ?)", std::move(aArgs));
  ASSERT_TRUE(err.ok()) << err.text();
  std::lock_guard<std::mutex> lk(g_mu);  // look at the very rows the stand-in holds
  ASSERT_EQ(g_aSeen.size(), 1u);
  ASSERT_EQ(g_aSeen[0].aBound.size(), 1u);
  ASSERT_TRUE(g_aSeen[0].aBound[0].value.is<BoundBatch>());
  const HostRows& bound = std::get<BoundBatch>(g_aSeen[0].aBound[0].value).aRows;
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1].data(), pSecondRow);
  EXPECT_EQ(bound[1][0].as<int32_t>(), 2);
  EXPECT_EQ(bound[1][1].as<std::string>(), "b");
}

TEST_F(PoolFixture, CancellingTheContextClosesTheDriversRows) {
  RequestScript script;
  script.uRowsHandle = 9002;
  resetScript(script);
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto [rows, err] = m_conn->QueryContext(ctx, "SELECT 1");
  ASSERT_TRUE(err.ok());
  auto found = CorvantaRowsFromHandle(0, 9002);
  ASSERT_NE(found, nullptr);
  cancel();
  EXPECT_TRUE(found->IsClosed());  // what the binding layer's fetch asks first
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9002), nullptr);
  EXPECT_TRUE(rows->ColumnTypes().err.sameAs(plat::ErrRowsClosed()));
}

// The binding layer asks IsClosed of the driver's rows without the
// connection's lock, while a cancel on another thread closes them
// (ThreadSanitizer watches this).
TEST_F(PoolFixture, ClosedCheckIsSafeWhileACancelClosesTheRows) {
  for (uint64_t i = 0; i < 40; ++i) {
    RequestScript script;
    script.uRowsHandle = 9100 + i;
    script.bFreedSpool = (i % 2) == 0;
    resetScript(script);
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    auto [rows, err] = m_conn->QueryContext(ctx, "SELECT 1");
    ASSERT_TRUE(err.ok());
    auto found = CorvantaRowsFromHandle(0, 9100 + i);
    ASSERT_NE(found, nullptr);
    std::thread canceller([c = cancel] { c(); });
    if (i % 3 == 0) found->AvoidFreeingSpool();
    while (!found->IsClosed()) std::this_thread::yield();
    canceller.join();
    EXPECT_TRUE(found->m_bFreedSpool);
    EXPECT_EQ(CorvantaRowsFromHandle(0, 9100 + i), nullptr);
  }
}

// A failed request is dropped by the layer; its registry entry must go too.
TEST_F(PoolFixture, AFailedRequestLeavesNoRegistryEntry) {
  RequestScript script;
  script.uRowsHandle = 9003;
  script.err = Error::New("database said no");
  resetScript(script);
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "SELECT 1");
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(err.text(), "database said no");
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9003), nullptr);

  script = RequestScript();
  script.uRowsHandle = 9004;
  script.err = Error::New("update failed");
  resetScript(script);
  auto [res, errExec] = m_conn->ExecContext(plat::Background(), "UPDATE t SET a = 1");
  EXPECT_EQ(errExec.text(), "update failed");
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9004), nullptr);
}

TEST_F(PoolFixture, ExecReportsTheActivityCountAndEndsTheRequest) {
  RequestScript script;
  script.uRowsHandle = 9005;
  script.uActivityCount = 12;
  resetScript(script);
  auto [res, err] = m_conn->ExecContext(plat::Background(), "UPDATE t SET a = 1");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(res.RowsAffected().value, 12);
  EXPECT_FALSE(seen().at(0).bResultSetExpected);
  EXPECT_TRUE(lastMade()->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9005), nullptr);

  script = RequestScript();
  script.uActivityCount = 0;
  resetScript(script);
  auto [res0, err0] = m_conn->ExecContext(plat::Background(), "DELETE FROM t WHERE 1 = 0");
  ASSERT_TRUE(err0.ok());
  EXPECT_EQ(res0.RowsAffected().value, 0);
}

TEST_F(PoolFixture, PingRunsTheSessionCommand) {
  EXPECT_TRUE(m_conn->PingContext(plat::Background()).ok());
  auto aSeen = seen();
  ASSERT_EQ(aSeen.size(), 1u);
  EXPECT_EQ(aSeen[0].sRequestText, "{fn corvanta_bypass_tx_commands}--ping");
  EXPECT_FALSE(aSeen[0].bResultSetExpected);
  EXPECT_TRUE(aSeen[0].aBound.empty());
  EXPECT_TRUE(lastMade()->IsClosed());
}

// The facade itself, on a connection of its own.
struct Facade : ::testing::Test {
  void SetUp() override {
    resetScript();
    con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  }
  corvantaConnection con;
};

TEST_F(Facade, StatementAnswers) {
  auto stmt = newCorvantaStatement(&con, plat::Background(), "SELECT 1");
  EXPECT_EQ(stmt->m_con, &con);
  EXPECT_EQ(stmt->m_sRequestText, "SELECT 1");
  EXPECT_EQ(stmt->NumInput(), -1);
  EXPECT_TRUE(stmt->Close().ok());
  EXPECT_TRUE(seen().empty());  // closing sends nothing
  EXPECT_EQ(message(stmt->Query({})), "Deprecated method driver.Stmt.Query");
  EXPECT_EQ(stmt->String(), con.String() + plat::Sprintf(" stmt=%p sql=SELECT 1", static_cast<const void*>(stmt.get())));
}

TEST_F(Facade, SendOnlyExecLeavesItsRowsOpen) {
  RequestScript script;
  script.uRowsHandle = 9006;
  script.bSendOnly = true;
  resetScript(script);
  auto stmt = newCorvantaStatement(&con, plat::Background(), "{fn corvanta_provide(request_scope_send_only)}INSERT");
  auto [res, err] = newCorvantaResult(stmt, plat::Background(), {});
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(res->m_rows, nullptr);
  EXPECT_FALSE(res->m_rows->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9006), res->m_rows);
  res->m_rows->AvoidFreeingSpool();
  EXPECT_TRUE(res->m_rows->Close().ok());
}

TEST_F(Facade, ExecResultKeepsTheRowsOfAFailedRequestAndTheCloseError) {
  RequestScript script;
  script.err = Error::New("failed");
  resetScript(script);
  auto stmt = newCorvantaStatement(&con, plat::Background(), "UPDATE");
  auto [res, err] = newCorvantaResult(stmt, plat::Background(), {});
  EXPECT_EQ(err.text(), "failed");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->m_rows, lastMade());
  EXPECT_FALSE(res->m_rows->IsClosed());

  // The close that ends a finished exec reports its error (the cancel
  // cannot be written).
  script = RequestScript();
  script.bFreedSpool = false;
  script.uRequestNumber = 12;
  resetScript(script);
  auto [res2, err2] = newCorvantaResult(stmt, plat::Background(), {});
  EXPECT_FALSE(err2.ok());
  EXPECT_TRUE(res2->m_rows->IsClosed());
  EXPECT_EQ(res2->String(), res2->m_rows->String() + plat::Sprintf(" res=%p", static_cast<const void*>(res2.get())));
}

TEST_F(Facade, StatementTraceLinesFollowTheConnection) {
  con.m_params.M_uLog = 1;
  auto stmt = newCorvantaStatement(&con, plat::Background(), "SELECT ?");
  std::vector<plat::NamedValue> aArgs = {{"", 1, SqlValue(int64_t(5))}};
  CaptureStdout();
  (void)stmt->QueryContext(plat::Background(), aArgs);
  std::string s = GetCapturedStdout();
  EXPECT_NE(s.find(" > enter Stmt.QueryContext " + stmt->String() + " bind=[{ 1 5}]\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave Stmt.QueryContext " + stmt->String() + "\n"), std::string::npos) << s;
  con.m_params.M_uLog = 0;
  CaptureStdout();
  (void)stmt->QueryContext(plat::Background(), aArgs);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Facade, ClosedConnectionRefusesEveryOperation) {
  con.m_socket.reset();
  plat::NamedValue nv{"", 1, SqlValue()};
  const std::vector<Error> aErrs = {
      con.Prepare("SELECT 1").err,
      con.PrepareContext(plat::Background(), "SELECT 1").err,
      con.QueryContext(plat::Background(), "SELECT 1", {}).err,
      con.ExecContext(plat::Background(), "SELECT 1", {}).err,
      con.CheckNamedValue(nv),
      con.Ping(plat::Background()),
  };
  for (const Error& err : aErrs) EXPECT_EQ(message(err), "Connection is closed");
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(message(con.Query("SELECT 1", {})), "Deprecated method driver.Queryer.Query");
  EXPECT_TRUE(con.Close().ok());  // a second close of a closed session
}

TEST_F(Facade, OpenConnectionAcceptsEveryValueUnchanged) {
  EXPECT_EQ(message(con.Query("SELECT 1", {})), "Deprecated method driver.Queryer.Query");
  con.m_params.M_uLog = 2;
  std::vector<plat::NamedValue> aValues = {
      {"", 1, toSqlValue(HostValue(NewCorvantaValueInteger(1)))},
      {"", 2, batchArgument(HostRows{{HostValue()}})},
      {"", 3, SqlValue()},
  };
  CaptureStdout();
  for (auto& nv : aValues) {
    plat::SqlValue before = nv.value;
    EXPECT_TRUE(con.CheckNamedValue(nv).ok());
    EXPECT_EQ(nv.value, before);
  }
  std::string s = GetCapturedStdout();
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=1 TypeOf=CorvantaValue\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=2 TypeOf=rows\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=3 TypeOf=null\n"), std::string::npos) << s;
  con.m_socket.reset();
}

TEST_F(Facade, PreparedStatementRunsTheRequest) {
  auto [stmt, err] = con.PrepareContext(plat::Background(), "SELECT 2");
  ASSERT_TRUE(err.ok());
  auto [rows, errQ] = stmt->QueryContext(plat::Background(), {});
  ASSERT_TRUE(errQ.ok());
  EXPECT_EQ(seen().at(0).sRequestText, "SELECT 2");
  EXPECT_EQ(seen().at(0).pCon, &con);
  con.m_socket.reset();
}

// Whether another result set follows, from what the response processing
// left in the record.
TEST_F(Facade, AnotherResultSetFollowsUnlessTheResponseSaysOtherwise) {
  auto stmt = newCorvantaStatement(&con, plat::Background(), "SELECT 1; SELECT 2");
  auto cursorAt = [](uint8_t uFlavor) {
    auto pMessage = std::make_shared<const plat::Bytes>(plat::Bytes{0x00, uFlavor, 0x00, 0x04});
    return parcelCursor(pMessage, plat::ByteView(*pMessage));
  };
  struct Case {
    const char* pszWhat;
    bool bNoExecute;
    int nFakeState;
    uint16_t uWarningCode;
    int nCursorFlavor;  // -1: no response held
    bool bExpected;
  };
  const Case aCases[] = {
      {"another statement follows", false, 0, 0, 11, true},
      {"the response ended", false, 0, 0, 12, false},
      {"no response held", false, 0, 0, -1, false},
      {"no data follows (3514)", false, 0, 3514, 11, false},
      {"no data follows (3747)", false, 0, 3747, 11, false},
      {"a fake result set is shown", false, 1, 0, 12, true},
      {"a native-SQL answer", true, 1, 0, 11, false},
  };
  for (const Case& c : aCases) {
    CorvantaRows rows;
    rows.setStatement(stmt);
    rows.m_bNoExecute = c.bNoExecute;
    rows.m_nFakeState = c.nFakeState;
    rows.m_uWarningCode = c.uWarningCode;
    if (c.nCursorFlavor >= 0) rows.m_abyCurrentParcelHeader = cursorAt(uint8_t(c.nCursorFlavor));
    EXPECT_EQ(rows.HasNextResultSet(), c.bExpected) << c.pszWhat;
  }
  con.m_socket.reset();
}

// The move to the next result set reads the next statement's bundle from
// the response held.
TEST_F(Facade, TheMoveToTheNextResultSetReadsTheResponse) {
  CorvantaRows rows;
  rows.setStatement(newCorvantaStatement(&con, plat::Background(), "SELECT 1; SELECT 2"));
  EXPECT_TRUE(rows.NextResultSet().is(plat::ErrEndOfData()));  // no response held
  // The end of statement 1, statement 2 (activity count 0, no columns),
  // the end of the request.
  auto pMessage = std::make_shared<const plat::Bytes>(plat::Bytes{
      0x00, 0x0B, 0x00, 0x04,                                                                  //
      0x00, 0x08, 0x00, 0x12, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00,  //
      0x00, 0x0B, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x04});
  rows.m_abyCurrentParcelHeader = parcelCursor(pMessage, plat::ByteView(*pMessage));
  EXPECT_TRUE(rows.NextResultSet().ok());
  EXPECT_EQ(rows.m_uStatementNumber, 2u);
  // Its end: the rows end, and with them the response.
  std::vector<plat::SqlValue> aRow;
  EXPECT_TRUE(rows.Next(aRow).is(plat::ErrEndOfData()));
  EXPECT_FALSE(rows.HasNextResultSet());
  con.m_socket.reset();
}
