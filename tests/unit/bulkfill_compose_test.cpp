// A load's batch composed by each load session straight from the host's
// rows, against the general way (the batch validated into bare rows, dealt
// one row at a time, each session's request composed from the rows lent to
// it): for a table of batches, the bytes of every message each session
// sends, pass by pass, the rows each request takes, the rows accepted and
// where the next execution's dealing starts must be the same. The passes
// run in turn and, where every session has a connection of its own, from a
// thread per session.
// Threads: the load sessions compose their rows on a thread each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "corvantasql/bulk/bulkfill_distribute.h"
#include "corvantasql/bulk/bulkfill_read_ahead.h"
#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "corvantasql/value/value_text.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"
#include "marvek/value_stream.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::hexOf;
using HostRowList = std::vector<std::vector<HostValue>>;

// A session with a request of its own, wired as the driver wires them.
struct session {
  std::shared_ptr<corvantaConnection> pCon = std::make_shared<corvantaConnection>();
  corvantaConnection& con = *pCon;
  CorvantaRows rows;
  explicit session(bool bLoad, uint32_t uRequestLimit) {
    rows.m_con = pCon;
    con.m_uSessionNumber = 31;
    con.m_params.M_sPartition = bLoad ? "BULKFILL" : "SYK/SQL";
    rows.m_uRequestLimit = uRequestLimit;
    rows.m_sNativeSQL = "INSERT INTO t VALUES (?)";
  }
};

// Composes each request as a load session's request composes it, and
// records every message (or error) and the rows each request takes.
struct recordingChannel : loadChannel {
  std::vector<std::unique_ptr<session>>& aSessions;
  std::vector<bindMetadata> aMetadata;
  bool bConcurrent = false;
  std::vector<std::vector<std::string>> aLog;  // per session, one line a request
  std::vector<int> anTaken;
  std::vector<uint64_t> auPlaced;
  // With bTakenAtReply, the count of rows taken says all rows lent until
  // the request's reply is read, and only then the rows really taken.
  bool bTakenAtReply = false;
  std::vector<char> abReplied;
  std::vector<loadSessionRows*> apRows;  // each session's rows, as last sent
  // Per session, one a reply: whether the session's next rows were laid
  // out (over the soiled memory) before the reply was read.
  std::vector<std::vector<int>> aAhead;

  recordingChannel(std::vector<std::unique_ptr<session>>& a, std::vector<bindMetadata> m, bool bThreads)
      : aSessions(a), aMetadata(std::move(m)), bConcurrent(bThreads), aLog(a.size()), anTaken(a.size()),
        auPlaced(a.size()), abReplied(a.size()), apRows(a.size()), aAhead(a.size()) {}

  Error sendOnly(size_t i, loadSessionRows& rows) override {
    session& s = *aSessions[i];
    apRows[i] = &rows;
    abReplied[i] = 0;
    std::vector<NamedValue> aValues(1);
    aValues[0].nOrdinal = 1;
    size_t nLent = 0;
    if (rows.pLearned) {
      BoundBatch b;
      b.pComposed = &rows.next;
      nLent = rows.next.size();
      aValues[0].value = std::move(b);
    } else {
      nLent = rows.aaRows.size();
      aValues[0].value = BoundBatch{std::move(rows.aaRows)};
    }
    s.con.m_nBulkfillCurrentRow = -1;
    const boundBatch view(aValues[0].value);
    const composedBatch* pLaid = laidOutLoadRows(s.rows, view);
    // Rows laid out in their message's memory go out from there unless
    // the session sends multipart rows.
    EXPECT_EQ(pLaid != nullptr, rows.pLearned != nullptr && !s.rows.m_bUseLOB);
    plat::Result<plat::Bytes> m;
    if (pLaid != nullptr) {
      plat::Result<std::span<uint8_t>> laid = composeLaidOutStartMessage(s.rows, *pLaid);
      m.err = laid.err;
      m.value.assign(laid.value.begin(), laid.value.end());
      // The copy composeStartMessage makes is that message too.
      const int nTaken = s.con.m_nBulkfillCurrentRow;
      s.con.m_nBulkfillCurrentRow = -1;
      plat::Result<plat::Bytes> copy = composeStartMessage(s.rows, aValues, aMetadata, true);
      EXPECT_EQ(s.con.m_nBulkfillCurrentRow, nTaken);
      EXPECT_EQ(bool(copy.err), bool(m.err));
      if (!m.err) {
        EXPECT_TRUE(copy.value == m.value);
      }
    } else {
      m = composeStartMessage(s.rows, aValues, aMetadata, true);
    }
    if (!rows.pLearned) rows.aaRows = std::move(std::get<BoundBatch>(aValues[0].value).aRows);
    anTaken[i] = s.con.m_nBulkfillCurrentRow;
    auPlaced[i] = anTaken[i] > 0 ? uint64_t(anTaken[i]) : nLent;
    aLog[i].push_back(m.err ? "error " + testutil::firstLine(m.err)
                            : "taken " + std::to_string(anTaken[i]) + " " + hexOf(m.value));
    if (rows.pLearned && !m.err) {
      // The memory the session's next request is laid out in, soiled all
      // through: that message must still match byte for byte.
      plat::PageBuffer& ab = rows.next.abLaidOut;
      std::fill(ab.data(), ab.data() + ab.capacity(), uint8_t(0xA5));
    }
    return m.err;
  }
  plat::Result<uint64_t> receiveOnly(size_t i) override {
    const loadSessionRows& rows = *apRows[i];
    aAhead[i].push_back(rows.pLearned && rows.nDone < rows.nCount && rows.next.abLaidOut.data() != nullptr &&
                        rows.next.abLaidOut.data()[MESSAGE_HEADER_LENGTH] != 0xA5);
    abReplied[i] = 1;
    return {auPlaced[i], Error()};
  }
  int rowsTaken(size_t i) const override { return bTakenAtReply && !abReplied[i] ? 0 : anTaken[i]; }
  bool concurrent() const override { return bConcurrent; }
  uint64_t requestRoom(size_t i) const override { return aSessions[i]->rows.m_uRequestLimit; }
};

// One execution's outcome: every message of every session, the rows
// accepted, the next dealing's first session, or an error.
struct outcome {
  std::vector<std::vector<std::string>> aLog;
  uint64_t uAccepted = 0;
  std::string sError;
  size_t nNextIndex = 0;
  std::vector<bindMetadata> aMetadata;
  std::vector<std::vector<int>> aAhead;
};

struct composeCase;

class BulkfillCompose : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
    m_prepared.rows.m_bSendSIP = false;  // a load's rows are never described
  }
  void TearDown() override { G_sVersionNumber.set(m_sSavedVersion); }

  void makeSessions(size_t n, uint32_t uRequestLimit, bool bLOB = false) {
    m_aSessions.clear();
    for (size_t i = 0; i < n; ++i) {
      m_aSessions.push_back(std::make_unique<session>(true, uRequestLimit));
      m_aSessions.back()->rows.m_bUseLOB = bLOB;
    }
  }

  // Case c sent the general way and the one-go way (learned in ranges with
  // bRanges), each from fresh sessions: the one-go way takes the rows and
  // sends the same messages; want and got are the two outcomes.
  void sendBothWays(const composeCase& c, bool bThreads, bool bRanges, const std::string& sWhat, outcome& want,
                    outcome& got);

  // The general way: validated bare, dealt row by row, rows lent whole.
  outcome general(HostRowList aRows, size_t& nIndex, uint32_t uFirstNumber, bool bThreads) {
    outcome o;
    std::vector<NamedValue> aValues(1);
    aValues[0].nOrdinal = 1;
    aValues[0].value = BoundBatch{std::move(aRows)};
    deferredLobTokens tokens;
    plat::Result<std::vector<bindMetadata>> v = validateBatchValuesBare(m_prepared.rows, aValues, tokens, 1);
    EXPECT_TRUE(tokens.empty());
    if (v.err) {
      o.sError = "validate " + testutil::firstLine(v.err);
      return o;
    }
    o.aMetadata = v.value;
    std::vector<loadSessionRows> aPer(m_aSessions.size());
    HostRowList& aAll = std::get<BoundBatch>(aValues[0].value).aRows;
    for (size_t r = 0; r < aAll.size(); ++r) {
      dealRowNumberedLater(aPer, nIndex, std::move(aAll[r]), uFirstNumber + uint32_t(r));
    }
    sendDealt(aPer, v.value, nIndex, bThreads, o);
    return o;
  }

  // The one-go way: learned once, each session composing its own rows.
  // Empty metadata and no log when the batch is declined.
  // With bRanges, the batch is learned by a thread a session, in ranges of
  // a row or more each.
  outcome oneGo(const HostRowList& aRows, size_t& nIndex, uint32_t uFirstNumber, bool bThreads, bool& bTaken,
                bool bRanges = false) {
    outcome o;
    const BoundBatch batch{aRows};
    auto pLearned = std::make_shared<loadBatchComposer>();
    bTaken = bRanges ? pLearned->learn(m_prepared.rows, batch, m_aSessions.size(), 1)
                     : pLearned->learn(m_prepared.rows, batch);
    if (!bTaken) return o;
    o = sendLearned(pLearned, nIndex, uFirstNumber, bThreads);
    // The host's rows are only read.
    EXPECT_EQ(batch.aRows.size(), aRows.size());
    return o;
  }

  // The same for a batch still in the host's bytes.
  outcome oneGoStream(const hostBindStream& stream, size_t& nIndex, uint32_t uFirstNumber, bool bThreads,
                      bool& bTaken, bool bRanges = false) {
    outcome o;
    BoundBatch batch;
    batch.stream = stream;
    auto pLearned = std::make_shared<loadBatchComposer>();
    bTaken = bRanges ? pLearned->learn(m_prepared.rows, batch, m_aSessions.size(), 1)
                     : pLearned->learn(m_prepared.rows, batch);
    if (!bTaken) return o;
    EXPECT_EQ(pLearned->rowCount(), stream.nRows);
    return sendLearned(pLearned, nIndex, uFirstNumber, bThreads);
  }

  // Deals a learned batch from nIndex on and sends it in passes.
  outcome sendLearned(const std::shared_ptr<loadBatchComposer>& pLearned, size_t& nIndex, uint32_t uFirstNumber,
                      bool bThreads) {
    outcome o;
    o.aMetadata = pLearned->metadata();
    std::vector<loadSessionRows> aPer(m_aSessions.size());
    dealLearnedRows(aPer, nIndex, pLearned, uFirstNumber);
    if (m_pMemory != nullptr) lendMessageMemory(aPer, *m_pMemory);
    sendDealt(aPer, pLearned->metadata(), nIndex, bThreads, o);
    if (m_pMemory != nullptr) keepMessageMemory(aPer, *m_pMemory);
    return o;
  }

  // Sends the dealt rows in passes over recording sessions into `o`.
  void sendDealt(std::vector<loadSessionRows>& aPer, const std::vector<bindMetadata>& aMetadata, size_t nIndex,
                 bool bThreads, outcome& o) {
    recordingChannel ch(m_aSessions, aMetadata, bThreads);
    ch.bTakenAtReply = m_bTakenAtReply;
    plat::Result<uint64_t> sent = sendInPasses(aPer, ch);
    o.aLog = ch.aLog;
    o.aAhead = ch.aAhead;
    o.uAccepted = sent.value;
    if (sent.err) o.sError = testutil::firstLine(sent.err);
    o.nNextIndex = nIndex;
  }

  bool m_bTakenAtReply = false;
  // Where a job keeps its sessions' message memory between executions:
  // lent and taken back around each learned batch sent, when set.
  std::vector<plat::PageBuffer>* m_pMemory = nullptr;
  session m_prepared{false, 1 << 20};
  std::vector<std::unique_ptr<session>> m_aSessions;
  std::string m_sSavedVersion;
};

HostValue num(std::string_view s) { return HostValue(ParseCorvantaValueNumber(s)); }

// Rows of every kind the one-go way takes, NULLs among them: before a
// column's first value, after it, and a column of NULLs only.
HostRowList mixedRows(size_t nRows) {
  HostRowList a;
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    std::vector<HostValue> r;
    r.emplace_back(int32_t(i * 3 - 7));
    r.emplace_back(i % 5 == 2 ? HostValue() : HostValue(int64_t(i) * 1000000007LL));
    r.emplace_back(k < 2 ? HostValue() : HostValue(double(i) / 7));
    r.emplace_back(i % 4 == 1 ? HostValue() : HostValue(std::string(size_t(i * 13 % 40), char('a' + i % 26))));
    r.emplace_back(plat::Bytes(size_t(i % 6), uint8_t(i)));
    r.emplace_back(i % 3 == 0 ? HostValue() : num(std::to_string(i * 17) + "." + std::to_string(i % 10)));
    r.emplace_back(HostValue(NewCorvantaValueDateANSI("2024-0" + std::to_string(1 + i % 9) + "-1" +
                                                      std::to_string(i % 10))));
    r.emplace_back(HostValue(NewCorvantaValueTimestamp("2020-01-02 03:04:05.12345" + std::to_string(i % 10))));
    r.emplace_back(HostValue());
    a.push_back(std::move(r));
  }
  return a;
}

// Two columns like the benchmark's, and a wide row of nine integers (the
// row number's indicator bit then starts a byte of its own).
HostRowList pairRows(size_t nRows, size_t nFrom) {
  HostRowList a;
  for (size_t i = nFrom; i < nFrom + nRows; ++i) {
    a.push_back({HostValue(int32_t(i)), HostValue("row " + std::to_string(i))});
  }
  return a;
}
HostRowList eightIntegers(size_t nRows) {
  HostRowList a;
  for (size_t k = 0; k < nRows; ++k) {
    std::vector<HostValue> r;
    for (int i = 0; i < 8; ++i) r.emplace_back((k + size_t(i)) % 3 == 0 ? HostValue() : HostValue(int32_t(k * 8 + size_t(i))));
    a.push_back(std::move(r));
  }
  return a;
}

// Rows whose bodies straddle the length where a parcel's header turns
// from the short form to the long one (65531 bytes of body and less take
// the short form): three texts, two of the longest a row may carry, the
// third making the body nBody bytes long, the row number included. A
// short row (the texts empty) follows each.
HostRowList rowsAroundTheLongHeader(std::initializer_list<size_t> anBody) {
  HostRowList a;
  int32_t k = 0;
  for (size_t nBody : anBody) {
    // Indicator byte, integer, three length prefixes, row number: 15 bytes.
    const size_t nThird = nBody - 15 - 2 * kMaxInlineTextBytes;
    a.push_back({HostValue(k++), HostValue(std::string(kMaxInlineTextBytes, 'a')),
                 HostValue(std::string(kMaxInlineTextBytes, 'b')), HostValue(std::string(nThird, 'c'))});
    a.push_back({HostValue(k++), HostValue(std::string()), HostValue(std::string()), HostValue(std::string("z"))});
  }
  return a;
}

struct composeCase {
  std::string sName;
  HostRowList aRows;
  size_t nSessions;
  uint32_t uRequestLimit;
  size_t nStartIndex;
  bool bLOB = false;
};

std::vector<composeCase> cases() {
  std::vector<composeCase> a;
  for (size_t nSessions : {1u, 2u, 3u, 8u}) {
    const std::string sN = std::to_string(nSessions) + " session(s)";
    a.push_back({"mixed kinds, one request each, " + sN, mixedRows(40), nSessions, 1 << 20, 0});
    // Rows that straddle the request limit: each session's rows go out in
    // several passes, the cut falling inside a row.
    a.push_back({"mixed kinds, limit cuts rows, " + sN, mixedRows(57), nSessions, 400, 1 % nSessions});
    a.push_back({"pairs, limit cuts rows, " + sN, pairRows(101, 1), nSessions, 100, nSessions - 1});
    a.push_back({"eight integers, " + sN, eightIntegers(23), nSessions, 130, 0});
    a.push_back({"fewer rows than sessions, " + sN, pairRows(2, 5), nSessions, 1 << 20, nSessions / 2});
  }
  // A first row the request cannot hold is an error, not a row left out.
  a.push_back({"first row too large for the request", pairRows(4, 99990), 2, 20, 0});
  a.push_back({"a single row", pairRows(1, 1), 3, 1 << 20, 2});
  // Parcel headers of both forms, whichever the longest row takes.
  for (size_t nSessions : {1u, 3u}) {
    const std::string sN = ", " + std::to_string(nSessions) + " session(s)";
    a.push_back({"bodies up to the last short header" + sN, rowsAroundTheLongHeader({65529, 65530, 65531}),
                 nSessions, 1 << 20, 0});
    a.push_back({"bodies across the long header" + sN, rowsAroundTheLongHeader({65530, 65531, 65532, 65533, 65531}),
                 nSessions, 1 << 20, 1 % nSessions});
    a.push_back({"long headers, limit cuts rows" + sN, rowsAroundTheLongHeader({65532, 65531, 65534, 65532}),
                 nSessions, 140000, 0});
  }
  // A row too large for the request after rows that went out before it.
  HostRowList aShortThenLong = rowsAroundTheLongHeader({65540});
  std::reverse(aShortThenLong.begin(), aShortThenLong.end());
  a.push_back({"a later row too large for the request", aShortThenLong, 1, 65000, 0});
  a.push_back({"a later row too large, rows in several requests", rowsAroundTheLongHeader({65531, 65540}), 2, 70000, 0});
  // Load sessions that send multipart rows.
  a.push_back({"multipart rows, limit cuts rows", mixedRows(57), 3, 400, 1, true});
  a.push_back({"multipart rows, long headers", rowsAroundTheLongHeader({65530, 65533}), 2, 1 << 20, 0, true});
  return a;
}

// Whether a's lines are the first lines of b.
bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Concurrently, a failed request stops every other session after the
// request it has out, wherever each has got to: with an error, each
// session's messages in either outcome are the first of the same sequence,
// and the error is the last line of a session that failed.
void expectSameUpToTheStop(const outcome& want, const outcome& got, const std::string& sWhat) {
  EXPECT_FALSE(want.sError.empty()) << sWhat;
  EXPECT_FALSE(got.sError.empty()) << sWhat;
  EXPECT_EQ(want.nNextIndex, got.nNextIndex) << sWhat;
  EXPECT_TRUE(want.aMetadata == got.aMetadata) << sWhat;
  ASSERT_EQ(want.aLog.size(), got.aLog.size()) << sWhat;
  for (const outcome* p : {&want, &got}) {
    bool bFound = false;
    for (const auto& log : p->aLog) bFound = bFound || (!log.empty() && log.back() == "error " + p->sError);
    EXPECT_TRUE(bFound) << sWhat << ": " << p->sError;
  }
  for (size_t i = 0; i < want.aLog.size(); ++i) {
    EXPECT_TRUE(isPrefix(want.aLog[i], got.aLog[i]) || isPrefix(got.aLog[i], want.aLog[i]))
        << sWhat << " session " << i;
  }
}

void expectSame(const outcome& want, const outcome& got, const std::string& sWhat, bool bThreads = false) {
  if (bThreads && !(want.sError.empty() && got.sError.empty())) return expectSameUpToTheStop(want, got, sWhat);
  EXPECT_EQ(want.sError, got.sError) << sWhat;
  EXPECT_EQ(want.uAccepted, got.uAccepted) << sWhat;
  EXPECT_EQ(want.nNextIndex, got.nNextIndex) << sWhat;
  EXPECT_TRUE(want.aMetadata == got.aMetadata) << sWhat;
  ASSERT_EQ(want.aLog.size(), got.aLog.size()) << sWhat;
  for (size_t i = 0; i < want.aLog.size(); ++i) {
    ASSERT_EQ(want.aLog[i].size(), got.aLog[i].size()) << sWhat << " session " << i;
    for (size_t k = 0; k < want.aLog[i].size(); ++k) {
      EXPECT_EQ(want.aLog[i][k], got.aLog[i][k]) << sWhat << " session " << i << " request " << k;
    }
  }
}

void BulkfillCompose::sendBothWays(const composeCase& c, bool bThreads, bool bRanges, const std::string& sWhat,
                                   outcome& want, outcome& got) {
  makeSessions(c.nSessions, c.uRequestLimit, c.bLOB);
  size_t nWant = c.nStartIndex, nGot = c.nStartIndex;
  want = general(c.aRows, nWant, 1001, bThreads);
  makeSessions(c.nSessions, c.uRequestLimit, c.bLOB);
  bool bTaken = false;
  got = oneGo(c.aRows, nGot, 1001, bThreads, bTaken, bRanges);
  ASSERT_TRUE(bTaken) << sWhat;
  expectSame(want, got, sWhat, bThreads);
}

TEST_F(BulkfillCompose, EverySessionSendsTheSameMessagesAsFromValidatedRows) {
  for (bool bThreads : {false, true}) {
    for (const composeCase& c : cases()) {
      const std::string sWhat = c.sName + (bThreads ? " [threads]" : " [in turn]");
      outcome want, got;
      ASSERT_NO_FATAL_FAILURE(sendBothWays(c, bThreads, false, sWhat, want, got));
      // Learned in ranges by a thread a session: the same messages.
      outcome wantAgain, ranges;
      ASSERT_NO_FATAL_FAILURE(sendBothWays(c, bThreads, true, sWhat + " [learned in ranges]", wantAgain, ranges));
      if (c.uRequestLimit < 1000 && c.aRows.size() > 2 * c.nSessions && want.sError.empty()) {
        // The limit made some session send more than once.
        size_t nMost = 0;
        for (const auto& log : got.aLog) nMost = std::max(nMost, log.size());
        EXPECT_GT(nMost, 1u) << sWhat;
      }
    }
  }
}

TEST_F(BulkfillCompose, EachSessionLaysOutItsNextRowsWhileItsLastRequestIsAnswered) {
  // Concurrently, a session's next rows are laid out once its request has
  // left, before the reply is read; the messages stay those the general way
  // sends, also when the count of rows taken is known only from the reply
  // (the rows laid out ahead, from the wrong row, are laid out again).
  for (bool bTakenAtReply : {false, true}) {
    m_bTakenAtReply = bTakenAtReply;
    for (const composeCase& c : cases()) {
      const std::string sWhat = c.sName + (bTakenAtReply ? " [count at the reply]" : "");
      outcome want, got;
      ASSERT_NO_FATAL_FAILURE(sendBothWays(c, true, false, sWhat, want, got));
      if (bTakenAtReply || !got.sError.empty()) continue;
      // Every reply but a session's last found the next rows laid out.
      for (size_t i = 0; i < got.aAhead.size(); ++i) {
        std::vector<int> anExpected(got.aAhead[i].size(), 1);
        if (!anExpected.empty()) anExpected.back() = 0;
        EXPECT_EQ(got.aAhead[i], anExpected) << sWhat << " session " << i;
      }
    }
  }
  m_bTakenAtReply = false;
}

// A channel whose second request room cannot be had: memory ran out laying
// out a request's rows.
struct roomlessChannel : recordingChannel {
  using recordingChannel::recordingChannel;
  mutable std::atomic<int> nRooms{0};
  uint64_t requestRoom(size_t i) const override {
    if (++nRooms == 2) throw std::bad_alloc();
    return recordingChannel::requestRoom(i);
  }
};

TEST_F(BulkfillCompose, AFailureLayingOutTheNextRowsStillReadsTheReplyDue) {
  // Whether the rows that fail to be laid out are a session's next (while
  // its request is answered) or another session's first, every request
  // sent has its reply read before the failure ends the execution.
  for (size_t nSessions : {1u, 2u}) {
    makeSessions(nSessions, 100);
    const BoundBatch batch{pairRows(101, 1)};  // read where it is, while the rows go out
    auto pLearned = std::make_shared<loadBatchComposer>();
    ASSERT_TRUE(pLearned->learn(m_prepared.rows, batch));
    std::vector<loadSessionRows> aPer(nSessions);
    size_t nIndex = 0;
    dealLearnedRows(aPer, nIndex, pLearned, 1);
    roomlessChannel ch(m_aSessions, pLearned->metadata(), true);
    EXPECT_THROW(sendInPasses(aPer, ch), std::bad_alloc) << nSessions;
    size_t nSent = 0;
    for (size_t i = 0; i < nSessions; ++i) {
      EXPECT_EQ(ch.aLog[i].size(), ch.aAhead[i].size()) << nSessions << " session(s), session " << i;
      nSent += ch.aLog[i].size();
    }
    EXPECT_GE(nSent, 1u) << nSessions;
  }
}

// A bind-value stream of every tag the one-go way takes, NULLs among them,
// in either byte order.
plat::Bytes mixedStream(size_t nRows, bool le) {
  plat::Bytes ab;
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    serializeInt(ab, int32_t(i * 3 - 7), le);
    if (i % 5 == 2) serializeNull(ab); else serializeLong(ab, i * 1000000007LL, le);
    if (k < 2) serializeNull(ab); else serializeDouble(ab, double(i) / 7, le);
    if (i % 4 == 1) serializeNull(ab); else serializeString(ab, std::string(size_t(i * 13 % 40), char('a' + i % 26)), le);
    serializeBytes(ab, plat::Bytes(size_t(i % 6), uint8_t(i)), le);
    if (i % 3 == 0) serializeNull(ab); else serializeNumber(ab, std::to_string(i * 17) + "." + std::to_string(i % 10), le);
    serializeDate(ab, "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10), le);
    serializeTimestamp(ab, "2020-01-02 03:04:05.12345" + std::to_string(i % 10), le);
    serializeNull(ab);
    serializeTerminator(ab);
  }
  serializeTerminator(ab);
  return ab;
}

// Four values a row (an INTEGER, a text, bytes, and the row's number as a
// text), big-endian; the rows in anLong take over 65,535 bytes each, more
// than a row's length in two bytes holds.
plat::Bytes longRowsStream(size_t nRows, std::initializer_list<size_t> anLong) {
  plat::Bytes ab;
  for (size_t r = 0; r < nRows; ++r) {
    const bool bLong = std::find(anLong.begin(), anLong.end(), r) != anLong.end();
    serializeInt(ab, int32_t(r), false);
    serializeString(ab, std::string(bLong ? 32000 - r : r % 7, 'q'), false);
    serializeBytes(ab, plat::Bytes(bLong ? 40000 : r % 5, uint8_t(r)), false);
    serializeString(ab, std::to_string(r), false);
    serializeTerminator(ab);
  }
  serializeTerminator(ab);
  return ab;
}

TEST_F(BulkfillCompose, AStreamBatchSendsTheSameMessagesAsItsDecodedRows) {
  for (bool le : {false, true}) {
    for (size_t nSessions : {1u, 3u, 8u}) {
      for (uint32_t uLimit : {uint32_t(1) << 20, uint32_t(400)}) {
        // 45 rows: one range; 300: learned in ranges by a thread a session.
        for (size_t nRows : {45u, 300u}) {
          const bool bRanges = nRows > 64;
          const std::string sWhat = std::to_string(nSessions) + " sessions, limit " + std::to_string(uLimit) +
                                    (le ? ", little-endian, " : ", big-endian, ") + std::to_string(nRows) + " rows";
          const plat::Bytes abStream = mixedStream(nRows, le);
          plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(abStream), le);
          ASSERT_FALSE(decoded.err) << sWhat;
          makeSessions(nSessions, uLimit);
          size_t nWant = 1, nGot = 1;
          const outcome want = general(std::move(decoded.value), nWant, 7, nSessions > 1);
          makeSessions(nSessions, uLimit);
          bool bTaken = false;
          const hostBindStream stream{plat::ByteView(abStream), le, nRows, &decodeBindStream};
          const outcome got = oneGoStream(stream, nGot, 7, nSessions > 1, bTaken, bRanges);
          ASSERT_TRUE(bTaken) << sWhat;
          expectSame(want, got, sWhat, nSessions > 1);
        }
      }
    }
  }
  // A stream the one-go way does not take (a type that changes) is left
  // alone.
  plat::Bytes ab;
  serializeInt(ab, 1, false);
  serializeTerminator(ab);
  serializeLong(ab, 2, false);
  serializeTerminator(ab);
  serializeTerminator(ab);
  BoundBatch batch;
  batch.stream = hostBindStream{plat::ByteView(ab), false, 2, &decodeBindStream};
  loadBatchComposer c;
  EXPECT_FALSE(c.learn(m_prepared.rows, batch));
}

// A batch in the host's bytes, read in one range or several (cut every 64
// rows, each range on a thread of its own, found by a walk over the values),
// learns what the rows the binding layer decodes from it learn: the same
// refusals, and otherwise the same metadata, row bound and row bodies,
// wherever a change falls against the ranges' bounds. Each row is found
// again from a cursor moved in the strides the load sessions take, across
// rows too long for a row length's two bytes.
TEST_F(BulkfillCompose, AStreamReadInRangesLearnsWhatItsDecodedRowsLearn) {
  constexpr size_t kRows = 460;  // up to seven ranges
  // Row r of pairs: an INTEGER, then a text or NULL; fnRow may put anything
  // else in its place.
  // The rows where fnAt holds: a BIGINT and a NULL instead of an INTEGER and
  // a text.
  auto bigintWhere = [](bool (*fnAt)(size_t)) {
    return [fnAt](plat::Bytes& ab, size_t r) {
      if (!fnAt(r)) return false;
      serializeLong(ab, 5, false);
      serializeNull(ab);
      serializeTerminator(ab);
      return true;
    };
  };
  // Row 290 with a text of n bytes.
  auto textAt290 = [](size_t n) {
    return [n](plat::Bytes& ab, size_t r) {
      if (r != 290) return false;
      serializeInt(ab, int32_t(r), false);
      serializeString(ab, std::string(n, 't'), false);
      serializeTerminator(ab);
      return true;
    };
  };
  auto pairsStream = [&](const std::function<bool(plat::Bytes&, size_t)>& fnRow, bool bFinalZ = true) {
    plat::Bytes ab;
    for (size_t r = 0; r < kRows; ++r) {
      if (fnRow && fnRow(ab, r)) continue;
      serializeInt(ab, int32_t(r), false);
      serializeString(ab, "v" + std::to_string(r % 97), false);
      serializeTerminator(ab);
    }
    if (bFinalZ) serializeTerminator(ab);
    return ab;
  };
  auto dates = [](size_t nOther) {
    return [nOther](plat::Bytes& ab, size_t r) {
      serializeInt(ab, int32_t(r), false);
      serializeDate(ab, r == nOther ? "2024-01-1" : "2024-01-1" + std::to_string(r % 10), false);
      serializeTerminator(ab);
      return true;
    };
  };
  struct streamCase {
    std::string sName;
    plat::Bytes ab;
    bool bLittleEndian = false;
    size_t nRows = kRows;
  };
  std::vector<streamCase> aCases = {
      {"mixed kinds, big-endian", mixedStream(kRows, false)},
      {"mixed kinds, little-endian", mixedStream(kRows, true), true},
      {"a column's first value in a later range", pairsStream([](plat::Bytes& ab, size_t r) {
         if (r >= 400) return false;
         serializeInt(ab, int32_t(r), false);
         serializeNull(ab);
         serializeTerminator(ab);
         return true;
       })},
      {"numbers, dates and floats whose first value is in a later range", [&]() {
         plat::Bytes ab;
         for (size_t r = 0; r < kRows; ++r) {
           const bool bLater = r >= 430;
           if (bLater) serializeNumber(ab, std::to_string(r) + "." + std::to_string(r % 7), false); else serializeNull(ab);
           if (bLater) serializeDate(ab, "2024-01-1" + std::to_string(r % 10), false); else serializeNull(ab);
           if (bLater) serializeDouble(ab, double(r) / 3, false); else serializeNull(ab);
           if (bLater) serializeBytes(ab, plat::Bytes(r % 9, uint8_t(r)), false); else serializeNull(ab);
           serializeTerminator(ab);
         }
         serializeTerminator(ab);
         return ab;
       }()},
      {"a type that changes in a later range", pairsStream(bigintWhere([](size_t r) { return r == 300; }))},
      {"a type that changes at a range's first row", pairsStream(bigintWhere([](size_t r) { return r == 128; }))},
      // Each range agrees with itself: only folding the ranges finds it.
      {"a type that changes from a range's first row on", pairsStream(bigintWhere([](size_t r) { return r >= 128; }))},
      {"a row of another width in a later range", pairsStream([](plat::Bytes& ab, size_t r) {
         if (r != 399) return false;
         serializeInt(ab, 5, false);
         serializeTerminator(ab);
         return true;
       })},
      {"a value not taken in a later range", pairsStream([](plat::Bytes& ab, size_t r) {
         if (r != 420) return false;
         serializeBool(ab, true);
         serializeNull(ab);
         serializeTerminator(ab);
         return true;
       })},
      // Rows of 15 bytes each: cut in two, the second piece starts at row
      // 231, where both columns change type. Each piece agrees with itself:
      // only folding the pieces finds it. (No byte of a value is a Z near
      // the cuts.)
      {"types that change exactly where the stream is cut in two", [&]() {
         plat::Bytes ab;
         for (size_t r = 0; r < kRows; ++r) {
           if (r < 231) {
             serializeInt(ab, int32_t(r), false);
             serializeDouble(ab, 0.0, false);
           } else {
             serializeLong(ab, int64_t(r), false);
             serializeInt(ab, 0, false);
           }
           serializeTerminator(ab);
         }
         serializeTerminator(ab);
         return ab;
       }()},
      // Without a statement-information parcel a date travels as a VARCHAR.
      {"a shorter date text in a later range", pairsStream(dates(333))},
      {"long rows first, inside and last", longRowsStream(kRows, {0, 130, 131, 200, kRows - 1})},
      // A text that reads as rows where the stream's pieces are cut: the
      // guessed starts do not hold, and the stream is walked in one go.
      {"rows within a text where the stream is cut", pairsStream([](plat::Bytes& ab, size_t r) {
         if (r != 200) return false;
         plat::Bytes abFake;
         while (abFake.size() < 30000) {
           serializeInt(abFake, 1, false);
           serializeString(abFake, "x", false);
           serializeTerminator(abFake);
         }
         serializeInt(ab, int32_t(r), false);
         serializeString(ab, std::string(abFake.begin(), abFake.end()), false);
         serializeTerminator(ab);
         return true;
       })},
      // Values stepped over once their column's kind is known still have
      // their length checked.
      {"a text too long to travel inline after short ones", pairsStream(textAt290(32001))},
      {"a text just short enough to travel inline after short ones", pairsStream(textAt290(32000))},
      {"bytes too long to travel inline after short ones", [&]() {
         plat::Bytes ab;
         for (size_t r = 0; r < kRows; ++r) {
           serializeBytes(ab, plat::Bytes(r == 350 ? 64001 : r % 17, uint8_t(r)), false);
           serializeTerminator(ab);
         }
         serializeTerminator(ab);
         return ab;
       }()},
      {"no final Z", pairsStream(nullptr, false)},
      {"a row more than the batch counts", pairsStream(nullptr), false, kRows - 1},
  };
  {
    // Bytes that end inside a row of the last range.
    plat::Bytes ab = pairsStream(nullptr);
    ab.resize(ab.size() - 20);
    aCases.push_back({"bytes that end early", std::move(ab)});
  }
  for (const streamCase& c : aCases) {
    // What the same rows learn as host values, as the binding layer's own
    // reader decodes them; a stream it cannot read, or one holding another
    // number of rows than the batch counts, is declined.
    plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(c.ab), c.bLittleEndian);
    const bool bDecoded = !decoded.err && decoded.value.size() == c.nRows;
    const BoundBatch values{bDecoded ? std::move(decoded.value) : HostRowList{}};
    loadBatchComposer want;
    const bool bWant = bDecoded && want.learn(m_prepared.rows, values, 1);
    if (c.sName.rfind("mixed", 0) == 0 || c.sName.rfind("long", 0) == 0 || c.sName.rfind("rows within", 0) == 0 ||
        c.sName.rfind("numbers", 0) == 0 || c.sName.rfind("a text just short", 0) == 0) {
      EXPECT_TRUE(bWant) << c.sName;
    }
    BoundBatch batch;
    batch.stream = hostBindStream{plat::ByteView(c.ab), c.bLittleEndian, c.nRows, &decodeBindStream};
    // Each count of threads, also with the batch read apart from settling
    // what was read, as while a job's sessions log on.
    for (const auto& [nThreads, bApart] : std::vector<std::pair<size_t, bool>>{
             {1, false}, {2, false}, {3, false}, {7, false}, {1, true}, {3, true}, {7, true}}) {
      const std::string sWhat =
          c.sName + ", " + std::to_string(nThreads) + " threads" + (bApart ? ", read apart" : "");
      loadBatchComposer got;
      const bool bGot = bApart ? got.learn(m_prepared.rows, batch,
                                           loadBatchComposer::read(batch, m_prepared.rows.m_bSendSIP, nThreads, 1))
                               : got.learn(m_prepared.rows, batch, nThreads, 1);
      ASSERT_EQ(bGot, bWant) << sWhat;
      if (!bWant) continue;
      EXPECT_TRUE(got.metadata() == want.metadata()) << sWhat;
      ASSERT_EQ(got.rowBound(), want.rowBound()) << sWhat;
      std::vector<uint8_t> abWant(size_t(want.rowBound())), abGot(size_t(want.rowBound()));
      auto expectRow = [&](size_t r, loadBatchComposer::rowCursor& cur, const std::string& sHow) {
        const size_t nWant = size_t(want.writeRow(r, uint32_t(r + 1), abWant.data()) - abWant.data());
        const size_t nGot = size_t(got.writeRow(r, uint32_t(r + 1), abGot.data(), cur) - abGot.data());
        ASSERT_EQ(hexOf(plat::ByteView(abGot.data(), nGot)), hexOf(plat::ByteView(abWant.data(), nWant)))
            << sWhat << " row " << r << ", " << sHow;
      };
      for (size_t nStride : {1u, 3u, 8u}) {
        for (size_t nFirst = 0; nFirst < nStride; ++nFirst) {
          loadBatchComposer::rowCursor cur;
          for (size_t r = nFirst; r < c.nRows; r += nStride) expectRow(r, cur, "stride " + std::to_string(nStride));
        }
      }
      // A cursor past the row asked for is not used.
      loadBatchComposer::rowCursor cur;
      for (size_t r = c.nRows; r-- > 0;) expectRow(r, cur, "backwards");
    }
  }
}

// A new job's batch is read on a thread of its own while the job's sessions
// log on, for the number of sessions they are expected to be; what the
// request's thread then settles from that reading writes every row as
// reading the batch itself does. One session finds each row where the last
// ended and several need the rows' lengths, so a reading made for the one
// case is not handed over for the other.
TEST_F(BulkfillCompose, ABatchReadWhileTheSessionsLogOnWritesTheRowsAsOneReadAfter) {
  constexpr size_t kRows = 70000;  // two pieces of the least a thread reads
  plat::Bytes ab;
  for (size_t r = 0; r < kRows; ++r) {
    serializeInt(ab, int32_t(r), false);
    if (r % 11 == 0) {
      serializeNull(ab);
    } else {
      serializeString(ab, "w" + std::to_string(r % 1013), false);
    }
    serializeTerminator(ab);
  }
  serializeTerminator(ab);
  BoundBatch batch;
  batch.stream = hostBindStream{plat::ByteView(ab), false, kRows, &decodeBindStream};
  for (size_t nSessions : {1u, 2u, 4u}) {
    const std::string sWhat = std::to_string(nSessions) + " sessions";
    loadBatchComposer want;
    ASSERT_TRUE(want.learn(m_prepared.rows, batch, nSessions)) << sWhat;
    batchReadAhead ahead;
    ahead.start(batch, m_prepared.rows.m_bSendSIP, nSessions);
    loadBatchComposer got;
    ASSERT_TRUE(got.learn(m_prepared.rows, batch, ahead.take(nSessions))) << sWhat;
    EXPECT_TRUE(got.metadata() == want.metadata()) << sWhat;
    ASSERT_EQ(got.rowBound(), want.rowBound()) << sWhat;
    std::vector<uint8_t> abWant(size_t(want.rowBound())), abGot(size_t(want.rowBound()));
    for (size_t nFirst = 0; nFirst < nSessions; ++nFirst) {
      loadBatchComposer::rowCursor curWant, curGot;
      for (size_t r = nFirst; r < kRows; r += nSessions) {
        const size_t nWant = size_t(want.writeRow(r, uint32_t(r + 1), abWant.data(), curWant) - abWant.data());
        const size_t nGot = size_t(got.writeRow(r, uint32_t(r + 1), abGot.data(), curGot) - abGot.data());
        ASSERT_EQ(hexOf(plat::ByteView(abGot.data(), nGot)), hexOf(plat::ByteView(abWant.data(), nWant)))
            << sWhat << " row " << r;
      }
    }
  }
  batchReadAhead ahead;
  ahead.start(batch, false, 4);
  EXPECT_EQ(ahead.take(1), nullptr) << "read for four, one logged on";
  ahead.start(batch, false, 1);
  EXPECT_EQ(ahead.take(3), nullptr) << "read for one, three logged on";
  ahead.start(batch, false, 2);
  EXPECT_NE(ahead.take(8), nullptr) << "read for two, eight logged on";
  EXPECT_EQ(ahead.take(8), nullptr) << "handed over once";
  // Rows of host values keep no row lengths for any count: every reading
  // of them serves.
  const BoundBatch values{pairRows(100, 1)};
  ahead.start(values, false, 4);
  EXPECT_NE(ahead.take(1), nullptr) << "host values read for four, one logged on";
  batchReadAhead idle;
  EXPECT_EQ(idle.take(2), nullptr) << "none started";
  // A reading made for the other flag settles nothing.
  loadBatchComposer c;
  EXPECT_FALSE(c.learn(m_prepared.rows, batch, loadBatchComposer::read(batch, !m_prepared.rows.m_bSendSIP, 2)));
  // A reading never taken is waited for as it goes, before its batch.
  batchReadAhead left;
  left.start(batch, false, 4);
}

// A second execution of the load deals on from the session after the one
// the first ended on, its rows numbered on from the first's.
TEST_F(BulkfillCompose, ASecondExecutionDealsOnFromTheNextSession) {
  for (size_t nSessions : {2u, 3u, 8u}) {
    size_t nWant = 0, nGot = 0;
    uint32_t uNumber = 1;
    for (size_t nRows : {5u, 7u, 1u, 12u}) {
      const std::string sWhat = std::to_string(nSessions) + " sessions, " + std::to_string(nRows) + " rows";
      const HostRowList aRows = pairRows(nRows, uNumber);
      makeSessions(nSessions, 90);
      const outcome want = general(aRows, nWant, uNumber, false);
      makeSessions(nSessions, 90);
      bool bTaken = false;
      const size_t nBefore = nGot;
      const outcome got = oneGo(aRows, nGot, uNumber, false, bTaken);
      ASSERT_TRUE(bTaken) << sWhat;
      expectSame(want, got, sWhat);
      EXPECT_EQ(nGot, (nBefore + nRows) % nSessions) << sWhat;
      uNumber += uint32_t(nRows);
    }
  }
}

// The memory that told where a batch's rows lie (for sessions that take
// every n-th row) is given back once the batch is sent and serves the next
// batch, which writes its rows as a batch learned in fresh memory does.
TEST_F(BulkfillCompose, ALaterBatchFindsItsRowsInMemoryAnEarlierOneGaveBack) {
  auto streamOf = [](size_t nRows, size_t nShift) {
    plat::Bytes ab;
    for (size_t r = 0; r < nRows; ++r) {
      serializeInt(ab, int32_t(r + nShift), false);
      serializeString(ab, std::string((r + nShift) % 17, 'k'), false);
      serializeTerminator(ab);
    }
    serializeTerminator(ab);
    return ab;
  };
  std::vector<plat::PageBuffer> aSpare;
  std::vector<const uint8_t*> apGiven;
  for (const auto& [nRows, nShift] : std::vector<std::pair<size_t, size_t>>{{900, 0}, {700, 5}, {900, 3}}) {
    const std::string sWhat = std::to_string(nRows) + " rows";
    const plat::Bytes ab = streamOf(nRows, nShift);
    BoundBatch batch;
    batch.stream = hostBindStream{plat::ByteView(ab), false, nRows, &decodeBindStream};
    loadBatchComposer want, got;
    ASSERT_TRUE(want.learn(m_prepared.rows, batch, 3, 64)) << sWhat;
    const size_t nSpare = aSpare.size();
    ASSERT_TRUE(got.learn(m_prepared.rows, batch, 3, 64, &aSpare)) << sWhat;
    EXPECT_EQ(aSpare.size(), nSpare >= 3 ? nSpare - 3 : 0) << sWhat << ": a piece takes one each";
    std::vector<uint8_t> abWant(size_t(want.rowBound())), abGot(size_t(want.rowBound()));
    for (size_t nFirst = 0; nFirst < 3; ++nFirst) {
      loadBatchComposer::rowCursor curWant, curGot;
      for (size_t r = nFirst; r < nRows; r += 3) {
        const size_t nWant = size_t(want.writeRow(r, uint32_t(r + 1), abWant.data(), curWant) - abWant.data());
        const size_t nGot = size_t(got.writeRow(r, uint32_t(r + 1), abGot.data(), curGot) - abGot.data());
        ASSERT_EQ(hexOf(plat::ByteView(abGot.data(), nGot)), hexOf(plat::ByteView(abWant.data(), nWant)))
            << sWhat << " row " << r;
      }
    }
    got.giveBackMemory(aSpare);
    EXPECT_EQ(got.rowCount(), 0u) << sWhat;
    ASSERT_EQ(aSpare.size(), 3u) << sWhat;
    std::vector<const uint8_t*> ap;
    for (const plat::PageBuffer& b : aSpare) ap.push_back(b.data());
    std::sort(ap.begin(), ap.end());
    if (apGiven.empty()) apGiven = ap;
    EXPECT_EQ(ap, apGiven) << sWhat << ": the same memory each time";
  }
}

// A job keeps each load session's message memory from one execution to the
// next: every later execution lays its rows out in the same memory, over
// what the last one left there, and sends what the general way sends; a
// session without rows in an execution keeps its memory for the next.
TEST_F(BulkfillCompose, EachSessionsMessageMemoryServesTheJobsNextExecutions) {
  for (const bool bThreads : {false, true}) {
    for (size_t nSessions : {3u, 8u}) {
      std::vector<plat::PageBuffer> aMemory;
      m_pMemory = &aMemory;
      std::vector<const uint8_t*> apFirst;
      size_t nWant = 0, nGot = 0;
      uint32_t uNumber = 1;
      for (size_t nRows : {40u, 25u, 2u, 33u}) {
        const std::string sWhat = std::to_string(nSessions) + " sessions, " + std::to_string(nRows) + " rows" +
                                  (bThreads ? ", a thread a session" : "");
        const HostRowList aRows = pairRows(nRows, uNumber);
        makeSessions(nSessions, 90);  // a few rows a request
        const outcome want = general(aRows, nWant, uNumber, bThreads);
        makeSessions(nSessions, 90);
        bool bTaken = false;
        const outcome got = oneGo(aRows, nGot, uNumber, bThreads, bTaken);
        ASSERT_TRUE(bTaken) << sWhat;
        expectSame(want, got, sWhat);
        ASSERT_EQ(aMemory.size(), nSessions) << sWhat;
        if (apFirst.empty()) {
          for (const plat::PageBuffer& ab : aMemory) {
            ASSERT_NE(ab.data(), nullptr) << sWhat;
            apFirst.push_back(ab.data());
          }
        }
        for (size_t i = 0; i < nSessions; ++i) EXPECT_EQ(aMemory[i].data(), apFirst[i]) << sWhat << ", session " << i;
        uNumber += uint32_t(nRows);
      }
      m_pMemory = nullptr;
    }
  }
}

// One row's body worked out by hand: the integer, a NULL text (its two
// length bytes, zero), a text behind its length, then the row number as a
// fourth column, always present; the indicator byte marks the NULL.
TEST_F(BulkfillCompose, RowBodiesCarryTheRowNumberAfterTheValues) {
  const BoundBatch batch{HostRowList{{HostValue(int32_t(7)), HostValue(), HostValue(std::string("ab"))},
                                     {HostValue(int32_t(-2)), HostValue(std::string("xyz")), HostValue()}}};
  loadBatchComposer c;
  ASSERT_TRUE(c.learn(m_prepared.rows, batch));
  ASSERT_EQ(c.width(), 3u);
  std::vector<uint8_t> ab(size_t(c.rowBound()), 0xEE);  // memory not zeroed
  uint8_t* pEnd = c.writeRow(0, 5, ab.data());
  EXPECT_EQ(hexOf(plat::ByteView(ab.data(), size_t(pEnd - ab.data()))), "40 00 00 00 07 00 00 00 02 61 62 00 00 00 05");
  std::fill(ab.begin(), ab.end(), 0xEE);
  pEnd = c.writeRow(1, 0x01020304, ab.data());
  EXPECT_EQ(hexOf(plat::ByteView(ab.data(), size_t(pEnd - ab.data()))), "20 FF FF FF FE 00 03 78 79 7A 00 00 01 02 03 04");
}

// The host's bytes are the host's: should they change between the first
// pass and the writing of a row (a host that breaks its word), the row is
// cut short where it no longer fits its room, never written past it.
TEST_F(BulkfillCompose, AStreamThatChangesAfterItsFirstPassIsNeverWrittenPastARowsRoom) {
  // Two rows of (INTEGER, VARCHAR, FLOAT), big-endian; then a change to
  // row 0 made after learning: its own value's bytes altered so that it
  // reads as longer or wider than any value the first pass saw.
  auto stream = [] {
    plat::Bytes ab;
    for (int32_t k = 0; k < 2; ++k) {
      serializeInt(ab, k, false);
      serializeString(ab, "ab", false);
      serializeDouble(ab, 0.5, false);
      serializeTerminator(ab);
    }
    serializeTerminator(ab);
    return ab;
  };
  struct change {
    const char* pszName;
    std::function<void(plat::Bytes&)> fn;
  };
  // Row 0: 'I' at 0, 4 bytes; 'S' at 5, count at 6..13, "ab" at 14; 'D' at 16.
  const change aChanges[] = {
      {"a text's count grown", [](plat::Bytes& ab) { ab[13] = 30; }},
      {"an INTEGER turned into a FLOAT", [](plat::Bytes& ab) { ab[0] = 'D'; }},
      {"a FLOAT turned into a text of the rest", [](plat::Bytes& ab) {
         ab[16] = 'S';
         std::fill(ab.begin() + 17, ab.begin() + 24, 0);
         ab[24] = 20;
       }},
  };
  for (const change& c : aChanges) {
    plat::Bytes ab = stream();
    BoundBatch batch;
    batch.stream = hostBindStream{plat::ByteView(ab), false, 2, &decodeBindStream};
    loadBatchComposer composer;
    ASSERT_TRUE(composer.learn(m_prepared.rows, batch)) << c.pszName;
    c.fn(ab);
    // Exactly the row's room, in memory of its own: a byte written past it
    // is a heap overflow.
    auto pRoom = std::make_unique<uint8_t[]>(size_t(composer.rowBound()));
    const uint8_t* pEnd = composer.writeRow(0, 1, pRoom.get());
    EXPECT_LE(pEnd, pRoom.get() + composer.rowBound()) << c.pszName;
  }
}

// A batch read by several threads at once, in ranges of rows, learns what
// one read from the first row to the last learns: the same refusals, and
// otherwise the same metadata, row bound and row bodies, wherever a
// column's first value, its NULLs, its longest text or a change falls
// against the ranges' bounds.
TEST_F(BulkfillCompose, ABatchReadInRangesLearnsWhatOneReadLearns) {
  auto withRow = [](HostRowList a, size_t r, std::vector<HostValue> row) {
    a[r] = std::move(row);
    return a;
  };
  auto nullsFirst = [](size_t nRows, size_t nNulls) {
    HostRowList a = pairRows(nRows, 1);
    for (size_t r = 0; r < nNulls; ++r) a[r][1] = HostValue();
    return a;
  };
  auto longestLast = [](size_t nRows) {
    HostRowList a = pairRows(nRows, 1);
    a.back()[1] = HostValue(std::string(300, 'z'));  // a two-byte length, only in the last range
    return a;
  };
  auto dates = [](size_t nRows, size_t nOther) {
    HostRowList a;
    for (size_t r = 0; r < nRows; ++r) {
      a.push_back({HostValue(NewCorvantaValueDateANSI("2024-01-1" + std::to_string(r % 10)))});
    }
    // A timestamp of another precision: its text is another length.
    a[nOther] = {HostValue(NewCorvantaValueTimestamp("2020-01-02 03:04:05.1"))};
    return a;
  };
  struct rangeCase {
    std::string sName;
    HostRowList aRows;
  };
  const std::vector<rangeCase> aCases = {
      {"mixed kinds", mixedRows(40)},
      {"a column's first value in a later range", nullsFirst(24, 17)},
      {"a column of NULLs but its last row", nullsFirst(24, 23)},
      {"the longest text in the last range", longestLast(24)},
      {"eight integers", eightIntegers(23)},
      {"a type that changes in a later range", withRow(pairRows(24, 1), 19, {HostValue(int64_t(5)), HostValue()})},
      {"a type that changes at a range's first row", withRow(pairRows(24, 1), 12, {HostValue(int64_t(5)), HostValue()})},
      {"a row of another width in a later range", withRow(pairRows(24, 1), 20, {HostValue(int32_t(5))})},
      {"a value not taken in a later range", withRow(pairRows(24, 1), 22, {HostValue(true), HostValue()})},
      {"a date text of another length in a later range", dates(24, 21)},
      {"a date text of another length first", dates(24, 0)},
  };
  for (const rangeCase& c : aCases) {
    const BoundBatch batch{c.aRows};
    loadBatchComposer one;
    const bool bOne = one.learn(m_prepared.rows, batch, 1);
    for (size_t nThreads : {2u, 3u, 7u}) {
      const std::string sWhat = c.sName + ", " + std::to_string(nThreads) + " threads";
      loadBatchComposer split;
      ASSERT_EQ(split.learn(m_prepared.rows, batch, nThreads, 1), bOne) << sWhat;
      if (!bOne) continue;
      EXPECT_TRUE(split.metadata() == one.metadata()) << sWhat;
      ASSERT_EQ(split.rowBound(), one.rowBound()) << sWhat;
      std::vector<uint8_t> abWant(size_t(one.rowBound())), abGot(size_t(one.rowBound()));
      for (size_t r = 0; r < c.aRows.size(); ++r) {
        const size_t nWant = size_t(one.writeRow(r, uint32_t(r + 1), abWant.data()) - abWant.data());
        const size_t nGot = size_t(split.writeRow(r, uint32_t(r + 1), abGot.data()) - abGot.data());
        EXPECT_EQ(hexOf(plat::ByteView(abGot.data(), nGot)), hexOf(plat::ByteView(abWant.data(), nWant)))
            << sWhat << " row " << r;
      }
    }
  }
}

// A load session's message for rows laid out in its own memory, worked out
// by hand: 52 header bytes left zero, each row's parcel (flavor 68, the
// short header: flavor, then the parcel's length), then the response
// parcel (flavor 4, length 6, 65104 bytes); the request limit keeps 6
// bytes back for that last parcel. The memory is soiled between requests.
TEST_F(BulkfillCompose, ALaidOutMessageIsTheRowsParcelsThenTheResponseParcel) {
  const BoundBatch batch{HostRowList{{HostValue(int32_t(7)), HostValue(), HostValue(std::string("ab"))},
                                     {HostValue(int32_t(-2)), HostValue(std::string("xyz")), HostValue()}}};
  auto pLearned = std::make_shared<loadBatchComposer>();
  ASSERT_TRUE(pLearned->learn(m_prepared.rows, batch));
  std::vector<loadSessionRows> aPer(1);
  size_t nIndex = 0;
  dealLearnedRows(aPer, nIndex, pLearned, 5);  // rows numbered 5 and 6
  loadSessionRows& rows = aPer[0];
  composeNextRows(rows, 1 << 20);
  ASSERT_TRUE(rows.next.bLaidOut);
  ASSERT_EQ(rows.next.size(), 2u);
  session s(true, 0);

  const std::string sHeader = hexOf(plat::Bytes(52, 0));
  const std::string sRow1 = "00 44 00 13 40 00 00 00 07 00 00 00 02 61 62 00 00 00 05";
  const std::string sRow2 = "00 44 00 14 20 FF FF FF FE 00 03 78 79 7A 00 00 00 00 00 06";
  const std::string sResponse = "00 04 00 06 FE 50";
  struct limitCase {
    uint32_t uLimit;
    std::string sMessage;  // or the error
    int nTaken;
  };
  const limitCase aCases[] = {
      {1 << 20, sHeader + " " + sRow1 + " " + sRow2 + " " + sResponse, 0},
      {19 + 20 + 6, sHeader + " " + sRow1 + " " + sRow2 + " " + sResponse, 0},
      {19 + 20 + 5, sHeader + " " + sRow1 + " " + sResponse, 1},
      {19 + 6, sHeader + " " + sRow1 + " " + sResponse, 1},
      {19 + 5, "Batch row 1 needs a parcel of 19 bytes, more than the 18 bytes a request can hold besides its "
               "response parcel", 0},
  };
  for (const limitCase& c : aCases) {
    // Twice over the same rows: the response parcel written over a row
    // left out does not change what the next request finds.
    for (int nTurn = 0; nTurn < 2; ++nTurn) {
      const std::string sWhat = "limit " + std::to_string(c.uLimit) + " turn " + std::to_string(nTurn);
      s.rows.m_uRequestLimit = c.uLimit;
      s.con.m_nBulkfillCurrentRow = -1;
      plat::Result<std::span<uint8_t>> m = composeLaidOutStartMessage(s.rows, rows.next);
      if (m.err) {
        EXPECT_NE(testutil::firstLine(m.err).find(c.sMessage), std::string::npos) << sWhat << ": " << m.err.text();
      } else {
        EXPECT_EQ(hexOf(plat::ByteView(m.value.data(), m.value.size())), c.sMessage) << sWhat;
        // Soiled as a sent message's memory may be.
        std::fill(m.value.begin(), m.value.begin() + 52, uint8_t(0xA5));
      }
      EXPECT_EQ(s.con.m_nBulkfillCurrentRow, c.nTaken) << sWhat;
    }
  }
  // Laid out again in memory soiled all through: the same message.
  std::fill(rows.next.abLaidOut.data(), rows.next.abLaidOut.data() + rows.next.abLaidOut.capacity(), uint8_t(0xA5));
  composeNextRows(rows, 1 << 20);
  s.rows.m_uRequestLimit = 1 << 20;
  plat::Result<std::span<uint8_t>> m = composeLaidOutStartMessage(s.rows, rows.next);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(hexOf(plat::ByteView(m.value.data(), m.value.size())), aCases[0].sMessage);
}

// The request's budget cuts a laid-out message's rows where the first
// parcel ends past it. Found among the last rows' ends that laying out kept,
// or by walking every parcel where the cut lies before them: for every
// limit from one no row fits to one all fit, the message, the rows taken
// and the error are those the walk alone gives.
TEST_F(BulkfillCompose, TheRowsAMessageHoldsAreThoseTheWalkOverEveryParcelFinds) {
  HostRowList aRows;
  for (int32_t r = 0; r < 40; ++r) {
    aRows.push_back({HostValue(r), HostValue(std::string(size_t(r % 13), char('a' + r % 26)))});
  }
  const BoundBatch batch{aRows};
  auto pLearned = std::make_shared<loadBatchComposer>();
  ASSERT_TRUE(pLearned->learn(m_prepared.rows, batch));
  std::vector<loadSessionRows> aPer(1);
  size_t nIndex = 0;
  dealLearnedRows(aPer, nIndex, pLearned, 1);
  loadSessionRows& rows = aPer[0];
  composeNextRows(rows, 1 << 20);
  composedBatch& laid = rows.next;
  ASSERT_EQ(laid.size(), aRows.size());
  ASSERT_EQ(laid.nEndsKept, composedBatch::kEndsKept);
  session s(true, 0);
  const size_t nAll = laid.nLaidOutEnd - MESSAGE_HEADER_LENGTH;
  auto compose = [&](uint32_t uLimit, size_t nEndsKept) {
    laid.nEndsKept = nEndsKept;
    s.rows.m_uRequestLimit = uLimit;
    s.con.m_nBulkfillCurrentRow = -1;
    plat::Result<std::span<uint8_t>> m = composeLaidOutStartMessage(s.rows, laid);
    laid.nEndsKept = composedBatch::kEndsKept;
    const std::string sOut = m.err ? testutil::firstLine(m.err) : hexOf(plat::ByteView(m.value.data(), m.value.size()));
    return sOut + " taken " + std::to_string(s.con.m_nBulkfillCurrentRow);
  };
  size_t nCuts = 0;
  for (uint32_t uLimit = 0; uLimit <= nAll + 8; ++uLimit) {
    const std::string sWalked = compose(uLimit, 0);
    EXPECT_EQ(compose(uLimit, composedBatch::kEndsKept), sWalked) << "limit " << uLimit;
    if (sWalked.find("taken 0") == std::string::npos) ++nCuts;
  }
  // Cuts before the rows whose ends are kept, among them, and none.
  EXPECT_GT(nCuts, nAll / 2);
  EXPECT_NE(compose(uint32_t(nAll + 6), composedBatch::kEndsKept).find("taken 0"), std::string::npos);
  EXPECT_NE(compose(uint32_t(nAll + 5), composedBatch::kEndsKept).find("taken 39"), std::string::npos);
  EXPECT_NE(compose(20, composedBatch::kEndsKept).find("Batch row 1 needs a parcel"), std::string::npos);
}

// Which batch rows each load session's messages carry, and in which order,
// worked out by hand: seven rows dealt over three sessions from session 1
// go row k to session (1 + k) mod 3, each session's rows in batch order,
// numbered from 1. Row k is INTEGER 10 + k and a text of k letters (row 4's
// NULL); with a limit of 20 bytes a request carries the rows up to the one
// that ends past it, and the next starts at the first row not taken.
TEST_F(BulkfillCompose, EachSessionLaysOutTheRowsDealtToItInBatchOrder) {
  HostRowList aRows;
  for (int32_t k = 0; k < 7; ++k) {
    aRows.push_back({HostValue(10 + k), k == 4 ? HostValue() : HostValue(std::string(size_t(k), char('a' + k)))});
  }
  const BoundBatch batch{aRows};
  auto pLearned = std::make_shared<loadBatchComposer>();
  ASSERT_TRUE(pLearned->learn(m_prepared.rows, batch));
  // Parcel header (flavor 68, length with the header), indicator byte,
  // the integer, the text's length and letters, the row number.
  const std::string asRow[7] = {
      "00 44 00 0F 00 00 00 00 0A 00 00 00 00 00 01",
      "00 44 00 10 00 00 00 00 0B 00 01 62 00 00 00 02",
      "00 44 00 11 00 00 00 00 0C 00 02 63 63 00 00 00 03",
      "00 44 00 12 00 00 00 00 0D 00 03 64 64 64 00 00 00 04",
      "00 44 00 0F 40 00 00 00 0E 00 00 00 00 00 05",
      "00 44 00 14 00 00 00 00 0F 00 05 66 66 66 66 66 00 00 00 06",
      "00 44 00 15 00 00 00 00 10 00 06 67 67 67 67 67 67 00 00 00 07",
  };
  auto laidOut = [](const loadSessionRows& s) {
    return hexOf(plat::ByteView(s.next.abLaidOut.data() + MESSAGE_HEADER_LENGTH,
                                s.next.nLaidOutEnd - MESSAGE_HEADER_LENGTH));
  };
  auto rowsHex = [&](std::initializer_list<size_t> an) {
    std::string s;
    for (size_t r : an) s += (s.empty() ? "" : " ") + asRow[r];
    return s;
  };
  const std::vector<std::vector<size_t>> aanDealt = {{2, 5}, {0, 3, 6}, {1, 4}};

  // No limit: one request a session.
  std::vector<loadSessionRows> aPer(3);
  size_t nIndex = 1;
  dealLearnedRows(aPer, nIndex, pLearned, 1);
  EXPECT_EQ(nIndex, 2u);
  EXPECT_EQ(aPer[0].nCount, 2u);
  EXPECT_EQ(aPer[1].nCount, 3u);
  EXPECT_EQ(aPer[2].nCount, 2u);
  for (size_t i = 0; i < 3; ++i) {
    composeNextRows(aPer[i], 1 << 20);
    ASSERT_EQ(aPer[i].next.size(), aanDealt[i].size()) << "session " << i;
    std::string sWant;
    for (size_t r : aanDealt[i]) sWant += (sWant.empty() ? "" : " ") + asRow[r];
    EXPECT_EQ(laidOut(aPer[i]), sWant) << "session " << i;
  }

  // A limit of 20 bytes: each request takes the rows that fit (the first
  // always), the row past the limit goes out again first in the next.
  std::vector<loadSessionRows> aCut(3);
  nIndex = 1;
  dealLearnedRows(aCut, nIndex, pLearned, 1);
  struct request {
    size_t nSession;
    std::string sLaidOut;
  };
  const request aWant[] = {
      {0, rowsHex({2, 5})}, {0, rowsHex({5})},                                // 17 + 20
      {1, rowsHex({0, 3})}, {1, rowsHex({3, 6})}, {1, rowsHex({6})},          // 15 + 18, 18 + 21
      {2, rowsHex({1, 4})}, {2, rowsHex({4})},                                // 16 + 15
  };
  size_t k = 0;
  for (size_t i = 0; i < 3; ++i) {
    loadSessionRows& s = aCut[i];
    while (s.nDone < s.nCount) {
      ASSERT_LT(k, std::size(aWant)) << "session " << i;
      composeNextRows(s, 20);
      EXPECT_EQ(aWant[k].nSession, i) << "request " << k;
      EXPECT_EQ(laidOut(s), aWant[k].sLaidOut) << "request " << k;
      s.nDone += 1;  // the first row fits; the second ends past 20 bytes
      ++k;
    }
  }
  EXPECT_EQ(k, std::size(aWant));
}

// A few hundred rows of mixed lengths, in the host's bytes (some of them
// long) and as host values, dealt over 1, 2, 3 and 8 sessions from each
// first session: request after request, with limits that cut every few
// rows, each session's messages carry, to the byte, the parcels of its own
// rows (batch row r goes to session (nIndex + r) mod n) in batch order,
// each written alone.
TEST_F(BulkfillCompose, EverySessionsMessagesAreItsOwnRowsEachWrittenAlone) {
  constexpr size_t kRows = 300;
  const plat::Bytes abStream = mixedStream(kRows, false);
  BoundBatch streamBatch;
  streamBatch.stream = hostBindStream{plat::ByteView(abStream), false, kRows, &decodeBindStream};
  // A session stepping over one of the long rows finds its next row
  // another way.
  const plat::Bytes abLong = longRowsStream(kRows, {0, 97, 98, 150, kRows - 1});
  BoundBatch longBatch;
  longBatch.stream = hostBindStream{plat::ByteView(abLong), false, kRows, &decodeBindStream};
  const BoundBatch hostBatch{mixedRows(kRows)};
  const std::pair<std::string, const BoundBatch*> aBatches[] = {
      {"stream", &streamBatch}, {"stream with long rows", &longBatch}, {"host values", &hostBatch}};
  for (const auto& [sBatch, pBatch] : aBatches) {
    for (size_t nSessions : {1u, 2u, 3u, 8u}) {
      auto pLearned = std::make_shared<loadBatchComposer>();
      ASSERT_TRUE(pLearned->learn(m_prepared.rows, *pBatch, nSessions, 64)) << sBatch;
      ASSERT_EQ(pLearned->rowCount(), kRows);
      for (uint64_t uRoom : {uint64_t(1) << 20, uint64_t(700), uint64_t(90)}) {
        for (size_t nStart = 0; nStart < nSessions; ++nStart) {
          const std::string sWhat = sBatch + ", " + std::to_string(nSessions) + " sessions from " +
                                    std::to_string(nStart) + ", room " + std::to_string(uRoom);
          std::vector<loadSessionRows> aPer(nSessions);
          size_t nIndex = nStart;
          dealLearnedRows(aPer, nIndex, pLearned, 1001);
          ASSERT_EQ(nIndex, (nStart + kRows) % nSessions) << sWhat;
          size_t nSeen = 0;
          for (size_t i = 0; i < nSessions; ++i) {
            loadSessionRows& s = aPer[i];
            // Session i's rows: batch rows r with (nStart + r) mod n == i.
            std::vector<size_t> anOwn;
            for (size_t r = 0; r < kRows; ++r) {
              if ((nStart + r) % nSessions == i) anOwn.push_back(r);
            }
            ASSERT_EQ(s.nCount, anOwn.size()) << sWhat << " session " << i;
            size_t nRequests = 0;
            while (s.nDone < s.nCount) {
              composeNextRows(s, uRoom);
              const size_t nLaid = s.next.size();
              ASSERT_GE(nLaid, 1u) << sWhat;
              ASSERT_LE(s.nDone + nLaid, anOwn.size()) << sWhat;
              plat::Bytes abWant;
              std::vector<uint8_t> abBody(size_t(pLearned->rowBound()));
              for (size_t j = s.nDone; j < s.nDone + nLaid; ++j) {
                const size_t r = anOwn[j];
                // A fresh cursor: the row found from its piece's mark.
                const size_t nBody = size_t(pLearned->writeRow(r, 1001 + uint32_t(r), abBody.data()) - abBody.data());
                uint8_t abHeader[PARCEL_LONG_HEADER_LENGTH];
                const size_t nHeader = writeParcelHeader(abHeader, PCLINDICDATA, nBody, false);
                abWant.insert(abWant.end(), abHeader, abHeader + nHeader);
                abWant.insert(abWant.end(), abBody.begin(), abBody.begin() + nBody);
              }
              ASSERT_EQ(hexOf(plat::ByteView(s.next.abLaidOut.data() + MESSAGE_HEADER_LENGTH,
                                             s.next.nLaidOutEnd - MESSAGE_HEADER_LENGTH)),
                        hexOf(plat::ByteView(abWant)))
                  << sWhat << " session " << i << " request " << nRequests;
              // The request takes the rows that fit: all but the last
              // when the last ended past the room.
              const size_t nTaken = nLaid > 1 && abWant.size() > uRoom ? nLaid - 1 : nLaid;
              s.nDone += nTaken;
              nSeen += nTaken;
              ++nRequests;
            }
            if (uRoom < 100 && s.nCount > 1) {
              EXPECT_GT(nRequests, 1u) << sWhat << " session " << i;
            }
          }
          EXPECT_EQ(nSeen, kRows) << sWhat;
        }
      }
    }
  }
}

// Whatever the one-go way does not take is left to the general way, the
// host's rows untouched.
TEST_F(BulkfillCompose, UnusualBatchesAreLeftToTheGeneralWay) {
  struct declined {
    std::string sName;
    HostRowList aRows;
  };
  const std::vector<declined> aCases = {
      {"a type that changes", {{HostValue(int32_t(1))}, {HostValue(int64_t(2))}}},
      {"rows of two widths", {{HostValue(int32_t(1)), HostValue(int32_t(2))}, {HostValue(int32_t(3))}}},
      {"a text too long to travel in a row", {{HostValue(std::string(kMaxInlineTextBytes + 1, 'x'))}}},
      {"a boolean", {{HostValue(true)}}},
      {"no rows", {}},
  };
  for (const declined& d : aCases) {
    const BoundBatch batch{d.aRows};
    loadBatchComposer c;
    EXPECT_FALSE(c.learn(m_prepared.rows, batch)) << d.sName;
    EXPECT_EQ(c.rowCount(), 0u) << d.sName;
    EXPECT_EQ(batch.aRows.size(), d.aRows.size()) << d.sName;
  }
  const BoundBatch plain{pairRows(3, 1)};
  loadBatchComposer c;
  m_prepared.rows.m_mapParameterDataTypes = {{1, escParamDataTypeMetadata{TYPE_INTEGER, 0, 0, 0, 0}}};
  EXPECT_FALSE(c.learn(m_prepared.rows, plain)) << "declared types";
  m_prepared.rows.m_mapParameterDataTypes.clear();
  m_prepared.con.m_params.M_uLog = LOG_DEBUG;
  EXPECT_FALSE(c.learn(m_prepared.rows, plain)) << "debug logging";
  m_prepared.con.m_params.M_uLog = 0;
  EXPECT_TRUE(c.learn(m_prepared.rows, plain));
}

}  // namespace
}  // namespace corvantasql
