// A socket whose peer is a script, for tests of message exchanges: every
// message written is kept, and each one is answered with the next reply of
// a queue (nothing when the queue is empty, so the read that follows ends
// the stream). A hook sees each message as it is written, so a test can
// cancel a context between two exchanges.
//
// The script is owned by the test and outlives the socket, which the
// connection may close and destroy (a peer that ends the stream does that).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/socket.h"

namespace scripted_peer {

struct PeerScript {
  // The reply to the next message written that has none yet.
  void reply(plat::Bytes ab) { aReplies.push_back(std::move(ab)); }
  // Bytes waiting on the socket already, before anything is written (a
  // response that a receive-only request reads).
  void queue(const plat::Bytes& ab) { abIn.insert(abIn.end(), ab.begin(), ab.end()); }
  // The bytes not read yet.
  size_t unread() const { return abIn.size() - nPos; }

  std::vector<plat::Bytes> aWrites;
  // Called after each write with the number of messages written so far.
  std::function<void(size_t)> onWrite;
  std::deque<plat::Bytes> aReplies;
  plat::Bytes abIn;
  size_t nPos = 0;
};

class ScriptedConn final : public plat::StreamConn {
 public:
  explicit ScriptedConn(PeerScript& script) : m_script(script) {}
  plat::Error write(plat::ByteView ab) override {
    if (m_bClosed) return plat::ErrNetClosed();
    m_script.aWrites.emplace_back(ab.begin(), ab.end());
    if (!m_script.aReplies.empty()) {
      m_script.abIn.insert(m_script.abIn.end(), m_script.aReplies.front().begin(), m_script.aReplies.front().end());
      m_script.aReplies.pop_front();
    }
    if (m_script.onWrite) m_script.onWrite(m_script.aWrites.size());
    return {};
  }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override {
    m_bClosed = true;
    return {};
  }
  bool isClosed() const override { return m_bClosed; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override {
    if (m_script.nPos >= m_script.abIn.size()) return {0, plat::ErrEOF()};
    size_t n = std::min(ab.size(), m_script.abIn.size() - m_script.nPos);
    std::copy_n(m_script.abIn.begin() + long(m_script.nPos), n, ab.begin());
    m_script.nPos += n;
    return {n, plat::Error()};
  }

 private:
  PeerScript& m_script;
  bool m_bClosed = false;
};

inline std::unique_ptr<plat::StreamConn> connTo(PeerScript& script) { return std::make_unique<ScriptedConn>(script); }

}  // namespace scripted_peer
