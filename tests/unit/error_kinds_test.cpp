// Errors known by their kind and code, never by their words: the close of a
// connection handle leaves out what only tells of its own cuts, a failed
// BEGIN LOADING ends the load unless the database refused it, and the
// database's code is the one its parcel carried. Each decision is asked of
// errors whose text says the opposite of their kind or code: the words a
// close's cut uses without the kind, the kind under other words, a driver
// error that quotes the database's, chains of both, a host version and
// messages that hold another code's tag. The makers set the kind and the
// code where the error is made: the database's error parcel, the driver's
// coded errors, and a cut that a close gave its kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/bulk/bulkfill_job.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "corvantasql/wire/transport.h"
#include "corvantasql/wire/vocab.h"
#include "loopback_peer.h"
#include "marvek/handles.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/socket.h"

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
      // A wrapper that tells of a failure of its own, by its code or by a
      // kind of its own, is news however much of the cut it wraps.
      {"a coded wrapper around the cut", formatError(cut("x"), "Batch request failed").withCode(528), false},
      {"a wrapper of another kind around the cut",
       formatError(cut("x"), "[Corvanta Database] [Error 3110] aborted").withKind(kDatabaseRefusal), false},
      {"a plain wrapper around a coded wrapper of the cut",
       formatError(formatError(cut("x"), "Batch request failed").withCode(528), "jobs"), false},
      {"a cut chained with a coded wrapper of a cut",
       chainErrorsPlain(cut("a"), formatError(cut("b"), "failed").withCode(528)), false},
      {"the cut's kind given to a coded wrapper", formatError(cut("x"), "Lost connection").withCode(503).withKind(kCutByClose),
       true},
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
      {"the database's refusal", refusal.withKind(kDatabaseRefusal).withCode(3807), true},
      {"the refusal under other words",
       Error::New("[Error 3110] no such table").withKind(kDatabaseRefusal).withCode(2652), true},
      {"the database's words from the driver", refusal, false},
      {"the database's words and code from the driver", refusal.withCode(3807), false},
      {"a driver error that wraps the refusal",
       formatError(refusal.withKind(kDatabaseRefusal).withCode(3807), "The Bulkfill clean-up cut its wait"), false},
      {"the database's answer to an Abort",
       Error::New("[Corvanta Database] [Error 3110] aborted").withKind(kDatabaseRefusal).withCode(3110), false},
      {"the database's answer to an Abort under other words",
       Error::New("[Corvanta Database] [Error 3598] aborted").withKind(kDatabaseRefusal).withCode(3110), false},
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

// A read that a close's cut ended loses the connection as of the cut's
// kind, the lost connection's own code included, and so does every later
// use of the closed connection; a cut given no kind leaves the loss a
// failure to report.
TEST(ErrorKinds, TheConnectionLostToACloseIsOfTheCutsKind) {
  loopback::Listener listener;
  for (const plat::ErrorKind* pKind : {&kCutByClose, static_cast<const plat::ErrorKind*>(nullptr)}) {
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, false);
    con.m_socket = std::move(p.client);
    plat::StreamConn* pSocket = con.m_socket.get();
    uint8_t ab[4] = {};
    Error err;
    {
      exchangeBreaker::inFlight mark(*con.m_breaker, pSocket, false);
      ASSERT_TRUE(con.m_breaker->cut(exchangeBreaker::cutScope::Any, kCutWords, pKind));
      err = con.readFromSocket(pSocket, ab);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), corvantasql::kErrorLostConnection) << err.text();
    EXPECT_EQ(corvantasql::onlyTheCloseCut(err), pKind != nullptr) << err.text();
    const Error later = con.readFromSocket(con.m_socket.get(), ab);
    ASSERT_TRUE(later);
    EXPECT_EQ(corvantasql::onlyTheCloseCut(later), pKind != nullptr) << later.text();
  }
}

// An error parcel: statement 1, the code, the message.
plat::Bytes errorParcel(uint16_t uFlavor, uint16_t uCode, const std::string& sText) {
  const size_t n = 12 + sText.size();
  plat::Bytes ab = {uint8_t(uFlavor >> 8), uint8_t(uFlavor), uint8_t(n >> 8), uint8_t(n), 0x00, 0x01, 0x00, 0x00,
                    uint8_t(uCode >> 8), uint8_t(uCode), uint8_t(sText.size() >> 8), uint8_t(sText.size())};
  ab.insert(ab.end(), sText.begin(), sText.end());
  return ab;
}

// The number of the first "[Error N]" tag in the words; 0 for none.
int64_t firstTagIn(const std::string& s) {
  const size_t n = s.find("[Error ");
  return n == std::string::npos ? 0 : std::strtoll(s.c_str() + n + 7, nullptr, 10);
}

// Hosts set the version every error text begins with.
class VersionScope {
 public:
  explicit VersionScope(const std::string& s) : m_sSaved(corvantasql::G_sVersionNumber.get()) {
    corvantasql::G_sVersionNumber.set(s);
  }
  ~VersionScope() { corvantasql::G_sVersionNumber.set(m_sSaved); }

 private:
  std::string m_sSaved;
};

struct CodeCase {
  const char* szName;
  const char* szVersion;
  std::function<Error(const corvantaConnection&)> make;
  int64_t nCode;
  bool bRefused;
};

// Every error here is made by the driver's own makers under a host version
// that holds another code's tag (the Abort answer's, mostly), so its words
// name another code first. The code is the one its maker was given, and a
// load's clean-up asks the code and the kind, never the words.
TEST(ErrorKinds, TheCodeIsTheOneItsMakerGaveWhateverTheWords) {
  const char* const kAbort = "17 [Error 3110]";
  const uint16_t kFailure = corvantasql::PCLFAILURE;
  const uint16_t kError = corvantasql::PCLERROR;
  auto refusal = [kFailure](const corvantaConnection& con) {
    return con.makeDatabaseError(errorParcel(kFailure, 3598, "Concurrent change conflict"));
  };
  const std::vector<CodeCase> aCases = {
      {"the database's refusal", kAbort,
       refusal, 3598, true},
      {"the database's answer to an Abort, its message naming another code", "17 [Error 3598]",
       [kFailure](const corvantaConnection& con) {
         return con.makeDatabaseError(errorParcel(kFailure, 3110, "[Error 3598] The request was aborted."));
       },
       3110, false},
      {"a refusal whose message names another code", kAbort,
       [kError](const corvantaConnection& con) {
         return con.makeDatabaseError(errorParcel(kError, 3807, "Object '[Error 2652]' does not exist."));
       },
       3807, true},
      {"the driver's coded error", kAbort,
       [](const corvantaConnection& con) {
         return con.makeDriverErrorCode(Error(), corvantasql::kStatementStatusError, "status %v", 1);
       },
       549, false},
      {"the driver's error quoting a code", kAbort,
       [](const corvantaConnection& con) { return con.makeDriverError(Error(), "the words %v", "[Error 3110] x"); },
       0, false},
      {"a driver error that wraps the refusal and quotes another code", kAbort,
       [&refusal](const corvantaConnection& con) {
         return con.makeDriverError(refusal(con), "While %v", "[Error 3110] x");
       },
       3598, false},
      {"a chain whose first error quotes a code", kAbort,
       [&refusal](const corvantaConnection& con) {
         return con.chainErrors(con.makeDriverError(Error(), "%v", "[Error 2631] x"), refusal(con));
       },
       3598, false},
      {"the interrupt after an Abort", kAbort,
       [](const corvantaConnection& con) { return con.makeInterruptError(plat::ErrDeadlineExceeded(), true); }, 531,
       false},
      {"the security library's status with a code", kAbort,
       [](const corvantaConnection& con) {
         return con.makeSecurityError("qxgss_init_sec_context", corvantasql::KOVASSO_MEM_FAIL, 0);
       },
       corvantasql::KOVASSO_MEM_FAIL, false},
      {"the security library's status without one", kAbort,
       [](const corvantaConnection& con) { return con.makeSecurityError("qxgss_init_sec_context", 1, 0); }, 0,
       false},
  };
  for (const CodeCase& c : aCases) {
    const VersionScope version(c.szVersion);
    corvantaConnection con;
    const Error err = c.make(con);
    ASSERT_TRUE(err) << c.szName;
    // The words say otherwise.
    EXPECT_NE(firstTagIn(err.text()), c.nCode) << c.szName << ": " << err.text();
    EXPECT_EQ(err.code(), c.nCode) << c.szName << ": " << err.text();
    EXPECT_EQ(con.getErrorCode(err), c.nCode) << c.szName;
    EXPECT_EQ(corvantasql::refusedByDatabase(err), c.bRefused) << c.szName;
  }
}

struct SocketCase {
  const char* szName;
  Error err;
  bool bPeerClosed;
  bool bTimeout;
};

// A socket's failures are known by the identities the socket layer wraps,
// never by words that read like them.
TEST(ErrorKinds, ASocketsFailureIsKnownByItsIdentityWhateverTheWords) {
  const std::vector<SocketCase> aCases = {
      {"another system's words for an aborted connection",
       Error::New("read tcp 127.0.0.1:5->127.0.0.1:6: wsarecv: An established connection was aborted by the "
                  "software in your host machine."),
       false, false},
      {"a time-out's words", Error::New("read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout"), false, false},
      {"the end of the stream", Error::Wrap("read tcp 127.0.0.1:5->127.0.0.1:6: EOF", plat::ErrEOF()), true, false},
      {"a time-out", Error::Wrap("read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout", plat::ErrTimeout()), false, true},
      {"an aborted connection", Error::Wrap("read: software caused connection abort", plat::ErrConnectionAborted()),
       true, false},
  };
  for (const SocketCase& c : aCases) {
    EXPECT_EQ(corvantasql::socketErrorEOF(c.err), c.bPeerClosed) << c.szName;
    EXPECT_EQ(plat::isTimeout(c.err), c.bTimeout) << c.szName;
  }
}

}  // namespace
