// Memory that crosses the C boundary: texts and buffers handed to the host
// come from the C heap and belong to the host, which returns them through
// the free functions; texts and buffers the host passes in are copied and
// never kept.
#pragma once

#include <cstdint>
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
inline constexpr std::string_view kOutOfMemoryText = "Out of memory for a result handed to the host";

}  // namespace corvantasql
