// The bind-value stream's tags and fixed-width numbers, shared by the
// binding layer, which reads and writes the stream, and the request path,
// which composes a plain batch straight from the stream's bytes; and the
// batch argument that carries such a stream through the generic SQL layer
// undecoded.
//
// An element is one ASCII tag and a payload. In the big-endian form every
// number is big-endian; in the little-endian form every number is
// little-endian and a 64-bit integer travels as a counted decimal text.
// Counts are 8 bytes, read as signed.
#pragma once

#include <bit>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvantasql/value/host_value.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

// Element tags.
inline constexpr uint8_t kTagBytes = 'B';
inline constexpr uint8_t kTagDouble = 'D';
inline constexpr uint8_t kTagFalse = 'F';
inline constexpr uint8_t kTagInt = 'I';
inline constexpr uint8_t kTagLong = 'L';
inline constexpr uint8_t kTagNumber = 'M';
inline constexpr uint8_t kTagNull = 'N';
inline constexpr uint8_t kTagString = 'S';
inline constexpr uint8_t kTagTrue = 'T';
inline constexpr uint8_t kTagDate = 'U';
inline constexpr uint8_t kTagTime = 'V';
inline constexpr uint8_t kTagTimeWithTimeZone = 'W';
inline constexpr uint8_t kTagTimestamp = 'X';
inline constexpr uint8_t kTagTimestampWithTimeZone = 'Y';
inline constexpr uint8_t kTagTerminator = 'Z';

// ---------------------------------------------------------------------------
// Fixed-width numbers in either byte order, on raw positions whose bounds the
// caller has checked.

inline void fourBytes(uint8_t* p, uint32_t u, bool bLittleEndian) {
  if (bLittleEndian) {
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
  } else {
    plat::putU32(p, u);
  }
}
inline void eightBytes(uint8_t* p, uint64_t u, bool bLittleEndian) {
  if (bLittleEndian) {
    fourBytes(p, uint32_t(u), true);
    fourBytes(p + 4, uint32_t(u >> 32), true);
  } else {
    plat::putU64(p, u);
  }
}
inline uint32_t readFourBytes(const uint8_t* p, bool bLittleEndian) {
  if (!bLittleEndian) return plat::getU32(p);
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t readEightBytes(const uint8_t* p, bool bLittleEndian) {
  if (!bLittleEndian) return plat::getU64(p);
  return uint64_t(readFourBytes(p + 4, true)) << 32 | readFourBytes(p, true);
}

// An 8-byte number in the stream's byte order as one load, for the loops
// that read a count a value.
[[gnu::always_inline]] inline uint64_t loadEightBytes(const uint8_t* p, bool bLittleEndian) {
  uint64_t u = 0;
  std::memcpy(&u, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    return bLittleEndian ? u : __builtin_bswap64(u);
  } else {
    return bLittleEndian ? __builtin_bswap64(u) : u;
  }
}

// The little-endian form's 64-bit integer text: a decimal integer within
// range, with an optional "+" or "-" and leading zeros. Anything else is no
// number at all ("+-" included), never some other number.
inline bool readLongText(std::string_view s, int64_t& n) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---------------------------------------------------------------------------
// The reader of a value's framing: a tag and a payload of 4 bytes (I),
// 8 bytes (D, and L in the big-endian form), none (N), or an 8-byte count
// and that many bytes (the rest). Readers of the stream's values are
// handlers of it, so the framing and its bounds checks are in one place;
// inlined into each caller, a handler's empty steps cost nothing.

// Reads the payload of the value whose tag uTag was just read, p on its
// first byte, moving p past what was read. The handler has
//   bool null()                                  an N;
//   template <size_t n> bool fixed(uint8_t uTag, const uint8_t* pPayload)
//                                                n bytes, p not yet moved past them;
//   bool counted(uint8_t uTag, std::string_view s)  p moved past the bytes;
//   bool unknownTag(uint8_t uTag)                any other tag, p after it;
//   bool shortPayload(uint8_t uTag, const uint8_t* p, size_t nNeed)
//                                                fewer than nNeed bytes after p
//                                                (the payload, or a count);
//   bool badCount(uint8_t uTag, const uint8_t* p, uint64_t uCount)
//                                                a count, negative as signed or
//                                                past the end, p after it;
// and static constexpr bool kAnyTagCounted: true to read every other tag
// as counted (a reader of rows already checked) instead of unknownTag.
// The result is the handler's.
template <typename Handler>
[[gnu::always_inline]] inline bool readBindValue(const uint8_t*& p, const uint8_t* pEnd, bool bLittleEndian,
                                                 uint8_t uTag, Handler& h) {
  const size_t nLeft = size_t(pEnd - p);
  if (uTag == kTagInt) {
    if (nLeft < 4) return h.shortPayload(uTag, p, 4);
    if (!h.template fixed<4>(uTag, p)) return false;
    p += 4;
    return true;
  }
  if (uTag == kTagNull) return h.null();
  if (uTag == kTagDouble || (uTag == kTagLong && !bLittleEndian)) {
    if (nLeft < 8) return h.shortPayload(uTag, p, 8);
    if (!h.template fixed<8>(uTag, p)) return false;
    p += 8;
    return true;
  }
  if constexpr (!Handler::kAnyTagCounted) {
    const bool bCounted = uTag == kTagLong || uTag == kTagBytes || uTag == kTagString || uTag == kTagNumber ||
                          (uTag >= kTagDate && uTag <= kTagTimestampWithTimeZone);
    if (!bCounted) return h.unknownTag(uTag);
  }
  if (nLeft < 8) return h.shortPayload(uTag, p, 8);
  const uint64_t uCount = loadEightBytes(p, bLittleEndian);
  p += 8;
  // A count negative as signed is past the end as unsigned.
  if (uCount > nLeft - 8) return h.badCount(uTag, p, uCount);
  const std::string_view s(reinterpret_cast<const char*>(p), size_t(uCount));
  p += uCount;
  return h.counted(uTag, s);
}

// ---------------------------------------------------------------------------
// A batch still in the host's bytes.

using HostRows = std::vector<std::vector<HostValue>>;

// A bind-value stream of two or more rows, already read once for its shape
// (it decodes without error), borrowed from the host for the one call that
// binds it: the bytes are the host's and are read only while that call
// runs. fnDecode turns it into rows of host values, the general form, with
// the binding layer's own reader.
struct hostBindStream {
  plat::ByteView ab;
  bool bLittleEndian = false;
  size_t nRows = 0;
  plat::Result<HostRows> (*fnDecode)(plat::ByteView ab, bool bLittleEndian) = nullptr;

  plat::Result<HostRows> decode() const { return fnDecode(ab, bLittleEndian); }
};

}  // namespace corvantasql
