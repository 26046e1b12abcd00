// The reader that fetches one export session's blocks ahead of the
// application, against a scripted peer: the block ids it asks for, the
// decoded rows in order, the end of the session's blocks with and without
// spool, a row that cannot be read, a dropped session, a stop while the
// reader waits with blocks nobody takes, and the rows written ahead as the
// host's row stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvantasql/bulk/bulkdrain_ahead.h"
#include "corvantasql/bulk/bulkdrain_layout.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "marvek/host_memory.h"
#include "marvek/row_stream_sink.h"
#include "request_replies.h"
#include "loopback_peer.h"
#include "scripted_peer.h"
#include "thread_fault.h"
#include "value_test_util.h"

namespace {

using namespace corvantasql;
using namespace request_replies;

// A record of one INTEGER column: no NULL bit, then the value big-endian.
Bytes intRecord(uint32_t n) { return record(cat({{0x00}, u32(n)})); }

// A block reply of the given INTEGER values.
Bytes block(std::vector<uint32_t> aValues) {
  std::vector<Bytes> aParcels = {success(1, uint32_t(aValues.size()), 1)};
  for (uint32_t n : aValues) aParcels.push_back(intRecord(n));
  aParcels.push_back(endStatement(1));
  aParcels.push_back(kEndRequest);
  return startReply(aParcels);
}

class BlockReader : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
    freshSession();
  }
  // An export session logged on, its peer the script.
  void freshSession() {
    reader.reset();
    if (con) {
      con->m_bLoggedOn = false;
      con->m_socket.reset();
    }
    peer = scripted_peer::PeerScript();
    con = std::make_shared<corvantaConnection>();
    con->m_uSessionNumber = 31;
    con->m_socket = scripted_peer::connTo(peer);
    con->m_bLoggedOn = true;
    con->m_params.M_sPartition = "EXPORT";
    con->m_params.M_sTMode = "KOVA";
  }
  void TearDown() override {
    reader.reset();
    con->m_bLoggedOn = false;
    con->m_socket.reset();
    G_sVersionNumber.set(m_sSavedVersion);
  }

  // One INTEGER column (nullable INTEGER, 4 bytes, no scale).
  static aheadPlan plan(bool bNoSpool, uint64_t uBlkCount, size_t nIndex, size_t nInUse) {
    aheadPlan p;
    p.uStmtNumber = 1;
    p.bNoSpool = bNoSpool;
    p.uBlkCount = uBlkCount;
    p.nIndex = nIndex;
    p.nInUse = nInUse;
    p.aBindMetadata = {{"", 1, plat::SqlOpaque::of("[]uint16", std::vector<uint16_t>{497})},
                       {"", 2, plat::SqlOpaque::of("[]uint64", std::vector<uint64_t>{4})},
                       {"", 3, plat::SqlValue(plat::Bytes{0})}};
    return p;
  }
  void startReader(aheadPlan p, size_t nAhead = 2) {
    reader = std::make_unique<blockReader>(con, std::move(p), plat::Background(), nAhead);
    ASSERT_TRUE(reader->start());
    reader->go();
  }
  // A reader that writes its rows as the row stream in the given byte
  // order, through a writer of the host's sink.
  void startStreamReader(aheadPlan p, bool bLittleEndian) {
    HostBlock out;
    rowStreamPlan streamPlan;
    rowStreamSink sink(out, streamPlan, bLittleEndian, nullptr);
    std::unique_ptr<aheadRowWriter> writer = sink.makeAheadWriter();
    ASSERT_TRUE(writer);
    reader = std::make_unique<blockReader>(con, std::move(p), plat::Background(), 2, std::move(writer));
    ASSERT_TRUE(reader->start());
    reader->go();
  }
  // The block's rows as the row stream wrote them, one text each.
  static std::vector<Bytes> streamRows(const aheadBlock& b) {
    std::vector<Bytes> a;
    if (!b.pWriter) return a;
    EXPECT_EQ(b.aRowEnds.size(), b.nRows);
    const plat::ByteView ab = b.pWriter->bytes();
    size_t nStart = 0;
    for (size_t nEnd : b.aRowEnds) {
      a.emplace_back(ab.begin() + nStart, ab.begin() + nEnd);
      nStart = nEnd;
    }
    return a;
  }
  static std::vector<int32_t> values(const aheadBlock& b) {
    std::vector<int32_t> a;
    for (size_t i = 0; i < b.nRows * b.nColumns; ++i) {
      const int32_t* p = b.aValues[i].getIf<int32_t>();
      a.push_back(p ? *p : -1);
    }
    return a;
  }
  // The raw ids of the block requests written (the request parcel's body).
  std::vector<std::string> ids() const {
    std::vector<std::string> a;
    for (const Bytes& ab : peer.aWrites) a.push_back(requestText(ab));
    return a;
  }

  scripted_peer::PeerScript peer;
  std::shared_ptr<corvantaConnection> con;
  std::unique_ptr<blockReader> reader;
  std::string m_sSavedVersion;
};

std::string id8(uint32_t uStmt, uint32_t uBlock) {
  Bytes ab = cat({u32(uStmt), u32(uBlock)});
  return std::string(ab.begin(), ab.end());
}

// With spool the second of three sessions asks for blocks 2, 5 and 8 of 8
// and then ends; the rows come back decoded, block by block.
TEST_F(BlockReader, AsksForItsShareOfTheBlocksAndDecodesThemInOrder) {
  peer.reply(block({20, 21}));
  peer.reply(block({50}));
  peer.reply(block({}));
  startReader(plan(false, 8, 1, 3));
  struct Want {
    std::vector<int32_t> aValues;
    uint64_t uActivityCount;
  };
  for (const Want& w : {Want{{20, 21}, 2}, Want{{50}, 1}, Want{{}, 0}}) {
    std::unique_ptr<aheadBlock> b = reader->take();
    ASSERT_FALSE(b->err) << b->err.text();
    EXPECT_FALSE(b->bNoMoreData);
    EXPECT_EQ(b->nColumns, 1u);
    EXPECT_EQ(values(*b), w.aValues);
    EXPECT_EQ(b->uActivityCount, w.uActivityCount);
    reader->giveBack(std::move(b));
  }
  std::unique_ptr<aheadBlock> end = reader->take();
  EXPECT_TRUE(end->bNoMoreData);
  EXPECT_FALSE(end->err);
  reader->stop();
  // Statement 1 in the high half, the block number in the low half.
  EXPECT_EQ(ids(), (std::vector<std::string>{id8(1, 2), id8(1, 5), id8(1, 8)}));
  EXPECT_EQ(con->m_uUnreadSendOnlyResponses, 0u);
}

// Without spool the id names only the statement, and the database's 9112
// ends the session's blocks without an error; any other failure is the
// session's error, after the blocks before it.
TEST_F(BlockReader, WithoutSpoolTheDatabaseEndsTheBlocks) {
  struct Case {
    const char* pszWhat;
    uint16_t uCode;
    bool bNoMoreData;
  };
  for (const Case& c : {Case{"no more blocks", 9112, true}, Case{"another failure", 3807, false}}) {
    SCOPED_TRACE(c.pszWhat);
    freshSession();
    peer.reply(block({1, 2, 3}));
    peer.reply(startReply({failure(1, c.uCode, "No more data.")}));
    startReader(plan(true, kNoSpoolBlockCount, 0, 2));
    std::unique_ptr<aheadBlock> b = reader->take();
    EXPECT_EQ(values(*b), (std::vector<int32_t>{1, 2, 3}));
    std::unique_ptr<aheadBlock> end = reader->take();
    EXPECT_TRUE(end->bReceiveFailed);
    EXPECT_EQ(end->bNoMoreData, c.bNoMoreData);
    EXPECT_EQ(bool(end->err), !c.bNoMoreData);
    if (end->err) {
      EXPECT_NE(end->err.text().find("[Error 3807]"), std::string::npos) << end->err.text();
    }
    reader->stop();
    // One request is out at a time: the second went out once the first's
    // answer was read, and none follows the answer that ended the blocks.
    const std::string sStatement1("\0\0\0\1", 4);
    EXPECT_EQ(ids(), (std::vector<std::string>{sStatement1, sStatement1}));
    EXPECT_EQ(con->m_uUnreadSendOnlyResponses, 0u);
  }
}

// A record that cannot be read ends its block there: the rows before it
// are handed out, then its error; nothing further is asked for.
TEST_F(BlockReader, ARowThatCannotBeReadEndsTheBlockAtThatRow) {
  peer.reply(startReply({success(1, 3, 1), intRecord(7), intRecord(8), record({0x00, 0x01}), endStatement(1),
                         kEndRequest}));
  peer.reply(block({9}));
  startReader(plan(false, 4, 0, 2));
  std::unique_ptr<aheadBlock> b = reader->take();
  EXPECT_FALSE(b->bReceiveFailed);
  EXPECT_EQ(values(*b), (std::vector<int32_t>{7, 8}));
  ASSERT_TRUE(b->err);
  EXPECT_NE(b->err.text().find("Malformed record"), std::string::npos) << b->err.text();
  reader->stop();
  // The next block's request had gone out with the first and stays
  // unread.
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(con->m_uUnreadSendOnlyResponses, 1u);
}

// A peer that ends the stream instead of answering: the session's error
// comes where its next block would have.
TEST_F(BlockReader, ADroppedSessionGivesAnErrorInPlaceOfItsBlock) {
  peer.reply(block({1}));
  startReader(plan(false, 6, 0, 1));
  std::unique_ptr<aheadBlock> b = reader->take();
  EXPECT_EQ(values(*b), (std::vector<int32_t>{1}));
  std::unique_ptr<aheadBlock> failed = reader->take();
  EXPECT_TRUE(failed->bReceiveFailed);
  EXPECT_FALSE(failed->bNoMoreData);
  EXPECT_TRUE(failed->err);
  EXPECT_EQ(failed->nRows, 0u);
}

// A reader whose blocks nobody takes waits with at most its share ready
// (and its one request out), and stops at once when told, leaving that
// request unread.
TEST_F(BlockReader, StopsWhileItWaitsForRoom) {
  for (uint32_t i = 1; i <= 10; ++i) peer.reply(block({i}));
  // Counted on the reader's thread; the script itself is read once the
  // reader has stopped.
  std::atomic<size_t> nWrites = 0;
  peer.onWrite = [&nWrites](size_t n) { nWrites = n; };
  startReader(plan(false, 10, 0, 1), 1);
  // The first block decoded, the second's request sent: then it waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (nWrites < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never sent its second request";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(nWrites, 2u) << "read past its room";
  reader->stop();
  EXPECT_EQ(peer.aWrites.size(), 2u);
  EXPECT_EQ(con->m_uUnreadSendOnlyResponses, 1u);
  // A stopped reader's block that was ready is still there to take.
  std::unique_ptr<aheadBlock> b = reader->take();
  EXPECT_EQ(values(*b), (std::vector<int32_t>{1}));
}

// Rows written ahead for the host's row stream: each row's elements as
// the stream carries them (I and four bytes in the stream's byte order, N
// for NULL, Z after the row), worked out by hand; the blocks come in order,
// their buffers reused once handed back.
TEST_F(BlockReader, WritesTheRowStreamOfEachBlockInTheStreamsByteOrder) {
  struct Case {
    const char* pszWhat;
    bool bLittleEndian;
    std::vector<Bytes> aFirst;
    std::vector<Bytes> aSecond;
  };
  const Case aCases[] = {
      {"little-endian",
       true,
       {{'I', 0x04, 0x03, 0x02, 0x01, 'Z'}, {'N', 'Z'}, {'I', 0xFE, 0xFF, 0xFF, 0xFF, 'Z'}},
       {{'I', 0x07, 0x00, 0x00, 0x00, 'Z'}}},
      {"big-endian",
       false,
       {{'I', 0x01, 0x02, 0x03, 0x04, 'Z'}, {'N', 'Z'}, {'I', 0xFF, 0xFF, 0xFF, 0xFE, 'Z'}},
       {{'I', 0x00, 0x00, 0x00, 0x07, 'Z'}}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    freshSession();
    // 0x01020304, NULL (presence bit set, the field's zeros), -2; then 7.
    peer.reply(startReply({success(1, 3, 1), intRecord(0x01020304), record(cat({{0x80}, u32(0)})),
                           intRecord(0xFFFFFFFE), endStatement(1), kEndRequest}));
    peer.reply(block({7}));
    startStreamReader(plan(false, 2, 0, 1), c.bLittleEndian);
    std::unique_ptr<aheadBlock> b = reader->take();
    ASSERT_FALSE(b->err) << b->err.text();
    EXPECT_EQ(b->nRows, 3u);
    EXPECT_EQ(b->uActivityCount, 3u);
    EXPECT_EQ(streamRows(*b), c.aFirst);
    reader->giveBack(std::move(b));
    std::unique_ptr<aheadBlock> second = reader->take();
    ASSERT_FALSE(second->err) << second->err.text();
    EXPECT_EQ(streamRows(*second), c.aSecond);
    EXPECT_TRUE(reader->take()->bNoMoreData);
    reader->stop();
  }
}

// A record that cannot be read ends a written block at that row too: the
// rows before it are whole, and no byte of the bad row is counted.
TEST_F(BlockReader, AWrittenBlockEndsAtARowThatCannotBeRead) {
  peer.reply(startReply({success(1, 3, 1), intRecord(5), record({0x00, 0x01}), intRecord(6), endStatement(1),
                         kEndRequest}));
  startStreamReader(plan(false, 1, 0, 1), true);
  std::unique_ptr<aheadBlock> b = reader->take();
  EXPECT_EQ(streamRows(*b), (std::vector<Bytes>{{'I', 0x05, 0x00, 0x00, 0x00, 'Z'}}));
  ASSERT_TRUE(b->err);
  EXPECT_NE(b->err.text().find("Malformed record"), std::string::npos) << b->err.text();
  reader->stop();
}

}  // namespace

namespace {

// A gateway that takes the block request and never answers: a stop of the
// reader waits for the reply no longer than the session's Abort reply time,
// and then the session is lost rather than the caller held.
TEST(BlockReaderSilentGateway, AStopDoesNotWaitForAReplyThatNeverComes) {
  loopback::Listener listener;
  loopback::Pair p = loopback::connect(listener, false);
  auto con = std::make_shared<corvantaConnection>();
  con->m_socket = std::move(p.client);
  con->m_bLoggedOn = true;
  con->m_params.M_sPartition = "EXPORT";
  con->m_params.M_sTMode = "KOVA";
  con->m_durAbortReplyTimeout = std::chrono::milliseconds(200);
  aheadPlan plan;
  plan.uStmtNumber = 1;
  plan.uBlkCount = 4;
  plan.aBindMetadata = {{"", 1, plat::SqlOpaque::of("[]uint16", std::vector<uint16_t>{497})},
                        {"", 2, plat::SqlOpaque::of("[]uint64", std::vector<uint64_t>{4})},
                        {"", 3, plat::SqlValue(plat::Bytes{0})}};
  blockReader reader(con, std::move(plan), plat::Background(), 2);
  ASSERT_TRUE(reader.start());
  reader.go();
  // The request has reached the gateway: the reader waits for its reply.
  ASSERT_FALSE(loopback::recvBytes(p.server.get(), 1, std::chrono::seconds(60)).empty());
  std::atomic<bool> bStopped = false;
  std::thread stopper([&] {
    reader.stop();
    bStopped = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bStopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool bStoppedInTime = bStopped;
  // Let the reader go so that the test ends either way.
  if (!bStoppedInTime) p.server.reset();
  stopper.join();
  EXPECT_TRUE(bStoppedInTime) << "the stop waited for a reply that never came";
  con->m_bLoggedOn = false;
}

}  // namespace

namespace {

// The reader's thread fails at its start, and then cannot have the block
// that would tell of it either (both out of memory).
void failsAndHasNoBlock(std::string_view sThread, plat::threadPoint point) {
  if (sThread == "block reader" && point != plat::threadPoint::launch) throw std::bad_alloc();
}

}  // namespace

// A reader's thread that cannot be made, out of memory included: start()
// says so, and the blocks are read on the application's thread instead.
TEST_F(BlockReader, AThreadThatCannotBeMadeIsNoStart) {
  for (threadfault::kind what : {threadfault::kind::badAlloc, threadfault::kind::runtimeError}) {
    threadfault::threadFault fault("block reader", plat::threadPoint::launch, what);
    reader = std::make_unique<blockReader>(con, plan(false, 6, 0, 1), plat::Background(), 2);
    EXPECT_FALSE(reader->start());
    EXPECT_EQ(fault.thrown(), 1);
    reader.reset();
  }
  EXPECT_TRUE(peer.aWrites.empty());
}

// A fault in the reader's thread, out of memory included, reaches the
// application in place of the next block, even when no block could be had
// to carry it; the thread ends, and nothing waits for ever.
TEST_F(BlockReader, AFaultInTheThreadReachesTheApplicationInPlaceOfItsBlock) {
  {
    threadfault::threadFault fault("block reader", plat::threadPoint::start, threadfault::kind::runtimeError);
    startReader(plan(false, 6, 0, 1));
    std::unique_ptr<aheadBlock> failed = reader->take();
    EXPECT_TRUE(failed->bReceiveFailed);
    ASSERT_TRUE(failed->pException);
    EXPECT_THROW(std::rethrow_exception(failed->pException), std::runtime_error);
    reader.reset();
  }
  plat::setThreadPointHook(failsAndHasNoBlock);
  startReader(plan(false, 6, 0, 1));
  std::unique_ptr<aheadBlock> failed = reader->take();
  plat::setThreadPointHook(nullptr);
  EXPECT_TRUE(failed->bReceiveFailed);
  ASSERT_TRUE(failed->pException);
  EXPECT_THROW(std::rethrow_exception(failed->pException), std::bad_alloc);
  EXPECT_TRUE(peer.aWrites.empty());
}
