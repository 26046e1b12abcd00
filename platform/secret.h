// A text or bytes that hold a secret (a password, logon data, a token, key
// material), owned by one holder at a time. Every byte the holder wrote is
// zeroed before the memory goes back: when it goes away, when it is given a
// new value, and when it grows into a larger buffer. The room past size()
// counts too, since a shorter value written over a longer one leaves the
// longer one's tail there; but each byte is zeroed once, not at every new
// value: the holder keeps the high-water mark of what its buffer may hold
// since it was last zeroed, and zeroes up to it, never the whole capacity.
// A buffer emptied and filled again and again (a parser's string buffer)
// so costs what it held, whatever it once grew to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"

namespace plat {

// T is std::string or a std::vector of a byte type (any allocator).
template <class T>
class Secret {
 public:
  using value_type = typename T::value_type;

  Secret() = default;
  // Takes the value; what a short text left in the source's own storage is
  // zeroed there.
  explicit Secret(T&& v) { take(v); }
  // A zero-filled value of n elements, to be written through data().
  explicit Secret(size_t n) : m_v(n, value_type()), m_nDirty(n) {}
  Secret(const value_type* p, size_t n) { assign(p, n); }
  Secret(Secret&& o) noexcept { takeHolder(o); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      takeHolder(o);
    }
    return *this;
  }
  Secret& operator=(T&& v) {
    wipe();
    take(v);
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  const T& get() const { return m_v; }
  value_type* data() { return m_v.data(); }
  const value_type* data() const { return m_v.data(); }
  size_t size() const { return m_v.size(); }
  size_t capacity() const { return m_v.capacity(); }
  bool empty() const { return m_v.empty(); }
  // For a text: the text with its terminator.
  const value_type* c_str() const { return m_v.c_str(); }
  std::span<const value_type> span() const { return std::span<const value_type>(m_v.data(), m_v.size()); }
  ByteView bytes() const { return ByteView(reinterpret_cast<const uint8_t*>(m_v.data()), m_v.size() * sizeof(value_type)); }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(m_v.data()), m_v.size() * sizeof(value_type));
  }

  // The value replaced by a copy of n elements; the old one is zeroed. The
  // elements may be the holder's own, as for a std::string.
  void assign(const value_type* p, size_t n) {
    if (std::optional<size_t> at = ownIndex(p)) {
      std::memmove(m_v.data(), m_v.data() + *at, n * sizeof(value_type));
      keepFirst(n);
      return;
    }
    wipe();
    room(n);
    m_v.insert(m_v.end(), p, p + n);
    wrote();
  }
  // The elements may be the holder's own: they are found again in the
  // larger buffer when the value grows.
  void append(const value_type* p, size_t n) {
    const size_t nOld = m_v.size();
    const std::optional<size_t> at = ownIndex(p);
    room(nOld + n);
    if (at) p = m_v.data() + *at;
    m_v.resize(nOld + n);
    std::copy_n(p, n, m_v.data() + nOld);
    wrote();
  }
  void push_back(value_type c) {
    room(m_v.size() + 1);
    m_v.push_back(c);
    wrote();
  }
  // A value cut short keeps its tail in the room past it, below the mark:
  // it is zeroed with the rest.
  void resize(size_t n) {
    room(n);
    m_v.resize(n);
    wrote();
  }
  void reserve(size_t n) { room(n); }
  // Empty, with every byte it held zeroed; the room is kept for the next
  // value.
  void clear() { wipe(); }

 private:
  // The value's end may have moved up: so may the mark.
  void wrote() { m_nDirty = std::max(m_nDirty, m_v.size()); }
  // Zeroes [0, mark) and leaves the value empty. The value is first
  // stretched to the mark (within its capacity, so no reallocation), so
  // the zeroing writes only elements the container owns.
  void wipe() {
    if (m_nDirty > 0) {
      m_v.resize(m_nDirty);
      zeroSecretBytes(m_v.data(), m_nDirty * sizeof(value_type));
    }
    m_v.clear();
    m_nDirty = 0;
  }
  // Where p lies in the holder's own room, its index there.
  std::optional<size_t> ownIndex(const value_type* p) const {
    const value_type* pRoom = m_v.data();
    if (std::less<const value_type*>()(p, pRoom) || !std::less<const value_type*>()(p, pRoom + m_v.capacity())) {
      return std::nullopt;
    }
    return size_t(p - pRoom);
  }
  // Keeps the first n elements (n within the value) and zeroes the room
  // past them up to the mark.
  void keepFirst(size_t n) {
    if (m_nDirty > n) {
      m_v.resize(m_nDirty);
      zeroSecretBytes(m_v.data() + n, (m_nDirty - n) * sizeof(value_type));
    }
    m_v.resize(n);
    m_nDirty = n;
  }
  // Moves the value into a larger buffer when n does not fit, zeroing what
  // the old buffer held before the container lets it go.
  void room(size_t n) {
    if (n <= m_v.capacity()) return;
    T next;
    next.reserve(std::max(n, m_v.capacity() * 2));
    next.insert(next.end(), m_v.begin(), m_v.end());
    m_v.swap(next);
    if (m_nDirty > 0) {
      next.resize(m_nDirty);
      zeroSecretBytes(next.data(), m_nDirty * sizeof(value_type));
    }
    m_nDirty = m_v.size();
  }
  // A value from outside, into an empty holder: a buffer that came with it
  // may hold anything up to its room, so all of it counts as written; a
  // short text copied into the holder's own buffer wrote only itself.
  void take(T& v) {
    const value_type* pOwn = m_v.data();
    m_v = std::move(v);
    m_nDirty = m_v.data() == pOwn ? m_v.size() : m_v.capacity();
    emptySource(v);
  }
  // Another holder's value: its mark comes with it.
  void takeHolder(Secret& o) {
    m_v = std::move(o.m_v);
    m_nDirty = std::max(o.m_nDirty, m_v.size());
    o.m_nDirty = 0;
    emptySource(o.m_v);
  }
  // A text short enough to live inside the source object was copied, not
  // moved: its bytes are still there.
  static void emptySource(T& v) {
    v.resize(v.capacity());
    zeroSecretBytes(v.data(), v.size() * sizeof(value_type));
    v.clear();
  }

  T m_v;
  // Every element at or past the mark is one the holder has not written
  // since its buffer was last zeroed (or got): [0, m_nDirty) is what a
  // zeroing must cover. It never falls below size().
  size_t m_nDirty = 0;
};

using SecretText = Secret<std::string>;
using SecretBytes = Secret<Bytes>;

}  // namespace plat
