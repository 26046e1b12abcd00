// Messages as the gateway sends them, over WebSocket or the legacy port:
// arbitrary bytes go through the frame header reader, the message header
// reader and the body reader until the stream ends or is refused. No read
// may leave the bytes received, no length may allocate past the bound, and
// every refusal must close the connection or leave it readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/transport.h"
#include "memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 2) return 0;
  // First byte: the port (bit 0) and how many piece sizes follow (bits 1-3).
  bool bTLS = (pData[0] & 1) != 0;
  size_t nPieces = std::min<size_t>((pData[0] >> 1) & 7, nSize - 1);
  plat::ByteView abPieces(pData + 1, nPieces);
  plat::ByteView abData(pData + 1 + nPieces, nSize - 1 - nPieces);

  corvantasql::corvantaConnection con;
  con.m_socket = std::make_unique<MemoryConn>(abPieces, abData, bTLS);
  for (int i = 0; i < 64 && con.m_socket; ++i) {
    auto r = con.socketReceiveMessage(con.m_socket.get());
    if (r.err) break;
    if (r.value.size() < 52) std::abort();
    if (con.m_nFrameBytesToRead != -1) std::abort();
  }
  return 0;
}
