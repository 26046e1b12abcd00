// The driver as the generic SQL layer drives it: the registered driver's
// open, the connection's operations, the statement and the exec result,
// and the rows-handle registry around a request. Requests run through the
// library's request path against a socket whose peer is a script; the
// session opening is stood in for here (it gives such a socket).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/wire/response_parcels.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/statement.h"
#include "escape_fixture.h"
#include "platform/sql.h"
#include "request_replies.h"
#include "scripted_peer.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using namespace request_replies;
using plat::SqlValue;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The peer of the sessions the stand-in opening gives: it answers each
// message with the next reply queued.
scripted_peer::PeerScript g_peer;

void resetPeer() { g_peer = scripted_peer::PeerScript(); }

}  // namespace

namespace corvantasql {

// The stand-in session opening: a session whose socket's peer is the
// script, or a logon error for the host "refuse".
plat::Result<std::shared_ptr<corvantaConnection>> newCorvantaConnection(
    const ConParams& params, sessionCommandRunner, std::span<const std::shared_ptr<exchangeBreaker>>) {
  if (params.M_sHostName == "refuse") return {nullptr, Error::New("logon refused")};
  auto con = std::make_shared<corvantaConnection>();
  con->m_params = params;
  con->m_socket = scripted_peer::connTo(g_peer);
  return {std::move(con), Error()};
}

}  // namespace corvantasql

namespace {

// The message of a driver error, without its prefix and stack.
std::string message(const Error& err) { return escape_test::driverMessage(err); }

// A leased connection of a pool opened for "corvanta".
struct PoolFixture : ::testing::Test {
  void SetUp() override {
    resetPeer();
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
      // Ending a live session is not wanted here: let the session be closed.
      (void)m_conn->Raw([](plat::SqlDriverConn& c) {
        static_cast<corvantaDriverConnection&>(c).session().m_socket.reset();
        return Error();
      });
      EXPECT_TRUE(m_conn->Close(kOwnClose).ok());
    }
    if (m_db) {
      EXPECT_TRUE(m_db->Close(kOwnClose).ok());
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
  auto& session = static_cast<corvantaDriverConnection&>(*con3).session();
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
  g_peer.reply(startReply({success(1, 3, 1), endStatement(1), kEndRequest}));
  plat::SqlValue typed = toSqlValue(HostValue(NewCorvantaValueInteger(7)));
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "{fn corvanta_rows_handle(9001)}SELECT ?, ?",
                                          {typed, SqlValue(std::string("x"))});
  ASSERT_TRUE(err.ok()) << err.text();
  // One Start message: the translated text and one row holding the typed
  // value as it is and the text (no NULL bits set).
  ASSERT_EQ(g_peer.aWrites.size(), 1u);
  EXPECT_EQ(requestText(g_peer.aWrites[0]), "SELECT ?, ?");
  EXPECT_EQ(dataRows(g_peer.aWrites[0]), (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 'x'}}));

  std::shared_ptr<CorvantaRows> found = CorvantaRowsFromHandle(0, 9001);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ActivityCount(), 3u);
  EXPECT_FALSE(found->IsClosed());

  EXPECT_TRUE(rows->Close(kOwnClose).ok());
  EXPECT_TRUE(found->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9001), nullptr);
  EXPECT_EQ(g_peer.aWrites.size(), 1u);  // the response had ended: no cancel
}

// The driver's rows hold their session counted: they still read it after
// the lease and the pool have closed it (a rows call that waited for its
// turn meanwhile does), and the session goes with the last of them.
TEST_F(PoolFixture, RowsReadTheirSessionAfterItsConnectionClosed) {
  g_peer.reply(startReply({success(1, 3, 1), endStatement(1), kEndRequest}));
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "{fn corvanta_rows_handle(9030)}SELECT 1");
  ASSERT_TRUE(err.ok()) << err.text();
  std::shared_ptr<CorvantaRows> found = CorvantaRowsFromHandle(0, 9030);
  ASSERT_NE(found, nullptr);
  const std::weak_ptr<corvantaConnection> session = found->m_con;
  ASSERT_FALSE(session.expired());
  const std::string sSession = found->con().String();

  (void)m_conn->Raw([](plat::SqlDriverConn& c) {
    static_cast<corvantaDriverConnection&>(c).session().m_socket.reset();
    return Error();
  });
  EXPECT_TRUE(m_conn->Close(kOwnClose).ok());
  m_conn.reset();
  EXPECT_TRUE(m_db->Close(kOwnClose).ok());
  m_db.reset();

  // The lease's close closed the rows; the session is closed but still
  // theirs to read.
  EXPECT_TRUE(found->IsClosed());
  EXPECT_EQ(found->ActivityCount(), 3u);
  EXPECT_EQ(found->con().String(), sSession);
  EXPECT_FALSE(session.expired());
  rows.reset();
  found.reset();
  EXPECT_TRUE(session.expired());
}

// Two rows of an INTEGER and a VARCHAR column, then the end of the
// statement and of the request.
Bytes twoRows() {
  return startReply({success(1, 2, 1, 0, {}, 2), dataInfo({{497, 4}, {449, 16}}),
                     record({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 'o', 'n', 'e'}),
                     record({0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 't', 'w', 'o'}), endStatement(1),
                     kEndRequest});
}

// Rows the driver reads reach the layer's caller as the layer's values:
// typed values as opaque CorvantaValues, plain ones as integers and texts.
// The driver's end of data is the layer's, which then closes the rows, and
// they leave the registry.
TEST_F(PoolFixture, RowsReachTheCallerThroughTheLayer) {
  for (bool bTyped : {true, false}) {
    g_peer.reply(twoRows());
    const std::string sQuery =
        std::string("{fn corvanta_rows_handle(9010)}") + (bTyped ? "{fn corvanta_values_on}" : "") + "SELECT n, s FROM t";
    auto [rows, err] = m_conn->QueryContext(plat::Background(), sQuery);
    ASSERT_TRUE(err.ok()) << err.text();
    auto [aTypes, errTypes] = rows->ColumnTypes();
    ASSERT_TRUE(errTypes.ok());
    ASSERT_EQ(aTypes.size(), 2u);
    EXPECT_EQ(aTypes[0].scanType, toSqlScanType(bTyped ? T_CorvantaValue : T_int32));
    EXPECT_EQ(aTypes[1].scanType.kind, bTyped ? plat::SqlKind::Opaque : plat::SqlKind::Text);
    std::shared_ptr<CorvantaRows> found = CorvantaRowsFromHandle(0, 9010);
    ASSERT_NE(found, nullptr);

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
    EXPECT_TRUE(found->IsClosed());
    EXPECT_EQ(CorvantaRowsFromHandle(0, 9010), nullptr);
  }
}

// A batch travels as one argument and goes out as one row parcel a row.
TEST_F(PoolFixture, ABatchTravelsAsOneArgument) {
  g_peer.reply(done(2, 2));
  HostRows aRows = {{HostValue(int32_t(1)), HostValue(std::string("a"))},
                    {HostValue(int32_t(2)), HostValue(std::string("b"))}};
  std::vector<plat::SqlArg> aArgs;
  aArgs.emplace_back(batchArgument(std::move(aRows)));
  auto [res, err] = m_conn->ExecContext(plat::Background(), "INSERT INTO t VALUES (?, ?)", std::move(aArgs));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(res.RowsAffected().value, 2);
  ASSERT_EQ(g_peer.aWrites.size(), 1u);
  EXPECT_EQ(requestText(g_peer.aWrites[0]), "INSERT INTO t VALUES (?, ?)");
  EXPECT_EQ(dataRows(g_peer.aWrites[0]), (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'a'},
                                                             {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'b'}}));
}

// A response the database still holds: the statement's end, but not the
// request's.
Bytes heldResponse(uint32_t uRequest) { return startReply({success(1, 1, 1), endStatement(1)}, false, uRequest); }
// The reply to a cancel.
Bytes cancelReply() { return wire_bytes::replyMessage(6, {success(1, 0, 28), kEndRequest}); }

TEST_F(PoolFixture, CancellingTheContextClosesTheDriversRows) {
  g_peer.reply(heldResponse(41));
  g_peer.reply(cancelReply());
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  auto [rows, err] = m_conn->QueryContext(ctx, "{fn corvanta_rows_handle(9002)}SELECT 1");
  ASSERT_TRUE(err.ok()) << err.text();
  auto found = CorvantaRowsFromHandle(0, 9002);
  ASSERT_NE(found, nullptr);
  cancel();
  EXPECT_TRUE(found->IsClosed());  // what the binding layer's fetch asks first
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9002), nullptr);
  EXPECT_TRUE(rows->ColumnTypes().err.sameAs(plat::ErrRowsClosed()));
  // The close sent the cancel of the request the database held.
  ASSERT_EQ(g_peer.aWrites.size(), 2u);
  EXPECT_EQ(kindOf(g_peer.aWrites[1]), 6);
}

// The binding layer asks IsClosed of the driver's rows without the
// connection's lock, while a cancel on another thread closes them
// (ThreadSanitizer watches this).
TEST_F(PoolFixture, ClosedCheckIsSafeWhileACancelClosesTheRows) {
  for (uint64_t i = 0; i < 40; ++i) {
    const bool bHeld = (i % 2) != 0;
    g_peer.reply(bHeld ? heldResponse(50) : done(0, 1));
    if (bHeld) g_peer.reply(cancelReply());
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    auto [rows, err] = m_conn->QueryContext(ctx, plat::Sprintf("{fn corvanta_rows_handle(%v)}SELECT 1", 9100 + i));
    ASSERT_TRUE(err.ok()) << err.text();
    auto found = CorvantaRowsFromHandle(0, 9100 + i);
    ASSERT_NE(found, nullptr);
    std::thread canceller([c = cancel] { c(); });
    if (i % 3 == 0) found->AvoidFreeingSpool();
    while (!found->IsClosed()) std::this_thread::yield();
    canceller.join();
    EXPECT_TRUE(found->m_bFreedSpool);
    EXPECT_EQ(CorvantaRowsFromHandle(0, 9100 + i), nullptr);
    g_peer.aReplies.clear();  // a cancel avoided leaves its reply unread
  }
}

// A failed request is dropped by the layer; its registry entry must go too.
TEST_F(PoolFixture, AFailedRequestLeavesNoRegistryEntry) {
  g_peer.reply(startReply({failure(1, 3807, "Object 't' does not exist."), kEndRequest}));
  auto [rows, err] = m_conn->QueryContext(plat::Background(), "{fn corvanta_rows_handle(9003)}SELECT 1 FROM t");
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(err.code(), 3807);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9003), nullptr);

  g_peer.reply(startReply({failure(1, 3807, "Object 't' does not exist."), kEndRequest}));
  auto [res, errExec] = m_conn->ExecContext(plat::Background(), "{fn corvanta_rows_handle(9004)}UPDATE t SET a = 1");
  EXPECT_EQ(errExec.code(), 3807);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9004), nullptr);
  EXPECT_EQ(registeredRowsCount(), 0u);
}

TEST_F(PoolFixture, ExecReportsTheActivityCountAndEndsTheRequest) {
  g_peer.reply(done(12, 13));
  auto [res, err] = m_conn->ExecContext(plat::Background(), "{fn corvanta_rows_handle(9005)}UPDATE t SET a = 1");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(res.RowsAffected().value, 12);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9005), nullptr);

  g_peer.reply(done(0, 14));
  auto [res0, err0] = m_conn->ExecContext(plat::Background(), "DELETE FROM t WHERE 1 = 0");
  ASSERT_TRUE(err0.ok());
  EXPECT_EQ(res0.RowsAffected().value, 0);
  // Neither response was held: two Start messages, no cancel.
  EXPECT_EQ(startTexts(g_peer.aWrites), (std::vector<std::string>{"UPDATE t SET a = 1", "DELETE FROM t WHERE 1 = 0"}));
  EXPECT_EQ(g_peer.aWrites.size(), 2u);
}

TEST_F(PoolFixture, PingRunsTheSessionCommand) {
  g_peer.reply(done(0, 29));
  EXPECT_TRUE(m_conn->PingContext(plat::Background()).ok());
  EXPECT_EQ(startTexts(g_peer.aWrites), (std::vector<std::string>{"--ping"}));
  EXPECT_EQ(dataRows(g_peer.aWrites[0]).size(), 0u);
}

// The facade itself, on a connection of its own.
struct Facade : ::testing::Test {
  void SetUp() override { con.m_socket = scripted_peer::connTo(peer); }
  scripted_peer::PeerScript peer;
  // Counted, as every session that rows hold is.
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();
  corvantaConnection& con = *pCon;
  // The generic SQL layer's face of the session.
  corvantaDriverConnection driverConn{pCon};
};

TEST_F(Facade, StatementAnswers) {
  auto stmt = newCorvantaStatement(pCon, plat::Background(), "SELECT 1");
  EXPECT_EQ(stmt->m_con, pCon);
  EXPECT_EQ(stmt->m_sRequestText, "SELECT 1");
  EXPECT_EQ(stmt->NumInput(), -1);
  EXPECT_TRUE(stmt->Close().ok());
  EXPECT_TRUE(peer.aWrites.empty());  // closing sends nothing
  EXPECT_EQ(message(stmt->Query({})), "Deprecated method driver.Stmt.Query");
  EXPECT_EQ(stmt->String(), con.String() + plat::Sprintf(" stmt=%p sql=SELECT 1", static_cast<const void*>(stmt.get())));
}

// The rows of a request hold its session and its text, and keep the
// statement alive: the statement's part of their text is the statement's
// own.
TEST_F(Facade, RowsHoldTheirSessionAndTextAndKeepTheStatement) {
  auto stmt = newCorvantaStatement(pCon, plat::Background(), "SELECT 1");
  CorvantaRows rows;
  setRowsStatement(rows, stmt);
  EXPECT_EQ(rows.m_con, pCon);
  EXPECT_EQ(rows.m_sRequestText, "SELECT 1");
  EXPECT_EQ(rows.m_stmtKeepAlive, stmt);
  EXPECT_EQ(rows.String().rfind(stmt->String() + " rows=", 0), 0u) << rows.String();
  con.m_socket.reset();
}

TEST_F(Facade, SendOnlyExecLeavesItsRowsOpen) {
  auto stmt = newCorvantaStatement(
      pCon, plat::Background(), "{fn corvanta_rows_handle(9006)}{fn corvanta_provide(request_scope_send_only)}INSERT");
  auto [res, err] = newCorvantaResult(stmt, plat::Background(), {});
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(res->m_rows, nullptr);
  EXPECT_FALSE(res->m_rows->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 9006), res->m_rows);
  EXPECT_EQ(startTexts(peer.aWrites), (std::vector<std::string>{"INSERT"}));
  // A receive-only request reads that response; the same request without
  // either key reads its own response and closes its rows before the exec
  // returns.
  peer.queue(done(1, 1));
  auto stmtRead =
      newCorvantaStatement(pCon, plat::Background(), "{fn corvanta_provide(request_scope_receive_only)}INSERT");
  auto [resRead, errRead] = newCorvantaResult(stmtRead, plat::Background(), {});
  ASSERT_TRUE(errRead.ok()) << errRead.text();
  EXPECT_EQ(startTexts(peer.aWrites), (std::vector<std::string>{"INSERT"}));
  peer.reply(done(1, 2));
  auto stmt2 = newCorvantaStatement(pCon, plat::Background(), "INSERT");
  auto [res2, err2] = newCorvantaResult(stmt2, plat::Background(), {});
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_TRUE(res2->m_rows->IsClosed());
  res->m_rows->AvoidFreeingSpool();
  EXPECT_TRUE(res->m_rows->Close(kOwnClose).ok());
}

TEST_F(Facade, ExecResultKeepsTheRowsOfAFailedRequestAndTheCloseError) {
  peer.reply(startReply({failure(1, 3807, "gone"), kEndRequest}));
  auto stmt = newCorvantaStatement(pCon, plat::Background(), "UPDATE");
  auto [res, err] = newCorvantaResult(stmt, plat::Background(), {});
  EXPECT_EQ(err.code(), 3807);
  ASSERT_NE(res, nullptr);
  ASSERT_NE(res->m_rows, nullptr);
  EXPECT_FALSE(res->m_rows->IsClosed());

  // The close that ends a finished exec reports its error: the database
  // holds the response, and the reply to the cancel never comes.
  peer.reply(heldResponse(12));
  auto [res2, err2] = newCorvantaResult(stmt, plat::Background(), {});
  EXPECT_FALSE(err2.ok());
  EXPECT_TRUE(res2->m_rows->IsClosed());
  ASSERT_EQ(peer.aWrites.size(), 3u);
  EXPECT_EQ(kindOf(peer.aWrites[2]), 6);
  EXPECT_EQ(res2->String(), res2->m_rows->String() + plat::Sprintf(" res=%p", static_cast<const void*>(res2.get())));
}

TEST_F(Facade, StatementTraceLinesFollowTheConnection) {
  con.m_params.M_uLog = 1;
  auto stmt = newCorvantaStatement(pCon, plat::Background(), "SELECT ?");
  std::vector<plat::NamedValue> aArgs = {{"", 1, SqlValue(int64_t(5))}};
  peer.reply(done(0, 1));
  CaptureStdout();
  (void)stmt->QueryContext(plat::Background(), aArgs);
  std::string s = GetCapturedStdout();
  EXPECT_NE(s.find(" > enter Stmt.QueryContext " + stmt->String() + " bind=[{ 1 5}]\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" > enter newCorvantaRows " + stmt->String() + " bind=[{ 1 5}]\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave newCorvantaRows " + stmt->String() + " rows="), std::string::npos) << s;
  EXPECT_NE(s.find(" < leave Stmt.QueryContext " + stmt->String() + "\n"), std::string::npos) << s;
  con.m_params.M_uLog = 0;
  peer.reply(done(0, 1));
  CaptureStdout();
  (void)stmt->QueryContext(plat::Background(), aArgs);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Facade, ClosedConnectionRefusesEveryOperation) {
  con.m_socket.reset();
  plat::NamedValue nv{"", 1, SqlValue()};
  const std::vector<Error> aErrs = {
      driverConn.Prepare("SELECT 1").err,
      driverConn.PrepareContext(plat::Background(), "SELECT 1").err,
      driverConn.QueryContext(plat::Background(), "SELECT 1", {}).err,
      driverConn.ExecContext(plat::Background(), "SELECT 1", {}).err,
      driverConn.CheckNamedValue(nv),
      driverConn.Ping(plat::Background()),
  };
  for (const Error& err : aErrs) EXPECT_EQ(message(err), "Connection is closed");
  EXPECT_TRUE(peer.aWrites.empty());
  EXPECT_EQ(message(driverConn.Query("SELECT 1", {})), "Deprecated method driver.Queryer.Query");
  EXPECT_TRUE(driverConn.Close(kOwnClose).ok());  // a second close of a closed session
}

TEST_F(Facade, ConnectionTraceLinesNameTheOperationsOwnLine) {
  // Every line carries the file and line of the operation that wrote it:
  // two operations' lines never share a place.
  con.m_socket.reset();
  con.m_params.M_uLog = 1;
  CaptureStdout();
  (void)driverConn.Prepare("SELECT 1");
  (void)driverConn.Ping(plat::Background());
  const std::string s = GetCapturedStdout();
  con.m_params.M_uLog = 0;
  const auto placeOf = [&](const std::string& sText) {
    const size_t nText = s.find(" " + sText + " ");
    if (nText == std::string::npos) return std::string();
    const size_t nPlace = s.rfind(' ', nText - 1);
    return s.substr(nPlace + 1, nText - nPlace - 1);
  };
  const std::string sPrepare = placeOf("> enter Conn.Prepare");
  const std::string sPing = placeOf("> enter Pinger.Ping");
  EXPECT_EQ(sPrepare.rfind("driver_connection.cpp:", 0), 0u) << s;
  EXPECT_EQ(sPing.rfind("driver_connection.cpp:", 0), 0u) << s;
  EXPECT_NE(sPrepare, sPing) << s;
  EXPECT_EQ(placeOf("< leave Conn.Prepare"), sPrepare) << s;
}

TEST_F(Facade, OpenConnectionAcceptsEveryValueUnchanged) {
  EXPECT_EQ(message(driverConn.Query("SELECT 1", {})), "Deprecated method driver.Queryer.Query");
  con.m_params.M_uLog = 2;
  std::vector<plat::NamedValue> aValues = {
      {"", 1, toSqlValue(HostValue(NewCorvantaValueInteger(1)))},
      {"", 2, batchArgument(HostRows{{HostValue()}})},
      {"", 3, SqlValue()},
  };
  CaptureStdout();
  for (auto& nv : aValues) {
    plat::SqlValue before = nv.value;
    EXPECT_TRUE(driverConn.CheckNamedValue(nv).ok());
    EXPECT_EQ(nv.value, before);
  }
  std::string s = GetCapturedStdout();
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=1 TypeOf=CorvantaValue\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=2 TypeOf=rows\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CheckNamedValue: Ordinal=3 TypeOf=null\n"), std::string::npos) << s;
  con.m_socket.reset();
}

TEST_F(Facade, PreparedStatementRunsTheRequest) {
  auto [stmt, err] = driverConn.PrepareContext(plat::Background(), "SELECT 2");
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(peer.aWrites.empty());  // preparing sends nothing
  peer.reply(done(1, 1));
  auto [rows, errQ] = stmt->QueryContext(plat::Background(), {});
  ASSERT_TRUE(errQ.ok()) << errQ.text();
  EXPECT_EQ(startTexts(peer.aWrites), (std::vector<std::string>{"SELECT 2"}));
  con.m_socket.reset();
}

// Whether another result set follows, from what the response processing
// left in the record.
TEST_F(Facade, AnotherResultSetFollowsUnlessTheResponseSaysOtherwise) {
  auto stmt = newCorvantaStatement(pCon, plat::Background(), "SELECT 1; SELECT 2");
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
    setRowsStatement(rows, stmt);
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
  setRowsStatement(rows, newCorvantaStatement(pCon, plat::Background(), "SELECT 1; SELECT 2"));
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
