// A listening TCP socket on the loopback address for a one-shot local
// service (a callback a local browser comes back to), the connections it
// accepts, a stop signal for the thread that serves them, and the wait
// that watches all of these at once.
//
// Errors read "<call>: <system text>", as "bind 127.0.0.1:0: Address
// already in use": the caller puts them under its own message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace plat {

// A connection taken from a LoopbackListener: non-blocking, read as its
// bytes arrive.
class AcceptedConn {
 public:
  AcceptedConn() = default;
  AcceptedConn(UniqueFd fd, std::string sPeerAddr) : m_fd(std::move(fd)), m_sPeerAddr(std::move(sPeerAddr)) {}

  bool valid() const { return m_fd.valid(); }
  explicit operator bool() const { return valid(); }
  // For a ReadableWait.
  int fd() const { return m_fd.get(); }
  // The peer as "ip:port".
  const std::string& peerAddr() const { return m_sPeerAddr; }
  void close() { m_fd.reset(); }

  // What one read of the connection gave: bytes, nothing yet (try again
  // after the next wait), or the end (the peer closed, or the read failed).
  enum class Received { bytes, again, ended };
  Received receive(std::span<char> ab, size_t& nRead);

  // Writes all of sBytes, blocking from here on, each send bounded by
  // `limit`. The error reads "write: <system text>"; a send that writes
  // nothing counts as a broken pipe.
  Error sendAll(std::string_view sBytes, std::chrono::seconds limit);

 private:
  UniqueFd m_fd;
  std::string m_sPeerAddr;
};

// A non-blocking TCP listener on 127.0.0.1 with a port the system chooses.
class LoopbackListener {
 public:
  static Result<LoopbackListener> open(int nBacklog);

  bool valid() const { return m_fd.valid(); }
  explicit operator bool() const { return valid(); }
  // For a ReadableWait.
  int fd() const { return m_fd.get(); }
  uint16_t port() const { return m_uPort; }
  void close() { m_fd.reset(); }

  // Takes one pending connection. An empty AcceptedConn when there is none
  // after all (or it was given up on the way): wait again.
  Result<AcceptedConn> accept();

 private:
  UniqueFd m_fd;
  uint16_t m_uPort = 0;
};

// Stops a thread that waits in a ReadableWait: the wait watches the read
// end of a pipe whose write end stop() closes.
class StopSignal {
 public:
  static Result<StopSignal> open();

  // For a ReadableWait: readable (at its end) once stop() ran.
  int waitFd() const { return m_read.get(); }
  void stop() { m_write.reset(); }

 private:
  UniqueFd m_read;
  UniqueFd m_write;
};

// A wait until one of several descriptors is readable, has ended, or has
// failed, bounded in time.
class ReadableWait {
 public:
  void clear() {
    m_aFds.clear();
    m_abReady.clear();
  }
  // Watches fd (a negative one takes a slot that is never ready); the
  // slot's index.
  size_t add(int fd) {
    m_aFds.push_back(fd);
    m_abReady.push_back(false);
    return m_aFds.size() - 1;
  }
  // Waits at most `timeout`. False when a signal cut the wait short
  // (nothing is ready then); the error reads "poll: <system text>".
  Result<bool> wait(std::chrono::milliseconds timeout);
  bool ready(size_t i) const { return m_abReady[i]; }

 private:
  std::vector<int> m_aFds;
  std::vector<bool> m_abReady;
};

}  // namespace plat
