/*
 * Allocates and frees the heap blocks behind ValueBytes; a block starts with one holder, and
 * release() calls freeBlock when the last one lets go.
 */
#include "corvantasql/value/value_bytes.h"

#include <cstdint>
#include <new>

namespace corvantasql {

uint8_t* ValueBytes::allocate(size_t n) {
  m_n = n;
  if (n <= kInline) return m_u.abInline;
  // The bound keeps n clear of kBlockBit, which shares m_n with the count, and keeps the size sum
  // below from overflowing.
  if (n > SIZE_MAX / 2 - sizeof(Block)) {
    m_n = 0;
    throw std::bad_alloc();
  }
  void* pRaw = ::operator new(sizeof(Block) + n);
  Block* pBlock = static_cast<Block*>(pRaw);
  new (&pBlock->nRefs) std::atomic<uint32_t>(1);
  pBlock->nCapacity = n;
  m_u.pBlock = pBlock;
  m_n = n | kBlockBit;
  return pBlock->bytes();
}

void ValueBytes::freeBlock(Block* p) noexcept {
  p->nRefs.~atomic();
  ::operator delete(static_cast<void*>(p));
}

}  // namespace corvantasql
