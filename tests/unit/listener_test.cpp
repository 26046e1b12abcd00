// The loopback listener, its accepted connections, the stop signal and the
// wait over them, against clients written here with plain sockets.
#include "platform/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Upper bound for waits that should end early: a passing test goes on as soon as its descriptor is
// readable, without spending the minute.
constexpr auto kMinute = std::chrono::milliseconds(60000);

// The kernel completes a loopback connect once the connection is queued on the listening socket,
// so a test can connect first and accept afterwards on the same thread. A failed connect gives an
// empty descriptor, which ClosedListenerRefusesConnections relies on.
plat::UniqueFd connectTo(uint16_t uPort) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uPort);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// Asks the kernel rather than the class under test, which makes it an independent check. It works
// for the listening socket and for a client, whose port was assigned by connect.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

plat::LoopbackListener openListener() {
  plat::Result<plat::LoopbackListener> l = plat::LoopbackListener::open(4);
  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
  // and the test runs on.
  EXPECT_FALSE(l.err) << l.err.text();
  return std::move(l.value);
}

// Waits until the listener has a connection to take, and takes it.
plat::AcceptedConn acceptWithin(plat::LoopbackListener& l, std::chrono::milliseconds limit) {
  plat::ReadableWait wait;
  wait.add(l.fd());
  plat::Result<bool> woke = wait.wait(limit);
  EXPECT_FALSE(woke.err) << woke.err.text();
  // The wait also returns without an error when the limit passes, so ready(0), the listener's
  // slot, is what tells a pending connection from a timeout. A timeout gives an empty connection,
  // so callers check it before use.
  if (!wait.ready(0)) return {};
  plat::Result<plat::AcceptedConn> c = l.accept();
  EXPECT_FALSE(c.err) << c.err.text();
  return std::move(c.value);
}

TEST(LoopbackListener, OpensOnAPortOfItsOwn) {
  plat::LoopbackListener l = openListener();
  ASSERT_TRUE(l);
  EXPECT_NE(l.port(), 0);
  EXPECT_EQ(localPort(l.fd()), l.port());
}

TEST(LoopbackListener, AcceptWithNothingPendingGivesNoConnection) {
  plat::LoopbackListener l = openListener();
  // No client has connected, so accept has to return at once with neither an error nor a
  // connection; a blocking one would hang the test.
  plat::Result<plat::AcceptedConn> c = l.accept();
  EXPECT_FALSE(c.err) << c.err.text();
  EXPECT_FALSE(c.value);
}

TEST(LoopbackListener, WaitWakesOnAConnectionAndAcceptTakesIt) {
  plat::LoopbackListener l = openListener();
  plat::UniqueFd client = connectTo(l.port());
  ASSERT_TRUE(client);
  plat::AcceptedConn c = acceptWithin(l, kMinute);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.peerAddr(), "127.0.0.1:" + std::to_string(localPort(client.get())));
}

TEST(LoopbackListener, ClosedListenerRefusesConnections) {
  plat::LoopbackListener l = openListener();
  const uint16_t uPort = l.port();
  l.close();
  EXPECT_FALSE(l);
  EXPECT_FALSE(connectTo(uPort));
}

TEST(ReadableWait, DeadlineEndsTheWaitWithNothingReady) {
  plat::LoopbackListener l = openListener();
  plat::ReadableWait wait;
  wait.add(l.fd());
  plat::Result<bool> woke = wait.wait(50ms);
  EXPECT_FALSE(woke.err) << woke.err.text();
  // A passed deadline counts as a finished wait: the value is true, and ready alone tells that
  // nothing arrived.
  EXPECT_TRUE(woke.value);
  EXPECT_FALSE(wait.ready(0));
}

TEST(ReadableWait, IdleSlotIsNeverReady) {
  plat::LoopbackListener l = openListener();
  plat::UniqueFd client = connectTo(l.port());
  plat::ReadableWait wait;
  // A slot without a descriptor still takes an index, so the listener lands at 1.
  const size_t nIdle = wait.add(-1);
  const size_t nListener = wait.add(l.fd());
  EXPECT_EQ(nIdle, 0u);
  EXPECT_EQ(nListener, 1u);
  plat::Result<bool> woke = wait.wait(kMinute);
  EXPECT_FALSE(woke.err) << woke.err.text();
  EXPECT_FALSE(wait.ready(nIdle));
  EXPECT_TRUE(wait.ready(nListener));
}

TEST(StopSignal, StopWakesAWaiter) {
  plat::Result<plat::StopSignal> stop = plat::StopSignal::open();
  ASSERT_FALSE(stop.err) << stop.err.text();
  plat::LoopbackListener l = openListener();
  // The future is declared after stop and l, so it is destroyed first, and its destructor waits
  // for the thread. The captured references therefore stay valid.
  std::future<bool> waiter = std::async(std::launch::async, [&] {
    plat::ReadableWait wait;
    wait.add(stop.value.waitFd());
    wait.add(l.fd());
    // Woken by the stop, not by the deadline: nothing connects.
    for (;;) {
      plat::Result<bool> woke = wait.wait(kMinute);
      if (woke.err || woke.value) return !woke.err && wait.ready(0) && !wait.ready(1);
    }
  });
  // Nothing orders this call against the waiter's first wait, so the stop must be noticed even
  // when it comes before that wait begins.
  stop.value.stop();
  ASSERT_EQ(waiter.wait_for(1min), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(AcceptedConn, ReceivesWhatArrivedAndSeesTheEnd) {
  plat::LoopbackListener l = openListener();
  plat::UniqueFd client = connectTo(l.port());
  plat::AcceptedConn c = acceptWithin(l, kMinute);
  ASSERT_TRUE(c);
  char ab[16];
  // The 99 shows that receive itself sets n to 0 when nothing has arrived.
  size_t n = 99;
  EXPECT_EQ(c.receive(ab, n), plat::AcceptedConn::Received::again);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(::send(client.get(), "GET /", 5, 0), 5);
  plat::ReadableWait wait;
  wait.add(c.fd());
  ASSERT_TRUE(wait.wait(kMinute).value);
  ASSERT_TRUE(wait.ready(0));
  ASSERT_EQ(c.receive(ab, n), plat::AcceptedConn::Received::bytes);
  EXPECT_EQ(std::string(ab, n), "GET /");

  client.reset();
  ASSERT_TRUE(wait.wait(kMinute).value);
  ASSERT_TRUE(wait.ready(0));
  EXPECT_EQ(c.receive(ab, n), plat::AcceptedConn::Received::ended);
}

TEST(AcceptedConn, SendAllDeliversEveryByte) {
  plat::LoopbackListener l = openListener();
  plat::UniqueFd client = connectTo(l.port());
  plat::AcceptedConn c = acceptWithin(l, kMinute);
  ASSERT_TRUE(c);
  // More than a socket buffer holds: the sends block until the peer reads.
  const std::string sReply(1 << 20, 'x');
  std::future<std::string> reader = std::async(std::launch::async, [&] {
    std::string s;
    char ab[65536];
    for (;;) {
      ssize_t r = ::recv(client.get(), ab, sizeof ab, 0);
      if (r <= 0) return s;
      s.append(ab, size_t(r));
      // The accepted end stays open, so no end of stream would come; the size, 1,048,576 bytes,
      // ends the loop.
      if (s.size() == sReply.size()) return s;
    }
  });
  plat::Error err = c.sendAll(sReply, std::chrono::seconds(60));
  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(reader.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(reader.get(), sReply);
}

TEST(AcceptedConn, SendAllToAClosedPeerFailsAsAWrite) {
  plat::LoopbackListener l = openListener();
  plat::UniqueFd client = connectTo(l.port());
  plat::AcceptedConn c = acceptWithin(l, kMinute);
  ASSERT_TRUE(c);
  client.reset();
  // The first send may still be taken; a later one meets the reset.
  plat::Error err;
  const std::string sChunk(65536, 'y');
  // Stops at the first error. The bound, 1000 chunks or 65,536,000 bytes, ends the loop if no send
  // ever fails.
  for (int i = 0; i < 1000 && !err; ++i) err = c.sendAll(sChunk, std::chrono::seconds(60));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("write: ", 0), 0u) << err.text();
}

}  // namespace
