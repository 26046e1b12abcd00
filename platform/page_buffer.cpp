#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace plat {

namespace {

constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kSmallPage = 4096;

size_t roundUp(size_t n, size_t nTo) { return (n + nTo - 1) / nTo * nTo; }

}  // namespace

void PageBuffer::reserveDiscarding(size_t n) {
  if (n <= m_nCapacity) return;
  release();
  // Below half a large page ordinary pages cost less than zeroing a whole
  // large one.
  const bool bLarge = n >= kLargePage / 2;
  const size_t nWanted = roundUp(n, bLarge ? kLargePage : kSmallPage);
  if (nWanted < n) throw std::bad_alloc();
  // A large page must start on its own boundary: a large page's worth more
  // is mapped, and the ends outside the aligned part are given back.
  const size_t nMap = bLarge ? nWanted + kLargePage : nWanted;
  if (nMap < nWanted) throw std::bad_alloc();
  void* p = ::mmap(nullptr, nMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  m_pMap = p;
  m_nMap = nMap;
  m_pData = static_cast<uint8_t*>(p);
  m_nCapacity = nWanted;
  if (!bLarge) return;
  const uintptr_t uStart = reinterpret_cast<uintptr_t>(p);
  const uintptr_t uAligned = (uStart + kLargePage - 1) & ~uintptr_t(kLargePage - 1);
  const size_t nHead = size_t(uAligned - uStart);
  const size_t nTail = nMap - nHead - nWanted;
  if (nHead != 0 && ::munmap(p, nHead) == 0) {
    m_pMap = reinterpret_cast<void*>(uAligned);
    m_nMap -= nHead;
  }
  if (nTail != 0 && ::munmap(reinterpret_cast<void*>(uAligned + nWanted), nTail) == 0) m_nMap -= nTail;
  m_pData = reinterpret_cast<uint8_t*>(uAligned);
  // Advice only: refused, the memory stays in ordinary pages.
  (void)::madvise(m_pData, nWanted, MADV_HUGEPAGE);
}

void PageBuffer::release() {
  if (m_pMap != nullptr) ::munmap(m_pMap, m_nMap);
  m_pMap = nullptr;
  m_nMap = 0;
  m_pData = nullptr;
  m_nCapacity = 0;
}

}  // namespace plat
