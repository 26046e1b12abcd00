// The byte sequence of a typed value. Values are built and read on the bind
// and fetch paths, so short sequences (every fixed-width type, most decimals
// and time texts) live inside the record with no heap block at all; longer
// ones live in one reference-counted block that copies of the value share.
// Once a value is handed out its bytes are never changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"

namespace corvantasql {

class ValueBytes {
 public:
  static constexpr size_t kInline = 32;

  ValueBytes() noexcept = default;
  explicit ValueBytes(plat::ByteView ab) { assign(ab.data(), ab.size()); }
  explicit ValueBytes(std::string_view s) { assign(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // n bytes, each `fill`; write them through mutableData() before sharing.
  ValueBytes(size_t n, uint8_t fill) {
    uint8_t* p = allocate(n);
    if (n != 0) std::memset(p, fill, n);
  }

  ValueBytes(const ValueBytes& o) noexcept : m_n(o.m_n), m_u(o.m_u) {
    if (!isInline()) m_u.pBlock->nRefs.fetch_add(1, std::memory_order_relaxed);
  }
  ValueBytes(ValueBytes&& o) noexcept : m_n(o.m_n), m_u(o.m_u) { o.m_n = 0; }
  ValueBytes& operator=(const ValueBytes& o) noexcept {
    if (this != &o) {
      ValueBytes tmp(o);
      swap(tmp);
    }
    return *this;
  }
  ValueBytes& operator=(ValueBytes&& o) noexcept {
    if (this != &o) {
      release();
      m_n = o.m_n;
      m_u = o.m_u;
      o.m_n = 0;
    }
    return *this;
  }
  ~ValueBytes() { release(); }

  void swap(ValueBytes& o) noexcept {
    std::swap(m_n, o.m_n);
    std::swap(m_u, o.m_u);
  }

  // Replaces the bytes. A heap block that this value holds alone and that
  // is large enough is kept and written over (also for a short sequence),
  // so a value rebuilt in place row after row takes no heap memory once
  // it has held its longest sequence. Holders of a shared block keep
  // their bytes.
  void assignReusing(plat::ByteView ab) {
    const size_t n = ab.size();
    if (!isInline() && n <= m_u.pBlock->nCapacity && m_u.pBlock->nRefs.load(std::memory_order_acquire) == 1) {
      if (n != 0) std::memmove(m_u.pBlock->bytes(), ab.data(), n);
      m_n = n | kBlockBit;
      return;
    }
    ValueBytes fresh(ab);
    swap(fresh);
  }

  size_t size() const noexcept { return m_n & ~kBlockBit; }
  bool empty() const noexcept { return size() == 0; }
  const uint8_t* data() const noexcept { return isInline() ? m_u.abInline : m_u.pBlock->bytes(); }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  plat::ByteView view() const noexcept { return {data(), size()}; }
  operator plat::ByteView() const noexcept { return view(); }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  plat::Bytes toBytes() const { return plat::Bytes(data(), data() + size()); }

  // Writable bytes, for the builder that still owns the sequence alone. A
  // shared block is copied first, so other holders never see a change.
  uint8_t* mutableData() {
    if (!isInline() && m_u.pBlock->nRefs.load(std::memory_order_acquire) != 1) {
      ValueBytes copy(view());
      swap(copy);
    }
    return isInline() ? m_u.abInline : m_u.pBlock->bytes();
  }

  friend bool operator==(const ValueBytes& a, const ValueBytes& b) noexcept {
    const size_t n = a.size();
    return n == b.size() && (n == 0 || std::memcmp(a.data(), b.data(), n) == 0);
  }

 private:
  // Set in m_n when the bytes live in a heap block (a sequence longer than
  // kInline, or a shorter one written over a kept block).
  static constexpr size_t kBlockBit = size_t(1) << (sizeof(size_t) * 8 - 1);

  // A shared block: the count of holders, its capacity, then the bytes.
  struct Block {
    std::atomic<uint32_t> nRefs;
    size_t nCapacity;
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this) + sizeof(Block); }
  };
  union Storage {
    uint8_t abInline[kInline];
    Block* pBlock;
  };

  bool isInline() const noexcept { return (m_n & kBlockBit) == 0; }
  uint8_t* allocate(size_t n);
  void assign(const uint8_t* p, size_t n) {
    uint8_t* pDst = allocate(n);
    if (n != 0) std::memcpy(pDst, p, n);
  }
  void release() noexcept {
    if (!isInline() && m_u.pBlock->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeBlock(m_u.pBlock);
    m_n = 0;
  }
  static void freeBlock(Block* p) noexcept;

  size_t m_n = 0;  // the byte count, with kBlockBit
  Storage m_u{};
};

}  // namespace corvantasql
