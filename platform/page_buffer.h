// Memory of its own for a large buffer that is written again and again
// (a request message rebuilt request after request): mapped apart from the
// heap, in 2 MB pages where the system grants them, so that a fresh 2 MB
// costs one page fault instead of 512. Where the system refuses large
// pages the memory is ordinary pages, silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace plat {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& o) noexcept
      : m_pMap(std::exchange(o.m_pMap, nullptr)), m_nMap(std::exchange(o.m_nMap, 0)),
        m_pData(std::exchange(o.m_pData, nullptr)), m_nCapacity(std::exchange(o.m_nCapacity, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      release();
      m_pMap = std::exchange(o.m_pMap, nullptr);
      m_nMap = std::exchange(o.m_nMap, 0);
      m_pData = std::exchange(o.m_pData, nullptr);
      m_nCapacity = std::exchange(o.m_nCapacity, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  uint8_t* data() { return m_pData; }
  const uint8_t* data() const { return m_pData; }
  size_t capacity() const { return m_nCapacity; }

  // Makes room for at least n bytes. Growing maps new memory (which reads
  // as zeroes) and lets the old go: the bytes held are not kept. Throws
  // std::bad_alloc when no memory is to be had.
  void reserveDiscarding(size_t n);

 private:
  void release();

  void* m_pMap = nullptr;  // the mapping, as mapped
  size_t m_nMap = 0;
  uint8_t* m_pData = nullptr;
  size_t m_nCapacity = 0;
};

}  // namespace plat
