// What the composers of the one-go way (batch_fast_path.h) share: each
// parameter's column as the first pass learns it, the checks of a host
// value, the reading of the host's bind-value stream in place, and the
// writers of a row's body, inlined into each composer's row loop.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bind_stream.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/joined_threads.h"

namespace corvantasql {

class CorvantaRows;

namespace oneGo {

// A visitor of overloaded lambdas.
template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// A row's body must fit a parcel whose length travels in 32 bits.
constexpr uint64_t kMaxRowBody = std::numeric_limits<uint32_t>::max() - PARCEL_LONG_HEADER_LENGTH;

// The size of a block of row bodies: well below the size from which the C
// library maps fresh memory for a request.
constexpr size_t kBlockBytes = size_t(64) << 10;

// What one parameter's values are, and, once the batch is read, how each
// of them is written.
struct column {
  uint16_t uType = 0;        // cooked type of its present values; 0 while none was seen
  size_t nFirst = 0;         // row of the first present value
  uint64_t uByteCount = 0;   // of the first present value
  uint8_t uScale = 0;        // of the first present value
  uint64_t uMaxByteCount = 0;
  uint64_t uMaxValue = 0;    // the most bytes one value takes in a row
  // Set once the batch is read.
  uint8_t uPrefix = 0;       // length-prefix width
  uint64_t uLeadingFill = 0; // bytes of a NULL before the first present value
  uint64_t uNullFill = 0;    // bytes of a NULL after it
};

// The cooked type a present host value becomes, and its bytes where they
// are the host's own; 0 for a value this way does not take (and NULL).
struct plainValue {
  uint16_t uType = 0;
  plat::ByteView ab;  // the bytes of a text, byte array or value record
  uint8_t uScale = 0;
};

// A value record this way takes: a short number text, or a date or time
// text.
inline plainValue classifyRecord(const CorvantaValue& v, bool bSendSIP) {
  plainValue p;
  if (!v.Valid() || v.Err()) return {};
  const uint16_t uCode = v.CookedDataType();
  p.ab = v.m_abyValue.view();
  if (uCode == TYPE_NUMBER) {
    // A number text; longer forms than a NUMBER holds are refused by
    // the general way.
    if (p.ab.size() >= 20) return {};
    p.uType = TYPE_NUMBER;
  } else if (uCode == TYPE_DATE_ANSI || isTimeTextType(uCode)) {
    // Without a statement-information parcel these travel as their
    // text in a VARCHAR.
    if (!bSendSIP) {
      if (p.ab.size() > kMaxInlineTextBytes) return {};
      p.uType = TYPE_VARCHAR;
    } else {
      p.uType = uCode;
      p.uScale = v.Scale();
    }
  } else {
    return {};
  }
  return p;
}

// A plain value of a type whose bytes are written from the host value.
inline plainValue plainOf(uint16_t uType) {
  plainValue p;
  p.uType = uType;
  return p;
}

// The cooked type a present host value becomes, visited by its type.
inline plainValue classify(const HostValue& h, bool bSendSIP) {
  const HostValueVariant& var = h;
  return std::visit(
      overloaded{
          [](const int32_t&) { return plainOf(TYPE_INTEGER); },
          [](const int64_t&) { return plainOf(TYPE_BIGINT); },
          [](const double&) { return plainOf(TYPE_FLOAT); },
          [](const std::string& s) {
            if (s.size() > kMaxInlineTextBytes) return plainValue{};  // deferred
            plainValue p = plainOf(TYPE_VARCHAR);
            p.ab = plat::asBytes(s);
            return p;
          },
          [](const plat::Bytes& ab) {
            if (ab.size() > kMaxInlineByteArrayBytes) return plainValue{};  // deferred
            plainValue p = plainOf(TYPE_VARBYTE);
            p.ab = ab;
            return p;
          },
          [bSendSIP](const CorvantaValue& v) { return classifyRecord(v, bSendSIP); },
          [](const auto&) { return plainValue{}; },
      },
      var);
}

inline void putPrefix(uint8_t* p, uint8_t uPrefix, size_t n) {
  if (uPrefix == 2) plat::putU16(p, uint16_t(n));
  else if (uPrefix == 1) p[0] = uint8_t(n);
}

// Whether the request is one whose batch may take the one-go way at all.
bool takesOneGo(const CorvantaRows& rows);

// What the general way's final metadata and NULL sizes are for a column,
// worked out with its own functions on the few values that decide them.
// False when a check refuses one of them or the values are not the plain
// case assumed (the general way then says why).
bool settleColumn(const CorvantaRows& rows, const HostValue& first, size_t i, size_t nRows, size_t nNulls, column& c,
                  bindMetadata& m);

// Notes a present value of the type and size the first pass found.
[[gnu::always_inline]] inline bool notePresent(column& c, uint16_t uType, uint64_t uSize, uint8_t uScale, size_t r) {
  if (c.uType == 0) {
    c.uType = uType;
    c.nFirst = r;
    c.uByteCount = uSize;
    c.uScale = uScale;
    c.uMaxByteCount = uSize;
  } else if (uType != c.uType) {
    return false;
  }
  switch (uType) {
    case TYPE_INTEGER: c.uMaxValue = 4; break;
    case TYPE_BIGINT:
    case TYPE_FLOAT: c.uMaxValue = 8; break;
    case TYPE_VARCHAR:
    case TYPE_VARBYTE:
      c.uMaxByteCount = std::max(c.uMaxByteCount, uSize);
      c.uMaxValue = 2 + c.uMaxByteCount;
      break;
    case TYPE_NUMBER: c.uMaxValue = 19; break;
    default:  // a date or time text
      if (uSize != c.uByteCount || uScale != c.uScale) return false;
      c.uMaxValue = uSize;
      break;
  }
  return true;
}

// Settles every column's metadata and fillings once the first pass is
// done; the row bound is the most bytes a row's body can take. fnFirst(i)
// gives parameter i's first present value as a host value.
template <typename FirstValue>
bool settleColumns(const CorvantaRows& rows, size_t nRows, std::vector<column>& aColumns,
                   const std::vector<size_t>& anNulls, const FirstValue& fnFirst, std::vector<bindMetadata>& aMetadata,
                   uint64_t& uRowBound) {
  const size_t n = aColumns.size();
  aMetadata.assign(n, bindMetadata{});
  uRowBound = (n - 1) / 8 + 1;
  for (size_t i = 0; i < n; ++i) {
    column& c = aColumns[i];
    const HostValue first = c.uType == 0 ? HostValue() : fnFirst(i);
    if (!settleColumn(rows, first, i, nRows, anNulls[i], c, aMetadata[i])) return false;
    // Prefixes are 0, 1 or 2 bytes for every type taken.
    if (c.uPrefix > 2) return false;
    uRowBound += c.uMaxValue + c.uPrefix;
  }
  return uRowBound <= kMaxRowBody;
}

// Reading the host's bind-value stream in place. Every reader checks its
// bounds: a stream the binding layer let through has its shape, but a
// reader never relies on that.
class streamReader {
 public:
  streamReader(const hostBindStream& s) : m_p(s.ab.data()), m_pEnd(s.ab.data() + s.ab.size()), m_bLE(s.bLittleEndian) {}
  // From pFrom, a byte of the stream, to its end.
  streamReader(const hostBindStream& s, const uint8_t* pFrom)
      : m_p(pFrom), m_pEnd(s.ab.data() + s.ab.size()), m_bLE(s.bLittleEndian) {}

  bool atEnd() const { return m_p == m_pEnd; }
  const uint8_t* position() const { return m_p; }
  // The next tag, or 0 at the end of the bytes.
  uint8_t tag() { return m_p != m_pEnd ? *m_p++ : 0; }

  bool fixed(size_t n, const uint8_t*& p) {
    if (size_t(m_pEnd - m_p) < n) return false;
    p = m_p;
    m_p += n;
    return true;
  }
  bool counted(std::string_view& s) {
    const uint8_t* p = nullptr;
    if (!fixed(8, p)) return false;
    const int64_t n = int64_t(readEightBytes(p, m_bLE));
    if (n < 0 || uint64_t(n) > uint64_t(m_pEnd - m_p)) return false;
    s = std::string_view(reinterpret_cast<const char*>(m_p), size_t(n));
    m_p += n;
    return true;
  }
  bool int32(int32_t& n) {
    const uint8_t* p = nullptr;
    if (!fixed(4, p)) return false;
    n = int32_t(readFourBytes(p, m_bLE));
    return true;
  }
  bool bits64(uint64_t& u) {
    const uint8_t* p = nullptr;
    if (!fixed(8, p)) return false;
    u = readEightBytes(p, m_bLE);
    return true;
  }
  // The value after uTag, read by a handler of readBindValue.
  template <typename Handler>
  [[gnu::always_inline]] bool value(uint8_t uTag, Handler& h) {
    return readBindValue(m_p, m_pEnd, m_bLE, uTag, h);
  }
  bool int64(int64_t& n) {
    if (!m_bLE) {
      uint64_t u = 0;
      if (!bits64(u)) return false;
      n = int64_t(u);
      return true;
    }
    std::string_view s;
    return counted(s) && readLongText(s, n);
  }

 private:
  const uint8_t* m_p;
  const uint8_t* const m_pEnd;
  const bool m_bLE;
};

// A stream's 8-byte count or number in its byte order, as a native value.
[[gnu::always_inline]] inline uint64_t loadEight(const uint8_t* p, bool bLittleEndian) {
  return loadEightBytes(p, bLittleEndian);
}

// Stores n bytes of a stream's number at q big-endian, as the wire has it:
// a big-endian stream's bytes as they are, a little-endian one's reversed.
template <size_t n>
[[gnu::always_inline]] inline void storeBigEndian(uint8_t* q, const uint8_t* p, bool bLittleEndian) {
  using U = std::conditional_t<n == 4, uint32_t, uint64_t>;
  U u = 0;
  std::memcpy(&u, p, n);
  if (bLittleEndian == (std::endian::native == std::endian::little)) {
    if constexpr (n == 4) {
      u = __builtin_bswap32(u);
    } else {
      u = __builtin_bswap64(u);
    }
  }
  std::memcpy(q, &u, n);
}

// The typed value of a date or time tag's text, as the binding layer makes it.
CorvantaValue timeTextValue(uint8_t uTag, std::string_view s);

inline bool isTimeTextTag(uint8_t uTag) { return uTag >= kTagDate && uTag <= kTagTimestampWithTimeZone; }

// A present stream value's type and, for the counted ones, its bytes (for a
// number, those of its record, which `number` keeps); 0 for a value this
// way does not take or a stream it cannot read.
struct streamValue {
  uint16_t uType = 0;
  plat::ByteView ab;
  uint8_t uScale = 0;
  CorvantaValue number;
};

// A number text's record in v; false for one this way does not take.
bool readNumber(std::string_view s, streamValue& v);

// A present value read as readPresent reads it, a handler of
// readBindValue.
struct presentValueReader {
  static constexpr bool kAnyTagCounted = false;
  const bool bSendSIP;
  streamValue& v;

  bool null() { return false; }
  template <size_t n>
  [[gnu::always_inline]] bool fixed(uint8_t uTag, const uint8_t*) {
    v.uType = n == 4 ? TYPE_INTEGER : uTag == kTagDouble ? TYPE_FLOAT : TYPE_BIGINT;
    return true;
  }
  [[gnu::always_inline]] bool counted(uint8_t uTag, std::string_view s) {
    switch (uTag) {
      case kTagLong: {
        int64_t n = 0;
        v.uType = TYPE_BIGINT;
        return readLongText(s, n);
      }
      case kTagString:
      case kTagBytes: {
        const bool bText = uTag == kTagString;
        if (s.size() > (bText ? kMaxInlineTextBytes : kMaxInlineByteArrayBytes)) return false;  // deferred
        v.uType = bText ? TYPE_VARCHAR : TYPE_VARBYTE;
        v.ab = plat::asBytes(s);
        return true;
      }
      case kTagNumber: return readNumber(s, v);
      default: {
        v.ab = plat::asBytes(s);
        // Without a statement-information parcel these travel as their text
        // in a VARCHAR.
        if (!bSendSIP) {
          if (s.size() > kMaxInlineTextBytes) return false;
          v.uType = TYPE_VARCHAR;
        } else {
          const CorvantaValue t = timeTextValue(uTag, s);
          v.uType = t.CookedDataType();
          v.uScale = t.Scale();
        }
        return true;
      }
    }
  }
  bool unknownTag(uint8_t) { return false; }
  bool shortPayload(uint8_t, const uint8_t*, size_t) { return false; }
  bool badCount(uint8_t, const uint8_t*, uint64_t) { return false; }
};

// Reads the value after uTag (not N), checked as classify checks the host
// value the binding layer would make of it.
[[gnu::always_inline]] inline bool readPresent(streamReader& in, uint8_t uTag, bool bSendSIP, streamValue& v) {
  v.ab = {};
  v.uScale = 0;
  presentValueReader h{bSendSIP, v};
  return in.value(uTag, h);
}

// The host value the binding layer makes of the present value at p, a tag
// the first pass has read once already.
HostValue hostValueAt(const hostBindStream& stream, const uint8_t* p);

inline constexpr const char* kBatchComposerThreadName = "batch composer";

// Runs fn(j) for j in [0, nJobs), each but the last on a thread of its own,
// the last (and any no thread could be had for) on this thread. Before job j
// starts, fnBeforeStart(j) runs on this thread; false from it starts no more
// jobs and is the result. Every thread is joined before it returns.
template <typename Job, typename BeforeStart>
bool runJobs(size_t nJobs, const Job& fn, const BeforeStart& fnBeforeStart) {
  plat::JoinedThreads threads(nJobs);
  std::vector<size_t> anHere;
  for (size_t j = 0; j + 1 < nJobs; ++j) {
    if (!fnBeforeStart(j)) return false;
    // No thread to be had, or no memory to make one: the job runs here.
    if (!threads.tryStart(kBatchComposerThreadName, fn, j)) anHere.push_back(j);
  }
  if (!fnBeforeStart(nJobs - 1)) return false;
  fn(nJobs - 1);
  for (size_t j : anHere) fn(j);
  return true;
}

// What the first pass finds in rows [nBegin, nEnd) of a batch n values
// wide: each column as it stands after those rows, the NULLs after its
// first present value there (anNulls) and those before it (anLeading, all
// of them while none is present).
struct learnedRange {
  std::vector<column> aColumns;
  std::vector<size_t> anNulls;
  std::vector<size_t> anLeading;
};

// Folds what the first pass found in the rows after acc's into acc, as if
// it had read on from acc's last row; false where it would have declined.
bool foldRange(learnedRange& acc, const learnedRange& next);

// First pass over host rows: every value is one this way takes, each row
// is as wide as the first, and each parameter keeps one type, one scale,
// and for a date or time text one length. Only reads the rows. With
// nThreads above 1, a batch of at least nMinRowsPerThread rows a thread is
// read in as many ranges at once, one on this thread, and what each found
// is folded in row order: the outcome is the one reading in one go gives.
bool learnValues(const BoundBatch& batch, bool bSendSIP, std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                 size_t nThreads = 1, size_t nMinRowsPerThread = 1);

// Writes the values of batch row r (a row the first pass read) behind
// nIndicators null-indicator bytes at pRow, which must be zeroed where a
// NULL's filling goes unless bZeroFills is set; returns the end.
[[gnu::always_inline]] inline uint8_t* writeHostRow(const std::vector<HostValue>& row,
                                                    const std::vector<column>& aColumns, size_t r, uint8_t* pRow,
                                                    size_t nIndicators, bool bSendSIP, bool bZeroFills) {
  const size_t n = aColumns.size();
  uint8_t* q = pRow + nIndicators;
  for (size_t i = 0; i < n; ++i) {
    const HostValue& h = row[i];
    const column& c = aColumns[i];
    if (h.isNull()) {
      pRow[i / 8] |= uint8_t(0x80u >> (i % 8));
      const size_t nFill = size_t(r < c.nFirst ? c.uLeadingFill : c.uNullFill);
      if (bZeroFills && nFill != 0) std::memset(q, 0, nFill);
      q += nFill;
      continue;
    }
    switch (c.uType) {
      case TYPE_INTEGER:
        plat::putU32(q, uint32_t(*std::get_if<int32_t>(&h)));
        q += 4;
        break;
      case TYPE_BIGINT:
        plat::putU64(q, uint64_t(*std::get_if<int64_t>(&h)));
        q += 8;
        break;
      case TYPE_FLOAT:
        plat::putU64(q, std::bit_cast<uint64_t>(*std::get_if<double>(&h)));
        q += 8;
        break;
      default: {
        const plainValue p = classify(h, bSendSIP);
        const size_t nLength = p.ab.size();
        putPrefix(q, c.uPrefix, nLength);
        q += c.uPrefix;
        if (nLength != 0) std::memcpy(q, p.ab.data(), nLength);
        q += nLength;
        break;
      }
    }
  }
  return q;
}

// Copies n bytes, n at least sizeof(T) and at most twice that, as the
// first and the last sizeof(T) of them (overlapping when fewer).
template <typename T>
[[gnu::always_inline]] inline void copyEnds(uint8_t* q, const uint8_t* p, size_t n) {
  T uHead = 0;
  T uTail = 0;
  std::memcpy(&uHead, p, sizeof(T));
  std::memcpy(&uTail, p + n - sizeof(T), sizeof(T));
  std::memcpy(q, &uHead, sizeof(T));
  std::memcpy(q + n - sizeof(T), &uTail, sizeof(T));
}

// Copies n bytes. Most values of a narrow row are short, and a call to
// memcpy costs more than the copy: up to 16 bytes go as two loads and two
// stores, never outside either range.
[[gnu::always_inline]] inline void copyValue(uint8_t* q, const uint8_t* p, size_t n) {
  if (n > 16) {
    std::memcpy(q, p, n);
  } else if (n >= 8) {
    copyEnds<uint64_t>(q, p, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(q, p, n);
  } else {
    for (size_t k = 0; k < n; ++k) q[k] = p[k];
  }
}

// A value's bytes behind a length prefix of nPrefix bytes; the end.
[[gnu::always_inline]] inline uint8_t* writePrefixed(uint8_t* q, uint8_t nPrefix, plat::ByteView ab) {
  putPrefix(q, nPrefix, ab.size());
  q += nPrefix;
  copyValue(q, ab.data(), ab.size());
  return q + ab.size();
}

// Writes the values of a stream row the first pass read, from its first
// byte pIn on (moved past the row's Z), behind nIndicators zeroed indicator
// bytes at pRow; a NULL's filling is zeroed here. Numbers are parsed again,
// as the first pass parsed them. Every read stays inside the stream and
// every write inside the row's room (its bound, less the row number's four
// bytes); the first pass read the same bytes, so a row that does not read
// as it did (bytes the host changed meanwhile) is cut short, never read or
// written past. Everything the loop uses is in locals: each byte written
// might otherwise be taken to change it.
struct streamColumns {
  const uint8_t* pEnd;  // of the stream
  bool bLE;
  const column* aCol;
  size_t n;
  size_t nIndicators;
  size_t nValuesRoom;  // from the row's start

  streamColumns(const hostBindStream& stream, const std::vector<column>& aColumns, size_t nIndicatorBytes,
                uint64_t uValuesRoom)
      : pEnd(stream.ab.data() + stream.ab.size()),
        bLE(stream.bLittleEndian),
        aCol(aColumns.data()),
        n(aColumns.size()),
        nIndicators(nIndicatorBytes),
        nValuesRoom(size_t(uValuesRoom)) {}
};

// A number's bytes for writeStreamRow, parsed again as the first pass
// parsed it.
struct numbersParsedAgain {
  streamValue v;  // holds the bytes until the next number
  plat::ByteView operator()(std::string_view s) {
    (void)readNumber(s, v);
    return v.ab;
  }
};

template <typename NumberBytes = numbersParsedAgain>
[[gnu::always_inline]] inline uint8_t* writeStreamRow(const streamColumns& cols, const uint8_t*& pIn, size_t r,
                                                     uint8_t* pRow, NumberBytes&& fnNumber = NumberBytes()) {
  const uint8_t* p = pIn;
  const uint8_t* const pEnd = cols.pEnd;
  const bool bLE = cols.bLE;
  const column* const aCol = cols.aCol;
  const size_t n = cols.n;
  uint8_t* q = pRow + cols.nIndicators;
  uint8_t* const pLimit = pRow + cols.nValuesRoom;
  for (size_t i = 0; i < n && p != pEnd; ++i) {
    const uint8_t uTag = *p++;
    const size_t nLeft = size_t(pEnd - p);
    const size_t nRoom = size_t(pLimit - q);
    if (uTag == kTagInt) {
      if (nLeft < 4 || nRoom < 4) break;
      storeBigEndian<4>(q, p, bLE);
      p += 4;
      q += 4;
    } else if (uTag == kTagNull) {
      const column& c = aCol[i];
      const size_t nFill = size_t(r < c.nFirst ? c.uLeadingFill : c.uNullFill);
      if (nRoom < nFill) break;
      pRow[i / 8] |= uint8_t(0x80u >> (i % 8));
      if (nFill != 0) std::memset(q, 0, nFill);
      q += nFill;
    } else if (uTag == kTagDouble || (uTag == kTagLong && !bLE)) {
      if (nLeft < 8 || nRoom < 8) break;
      storeBigEndian<8>(q, p, bLE);
      p += 8;
      q += 8;
    } else {
      // A counted value: a text, bytes, a number's or a 64-bit integer's text.
      if (nLeft < 8) break;
      const uint64_t uCount = loadEight(p, bLE);
      p += 8;
      if (uCount > nLeft - 8) break;
      const std::string_view s(reinterpret_cast<const char*>(p), size_t(uCount));
      p += uCount;
      const uint8_t uPrefix = aCol[i].uPrefix;
      if (uTag == kTagLong) {
        if (nRoom < 8) break;
        int64_t nValue = 0;
        (void)readLongText(s, nValue);
        plat::putU64(q, uint64_t(nValue));
        q += 8;
      } else if (uTag == kTagNumber) {
        const plat::ByteView abNumber = fnNumber(s);
        if (nRoom < uPrefix + abNumber.size()) break;
        q = writePrefixed(q, uPrefix, abNumber);
      } else {
        if (nRoom < uPrefix || nRoom - uPrefix < uCount) break;
        q = writePrefixed(q, uPrefix, plat::asBytes(s));
      }
    }
  }
  if (p != pEnd) ++p;  // the row's Z
  pIn = p;
  return q;
}

}  // namespace oneGo

}  // namespace corvantasql
