// A session's breaker when memory runs out: a cut whose words are a literal
// allocates nothing, so a close with no memory left still cuts, and stops
// cutting when it is done; a mark of an exchange that cannot copy its
// words marks nothing, so no later cut reaches a socket it never held.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "corvantasql/bulk/bulk_sessions.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "platform/context.h"
#include "failing_memory.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/socket.h"

using corvantasql::contextEndBreak;
using corvantasql::corvantaConnection;
using corvantasql::exchangeBreaker;
using failingmemory::failingMemory;

namespace {

// A stream that counts the times it is shut down, and is never read.
class ShutCounter final : public plat::StreamConn {
 public:
  plat::Error write(plat::ByteView) override { return {}; }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error shutdown() override {
    ++m_nShut;
    return {};
  }
  plat::Error close() override { return {}; }
  bool isClosed() const override { return false; }
  std::string localAddr() const override { return "a:1"; }
  std::string remoteAddr() const override { return "b:2"; }

  int m_nShut = 0;

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }
};

const plat::ErrorKind kClosing{"closing"};
const char* const kClosingWords = "The session was closed while a reply was awaited";

// A close's standing cut and its end, and a break of a job's session, under
// memory that fails from every point of them on: each allocates nothing,
// reaches the exchange in flight and the ones marked while it stands, and
// leaves the session to the exchanges marked after it.
TEST(BreakerMemory, ACutWithLiteralWordsAllocatesNothingAndEndsWhole) {
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= 4; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      exchangeBreaker breaker;
      auto follower = std::make_shared<exchangeBreaker>();
      breaker.addFollower(follower);
      ShutCounter inFlightNow, markedMeanwhile, markedAfter, followersOwn;
      std::optional<exchangeBreaker::inFlight> followerMark;
      followerMark.emplace(*follower, &followersOwn, true);
      std::optional<exchangeBreaker::inFlight> mark;
      mark.emplace(breaker, &inFlightNow, false);
      bool bCutNow = false;
      bool bThrew = false;
      long nCounted = -1;
      {
        const failingMemory fail(k, bFromOn);
        try {
          // As a close does it: the standing cut, a call's exchange that
          // starts while it stands, then its end.
          bCutNow = breaker.cutFromNowOn(exchangeBreaker::cutScope::Any, kClosingWords, &kClosing);
          mark.reset();
          mark.emplace(breaker, &markedMeanwhile, false);
          mark.reset();
          breaker.stopCutting();
        } catch (...) {
          bThrew = true;
        }
        nCounted = failingMemory::counted();
      }
      EXPECT_FALSE(bThrew);
      EXPECT_EQ(nCounted, 0);
      EXPECT_TRUE(bCutNow);
      EXPECT_EQ(inFlightNow.m_nShut, 1);
      EXPECT_EQ(markedMeanwhile.m_nShut, 1);
      EXPECT_EQ(followersOwn.m_nShut, 1);
      EXPECT_TRUE(follower->brokenForGood());
      EXPECT_EQ(breaker.reasonFor(&markedMeanwhile), kClosingWords);
      EXPECT_EQ(follower->kindFor(&followersOwn), &kClosing);
      // The close's own exchange, after the cut ended, runs.
      mark.emplace(breaker, &markedAfter, false);
      EXPECT_EQ(markedAfter.m_nShut, 0);
      EXPECT_EQ(breaker.reasonFor(&markedAfter), "");
      mark.reset();
      followerMark.reset();

      // A job's session broken for good, with literal words.
      exchangeBreaker job;
      ShutCounter jobsOwn;
      bThrew = false;
      {
        const failingMemory fail(k, bFromOn);
        try {
          job.breakForGood(kClosingWords, &kClosing);
        } catch (...) {
          bThrew = true;
        }
        nCounted = failingMemory::counted();
      }
      EXPECT_FALSE(bThrew);
      EXPECT_EQ(nCounted, 0);
      mark.emplace(job, &jobsOwn, true);
      EXPECT_EQ(jobsOwn.m_nShut, 1);
      EXPECT_EQ(job.reasonFor(&jobsOwn), kClosingWords);
      mark.reset();
    }
  }
}

// A job's sessions follow the end of the context the job lives by: a
// cancel that meets no memory at all still breaks every one of them, with
// the watch's own words, since the break the context's end runs allocates
// nothing.
TEST(BreakerMemory, TheEndOfAJobsContextBreaksItsSessionsWithNoMemory) {
  for (const bool bFromOn : {false, true}) {
    for (long k = 1; k <= 3; ++k) {
      SCOPED_TRACE(plat::Sprintf("allocation %v failing%v", k, bFromOn ? " and every one after it" : " alone"));
      auto [ctx, cancel] = plat::WithCancel(plat::Background());
      corvantaConnection session;
      contextEndBreak watch(ctx, kClosingWords);
      watch.add(&session);
      ShutCounter inFlightNow;
      std::optional<exchangeBreaker::inFlight> mark;
      mark.emplace(*session.m_breaker, &inFlightNow, true);
      bool bThrew = false;
      long nCounted = -1;
      {
        const failingMemory fail(k, bFromOn);
        try {
          cancel();
        } catch (...) {
          bThrew = true;
        }
        nCounted = failingMemory::counted();
      }
      EXPECT_FALSE(bThrew);
      EXPECT_EQ(nCounted, 0);
      EXPECT_EQ(inFlightNow.m_nShut, 1);
      EXPECT_TRUE(session.m_breaker->brokenForGood());
      EXPECT_EQ(session.m_breaker->reasonFor(&inFlightNow), kClosingWords);
      mark.reset();
    }
  }
}

// A mark with a reply deadline whose words cannot be copied throws before
// it marks anything: no cut reaches the socket afterwards, and the
// exchange marked next takes no deadline of it.
TEST(BreakerMemory, AMarkThatCannotCopyItsWordsMarksNothing) {
  for (long k = 1; k <= 3; ++k) {
    SCOPED_TRACE(plat::Sprintf("allocation %v failing", k));
    exchangeBreaker breaker;
    ShutCounter stream;
    const exchangeBreaker::replyDue due{plat::monoNow() + std::chrono::hours(1), std::string(200, 'w')};
    bool bThrew = false;
    std::optional<exchangeBreaker::inFlight> mark;
    {
      const failingMemory fail(k, true);
      try {
        mark.emplace(breaker, &stream, false, &due);
      } catch (const std::bad_alloc&) {
        bThrew = true;
      }
    }
    if (bThrew) {
      EXPECT_FALSE(mark.has_value());
      // Nothing is in flight: the socket is not the breaker's to cut.
      EXPECT_FALSE(breaker.cut(exchangeBreaker::cutScope::Any, "after"));
      EXPECT_EQ(stream.m_nShut, 0);
      EXPECT_FALSE(breaker.cutUnlessAnsweredBy(plat::monoNow(), "cancelled"));
    } else {
      EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), due.sReason);
    }
  }
}

// A cancel's (or a rows close's) cut of an exchange still unanswered at its
// deadline, given with literal words under memory that fails from every
// point of it on: it allocates nothing, and the exchange it cuts, asking
// for its reason afterwards, is told the length of the Abort reply time the
// session set its breaker up with; a breaker never told one says the words
// alone.
TEST(BreakerMemory, ACutUnlessAnsweredNamesTheReplyTimeItGaveAndAllocatesNothing) {
  using namespace std::chrono_literals;
  const char* const kUnanswered =
      "The request was cancelled while a reply was awaited, and none came within the Abort reply time";
  const struct {
    std::optional<std::chrono::nanoseconds> durSetUp;
    std::string sTold;
  } aCases[] = {
      {250ms, std::string(kUnanswered) + " of 250 ms"},
      {10s, std::string(kUnanswered) + " of 10000 ms"},
      {std::nullopt, kUnanswered},
  };
  for (const auto& c : aCases) {
    for (const bool bFromOn : {false, true}) {
      for (long k = 1; k <= 3; ++k) {
        SCOPED_TRACE(plat::Sprintf("%v: allocation %v failing%v", c.sTold, k,
                                   bFromOn ? " and every one after it" : " alone"));
        exchangeBreaker breaker;
        if (c.durSetUp) breaker.setAbortReplyTime(*c.durSetUp);
        ShutCounter inFlightNow;
        std::optional<exchangeBreaker::inFlight> mark;
        mark.emplace(breaker, &inFlightNow, false);
        bool bGiven = false;
        bool bThrew = false;
        long nCounted = -1;
        {
          const failingMemory fail(k, bFromOn);
          try {
            bGiven = breaker.cutUnlessAnsweredBy(plat::monoNow() + 1s, kUnanswered);
          } catch (...) {
            bThrew = true;
          }
          nCounted = failingMemory::counted();
        }
        EXPECT_FALSE(bThrew);
        EXPECT_EQ(nCounted, 0);
        EXPECT_TRUE(bGiven);
        // The read that the deadline ended asks why.
        EXPECT_EQ(breaker.reasonFor(&inFlightNow, plat::ErrTimeout()), c.sTold);
        mark.reset();
      }
    }
  }
}

}  // namespace
