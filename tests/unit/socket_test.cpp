// Stream sockets against a loopback peer written here with plain sockets.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/resolve.h"
#include "thread_fault.h"

using namespace std::chrono_literals;
using plat::UniqueFd;

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  UniqueFd fd;
  uint16_t uPort = 0;
  explicit Listener(int nBacklog = 16) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd.get(), nBacklog), 0);
    socklen_t n = sizeof sin;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &n);
    uPort = ntohs(sin.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(uPort); }
  UniqueFd accept() const { return UniqueFd(::accept(fd.get(), nullptr, nullptr)); }
};

struct Pair {
  std::unique_ptr<plat::TcpConn> client;
  UniqueFd server;
};

Pair connectPair(const Listener& l) {
  auto r = plat::dialTCP(plat::Background(), l.address(), 2s);
  EXPECT_FALSE(r.err) << r.err.text();
  return {std::move(r.value), l.accept()};
}

void sendAll(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

}  // namespace

TEST(Socket, DialReadWriteAndAddresses) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->remoteAddr(), l.address());
  EXPECT_EQ(p.client->localAddr().rfind("127.0.0.1:", 0), 0u);
  ASSERT_FALSE(p.client->write(plat::asBytes("hello")));
  char ac[5];
  ASSERT_EQ(::recv(p.server.get(), ac, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(ac, 5), "hello");
  sendAll(p.server.get(), "world!");
  uint8_t ab[6];
  auto r = p.client->readFull(ab);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(plat::asText(ab), "world!");
}

TEST(Socket, UnreadBytesComeFirst) {
  Listener l;
  Pair p = connectPair(l);
  sendAll(p.server.get(), "CD");
  p.client->unread(plat::asBytes("B"));
  p.client->unread(plat::asBytes("A"));
  EXPECT_EQ(p.client->buffered(), 2u);
  uint8_t ab[4];
  ASSERT_FALSE(p.client->readFull(ab).err);
  EXPECT_EQ(plat::asText(ab), "ABCD");
}

TEST(Socket, ReadDeadlineKeepsPartialBytes) {
  Listener l;
  Pair p = connectPair(l);
  sendAll(p.server.get(), "abc");
  p.client->setReadDeadline(plat::monoNow() + 50ms);
  uint8_t ab[6];
  auto r = p.client->readFull(ab);
  EXPECT_TRUE(plat::isTimeout(r.err)) << r.err.text();
  EXPECT_NE(r.err.text().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(r.value, 3u);
  EXPECT_EQ(plat::asText(std::span(ab, 3)), "abc");
}

TEST(Socket, DeadlineMovedByAnotherThreadCutsReadShortAtOnce) {
  Listener l;
  Pair p = connectPair(l);
  // Nothing arrives and no deadline was set: only the deadline moved by
  // the other thread can end the read, whether it waits already or not.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    p.client->setReadDeadline(plat::monoNow());
  });
  uint8_t ab[1];
  auto r = p.client->read(ab);
  t.join();
  EXPECT_TRUE(plat::isTimeout(r.err));
  // Cleared again, the stream still works.
  p.client->setReadDeadline(std::nullopt);
  sendAll(p.server.get(), "x");
  r = p.client->read(ab);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ab[0], 'x');
}

TEST(Socket, PeerCloseResetAndBrokenPipe) {
  Listener l;
  {
    Pair p = connectPair(l);
    p.server.reset();
    uint8_t ab[1];
    auto r = p.client->read(ab);
    EXPECT_TRUE(r.err.is(plat::ErrEOF()));
    EXPECT_TRUE(plat::isPeerClosed(r.err));
  }
  {
    Pair p = connectPair(l);
    linger lg{1, 0};  // close with a reset
    ::setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    p.server.reset();
    std::this_thread::sleep_for(20ms);
    uint8_t ab[1];
    auto r = p.client->read(ab);
    EXPECT_TRUE(r.err.is(plat::ErrConnectionReset())) << r.err.text();
    EXPECT_TRUE(plat::isPeerClosed(r.err));
  }
  {
    Pair p = connectPair(l);
    p.server.reset();
    std::this_thread::sleep_for(20ms);
    plat::Bytes ab(1 << 16, 'x');
    plat::Error err;
    for (int i = 0; i < 50 && !err; ++i) err = p.client->write(ab);
    EXPECT_TRUE(plat::isPeerClosed(err)) << err.text();
  }
}

TEST(Socket, WriteDeadlineEndsAStalledWrite) {
  Listener l;
  Pair p = connectPair(l);
  p.client->setWriteDeadline(plat::monoNow() + 100ms);
  plat::Bytes ab(64 << 20, 'x');  // far more than the socket buffers hold
  plat::Error err = p.client->write(ab);
  EXPECT_TRUE(plat::isTimeout(err)) << err.text();
}

// Another thread shuts the stream down: a read or a write blocked on a
// silent peer ends, whether it was already waiting or comes after; the peer
// sees the end of the stream; nothing read before is handed out after.
TEST(Socket, ShutdownFromAnotherThreadEndsBlockedCallsForGood) {
  Listener l;
  Pair p = connectPair(l);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t ab[8];
    return p.client->readFull(ab);
  });
  auto writer = std::async(std::launch::async, [&] {
    plat::Bytes ab(64 << 20, 'x');  // far more than the socket buffers hold
    return p.client->write(ab);
  });
  ASSERT_FALSE(p.client->shutdown());
  auto r = reader.get();
  EXPECT_TRUE(r.err.is(plat::ErrShutDown())) << r.err.text();
  EXPECT_FALSE(plat::isTimeout(r.err));
  plat::Error errWrite = writer.get();
  EXPECT_TRUE(errWrite.is(plat::ErrShutDown())) << errWrite.text();

  // The peer reads what was written and then the end of the stream.
  std::vector<char> ac(1 << 16);
  ssize_t n = 0;
  while ((n = ::recv(p.server.get(), ac.data(), ac.size(), 0)) > 0) {
  }
  EXPECT_EQ(n, 0);

  ::send(p.server.get(), "late", 4, MSG_NOSIGNAL);
  uint8_t ab[4];
  EXPECT_TRUE(p.client->read(ab).err.is(plat::ErrShutDown()));
  EXPECT_TRUE(p.client->write(plat::asBytes("x")).is(plat::ErrShutDown()));
  // Deadlines still move, and the owner still closes.
  EXPECT_FALSE(p.client->setReadDeadline(std::nullopt));
  EXPECT_FALSE(p.client->close());
  EXPECT_TRUE(p.client->shutdown().is(plat::ErrNetClosed()));
}

TEST(Socket, DialedConnectionsProbeAnIdlePeer) {
  Listener l;
  Pair p = connectPair(l);
  const int fd = p.client->fd();
  auto option = [fd](int nLevel, int nName) {
    int n = -1;
    socklen_t nLen = sizeof n;
    EXPECT_EQ(::getsockopt(fd, nLevel, nName, &n, &nLen), 0);
    return n;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), plat::kKeepAliveIdle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), plat::kKeepAliveInterval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), plat::kKeepAliveProbes);
}

TEST(Socket, APeerThatStoppedAnsweringIsAClosedPeer) {
  EXPECT_TRUE(plat::isPeerClosed(plat::ErrConnectionTimedOut()));
  EXPECT_FALSE(plat::isTimeout(plat::ErrConnectionTimedOut()));
  EXPECT_FALSE(plat::isPeerClosed(plat::ErrShutDown()));
}

TEST(Socket, CloseTwiceAndUseAfterClose) {
  Listener l;
  Pair p = connectPair(l);
  EXPECT_FALSE(p.client->close());
  EXPECT_TRUE(p.client->isClosed());
  EXPECT_TRUE(p.client->close().is(plat::ErrNetClosed()));
  EXPECT_TRUE(p.client->write(plat::asBytes("x")).is(plat::ErrNetClosed()));
  EXPECT_TRUE(p.client->setReadDeadline(std::nullopt).is(plat::ErrNetClosed()));
}

TEST(Dial, RefusedBadAddressAndCancelled) {
  UniqueFd port;
  uint16_t uFree = 0;
  {
    Listener l;  // bound then closed: nobody listens there now
    uFree = l.uPort;
  }
  auto r = plat::dialTCP(plat::Background(), "127.0.0.1:" + std::to_string(uFree), 1s);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("connection refused"), std::string::npos) << r.err.text();

  for (const char* s : {"127.0.0.1", "127.0.0.1:99999", "[::1:80", "::1:80"}) {
    EXPECT_TRUE(plat::dialTCP(plat::Background(), s, 1s).err) << s;
  }

  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  r = plat::dialTCP(ctx, "127.0.0.1:1", 1s);
  EXPECT_TRUE(r.err.is(plat::ErrCanceled()));
}

TEST(Dial, TimeoutAndCancelAgainstAFullBacklog) {
  // A listener that never accepts: once its queue is full the kernel drops
  // further SYNs and the connect stays pending.
  Listener l(0);
  std::vector<UniqueFd> aFill;
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(l.uPort);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    aFill.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(50ms);
  auto start = plat::monoNow();
  auto r = plat::dialTCP(plat::Background(), l.address(), 150ms);
  auto elapsed = plat::monoNow() - start;
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(plat::isTimeout(r.err)) << r.err.text();
  EXPECT_GE(elapsed, 140ms);
  // Well before the kernel gives up on the SYNs (minutes), as the time-out
  // says; no bound closer than that holds on a stalled machine.
  EXPECT_LT(elapsed, 30s);

  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = plat::monoNow();
  r = plat::dialTCP(ctx, l.address(), 0ns);
  elapsed = plat::monoNow() - start;
  t.join();
  EXPECT_TRUE(r.err.is(plat::ErrCanceled())) << r.err.text();
  EXPECT_LT(elapsed, 30s);
}

TEST(Address, SplitAndJoin) {
  struct Case {
    const char* s;
    const char* sHost;
    const char* sPort;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:1025", "127.0.0.1", "1025", true},
           {"[::1]:443", "::1", "443", true},
           {"host.example:80", "host.example", "80", true},
           {":80", "", "80", true},
           {"[fe80::1%eth0]:5", "fe80::1%eth0", "5", true},
           {"::1:80", "", "", false},
           {"noport", "", "", false},
           {"[::1]80", "", "", false},
           {"[::1", "", "", false},
           {"", "", "", false},
       }) {
    plat::HostPort hp = plat::splitHostPort(c.s);
    EXPECT_EQ(hp.ok, c.ok) << c.s;
    EXPECT_EQ(hp.sHost, c.sHost) << c.s;
    EXPECT_EQ(hp.sPort, c.sPort) << c.s;
  }
  EXPECT_EQ(plat::joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(plat::joinHostPort("10.1.2.3", "1025"), "10.1.2.3:1025");
}

// A look-up whose thread throws (memory ran out, or any other fault),
// before or after the resolver's answer, fails with an error the waiter
// gets at once, also under a context without end; the process goes on.
TEST(Resolve, ALookUpWhoseThreadThrowsFails) {
  for (const threadfault::faultCase& c : threadfault::kFaultCases) {
    SCOPED_TRACE(c.szName);
    threadfault::threadFault fault("resolver", c.point, c.what);
    auto waited = std::async(std::launch::async, [] { return plat::lookupHost(plat::Background(), "localhost"); });
    ASSERT_EQ(waited.wait_for(1min), std::future_status::ready) << "the look-up's waiter was never told";
    auto r = waited.get();
    EXPECT_EQ(fault.thrown(), 1);
    EXPECT_EQ(r.err.text(), threadfault::expectedCause("lookup localhost", c.what));
    EXPECT_TRUE(r.value.empty());
    // A minute's context: a waiter left untold would end with its error,
    // not this one.
    auto [ctx, cancel] = plat::WithTimeout(plat::Background(), 1min);
    auto rAddr = plat::lookupAddr(ctx, "127.0.0.1");
    cancel();
    EXPECT_EQ(fault.thrown(), 2);
    EXPECT_EQ(rAddr.err.text(), threadfault::expectedCause("lookup 127.0.0.1", c.what));
  }
}

TEST(Resolve, HostsAddressesAndReverse) {
  auto r = plat::lookupHost(plat::Background(), "127.0.0.1");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, std::vector<std::string>{"127.0.0.1"});
  r = plat::lookupHost(plat::Background(), "localhost");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(r.value.empty());
  // (No look-up of an unknown name: that would ask a name server off this
  // machine.)
  r = plat::lookupHost(plat::Background(), "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "lookup : no such host");
  r = plat::lookupAddr(plat::Background(), "127.0.0.1");
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_FALSE(r.value.empty());
  EXPECT_FALSE(r.value[0].empty());
  EXPECT_TRUE(plat::lookupAddr(plat::Background(), "not an address").err);

  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  EXPECT_TRUE(plat::lookupHost(ctx, "localhost").err.is(plat::ErrCanceled()));
  EXPECT_TRUE(plat::isIPAddress("::1"));
  EXPECT_TRUE(plat::isIPAddress("10.0.0.1"));
  EXPECT_FALSE(plat::isIPAddress("[::1]"));
  EXPECT_FALSE(plat::isIPAddress("localhost"));
  // The address functions of C read a text up to its first NUL: a literal
  // followed by a NUL and another name is no address, nor any name.
  const std::string sCut("127.0.0.1\0evil.invalid", 22);
  EXPECT_FALSE(plat::isIPAddress(sCut));
  EXPECT_FALSE(plat::isIPAddress(std::string("::1\0", 4)));
  plat::Result<std::vector<std::string>> cut = plat::lookupHost(plat::Background(), sCut);
  EXPECT_TRUE(cut.err) << (cut.value.empty() ? "" : cut.value[0]);
}
