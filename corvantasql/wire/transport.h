// Moving messages between a session and the gateway: the pieces of the
// transport that are not operations of the connection (those are declared
// with corvantaConnection): WebSocket frame headers, end-of-stream
// detection, the exact-length read, the HTTP header-block reader and the
// host and port parts of an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace corvantasql {

// The largest message body accepted from the gateway. A length field above
// it is refused before anything is allocated (the field can state 4 GiB).
inline constexpr uint32_t MAX_RECEIVED_MESSAGE_BODY = 256u << 20;

// The largest HTTP header block accepted from a peer.
inline constexpr size_t MAX_HTTP_HEADER_BLOCK = 64u << 10;

// The WebSocket opcodes of the frames the driver sends and reads.
inline constexpr uint8_t kOpcodeBinary = 2;
inline constexpr uint8_t kOpcodeClose = 8;

// The WebSocket frame header sent before a message of `nPayload` bytes:
// 0x82 (final, binary), then the length unmasked in 1, 3 or 9 bytes.
plat::Bytes makeWebSocketFrameHeader(size_t nPayload);

// What the first two bytes of a frame header from the gateway say.
struct webSocketFrameStart {
  bool bFinal = false;
  uint8_t uOpcode = 0;
  bool bMasked = false;
  size_t nExtensionBytes = 0;  // 0, 2 or 8 more header bytes
};
webSocketFrameStart readWebSocketFrameStart(uint8_t by0, uint8_t by1);

// The peer closed or broke the connection (end of stream, reset, broken
// pipe, aborted): known by the socket's error identities, never by words.
bool socketErrorEOF(const plat::Error& err);

// Reads until the buffer is full; stops at the first error with the count
// read before it.
plat::Result<size_t> socketRead(plat::StreamConn& socket, std::span<uint8_t> ab);

// A reader over a socket for what follows an HTTP header block. The header
// reader hands every byte it read past the block back to the socket, so
// this reader and the socket itself see the same stream.
class httpBufferedReader {
 public:
  explicit httpBufferedReader(plat::StreamConn& socket) : m_socket(socket) {}
  plat::Result<size_t> read(std::span<uint8_t> ab) { return m_socket.read(ab); }
  plat::StreamConn& socket() { return m_socket; }

 private:
  plat::StreamConn& m_socket;
};

struct httpHeaderBlock {
  plat::Bytes abRaw;                   // the bytes of every complete line read
  std::vector<std::string> asLines;    // the lines without trailing CR and LF
  std::unique_ptr<httpBufferedReader> reader;
  plat::Error err;
};

// Reads header lines up to and including a line that is exactly CR LF. A
// bare LF line is kept as an empty line and does not end the block. A block
// above MAX_HTTP_HEADER_BLOCK bytes is an error.
httpHeaderBlock readHttpHeaders(plat::StreamConn& socket);

// The host and port of "host:port" ("[v6]:port"), brackets removed; empty
// texts when the address cannot be split.
std::string hostFromAddr(std::string_view sAddress);
std::string portFromAddr(std::string_view sAddress);

}  // namespace corvantasql
