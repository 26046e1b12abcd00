// Small helpers of the security library's tests: byte vectors from hex,
// buffers that release themselves, and the comparison with openssl's view.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asn1parse_util.h"
#include "qxgss/gsspapi.h"

namespace gssptest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const std::uint8_t*>(b.value);
  return p ? Bytes(p, p + b.length) : Bytes();
}

inline Bytes bytesOf(const qxgss_OID_desc& o) {
  const auto* p = static_cast<const std::uint8_t*>(o.elements);
  return p ? Bytes(p, p + o.length) : Bytes();
}

// A buffer owned by the test, released with the library's call.
struct OwnedBuffer {
  qxgss_buffer_desc b{0, nullptr};
  OwnedBuffer() = default;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { gssp_release_buffer(nullptr, &b); }
  Bytes bytes() const { return bytesOf(b); }
};

// A borrowed view of a byte vector as a buffer.
inline qxgss_buffer_desc view(const Bytes& v) {
  return {v.size(), const_cast<std::uint8_t*>(v.data())};
}

// openssl reads the octets as one DER element tree exactly as expected.
inline void expectOpenSslReads(const Bytes& der, const std::vector<asn1parse::Element>& expected) {
  asn1parse::Result r = asn1parse::parse(der);
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.elements, expected) << r.output;
}

}  // namespace gssptest
