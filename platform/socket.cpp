/*
 * Turns non-blocking sockets into connections whose reads and writes block, yet can be ended from
 * another thread by a deadline or a shutdown. dialTCP splits the address, resolves the host, tries
 * the addresses in turn through connectOne, and hands the connected socket to
 * TcpConn::fromConnectedFd. StreamConn::read serves bytes that were put back first, then readSome.
 * TcpConn's readSome and write try the system call first and sleep in waitReady only when it would
 * block. The setters and shutdown change state under the mutex, then signal an eventfd so that a
 * sleeper looks at the state again.
 */
#include "platform/socket.h"

namespace plat {

// The error is built on the first call and the same object is returned from then on, so it is
// ready even for code that runs during static initialisation. Failures elsewhere wrap these
// objects, and err.is finds them whatever operation text stands in front.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrConnectionReset() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}
const Error& ErrBrokenPipe() {
  static const Error e = Error::New("broken pipe");
  return e;
}
const Error& ErrConnectionAborted() {
  static const Error e = Error::New("software caused connection abort");
  return e;
}
const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
const Error& ErrConnectionTimedOut() {
  static const Error e = Error::New("connection timed out");
  return e;
}
const Error& ErrShutDown() {
  static const Error e = Error::New("connection shut down");
  return e;
}

// Our own close and shutdown (ErrNetClosed, ErrShutDown) do not count, nor does ErrTimeout, after
// which the connection may still be good.
bool isPeerClosed(const Error& err) {
  return err.is(ErrEOF()) || err.is(ErrConnectionReset()) || err.is(ErrBrokenPipe()) ||
         err.is(ErrConnectionAborted()) || err.is(ErrConnectionTimedOut());
}
// A connection the system gave up on is ErrConnectionTimedOut, which isPeerClosed covers; this one
// tells of deadlines and of connects that took too long.
bool isTimeout(const Error& err) { return err.is(ErrTimeout()); }

}  // namespace plat

// ---------------------------------------------------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/format.h"
#include "platform/resolve.h"

namespace plat {

namespace {

std::string errnoText(int nErrno) {
  char ac[256];
  // The GNU strerror_r returns the text, which may not be in the buffer.
  std::string s(strerror_r(nErrno, ac, sizeof ac));
  // Lower case, as the texts of the identities above read.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || (s[1] >= 'a' && s[1] <= 'z'))) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// An error for a failed system call: the identity for the errors that tell
// of a broken connection, a plain text otherwise. ETIMEDOUT is a time-out
// where a dial meets it.
Error errnoError(const ErrorText& op, int nErrno) {
  ErrorText text = Messagef("%v: %v", op, errnoText(nErrno));
  switch (nErrno) {
    case ECONNRESET: return Error::Wrap(std::move(text), ErrConnectionReset());
    case EPIPE: return Error::Wrap(std::move(text), ErrBrokenPipe());
    case ECONNABORTED: return Error::Wrap(std::move(text), ErrConnectionAborted());
    // The system's own text is replaced by that of ErrTimeout, so a connect the kernel gave up on
    // reads the same as one that met our deadline.
    case ETIMEDOUT: return Error::Wrap(Messagef("%v: %v", op, ErrTimeout()), ErrTimeout());
    default: return Error::New(std::move(text));
  }
}

Error wrapIn(const ErrorText& op, const Error& cause) { return Error::Wrap(Messagef("%v: %v", op, cause), cause); }

// The same for a read or a write on an established connection, where
// ETIMEDOUT means that the system gave the connection up: the peer left
// keep-alive probes or sent data unanswered.
Error streamErrnoError(const ErrorText& sOp, int nErrno) {
  if (nErrno == ETIMEDOUT) return wrapIn(sOp, ErrConnectionTimedOut());
  return errnoError(sOp, nErrno);
}

// Keep-alive with our own timing: the system's default waits two hours
// before its first probe.
void setKeepAlive(int fd) {
  // The results of the calls are not looked at: a socket that refuses an option still serves, with
  // the system's timing for it.
  int nOne = 1;
  int nIdle = int(kKeepAliveIdle.count());
  int nInterval = int(kKeepAliveInterval.count());
  int nProbes = kKeepAliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &nOne, sizeof nOne);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof nIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof nInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &nProbes, sizeof nProbes);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char ac[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, ac, sizeof ac);
    return std::string(ac) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &sin6.sin6_addr, ac, sizeof ac);
    return "[" + std::string(ac) + "]:" + std::to_string(ntohs(sin6.sin6_port));
  }
  // Another address family gives an empty text, not an error, since the text serves only to
  // describe the connection.
  return "";
}

// Non-blocking, so that draining a counter that is already zero returns at once instead of hanging
// the waiter.
UniqueFd newEventFd() { return UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void wakeEventFd(int fd) {
  if (fd < 0) return;
  uint64_t u = 1;
  // A full counter (never in practice) already wakes the waiter.
  [[maybe_unused]] ssize_t n = ::write(fd, &u, sizeof u);
}

void drainEventFd(int fd) {
  // One read takes the whole counter back to zero, so three wakes that came before it cost the
  // waiter one extra turn, not three.
  uint64_t u = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &u, sizeof u);
}

// Milliseconds for poll until `deadline`, rounded up so that a wait never
// ends before it; -1 for none.
int pollTimeout(std::optional<MonoTime> deadline, MonoTime now) {
  // With 1.2 ms left the result is 2, and with the deadline passed it is 0, so poll only looks. A
  // wait too long for an int is cut to INT_MAX; callers loop and check the deadline themselves, so
  // the cut only adds a turn.
  if (!deadline) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return int(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace

// --- StreamConn ------------------------------------------------------------

Result<size_t> StreamConn::read(std::span<uint8_t> ab) {
  // Asking recv for no bytes would return 0, which readSome takes for the end of the stream.
  if (ab.empty()) return {0, Error()};
  if (size_t nBuffered = buffered(); nBuffered > 0) {
    // Gives what is buffered and does not go on to the socket for the rest: with 3 bytes put back
    // and room for 10, the caller gets 3 at once rather than waiting for data that may not come.
    size_t n = std::min(nBuffered, ab.size());
    std::memcpy(ab.data(), m_abUnread.data() + m_nUnreadPos, n);
    m_nUnreadPos += n;
    if (m_nUnreadPos == m_abUnread.size()) {
      m_abUnread.clear();
      m_nUnreadPos = 0;
    }
    return {n, Error()};
  }
  return readSome(ab);
}

// Repeats read until the span is full. When the stream ends or fails midway, the count of bytes
// already stored comes with the error, so a caller can tell an end before the first byte (0 and
// ErrEOF) from a message cut short.
Result<size_t> StreamConn::readFull(std::span<uint8_t> ab) {
  size_t nDone = 0;
  while (nDone < ab.size()) {
    auto r = read(ab.subspan(nDone));
    if (r.err) return {nDone, r.err};
    nDone += r.value;
  }
  return {nDone, Error()};
}

// Puts bytes in front of those still unread: with "d" left in the buffer, unread of "abc" makes
// the next reads give "abcd". The new buffer is complete before the old one is replaced, so the
// bytes may come from the old one.
void StreamConn::unread(ByteView ab) {
  if (ab.empty()) return;
  Bytes abNew;
  abNew.reserve(ab.size() + buffered());
  abNew.insert(abNew.end(), ab.begin(), ab.end());
  abNew.insert(abNew.end(), m_abUnread.begin() + ptrdiff_t(m_nUnreadPos), m_abUnread.end());
  m_abUnread = std::move(abNew);
  m_nUnreadPos = 0;
}

// --- TcpConn ---------------------------------------------------------------

Result<std::unique_ptr<TcpConn>> TcpConn::fromConnectedFd(UniqueFd fd) {
  if (!fd) return {nullptr, Error::New("tcp: no socket")};
  // The read and write loops depend on this: on a blocking socket recv or send would sleep in the
  // kernel, where neither a deadline nor an eventfd reaches it.
  int nFlags = ::fcntl(fd.get(), F_GETFL);
  if (nFlags < 0 || ::fcntl(fd.get(), F_SETFL, nFlags | O_NONBLOCK) < 0) {
    return {nullptr, errnoError("tcp: fcntl", errno)};
  }
  int nOne = 1;
  // Messages go out in one write each: do not hold them back.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
  setKeepAlive(fd.get());

  std::unique_ptr<TcpConn> p(new TcpConn());
  // One eventfd for each side, as a reader and a writer may wait at the same time: with a shared
  // one, the first to drain it could swallow the wake meant for the other.
  p->m_wakeRead = newEventFd();
  p->m_wakeWrite = newEventFd();
  if (!p->m_wakeRead || !p->m_wakeWrite) return {nullptr, errnoError("tcp: eventfd", errno)};
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  // The local address is only for error texts, so failing to get it leaves the text empty. The
  // peer's address below is required, which also turns away a socket that is not connected.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &n) == 0) p->m_sLocal = sockaddrText(ss);
  // getsockname wrote the actual address length here; the call below needs the full size of the
  // storage again.
  n = sizeof ss;
  ss = {};
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&ss), &n) != 0) {
    return {nullptr, errnoError("tcp: getpeername", errno)};
  }
  p->m_sRemote = sockaddrText(ss);
  p->m_fd = std::move(fd);
  return {std::move(p), Error()};
}

TcpConn::~TcpConn() = default;

ErrorText TcpConn::opText(Literal op) const {
  return Messagef("%v tcp %v->%v", ErrorText(op), m_sLocal, m_sRemote);
}

// The new deadline is stored before the wake, so a waiter that wakes finds it. It bounds waiting
// only: readSome and write try the socket first, so data already there is still delivered after
// the deadline has passed.
Error TcpConn::setSideDeadline(IoSide side, std::optional<MonoTime> t) {
  std::lock_guard lock(m_mutex);
  if (!m_fd) return ErrNetClosed();
  if (side == IoSide::Read) {
    m_readDeadline = t;
    wakeEventFd(m_wakeRead.get());
  } else {
    m_writeDeadline = t;
    wakeEventFd(m_wakeWrite.get());
  }
  return Error();
}

Error TcpConn::setReadDeadline(std::optional<MonoTime> t) { return setSideDeadline(IoSide::Read, t); }

Error TcpConn::shutdown() {
  std::lock_guard lock(m_mutex);
  if (!m_fd) return wrapIn(opText("shutdown"), ErrNetClosed());
  // Set before the socket is shut down: a reader woken by the ended socket then finds the flag and
  // reports ErrShutDown, not an end of stream from the peer.
  m_bShutDown = true;
  // The peer learns at once that nothing more will be read or written; a
  // wait in poll wakes through the eventfds (and through the socket, which
  // now reads as ended).
  Error err;
  // ENOTCONN means the connection is already gone, which is what was wanted. The descriptor stays
  // open until close.
  if (::shutdown(m_fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) err = errnoError(opText("shutdown"), errno);
  wakeEventFd(m_wakeRead.get());
  wakeEventFd(m_wakeWrite.get());
  return err;
}
Error TcpConn::setWriteDeadline(std::optional<MonoTime> t) { return setSideDeadline(IoSide::Write, t); }

// Sleeps until the socket is ready for `events`, the side's deadline comes, or the connection is
// shut down. Success is only a hint to try the call again; callers loop, so a false alarm brings
// them back here.
Error TcpConn::waitReady(short events, IoSide side) {
  for (;;) {
    std::optional<MonoTime> deadline;
    int nWake = -1;
    {
      // The state is read afresh on each turn, and the lock is dropped before poll, or
      // setSideDeadline and shutdown could not get in to wake the sleeper.
      std::lock_guard lock(m_mutex);
      if (!m_fd) return ErrNetClosed();
      if (m_bShutDown) return ErrShutDown();
      deadline = side == IoSide::Read ? m_readDeadline : m_writeDeadline;
      nWake = side == IoSide::Read ? m_wakeRead.get() : m_wakeWrite.get();
    }
    MonoTime now = monoNow();
    if (deadline && now >= *deadline) return ErrTimeout();
    pollfd apfd[2] = {{m_fd.get(), events, 0}, {nWake, POLLIN, 0}};
    int nReady = ::poll(apfd, 2, pollTimeout(deadline, now));
    if (nReady < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    // Drained before the state is read again: a change made after the drain signals anew and ends
    // the next poll, so none is missed.
    if (apfd[1].revents & POLLIN) drainEventFd(nWake);
    // Ready, or an error or hang-up that the next call will report.
    if (apfd[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) return Error();
    // Otherwise a deadline moved or passed: look again.
  }
}

Result<size_t> TcpConn::readSome(std::span<uint8_t> ab) {
  for (;;) {
    if (!m_fd) return {0, wrapIn(opText("read"), ErrNetClosed())};
    // Bytes that came before a shutdown are not handed out after it.
    if (m_bShutDown.load(std::memory_order_acquire)) return {0, wrapIn(opText("read"), ErrShutDown())};
    ssize_t n = ::recv(m_fd.get(), ab.data(), ab.size(), 0);
    if (n > 0) return {size_t(n), Error()};
    if (n == 0) {
      // A local shutdown also makes recv return 0, possibly after the check above, so the flag is
      // asked again before the peer is held to have ended the stream.
      if (m_bShutDown.load(std::memory_order_acquire)) return {0, wrapIn(opText("read"), ErrShutDown())};
      // Returned without operation text, unlike the other errors, as the end of a stream is an
      // ordinary outcome.
      return {0, ErrEOF()};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, streamErrnoError(opText("read"), errno)};
    if (Error err = waitReady(POLLIN, IoSide::Read)) return {0, wrapIn(opText("read"), err)};
  }
}

// Sends everything or returns an error. The error carries no count, so after one the caller cannot
// tell how much went out and cannot simply resume the message.
Error TcpConn::write(ByteView ab) {
  size_t nDone = 0;
  while (nDone < ab.size()) {
    if (!m_fd) return wrapIn(opText("write"), ErrNetClosed());
    if (m_bShutDown.load(std::memory_order_acquire)) return wrapIn(opText("write"), ErrShutDown());
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    ssize_t n = ::send(m_fd.get(), ab.data() + nDone, ab.size() - nDone, MSG_NOSIGNAL);
    if (n > 0) {
      nDone += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // After our own shutdown send fails with EPIPE, which would otherwise be reported as a break
      // by the peer.
      if (m_bShutDown.load(std::memory_order_acquire)) return wrapIn(opText("write"), ErrShutDown());
      return streamErrnoError(opText("write"), errno);
    }
    if (Error err = waitReady(POLLOUT, IoSide::Write)) return wrapIn(opText("write"), err);
  }
  return Error();
}

// Once the descriptor is gone, later calls, a second close included, report ErrNetClosed.
Error TcpConn::close() {
  std::lock_guard lock(m_mutex);
  if (!m_fd) return wrapIn(opText("close"), ErrNetClosed());
  m_wakeRead.reset();
  m_wakeWrite.reset();
  if (m_fd.reset() != 0) return errnoError(opText("close"), errno);
  return Error();
}

// --- Addresses --------------------------------------------------------------

HostPort splitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view sHost, sPort;
  if (!s.empty() && s.front() == '[') {
    // For "[::1]:80" the bracket is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6, "80". "[::1]" alone fails, having no colon after the bracket.
    size_t nEnd = s.find(']');
    if (nEnd == std::string_view::npos || nEnd + 1 >= s.size() || s[nEnd + 1] != ':') return hp;
    sHost = s.substr(1, nEnd - 1);
    sPort = s.substr(nEnd + 2);
    if (sHost.find_first_of("[]") != std::string_view::npos) return hp;
  } else {
    size_t nColon = s.rfind(':');
    if (nColon == std::string_view::npos) return hp;
    // Either part may be empty and still be accepted: ":80" gives an empty host, which dialTCP
    // takes as loopback, and "host:" an empty port, which parsePort turns down.
    sHost = s.substr(0, nColon);
    sPort = s.substr(nColon + 1);
    // An IPv6 address must be bracketed: more than one colon is ambiguous.
    if (sHost.find_first_of(":[]") != std::string_view::npos) return hp;
  }
  if (sPort.find_first_of("[]") != std::string_view::npos) return hp;
  hp.sHost = sHost;
  hp.sPort = sPort;
  hp.ok = true;
  return hp;
}

// The host comes without brackets, as splitHostPort gives it; a colon in it marks an IPv6 address,
// so "::1" and "80" make "[::1]:80".
std::string joinHostPort(std::string_view sHost, std::string_view sPort) {
  if (sHost.find(':') != std::string_view::npos) return "[" + std::string(sHost) + "]:" + std::string(sPort);
  return std::string(sHost) + ":" + std::string(sPort);
}

// --- Dial ------------------------------------------------------------------

namespace {

bool parsePort(std::string_view s, uint16_t& uPort) {
  // Five digits reach at most 99999, so the sum cannot overflow before the range check. Signs and
  // spaces are refused, and uPort is left alone on failure.
  if (s.empty() || s.size() > 5) return false;
  uint32_t u = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    u = u * 10 + uint32_t(c - '0');
  }
  if (u > 65535) return false;
  uPort = uint16_t(u);
  return true;
}

// One connect to one address, under the deadline and the context.
Result<std::unique_ptr<TcpConn>> connectOne(const Context& ctx, const std::string& sIP, uint16_t uPort,
                                            std::optional<MonoTime> deadline, const ErrorText& sOp) {
  sockaddr_storage ss{};
  socklen_t nLen = 0;
  int nFamily = AF_INET;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, sIP.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(uPort);
    nLen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, sIP.c_str(), &sin6->sin6_addr) == 1) {
    nFamily = AF_INET6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(uPort);
    nLen = sizeof(sockaddr_in6);
  } else {
    return {nullptr, Errorf("%v: no suitable address found", sOp)};
  }

  UniqueFd fd(::socket(nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {nullptr, errnoError(sOp + ": socket", errno)};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), nLen) != 0) {
    // A connect broken off by a signal goes on in the background, so EINTR is waited for like
    // EINPROGRESS; calling connect again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) return {nullptr, errnoError(sOp + ": connect", errno)};
    // Wait for the connect to finish, the deadline, or the end of the
    // context, which wakes the wait through an eventfd.
    UniqueFd wake = newEventFd();
    if (!wake) return {nullptr, errnoError(sOp + ": eventfd", errno)};
    int nWake = wake.get();
    // Declared after `wake`, so on every early return the registration is destroyed before the
    // eventfd its callback writes to is closed.
    DoneRegistration reg = ctx.onDone([nWake] { wakeEventFd(nWake); });
    for (;;) {
      // Looked at after registering and on each turn, so a context that ended before the
      // registration is noticed too. The eventfd needs no drain, as its signal leads straight to
      // this return.
      if (ctx.Done()) return {nullptr, wrapIn(sOp, ctx.Err())};
      MonoTime now = monoNow();
      if (deadline && now >= *deadline) return {nullptr, wrapIn(sOp, ErrTimeout())};
      pollfd apfd[2] = {{fd.get(), POLLOUT, 0}, {nWake, POLLIN, 0}};
      int nReady = ::poll(apfd, 2, pollTimeout(deadline, now));
      if (nReady < 0) {
        if (errno == EINTR) continue;
        return {nullptr, errnoError(sOp + ": poll", errno)};
      }
      // An error or hang-up ends the wait as well as readiness; which one it was is asked of the
      // socket below.
      if (apfd[0].revents) break;
    }
    reg.stop();
    int nSoError = 0;
    socklen_t nSoLen = sizeof nSoError;
    // A socket also turns writable when its connect has failed, so SO_ERROR holds the real
    // outcome: 0 for connected, otherwise the errno that connect would have given.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &nSoError, &nSoLen) != 0) nSoError = errno;
    if (nSoError != 0) return {nullptr, errnoError(sOp + ": connect", nSoError)};
  }
  return TcpConn::fromConnectedFd(std::move(fd));
}

}  // namespace

Result<std::unique_ptr<TcpConn>> dialTCP(const Context& ctx, std::string_view sAddress,
                                         std::chrono::nanoseconds timeout) {
  // The address is the host's: the op text, which starts every error of the
  // dial, escapes it.
  ErrorText sOp = Messagef("dial tcp %v", sAddress);
  if (ctx.Done()) return {nullptr, wrapIn(sOp, ctx.Err())};
  HostPort hp = splitHostPort(sAddress);
  if (!hp.ok) return {nullptr, Error::New(sOp + Messagef(": address %v: missing port or bad brackets", sAddress))};
  uint16_t uPort = 0;
  if (!parsePort(hp.sPort, uPort)) return {nullptr, Error::New(sOp + Messagef(": invalid port %v", hp.sPort))};
  std::optional<MonoTime> deadline;
  // One point in time for the look-up and all connects together: with a timeout of 5 s and a
  // look-up that took 2 s, the addresses share the remaining 3 s. Zero or less sets no deadline of
  // our own.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = monoNow() + timeout;

  std::vector<std::string> asAddresses;
  if (hp.sHost.empty()) {
    asAddresses = {"127.0.0.1"};
  } else if (isIPAddress(hp.sHost)) {
    asAddresses = {hp.sHost};
  } else {
    // The look-up knows only contexts, so the deadline is passed to it as one derived from the
    // caller's, which still ends it too.
    Context lookupCtx = ctx;
    CancelFunc cancel;
    if (deadline) std::tie(lookupCtx, cancel) = WithDeadline(ctx, *deadline);
    auto r = lookupHost(lookupCtx, hp.sHost);
    if (cancel) cancel();
    if (r.err) {
      // The derived context ran out while the caller's is still live, so it was the dial's own
      // timeout and is reported as ErrTimeout. Otherwise the caller's error is kept for it to
      // recognise.
      if (r.err.is(ErrDeadlineExceeded()) && !ctx.Done()) return {nullptr, wrapIn(sOp, ErrTimeout())};
      return {nullptr, wrapIn(sOp, r.err)};
    }
    asAddresses = std::move(r.value);
  }

  Error errLast;
  for (const std::string& sIP : asAddresses) {
    auto r = connectOne(ctx, sIP, uPort, deadline, sOp);
    if (!r.err) return r;
    errLast = r.err;
    // With the context ended or the time used up there is no point in trying further addresses.
    // Other failures, such as a refused connection, move on to the next one.
    if (ctx.Done() || r.err.is(ErrTimeout())) break;
  }
  // The error of the last address tried. It is always set here, because a look-up that finds no
  // address returns an error rather than an empty list.
  return {nullptr, errLast};
}

}  // namespace plat
