// HTTP header blocks from a peer: arbitrary bytes in pieces of varying
// size go through the header-block reader. It must end (at the empty line,
// the end of the input or the size bound), keep only complete lines, and
// give back exactly the bytes after the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvantasql/wire/transport.h"
#include "memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  size_t nPieces = std::min<size_t>(pData[0] & 7, nSize - 1);
  plat::ByteView abPieces(pData + 1, nPieces);
  plat::ByteView abData(pData + 1 + nPieces, nSize - 1 - nPieces);
  MemoryConn conn(abPieces, abData, false);
  auto block = corvantasql::readHttpHeaders(conn);
  if (block.abRaw.size() > corvantasql::MAX_HTTP_HEADER_BLOCK) std::abort();
  if (block.abRaw.size() > abData.size()) std::abort();
  if (!block.abRaw.empty() && std::memcmp(block.abRaw.data(), abData.data(), block.abRaw.size()) != 0) std::abort();
  if (!block.err) {
    // The block ended at CR LF CR LF or LF CR LF; the rest is still there.
    size_t n = block.abRaw.size();
    if (n < 2 || block.abRaw[n - 2] != '\r' || block.abRaw[n - 1] != '\n') std::abort();
    size_t nRest = abData.size() - n;
    plat::Bytes abRest(nRest);
    auto r = conn.readFull(abRest);
    if (r.err || (nRest > 0 && std::memcmp(abRest.data(), abData.data() + n, nRest) != 0)) std::abort();
  }
  for (const std::string& s : block.asLines) {
    if (!s.empty() && (s.back() == '\r' || s.back() == '\n')) std::abort();
  }
  return 0;
}
