#include "marvek/host_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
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

void freeHostMemory(void* p) {
  if (!p) return;
  // The whole block the heap gave, which is at least what was asked for.
  plat::secureZero(p, malloc_usable_size(p));
  std::free(p);
}

void* newHostBuffer(plat::ByteView ab) {
  // At least one byte, so that an empty buffer is still a valid address
  // that the free functions accept.
  void* p = std::malloc(ab.empty() ? 1 : ab.size());
  if (p && !ab.empty()) std::memcpy(p, ab.data(), ab.size());
  return p;
}

bool HostBlock::reserve(size_t n) {
  if (n <= m_nCapacity) return true;
  void* p = std::realloc(m_p, n);
  if (!p) return false;
  m_p = static_cast<uint8_t*>(p);
  m_nCapacity = n;
  return true;
}

bool HostBlock::growFor(size_t n) {
  // Grows by half again at least: a large block grows in place or is
  // remapped, seldom copied, and the count of growths stays logarithmic.
  const size_t nNeed = m_nSize + n;
  if (nNeed < m_nSize) return false;
  const size_t nMore = std::max<size_t>(m_nCapacity / 2, 4096);
  const size_t nGrown = m_nCapacity > SIZE_MAX - nMore ? SIZE_MAX : m_nCapacity + nMore;
  return reserve(std::max(nNeed, nGrown)) || reserve(nNeed);
}

bool HostBlock::append(plat::ByteView ab) {
  if (ab.size() > m_nCapacity - m_nSize && !growFor(ab.size())) return false;
  if (!ab.empty()) std::memcpy(m_p + m_nSize, ab.data(), ab.size());
  m_nSize += ab.size();
  return true;
}

void* HostBlock::release() {
  const size_t nFit = m_nSize == 0 ? 1 : m_nSize;
  if (m_p == nullptr) {
    m_p = static_cast<uint8_t*>(std::malloc(nFit));
    if (!m_p) return nullptr;
    m_nCapacity = nFit;
  } else if (m_nCapacity / 2 > nFit) {
    // Give back what growth left over when it is most of the block; a block
    // kept somewhat too large is harmless (and a failed shrink keeps it).
    // Blocks of one size from call to call let the C heap hand the same
    // memory out again rather than map fresh pages for every block.
    if (void* p = std::realloc(m_p, nFit)) {
      m_p = static_cast<uint8_t*>(p);
      m_nCapacity = nFit;
    }
  }
  void* p = m_p;
  m_p = nullptr;
  m_nSize = 0;
  m_nCapacity = 0;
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
