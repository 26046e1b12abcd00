// What the fuzz targets of the QX2, LDAP and JWT context tokens share: the
// check that stops a run, a buffer's bytes, and the overlay that reaches
// the readers behind a token's first length checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/gsspapi.h"

namespace mech_fuzz {

using Bytes = std::vector<unsigned char>;

inline void check(bool b) {
  if (!b) std::abort();
}

inline Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// Lays the data over a copy of the base token at the offset its first two
// bytes name.
inline Bytes overlay(const Bytes& base, const std::uint8_t* p, std::size_t n) {
  Bytes t = base;
  if (n < 2) return t;
  const std::size_t at = (std::size_t{p[0]} << 8 | p[1]) % (base.size() + 1);
  p += 2;
  n -= 2;
  if (at + n > t.size()) t.resize(at + n);
  std::memcpy(t.data() + at, p, n);
  return t;
}

}  // namespace mech_fuzz
