// Memory that crosses the C boundary: texts and buffers handed to the host
// come from the C heap and belong to the host, which returns them through
// the free functions; texts and buffers the host passes in are copied and
// never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

// A zero-terminated UTF-8 text from the host; null reads as empty.
inline std::string hostText(const char* pc) { return pc ? std::string(pc) : std::string(); }

// A new zero-terminated copy on the C heap; null when the heap is exhausted.
char* newHostText(std::string_view s);
// A new copy on the C heap, never null for a successful copy of 0 bytes;
// null when the heap is exhausted.
void* newHostBuffer(plat::ByteView ab);

// Returns a block that was handed to the host (or was to be) to the C
// heap, every byte of it zeroed first: a text handed out may hold a
// password (a combined connection text does), and the free functions
// cannot tell which one does. Null does nothing.
void freeHostMemory(void* p);

// Hands a block of the C heap to the host through its location, or frees
// it when the host gave no location.
template <typename T>
void handOut(T** pp, T* p) {
  if (pp) {
    *pp = p;
  } else {
    freeHostMemory(p);
  }
}

// A block of the C heap that grows as bytes are appended and is then handed
// to the host whole, so that a result of many rows is written once into the
// memory the host receives instead of being gathered elsewhere and copied.
// Frees the block unless it was released.
class HostBlock {
 public:
  HostBlock() = default;
  ~HostBlock() { std::free(m_p); }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;

  // Room for at least n bytes in all; false when the heap is exhausted.
  bool reserve(size_t n);
  // False when the heap is exhausted; the bytes appended so far stay.
  bool append(plat::ByteView ab);
  // Room for n more bytes after the last: where to write them, which
  // advance(n) then makes part of the block; null when the heap is
  // exhausted (the bytes so far stay).
  uint8_t* room(size_t n) {
    if (n <= m_nCapacity - m_nSize) return m_p + m_nSize;
    return growFor(n) ? m_p + m_nSize : nullptr;
  }
  void advance(size_t n) { m_nSize += n; }
  // Drops the bytes and keeps the memory for the next ones.
  void clear() { m_nSize = 0; }
  // Drops the bytes after the first n (n at most size()).
  void truncate(size_t n) { m_nSize = n; }
  size_t capacity() const { return m_nCapacity; }
  size_t size() const { return m_nSize; }
  plat::ByteView view() const { return {m_p, m_nSize}; }
  // The block, fitted to its bytes (at least one byte, so that an empty
  // block is still a valid address), now the caller's to free; null when
  // the heap is exhausted, and the block is then still this one's.
  void* release();

 private:
  bool growFor(size_t n);
  uint8_t* m_p = nullptr;
  size_t m_nSize = 0;
  size_t m_nCapacity = 0;
};

// Stores a new copy of the error's text through ppcError when it is not
// null. When even the copy cannot be made, a short fixed text is tried so
// that a failure never reads as success.
void storeErrorText(char** ppcError, std::string_view sText);
inline void storeError(char** ppcError, const plat::Error& err) { storeErrorText(ppcError, err.text()); }
// Stores null through ppcError when it is not null.
inline void storeNoError(char** ppcError) {
  if (ppcError) *ppcError = nullptr;
}

// The R family's form of a text out: its byte count including the
// terminating zero and its address, or 0 and 0 for no text. Either location
// may be null.
void marshalOutputString(const char* pc, int* pnByteCount, unsigned long long* puPtr);

// The text that a failing C heap makes the call report.
inline constexpr char kOutOfMemoryText[] = "Out of memory for a result handed to the host";

}  // namespace corvantasql
