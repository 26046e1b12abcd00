// Stream sockets of our own over POSIX: a connected byte stream whose reads
// and writes run under deadlines that another thread may move at any time,
// which cuts a blocked call short at once; and the TCP dial with a time
// limit and a context.
//
// Errors are plat::Error values whose texts read like
//   "read tcp 127.0.0.1:50312->127.0.0.1:1025: i/o timeout"
// and which wrap one of the identities below where the cause matters, so
// that callers test them with Error::is (or isTimeout / isPeerClosed)
// rather than by text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fd.h"

namespace plat {

// "EOF": the peer ended the stream.
const Error& ErrEOF();
// "i/o timeout": a read, write, dial or handshake deadline passed (or was
// moved into the past by another thread).
const Error& ErrTimeout();
// "connection reset by peer", "broken pipe", "software caused connection
// abort": the peer or the network broke the connection.
const Error& ErrConnectionReset();
const Error& ErrBrokenPipe();
const Error& ErrConnectionAborted();
// "use of closed network connection": the stream was closed by its owner.
const Error& ErrNetClosed();
// "connection timed out": the peer stopped answering (its keep-alive probes
// or a sent segment went unacknowledged), so the system gave the
// connection up. A read or write error; a dial that takes too long is
// ErrTimeout.
const Error& ErrConnectionTimedOut();
// "connection shut down": another thread shut the stream down (shutdown())
// while, or before, a call used it.
const Error& ErrShutDown();

// The peer closed or broke the connection: EOF, reset, broken pipe, abort,
// or the peer stopped answering.
bool isPeerClosed(const Error& err);
// A deadline passed.
bool isTimeout(const Error& err);

// A connected byte stream: plain TCP (TcpConn) or TLS over TCP (TlsConn,
// platform/tls.h).
//
// Threads: one reader and one writer at a time (TLS: one call at a time,
// read or write). setReadDeadline, setWriteDeadline and shutdown may be
// called from any thread at any time; moving a deadline wakes a blocked
// call, which fails with ErrTimeout at once when the deadline is now in the
// past. close() must not run while another call on the stream is in
// progress.
class StreamConn {
 public:
  StreamConn() = default;
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;
  virtual ~StreamConn() = default;

  // Reads between 1 and ab.size() bytes (0 only for an empty buffer).
  // Bytes given back with unread() come first. The end of the stream is
  // ErrEOF; bytes read are never lost to an error (a call returns either
  // bytes or an error, not both).
  Result<size_t> read(std::span<uint8_t> ab);
  // Reads until `ab` is full. On error, the bytes read before it are in
  // `ab`; the value is their count.
  Result<size_t> readFull(std::span<uint8_t> ab);
  // Gives bytes back: the next reads return them before anything else.
  // Used to resume an exact-length read that a deadline cut short, and to
  // hand back bytes read past a header block.
  void unread(ByteView ab);
  // Bytes given back and not yet read again.
  size_t buffered() const { return m_abUnread.size() - m_nUnreadPos; }

  // Writes the whole buffer, or fails (the count written is then unknown).
  virtual Error write(ByteView ab) = 0;

  // Deadlines for reads and for writes; nullopt clears one. A deadline in
  // the past makes pending and later calls fail with ErrTimeout until it
  // is moved. Thread-safe; the error is ErrNetClosed after close().
  virtual Error setReadDeadline(std::optional<MonoTime> t) = 0;
  virtual Error setWriteDeadline(std::optional<MonoTime> t) = 0;
  Error setDeadline(std::optional<MonoTime> t) {
    Error err = setReadDeadline(t);
    Error err2 = setWriteDeadline(t);
    return err ? err : err2;
  }

  // Ends the stream in both directions without closing it: the peer sees
  // the end of the stream, a call blocked in a read or a write fails at
  // once, and later reads and writes fail (with ErrShutDown, or as the end
  // of the stream). For another thread that must free a call stuck on a
  // peer that went silent; the owner still closes the stream. A stream
  // that cannot do it answers with an error and changes nothing.
  virtual Error shutdown() { return Error::New("shutdown is not supported by this stream"); }

  // Closes the stream (a TLS stream first sends its close alert, without
  // waiting). A second close gives ErrNetClosed.
  virtual Error close() = 0;
  virtual bool isClosed() const = 0;

  // The two ends as "ip:port" texts, an IPv6 address in brackets.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  virtual bool isTLS() const { return false; }

 protected:
  // One read of the underlying stream: between 1 and ab.size() bytes, or an
  // error (ErrEOF at the end).
  virtual Result<size_t> readSome(std::span<uint8_t> ab) = 0;

 private:
  Bytes m_abUnread;  // bytes given back; only the reading thread touches it
  size_t m_nUnreadPos = 0;
};

// Which side of the stream a wait belongs to: it runs under that side's
// deadline and is woken when that deadline moves.
enum class IoSide { Read, Write };

// TCP keep-alive on every connection: after this long without traffic the
// system probes the peer, then every kKeepAliveInterval, and gives the
// connection up after kKeepAliveProbes unanswered probes, so that a read
// waiting on a peer that vanished (a host that went down, a link cut
// without a reset) ends with ErrConnectionTimedOut instead of never.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;

// A TCP connection over a non-blocking socket. Each side has an eventfd
// beside the socket; a blocked call polls both, so a deadline moved by
// another thread ends its wait at once.
class TcpConn final : public StreamConn {
 public:
  // Takes a connected socket (made non-blocking, with TCP keep-alive).
  static Result<std::unique_ptr<TcpConn>> fromConnectedFd(UniqueFd fd);
  ~TcpConn() override;

  Error write(ByteView ab) override;
  Error setReadDeadline(std::optional<MonoTime> t) override;
  Error setWriteDeadline(std::optional<MonoTime> t) override;
  Error shutdown() override;
  Error close() override;
  bool isClosed() const override { return !m_fd.valid(); }
  std::string localAddr() const override { return m_sLocal; }
  std::string remoteAddr() const override { return m_sRemote; }

  // For the TLS layer over this connection: the socket, and a wait until it
  // is ready for `events` (POLLIN, POLLOUT) under the deadline of `side`.
  // Fails with ErrTimeout when that deadline passes, ErrNetClosed after
  // close().
  int fd() const { return m_fd.get(); }
  Error waitReady(short events, IoSide side);
  // "read tcp L->R" / "write tcp L->R": the start of error texts.
  ErrorText opText(Literal op) const;

 protected:
  Result<size_t> readSome(std::span<uint8_t> ab) override;

 private:
  TcpConn() = default;
  Error setSideDeadline(IoSide side, std::optional<MonoTime> t);

  UniqueFd m_fd;
  UniqueFd m_wakeRead;   // eventfd: the read deadline moved
  UniqueFd m_wakeWrite;  // eventfd: the write deadline moved
  mutable std::mutex m_mutex;
  std::optional<MonoTime> m_readDeadline;
  std::optional<MonoTime> m_writeDeadline;
  // Set once by shutdown(), under m_mutex; read without it by the calls
  // that check it before they touch the socket.
  std::atomic<bool> m_bShutDown{false};
  std::string m_sLocal, m_sRemote;
};

// Dials TCP to "host:port" ("[v6]:port" for an IPv6 address; a host name is
// resolved and its addresses are tried in order). The dial ends with an
// error when `timeout` passes (0: no limit of its own; the error wraps
// ErrTimeout) or when `ctx` ends (the error wraps ctx.Err()).
Result<std::unique_ptr<TcpConn>> dialTCP(const Context& ctx, std::string_view sAddress,
                                         std::chrono::nanoseconds timeout);

// "host:port" split into host and port; an IPv6 host loses its brackets.
// A text that cannot be split gives ok == false and empty parts.
struct HostPort {
  std::string sHost;
  std::string sPort;
  bool ok = false;
};
HostPort splitHostPort(std::string_view sAddress);
// The reverse: a host that contains a colon is put in brackets.
std::string joinHostPort(std::string_view sHost, std::string_view sPort);

}  // namespace plat
