// The loopback listener's calls. Their error texts carry the system's own
// wording (not lower-cased as the stream errors are): callers show them as
// the cause of a message of their own.
#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/format.h"

namespace plat {

namespace {

// The number comes in by value, read from errno at the call, so nothing done while the text is
// built can change which failure is reported.
Error callError(std::string_view sWhat, int nErrno) {
  return Errorf("%v: %v", sWhat, std::system_category().message(nErrno));
}

std::string peerText(const sockaddr_in& peer) {
  char sz[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, sz, sizeof sz);
  return Sprintf("%v:%v", sz, ntohs(peer.sin_port));
}

}  // namespace

AcceptedConn::Received AcceptedConn::receive(std::span<char> ab, size_t& nRead) {
  nRead = 0;
  // ab must not be empty: a read into no room returns 0, which is taken below for the peer's end.
  ssize_t n = ::recv(m_fd.get(), ab.data(), ab.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Received::again;
  if (n <= 0) return Received::ended;
  nRead = size_t(n);
  return Received::bytes;
}

Error AcceptedConn::sendAll(std::string_view sBytes, std::chrono::seconds limit) {
  int nFlags = ::fcntl(m_fd.get(), F_GETFL);
  // SO_SNDTIMEO bounds only a blocking send; left non-blocking, a full socket buffer would fail at
  // once with EAGAIN. A later receive() on this connection blocks too.
  if (nFlags >= 0) (void)::fcntl(m_fd.get(), F_SETFL, nFlags & ~O_NONBLOCK);
  // A limit of zero seconds means no timeout to the kernel, not an immediate one.
  timeval tv{time_t(limit.count()), 0};
  (void)::setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t nSent = 0;
  while (nSent < sBytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process by default. A send may take only part: of 10 bytes with 4 taken, the next starts
    // at offset 4 with 6 left.
    ssize_t w = ::send(m_fd.get(), sBytes.data() + nSent, sBytes.size() - nSent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return callError("write", w < 0 ? errno : EPIPE);
    nSent += size_t(w);
  }
  return Error();
}

Result<LoopbackListener> LoopbackListener::open(int nBacklog) {
  LoopbackListener l;
  l.m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.m_fd) return {{}, callError("socket", errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(l.m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {{}, callError("bind 127.0.0.1:0", errno)};
  }
  if (::listen(l.m_fd.get(), nBacklog) != 0) return {{}, callError("listen", errno)};
  socklen_t nLen = sizeof addr;
  // Port 0 let bind choose, so the real port is known only by asking for the address back.
  if (::getsockname(l.m_fd.get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    return {{}, callError("getsockname", errno)};
  }
  l.m_uPort = ntohs(addr.sin_port);
  return {std::move(l), Error()};
}

Result<AcceptedConn> LoopbackListener::accept() {
  sockaddr_in peer{};
  socklen_t nLen = sizeof peer;
  // Linux does not pass the listener's flags on to accepted sockets, so both are asked for again.
  int fd = ::accept4(m_fd.get(), reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return {};
    return {{}, callError("accept", errno)};
  }
  return {AcceptedConn(UniqueFd(fd), peerText(peer)), Error()};
}

Result<StopSignal> StopSignal::open() {
  int afd[2];
  // Close-on-exec matters here: a copy of the write end in an executed program would keep the pipe
  // open after stop().
  if (::pipe2(afd, O_CLOEXEC | O_NONBLOCK) != 0) return {{}, callError("pipe", errno)};
  StopSignal s;
  s.m_read.reset(afd[0]);
  s.m_write.reset(afd[1]);
  return {std::move(s), Error()};
}

Result<bool> ReadableWait::wait(std::chrono::milliseconds timeout) {
  // Cleared before the poll, so that a signal or a failure leaves no slot ready from an earlier
  // round.
  m_abReady.assign(m_aFds.size(), false);
  std::vector<pollfd> aPoll;
  aPoll.reserve(m_aFds.size());
  for (int fd : m_aFds) aPoll.push_back({fd, POLLIN, 0});
  int n = ::poll(aPoll.data(), aPoll.size(), int(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return {false, Error()};
    return {false, callError("poll", errno)};
  }
  // Any event counts, not just POLLIN: a pipe whose write end was closed reports POLLHUP, which is
  // how a stop shows.
  for (size_t i = 0; i < aPoll.size(); ++i) m_abReady[i] = aPoll[i].revents != 0;
  return {true, Error()};
}

}  // namespace plat
