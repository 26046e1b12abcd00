// A stream over fuzz input: reads hand out the bytes in pieces of varying
// size (the sizes taken from the input's first bytes), writes are dropped,
// and the end of the input is the end of the stream.
#pragma once

#include <algorithm>
#include <cstring>

#include "platform/socket.h"

class MemoryConn final : public plat::StreamConn {
 public:
  MemoryConn(plat::ByteView abPieces, plat::ByteView abData, bool bTLS)
      : m_abPieces(abPieces), m_abData(abData), m_bTLS(bTLS) {}
  plat::Error write(plat::ByteView) override { return m_bClosed ? plat::ErrNetClosed() : plat::Error(); }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override {
    if (m_bClosed) return plat::ErrNetClosed();
    m_bClosed = true;
    return {};
  }
  bool isClosed() const override { return m_bClosed; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  bool isTLS() const override { return m_bTLS; }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override {
    if (m_bClosed) return {0, plat::ErrNetClosed()};
    if (m_nPos >= m_abData.size()) return {0, plat::ErrEOF()};
    size_t nPiece = 1 + (m_abPieces.empty() ? 4096 : m_abPieces[m_nPiece++ % m_abPieces.size()] * 16);
    size_t n = std::min({ab.size(), nPiece, m_abData.size() - m_nPos});
    std::memcpy(ab.data(), m_abData.data() + m_nPos, n);
    m_nPos += n;
    return {n, plat::Error()};
  }

 private:
  plat::ByteView m_abPieces;
  plat::ByteView m_abData;
  bool m_bTLS;
  bool m_bClosed = false;
  size_t m_nPos = 0;
  size_t m_nPiece = 0;
};
