// The wire-level pieces of the transport: WebSocket frame headers, end of
// stream, the exact-length read, the HTTP header-block reader and address
// parts. The connection's exchange built on them lives with the session.
#include "corvantasql/wire/transport.h"

#include <algorithm>
#include <cstring>

#include "platform/format.h"

namespace corvantasql {

plat::Bytes makeWebSocketFrameHeader(size_t nPayload) {
  plat::BeWriter w(10);
  w.u8(0x80 | kOpcodeBinary);
  if (nPayload <= 125) {
    w.u8(uint8_t(nPayload));
  } else if (nPayload <= 0xFFFF) {
    w.u8(126).u16(uint16_t(nPayload));
  } else {
    // Only the low 32 bits are filled: a message never reaches 4 GiB.
    w.u8(127).u32(0).u32(uint32_t(nPayload));
  }
  return std::move(w).take();
}

webSocketFrameStart readWebSocketFrameStart(uint8_t by0, uint8_t by1) {
  webSocketFrameStart f;
  f.bFinal = (by0 & 0x80) != 0;
  f.uOpcode = by0 & 0x0F;
  f.bMasked = (by1 & 0x80) != 0;
  uint8_t uLen = by1 & 0x7F;
  f.nExtensionBytes = uLen == 126 ? 2 : uLen == 127 ? 8 : 0;
  return f;
}

bool socketErrorEOF(const plat::Error& err) {
  return err && plat::isPeerClosed(err);
}

plat::Result<size_t> socketRead(plat::StreamConn& socket, std::span<uint8_t> ab) { return socket.readFull(ab); }

httpHeaderBlock readHttpHeaders(plat::StreamConn& socket) {
  httpHeaderBlock block;
  block.reader = std::make_unique<httpBufferedReader>(socket);
  plat::Bytes abBuf(4096);
  plat::Bytes abLine;  // the line being gathered
  for (;;) {
    auto r = socket.read(abBuf);
    if (r.err) {
      block.err = r.err;
      return block;
    }
    size_t nPos = 0;
    while (nPos < r.value) {
      auto itBegin = abBuf.begin() + ptrdiff_t(nPos);
      auto itEnd = abBuf.begin() + ptrdiff_t(r.value);
      auto itLF = std::find(itBegin, itEnd, uint8_t('\n'));
      bool bComplete = itLF != itEnd;
      auto itStop = bComplete ? itLF + 1 : itEnd;
      abLine.insert(abLine.end(), itBegin, itStop);
      nPos = size_t(itStop - abBuf.begin());
      if (block.abRaw.size() + abLine.size() > MAX_HTTP_HEADER_BLOCK) {
        block.err = plat::Errorf("HTTP header block exceeds %v bytes", MAX_HTTP_HEADER_BLOCK);
        return block;
      }
      if (!bComplete) break;
      block.abRaw.insert(block.abRaw.end(), abLine.begin(), abLine.end());
      if (abLine.size() == 2 && abLine[0] == '\r') {
        // The end of the block: whatever came after it goes back to the
        // socket for the next reader.
        socket.unread(std::span(abBuf).subspan(nPos, r.value - nPos));
        return block;
      }
      size_t n = abLine.size();
      while (n > 0 && (abLine[n - 1] == '\r' || abLine[n - 1] == '\n')) --n;
      block.asLines.emplace_back(reinterpret_cast<const char*>(abLine.data()), n);
      abLine.clear();
    }
  }
}

std::string hostFromAddr(std::string_view sAddress) { return plat::splitHostPort(sAddress).sHost; }
std::string portFromAddr(std::string_view sAddress) { return plat::splitHostPort(sAddress).sPort; }

}  // namespace corvantasql
