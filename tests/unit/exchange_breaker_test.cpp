// Cutting a session's exchange from another thread while the session's own
// thread ends it, loses the socket or starts the next one: the cut never
// reaches a socket that was closed and freed, and the exchange always ends.
// Run under ThreadSanitizer as well (CVT_TSAN).
#include "corvantasql/wire/exchange_breaker.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "corvantasql/session/connection.h"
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
