#include "marvek/host_memory.h"

#include <cstdlib>
#include <cstring>

namespace corvantasql {

char* newHostText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void* newHostBuffer(plat::ByteView ab) {
  // At least one byte, so that an empty buffer is still a valid address
  // that the free functions accept.
  void* p = std::malloc(ab.empty() ? 1 : ab.size());
  if (p && !ab.empty()) std::memcpy(p, ab.data(), ab.size());
  return p;
}

void storeErrorText(char** ppcError, std::string_view sText) {
  if (!ppcError) return;
  char* p = newHostText(sText);
  if (!p) p = newHostText(kOutOfMemoryText);
  *ppcError = p;
}

void marshalOutputString(const char* pc, int* pnByteCount, unsigned long long* puPtr) {
  if (!pc) {
    if (pnByteCount) *pnByteCount = 0;
    if (puPtr) *puPtr = 0;
    return;
  }
  const size_t n = std::strlen(pc) + 1;
  if (pnByteCount) *pnByteCount = n > size_t(INT32_MAX) ? INT32_MAX : int(n);
  if (puPtr) *puPtr = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc));
}

}  // namespace corvantasql
