// Borrowed and owned byte sequences, and explicit big-endian readers and
// writers: every integer on the wire is big-endian, so no code reads one by
// casting a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) {
  ByteView v = asBytes(s);
  return Bytes(v.begin(), v.end());
}

// Fixed-width big-endian stores and loads on raw positions. The caller has
// checked the bounds; BeReader below does it for parsers.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void putU64(uint8_t* p, uint64_t v) {
  putU32(p, uint32_t(v >> 32));
  putU32(p + 4, uint32_t(v));
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t getU64(const uint8_t* p) { return (uint64_t(getU32(p)) << 32) | getU32(p + 4); }

// Appends big-endian fields to a growing buffer.
class BeWriter {
 public:
  BeWriter() = default;
  explicit BeWriter(size_t nReserve) { m_ab.reserve(nReserve); }

  BeWriter& u8(uint8_t v) {
    m_ab.push_back(v);
    return *this;
  }
  BeWriter& u16(uint16_t v) {
    size_t n = grow(2);
    putU16(&m_ab[n], v);
    return *this;
  }
  BeWriter& u32(uint32_t v) {
    size_t n = grow(4);
    putU32(&m_ab[n], v);
    return *this;
  }
  BeWriter& u64(uint64_t v) {
    size_t n = grow(8);
    putU64(&m_ab[n], v);
    return *this;
  }
  BeWriter& bytes(ByteView b) {
    m_ab.insert(m_ab.end(), b.begin(), b.end());
    return *this;
  }
  BeWriter& text(std::string_view s) { return bytes(asBytes(s)); }
  BeWriter& zeros(size_t n) {
    m_ab.resize(m_ab.size() + n, 0);
    return *this;
  }

  size_t size() const { return m_ab.size(); }
  uint8_t* at(size_t n) { return m_ab.data() + n; }
  const Bytes& data() const& { return m_ab; }
  Bytes take() && { return std::move(m_ab); }

 private:
  size_t grow(size_t n) {
    size_t nOld = m_ab.size();
    m_ab.resize(nOld + n);
    return nOld;
  }
  Bytes m_ab;
};

// Reads big-endian fields from borrowed bytes. Every read checks that the
// bytes are there first; a short read consumes nothing and returns false, so
// a parser never reads past what it was given.
class BeReader {
 public:
  explicit BeReader(ByteView ab) : m_ab(ab) {}

  size_t remaining() const { return m_ab.size() - m_n; }
  size_t position() const { return m_n; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return m_ab.subspan(m_n); }

  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = m_ab[m_n++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = getU16(&m_ab[m_n]);
    m_n += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = getU32(&m_ab[m_n]);
    m_n += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = getU64(&m_ab[m_n]);
    m_n += 8;
    return true;
  }
  bool bytes(size_t n, ByteView& v) {
    if (remaining() < n) return false;
    v = m_ab.subspan(m_n, n);
    m_n += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    m_n += n;
    return true;
  }

 private:
  ByteView m_ab;
  size_t m_n = 0;
};

// Overwrites memory that held a secret; the compiler may not drop it.
void secureZero(void* p, size_t n);
// The same for the buffer of a holder of secrets (a text, bytes, a
// plat::Secret): every such zeroing goes through here, so that a test can
// count what they cost.
void zeroSecretBytes(void* p, size_t n);
// ---- Test hook ----
// Called, when set, with the number of bytes each zeroSecretBytes writes:
// a test counts them, and so sees how a reader's work grows with its input
// without timing it. Never set by the library; one atomic load a zeroing.
using secretZeroHook = void (*)(size_t nBytes);
void setSecretZeroHook(secretZeroHook fn);

// The whole buffer, capacity and all (a value that shrank left its old
// tail there); the size stays, its bytes now zero.
template <class C>
void secureZeroCapacity(C& c) {
  const size_t n = c.size();
  c.resize(c.capacity());
  zeroSecretBytes(c.data(), c.size() * sizeof(typename C::value_type));
  c.resize(n);
}
inline void secureZero(Bytes& ab) { secureZeroCapacity(ab); }
inline void secureZero(std::string& s) { secureZeroCapacity(s); }

}  // namespace plat
