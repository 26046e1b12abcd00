// The life of a Bulkfill load: each outcome of each exchange moves its one
// stage, and each stage has its own words, which every way out gives. The
// table holds every transition that changes the stage, and the events that
// must leave a stage as it is (an answer lost leaves an outcome unknown
// until the database is asked).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/bulk/bulkfill_load_life.h"
#include "failing_memory.h"
#include "platform/error.h"

namespace {

using namespace corvantasql;
using S = loadStage;
using E = loadEvent;

loadWords words() {
  loadWords w;
  w.errLeftOpen = plat::Error::New("left open");
  w.errBeginUnread = plat::Error::New("begin unread");
  w.errUnread = plat::Error::New("unread");
  w.errCommitted = plat::Error::New("committed");
  w.errEither = plat::Error::New("either");
  w.errKept = plat::Error::New("kept");
  w.errRolledBack = plat::Error::New("rolled back");
  return w;
}

struct step {
  S from;
  E ev;
  S to;
};

const std::vector<step> kSteps = {
    // BEGIN LOADING: from a load known over, the load may hold the table
    // once it goes out; a load already holding it is carried on.
    {S::none, E::beginSent, S::beginOut},
    {S::committed, E::beginSent, S::beginOut},
    {S::rowsKept, E::beginSent, S::beginOut},
    {S::endedEmpty, E::beginSent, S::beginOut},
    {S::heldOpen, E::beginSent, S::heldOpen},
    {S::beginOut, E::beginAnswered, S::loading},
    {S::heldOpen, E::beginAnswered, S::loading},
    {S::beginOut, E::beginRefused, S::none},
    {S::heldOpen, E::beginRefused, S::heldOpen},
    {S::beginOut, E::replyLost, S::beginOut},
    // A commit's END LOADING.
    {S::loading, E::endSent, S::endOut},
    {S::endOut, E::endAnswered, S::committed},
    {S::endOut, E::endRefused, S::loading},
    {S::endOut, E::replyLost, S::endOut},
    {S::endOut, E::sessionsGone, S::endOut},
    {S::endOut, E::askedFree, S::committed},
    {S::endOut, E::askedHeld, S::heldOpen},
    // A rollback's END LOADING and its DELETE.
    {S::loading, E::abortEndSent, S::abortEndOut},
    {S::abortEndOut, E::abortEndAnswered, S::rowsKept},
    {S::abortEndOut, E::abortEndRefused, S::loading},
    {S::abortEndOut, E::replyLost, S::abortEndOut},
    {S::abortEndOut, E::askedFree, S::rowsKept},
    {S::abortEndOut, E::askedHeld, S::heldOpen},
    {S::rowsKept, E::deleted, S::endedEmpty},
    {S::rowsKept, E::sessionsGone, S::rowsKept},
    // The job's sessions gone, and the question asked.
    {S::loading, E::sessionsGone, S::heldOpen},
    // A BEGIN LOADING whose answer went unread may have begun no load:
    // so much is still known once the sessions are gone.
    {S::beginOut, E::sessionsGone, S::beginLost},
    {S::beginLost, E::beginSent, S::beginLost},
    {S::beginLost, E::beginAnswered, S::loading},
    {S::beginLost, E::beginRefused, S::beginLost},
    {S::beginLost, E::askedHeld, S::heldOpen},
    {S::beginLost, E::askedFree, S::none},
    {S::beginLost, E::sessionsGone, S::beginLost},
    {S::heldOpen, E::askedFree, S::none},
    {S::heldOpen, E::askedHeld, S::heldOpen},
    {S::loading, E::askedHeld, S::heldOpen},
    {S::none, E::askedFree, S::none},
    // What does not concern a stage leaves it.
    {S::committed, E::endSent, S::committed},
    {S::committed, E::askedFree, S::committed},
    {S::none, E::deleted, S::none},
    {S::none, E::sessionsGone, S::none},
    {S::loading, E::endAnswered, S::loading},
};

TEST(BulkfillLoadLife, EachOutcomeMovesTheStageAsTheTableSays) {
  for (const step& c : kSteps) {
    loadLife life = loadLife::inStage(c.from, words());
    life.on(c.ev);
    EXPECT_EQ(life.stage(), c.to) << loadStageName(c.from) << " + event " << int(c.ev) << " gave "
                                  << loadStageName(life.stage()) << ", not " << loadStageName(c.to);
  }
}

TEST(BulkfillLoadLife, EachStageHasItsOwnWords) {
  struct said {
    S stage;
    std::string sWords;  // empty: none
    bool bMayHold;
    bool bLeftOnTable;
  };
  for (const said& c : std::vector<said>{{S::none, "", false, false},
                                         {S::beginOut, "begin unread", true, true},
                                         {S::beginLost, "begin unread", true, true},
                                         {S::loading, "left open", true, true},
                                         {S::heldOpen, "left open", true, true},
                                         {S::endOut, "unread", true, true},
                                         {S::committed, "committed", false, false},
                                         {S::abortEndOut, "either", true, true},
                                         {S::rowsKept, "kept", false, true},
                                         {S::endedEmpty, "rolled back", false, false}}) {
    const loadLife life = loadLife::inStage(c.stage, words());
    EXPECT_EQ(life.words() ? life.words().text() : std::string(), c.sWords) << loadStageName(c.stage);
    EXPECT_EQ(life.mayHoldTable(), c.bMayHold) << loadStageName(c.stage);
    EXPECT_EQ(life.leftOnTable(), c.bLeftOnTable) << loadStageName(c.stage);
  }
}

// A load's whole life, as a commit whose END LOADING answer is lost and
// which the database then says no load holds the table: committed, never
// ended again.
TEST(BulkfillLoadLife, AnUnreadEndThatTheDatabaseSaysIsOverIsCommitted) {
  loadLife life;
  life.setWords(words());
  for (E ev : {E::beginSent, E::beginAnswered, E::endSent, E::replyLost, E::sessionsGone, E::askedFree}) life.on(ev);
  EXPECT_EQ(life.stage(), S::committed);
  EXPECT_FALSE(life.mayHoldTable());
  EXPECT_EQ(life.words().text(), "committed");
}

// The lives are kept by application session and table: the next job of
// the session on the table takes over a load that may hold it.
TEST(BulkfillLoadLife, ALoadThatMayHoldTheTableOutlivesItsJob) {
  const std::string sCon = "life-test-connection";
  {
    std::shared_ptr<loadLife> p = lifeOf(sCon, "\"db\".\"t\"");
    p->on(E::beginSent);
  }
  EXPECT_EQ(lifeOf(sCon, "\"db\".\"t\"")->stage(), S::beginOut);
  EXPECT_EQ(lifeOf(sCon, "\"db\".\"u\"")->stage(), S::none);
  EXPECT_EQ(lifeOf("another-connection", "\"db\".\"t\"")->stage(), S::none);
  {
    std::shared_ptr<loadLife> p = lifeOf(sCon, "\"db\".\"t\"");
    p->on(E::askedFree);
  }
  // Over, and its job gone: a new life.
  std::shared_ptr<loadLife> p = lifeOf(sCon, "\"db\".\"t\"");
  EXPECT_EQ(p->stage(), S::none);
  EXPECT_FALSE(p->hasWords());
}

// A life that cannot be made for want of memory leaves the lives as they
// were: every later look (the last resort's, a close's, the next job's)
// finds only whole lives. Every allocation of the lookup fails in turn,
// alone and from it on, until none is left to fail.
TEST(BulkfillLoadLife, ALifeThatCannotBeMadeLeavesNoEmptyEntry) {
  const std::string sCon = "life-memory-test-connection";
  for (bool bFromOn : {false, true}) {
    for (long k = 1; k < 100; ++k) {
      const std::string sTable = "\"db\".\"m" + std::to_string(k) + (bFromOn ? "f" : "o") + "\"";
      bool bThrew = false;
      long nCounted = 0;
      {
        failingmemory::failingMemory fail(k, bFromOn);
        try {
          (void)lifeOf(sCon, sTable);
        } catch (const std::bad_alloc&) {
          bThrew = true;
        }
        nCounted = failingmemory::failingMemory::counted();
      }
      // An earlier load moved, so that the looks below go through every life.
      std::shared_ptr<loadLife> pOther = lifeOf(sCon, "\"db\".\"other\"");
      pOther->on(E::beginSent);
      Error aWords[4];
      (void)takeUntoldLoadWords(sCon, 0, aWords);
      (void)heldLoadsOf(sCon);
      pOther->on(E::askedFree);
      std::shared_ptr<loadLife> p = lifeOf(sCon, sTable);
      ASSERT_NE(p, nullptr) << k;
      EXPECT_EQ(p->stage(), S::none) << k;
      if (!bThrew && nCounted < k) break;  // the k-th allocation never came
    }
  }
}

}  // namespace
