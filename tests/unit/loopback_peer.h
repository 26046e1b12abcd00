// A loopback peer for transport tests: a listening socket on 127.0.0.1, the
// accepted side as a plain blocking socket that the test drives byte by
// byte, and a stand-in for a TLS socket (a TCP stream that says it is TLS)
// so that WebSocket framing can be watched on the wire.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/bytes.h"
#include "platform/socket.h"

namespace loopback {

using plat::Bytes;
using plat::UniqueFd;

struct Listener {
  UniqueFd fd;
  uint16_t uPort = 0;
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    socklen_t n = sizeof sin;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &n);
    uPort = ntohs(sin.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(uPort); }
};

// The TCP stream under a name that says TLS: the transport frames its
// messages for WebSocket on it, and the peer sees the frames in the clear.
class FramedTcp final : public plat::StreamConn {
 public:
  explicit FramedTcp(std::unique_ptr<plat::TcpConn> p) : m_p(std::move(p)) {}
  plat::Error write(plat::ByteView ab) override { return m_p->write(ab); }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override { return m_p->setReadDeadline(t); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override { return m_p->setWriteDeadline(t); }
  plat::Error shutdown() override { return m_p->shutdown(); }
  plat::Error close() override { return m_p->close(); }
  bool isClosed() const override { return m_p->isClosed(); }
  std::string localAddr() const override { return m_p->localAddr(); }
  std::string remoteAddr() const override { return m_p->remoteAddr(); }
  bool isTLS() const override { return true; }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override { return m_p->read(ab); }

 private:
  std::unique_ptr<plat::TcpConn> m_p;
};

// A connected pair: the client stream for the code under test, the server
// side as a blocking socket.
struct Pair {
  std::unique_ptr<plat::StreamConn> client;
  UniqueFd server;
};

inline Pair connect(const Listener& l, bool bFramed) {
  auto r = plat::dialTCP(plat::Background(), l.address(), std::chrono::seconds(60));
  EXPECT_FALSE(r.err) << r.err.text();
  Pair p;
  p.server.reset(::accept(l.fd.get(), nullptr, nullptr));
  if (bFramed) {
    p.client = std::make_unique<FramedTcp>(std::move(r.value));
  } else {
    p.client = std::move(r.value);
  }
  return p;
}

inline void sendBytes(int fd, plat::ByteView ab) {
  size_t n = 0;
  while (n < ab.size()) {
    ssize_t r = ::send(fd, ab.data() + n, ab.size() - n, MSG_NOSIGNAL);
    ASSERT_GT(r, 0);
    n += size_t(r);
  }
}

// Reads exactly n bytes (or fewer when the stream ends or nothing comes
// within the time-out).
inline Bytes recvBytes(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Bytes ab(n);
  size_t nDone = 0;
  while (nDone < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) break;
    ssize_t r = ::recv(fd, ab.data() + nDone, n - nDone, 0);
    if (r <= 0) break;
    nDone += size_t(r);
  }
  ab.resize(nDone);
  return ab;
}

// Closes with a reset instead of an orderly end of stream.
inline void resetClose(UniqueFd& fd) {
  linger lg{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}

// Answers one request with `sReply` and keeps the request's header block.
struct OneShotServer {
  Listener listener;
  std::string sRequest;
  std::thread thread;
  explicit OneShotServer(std::string sReply) {
    thread = std::thread([this, sReply = std::move(sReply)] {
      UniqueFd fd(::accept(listener.fd.get(), nullptr, nullptr));
      std::string s;
      char ac[4096];
      while (s.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd.get(), ac, sizeof ac, 0);
        if (n <= 0) break;
        s.append(ac, size_t(n));
      }
      sRequest = s;
      sendBytes(fd.get(), plat::asBytes(sReply));
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://" + listener.address() + "/token"; }
};

}  // namespace loopback
