// Errors known by their kind, never by their words: the close of a
// connection handle leaves out what only tells of its own cuts, and a
// failed BEGIN LOADING ends the load unless the database refused it. Each
// decision is asked of errors whose text says the opposite of their kind:
// the words a close's cut uses without the kind, the kind under other words,
// a driver error that quotes the database's, chains of both. The makers set
// the kind where the error is made: the database's error parcel, and a cut
// that a close gave its kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "loopback_peer.h"
#include "marvek/handles.h"
#include "platform/bytes.h"
#include "platform/format.h"

using corvantasql::chainErrorsPlain;
using corvantasql::corvantaConnection;
using corvantasql::exchangeBreaker;
using corvantasql::formatError;
using corvantasql::kCutByClose;
using corvantasql::kDatabaseRefusal;
using plat::Error;

namespace {

const char* const kCutWords =
    "The connection handle was closed while a reply from the Corvanta Database was awaited";

Error cut(const std::string& sText) { return plat::Errorf("%v", sText).withKind(kCutByClose); }

struct CloseCase {
  const char* szName;
  Error err;
  bool bOnlyTheCut;
};

TEST(ErrorKinds, TheCloseLeavesOutOnlyWhatTellsOfItsOwnCutsWhateverTheWords) {
  const Error other = Error::New("The Logoff message was not sent");
  const std::vector<CloseCase> aCases = {
      {"no error", Error(), false},
      {"the cut's words without its kind", plat::Errorf("%v, so the connection was closed", kCutWords),
       false},
      {"a failure that quotes the cut's words", formatError(plat::Errorf("%v", kCutWords), "END BULKDRAIN failed"), false},
      {"the cut's kind under other words", cut("the socket went away"), true},
      {"a driver error wrapping the cut", formatError(cut("x"), "Lost connection to the Corvanta Database"), true},
      {"two cuts chained", chainErrorsPlain(cut("a"), cut("b")), true},
      {"a cut chained with a failure in the cut's words", chainErrorsPlain(cut("a"), plat::Errorf("%v", kCutWords)), false},
      {"a failure chained with a cut", chainErrorsPlain(other, cut("b")), false},
      {"a wrapper around a chain of cuts", formatError(chainErrorsPlain(cut("a"), cut("b")), "jobs"), true},
      {"the database's refusal", Error::New("[Corvanta Database] [Error 3807] x").withKind(kDatabaseRefusal), false},
  };
  for (const CloseCase& c : aCases) {
    EXPECT_EQ(corvantasql::onlyTheCloseCut(c.err), c.bOnlyTheCut) << c.szName;
  }
}

struct RefusalCase {
  const char* szName;
  Error err;
  bool bRefused;
};

TEST(ErrorKinds, ALoadEndsUnlessTheDatabaseItselfRefusedWhateverTheWords) {
  const Error refusal = Error::New("[Corvanta Database] [Error 3807] Object 't' does not exist.");
  const std::vector<RefusalCase> aCases = {
      {"the database's refusal", refusal.withKind(kDatabaseRefusal), true},
      {"the refusal under other words", Error::New("[Error 2652] no such table").withKind(kDatabaseRefusal), true},
      {"the database's words from the driver", refusal, false},
      {"a driver error that wraps the refusal",
       formatError(refusal.withKind(kDatabaseRefusal), "The Bulkfill clean-up cut its wait"), false},
      {"the database's answer to an Abort",
       Error::New("[Corvanta Database] [Error 3110] aborted").withKind(kDatabaseRefusal), false},
      {"no error", Error(), false},
  };
  for (const RefusalCase& c : aCases) {
    EXPECT_EQ(corvantasql::refusedByDatabase(c.err), c.bRefused) << c.szName;
  }
}

// The database's error parcel makes an error of its refusal; a malformed
// one makes a driver error.
TEST(ErrorKinds, TheDatabasesErrorParcelIsItsRefusal) {
  corvantaConnection con;
  const plat::Bytes ab = {0x00, 0x31, 0x00, 0x18,                          // PCLERROR, 24 bytes
                          0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x0c,  // code 3706, 12 bytes
                          'S',  'y',  'n',  't',  'a',  'x',  ' ',  'e',  'r', 'r', 'o', 'r'};
  EXPECT_EQ(con.makeDatabaseError(ab).kind(), &kDatabaseRefusal);
  const plat::Bytes abShort = {0x00, 0x31, 0x00, 0x06, 0x00, 0x01};
  EXPECT_EQ(con.makeDatabaseError(abShort).kind(), nullptr);
}

// A close hands its cuts their kind through the breaker: the exchange it
// cuts, a follower its break reaches, and an exchange marked on that
// follower later fail as of that kind; a cut without one gives none.
TEST(ErrorKinds, ACutCarriesTheKindItsCutterGave) {
  loopback::Listener listener;
  auto session = std::make_shared<exchangeBreaker>();
  auto job = std::make_shared<exchangeBreaker>();
  session->addFollower(job);
  loopback::Pair a = loopback::connect(listener, false);
  loopback::Pair b = loopback::connect(listener, false);
  {
    exchangeBreaker::inFlight mark(*session, a.client.get(), false);
    EXPECT_TRUE(session->cut(exchangeBreaker::cutScope::Any, kCutWords, &kCutByClose));
    EXPECT_EQ(session->kindFor(a.client.get()), &kCutByClose);
  }
  {
    exchangeBreaker::inFlight mark(*job, b.client.get(), false);
    EXPECT_EQ(job->reasonFor(b.client.get()), kCutWords);
    EXPECT_EQ(job->kindFor(b.client.get()), &kCutByClose);
  }
  exchangeBreaker plain;
  loopback::Pair c = loopback::connect(listener, false);
  exchangeBreaker::inFlight mark(plain, c.client.get(), false);
  EXPECT_TRUE(plain.cut(exchangeBreaker::cutScope::Any, kCutWords));
  EXPECT_EQ(plain.kindFor(c.client.get()), nullptr);
}

}  // namespace
