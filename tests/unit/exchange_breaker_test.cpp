// Cutting a session's exchange from another thread while the session's own
// thread ends it, loses the socket or starts the next one: the cut never
// reaches a socket that was closed and freed, and the exchange always ends.
// Run under ThreadSanitizer as well (CVT_TSAN).
#include "corvantasql/wire/exchange_breaker.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/transport.h"
#include "loopback_peer.h"

using corvantasql::corvantaConnection;
using corvantasql::exchangeBreaker;
using loopback::Bytes;

namespace {

// A Continue request of 60 bytes: header and an 8-byte parcel.
Bytes continueRequest() {
  Bytes ab(60, 0);
  ab[0] = 3;
  ab[1] = 1;
  ab[2] = 6;
  ab[9] = 8;
  ab[32 + 3] = 3;
  return ab;
}

bool contains(const std::string& s, std::string_view sPart) { return s.find(sPart) != std::string::npos; }

// The reply to a Continue: a header and 300 bytes of body, one record
// parcel (flavor 10, long form, length 300) whose bytes are a pattern.
Bytes continueReply() {
  Bytes ab(52 + 300, 0);
  ab[0] = 3;
  ab[1] = 2;
  ab[2] = 6;
  ab[8] = 300 >> 8;
  ab[9] = 300 & 0xFF;
  ab[32 + 3] = 3;
  for (size_t i = 52; i < ab.size(); ++i) ab[i] = uint8_t(i * 7);
  const uint8_t abParcel[8] = {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 300 >> 8, 300 & 0xFF};
  std::copy(abParcel, abParcel + 8, ab.begin() + 52);
  return ab;
}

// As it goes on the wire: in a WebSocket frame on a framed stream.
Bytes onTheWire(const Bytes& abMessage, bool bFramed) {
  if (!bFramed) return abMessage;
  Bytes ab = corvantasql::makeWebSocketFrameHeader(abMessage.size());
  ab.insert(ab.end(), abMessage.begin(), abMessage.end());
  return ab;
}

// What a Continue request takes on the wire.
size_t continueRequestBytes(bool bFramed) { return (bFramed ? 2 : 0) + 60; }

// Waits until the client ends the stream: true when it did.
bool peerSeesTheEnd(int fd) {
  char ab[512];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 60000) != 1) return false;
    const ssize_t n = ::recv(fd, ab, sizeof ab, 0);
    if (n <= 0) return n == 0;
  }
}

// A stand-in stream that keeps the deadlines it is given.
class DeadlineKeeper final : public plat::StreamConn {
 public:
  plat::Error write(plat::ByteView) override { return {}; }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override {
    m_read = t;
    ++m_nSets;
    return {};
  }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override {
    m_write = t;
    ++m_nSets;
    return {};
  }
  plat::Error close() override { return {}; }
  bool isClosed() const override { return false; }
  std::string localAddr() const override { return "a:1"; }
  std::string remoteAddr() const override { return "b:2"; }

  std::optional<plat::MonoTime> m_read, m_write;
  int m_nSets = 0;

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }
};

// A stand-in stream that cannot be shut down: a cut leaves it alone.
class Unbreakable final : public plat::StreamConn {
 public:
  plat::Error write(plat::ByteView) override { return {}; }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override { return {}; }
  bool isClosed() const override { return false; }
  std::string localAddr() const override { return "a:1"; }
  std::string remoteAddr() const override { return "b:2"; }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }
};

}  // namespace

// The peer ends the stream at the moment another thread cuts: whichever
// comes first, the exchange ends as a lost connection and the socket is
// gone; a cut that comes after the socket was closed finds nothing.
TEST(ExchangeBreaker, ACutRacingThePeersEndNeverOutlivesTheSocket) {
  loopback::Listener listener;
  for (int nRound = 0; nRound < 20; ++nRound) {
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, nRound % 2 == 1);
    con.m_socket = std::move(p.client);
    std::barrier sync(2);
    std::thread peer([&] {
      loopback::recvBytes(p.server.get(), (nRound % 2 == 1 ? 2 : 0) + 60);
      sync.arrive_and_wait();
      p.server.reset();
    });
    std::thread canceller([&] {
      sync.arrive_and_wait();
      (void)con.m_breaker->cut(exchangeBreaker::cutScope::Unbounded, "cut");
    });
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    peer.join();
    canceller.join();
    EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
    EXPECT_FALSE(con.m_socket);
    EXPECT_FALSE(con.m_breaker->cut(exchangeBreaker::cutScope::Any, "after"));
  }
}

// The breaker outlives its session: a cut after the session is gone does
// nothing.
TEST(ExchangeBreaker, OutlivesItsSession) {
  std::shared_ptr<exchangeBreaker> breaker;
  {
    corvantaConnection con;
    loopback::Listener listener;
    loopback::Pair p = loopback::connect(listener, false);
    con.m_socket = std::move(p.client);
    breaker = con.m_breaker;
  }
  EXPECT_FALSE(breaker->cut(exchangeBreaker::cutScope::Any, "late"));
}

// Only the exchange in flight is cut, and only when the scope takes it in;
// a stream that cannot be shut down is left as it is.
TEST(ExchangeBreaker, CutsTheMarkedExchangeWithinItsScope) {
  loopback::Listener listener;
  loopback::Pair p = loopback::connect(listener, false);
  exchangeBreaker breaker;
  EXPECT_FALSE(breaker.cut(exchangeBreaker::cutScope::Any, "none"));
  {
    exchangeBreaker::inFlight mark(breaker, p.client.get(), true);
    EXPECT_FALSE(breaker.cut(exchangeBreaker::cutScope::Unbounded, "bounded"));
    EXPECT_EQ(breaker.reasonFor(p.client.get()), "");
    EXPECT_TRUE(breaker.cut(exchangeBreaker::cutScope::Any, "closed"));
    EXPECT_EQ(breaker.reasonFor(p.client.get()), "closed");
  }
  EXPECT_FALSE(breaker.cut(exchangeBreaker::cutScope::Any, "after"));
  uint8_t ab[1];
  EXPECT_TRUE(p.client->read(ab).err.is(plat::ErrShutDown()));
  breaker.forget(p.client.get());
  EXPECT_EQ(breaker.reasonFor(p.client.get()), "");

  Unbreakable stream;
  exchangeBreaker::inFlight mark(breaker, &stream, false);
  EXPECT_FALSE(breaker.cut(exchangeBreaker::cutScope::Unbounded, "cannot"));
}

// A break holds for good and reaches the followers: the exchange in flight
// on a follower is cut, whatever its scope, and so is every exchange marked
// on it later, or on a follower that joins after the break; a cut of the
// leader's own exchange that is not the session's end (Unbounded) reaches
// no follower.
TEST(ExchangeBreaker, ABreakReachesEveryFollowerAndEveryLaterExchange) {
  loopback::Listener listener;
  auto leader = std::make_shared<exchangeBreaker>();
  auto inFlightNow = std::make_shared<exchangeBreaker>();
  auto idleNow = std::make_shared<exchangeBreaker>();
  auto late = std::make_shared<exchangeBreaker>();
  leader->addFollower(inFlightNow);
  leader->addFollower(idleNow);
  loopback::Pair a = loopback::connect(listener, false);
  loopback::Pair b = loopback::connect(listener, false);
  loopback::Pair c = loopback::connect(listener, false);
  uint8_t ab[1];
  {
    exchangeBreaker::inFlight mark(*inFlightNow, a.client.get(), true);
    EXPECT_FALSE(leader->cut(exchangeBreaker::cutScope::Unbounded, "cancel"));
    EXPECT_EQ(inFlightNow->reasonFor(a.client.get()), "");
    leader->breakForGood("rows closed");
    EXPECT_EQ(inFlightNow->reasonFor(a.client.get()), "rows closed");
    EXPECT_TRUE(a.client->read(ab).err.is(plat::ErrShutDown()));
  }
  {
    exchangeBreaker::inFlight mark(*idleNow, b.client.get(), true);
    EXPECT_EQ(idleNow->reasonFor(b.client.get()), "rows closed");
    EXPECT_TRUE(b.client->read(ab).err.is(plat::ErrShutDown()));
  }
  leader->addFollower(late);
  {
    exchangeBreaker::inFlight mark(*late, c.client.get(), false);
    EXPECT_EQ(late->reasonFor(c.client.get()), "rows closed");
    EXPECT_TRUE(c.client->read(ab).err.is(plat::ErrShutDown()));
  }
}

// The end of a session (a cut of any scope) breaks its followers for good
// even when the session itself has nothing in flight.
TEST(ExchangeBreaker, TheSessionsEndBreaksItsFollowers) {
  loopback::Listener listener;
  auto session = std::make_shared<exchangeBreaker>();
  auto job = std::make_shared<exchangeBreaker>();
  session->addFollower(job);
  EXPECT_FALSE(session->cut(exchangeBreaker::cutScope::Any, "closed"));
  loopback::Pair p = loopback::connect(listener, false);
  exchangeBreaker::inFlight mark(*job, p.client.get(), false);
  EXPECT_EQ(job->reasonFor(p.client.get()), "closed");
}

// A job's pause between two exchanges ends when its session is broken for
// good, directly or through a leader's break or a cut of scope Any (a
// cancel, a close), and lasts its time otherwise.
TEST(ExchangeBreaker, APauseEndsWithABreakOfItsSession) {
  using namespace std::chrono_literals;
  {
    exchangeBreaker alone;
    EXPECT_FALSE(alone.waitBrokenFor(20ms));
  }
  enum class how { Direct, LeadersBreak, LeadersCutAny };
  for (const how h : {how::Direct, how::LeadersBreak, how::LeadersCutAny}) {
    SCOPED_TRACE(int(h));
    auto leader = std::make_shared<exchangeBreaker>();
    auto job = std::make_shared<exchangeBreaker>();
    leader->addFollower(job);
    std::thread pauser([&] { EXPECT_TRUE(job->waitBrokenFor(60s)); });
    std::this_thread::sleep_for(20ms);
    switch (h) {
      case how::Direct: job->breakForGood("cancelled"); break;
      case how::LeadersBreak: leader->breakForGood("rows closed"); break;
      case how::LeadersCutAny: (void)leader->cut(exchangeBreaker::cutScope::Any, "closed"); break;
    }
    pauser.join();
    // Broken already: no pause at all.
    EXPECT_TRUE(job->waitBrokenFor(600s));
  }
}

// A cancel gives only an exchange without a context a deadline: on its
// socket, for reads and writes, once (a second cancel keeps the first
// one's), and only while the exchange lasts. A time-out on that socket is
// the cancel's cut; no other error is.
TEST(ExchangeBreaker, ACancelGivesAnExchangeWithoutAContextADeadlineThatEndsWithIt) {
  using namespace std::chrono_literals;
  exchangeBreaker breaker;
  DeadlineKeeper stream;
  const plat::MonoTime due = plat::monoNow() + 1h;
  EXPECT_FALSE(breaker.cutUnlessAnsweredBy(due, "nothing in flight"));
  {
    exchangeBreaker::inFlight mark(breaker, &stream, true);
    EXPECT_FALSE(breaker.cutUnlessAnsweredBy(due, "bounded"));
  }
  EXPECT_EQ(stream.m_nSets, 0);
  {
    exchangeBreaker::inFlight mark(breaker, &stream, false);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "");
    EXPECT_TRUE(breaker.cutUnlessAnsweredBy(due, "cancelled"));
    EXPECT_EQ(stream.m_read, due);
    EXPECT_EQ(stream.m_write, due);
    EXPECT_TRUE(breaker.cutUnlessAnsweredBy(due - 30min, "cancelled again"));
    EXPECT_EQ(stream.m_read, due);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "cancelled");
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrEOF()), "");
    EXPECT_EQ(breaker.reasonFor(&stream), "");
    DeadlineKeeper other;
    EXPECT_EQ(breaker.reasonFor(&other, plat::ErrTimeout()), "");
  }
  EXPECT_EQ(stream.m_read, std::nullopt);
  EXPECT_EQ(stream.m_write, std::nullopt);
  EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "");
  {
    // The next exchange on the socket starts without it.
    exchangeBreaker::inFlight mark(breaker, &stream, false);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "");
    // A socket its owner forgets (it is closed and freed) is not touched
    // when the exchange ends.
    EXPECT_TRUE(breaker.cutUnlessAnsweredBy(due, "cancelled"));
    const int nSets = stream.m_nSets;
    breaker.forget(&stream);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "");
    EXPECT_FALSE(breaker.cutUnlessAnsweredBy(due, "forgotten"));
    stream.m_nSets = nSets;
  }
  EXPECT_EQ(stream.m_read, due);
}

// An exchange marked with a reply deadline has it from its start, as though
// a cancel had given it: a cancel that comes later keeps it (and says it
// found such an exchange), a time-out on the socket is the deadline's cut
// with its reason, and the deadline ends with the exchange.
TEST(ExchangeBreaker, AnExchangeWithAReplyDeadlineHasItFromItsStart) {
  using namespace std::chrono_literals;
  exchangeBreaker breaker;
  DeadlineKeeper stream;
  const exchangeBreaker::replyDue due{plat::monoNow() + 1h, "not answered"};
  {
    exchangeBreaker::inFlight mark(breaker, &stream, false, &due);
    EXPECT_EQ(stream.m_read, due.deadline);
    EXPECT_EQ(stream.m_write, due.deadline);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "not answered");
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrEOF()), "");
    EXPECT_TRUE(breaker.cutUnlessAnsweredBy(due.deadline + 1h, "cancelled"));
    EXPECT_EQ(stream.m_read, due.deadline);
    EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "not answered");
  }
  EXPECT_EQ(stream.m_read, std::nullopt);
  EXPECT_EQ(stream.m_write, std::nullopt);
  EXPECT_EQ(breaker.reasonFor(&stream, plat::ErrTimeout()), "");

  // A session broken for good cuts the exchange as it is marked; the
  // deadline is not needed then.
  loopback::Listener listener;
  loopback::Pair p = loopback::connect(listener, false);
  breaker.breakForGood("gone");
  exchangeBreaker::inFlight mark(breaker, p.client.get(), false, &due);
  EXPECT_EQ(breaker.reasonFor(p.client.get()), "gone");
}

// A cut of the session's own exchange (Session) takes it in whatever bounds
// it, as Any does, but leaves the followers whole, as Unbounded does.
TEST(ExchangeBreaker, ASessionCutTakesABoundedExchangeAndSparesTheFollowers) {
  loopback::Listener listener;
  auto session = std::make_shared<exchangeBreaker>();
  auto job = std::make_shared<exchangeBreaker>();
  session->addFollower(job);
  loopback::Pair a = loopback::connect(listener, false);
  loopback::Pair b = loopback::connect(listener, false);
  uint8_t ab[1];
  {
    exchangeBreaker::inFlight markJob(*job, b.client.get(), true);
    exchangeBreaker::inFlight mark(*session, a.client.get(), true);
    EXPECT_FALSE(session->cut(exchangeBreaker::cutScope::Unbounded, "cancel"));
    EXPECT_TRUE(session->cut(exchangeBreaker::cutScope::Session, "closed"));
    EXPECT_EQ(session->reasonFor(a.client.get()), "closed");
    EXPECT_TRUE(a.client->read(ab).err.is(plat::ErrShutDown()));
    EXPECT_EQ(job->reasonFor(b.client.get()), "");
  }
  EXPECT_FALSE(job->brokenForGood());
  EXPECT_FALSE(session->brokenForGood());
}

// A reply that comes after the cancel is read: the exchange succeeds, the
// session keeps its socket, and the next exchange runs as usual.
TEST(ExchangeBreaker, ACancelledExchangeReadsAReplyThatComesLate) {
  using namespace std::chrono_literals;
  loopback::Listener listener;
  for (bool bFramed : {false, true}) {
    SCOPED_TRACE(bFramed ? "framed" : "plain");
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, bFramed);
    con.m_socket = std::move(p.client);
    const Bytes abReply = continueReply();
    std::thread peer([&] {
      EXPECT_EQ(loopback::recvBytes(p.server.get(), continueRequestBytes(bFramed)).size(),
                continueRequestBytes(bFramed));
      // The request came, so the exchange is in flight.
      EXPECT_TRUE(con.m_breaker->cutUnlessAnsweredBy(plat::monoNow() + 60s, "cancelled"));
      loopback::sendBytes(p.server.get(), onTheWire(abReply, bFramed));
      EXPECT_EQ(loopback::recvBytes(p.server.get(), continueRequestBytes(bFramed)).size(),
                continueRequestBytes(bFramed));
      loopback::sendBytes(p.server.get(), onTheWire(abReply, bFramed));
    });
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.abReply, abReply);
    ASSERT_TRUE(con.m_socket);
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    peer.join();
    EXPECT_FALSE(x.err) << x.err.text();
    EXPECT_EQ(x.abReply, abReply);
    EXPECT_TRUE(con.m_socket);
    EXPECT_FALSE(con.m_breaker->cut(exchangeBreaker::cutScope::Any, "after"));
  }
}

// A gateway still silent at the cancel's deadline, before the reply or in
// the middle of it: the exchange is cut then, not sooner, as a lost
// connection that says why, and the session is gone.
TEST(ExchangeBreaker, ACancelCutsAnExchangeStillUnansweredAtItsDeadline) {
  using namespace std::chrono_literals;
  const std::string sReason = "The request was cancelled while a reply was awaited, and none came";
  loopback::Listener listener;
  struct Case {
    bool bFramed;
    size_t nReplyBytesSent;
  };
  for (Case c : {Case{false, 0}, Case{true, 0}, Case{false, 52 + 100}, Case{true, 52 + 100}, Case{false, 20}}) {
    SCOPED_TRACE(testing::Message() << "framed " << c.bFramed << ", reply bytes sent " << c.nReplyBytesSent);
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, c.bFramed);
    con.m_socket = std::move(p.client);
    plat::MonoTime cancelled;
    std::thread peer([&] {
      EXPECT_EQ(loopback::recvBytes(p.server.get(), continueRequestBytes(c.bFramed)).size(),
                continueRequestBytes(c.bFramed));
      const Bytes abWire = onTheWire(continueReply(), c.bFramed);
      const size_t nFrame = abWire.size() - continueReply().size();
      if (c.nReplyBytesSent > 0) {
        loopback::sendBytes(p.server.get(), plat::ByteView(abWire).first(nFrame + c.nReplyBytesSent));
      }
      cancelled = plat::monoNow();
      EXPECT_TRUE(con.m_breaker->cutUnlessAnsweredBy(cancelled + 100ms, sReason));
      EXPECT_TRUE(peerSeesTheEnd(p.server.get()));
    });
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    const plat::MonoTime ended = plat::monoNow();
    peer.join();
    EXPECT_GE(ended - cancelled, 100ms);
    EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
    EXPECT_TRUE(contains(r.err.text(), sReason + ", so the connection was closed")) << r.err.text();
    EXPECT_FALSE(con.m_socket);
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    EXPECT_TRUE(contains(x.err.text(), "Connection is closed")) << x.err.text();
    EXPECT_FALSE(con.m_breaker->cut(exchangeBreaker::cutScope::Any, "after"));
  }
}

// A cancel that comes at the moment the reply arrives or the peer ends the
// stream, with a deadline already due: whichever comes first, the exchange
// ends, as a success that keeps the socket (and leaves no deadline on it)
// or as a lost connection that frees it, and the cancel never reaches a
// freed socket.
TEST(ExchangeBreaker, ACancelRacingTheReplyOrThePeersEndLeavesNothingBehind) {
  loopback::Listener listener;
  for (int nRound = 0; nRound < 40; ++nRound) {
    const bool bFramed = nRound % 2 == 1;
    const bool bPeerCloses = nRound % 4 >= 2;
    SCOPED_TRACE(testing::Message() << "round " << nRound);
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, bFramed);
    con.m_socket = std::move(p.client);
    const Bytes abReply = continueReply();
    std::barrier sync(2);
    std::thread peer([&] {
      loopback::recvBytes(p.server.get(), continueRequestBytes(bFramed));
      sync.arrive_and_wait();
      if (bPeerCloses) {
        p.server.reset();
        return;
      }
      loopback::sendBytes(p.server.get(), onTheWire(abReply, bFramed));
      // A second request, answered once it came: a deadline left on the
      // socket would end its read first.
      if (loopback::recvBytes(p.server.get(), continueRequestBytes(bFramed)).size() ==
          continueRequestBytes(bFramed)) {
        loopback::sendBytes(p.server.get(), onTheWire(abReply, bFramed));
      }
    });
    std::thread canceller([&] {
      sync.arrive_and_wait();
      (void)con.m_breaker->cutUnlessAnsweredBy(plat::monoNow(), "cancelled");
    });
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    canceller.join();
    if (r.err) {
      EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
      EXPECT_FALSE(con.m_socket);
    } else {
      EXPECT_FALSE(bPeerCloses);
      EXPECT_EQ(r.abReply, abReply);
      ASSERT_TRUE(con.m_socket);
      auto x = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false,
                                               false);
      EXPECT_FALSE(x.err) << x.err.text();
    }
    if (con.m_socket) con.alwaysCloseSocket(nullptr);
    peer.join();
    EXPECT_FALSE(con.m_breaker->cut(exchangeBreaker::cutScope::Any, "after"));
  }
}

// A cut from now on takes the exchange in flight and every exchange marked
// after it, with its reason and kind, until it stops; then exchanges run
// again. With Any, the followers are broken for good, as a cut breaks
// them, and one that joins meanwhile is not (a load's end over new
// sessions); with Session, they are spared.
TEST(ExchangeBreaker, ACutFromNowOnTakesEveryExchangeMarkedUntilItStops) {
  static const plat::ErrorKind kClosing{"a test's close"};
  loopback::Listener listener;
  for (const exchangeBreaker::cutScope scope : {exchangeBreaker::cutScope::Session, exchangeBreaker::cutScope::Any}) {
    const bool bAny = scope == exchangeBreaker::cutScope::Any;
    SCOPED_TRACE(bAny ? "Any" : "Session");
    auto session = std::make_shared<exchangeBreaker>();
    auto job = std::make_shared<exchangeBreaker>();
    session->addFollower(job);
    loopback::Pair inFlightNow = loopback::connect(listener, false);
    loopback::Pair markedLater = loopback::connect(listener, false);
    loopback::Pair afterTheStop = loopback::connect(listener, false);
    uint8_t ab[1];
    {
      exchangeBreaker::inFlight mark(*session, inFlightNow.client.get(), true);
      EXPECT_TRUE(session->cutFromNowOn(scope, "closing", &kClosing));
      EXPECT_EQ(session->reasonFor(inFlightNow.client.get()), "closing");
      EXPECT_EQ(session->kindFor(inFlightNow.client.get()), &kClosing);
      EXPECT_TRUE(inFlightNow.client->read(ab).err.is(plat::ErrShutDown()));
    }
    {
      // Marked after the cut, bounded or not: cut as it is marked.
      exchangeBreaker::inFlight mark(*session, markedLater.client.get(), false);
      EXPECT_EQ(session->reasonFor(markedLater.client.get()), "closing");
      EXPECT_EQ(session->kindFor(markedLater.client.get()), &kClosing);
      EXPECT_TRUE(markedLater.client->read(ab).err.is(plat::ErrShutDown()));
    }
    auto late = std::make_shared<exchangeBreaker>();
    session->addFollower(late);
    EXPECT_EQ(job->brokenForGood(), bAny);
    EXPECT_FALSE(late->brokenForGood());
    session->stopCutting();
    EXPECT_FALSE(session->brokenForGood());
    {
      exchangeBreaker::inFlight mark(*session, afterTheStop.client.get(), false);
      EXPECT_EQ(session->reasonFor(afterTheStop.client.get()), "");
      loopback::sendBytes(afterTheStop.server.get(), Bytes{7});
      auto r = afterTheStop.client->read(ab);
      EXPECT_FALSE(r.err) << r.err.text();
    }
  }
}

// A cut from now on racing the session's thread as it starts an exchange
// with a silent peer: whether the exchange was marked before the cut or
// after it, the exchange ends as a lost connection, with the cut's reason,
// and never waits for the peer.
TEST(ExchangeBreaker, ACutFromNowOnRacingTheStartOfAnExchangeAlwaysEndsIt) {
  loopback::Listener listener;
  for (int nRound = 0; nRound < 20; ++nRound) {
    SCOPED_TRACE(testing::Message() << "round " << nRound);
    corvantaConnection con;
    loopback::Pair p = loopback::connect(listener, false);
    con.m_socket = std::move(p.client);
    std::barrier sync(2);
    std::thread closer([&] {
      sync.arrive_and_wait();
      (void)con.m_breaker->cutFromNowOn(exchangeBreaker::cutScope::Session, "closing");
    });
    sync.arrive_and_wait();
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), continueRequest(), false, false);
    closer.join();
    // A cut before the request went out leaves nothing to read; one after
    // it, the request. Either way the peer never answered.
    EXPECT_TRUE(contains(r.err.text(), "[Error 503] Lost connection to the Corvanta Database")) << r.err.text();
    EXPECT_TRUE(contains(r.err.text(), "closing")) << r.err.text();
    EXPECT_FALSE(con.m_socket);
    con.m_breaker->stopCutting();
  }
}
