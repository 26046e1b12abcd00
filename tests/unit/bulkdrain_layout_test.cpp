// Bulkdrain without a database: block ids worked out by hand, the sessions
// a statement uses, exportable types, session counts, escape arguments, and
// the order in which blocks are asked for and read over the sessions.
#include "corvantasql/bulk/bulkdrain_layout.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace corvantasql;

namespace {

// Checks the arithmetic and request scheduling of a Bulkdrain export with nothing but in-memory
// values. The first tests compare small functions with tables of hand-worked results. The schedule
// tests drive a blockSchedule through callbacks: request hands out a session and a block id,
// receive reads one reply per request in flight, and next moves to the following session holding
// rows. A fake peer keeps a queue of ids per session, and readStatement plays the part of the rows
// reader over both. An Error tests true on failure, so a successful call is checked with
// EXPECT_FALSE or ASSERT_FALSE.
std::string bytes(std::initializer_list<int> a) {
  std::string s;
  for (int b : a) s += char(b);
  return s;
}

// With spool the id is eight bytes, most significant first: statement 3, block 5 gives 0 0 0 3 0 0
// 0 5. Without spool it is the four statement bytes alone, so the block number passed in leaves no
// trace.
TEST(BulkdrainBlockId, LayoutWorkedOutByHand) {
  struct Case {
    uint32_t uStmt;
    uint64_t uBlk;
    bool bNoSpool;
    std::string sExpected;
  };
  const Case aCases[] = {
      {3, 5, false, bytes({0, 0, 0, 3, 0, 0, 0, 5})},
      {3, 5, true, bytes({0, 0, 0, 3})},
      {1, 1, false, bytes({0, 0, 0, 1, 0, 0, 0, 1})},
      {0x01020304, 0x0A0B0C0D, false, bytes({0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D})},
      {0xFFFFFFFE, 0xFF, true, bytes({0xFF, 0xFF, 0xFF, 0xFE})},
      // Statement times 2^32 plus the block: a block beyond 32 bits carries.
      {2, 0x100000001ULL, false, bytes({0, 0, 0, 3, 0, 0, 0, 1})},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(makeBlockId(c.uStmt, c.uBlk, c.bNoSpool), c.sExpected) << c.uStmt << " " << c.uBlk;
  }
  // Each byte becomes a four-digit lower-case escape, the printable range's neighbour 0x7F and the
  // high byte 0xFF included; a signed char widened carelessly would show up here as more than two
  // significant digits.
  EXPECT_EQ(blockIdText(bytes({0, 1, 0x7F, 0xFF})), "\\u0000\\u0001\\u007f\\u00ff");
}

// Without spool the block count is not known beforehand, so kNoSpoolBlockCount has to act as a
// large number and bring every session into use. No blocks means no sessions, and the largest
// 64-bit count must still come down to 3.
TEST(BulkdrainSessions, InUseIsTheSmallerOfBlocksAndSessions) {
  EXPECT_EQ(sessionsInUse(2, 4), 2u);
  EXPECT_EQ(sessionsInUse(10, 4), 4u);
  EXPECT_EQ(sessionsInUse(0, 4), 0u);
  EXPECT_EQ(sessionsInUse(kNoSpoolBlockCount, 8), 8u);
  EXPECT_EQ(sessionsInUse(~uint64_t(0), 3), 3u);
}

// Each code is tried twice, for a plain export and for CSV. Codes 688, 692 and 696 are the ones
// whose answer differs: exportable as such, refused with notInCSV in CSV. An unsupported code
// stays unsupported in both.
TEST(BulkdrainTypes, ExportableCodes) {
  struct Case {
    uint16_t uCode;
    exportRefusal eBase;
    exportRefusal eCSV;
  };
  const exportRefusal N = exportRefusal::none, U = exportRefusal::unsupported, C = exportRefusal::notInCSV;
  const Case aCases[] = {
      {448, N, N}, {452, N, N}, {456, N, N}, {480, N, N}, {484, N, N}, {496, N, N}, {500, N, N}, {600, N, N},
      {604, N, N}, {688, N, C}, {692, N, C}, {696, N, C}, {748, N, N}, {752, N, N}, {756, N, N}, {760, N, N},
      {764, N, N}, {768, N, N}, {772, N, N}, {776, N, N}, {800, N, N}, {824, N, N}, {832, N, N}, {848, N, N},
      // BLOB, CLOB, their locators, XML, JSON, graphic, ARRAY, DATASET,
      // between the INTERVAL codes, past PERIOD, unknown.
      {400, U, U}, {416, U, U}, {404, U, U}, {408, U, U}, {464, U, U}, {468, U, U}, {504, U, U}, {512, U, U},
      {778, U, U}, {828, U, U}, {852, U, U}, {0, U, U}, {65535, U, U}};
  for (const Case& c : aCases) {
    EXPECT_EQ(exportRefusalOf(c.uCode, false), c.eBase) << c.uCode;
    EXPECT_EQ(exportRefusalOf(c.uCode, true), c.eCSV) << c.uCode;
  }
}

// One Case type serves both tables; in the workload table uAMPs holds the workload's limit
// instead. A request of 0 means no number was asked for, so lowering it gives no warning.
TEST(BulkdrainSessions, CountFromTheServerLimits) {
  struct Case {
    uint32_t uRequested, uAMPs, uPermitted;
    int nWarning;
  };
  // With no number requested, 20 AMPs give 8 sessions and 5 AMPs give 5. An explicit request is
  // cut to the AMP count with warning 511: 3 on 2 AMPs gives 2, and 3 on 0 AMPs gives 0.
  const Case aAMP[] = {
      {0, 20, 8, 0}, {3, 2, 2, 511}, {0, 5, 5, 0}, {4, 20, 4, 0}, {0, 0, 0, 0}, {3, 0, 0, 511}, {8, 8, 8, 0},
  };
  for (const Case& c : aAMP) {
    const sessionCount r = ampSessionCount(c.uRequested, c.uAMPs);
    EXPECT_EQ(r.uPermitted, c.uPermitted) << c.uRequested << " of " << c.uAMPs;
    EXPECT_EQ(r.nWarningCode, c.nWarning) << c.uRequested << " of " << c.uAMPs;
  }
  // Asking for 10 under a limit of 4 gives 4 with warning 569; asking for exactly 4 is no cut and
  // so no warning.
  const Case aWorkload[] = {{10, 4, 4, 569}, {0, 4, 4, 0}, {2, 4, 2, 0}, {4, 4, 4, 0}};
  for (const Case& c : aWorkload) {
    const sessionCount r = workloadSessionCount(c.uRequested, c.uAMPs);
    EXPECT_EQ(r.uPermitted, c.uPermitted) << c.uRequested << " under " << c.uAMPs;
    EXPECT_EQ(r.nWarningCode, c.nWarning) << c.uRequested << " under " << c.uAMPs;
  }
}

TEST(BulkdrainEscape, ArgumentsThatReadBackUnchanged) {
  // A colon, backslashes, an inner space, single hyphens and bytes above 0x7F are all acceptable.
  for (const char* s : {"/tmp/out.csv", "/tmp/out", "C:\\data\\x.csv", "bulkdrain-csv-140000", "a b.csv", "\xC3\xA9.csv"}) {
    EXPECT_TRUE(isPlainEscapeArgument(s)) << s;
  }
  // Refused are the empty text, a space at either end, and characters or pairs that could be read
  // as syntax. A hyphen is refused when doubled, though accepted singly above.
  for (const char* s : {"", " /tmp/a", "/tmp/a ", "a,b", "a(b", "a)b", "a}b", "a{b", "a'b", "a\"b", "a\rb", "a\nb",
                        "a--b", "a/*b", "a@b"}) {
    EXPECT_FALSE(isPlainEscapeArgument(s)) << s;
  }
  // The length is given because a plain C string would end at the NUL, and the test would then ask
  // about "a" alone.
  EXPECT_FALSE(isPlainEscapeArgument(std::string_view("a\0b", 3)));
}

// A peer that answers block requests as the database does: with spool the
// block named by the id (9112 past the count is not expected here); without
// spool the j-th request of the i-th of n sessions gets block j*n + i + 1,
// and 9112 once that is past the statement's blocks.
struct fakePeer {
  size_t nSessions;
  uint64_t uBlocks;
  bool bNoSpool;
  // Ids sent on each session and not yet answered, oldest first; replies come back in that order.
  std::vector<std::deque<std::string>> aInFlight;
  // Replies given per session without spool, the j of the formula above. The id names no block
  // there, so this count alone decides which block comes next.
  std::vector<uint64_t> auAsked;
  // Every send over all sessions in the order made, so that tests can check the interleaving too.
  std::vector<std::pair<size_t, std::string>> aSent;

  fakePeer(size_t n, uint64_t uBlocks, bool bNoSpool)
      : nSessions(n), uBlocks(uBlocks), bNoSpool(bNoSpool), aInFlight(n), auAsked(n, 0) {}

  Error send(size_t i, const std::string& sId) {
    aInFlight.at(i).push_back(sId);
    aSent.emplace_back(i, sId);
    return Error();
  }
  // The block a reply carries, none for 9112.
  std::optional<uint64_t> reply(size_t i) {
    EXPECT_FALSE(aInFlight.at(i).empty()) << "a read without a request in flight on session " << i;
    // The expectation above does not end the function, and front() on an empty queue is undefined,
    // so it returns here.
    if (aInFlight[i].empty()) return std::nullopt;
    const std::string sId = aInFlight[i].front();
    aInFlight[i].pop_front();
    if (!bNoSpool) {
      EXPECT_EQ(sId.size(), 8u);
      // The block is the id's last four bytes. Going through unsigned char keeps a byte of 0x80 or
      // more from being sign-extended into the higher bits.
      return uint64_t(static_cast<unsigned char>(sId[4])) << 24 | uint64_t(static_cast<unsigned char>(sId[5])) << 16 |
             uint64_t(static_cast<unsigned char>(sId[6])) << 8 | uint64_t(static_cast<unsigned char>(sId[7]));
    }
    EXPECT_EQ(sId.size(), 4u);
    // With 4 sessions, the second request of session 1 has j = 1 and gets block 1*4 + 1 + 1 = 6.
    const uint64_t uBlock = auAsked[i]++ * nSessions + i + 1;
    if (uBlock > uBlocks) return std::nullopt;
    return uBlock;
  }
};

// Reads a statement as the control rows do: the current session's block,
// then the next session's in the ring; when the ring wraps, the replies in
// flight are read and the next round is asked for.
std::vector<uint64_t> readStatement(blockSchedule& s, fakePeer& peer) {
  std::map<size_t, uint64_t> mapRows;  // session -> block it holds (unread)
  auto receive = [&] {
    return s.receive([&](size_t i, bool& bNoMore) {
      const std::optional<uint64_t> b = peer.reply(i);
      if (b) {
        mapRows[i] = *b;
      } else {
        // Tells the schedule that this session is finished, and drops its entry so that hasRows
        // does not offer an old block.
        bNoMore = true;
        mapRows.erase(i);
      }
      return Error();
    });
  };
  auto send = [&](size_t i, const std::string& sId) { return peer.send(i, sId); };
  // A request must come before the read, since receive reads only what is in flight. The second
  // request then keeps one round ahead while the first is being consumed.
  EXPECT_FALSE(s.request(send));
  EXPECT_FALSE(receive());
  EXPECT_FALSE(s.request(send));

  std::vector<uint64_t> aRead;
  // Looks up with count because operator[] would insert an entry and make every session seem to
  // hold rows.
  auto hasRows = [&](size_t i) { return mapRows.count(i) != 0; };
  auto take = [&](size_t i) {
    aRead.push_back(mapRows[i]);
    mapRows.erase(i);  // read to its end
  };
  // A statement without blocks leaves the first session empty, and nothing is taken.
  if (hasRows(s.rowsIndex())) take(s.rowsIndex());
  // The bound ends the test with a wrong list instead of hanging if the schedule never finishes.
  for (int nGuard = 0; nGuard < 10000; ++nGuard) {
    const size_t nBefore = s.rowsIndex();
    // A larger index means the same round goes on. With one session the index cannot grow, so each
    // block ends its round.
    if (s.next(hasRows) && s.rowsIndex() > nBefore) {
      take(s.rowsIndex());
      continue;
    }
    // With spool the end is known from the count: after 10 blocks nextReceive is 11. Without spool
    // it shows only when no session has rows, at the break below.
    if (s.count() < s.nextReceive() && !s.noSpool()) break;
    EXPECT_FALSE(receive());
    EXPECT_FALSE(s.request(send));
    if (hasRows(s.rowsIndex())) {
      take(s.rowsIndex());
    } else if (s.next(hasRows)) {
      take(s.rowsIndex());
    } else {
      break;
    }
  }
  return aRead;
}

std::vector<uint64_t> oneTo(uint64_t n) {
  std::vector<uint64_t> a;
  for (uint64_t i = 1; i <= n; ++i) a.push_back(i);
  return a;
}

TEST(BulkdrainSchedule, TenBlocksOverFourSessionsWithSpool) {
  blockSchedule s;
  fakePeer peer(4, 10, false);
  s.start(3, false, 10, 4);
  // After the run: blocks 1 to 4 read, 5 to 8 in flight.
  auto send = [&](size_t i, const std::string& sId) { return peer.send(i, sId); };
  ASSERT_FALSE(s.request(send));
  // A missing block is turned into an error here, so the assertion also proves that every reply
  // carried one.
  ASSERT_FALSE(s.receive([&](size_t i, bool&) { return peer.reply(i) ? Error() : Error::New("none"); }));
  ASSERT_FALSE(s.request(send));
  ASSERT_EQ(peer.aSent.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(peer.aSent[k].first, k % 4);
    EXPECT_EQ(peer.aSent[k].second, makeBlockId(3, k + 1, false));
  }
  EXPECT_EQ(s.nextSend(), 9u);
  EXPECT_EQ(s.nextReceive(), 5u);
  // The next round reads 5 to 8 and asks for 9 and 10 on sessions 0 and 1.
  ASSERT_FALSE(s.receive([&](size_t i, bool&) { return peer.reply(i) ? Error() : Error::New("none"); }));
  ASSERT_FALSE(s.request(send));
  // Ten and not twelve: the round stops at the statement's last block, leaving sessions 2 and 3
  // unasked.
  ASSERT_EQ(peer.aSent.size(), 10u);
  EXPECT_EQ(peer.aSent[8], std::make_pair(size_t(0), makeBlockId(3, 9, false)));
  EXPECT_EQ(peer.aSent[9], std::make_pair(size_t(1), makeBlockId(3, 10, false)));
  EXPECT_EQ(s.rowsIndex(), 0u);
}

TEST(BulkdrainSchedule, BlocksAreReadInOrder) {
  struct Case {
    size_t nSessions;
    uint64_t uBlocks;
    bool bNoSpool;
  };
  const Case aCases[] = {{1, 5, false}, {2, 2, false}, {4, 2, false}, {4, 10, false}, {3, 9, false},
                         {8, 100, false}, {1, 5, true},  {2, 7, true},  {4, 10, true}, {4, 3, true},
                         {8, 101, true},  {3, 0, false}, {3, 0, true}};
  for (const Case& c : aCases) {
    blockSchedule s;
    fakePeer peer(c.nSessions, c.uBlocks, c.bNoSpool);
    // Without spool the schedule is given 0 as the count and must find the end from the replies
    // alone.
    s.start(1, c.bNoSpool, c.bNoSpool ? 0 : c.uBlocks, c.nSessions);
    const std::vector<uint64_t> aRead = readStatement(s, peer);
    EXPECT_EQ(aRead, oneTo(c.uBlocks)) << c.nSessions << " sessions, " << c.uBlocks << " blocks, nospool "
                                       << c.bNoSpool;
    EXPECT_TRUE(s.exhausted());
    // Replies are read in order, so one left behind would be taken for the first answer of the
    // session's next statement.
    for (const auto& q : peer.aInFlight) EXPECT_TRUE(q.empty()) << "a reply left unread";
  }
}

TEST(BulkdrainSchedule, TwoBlocksOverFourSessionsUseTwo) {
  blockSchedule s;
  fakePeer peer(4, 2, false);
  s.start(1, false, 2, 4);
  EXPECT_EQ(s.inUse(), 2u);
  const std::vector<uint64_t> aRead = readStatement(s, peer);
  EXPECT_EQ(aRead, oneTo(2));
  // readStatement asks for two rounds, but the first already covers both blocks and the second
  // sends nothing.
  ASSERT_EQ(peer.aSent.size(), 2u);
  EXPECT_EQ(peer.aSent[0].first, 0u);
  EXPECT_EQ(peer.aSent[1].first, 1u);
}

TEST(BulkdrainSchedule, AFinishedSessionIsPassedOverAndEachStatementStartsAfresh) {
  blockSchedule s;
  s.start(1, true, 0, 3);
  int nSends = 0;
  auto send = [&](size_t, const std::string&) {
    ++nSends;
    return Error();
  };
  ASSERT_FALSE(s.request(send));
  EXPECT_EQ(nSends, 3);
  // Session 1 has no more data.
  ASSERT_FALSE(s.receive([&](size_t i, bool& bNoMore) {
    bNoMore = i == 1;
    return Error();
  }));
  EXPECT_TRUE(s.finished(1));
  nSends = 0;
  std::vector<size_t> aSentTo;
  ASSERT_FALSE(s.request([&](size_t i, const std::string&) {
    aSentTo.push_back(i);
    return Error();
  }));
  EXPECT_EQ(aSentTo, (std::vector<size_t>{0, 2}));
  // The ring passes over it.
  auto all = [](size_t) { return true; };
  // Session 1 is passed over although the callback claims rows for it: the finished mark wins, and
  // the index goes from 0 to 2.
  ASSERT_TRUE(s.next(all));
  EXPECT_EQ(s.rowsIndex(), 2u);
  // The next statement asks every session again.
  s.start(2, true, 0, 3);
  // start must clear the finished marks, or session 1 would get no request for statement 2.
  EXPECT_FALSE(s.finished(1));
  aSentTo.clear();
  ASSERT_FALSE(s.request([&](size_t i, const std::string& sId) {
    EXPECT_EQ(sId, makeBlockId(2, 0, true));
    aSentTo.push_back(i);
    return Error();
  }));
  EXPECT_EQ(aSentTo, (std::vector<size_t>{0, 1, 2}));
}

TEST(BulkdrainSchedule, NothingIsReadWithoutARequestInFlightAndAFailureStopsTheCount) {
  blockSchedule s;
  s.start(1, false, 5, 2);
  int nReads = 0;
  ASSERT_FALSE(s.receive([&](size_t, bool&) {
    ++nReads;
    return Error();
  }));
  // Reading with nothing in flight succeeds without calling the reader, which would otherwise wait
  // for a reply that never comes.
  EXPECT_EQ(nReads, 0);
  // A failed send is not counted.
  const Error err = s.request([&](size_t i, const std::string&) { return i == 1 ? Error::New("lost") : Error(); });
  EXPECT_TRUE(err);
  // Block 1 went out on session 0 and counts; block 2 failed on session 1 and stays the next to
  // send.
  EXPECT_EQ(s.nextSend(), 2u);
  // A failed read neither.
  EXPECT_TRUE(s.receive([&](size_t, bool&) { return Error::New("lost"); }));
  EXPECT_EQ(s.nextReceive(), 1u);
}

TEST(BulkdrainSchedule, NoSessionsMeansNoLoopAndNoRing) {
  blockSchedule s;
  s.start(1, true, 0, 0);
  EXPECT_EQ(s.inUse(), 0u);
  // The callback would fail if called, so success shows that it was not.
  EXPECT_FALSE(s.request([](size_t, const std::string&) { return Error::New("never"); }));
  EXPECT_FALSE(s.next([](size_t) { return true; }));
  EXPECT_TRUE(s.exhausted());
}

}  // namespace
