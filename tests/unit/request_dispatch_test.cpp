// The request path behind newCorvantaRows, against a socket whose peer is a
// script: the transaction commands around a request in ANSI and KOVA
// modes, the rows-handle registry, the clean-up of a failed request, the
// cutting of a batch into segments with the errors of failed segments, the
// bulk jobs and the CSV importer through their seams, and the end of the
// result sets of a batch response that carries statement errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/request/request_dispatch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/session/version.h"
#include "marvek/value_stream.h"
#include "request_replies.h"
#include "scripted_peer.h"
#include "value_test_util.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using namespace request_replies;

// Memory that runs out on cue: while g_nFailAt is not 0, the g_nFailAt-th
// allocation of exactly kBlockBytes (the size of a block of row bodies of a
// batch composed in one go) fails.
// Besides, while g_nAnyFailAt is not 0, the g_nAnyFailAt-th allocation of
// any size counted from its arming fails.
namespace {
constexpr size_t kBlockBytes = size_t(64) << 10;
std::atomic<size_t> g_nFailAt{0};
std::atomic<size_t> g_nBlockSized{0};
std::atomic<size_t> g_nAnyFailAt{0};
std::atomic<size_t> g_nAnyCounted{0};
}  // namespace

void* operator new(size_t n) {
  if (n == kBlockBytes && g_nFailAt.load() != 0 && g_nBlockSized.fetch_add(1) + 1 == g_nFailAt.load()) {
    throw std::bad_alloc();
  }
  if (g_nAnyFailAt.load() != 0 && g_nAnyCounted.fetch_add(1) + 1 == g_nAnyFailAt.load()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using testutil::firstLine;

std::string driverLine(std::string_view sMessage) {
  return "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] " + std::string(sMessage);
}

// A batch argument of n rows holding one INTEGER each: 1, 2, ...
plat::SqlValue intBatch(size_t n) {
  HostRows a;
  a.reserve(n);
  for (size_t i = 0; i < n; ++i) a.push_back({HostValue(int32_t(i + 1))});
  return batchArgument(std::move(a));
}

class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
    con.m_uSessionNumber = 31;
    con.m_socket = scripted_peer::connTo(peer);
    con.m_bLoggedOn = true;  // the replies' transaction bit counts
    // The program runs on the driver as the library assembles it; the
    // dispatch is tested here without its bulk jobs, and BulkJobs puts a
    // maker of its own in their place.
    m_pDriverJobs = setBulkJobMaker(nullptr);
  }
  void TearDown() override {
    setBulkJobMaker(m_pDriverJobs);
    con.m_bLoggedOn = false;
    con.m_socket.reset();
    G_sVersionNumber.set(m_sSavedVersion);
  }
  bulkJobMaker* m_pDriverJobs = nullptr;

  void mode(std::string_view sTMode, std::string_view sSemantics = "") {
    con.m_params.M_sTMode = std::string(sTMode);
    con.m_config.M_sDefaultTransactionSemantics = std::string(sSemantics);
  }

  plat::Result<std::shared_ptr<CorvantaRows>> run(std::string_view sText, std::vector<plat::NamedValue> aArgs = {},
                                                  const plat::Context& ctx = plat::Background(),
                                                  bool bResultSetExpected = true) {
    m_aArgs = std::move(aArgs);
    return newCorvantaRows(newCorvantaStatement(pCon, ctx, sText), ctx, m_aArgs, bResultSetExpected);
  }
  std::vector<std::string> sent() const { return startTexts(peer.aWrites); }

  scripted_peer::PeerScript peer;
  // Counted, as every session that rows hold is.
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();
  corvantaConnection& con = *pCon;
  std::vector<plat::NamedValue> m_aArgs;
  std::string m_sSavedVersion;
};

// ---- transactions

struct TxCase {
  const char* pszWhat;
  const char* pszTMode;
  const char* pszSemantics;
  bool bAutoCommit;
  bool bInTransaction;  // before the request
  const char* pszText;
  std::vector<Bytes> aReplies;
  std::vector<std::string> asSent;
};

TEST_F(Dispatch, TransactionCommandsAroundARequest) {
  const std::vector<TxCase> aCases = {
      {"ANSI, auto-commit: COMMIT until no transaction is open", "ANSI", "", true, false, "SELECT 1",
       {done(0, 1, true), done(0, 1, true), done(0, 1, false)}, {"SELECT 1", "COMMIT", "COMMIT"}},
      {"KOVA, auto-commit, no transaction left open: nothing more", "KOVA", "", true, false, "SELECT 1",
       {done(0, 1, false)}, {"SELECT 1"}},
      {"KOVA, auto-commit, a transaction left open: ET", "KOVA", "", true, false, "SELECT 1",
       {done(0, 1, true), done(0, 1, false)}, {"SELECT 1", "ET"}},
      {"KOVA, auto-commit off, outside a transaction: BT first", "KOVA", "", false, false, "SELECT 1",
       {done(0, 1, true), done(0, 1, true)}, {"BT", "SELECT 1"}},
      {"KOVA, auto-commit off, inside a transaction: no BT", "KOVA", "", false, true, "SELECT 1",
       {done(0, 1, true)}, {"SELECT 1"}},
      {"ANSI, auto-commit off: never BT, never COMMIT", "ANSI", "", false, false, "SELECT 1", {done(0, 1, true)},
       {"SELECT 1"}},
      {"KOVA, auto-commit off, the commit function: ET, no BT", "KOVA", "", false, true,
       "{fn corvanta_commit}SELECT 1", {done(0, 1, true), done(0, 1, false)}, {"SELECT 1", "ET"}},
      {"the bypass function: no command at all", "ANSI", "", true, false,
       "{fn corvanta_bypass_tx_commands}SELECT 1", {done(0, 1, true)}, {"SELECT 1"}},
      {"a rollback bypasses the commands", "ANSI", "", true, true, "{fn corvanta_rollback}", {done(0, 1, false)},
       {"ROLLBACK"}},
      {"DEFAULT with semantics A is ANSI", "DEFAULT", "A", false, false, "SELECT 1", {done(0, 1, true)},
       {"SELECT 1"}},
      {"DEFAULT with semantics K is KOVA", "DEFAULT", "K", false, false, "SELECT 1",
       {done(0, 1, true), done(0, 1, true)}, {"BT", "SELECT 1"}},
      {"DEFAULT with semantics AA is KOVA", "DEFAULT", "AA", false, false, "SELECT 1",
       {done(0, 1, true), done(0, 1, true)}, {"BT", "SELECT 1"}},
      {"nothing to send, no transaction: nothing at all", "ANSI", "", true, false, "{fn corvanta_commit}", {},
       {}},
      {"nothing to send inside a transaction: COMMIT", "ANSI", "", true, true, "{fn corvanta_commit}",
       {done(0, 1, false)}, {"COMMIT"}},
      {"nothing to send inside a transaction: ET", "KOVA", "", true, true, "  ", {done(0, 1, false)}, {"ET"}},
      {"no-execute sends nothing", "KOVA", "", false, false, "{fn corvanta_nativesql}SELECT 1", {}, {}},
  };
  for (const TxCase& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    peer = scripted_peer::PeerScript();
    mode(c.pszTMode, c.pszSemantics);
    con.m_bAutoCommit = c.bAutoCommit;
    con.m_bInTransaction = c.bInTransaction;
    for (const Bytes& ab : c.aReplies) peer.reply(ab);
    auto [rows, err] = run(c.pszText);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(sent(), c.asSent);
    EXPECT_TRUE(peer.aReplies.empty());
    ASSERT_NE(rows, nullptr);
    EXPECT_FALSE(rows->IsClosed());
  }
}

TEST_F(Dispatch, NoExecuteIsRegisteredAndAnswersWithItsNativeSQL) {
  mode("KOVA");
  con.m_bAutoCommit = false;
  auto [rows, err] = run("{fn corvanta_rows_handle(7001)}{fn corvanta_nativesql}SELECT {fn ucase('a')}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(peer.aWrites.empty());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7001), rows);
  EXPECT_EQ(rows->m_nFakeState, 1);
  EXPECT_TRUE(rows->m_bFreedSpool);
  std::vector<HostValue> aRow(1);
  ASSERT_FALSE(rows->Next(aRow));
  EXPECT_EQ(aRow[0].as<std::string>(), "SELECT UPPER('a')");
  EXPECT_TRUE(rows->Next(aRow).is(ErrEndOfData()));
  EXPECT_FALSE(rows->Close(kOwnClose));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7001), nullptr);
}

// A failed request still ends its transaction; the command's reply is the
// last word on it.
TEST_F(Dispatch, AFailedRequestStillEndsItsTransaction) {
  mode("ANSI");
  peer.reply(startReply({errorOf(49, 1, 3807, "Object 't' does not exist."), kEndRequest}, true));
  peer.reply(done(0, 1, false));
  auto [rows, err] = run("SELECT * FROM t");
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] Object 't' does not exist.");
  EXPECT_EQ(err.text().find("Followed by"), std::string::npos);
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELECT * FROM t", "COMMIT"}));

  // The COMMIT's own failure follows the request's error.
  peer.reply(startReply({errorOf(49, 1, 3807, "Object 't' does not exist."), kEndRequest}, true));
  peer.reply(startReply({failure(1, 2631, "Transaction ABORTed due to deadlock."), kEndRequest}, false));
  auto [rows2, err2] = run("SELECT * FROM t");
  EXPECT_EQ(err2.code(), 3807);
  EXPECT_NE(err2.text().find("Followed by [Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 2631]"),
            std::string::npos)
      << err2.text();
}

TEST_F(Dispatch, AFailedBeginEndsTheRequestUnsent) {
  mode("KOVA");
  con.m_bAutoCommit = false;
  peer.reply(startReply({failure(1, 2631, "Transaction ABORTed due to deadlock."), kEndRequest}));
  auto [rows, err] = run("{fn corvanta_rows_handle(7002)}SELECT 1");
  EXPECT_EQ(err.code(), 2631);
  EXPECT_EQ(sent(), (std::vector<std::string>{"BT"}));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7002), nullptr);
}

// A gateway that keeps reporting an open transaction does not keep the
// request sending commands for ever.
TEST_F(Dispatch, TheEndOfTheTransactionIsBounded) {
  mode("ANSI");
  for (int i = 0; i <= kMaxTransactionEndCommands; ++i) peer.reply(done(0, 1, true));
  auto [rows, err] = run("SELECT 1");
  EXPECT_EQ(firstLine(err),
            driverLine("The Corvanta Database still reports an open transaction after 64 COMMIT commands"));
  EXPECT_EQ(sent().size(), size_t(kMaxTransactionEndCommands) + 1);
  EXPECT_TRUE(peer.aReplies.empty());
}

// A send-only request leaves its response unread; no command may come
// between it and the receive-only request that reads it, whose own end
// then commits.
TEST_F(Dispatch, SendOnlyAndReceiveOnlyKeepTheCommandsOutOfTheirWay) {
  mode("ANSI");
  con.m_bInTransaction = true;
  auto [sendRows, errSend] = run("{fn corvanta_provide(request_scope_send_only)}INSERT INTO t VALUES (1)", {},
                                 plat::Background(), false);
  ASSERT_FALSE(errSend) << errSend.text();
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (1)"}));

  // The response of the INSERT arrives with the next write (the script's
  // way of having it wait on the socket); the receive-only request reads it.
  peer.reply(done(1, 2, true));
  peer.abIn.insert(peer.abIn.end(), peer.aReplies.front().begin(), peer.aReplies.front().end());
  peer.aReplies.clear();
  peer.reply(done(0, 1, false));
  auto [recvRows, errRecv] = run("{fn corvanta_provide(request_scope_receive_only)}");
  ASSERT_FALSE(errRecv) << errRecv.text();
  EXPECT_EQ(recvRows->m_uActivityCount, 1u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (1)", "COMMIT"}));

  // In KOVA mode without auto-commit, no BT goes out before the
  // receive-only request either.
  peer = scripted_peer::PeerScript();
  mode("KOVA");
  con.m_bAutoCommit = false;
  con.m_bInTransaction = false;
  peer.abIn = done(3, 2, true);
  con.m_uUnreadSendOnlyResponses = 1;  // as though sent before the mode changed
  auto [recv2, errRecv2] = run("{fn corvanta_provide(request_scope_receive_only)}");
  ASSERT_FALSE(errRecv2) << errRecv2.text();
  EXPECT_EQ(recv2->m_uActivityCount, 3u);
  EXPECT_TRUE(peer.aWrites.empty());
}

// The Start messages of a request with bound values and of the
// transaction commands around it, byte for byte, in each transaction mode.
// Every message is class 1, kind 5. The server reports no optional
// feature, so the options body is sent in its 10 bytes; its response limit
// is 1 MiB (0x00100000), smaller than "max_message_body".
TEST_F(Dispatch, StartMessagesOfEachTransactionModeByteForByte) {
  con.m_config.M_uMaxRequestSizeInBytes = 0x00100000;
  con.m_config.M_uMaxResponseSizeInBytes = 0x00100000;
  const std::string kOptions = "0055 000E 49 42 00 00 59 00 00 26 00 00";
  const std::string kResponse = "0099 0008 00100000";
  auto textParcel = [](std::string_view s) {
    Bytes ab = cat({{0x00, 0x45}, u16(4 + s.size())});
    ab.insert(ab.end(), s.begin(), s.end());
    return ab;
  };
  const std::string sInsert = "INSERT INTO t VALUES (?, ?)";
  // Two parameters described by PCLDATAINFO (INTEGER 4, BIGINT 8), then the
  // row: one indicator byte with no NULL, 7 and -2.
  const Bytes abInsert = cat({testutil::hexBytes(kOptions), textParcel(sInsert),
                              testutil::hexBytes("0047 000E 0002 01F1 0004 0259 0008"
                                                 "0044 0011 00 00000007 FFFFFFFFFFFFFFFE"),
                              testutil::hexBytes(kResponse)});
  auto command = [&](std::string_view sWord) {
    return cat({testutil::hexBytes(kOptions), textParcel(sWord), testutil::hexBytes(kResponse)});
  };
  auto bodies = [&]() {
    std::vector<std::string> a;
    for (const Bytes& ab : peer.aWrites) {
      EXPECT_GE(ab.size(), 52u);
      if (ab.size() < 52) continue;
      EXPECT_EQ(ab[1], 1) << "class";
      EXPECT_EQ(ab[2], 5) << "kind";
      a.push_back(testutil::hexOf(ByteView(ab).subspan(52)));
    }
    return a;
  };
  auto args = []() {
    return std::vector<plat::NamedValue>{{"", 1, plat::SqlValue(int32_t(7))}, {"", 2, plat::SqlValue(int64_t(-2))}};
  };

  struct Case {
    const char* pszWhat;
    const char* pszTMode;
    bool bAutoCommit;
    std::vector<Bytes> aReplies;
    std::vector<Bytes> aExpected;
  };
  const Case aCases[] = {
      {"KOVA without auto-commit: BT, then the request", "KOVA", false, {done(0, 1, true), done(1, 2, true)},
       {command("BT"), abInsert}},
      {"KOVA with auto-commit, transaction left open: the request, then ET", "KOVA", true,
       {done(1, 2, true), done(0, 1, false)},
       {abInsert, command("ET")}},
      {"ANSI with auto-commit: the request, then COMMIT", "ANSI", true, {done(1, 2, true), done(0, 1, false)},
       {abInsert, command("COMMIT")}},
      {"ANSI without auto-commit: the request alone", "ANSI", false, {done(1, 2, true)}, {abInsert}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    peer = scripted_peer::PeerScript();
    mode(c.pszTMode);
    con.m_bAutoCommit = c.bAutoCommit;
    con.m_bInTransaction = false;
    for (const Bytes& ab : c.aReplies) peer.reply(ab);
    auto [rows, err] = run(sInsert, args(), plat::Background(), false);
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> asExpected;
    for (const Bytes& ab : c.aExpected) asExpected.push_back(testutil::hexOf(ab));
    EXPECT_EQ(bodies(), asExpected);
  }
}

// Either end command is bounded, and the error names the one sent.
TEST_F(Dispatch, TheEndOfTheTransactionIsBoundedInKOVAModeToo) {
  mode("KOVA");
  for (int i = 0; i <= kMaxTransactionEndCommands; ++i) peer.reply(done(0, 1, true));
  auto [rows, err] = run("SELECT 1");
  EXPECT_EQ(firstLine(err), driverLine("The Corvanta Database still reports an open transaction after 64 ET commands"));
  std::vector<std::string> asExpected(size_t(kMaxTransactionEndCommands), "ET");
  asExpected.insert(asExpected.begin(), "SELECT 1");
  EXPECT_EQ(sent(), asExpected);
}

// A server request-size limit that is absent (0) leaves "max_message_body"
// as the only limit; one too small for the message is a clear error before
// anything is sent, for one row and for a batch alike.
TEST_F(Dispatch, AbsentOrTinyRequestLimits) {
  mode("KOVA");
  struct Case {
    uint32_t uLimit;
    bool bBatch;
    const char* pszError;  // "" when the request goes out
  };
  const Case aCases[] = {
      {0, false, ""},
      {0, true, ""},
      // Options 4 + 10, text 4 + 24, data information 4 + 6, the row 4 + 5,
      // the response parcel 4 + 4: 69 bytes.
      {1, false, "The request message of 69 bytes exceeds the request size limit of 1 bytes"},
      {68, false, "The request message of 69 bytes exceeds the request size limit of 68 bytes"},
      {69, false, ""},
      {1, true, "Batch row 1 needs 9 bytes, more than the 0 bytes a request of the batch can hold besides its other "
                "parcels"},
      {60, true, "Batch row 1 needs 9 bytes, more than the 0 bytes a request of the batch can hold besides its other "
                 "parcels"},
      {68, true, "Batch row 1 needs 9 bytes, more than the 8 bytes a request of the batch can hold besides its other "
                 "parcels"},
      {69, true, ""},  // one row a segment
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.uLimit << (c.bBatch ? " batch" : " one row"));
    peer = scripted_peer::PeerScript();
    con.m_config.M_uMaxRequestSizeInBytes = c.uLimit;
    for (int i = 0; i < 3; ++i) peer.reply(done(1, 2));
    std::vector<plat::NamedValue> aArgs;
    if (c.bBatch) {
      aArgs = {{"", 1, intBatch(3)}};
    } else {
      aArgs = {{"", 1, plat::SqlValue(int32_t(1))}};
    }
    auto [rows, err] = run("INSERT INTO t VALUES (?)", aArgs);
    if (*c.pszError == '\0') {
      EXPECT_FALSE(err) << err.text();
      ASSERT_FALSE(peer.aWrites.empty());
      for (const Bytes& ab : peer.aWrites) {
        if (c.uLimit != 0) {
          EXPECT_LE(bodyLength(ab), c.uLimit);
        }
      }
    } else {
      EXPECT_EQ(firstLine(err), driverLine(c.pszError));
      EXPECT_TRUE(peer.aWrites.empty());
    }
  }
}

// ---- the rows-handle registry and a failed request's leftovers

TEST_F(Dispatch, AHandleInUseIsNotTakenOver) {
  mode("KOVA");
  peer.reply(done(0, 1));
  auto [first, err] = run("{fn corvanta_rows_handle(7100)}SELECT 1");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(CorvantaRowsFromHandle(0, 7100), first);

  // Another request naming the same handle is refused before it sends.
  auto [second, err2] = run("{fn corvanta_rows_handle(7100)}SELECT 2");
  EXPECT_EQ(firstLine(err2), driverLine("Rows handle 7100 is already in use by another request"));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7100), first);
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELECT 1"}));

  // A rows-handle function in the host's own text cannot move the request
  // to another handle (and so displace that handle's rows).
  auto [third, err3] = run("{fn corvanta_rows_handle(7101)}SELECT {fn corvanta_rows_handle(7100)}2");
  EXPECT_NE(firstLine(err3).find("Escape function CORVANTA_ROWS_HANDLE may name only one rows handle, but names "
                                 "7100 after 7101"),
            std::string::npos)
      << err3.text();
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7100), first);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7101), nullptr);
  EXPECT_EQ(sent().size(), 1u);

  EXPECT_FALSE(first->Close(kOwnClose));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7100), nullptr);
}

// A failed request leaves neither its registry entry nor the deferred
// values it registered; a successful one leaves no value the database did
// not ask for; a send-only request keeps them for the request that reads
// its response.
TEST_F(Dispatch, DeferredValuesAndTheEntryOfAFailedRequestAreRemoved) {
  mode("KOVA");
  const std::string sLong(40000, 'q');
  peer.reply(startReply({failure(1, 3807, "gone"), kEndRequest}));
  auto [rows, err] = run("{fn corvanta_rows_handle(7200)}INSERT INTO t VALUES (?)",
                         {{"", 1, plat::SqlValue(sLong)}});
  EXPECT_EQ(err.code(), 3807);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7200), nullptr);
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  EXPECT_EQ(con.m_nDeferredLobToken, 1);  // the value was deferred

  peer.reply(done(1, 2));
  auto [rows2, err2] = run("INSERT INTO t VALUES (?)", {{"", 1, plat::SqlValue(sLong)}});
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());

  auto [rows3, err3] =
      run("{fn corvanta_provide(request_scope_send_only)}INSERT INTO t VALUES (?)", {{"", 1, plat::SqlValue(sLong)}});
  ASSERT_FALSE(err3) << err3.text();
  EXPECT_EQ(con.m_mapDeferredLobs.size(), 1u);
  con.m_mapDeferredLobs.clear();
}

// A failed request whose response the database still holds is cancelled.
TEST_F(Dispatch, AFailedRequestWithAHeldResponseIsCancelled) {
  mode("KOVA");
  // A warning that is an error, in a response that does not end.
  peer.reply(startReply({success(1, 0, 1, 5526, "not done"), endStatement(1)}, false, 61));
  peer.reply(wire_bytes::replyMessage(6, {success(1, 0, 28), kEndRequest}));
  auto [rows, err] = run("{fn corvanta_rows_handle(7300)}SELECT 1");
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 5526] not done");
  ASSERT_EQ(peer.aWrites.size(), 2u);
  EXPECT_EQ(kindOf(peer.aWrites[1]), 6);
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7300), nullptr);
}

TEST_F(Dispatch, BoundValuesWithACSVFileAreRefused) {
  auto [rows, err] = run("{fn corvanta_rows_handle(7400)}{fn corvanta_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)",
                         {{"", 1, plat::SqlValue(int64_t(1))}});
  EXPECT_EQ(firstLine(err), driverLine("[Error 540] Bound parameter values cannot be specified when using escape "
                                       "function CORVANTA_READ_CSV"));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7400), nullptr);
  EXPECT_TRUE(peer.aWrites.empty());
}

// Until the bulk jobs exist, a job cannot be required, and a job that is
// only tried gives way to an ordinary request; a CSV file is read by the
// driver's own importer, which opens it before anything is sent.
TEST_F(Dispatch, WithoutBulkJobsTheirRequestsSayNotAvailable) {
  ASSERT_EQ(getBulkJobMaker(), nullptr);
  mode("KOVA");
  auto [rows, err] = run(
      "{fn corvanta_rows_handle(7500)}{fn corvanta_read_csv(/nonexistent-cvt-dir/in.csv)}INSERT INTO t VALUES (?)");
  EXPECT_EQ(firstLine(err), driverLine("[Error 542] Escape function CORVANTA_READ_CSV specifies an inaccessible file "
                                       "/nonexistent-cvt-dir/in.csv"));
  EXPECT_EQ(CorvantaRowsFromHandle(0, 7500), nullptr);
  auto [rows2, err2] = run("{fn corvanta_require_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(2)}});
  EXPECT_EQ(firstLine(err2), driverLine("Escape function CORVANTA_REQUIRE_BULKFILL is not available: Bulkfill is not "
                                        "supported by this driver"));
  auto [rows3, err3] = run("{fn corvanta_require_bulkdrain}SELECT * FROM t");
  EXPECT_EQ(firstLine(err3), driverLine("Escape function CORVANTA_REQUIRE_BULKDRAIN is not available: Bulkdrain is "
                                        "not supported by this driver"));
  EXPECT_TRUE(peer.aWrites.empty());

  peer.reply(done(2, 2));
  auto [rows4, err4] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(2)}});
  ASSERT_FALSE(err4) << err4.text();
  peer.reply(done(0, 1));
  auto [rows5, err5] = run("{fn corvanta_try_bulkdrain}SELECT * FROM t");
  ASSERT_FALSE(err5) << err5.text();
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (?)", "SELECT * FROM t"}));
}

// ---- batch segments

class Segments : public Dispatch {
 protected:
  // Rows of one INTEGER: each takes a 9-byte parcel (4 bytes of header,
  // the NULL byte, the value). The Start message of "INSERT INTO t VALUES
  // (?)" besides its rows: options 4+10, text 4+24, data information 4+6,
  // response parcel 4+4: 60 bytes.
  static constexpr uint32_t kFixed = 60;
  static constexpr uint32_t kRow = 9;

  // What the requests sent carried besides their 52 bytes of headers.
  std::vector<Bytes> bodies() const {
    std::vector<Bytes> aBodies;
    for (const Bytes& ab : peer.aWrites) aBodies.emplace_back(ab.begin() + std::min<size_t>(ab.size(), 52), ab.end());
    return aBodies;
  }

  // A two-column batch INSERT of arg, every request answered, while the
  // nFailAt-th block of row bodies cannot be allocated (0: every one can):
  // the request's error and the bodies it sent.
  std::pair<plat::Error, std::vector<Bytes>> insertFailingAt(size_t nFailAt, plat::SqlValue arg) {
    peer.aWrites.clear();
    peer.aReplies.clear();
    for (int i = 0; i < 40; ++i) peer.reply(done(1, 2));
    g_nBlockSized = 0;
    g_nFailAt = nFailAt;
    auto [rows, err] = run("INSERT INTO t VALUES (?, ?)", {{"", 1, std::move(arg)}});
    g_nFailAt = 0;
    return {err, bodies()};
  }

  std::vector<size_t> cut(size_t nRows, uint32_t uLimit) {
    auto rows = std::make_shared<CorvantaRows>();
    setRowsStatement(*rows, newCorvantaStatement(pCon, plat::Background(), "INSERT INTO t VALUES (?)"));
    rows->m_sNativeSQL = "INSERT INTO t VALUES (?)";
    rows->m_uRequestLimit = uLimit;
    std::vector<std::vector<NamedValue>> aaRows(nRows);
    for (size_t i = 0; i < nRows; ++i) aaRows[i] = {NamedValue{"", 1, HostValue(NewCorvantaValueInteger(int32_t(i)))}};
    std::vector<bindMetadata> aMeta(1);
    aMeta[0].m_uCookedDataType = 496;
    aMeta[0].m_uNullableDataType = 497;
    aMeta[0].m_uByteCount = 4;
    auto r = rows->calculateBatchSegmentSizes(aaRows, aMeta);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }
};

TEST_F(Segments, CutAfterEvery16383RowsOfTheBatch) {
  EXPECT_EQ(cut(1, 0), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cut(16383, 0), (std::vector<size_t>{0, 16383}));
  EXPECT_EQ(cut(16384, 0), (std::vector<size_t>{0, 16383, 16384}));
  EXPECT_EQ(cut(40000, 0), (std::vector<size_t>{0, 16383, 32766, 40000}));
}

TEST_F(Segments, CutWhereTheRequestLimitIsReached) {
  // Exactly 100 rows fit.
  EXPECT_EQ(cut(250, kFixed + 100 * kRow), (std::vector<size_t>{0, 100, 200, 250}));
  EXPECT_EQ(cut(250, kFixed + 100 * kRow + 8), (std::vector<size_t>{0, 100, 200, 250}));
  EXPECT_EQ(cut(250, kFixed + 100 * kRow - 1), (std::vector<size_t>{0, 99, 198, 250}));
  // A segment that the size begins at the 16,383rd row still ends there:
  // no segment holds more than 16,383 rows.
  EXPECT_EQ(cut(16390, kFixed + 8191 * kRow), (std::vector<size_t>{0, 8191, 16382, 16383, 16390}));
}

TEST_F(Segments, ARowThatNoRequestHoldsIsAnErrorBeforeAnythingIsSent) {
  mode("KOVA");
  con.m_config.M_uMaxRequestSizeInBytes = 200;
  // Row 2 takes 4 + 1 + 2 + 300 bytes; besides the 60 bytes of the other
  // parcels, 140 are left.
  HostRows aRows = {{HostValue(std::string("short"))}, {HostValue(std::string(300, 'x'))}};
  auto [rows, err] = run("INSERT INTO t VALUES (?)", {{"", 1, batchArgument(std::move(aRows))}});
  EXPECT_EQ(firstLine(err), driverLine("Batch row 2 needs 307 bytes, more than the 140 bytes a request of the batch "
                                       "can hold besides its other parcels"));
  EXPECT_TRUE(peer.aWrites.empty());
}

// Rows of every size, NULLs and texts whose length prefixes the data bytes
// alone do not count: no Start message of the batch is larger than the
// request limit, and every row goes out once, in order.
TEST_F(Segments, NoStartMessageExceedsTheRequestLimit) {
  mode("KOVA");
  const uint32_t uLimit = 1000;
  con.m_config.M_uMaxRequestSizeInBytes = uLimit;
  HostRows aRows;
  for (int i = 0; i < 300; ++i) {
    aRows.push_back({HostValue(int32_t(i)), i % 7 == 0 ? HostValue() : HostValue(std::string(size_t(i % 41), 'v')),
                     HostValue(std::string(size_t(i % 3), 'w'))});
  }
  for (int i = 0; i < 40; ++i) peer.reply(done(1, 2));
  auto [rows, err] = run("INSERT INTO t VALUES (?, ?, ?)", {{"", 1, batchArgument(std::move(aRows))}});
  ASSERT_FALSE(err) << err.text();
  size_t nRows = 0;
  for (const Bytes& ab : peer.aWrites) {
    EXPECT_LE(bodyLength(ab), uLimit);
    for (const Bytes& abRow : dataRows(ab)) {
      // The INTEGER after the NULL byte is the row's number.
      ASSERT_GE(abRow.size(), 5u);
      EXPECT_EQ(abRow[4], uint8_t(nRows)) << nRows;
      EXPECT_EQ((abRow[1] << 16 | abRow[2] << 8 | abRow[3]), int(nRows >> 8));
      ++nRows;
    }
  }
  EXPECT_EQ(nRows, 300u);
  EXPECT_GT(peer.aWrites.size(), 5u);
}

// A batch of plain values is composed in one go, straight from the host's
// values or from the bind-value stream's bytes (either byte order); a
// session that logs takes the general way, from the same values or from the
// same stream, decoded. All send the same segments, byte for byte after
// each message's header (whose request number moves on).
TEST_F(Segments, APlainBatchGoesOutTheSameWhicheverWayItIsComposed) {
  mode("KOVA");
  con.m_config.M_uMaxRequestSizeInBytes = 1000;
  auto batch = [] {
    HostRows aRows;
    for (int i = 0; i < 300; ++i) {
      aRows.push_back({i % 11 == 0 ? HostValue() : HostValue(int32_t(i) - 150),
                       i % 7 == 0 ? HostValue() : HostValue(std::string(size_t(i % 41), 'v')),
                       i % 5 == 0 ? HostValue() : HostValue(double(i) / 4), HostValue(int64_t(i) << 40)});
    }
    return aRows;
  };
  auto streamOf = [&](bool le) {
    Bytes ab;
    for (const std::vector<HostValue>& row : batch()) {
      for (const HostValue& h : row) {
        if (h.isNull()) serializeNull(ab);
        else if (auto* p = std::get_if<int32_t>(&h)) serializeInt(ab, *p, le);
        else if (auto* p = std::get_if<int64_t>(&h)) serializeLong(ab, *p, le);
        else if (auto* p = std::get_if<double>(&h)) serializeDouble(ab, *p, le);
        else serializeString(ab, *std::get_if<std::string>(&h), le);
      }
      serializeTerminator(ab);
    }
    serializeTerminator(ab);
    return ab;
  };
  const Bytes abBig = streamOf(false), abLittle = streamOf(true);
  struct Way {
    const char* pszWhat;
    uint32_t uLog;
    const Bytes* pStream;  // null: the host values
  };
  const Way aWays[] = {{"values", 0, nullptr},
                       {"values, logging", uint32_t(LOG_DEBUG), nullptr},
                       {"stream, big-endian", 0, &abBig},
                       {"stream, little-endian", 0, &abLittle},
                       {"stream, logging", uint32_t(LOG_DEBUG), &abLittle}};
  std::vector<std::vector<Bytes>> aaBodies;
  for (const Way& w : aWays) {
    SCOPED_TRACE(w.pszWhat);
    con.m_params.M_uLog = w.uLog;
    peer.aWrites.clear();
    for (int i = 0; i < 40; ++i) peer.reply(done(1, 2));
    plat::SqlValue arg = batchArgument(batch());
    if (w.pStream) arg = batchArgument(hostBindStream{*w.pStream, w.pStream == &abLittle, 300, &decodeBindStream});
    auto [rows, err] = run("INSERT INTO t VALUES (?, ?, ?, ?)", {{"", 1, std::move(arg)}});
    ASSERT_FALSE(err) << err.text();
    aaBodies.push_back(bodies());
  }
  con.m_params.M_uLog = 0;
  ASSERT_GT(aaBodies[0].size(), 5u);
  for (size_t i = 1; i < aaBodies.size(); ++i) EXPECT_EQ(aaBodies[0], aaBodies[i]) << aWays[i].pszWhat;
}

// Memory that runs out while a batch in the host's bytes is laid out: the
// host's bytes are never given back, so before anything is sent the
// general way takes the batch whole and sends what it would have sent
// anyway. The first segment's rows take two blocks of 65,536 bytes.
TEST_F(Segments, MemoryThatRunsOutWhileABatchInTheHostsBytesIsLaidOut) {
  mode("KOVA");
  Bytes abStream;
  for (int i = 0; i < 1000; ++i) {
    serializeLong(abStream, int64_t(i), false);
    serializeString(abStream, std::string(100, char('a' + i % 26)), false);
    serializeTerminator(abStream);
  }
  serializeTerminator(abStream);
  auto send = [&](size_t nFailAt) {
    return insertFailingAt(nFailAt, batchArgument(hostBindStream{abStream, false, 1000, &decodeBindStream}));
  };
  const auto [errClean, aClean] = send(0);
  ASSERT_FALSE(errClean) << errClean.text();
  ASSERT_FALSE(aClean.empty());
  for (size_t nFailAt : {1, 2, 3}) {
    SCOPED_TRACE(nFailAt);
    const auto [err, aBodies] = send(nFailAt);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(aBodies, aClean);
  }
}

// Memory that runs out while a batch of host values is composed in one go:
// before the first row is given back the general way takes the batch whole
// and sends what it would have sent anyway; after it, the request ends with
// an error and sends nothing, and the connection serves the next request.
// Each row takes 1 + 8 + 2 + 100 = 111 bytes, so a block of 65,536 bytes
// holds rows 1 to 590 and row 591 begins the second block.
TEST_F(Segments, MemoryThatRunsOutWhileABatchIsComposedInOneGo) {
  mode("KOVA");
  auto batch = [] {
    HostRows aRows;
    for (int i = 0; i < 1000; ++i) aRows.push_back({HostValue(int64_t(i)), HostValue(std::string(100, char('a' + i % 26)))});
    return aRows;
  };
  auto send = [&](size_t nFailAt) { return insertFailingAt(nFailAt, batchArgument(batch())); };
  const auto [errClean, aClean] = send(0);
  ASSERT_FALSE(errClean) << errClean.text();
  ASSERT_FALSE(aClean.empty());

  struct Case {
    size_t nFailAt;      // which block's allocation fails
    const char* pszCause;  // null: the batch goes out whole
  };
  const Case aCases[] = {
      {1, nullptr},
      {2, "Batch of 1000 rows: out of memory at row 591"},
      {3, nullptr},  // there is no third block
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nFailAt);
    const auto [err, aBodies] = send(c.nFailAt);
    if (c.pszCause == nullptr) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(aBodies, aClean);
      continue;
    }
    EXPECT_EQ(firstLine(err), driverLine("A bound value cannot be used"));
    EXPECT_NE(err.text().find(c.pszCause), std::string::npos) << err.text();
    EXPECT_TRUE(aBodies.empty());
    // The connection is not left half way through a request.
    const auto [errAfter, aAfter] = send(0);
    ASSERT_FALSE(errAfter) << errAfter.text();
    EXPECT_EQ(aAfter, aClean);
  }
}

// The same in every way the rows can be described and laid out: with a
// data-information parcel, with statement information, in LOB mode (each
// row followed by its end parcel) and with the longest options body, under
// several limits and random mixes of values. Each segment is cut exactly
// where the next row would no longer fit.
TEST_F(Segments, NoStartMessageExceedsTheRequestLimitInAnyLayout) {
  struct Layout {
    const char* pszWhat;
    std::function<void(corvantaConnection&)> set;
    bool bLOB;
  };
  const Layout aLayouts[] = {
      {"data information", [](corvantaConnection&) {}, false},
      {"statement information",
       [](corvantaConnection& c) {
         c.m_params.M_bSIPSupport = true;
         c.m_config.M_uSIPRequestSupport = 1;
         c.m_config.M_uSIPResponseSupport = 1;
       },
       false},
      {"LOB mode",
       [](corvantaConnection& c) {
         c.m_params.M_bLOBSupport = true;
         c.m_config.M_uMultipartParcelAndLOBSupport = 1;
       },
       true},
      {"options of 21 bytes",
       [](corvantaConnection& c) {
         c.m_config.M_uMaxAvailableBytesInResponseRow = 70000;
         c.m_config.M_uStatementIndependenceSupport = 1;
       },
       false},
  };
  std::mt19937 gen(20261214);
  for (const Layout& layout : aLayouts) {
    for (const uint32_t uLimit : {400u, 900u, 2500u}) {
      SCOPED_TRACE(testing::Message() << layout.pszWhat << ", limit " << uLimit);
      con.m_params = ConParams();
      con.m_config = config();
      layout.set(con);
      mode("KOVA");
      con.m_config.M_uMaxRequestSizeInBytes = uLimit;
      peer = scripted_peer::PeerScript();
      HostRows aRows;
      const int nRows = 150;
      for (int i = 0; i < nRows; ++i) {
        const size_t nText = gen() % 120, nBytes = gen() % 60;
        aRows.push_back({HostValue(int32_t(i)), gen() % 5 == 0 ? HostValue() : HostValue(std::string(nText, 't')),
                         gen() % 4 == 0 ? HostValue() : HostValue(Bytes(nBytes, 0xB7)),
                         HostValue(int64_t(gen() % 1000))});
      }
      for (int i = 0; i < nRows; ++i) peer.reply(done(1, 2));
      auto [rows, err] = run("SELECT ?, ?, ?, ?", {{"", 1, batchArgument(std::move(aRows))}});
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(rows->m_bUseLOB, layout.bLOB);
      int nSeen = 0;
      for (size_t m = 0; m < peer.aWrites.size(); ++m) {
        const Bytes& ab = peer.aWrites[m];
        EXPECT_LE(bodyLength(ab), uLimit) << "message " << m;
        for (const Bytes& abRow : dataRows(ab)) {
          // One indicator byte, then the row's number as an INTEGER.
          ASSERT_GE(abRow.size(), 5u);
          EXPECT_EQ(plat::getU32(abRow.data() + 1), uint32_t(nSeen)) << "message " << m;
          ++nSeen;
        }
        if (m + 1 < peer.aWrites.size()) {
          // The first row of the next message did not fit into this one.
          std::vector<Bytes> aNext = dataRows(peer.aWrites[m + 1]);
          ASSERT_FALSE(aNext.empty());
          const size_t nNextRow = 4 + aNext[0].size() + (layout.bLOB ? 4 : 0);
          EXPECT_GT(bodyLength(ab) + nNextRow, uLimit) << "message " << m;
        }
      }
      EXPECT_EQ(nSeen, nRows);
    }
  }
}

// Six rows in three segments of two.
class BatchErrors : public Segments {
 protected:
  void SetUp() override {
    Segments::SetUp();
    con.m_config.M_uMaxRequestSizeInBytes = kFixed + 2 * kRow;
  }
  plat::Result<std::shared_ptr<CorvantaRows>> insert(size_t nRows = 6, std::string_view sPrefix = "") {
    return run(std::string(sPrefix) + "INSERT INTO t VALUES (?)", {{"", 1, intBatch(nRows)}});
  }
  // Six rows in ANSI mode that ask to try a Bulkfill job and run as a
  // batch, the second segment failing on its first row.
  plat::Result<std::shared_ptr<CorvantaRows>> triedBulkfill() {
    mode("ANSI");
    peer.reply(done(2, 2, true));
    peer.reply(startReply({errorOf(49, 1, 2801, "dup"), kEndRequest}, true));
    peer.reply(done(2, 2, true));
    peer.reply(done(0, 1, false));
    return insert(6, "{fn corvanta_try_bulkfill}");
  }
  std::vector<std::string> storedErrors(const std::string& sKey = "INSERT INTO t VALUES (?)") {
    auto it = con.m_mapRequestToErrors.find(sKey);
    if (it == con.m_mapRequestToErrors.end()) return {"<none>"};
    std::vector<std::string> a;
    for (const std::string& s : it->second) a.push_back(s.substr(0, s.find('\n')));
    return a;
  }
  std::map<uint32_t, uint16_t> codes(const CorvantaRows& rows) {
    std::map<uint32_t, uint16_t> m;
    for (const auto& [uRow, e] : rows.m_batchStatementErrorMap) m[uRow] = e.m_uErrorCode;
    return m;
  }
};

// ANSI mode with auto-commit: only the failed segment's rows are marked,
// the later segments still run, and the request's error is that segment's.
TEST_F(BatchErrors, AFailedMiddleSegmentInANSIMode) {
  mode("ANSI");
  peer.reply(done(2, 2, true));
  peer.reply(startReply({errorOf(49, 2, 2801, "Duplicate unique prime key error in t."), kEndRequest}, true));
  peer.reply(done(2, 2, true));
  peer.reply(done(0, 1, false));  // the COMMIT
  auto [rows, err] = insert();
  EXPECT_EQ(firstLine(err), driverLine("[Error 528] A failure occurred while executing rows 3 through 4 of a batch "
                                       "request. Details of the failure can be found in the error string that is "
                                       "accessible using the escape functions {fn corvanta_nativesql}{fn "
                                       "corvanta_get_errors}."));
  EXPECT_NE(err.text().find("Caused by [Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 2801]"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(codes(*rows), (std::map<uint32_t, uint16_t>{{3, 529}, {4, 2801}}));
  EXPECT_EQ(storedErrors(),
            (std::vector<std::string>{
                driverLine("[Error 529] Batch request failed to execute 2 of 6 batched statements. Batched statement "
                           "3 failed to execute because of Corvanta SQL Driver error 529, An failure occurred while "
                           "executing a batch request. The statement 3 was not executed."),
                "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 2801] Batch request failed to execute 2 "
                "of 6 batched statements. Batched statement 4 failed to execute because of Corvanta Database error "
                "2801, Duplicate unique prime key error in t.",
            }));

  // The stored list is what corvanta_get_errors answers with.
  auto [list, errList] = run("{fn corvanta_nativesql}{fn corvanta_get_errors}INSERT INTO t VALUES (?)");
  ASSERT_FALSE(errList) << errList.text();
  std::vector<HostValue> aRow(1);
  ASSERT_FALSE(list->Next(aRow));
  const std::string sList = aRow[0].as<std::string>();
  EXPECT_NE(sList.find("Batched statement 3 failed"), std::string::npos) << sList;
  EXPECT_NE(sList.find("Batched statement 4 failed"), std::string::npos) << sList;
}

// KOVA mode without auto-commit: the first failure ended the whole
// transaction, so every row is marked and nothing more is sent.
TEST_F(BatchErrors, KOVAWithoutAutoCommitFailsTheWholeBatch) {
  mode("KOVA");
  con.m_bAutoCommit = false;
  con.m_bInTransaction = true;
  peer.reply(startReply({failure(1, 2801, "dup"), kEndRequest}, false));
  auto [rows, err] = insert();
  EXPECT_NE(firstLine(err).find("rows 1 through 6 of a batch request"), std::string::npos) << err.text();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(codes(*rows),
            (std::map<uint32_t, uint16_t>{{1, 2801}, {2, 529}, {3, 529}, {4, 529}, {5, 529}, {6, 529}}));
  EXPECT_EQ(storedErrors().size(), 6u);
}

// The list stored for a request text is rewritten by every batch of that
// text: a later batch without failures leaves an empty list, and a failure
// of another text leaves it alone.
TEST_F(BatchErrors, EveryBatchRewritesTheStoredList) {
  mode("ANSI");
  peer.reply(startReply({errorOf(49, 1, 2801, "dup"), kEndRequest}, true));
  for (int i = 0; i < 2; ++i) peer.reply(done(2, 2, true));
  peer.reply(done(0, 1, false));
  auto [rows, err] = insert();
  EXPECT_EQ(err.code(), 528);
  EXPECT_EQ(storedErrors().size(), 2u);

  peer.reply(startReply({errorOf(49, 1, 2801, "dup"), kEndRequest}, true));
  peer.reply(done(0, 1, false));
  auto [other, errOther] = run("INSERT INTO u VALUES (?)", {{"", 1, intBatch(2)}});
  EXPECT_EQ(errOther.code(), 528);
  EXPECT_EQ(storedErrors().size(), 2u);
  EXPECT_EQ(storedErrors("INSERT INTO u VALUES (?)").size(), 2u);

  for (int i = 0; i < 3; ++i) peer.reply(done(2, 2, true));
  peer.reply(done(0, 1, false));
  auto [again, errAgain] = insert();
  EXPECT_FALSE(errAgain) << errAgain.text();
  EXPECT_TRUE(again->m_batchStatementErrorMap.empty());
  EXPECT_EQ(storedErrors(), std::vector<std::string>());
}

// A cancel between segments: with auto-commit the rows from the next
// segment on are marked; the segments done stay done.
TEST_F(BatchErrors, ACancelBetweenSegments) {
  mode("ANSI");
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  peer.onWrite = [&](size_t n) {
    if (n == 1) cancel();
  };
  peer.reply(done(2, 2, true));
  peer.reply(done(0, 1, false));  // the COMMIT after the batch
  m_aArgs = {{"", 1, intBatch(6)}};
  auto [rows, err] = newCorvantaRows(newCorvantaStatement(pCon, ctx, "INSERT INTO t VALUES (?)"), ctx, m_aArgs, false);
  EXPECT_NE(firstLine(err).find("[Error 528] A failure occurred while executing rows 3 through 6 of a batch request"),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("[Error 530]"), std::string::npos) << err.text();
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (?)", "COMMIT"}));
  EXPECT_EQ(codes(*rows), (std::map<uint32_t, uint16_t>{{3, 529}, {4, 529}, {5, 529}, {6, 529}}));
}

// A request that asked to try a Bulkfill job and runs as an ordinary batch
// reports no error for its failed segments; they are in the stored list.
TEST_F(BatchErrors, ATriedBulkfillOnlyRecordsItsFailures) {
  auto [rows, err] = triedBulkfill();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(codes(*rows), (std::map<uint32_t, uint16_t>{{3, 2801}, {4, 529}}));
  EXPECT_EQ(storedErrors().size(), 2u);
}

// A Bulkfill job stays in its session's job map after its request, and
// the rows of that request go back to the host: the job holds neither
// them nor its prepared rows in a way that keeps the session, so the
// session has no hold on itself through its own map, which would keep a
// session that nobody closes for good.
TEST_F(BatchErrors, ABulkfillJobInTheMapHoldsNoCountOfItsSession) {
  setBulkJobMaker(m_pDriverJobs);  // the driver's own jobs
  {
    auto [rows, err] = triedBulkfill();
    EXPECT_FALSE(err) << err.text();
  }
  ASSERT_EQ(con.m_mapRequestToManager.size(), 1u);
  // Only the fixture counts the session now.
  EXPECT_EQ(pCon.use_count(), 1);
}

// Rows beyond 65,535 keep their own numbers: the fifth segment of a batch
// of 70,000 rows starts at row 65,533, and its fifth statement is row
// 65,537 of the batch.
TEST_F(BatchErrors, ErrorsBeyondRow65535StayWithTheirRows) {
  mode("ANSI");
  con.m_config.M_uMaxRequestSizeInBytes = 0;  // the parameter's limit only
  con.m_config.M_uStatementIndependenceSupport = 1;
  for (int i = 0; i < 4; ++i) peer.reply(done(16383, 2, true));
  peer.reply(startReply({success(1, 4467, 2), statementError(5, 2801, "dup"), endStatement(1), kEndRequest}, true));
  peer.reply(done(0, 1, false));
  auto [rows, err] = insert(70000);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(codes(*rows), (std::map<uint32_t, uint16_t>{{65537, 2801}}));
  EXPECT_EQ(storedErrors(),
            (std::vector<std::string>{
                "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 2801] Batch request failed to execute 1 "
                "of 70000 batched statements. Batched statement 65537 failed to execute because of Corvanta Database "
                "error 2801, dup"}));
  // The rows of the segments went out in order: the fifth begins with row
  // 65,533.
  std::vector<Bytes> aFifth = dataRows(peer.aWrites[4]);
  ASSERT_EQ(aFifth.size(), 70000u - 65532u);
  EXPECT_EQ(aFifth[0], (Bytes{0x00, 0x00, 0x00, 0xFF, 0xFD}));
}

// ---- result sets of a batch response with statement errors

TEST_F(Dispatch, NextResultSetEndsAfterABundleOfStatementErrors) {
  for (const bool bEndRequest : {true, false}) {
    SCOPED_TRACE(bEndRequest);
    auto rows = std::make_shared<CorvantaRows>();
    setRowsStatement(*rows, newCorvantaStatement(pCon, plat::Background(), "INSERT"));
    rows->m_bProcessingBatchRequest = true;
    rows->m_uRequestNumber = 9;
    std::vector<Bytes> aParcels = {success(1, 2, 2), endStatement(1), success(2, 1, 2), statementError(2, 2801, "dup"),
                                   endStatement(2)};
    if (bEndRequest) aParcels.push_back(kEndRequest);
    Bytes abBody;
    for (const Bytes& p : aParcels) abBody.insert(abBody.end(), p.begin(), p.end());
    auto pBody = std::make_shared<const Bytes>(abBody);
    rows->m_abyCurrentParcelHeader = parcelCursor(pBody, plat::ByteView(*pBody).subspan(18));  // the end of statement 1
    int nCalls = 0;
    Error err;
    while (nCalls < 5 && !(err = rows->NextResultSet()).is(ErrEndOfData())) ++nCalls;
    EXPECT_EQ(nCalls, 1);
    EXPECT_TRUE(err.is(ErrEndOfData()));
    EXPECT_FALSE(rows->HasNextResultSet());
    EXPECT_EQ(rows->m_batchStatementErrorMap.count(2), 1u);
    rows->AvoidFreeingSpool();
  }
}

// ---- the bulk jobs and the CSV importer through their seams

// Records what the dispatch asks of a job.
struct FakeFillJob : bulkfillManager {
  std::vector<std::string> asCalls;
  bool bConnected = true;
  bool bWarningsAtNew = false;
  std::vector<std::string> asWarnings;
  std::vector<std::string> asTypeCastWarnings;
  bool bAutoCommitted = false;
  Error errInsert;
  uint64_t uRowsSent = 5;

  bool isConnected() const override { return bConnected; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return asWarnings; }
  bool hadWarningsAtNew() const override { return bWarningsAtNew; }
  void setWarningsAtNew(bool b) override {
    asCalls.push_back(plat::Sprintf("setWarningsAtNew(%v)", b));
    bWarningsAtNew = b;
  }
  void setWarnings(std::vector<std::string> a) override {
    asCalls.push_back("setWarnings");
    asWarnings = std::move(a);
  }
  void setFileImporter(std::shared_ptr<fileImporter> p) override { asCalls.push_back(p ? "setFileImporter" : "-"); }
  Error executeInsert(uint64_t& uCount, std::vector<NamedValue>& aValues, const plat::Context&) override {
    asCalls.push_back(plat::Sprintf("executeInsert(%v)", aValues.size()));
    uCount = uRowsSent;
    return errInsert;
  }
  std::vector<std::string> getWarningsAtTypeCast() const override { return asTypeCastWarnings; }
  bool isBatchInsert() const override { return false; }
  std::vector<bindMetadata> getBindMetadata() const override {
    bindMetadata m;
    m.m_uCookedDataType = 496;
    m.m_uNullableDataType = 497;
    m.m_uByteCount = 4;
    return {m};
  }
  bool alreadyAutoCommitted() const override { return bAutoCommitted; }
  Error endBulkfill(const plat::Context&) override {
    asCalls.push_back("endBulkfill");
    if (nFailAfterEnd != 0) {
      g_nAnyCounted = 0;
      g_nAnyFailAt = nFailAfterEnd;
    }
    return Error();
  }
  // The words of the load's stage, and the allocation after the end that
  // fails (0: none).
  Error errWords;
  size_t nFailAfterEnd = 0;
  Error stageWords() const noexcept override { return errWords; }
  Error rollbackBulkfill(const plat::Context&) override {
    asCalls.push_back("rollbackBulkfill");
    return Error::New("rollback failed");
  }
};

struct FakeDrainJob : bulkdrainManager {
  std::vector<std::string> asCalls;
  bool bConnected = false;
  std::shared_ptr<CorvantaRows> control;
  bool isConnected() const override { return bConnected; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  std::shared_ptr<fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 0; }
  void setFileExportPath(std::string s) override { asCalls.push_back("setFileExportPath(" + s + ")"); }
  Error errSelect;
  bool bRefused = false;
  bool bWarningsAtNew = false;
  bool hadWarningsAtNew() const override { return bWarningsAtNew; }
  void setWarningsAtNew(bool b) override { bWarningsAtNew = b; }
  bool bSelectThrows = false;
  Error executeSelect(std::vector<NamedValue>& aValues) override {
    asCalls.push_back(plat::Sprintf("executeSelect(%v)", aValues.size()));
    bConnected = !bRefused;
    if (bSelectThrows) throw std::bad_alloc();
    return errSelect;
  }
  bool refusedAtRun() const override { return bRefused; }
  Error closeBulkdrainBy(const plat::CloseDeadline&) override {
    asCalls.push_back("closeBulkdrain");
    bConnected = false;
    return Error();
  }
  std::shared_ptr<CorvantaRows> getControlRows() override { return control; }
};

// A CSV file as segments given beforehand.
struct FakeImporter : fileImporter {
  std::vector<importedSegment> aSegments;
  size_t nNext = 0;
  int nClosed = 0;
  importedSegment getBatchSegment(uint32_t, bool) override {
    return nNext < aSegments.size() ? std::move(aSegments[nNext++]) : importedSegment{{}, 0, false, Error()};
  }
  Error close() override {
    ++nClosed;
    return Error();
  }
  std::string String() const override { return "fake importer"; }
};

struct FakeMaker : bulkJobMaker {
  std::shared_ptr<FakeFillJob> fill = std::make_shared<FakeFillJob>();
  std::shared_ptr<FakeDrainJob> drain = std::make_shared<FakeDrainJob>();
  std::shared_ptr<FakeImporter> importer = std::make_shared<FakeImporter>();
  int nFills = 0, nDrains = 0;
  Error errImporter;
  plat::Result<std::shared_ptr<bulkfillManager>> newBulkfillManager(const std::shared_ptr<CorvantaRows>&,
                                                                   const plat::Context&) override {
    ++nFills;
    return {fill, Error()};
  }
  plat::Result<std::shared_ptr<bulkdrainManager>> newBulkdrainManager(const std::shared_ptr<CorvantaRows>&,
                                                                     const plat::Context&) override {
    ++nDrains;
    return {drain, Error()};
  }
  // What the CSV file's opener (file_importer.h) gives while the fixture
  // holds the maker.
  plat::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string&, int nType, const std::string& sSep,
                                                              const std::string& sQuote) {
    if (errImporter) return {nullptr, errImporter};
    EXPECT_EQ(nType, 1);
    EXPECT_EQ(sSep, ";");
    EXPECT_EQ(sQuote, "\"");
    return {importer, Error()};
  }
};

class BulkJobs : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    m_pPrevious = setBulkJobMaker(&maker);
    s_pMaker = &maker;
    m_pPreviousOpener = setFileImporterOpener(&openWithMaker);
  }
  void TearDown() override {
    setFileImporterOpener(m_pPreviousOpener);
    s_pMaker = nullptr;
    setBulkJobMaker(m_pPrevious);
    Dispatch::TearDown();
  }
  static plat::Result<std::shared_ptr<fileImporter>> openWithMaker(const std::string& sPath, int nType,
                                                                   const std::string& sSep, const std::string& sQuote) {
    return s_pMaker->newFileImporter(sPath, nType, sSep, sQuote);
  }
  static inline FakeMaker* s_pMaker = nullptr;
  FakeMaker maker;
  bulkJobMaker* m_pPrevious = nullptr;
  fileImporterOpener m_pPreviousOpener = nullptr;
};

TEST_F(BulkJobs, BulkfillRunsTheInsertAndIsReused) {
  mode("KOVA");
  auto [rows, err] = run("{fn corvanta_try_bulkfill} INSERT INTO t VALUES (?) ", {{"", 1, intBatch(5)}});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(rows->m_uActivityCount, 5u);
  EXPECT_TRUE(rows->m_bFreedSpool);
  EXPECT_TRUE(peer.aWrites.empty());  // no transaction command either
  EXPECT_EQ(con.m_mapRequestToManager.at("INSERT INTO t VALUES (?)"), maker.fill);
  EXPECT_EQ(maker.fill->asCalls,
            (std::vector<std::string>{"setWarningsAtNew(false)", "setWarnings", "executeInsert(1)"}));

  // The same text again: the connected job is used again.
  auto [rows2, err2] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(5)}});
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(maker.nFills, 1);

  // Its error is the request's, again without transaction commands.
  maker.fill->errInsert = Error::New("load failed");
  auto [rows3, err3] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(5)}});
  EXPECT_EQ(err3.text(), "load failed");
  EXPECT_TRUE(peer.aWrites.empty());

  // A job that is no longer connected is replaced.
  maker.fill->errInsert = Error();
  maker.fill->bConnected = false;
  auto [rows4, err4] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(5)}});
  EXPECT_EQ(maker.nFills, 2);
}

TEST_F(BulkJobs, ARefusedBulkfillRunsAsAnOrdinaryRequest) {
  mode("KOVA");
  // The job refused with warnings when it was made.
  maker.fill->asWarnings = {"too few rows"};
  peer.reply(done(2, 2));
  auto [rows, err] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)", {{"", 1, intBatch(2)}});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (?)"}));
  EXPECT_EQ(dataRows(peer.aWrites[0]).size(), 2u);

  // Bound types the load cannot cast: the job's metadata serves the
  // ordinary INSERT of one row.
  peer = scripted_peer::PeerScript();
  maker.fill->asWarnings.clear();
  maker.fill->bWarningsAtNew = false;
  maker.fill->asTypeCastWarnings = {"cannot cast"};
  peer.reply(done(1, 2));
  auto [rows2, err2] = run("{fn corvanta_try_bulkfill}INSERT INTO t VALUES (?)",
                           {{"", 1, toSqlValue(HostValue(NewCorvantaValueInteger(42)))}});
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(dataRows(peer.aWrites.at(0)), (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x00, 0x2A}}));
}

TEST_F(BulkJobs, ACommitEndsAndAnAbortRollsBackTheJobs) {
  mode("KOVA");
  con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = maker.fill;
  con.m_mapRequestToErrors["COMMIT WORK"] = {"old"};
  peer.reply(done(0, 1));
  auto [rows, err] = run("{fn corvanta_commit}COMMIT WORK");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(maker.fill->asCalls, (std::vector<std::string>{"setWarnings", "endBulkfill"}));
  EXPECT_EQ(con.m_mapRequestToErrors.count("COMMIT WORK"), 0u);

  // A job started under auto-commit is not ended by a commit; an abort
  // rolls it back, and the rollback's error stands ahead of the request's.
  maker.fill->asCalls.clear();
  maker.fill->bAutoCommitted = true;
  peer.reply(done(0, 1));
  auto [rows2, err2] = run("{fn corvanta_commit}SELECT 1");
  EXPECT_TRUE(maker.fill->asCalls.empty());
  peer.reply(startReply({failure(1, 3514, "nothing to abort"), kEndRequest}));
  auto [rows3, err3] = run("abort");
  EXPECT_EQ(maker.fill->asCalls, (std::vector<std::string>{"setWarnings", "rollbackBulkfill"}));
  EXPECT_EQ(err3.text(), "rollback failed");
  // A longer text that begins with the word rolls nothing back.
  maker.fill->asCalls.clear();
  peer.reply(done(0, 1));
  (void)run("abort transaction");
  EXPECT_TRUE(maker.fill->asCalls.empty());
}

// A COMMIT whose load's END LOADING committed the rows and which then
// fails (out of memory sending its own request or ending the transaction)
// tells what the end did, behind its own failure: the host must not take
// the commit for undone and load the rows again. Every allocation after the
// end in turn fails, until none is left to fail.
TEST_F(BulkJobs, ACommitThatFailsPastItsLoadsEndTellsTheEnd) {
  mode("KOVA");
  const char* const pszWords = "Bulkfill of database table t ended: END LOADING committed the load's rows";
  size_t nFailures = 0;
  for (size_t k = 1; k <= 4000; ++k) {
    SCOPED_TRACE(k);
    peer = scripted_peer::PeerScript();
    con.m_socket = scripted_peer::connTo(peer);
    con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = maker.fill;
    maker.fill->asCalls.clear();
    maker.fill->errWords = Error::New(plat::Messagef("%v", pszWords));
    maker.fill->nFailAfterEnd = k;
    peer.reply(done(0, 1));
    peer.reply(done(0, 1));
    std::string sError;
    bool bThrew = false;
    try {
      auto [rows, err] = run("{fn corvanta_commit}COMMIT WORK");
      g_nAnyFailAt = 0;
      if (err) sError = err.text();
    } catch (const std::bad_alloc&) {
      g_nAnyFailAt = 0;
      bThrew = true;
    }
    const bool bFailed = g_nAnyCounted.load() >= k;
    EXPECT_FALSE(bThrew) << "the failure took the load's words with it";
    if (!bFailed) break;  // the k-th allocation never came: all were swept
    ++nFailures;
    if (!sError.empty()) {
      EXPECT_NE(sError.find(pszWords), std::string::npos) << sError;
    }
  }
  EXPECT_GT(nFailures, 0u);
  g_nAnyFailAt = 0;
  maker.fill->nFailAfterEnd = 0;
}

TEST_F(BulkJobs, BulkdrainHandsBackTheControlRows) {
  mode("KOVA");
  maker.drain->control = std::make_shared<CorvantaRows>();
  setRowsStatement(*maker.drain->control, newCorvantaStatement(pCon, plat::Background(), "control"));
  auto [rows, err] = run("{fn corvanta_rows_handle(7600)}{fn corvanta_try_bulkdrain}SELECT * FROM t");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(rows, maker.drain->control);
  EXPECT_EQ(rows->m_bulkdrainManager, maker.drain);
  EXPECT_EQ(maker.drain->asCalls, (std::vector<std::string>{"executeSelect(0)"}));
  // The request's own rows stay registered under its handle.
  std::shared_ptr<CorvantaRows> own = CorvantaRowsFromHandle(0, 7600);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, rows);
  EXPECT_EQ(own->m_bulkdrainManager, maker.drain);
  EXPECT_TRUE(peer.aWrites.empty());

  // The job is connected now: a second request of the same text does not
  // read the running export's rows. Under try it runs as an ordinary
  // request...
  peer.reply(done(0, 1));
  auto [rows2, err2] = run("{fn corvanta_try_bulkdrain}SELECT * FROM t");
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_NE(rows2, maker.drain->control);
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELECT * FROM t"}));
  // ...and under require it fails, sending nothing.
  auto [rows3, err3] = run("{fn corvanta_require_bulkdrain}SELECT * FROM t");
  ASSERT_TRUE(err3);
  EXPECT_NE(err3.text().find("an export of the same request text is still open on this session"), std::string::npos)
      << err3.text();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(maker.nDrains, 1);
  EXPECT_EQ(maker.drain->asCalls.size(), 1u);
  // Closing the request's own rows closes the job.
  own->AvoidFreeingSpool();
  EXPECT_FALSE(own->Close(kOwnClose));
  EXPECT_EQ(maker.drain->asCalls.back(), "closeBulkdrain");
  maker.drain->control->m_bulkdrainManager.reset();
}

// A run that fails, or that the job refuses in try mode, gives no rows to
// close the job with: the dispatch closes it at once. A failed job leaves
// the map; a refused one stays for its warnings and the request runs as an
// ordinary SELECT.
TEST_F(BulkJobs, BulkdrainRunThatFailsOrIsRefusedClosesTheJob) {
  mode("KOVA");
  maker.drain->errSelect = Error::New("select failed");
  auto [rows, err] = run("{fn corvanta_require_bulkdrain}SELECT * FROM t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "select failed");
  EXPECT_EQ(maker.drain->asCalls, (std::vector<std::string>{"executeSelect(0)", "closeBulkdrain"}));
  EXPECT_FALSE(rows->m_bulkdrainManager);
  EXPECT_EQ(con.m_mapRequestToManager.count("SELECT * FROM t"), 0u);
  EXPECT_TRUE(peer.aWrites.empty());

  maker.drain->errSelect = Error();
  maker.drain->bRefused = true;
  maker.drain->asCalls.clear();
  peer.reply(done(0, 1));
  auto [rows2, err2] = run("{fn corvanta_try_bulkdrain}SELECT * FROM t");
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(maker.nDrains, 2);
  EXPECT_EQ(maker.drain->asCalls, (std::vector<std::string>{"executeSelect(0)", "closeBulkdrain"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"SELECT * FROM t"}));
  EXPECT_EQ(con.m_mapRequestToManager.count("SELECT * FROM t"), 1u);
  EXPECT_TRUE(maker.drain->hadWarningsAtNew());
  con.m_mapRequestToManager.clear();
}

// A run that throws (out of memory) leaves no rows to close the job with
// either: the dispatch closes it on the way out and takes it out of the
// map, so that its sessions do not wait for the connection's close.
TEST_F(BulkJobs, BulkdrainRunThatThrowsClosesTheJob) {
  mode("KOVA");
  maker.drain->bSelectThrows = true;
  EXPECT_THROW(run("{fn corvanta_require_bulkdrain}SELECT * FROM t"), std::bad_alloc);
  EXPECT_EQ(maker.drain->asCalls, (std::vector<std::string>{"executeSelect(0)", "closeBulkdrain"}));
  EXPECT_FALSE(maker.drain->isConnected());
  EXPECT_EQ(con.m_mapRequestToManager.count("SELECT * FROM t"), 0u);
  EXPECT_TRUE(peer.aWrites.empty());
}

// The block requests of an export session: three metadata parameters, of
// the three list types in any order.
TEST_F(BulkJobs, BulkdrainMetadataParameters) {
  con.m_params.M_sPartition = "EXPORT";
  mode("KOVA");
  auto scales = [] { return plat::SqlValue(Bytes{0, 2}); };
  auto types = [] { return plat::SqlValue(plat::SqlOpaque::of("[]uint16", std::vector<uint16_t>{497, 949})); };
  auto counts = [] { return plat::SqlValue(plat::SqlOpaque::of("[]uint64", std::vector<uint64_t>{4, 8})); };
  struct Case {
    const char* pszWhat;
    std::vector<plat::NamedValue> aArgs;
    std::string sError;
  };
  std::vector<Case> aCases;
  aCases.push_back({"a batch", {{"", 1, intBatch(2)}}, "[Error 536] Cannot Bulkdrain batched metadata parameters"});
  aCases.push_back({"two values", {{"", 1, scales()}, {"", 2, types()}},
                    "[Error 537] Bulkdrain expected metadata parameter count 3, got 2"});
  aCases.push_back({"a text among them", {{"", 1, scales()}, {"", 2, plat::SqlValue(std::string("x"))}, {"", 3, counts()}},
                    "[Error 538] Bulkdrain found unexpected metadata parameter 2 type string value x"});
  aCases.push_back({"a typed value among them",
                    {{"", 1, toSqlValue(HostValue(NewCorvantaValueInteger(1)))}, {"", 2, types()}, {"", 3, counts()}},
                    "[Error 538] Bulkdrain found unexpected metadata parameter 1 type CorvantaValue(INTEGER) value "
                    "<CorvantaValue>"});
  aCases.push_back({"lists of different lengths",
                    {{"", 1, plat::SqlValue(Bytes{0})}, {"", 2, types()}, {"", 3, counts()}},
                    "[Error 539] Bulkdrain expected equal lengths for metadata parameters, got len(uaScale)=1, "
                    "len(uaRawDataType)=2, len(uaByteCount)=2"});
  for (Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    auto [rows, err] = run("BLOCK REQUEST", std::move(c.aArgs));
    EXPECT_EQ(firstLine(err), driverLine(c.sError));
  }
  EXPECT_TRUE(peer.aWrites.empty());

  peer.reply(startReply({success(1, 2, 1), endStatement(1), kEndRequest}));
  auto [rows, err] = run("BLOCK REQUEST", {{"", 1, counts()}, {"", 2, scales()}, {"", 3, types()}});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(rows->m_aColumnMetadata.size(), 2u);
  // 949 lowered by 500, its low bits cleared.
  EXPECT_EQ(rows->m_aColumnMetadata[1].M_uRawDataType, 949);
  EXPECT_EQ(rows->m_aColumnMetadata[1].M_uCookedDataType, 448);
  EXPECT_EQ(rows->m_aColumnMetadata[1].M_sTypeName, "VARCHAR");
  EXPECT_EQ(rows->m_aColumnMetadata[1].M_uByteCount, 8u);
  EXPECT_EQ(rows->m_aColumnMetadata[1].M_uScale, 2);
  EXPECT_EQ(rows->m_atColumnScanTypes, (std::vector<HostType>{T_int32, T_string}));
  EXPECT_EQ(rows->m_asColumnNames, (std::vector<std::string>{"", ""}));
  // The block request goes out as its text, without values.
  ASSERT_EQ(peer.aWrites.size(), 1u);
  EXPECT_EQ(requestText(peer.aWrites[0]), "BLOCK REQUEST");
  EXPECT_TRUE(dataRows(peer.aWrites[0]).empty());
}

// A batch still in the host's bytes reaches the other ways decoded: an
// export session refuses it as a batch, as it refuses rows of values.
TEST_F(BulkJobs, AnUndecodedBatchIsABatchToTheOtherWays) {
  con.m_params.M_sPartition = "EXPORT";
  mode("KOVA");
  Bytes ab;
  for (int32_t n : {1, 2}) {
    serializeInt(ab, n, false);
    serializeTerminator(ab);
  }
  serializeTerminator(ab);
  auto [rows, err] = run("BLOCK REQUEST", {{"", 1, batchArgument(hostBindStream{ab, false, 2, &decodeBindStream})}});
  EXPECT_EQ(firstLine(err), driverLine("[Error 536] Cannot Bulkdrain batched metadata parameters"));
  EXPECT_TRUE(peer.aWrites.empty());
}

// One segment of CSV records: n rows of one INTEGER.
importedSegment csvSegment(int nFirst, int n, uint64_t nLast, Error readErr = Error(), bool bParse = false) {
  importedSegment s;
  for (int i = 0; i < n; ++i) s.aaoRecords.push_back({NamedValue{"", 1, HostValue(NewCorvantaValueInteger(nFirst + i))}});
  s.nLastRecordProcessed = nLast;
  s.readErr = std::move(readErr);
  s.bParseError = bParse;
  return s;
}

TEST_F(BulkJobs, TheCSVImportLoop) {
  mode("ANSI");
  con.m_params.M_sFieldSeparator = ";";
  // Records 1-2 go in; records 3-4 come with a parser error of record 5;
  // records 6-7 fail in the database; then the file ends.
  maker.importer->aSegments.push_back(csvSegment(1, 2, 2));
  maker.importer->aSegments.push_back(csvSegment(3, 2, 5, Error::New("record 5: bad quote"), true));
  maker.importer->aSegments.push_back(csvSegment(6, 2, 7));
  peer.reply(done(2, 2, true));
  peer.reply(done(2, 2, true));
  peer.reply(startReply({errorOf(49, 1, 2801, "dup"), kEndRequest}, true));
  peer.reply(done(0, 1, false));
  auto [rows, err] = run("{fn corvanta_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)");
  EXPECT_EQ(sent(), (std::vector<std::string>{"INSERT INTO t VALUES (?)", "INSERT INTO t VALUES (?)",
                                               "INSERT INTO t VALUES (?)", "COMMIT"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(firstLine(err), driverLine("[Error 528] A failure occurred while reading rows 3 through 5 from a batch "
                                       "file and one or more of these rows were not inserted. Details of the "
                                       "failures can be found in this error message."));
  EXPECT_NE(err.text().find("Caused by record 5: bad quote"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("[Error 528] A failure occurred while executing rows 6 through 7 of a batch request and "
                            "none of these rows were inserted."),
            std::string::npos)
      << err.text();
  EXPECT_EQ(dataRows(peer.aWrites[1]), (std::vector<Bytes>{{0x00, 0, 0, 0, 3}, {0x00, 0, 0, 0, 4}}));
  EXPECT_EQ(maker.importer->nClosed, 1);
  EXPECT_EQ(rows->m_fileImporter, nullptr);
}

TEST_F(BulkJobs, CSVImportStopsAtAReadErrorAndInKOVAModeAtTheFirstFailure) {
  mode("KOVA");
  con.m_params.M_sFieldSeparator = ";";
  maker.importer->aSegments.push_back(csvSegment(1, 1, 1));
  maker.importer->aSegments.push_back(csvSegment(0, 0, 1, Error::New("disk gone")));
  peer.reply(done(1, 2));
  auto [rows, err] = run("{fn corvanta_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)");
  EXPECT_EQ(firstLine(err), driverLine("[Error 541] Read error: disk gone"));
  EXPECT_EQ(sent().size(), 1u);

  // KOVA mode without auto-commit: the first failure fails the whole load.
  peer = scripted_peer::PeerScript();
  con.m_bAutoCommit = false;
  con.m_bInTransaction = true;
  maker.importer = std::make_shared<FakeImporter>();
  maker.importer->aSegments.push_back(csvSegment(1, 2, 2));
  maker.importer->aSegments.push_back(csvSegment(3, 2, 4));
  peer.reply(startReply({failure(1, 2801, "dup"), kEndRequest}));
  auto [rows2, err2] = run("{fn corvanta_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)");
  EXPECT_EQ(firstLine(err2), driverLine("[Error 528] A failure occurred while executing rows 1 through 2 and the "
                                        "entire batch request failed."));
  EXPECT_EQ(sent().size(), 1u);

  // A file that cannot be opened.
  maker.errImporter = Error::New("no such file");
  auto [rows3, err3] = run("{fn corvanta_read_csv(/tmp/none.csv)}INSERT INTO t VALUES (?)");
  EXPECT_EQ(firstLine(err3), driverLine("[Error 542] Escape function CORVANTA_READ_CSV specifies an inaccessible file "
                                        "/tmp/none.csv"));
}

}  // namespace
