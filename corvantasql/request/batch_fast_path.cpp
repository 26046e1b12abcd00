#include "corvantasql/request/batch_fast_path.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/value/value_text.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"
#include "platform/page_buffer.h"

namespace corvantasql {

namespace {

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

bool isPaddedType(uint16_t uCode) {
  return uCode == TYPE_CHAR || uCode == TYPE_BYTE || isTimeTextType(uCode) || uCode == TYPE_DECIMAL;
}

// The cooked type a present host value becomes, and its bytes where they
// are the host's own; 0 for a value this way does not take (and NULL).
struct plainValue {
  uint16_t uType = 0;
  plat::ByteView ab;  // the bytes of a text, byte array or value record
  uint8_t uScale = 0;
};

// The host value's alternatives by index, as the switch below reads them.
static_assert(std::is_same_v<std::variant_alternative_t<0, HostValueVariant>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<4, HostValueVariant>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<5, HostValueVariant>, int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<7, HostValueVariant>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<8, HostValueVariant>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<9, HostValueVariant>, plat::Bytes>);
static_assert(std::is_same_v<std::variant_alternative_t<11, HostValueVariant>, CorvantaValue>);

inline plainValue classify(const HostValue& h, bool bSendSIP) {
  plainValue p;
  switch (h.index()) {
    case 4: p.uType = TYPE_INTEGER; break;
    case 5: p.uType = TYPE_BIGINT; break;
    case 7: p.uType = TYPE_FLOAT; break;
    case 8: {
      const std::string& s = *std::get_if<std::string>(&h);
      if (s.size() > kMaxInlineTextBytes) return {};  // deferred
      p.uType = TYPE_VARCHAR;
      p.ab = plat::asBytes(s);
      break;
    }
    case 9: {
      const plat::Bytes& ab = *std::get_if<plat::Bytes>(&h);
      if (ab.size() > kMaxInlineByteArrayBytes) return {};  // deferred
      p.uType = TYPE_VARBYTE;
      p.ab = ab;
      break;
    }
    case 11: {
      const CorvantaValue& v = *std::get_if<CorvantaValue>(&h);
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
      break;
    }
    default: return {};
  }
  return p;
}

// The record the general way makes of a value this way takes.
CorvantaValue recordOf(const HostValue& h, const plainValue& p) {
  switch (p.uType) {
    case TYPE_INTEGER: return NewCorvantaValueInteger(*std::get_if<int32_t>(&h));
    case TYPE_BIGINT: return NewCorvantaValueBigint(*std::get_if<int64_t>(&h));
    case TYPE_FLOAT: return NewCorvantaValueFloat(*std::get_if<double>(&h));
    case TYPE_VARCHAR: return NewCorvantaValueVarchar(plat::asText(p.ab));
    case TYPE_VARBYTE: return NewCorvantaValueVarbyte(p.ab);
    default: return *std::get_if<CorvantaValue>(&h);
  }
}

// What the general way's final metadata and NULL sizes are for a column,
// worked out with its own functions on the few values that decide them.
// False when a check refuses one of them or the values are not the plain
// case assumed (the general way then says why).
bool settleColumn(const CorvantaRows& rows, const HostValue& first, size_t i, size_t nRows, size_t nNulls, column& c,
                  bindMetadata& m) {
  static const escParamDataTypeMetadata kNone;
  const bool bSendSIP = rows.m_bSendSIP;
  // The general way's first row makes a NULL a VARCHAR NULL; each later
  // NULL takes its parameter's type as it then stands.
  auto foldNull = [&](bindMetadata& md) -> bool {
    CorvantaValue v = newCorvantaBoundNull(md.m_uCookedDataType, md.m_uPrecision, md.m_uIntervalDigits, md.m_uScale,
                                           md.m_uByteCount);
    if (validateCorvantaValue(rows, v, i)) return false;
    bindMetadata after = md;
    setBindMetadata(rows, v, after, 1, i, kNone);
    return after == md;  // a later NULL changes nothing
  };
  if (c.uType == 0 || c.nFirst > 0) {
    CorvantaValue v0 = NewCorvantaNullVarchar();
    if (validateCorvantaValue(rows, v0, i)) return false;
    setBindMetadata(rows, v0, m, 0, i, kNone);
    if (nRows > 1 && !foldNull(m)) return false;
  }
  if (c.uType == 0) {
    c.uType = TYPE_VARCHAR;
  } else {
    const CorvantaValue v = recordOf(first, classify(first, bSendSIP));
    if (v.CookedDataType() != c.uType || validateCorvantaValue(rows, v, i)) return false;
    if (c.nFirst > 0 && c.uType != TYPE_VARCHAR) {
      // The NULLs before it take its type, and the metadata starts anew.
      const CorvantaValue lead = newCorvantaBoundNull(c.uType, 0, 0, v.Scale(), v.ByteCount());
      c.uLeadingFill = lead.ByteCount();
      m = bindMetadata{};
    }
    setBindMetadata(rows, v, m, c.nFirst, i, kNone);
    // Only the longest text or byte array adds to what the first value
    // set: every other value of the parameter describes itself alike.
    if (c.uType == TYPE_VARCHAR || c.uType == TYPE_VARBYTE) {
      m.m_uByteCount = std::max(m.m_uByteCount, c.uMaxByteCount);
    }
    if (nNulls > 0 && !foldNull(m)) return false;
  }
  c.uPrefix = dataTypeInfo(c.uType).uLengthPrefix;
  const CorvantaValue later =
      newCorvantaBoundNull(m.m_uCookedDataType, m.m_uPrecision, m.m_uIntervalDigits, m.m_uScale, m.m_uByteCount);
  c.uNullFill = later.ByteCount();
  if (c.nFirst == 0 || c.uType == TYPE_VARCHAR) c.uLeadingFill = c.uNullFill;
  if (isPaddedType(c.uType)) {
    c.uNullFill = std::max(c.uNullFill, m.m_uByteCount);
    c.uLeadingFill = std::max(c.uLeadingFill, m.m_uByteCount);
  }
  if (c.uPrefix != 0) c.uLeadingFill = c.uNullFill = c.uPrefix;
  c.uMaxValue = std::max({c.uMaxValue, c.uNullFill, c.uLeadingFill});
  return true;
}

void putPrefix(uint8_t* p, uint8_t uPrefix, size_t n) {
  if (uPrefix == 2) plat::putU16(p, uint16_t(n));
  else if (uPrefix == 1) p[0] = uint8_t(n);
}

// Whether the request is one whose batch may take the one-go way at all.
bool takesOneGo(const CorvantaRows& rows) {
  const corvantaConnection& con = rows.con();
  // The general way writes log lines of its own, applies declared types,
  // and serves the other session kinds and the receive-only request.
  return !con.hasDebugLog() && !con.hasTraceLog() && rows.m_mapParameterDataTypes.empty() && !rows.m_bReceiveOnly &&
         sessionKindOf(con.m_params.M_sPartition) == sessionKind::ordinary;
}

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

// Second pass: each row's body written once into the current block (a new
// zeroed block when the longest row might not fit: null indicators and
// NULL fillings are zeros). fnRow(r, pRow) writes row r's body at pRow and
// returns its end.
template <typename WriteRow>
bool writeBodies(size_t nRows, uint64_t uRowBound, std::vector<bindMetadata> aMetadata, composedBatch& out,
                 const WriteRow& fnRow) {
  try {
    out.aBodies.resize(nRows);
  } catch (const std::bad_alloc&) {
    out = composedBatch();
    return false;  // the general way says so in its own words, or fits
  }
  out.aMetadata = std::move(aMetadata);
  const size_t nBlock = std::max(kBlockBytes, size_t(uRowBound));
  uint8_t* pBlock = nullptr;
  size_t nUsed = 0;
  for (size_t r = 0; r < nRows; ++r) {
    if (pBlock == nullptr || nBlock - nUsed < uRowBound) {
      pBlock = out.aBlocks.emplace_back(composedBatch::newBlock(nBlock)).get();
      std::memset(pBlock, 0, nBlock);
      nUsed = 0;
    }
    uint8_t* const pRow = pBlock + nUsed;
    const uint8_t* const pEnd = fnRow(r, pRow);
    const size_t nBody = size_t(pEnd - pRow);
    out.aBodies[r] = plat::ByteView(pRow, nBody);
    nUsed += nBody;
  }
  return true;
}

}  // namespace

namespace {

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
  uint64_t u = 0;
  std::memcpy(&u, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    return bLittleEndian ? u : __builtin_bswap64(u);
  } else {
    return bLittleEndian ? __builtin_bswap64(u) : u;
  }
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
CorvantaValue timeTextValue(uint8_t uTag, std::string_view s) {
  switch (uTag) {
    case kTagDate: return NewCorvantaValueDateANSI(s);
    case kTagTime: return NewCorvantaValueTime(s);
    case kTagTimeWithTimeZone: return NewCorvantaValueTimeWithTimeZone(s);
    case kTagTimestamp: return NewCorvantaValueTimestamp(s);
    default: return NewCorvantaValueTimestampWithTimeZone(s);
  }
}

bool isTimeTextTag(uint8_t uTag) { return uTag >= kTagDate && uTag <= kTagTimestampWithTimeZone; }

// A present stream value's type and, for the counted ones, its bytes (for a
// number, those of its record, which `number` keeps); 0 for a value this
// way does not take or a stream it cannot read.
struct streamValue {
  uint16_t uType = 0;
  plat::ByteView ab;
  uint8_t uScale = 0;
  CorvantaValue number;
};

bool readNumber(std::string_view s, streamValue& v) {
  v.number = ParseCorvantaValueNumber(s);
  if (!v.number.Valid() || v.number.Err() || v.number.CookedDataType() != TYPE_NUMBER) return false;
  v.ab = v.number.m_abyValue.view();
  // Longer forms than a NUMBER holds are refused by the general way.
  if (v.ab.size() >= 20) return false;
  v.uType = TYPE_NUMBER;
  return true;
}

// Reads the value after uTag (not N), checked as classify checks the host
// value the binding layer would make of it.
[[gnu::always_inline]] inline bool readPresent(streamReader& in, uint8_t uTag, bool bSendSIP, streamValue& v) {
  v.ab = {};
  v.uScale = 0;
  switch (uTag) {
    case kTagInt: {
      int32_t n = 0;
      v.uType = TYPE_INTEGER;
      return in.int32(n);
    }
    case kTagLong: {
      int64_t n = 0;
      v.uType = TYPE_BIGINT;
      return in.int64(n);
    }
    case kTagDouble: {
      uint64_t u = 0;
      v.uType = TYPE_FLOAT;
      return in.bits64(u);
    }
    case kTagString:
    case kTagBytes: {
      std::string_view s;
      if (!in.counted(s)) return false;
      const bool bText = uTag == kTagString;
      if (s.size() > (bText ? kMaxInlineTextBytes : kMaxInlineByteArrayBytes)) return false;  // deferred
      v.uType = bText ? TYPE_VARCHAR : TYPE_VARBYTE;
      v.ab = plat::asBytes(s);
      return true;
    }
    case kTagNumber: {
      std::string_view s;
      return in.counted(s) && readNumber(s, v);
    }
    default: {
      if (!isTimeTextTag(uTag)) return false;
      std::string_view s;
      if (!in.counted(s)) return false;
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

// The host value the binding layer makes of the present value at p, a tag
// the first pass has read once already.
HostValue hostValueAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  const uint8_t uTag = in.tag();
  std::string_view s;
  switch (uTag) {
    case kTagInt: {
      int32_t n = 0;
      (void)in.int32(n);
      return n;
    }
    case kTagLong: {
      int64_t n = 0;
      (void)in.int64(n);
      return n;
    }
    case kTagDouble: {
      uint64_t u = 0;
      (void)in.bits64(u);
      return std::bit_cast<double>(u);
    }
    default: break;
  }
  (void)in.counted(s);
  switch (uTag) {
    case kTagString: return std::string(s);
    case kTagBytes: return plat::Bytes(s.begin(), s.end());
    case kTagNumber: return ParseCorvantaValueNumber(s);
    default: return timeTextValue(uTag, s);
  }
}

// Runs fn(j) for j in [0, nJobs), each but the last on a thread of its own,
// the last (and any no thread could be had for) on this thread. Before job j
// starts, fnBeforeStart(j) runs on this thread; false from it starts no more
// jobs and is the result. Every thread is joined before it returns.
template <typename Job, typename BeforeStart>
bool runJobs(size_t nJobs, const Job& fn, const BeforeStart& fnBeforeStart) {
  std::vector<std::thread> aThreads;
  std::vector<size_t> anHere;
  struct joinAll {
    std::vector<std::thread>& a;
    ~joinAll() {
      for (std::thread& t : a) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{aThreads};
  aThreads.reserve(nJobs);
  for (size_t j = 0; j + 1 < nJobs; ++j) {
    if (!fnBeforeStart(j)) return false;
    try {
      aThreads.emplace_back(fn, j);
    } catch (const std::system_error&) {
      anHere.push_back(j);  // no thread to be had: run here
    }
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

// First pass over rows [nBegin, nEnd): every value is one this way takes,
// each row is n values wide, and each parameter keeps one type, one scale,
// and for a date or time text one length. Only reads the rows.
bool learnValueRange(const BoundBatch& batch, size_t nBegin, size_t nEnd, size_t n, bool bSendSIP,
                     learnedRange& out) {
  out.aColumns.assign(n, column{});
  out.anNulls.assign(n, 0);
  out.anLeading.assign(n, 0);
  for (size_t r = nBegin; r < nEnd; ++r) {
    const std::vector<HostValue>& row = batch.aRows[r];
    if (row.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      const HostValue& h = row[i];
      column& c = out.aColumns[i];
      if (h.isNull()) {
        ++(c.uType != 0 ? out.anNulls[i] : out.anLeading[i]);
        continue;
      }
      const plainValue p = classify(h, bSendSIP);
      if (p.uType == 0 || !notePresent(c, p.uType, p.ab.size(), p.uScale, r)) return false;
    }
  }
  return true;
}

// Folds what the first pass found in the rows after acc's into acc, as if
// it had read on from acc's last row; false where it would have declined.
// Every present value of a range agrees with the range's first in type and
// scale (and length, for a date or time text), so comparing the firsts
// compares them all.
bool foldRange(learnedRange& acc, const learnedRange& next) {
  for (size_t i = 0; i < acc.aColumns.size(); ++i) {
    column& a = acc.aColumns[i];
    const column& b = next.aColumns[i];
    if (b.uType == 0) {
      // NULLs only: after acc's first value, if it has one.
      if (a.uType != 0) acc.anNulls[i] += next.anLeading[i];
      continue;
    }
    if (a.uType == 0) {
      a = b;
      acc.anNulls[i] = next.anNulls[i];
      continue;
    }
    if (!notePresent(a, b.uType, b.uMaxByteCount, b.uScale, b.nFirst)) return false;
    acc.anNulls[i] += next.anLeading[i] + next.anNulls[i];
  }
  return true;
}

// First pass over host rows: every value is one this way takes, each row
// is as wide as the first, and each parameter keeps one type, one scale,
// and for a date or time text one length. Only reads the rows. With
// nThreads above 1, a batch of at least nMinRowsPerThread rows a thread is
// read in as many ranges at once, one on this thread, and what each found
// is folded in row order: the outcome is the one reading in one go gives.
bool learnValues(const BoundBatch& batch, bool bSendSIP, std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                 size_t nThreads = 1, size_t nMinRowsPerThread = 1) {
  const size_t nRows = batch.aRows.size();
  if (nRows == 0) return false;
  const size_t n = batch.aRows[0].size();
  if (n == 0 || n > kMaxBoundValues) return false;
  const size_t nRanges = std::max<size_t>(1, std::min(nThreads, nRows / std::max<size_t>(nMinRowsPerThread, 1)));
  std::vector<learnedRange> aRanges(nRanges);
  // Taken by each range's reader: 1 read and taken, 0 declined; a reader
  // that ran out of memory declines, as reading in one go would.
  std::vector<char> abTaken(nRanges, 0);
  auto read = [&](size_t j) {
    try {
      abTaken[j] = learnValueRange(batch, nRows * j / nRanges, nRows * (j + 1) / nRanges, n, bSendSIP, aRanges[j]);
    } catch (const std::bad_alloc&) {
      abTaken[j] = 0;
    }
  };
  runJobs(nRanges, read, [](size_t) { return true; });
  for (size_t j = 0; j < nRanges; ++j) {
    if (!abTaken[j]) return false;
    if (j > 0 && !foldRange(aRanges[0], aRanges[j])) return false;
  }
  aColumns = std::move(aRanges[0].aColumns);
  anNulls = std::move(aRanges[0].anNulls);
  return true;
}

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

// The one-go way over host rows; nReleased counts the rows written and
// released so far.
bool composeFromValues(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out, size_t& nReleased) {
  const bool bSendSIP = rows.m_bSendSIP;
  std::vector<column> aColumns;
  std::vector<size_t> anNulls;
  if (!learnValues(batch, bSendSIP, aColumns, anNulls)) return false;
  const size_t nRows = batch.aRows.size();
  const size_t n = aColumns.size();

  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  auto fnFirst = [&](size_t i) { return batch.aRows[aColumns[i].nFirst][i]; };
  if (!settleColumns(rows, nRows, aColumns, anNulls, fnFirst, aMetadata, uRowBound)) return false;

  // Each host row is released as soon as it is written.
  const size_t nIndicators = (n - 1) / 8 + 1;
  return writeBodies(nRows, uRowBound, std::move(aMetadata), out, [&](size_t r, uint8_t* pRow) {
    std::vector<HostValue>& row = batch.aRows[r];
    uint8_t* q = writeHostRow(row, aColumns, r, pRow, nIndicators, bSendSIP, false);
    std::vector<HostValue>().swap(row);
    ++nReleased;
    return q;
  });
}

}  // namespace

plat::Result<bool> composeCommonBatch(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out) {
  if (!takesOneGo(rows)) return {false, {}};
  size_t nReleased = 0;
  try {
    return {composeFromValues(rows, batch, out, nReleased), {}};
  } catch (const std::bad_alloc&) {
    out = composedBatch();
    // Before the first row is released nothing is taken: the general way
    // says so in its own words, or fits.
    if (nReleased == 0) return {false, {}};
    // The rows written so far are gone: the batch can no longer be sent,
    // and what is left of it is given back before the error is made.
    const size_t nRows = batch.aRows.size();
    batch = BoundBatch();
    return {false, plat::Error::New(plat::Sprintf("Batch of %v rows: out of memory at row %v", nRows, nReleased + 1))};
  }
}

namespace {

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

// The length of the body writeStreamRow writes of the same row, read from
// the same bytes without writing it: the same steps over the stream, each
// number's length taken from the bytes the first pass parsed (pNumber moves
// on as fnNumber would).
[[gnu::always_inline]] inline size_t streamRowLength(const streamColumns& cols, const uint8_t*& pIn, size_t r,
                                                     const uint8_t*& pNumber, const uint8_t* pNumbersEnd) {
  const uint8_t* p = pIn;
  const uint8_t* const pEnd = cols.pEnd;
  const bool bLE = cols.bLE;
  const column* const aCol = cols.aCol;
  size_t nBody = cols.nIndicators;
  for (size_t i = 0; i < cols.n && p != pEnd; ++i) {
    const uint8_t uTag = *p++;
    const size_t nLeft = size_t(pEnd - p);
    const size_t nRoom = cols.nValuesRoom - nBody;
    if (uTag == kTagInt) {
      if (nLeft < 4 || nRoom < 4) break;
      p += 4;
      nBody += 4;
    } else if (uTag == kTagNull) {
      const column& c = aCol[i];
      const size_t nFill = size_t(r < c.nFirst ? c.uLeadingFill : c.uNullFill);
      if (nRoom < nFill) break;
      nBody += nFill;
    } else if (uTag == kTagDouble || (uTag == kTagLong && !bLE)) {
      if (nLeft < 8 || nRoom < 8) break;
      p += 8;
      nBody += 8;
    } else {
      if (nLeft < 8) break;
      const uint64_t uCount = loadEight(p, bLE);
      p += 8;
      if (uCount > nLeft - 8) break;
      p += uCount;
      const uint8_t uPrefix = aCol[i].uPrefix;
      if (uTag == kTagLong) {
        if (nRoom < 8) break;
        nBody += 8;
      } else if (uTag == kTagNumber) {
        size_t nNumber = 0;
        if (pNumbersEnd - pNumber >= 1 && size_t(pNumbersEnd - pNumber - 1) >= *pNumber) {
          nNumber = *pNumber;
          pNumber += 1 + nNumber;
        }
        if (nRoom < uPrefix + nNumber) break;
        nBody += uPrefix + nNumber;
      } else {
        if (nRoom < uPrefix || nRoom - uPrefix < uCount) break;
        nBody += uPrefix + size_t(uCount);
      }
    }
  }
  if (p != pEnd) ++p;  // the row's Z
  pIn = p;
  return nBody;
}

// First pass over the host's bytes: every value is one this way takes,
// each parameter keeps one type, one scale, and for a date or time text one
// length, and every row is as wide as the first. pNumbers gets each
// number's bytes as parsed, a length byte ahead of each.
bool learnStream(const hostBindStream& stream, bool bSendSIP, std::vector<column>& aColumns,
                 std::vector<size_t>& anNulls, std::vector<const uint8_t*>& apFirst, plat::Bytes& abNumbers) {
  const size_t nRows = stream.nRows;
  if (nRows == 0) return false;
  streamReader in(stream);
  streamValue v;
  size_t n = 0;
  for (size_t r = 0; r < nRows; ++r) {
    size_t i = 0;
    for (;; ++i) {
      const uint8_t* const pValue = in.position();
      const uint8_t uTag = in.tag();
      if (uTag == kTagTerminator) break;
      if (r == 0) {
        if (i == kMaxBoundValues) return false;
        aColumns.emplace_back();
        anNulls.push_back(0);
        apFirst.push_back(nullptr);
      } else if (i == n) {
        return false;
      }
      column& c = aColumns[i];
      if (uTag == kTagNull) {
        if (c.uType != 0) ++anNulls[i];
        continue;
      }
      if (!readPresent(in, uTag, bSendSIP, v)) return false;
      if (uTag == kTagNumber) {
        abNumbers.push_back(uint8_t(v.ab.size()));
        abNumbers.insert(abNumbers.end(), v.ab.begin(), v.ab.end());
      }
      if (c.uType == 0) apFirst[i] = pValue;
      if (!notePresent(c, v.uType, v.ab.size(), v.uScale, r)) return false;
    }
    if (r == 0) n = i;
    if (i != n || n == 0) return false;
  }
  return in.tag() == kTagTerminator;  // the final Z
}

// Each number's bytes for writeStreamRow as the first pass parsed them, in
// the order the pass met them, a length byte ahead of each (none past the
// last).
struct numbersTaken {
  const uint8_t*& p;
  const uint8_t* pEnd;
  plat::ByteView operator()(std::string_view) {
    if (pEnd - p < 1 || size_t(pEnd - p - 1) < *p) return plat::ByteView();
    const plat::ByteView ab(p + 1, *p);
    p += 1 + *p;
    return ab;
  }
};

}  // namespace

struct streamBatchComposer::state {
  hostBindStream stream;
  std::vector<column> aColumns;
  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  size_t nIndicators = 0;
  plat::Bytes abNumbers;
  std::optional<streamColumns> cols;  // over aColumns, once settled
  // Where the second pass stands: the next row, its first byte, and the
  // next number's bytes.
  size_t nNext = 0;
  const uint8_t* pIn = nullptr;
  const uint8_t* pNumber = nullptr;

  void rewind() {
    nNext = 0;
    pIn = stream.ab.data();
    pNumber = abNumbers.data();
  }
  // Writes the next row's body at pRow, which has uRowBound bytes of room;
  // its end. Every byte of the body is written here.
  [[gnu::always_inline]] uint8_t* writeNext(uint8_t* pRow) {
    if (nIndicators == 1) *pRow = 0;  // mostly one byte: a call costs more
    else std::memset(pRow, 0, nIndicators);
    return writeStreamRow(*cols, pIn, nNext++, pRow, numbersTaken{pNumber, abNumbers.data() + abNumbers.size()});
  }
  // The next row's body length; the row is passed over.
  [[gnu::always_inline]] size_t passNext() {
    return streamRowLength(*cols, pIn, nNext++, pNumber, abNumbers.data() + abNumbers.size());
  }
  void seek(size_t r) {
    if (r < nNext) rewind();
    while (nNext < r) passNext();
  }
};

streamBatchComposer::streamBatchComposer() = default;
streamBatchComposer::~streamBatchComposer() = default;

bool streamBatchComposer::learn(const CorvantaRows& rows, const hostBindStream& stream) {
  m_p.reset();
  if (!takesOneGo(rows)) return false;
  try {
    auto p = std::make_unique<state>();
    p->stream = stream;
    std::vector<size_t> anNulls;
    std::vector<const uint8_t*> apFirst;  // each parameter's first present value
    if (!learnStream(stream, rows.m_bSendSIP, p->aColumns, anNulls, apFirst, p->abNumbers)) return false;
    auto fnFirst = [&](size_t i) { return hostValueAt(stream, apFirst[i]); };
    if (!settleColumns(rows, stream.nRows, p->aColumns, anNulls, fnFirst, p->aMetadata, p->uRowBound)) return false;
    p->nIndicators = (p->aColumns.size() - 1) / 8 + 1;
    p->cols.emplace(stream, p->aColumns, p->nIndicators, p->uRowBound);
    p->rewind();
    m_p = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing is taken: the general way says so in its own words, or fits.
    return false;
  }
}

const std::vector<bindMetadata>& streamBatchComposer::metadata() const { return m_p->aMetadata; }
size_t streamBatchComposer::size() const { return m_p ? m_p->stream.nRows : 0; }

uint64_t streamBatchComposer::bodyLength(size_t r) {
  state& s = *m_p;
  s.seek(r);
  return s.passNext();
}

bool streamBatchComposer::writeRows(size_t nFirst, size_t nEnd, composedBatch& out) {
  state& s = *m_p;
  try {
    s.seek(nFirst);
    out.aBodies.resize(nEnd - nFirst);
    if (out.aMetadata.empty()) out.aMetadata = s.aMetadata;
    // The blocks out holds are all of this size: made here.
    const size_t nBlock = std::max(kBlockBytes, size_t(s.uRowBound));
    size_t nBlocksUsed = 0;
    uint8_t* pBlock = nullptr;
    size_t nUsed = 0;
    for (size_t r = nFirst; r < nEnd; ++r) {
      if (pBlock == nullptr || nBlock - nUsed < s.uRowBound) {
        if (nBlocksUsed == out.aBlocks.size()) out.aBlocks.emplace_back(composedBatch::newBlock(nBlock));
        pBlock = out.aBlocks[nBlocksUsed++].get();
        nUsed = 0;
      }
      uint8_t* const pRow = pBlock + nUsed;
      const size_t nBody = size_t(s.writeNext(pRow) - pRow);
      out.aBodies[r - nFirst] = plat::ByteView(pRow, nBody);
      nUsed += nBody;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool composeStreamBatch(const CorvantaRows& rows, const hostBindStream& stream, composedBatch& out) {
  streamBatchComposer composer;
  if (!composer.learn(rows, stream)) return false;
  if (!composer.writeRows(0, composer.size(), out)) {
    // Nothing is taken: the general way says so in its own words, or fits.
    out = composedBatch();
    return false;
  }
  return true;
}

namespace {

// Steps over the bytes of the value after uTag without reading it; false
// where the bytes end first or the tag is one no row this way takes holds
// (the first pass would decline those too).
bool skipValue(streamReader& in, uint8_t uTag, bool bLittleEndian) {
  const uint8_t* p = nullptr;
  std::string_view s;
  switch (uTag) {
    case kTagNull: return true;
    case kTagInt: return in.fixed(4, p);
    case kTagDouble: return in.fixed(8, p);
    case kTagLong: return bLittleEndian ? in.counted(s) : in.fixed(8, p);
    case kTagString:
    case kTagBytes:
    case kTagNumber: return in.counted(s);
    default: return isTimeTextTag(uTag) && in.counted(s);
  }
}

// The bytes of the stream's row that starts at p, its Z included: a row
// the first pass has read.
size_t rowLengthAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  for (;;) {
    const uint8_t uTag = in.tag();
    if (uTag == kTagTerminator || !skipValue(in, uTag, stream.bLittleEndian)) break;
  }
  return size_t(in.position() - p);
}

// One piece of a batch in the host's bytes, as its first pass read it: its
// first row and row count, the first byte of every kRowsPerMark-th of its
// rows, and, when the rows are dealt to several sessions (each taking every
// n-th row), each of its rows' length in two bytes. A row of kLongRow bytes
// or more has kLongRow there and its length in the batch's list of long
// rows. Two bytes a row rather than a pointer: the pages of this memory are
// fresh for every batch; and none where a single session takes every row in
// turn, each row starting where the last ended.
struct streamPiece {
  static constexpr size_t kRowsPerMark = 64;
  static constexpr uint16_t kLongRow = 0xFFFF;
  size_t nFirstRow = 0;
  size_t nRows = 0;
  std::vector<const uint8_t*> apMarks;
  plat::PageBuffer abLengths;

  uint16_t shortLength(size_t k) const {
    uint16_t u = 0;
    std::memcpy(&u, abLengths.data() + 2 * k, 2);
    return u;
  }
};

// Where the rows of a batch in the host's bytes lie, piece by piece, for the
// load sessions to find the rows they write.
struct streamRows {
  bool bLengths = false;
  std::vector<streamPiece> aPieces;          // in row order
  std::vector<std::pair<size_t, size_t>> aLong;  // (row, length), in row order

  // Row r's first byte, found from the cursor's row when that is at or
  // after r's mark in r's piece, else from the mark; the cursor moves to r.
  const uint8_t* start(const hostBindStream& stream, size_t r, loadBatchComposer::rowCursor& cur) const {
    // Row after row, or every n-th row of one piece: the cursor's piece
    // holds r, and no search is needed.
    const streamPiece* pPiece = nullptr;
    if (cur.p != nullptr && cur.nRow <= r && cur.nPiece < aPieces.size()) {
      const streamPiece& q = aPieces[cur.nPiece];
      if (cur.nRow == r) return cur.p;
      if (cur.nRow >= q.nFirstRow && r - q.nFirstRow < q.nRows && r - cur.nRow < streamPiece::kRowsPerMark) {
        pPiece = &q;
      }
    }
    if (pPiece == nullptr) {
      auto it = std::upper_bound(aPieces.begin(), aPieces.end(), r,
                                 [](size_t nRow, const streamPiece& q) { return nRow < q.nFirstRow; });
      pPiece = &*(it - 1);
      cur.nPiece = size_t(it - 1 - aPieces.begin());
    }
    const streamPiece& piece = *pPiece;
    const size_t k = r - piece.nFirstRow;
    const size_t nMark = r - k % streamPiece::kRowsPerMark;
    size_t nFrom = nMark;
    const uint8_t* p = piece.apMarks[k / streamPiece::kRowsPerMark];
    if (cur.p != nullptr && cur.nRow <= r && cur.nRow >= nMark) {
      nFrom = cur.nRow;
      p = cur.p;
    }
    for (; nFrom < r; ++nFrom) {
      if (!bLengths) {
        p += rowLengthAt(stream, p);
        continue;
      }
      const uint16_t u = piece.shortLength(nFrom - piece.nFirstRow);
      if (u != streamPiece::kLongRow) {
        p += u;
      } else {
        p += std::lower_bound(aLong.begin(), aLong.end(), std::pair<size_t, size_t>(nFrom, 0))->second;
      }
    }
    cur.nRow = r;
    cur.p = p;
    return p;
  }
};

// The values in the stream's row that starts at p, counted; 0 where the row
// cannot be read.
size_t rowWidthAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  size_t n = 0;
  for (;;) {
    const uint8_t uTag = in.tag();
    if (uTag == kTagTerminator) return n;
    if (!skipValue(in, uTag, stream.bLittleEndian)) return 0;
    ++n;
  }
}

// What the first pass found in one piece of a stream.
struct pieceRead {
  learnedRange found;
  std::vector<const uint8_t*> apFirst;           // each parameter's first present value in the piece
  std::vector<std::pair<size_t, size_t>> aLong;  // rows counted from the piece's first
  const uint8_t* pEnd = nullptr;                 // where the piece ended
  bool bTaken = false;                           // every row read and taken
  bool bHeld = false;                            // and the piece ended where it was to end
};

// A value of parameter i in row r, at pValue, that the first pass reads in
// full (a NULL, or any value before its parameter's kind is settled, or of
// a kind never stepped over), as learnValueRange reads a host value; where
// the next begins, or null where the batch is declined. Kept out of the
// loop that steps over the others, whose positions then stay in registers.
[[gnu::noinline]] const uint8_t* learnValueInFull(const hostBindStream& stream, const uint8_t* pValue, size_t i,
                                                  size_t r, bool bSendSIP, pieceRead& out, uint8_t& uSettled) {
  learnedRange& found = out.found;
  column& c = found.aColumns[i];
  streamReader in(stream, pValue);
  const uint8_t uTag = in.tag();
  if (uTag == kTagNull) {
    ++(c.uType != 0 ? found.anNulls[i] : found.anLeading[i]);
    return in.position();
  }
  streamValue v;
  if (!readPresent(in, uTag, bSendSIP, v)) return nullptr;
  if (c.uType == 0) {
    out.apFirst[i] = pValue;
    const bool bPlain = uTag == kTagInt || uTag == kTagDouble || (uTag == kTagLong && !stream.bLittleEndian) ||
                        uTag == kTagString || uTag == kTagBytes;
    if (bPlain) uSettled = uTag;
  }
  if (!notePresent(c, v.uType, v.ab.size(), v.uScale, r)) return nullptr;
  return in.position();
}

// The first pass over the rows from pStart on, each n values wide, as
// learnValueRange does (rows counted from the piece's first), plus the
// piece's marks and, with bLengths, its rows' lengths. The piece ends at
// pStop, which must be a row's start (else bHeld stays false), or after
// nRowsMax rows, or, with neither, before the Z that ends the stream.
void learnStreamPiece(const hostBindStream& stream, const uint8_t* pStart, const uint8_t* pStop, size_t nRowsMax,
                      size_t n, bool bSendSIP, bool bLengths, streamPiece& piece, pieceRead& out) {
  learnedRange& found = out.found;
  found.aColumns.assign(n, column{});
  found.anNulls.assign(n, 0);
  found.anLeading.assign(n, 0);
  out.apFirst.assign(n, nullptr);
  const uint8_t* const pStreamEnd = stream.ab.data() + stream.ab.size();
  if (bLengths) {
    // Two bytes a row at most as many as the piece's bytes: a row takes two
    // bytes or more.
    const size_t nBytes = size_t((pStop != nullptr ? pStop : pStreamEnd) - pStart);
    piece.abLengths.reserveDiscarding(nRowsMax != SIZE_MAX ? 2 * nRowsMax : nBytes);
  }
  // Per parameter, the tag of its values once one was taken, where a later
  // value of that tag can change no more than a text's or byte array's
  // longest length: those are only stepped over (Z, which ends a row before
  // it is looked up, until then: every value is read in full). The position
  // is a local, handed to a reader only for a value read in full, so that
  // the loop keeps it in a register.
  std::vector<uint8_t> auSettled(n, kTagTerminator);
  const uint8_t* const auSettledTag = auSettled.data();
  column* const aCol = found.aColumns.data();
  const bool bLE = stream.bLittleEndian;
  const uint8_t* p = pStart;
  size_t r = 0;
  for (;; ++r) {
    const uint8_t* const pRow = p;
    if (pStop != nullptr) {
      if (pRow >= pStop) {
        out.bHeld = pRow == pStop;
        break;
      }
    } else if (r == nRowsMax || (nRowsMax == SIZE_MAX && pRow < pStreamEnd && *pRow == kTagTerminator)) {
      out.bHeld = true;
      break;
    }
    if (r % streamPiece::kRowsPerMark == 0) piece.apMarks.push_back(pRow);
    size_t i = 0;
    for (;; ++i) {
      if (p == pStreamEnd) return;
      const uint8_t* const pValue = p;
      const uint8_t uTag = *p++;
      if (uTag == kTagTerminator) break;
      if (i == n) return;
      column& c = aCol[i];
      if (uTag == auSettledTag[i]) {
        const size_t nLeft = size_t(pStreamEnd - p);
        if (uTag == kTagInt) {
          if (nLeft < 4) return;
          p += 4;
        } else if (uTag == kTagDouble || uTag == kTagLong) {
          if (nLeft < 8) return;
          p += 8;
        } else {
          if (nLeft < 8) return;
          const uint64_t uCount = loadEight(p, bLE);
          if (uCount > nLeft - 8) return;
          p += 8 + uCount;
          if (uCount > (uTag == kTagString ? kMaxInlineTextBytes : kMaxInlineByteArrayBytes)) return;  // deferred
          if (uCount > c.uMaxByteCount) {
            c.uMaxByteCount = uCount;
            c.uMaxValue = 2 + uCount;
          }
        }
        continue;
      }
      p = learnValueInFull(stream, pValue, i, r, bSendSIP, out, auSettled[i]);
      if (p == nullptr) return;
    }
    if (i != n) return;
    if (bLengths) {
      const size_t nLength = size_t(p - pRow);
      uint16_t u = streamPiece::kLongRow;
      if (nLength < streamPiece::kLongRow) {
        u = uint16_t(nLength);
      } else {
        out.aLong.emplace_back(r, nLength);
      }
      std::memcpy(piece.abLengths.data() + 2 * r, &u, 2);
    }
  }
  piece.nRows = r;
  out.pEnd = p;
  out.bTaken = true;
}

// Whether the bytes from p on read as kProbeRows rows (or as many as there
// are before the stream's final Z), each n values wide; a first guess at a
// row's start.
bool looksLikeRows(const hostBindStream& stream, const uint8_t* p, size_t n) {
  constexpr size_t kProbeRows = 8;
  streamReader in(stream, p);
  for (size_t k = 0; k < kProbeRows; ++k) {
    for (size_t i = 0;; ++i) {
      const uint8_t uTag = in.tag();
      if (uTag == kTagTerminator) {
        if (i == 0 && k > 0) return in.atEnd();  // the final Z
        if (i != n) return false;
        break;
      }
      if (i == n || !skipValue(in, uTag, stream.bLittleEndian)) return false;
    }
  }
  return true;
}

// Guesses where rows start in a batch in the host's bytes (n values a row)
// cut into up to nParts pieces of about equal bytes: the first byte, then
// for each later piece a byte after a Z from which rows seem to follow.
std::vector<const uint8_t*> guessPieceStarts(const hostBindStream& stream, size_t n, size_t nParts) {
  // How far past a piece's nominal start a row's start is looked for.
  constexpr size_t kSearchBytes = size_t(1) << 20;
  const uint8_t* const pData = stream.ab.data();
  const uint8_t* const pEnd = pData + stream.ab.size();
  std::vector<const uint8_t*> apStart{pData};
  for (size_t j = 1; j < nParts; ++j) {
    const uint8_t* p = pData + stream.ab.size() / nParts * j;
    if (p <= apStart.back()) continue;
    const uint8_t* const pLimit = pEnd - p > ptrdiff_t(kSearchBytes) ? p + kSearchBytes : pEnd;
    while (p < pLimit) {
      const void* pZ = std::memchr(p, kTagTerminator, size_t(pLimit - p));
      if (pZ == nullptr) break;
      p = static_cast<const uint8_t*>(pZ) + 1;
      if (p < pEnd && *p != kTagTerminator && looksLikeRows(stream, p, n)) {
        apStart.push_back(p);
        break;
      }
    }
  }
  return apStart;
}

// The first pass over a batch in the host's bytes, and where its rows lie.
// With nThreads above 1, a batch of at least nMinRowsPerThread rows a thread
// (and a mark's worth) is read in as many pieces at once, one on this
// thread, and what each piece found is folded in row order, so the outcome
// is the one reading in one go gives. The pieces start at guesses (a byte
// after a Z from which rows seem to follow) and each guess holds only when
// the piece before, read row by row from its own start, ends exactly on it:
// a guess inside a value is found out. Where one does not hold, this thread
// walks the stream, starting each piece's reader as it passes the piece's
// first row.
// Memory from aSpare (an earlier batch's) serves the pieces' row lengths
// where it is large enough.
bool learnStreamRows(const hostBindStream& stream, bool bSendSIP, size_t nThreads, size_t nMinRowsPerThread,
                     std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                     std::vector<const uint8_t*>& apFirst, streamRows& rows, std::vector<plat::PageBuffer>& aSpare) {
  auto newPieces = [&](size_t nPieces) {
    rows.aPieces = std::vector<streamPiece>(nPieces);
    if (!rows.bLengths) return;
    for (streamPiece& piece : rows.aPieces) {
      if (aSpare.empty()) break;
      piece.abLengths = std::move(aSpare.back());
      aSpare.pop_back();
    }
  };
  const size_t nRows = stream.nRows;
  if (nRows == 0) return false;
  const size_t n = rowWidthAt(stream, stream.ab.data());
  if (n == 0 || n > kMaxBoundValues) return false;
  const size_t nMinRows = std::max<size_t>(std::max<size_t>(nMinRowsPerThread, 1), streamPiece::kRowsPerMark);
  const size_t nWanted = std::max<size_t>(1, std::min(nThreads, nRows / nMinRows));
  // Lengths serve sessions that take every n-th row; a single session finds
  // each row where the last ended.
  rows.bLengths = nThreads > 1;
  std::vector<pieceRead> aRead;
  bool bRead = false;
  if (nWanted > 1) {
    const std::vector<const uint8_t*> apStart = guessPieceStarts(stream, n, nWanted);
    const size_t nPieces = apStart.size();
    if (nPieces > 1) {
      newPieces(nPieces);
      aRead.assign(nPieces, pieceRead{});
      auto read = [&](size_t j) {
        try {
          learnStreamPiece(stream, apStart[j], j + 1 < nPieces ? apStart[j + 1] : nullptr, SIZE_MAX, n, bSendSIP,
                           rows.bLengths, rows.aPieces[j], aRead[j]);
        } catch (const std::bad_alloc&) {
          aRead[j].bTaken = false;  // declines, as reading in one go would
          aRead[j].bHeld = true;
        }
      };
      runJobs(nPieces, read, [](size_t) { return true; });
      // The first piece that failed: every piece before it ended where the
      // next began, so it starts at a row.
      size_t k = 0;
      while (k < nPieces && aRead[k].bTaken && aRead[k].bHeld) ++k;
      if (k < nPieces && !aRead[k].bTaken) return false;
      bRead = k == nPieces;
      if (bRead) {
        size_t nFirst = 0;
        for (streamPiece& piece : rows.aPieces) {
          if (piece.nRows == 0) return false;
          piece.nFirstRow = nFirst;
          nFirst += piece.nRows;
        }
        // Rows other than the batch counts: reading in one go declines too.
        if (nFirst != nRows) return false;
      }
    }
  }
  if (!bRead) {
    // One walk on this thread finds where each piece starts.
    const size_t nPieces = nWanted;
    newPieces(nPieces);
    aRead.assign(nPieces, pieceRead{});
    std::vector<const uint8_t*> apStart(nPieces, stream.ab.data());
    for (size_t j = 0; j < nPieces; ++j) rows.aPieces[j].nFirstRow = nRows * j / nPieces;
    auto read = [&](size_t j) {
      const size_t nEnd = j + 1 < nPieces ? rows.aPieces[j + 1].nFirstRow : nRows;
      try {
        learnStreamPiece(stream, apStart[j], nullptr, nEnd - rows.aPieces[j].nFirstRow, n, bSendSIP, rows.bLengths,
                         rows.aPieces[j], aRead[j]);
      } catch (const std::bad_alloc&) {
        aRead[j].bTaken = false;  // declines, as reading in one go would
      }
    };
    streamReader in(stream);
    size_t r = 0;
    auto walkTo = [&](size_t j) {
      for (; r < rows.aPieces[j].nFirstRow; ++r) {
        for (;;) {
          const uint8_t uTag = in.tag();
          if (uTag == kTagTerminator) break;
          if (!skipValue(in, uTag, stream.bLittleEndian)) return false;
        }
      }
      apStart[j] = in.position();
      return true;
    };
    if (!runJobs(nPieces, read, walkTo)) return false;
    for (size_t j = 0; j < nPieces; ++j) {
      if (!aRead[j].bTaken) return false;
      // Each piece ends where the next begins: the walk and the pieces read
      // the same bytes the same way.
      if (j + 1 < nPieces && aRead[j].pEnd != apStart[j + 1]) return false;
    }
  }
  // The stream's final Z.
  {
    streamReader in(stream, aRead.back().pEnd);
    if (in.tag() != kTagTerminator) return false;
  }
  // Rows were counted from each piece's first.
  for (size_t j = 0; j < aRead.size(); ++j) {
    const size_t nFirst = rows.aPieces[j].nFirstRow;
    for (column& c : aRead[j].found.aColumns) {
      if (c.uType != 0) c.nFirst += nFirst;
    }
    for (auto& [nRow, nLength] : aRead[j].aLong) rows.aLong.emplace_back(nRow + nFirst, nLength);
  }
  apFirst.assign(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < aRead.size() && apFirst[i] == nullptr; ++j) apFirst[i] = aRead[j].apFirst[i];
  }
  for (size_t j = 1; j < aRead.size(); ++j) {
    if (!foldRange(aRead[0].found, aRead[j].found)) return false;
  }
  aColumns = std::move(aRead[0].found.aColumns);
  // NULLs before a column's first value are not counted, as in one go.
  anNulls = std::move(aRead[0].found.anNulls);
  return true;
}

}  // namespace

struct loadBatchComposer::learned {
  const BoundBatch* pBatch = nullptr;
  // A batch still in the host's bytes, and where its rows lie.
  std::optional<hostBindStream> stream;
  streamRows rows;
  size_t nRows = 0;
  std::vector<column> aColumns;
  std::vector<bindMetadata> aMetadata;
  uint64_t uRowBound = 0;
  size_t nIndicators = 0;
  bool bSendSIP = false;
};

loadBatchComposer::loadBatchComposer() = default;
loadBatchComposer::~loadBatchComposer() = default;

struct loadBatchComposer::reading {
  bool bSendSIP = false;
  bool bStream = false;
  bool bTaken = false;  // every value read is one this way takes
  std::vector<column> aColumns;
  std::vector<size_t> anNulls;
  // A batch in the host's bytes: each parameter's first present value, and
  // where the rows lie.
  std::vector<const uint8_t*> apFirst;
  streamRows rows;
};

void loadBatchComposer::readingDeleter::operator()(reading* p) const { delete p; }

bool loadBatchComposer::takes(const CorvantaRows& rows) { return takesOneGo(rows); }

bool loadBatchComposer::serves(const reading& r, size_t nSessions) {
  return !r.bStream || r.rows.bLengths == (nSessions > 1);
}

loadBatchComposer::readingPtr loadBatchComposer::read(const BoundBatch& batch, bool bSendSIP, size_t nThreads,
                                                      size_t nMinRowsPerThread, std::vector<plat::PageBuffer>* pSpare) {
  std::vector<plat::PageBuffer> aNone;
  readingPtr p;
  try {
    p.reset(new reading);
  } catch (const std::bad_alloc&) {
    return p;
  }
  p->bSendSIP = bSendSIP;
  p->bStream = batch.stream.has_value();
  try {
    p->bTaken = batch.stream ? learnStreamRows(*batch.stream, bSendSIP, nThreads, nMinRowsPerThread, p->aColumns,
                                               p->anNulls, p->apFirst, p->rows, pSpare ? *pSpare : aNone)
                             : learnValues(batch, bSendSIP, p->aColumns, p->anNulls, nThreads, nMinRowsPerThread);
  } catch (const std::bad_alloc&) {
    p->bTaken = false;  // declines, as reading in one go would
  }
  return p;
}

bool loadBatchComposer::learn(const CorvantaRows& rows, const BoundBatch& batch, size_t nThreads,
                              size_t nMinRowsPerThread, std::vector<plat::PageBuffer>* pSpare) {
  m_p.reset();
  if (!takesOneGo(rows)) return false;
  return learn(rows, batch, read(batch, rows.m_bSendSIP, nThreads, nMinRowsPerThread, pSpare));
}

void loadBatchComposer::giveBackMemory(std::vector<plat::PageBuffer>& aSpare) {
  if (!m_p) return;
  for (streamPiece& piece : m_p->rows.aPieces) {
    if (piece.abLengths.capacity() != 0) aSpare.push_back(std::move(piece.abLengths));
  }
  m_p.reset();
}

bool loadBatchComposer::learn(const CorvantaRows& rows, const BoundBatch& batch, readingPtr pReading) {
  m_p.reset();
  if (!pReading || !pReading->bTaken || pReading->bSendSIP != rows.m_bSendSIP || !takesOneGo(rows)) return false;
  try {
    auto p = std::make_unique<learned>();
    p->bSendSIP = rows.m_bSendSIP;
    const std::vector<size_t> anNulls = std::move(pReading->anNulls);
    const std::vector<const uint8_t*> apFirst = std::move(pReading->apFirst);
    p->aColumns = std::move(pReading->aColumns);
    if (batch.stream) {
      p->rows = std::move(pReading->rows);
      p->stream = batch.stream;
      p->nRows = batch.stream->nRows;
    } else {
      p->nRows = batch.aRows.size();
    }
    pReading.reset();
    const size_t n = p->aColumns.size();
    if (n + 1 > kMaxBoundValues) return false;  // no room for the row number
    auto fnFirst = [&](size_t i) {
      return p->stream ? hostValueAt(*p->stream, apFirst[i]) : batch.aRows[p->aColumns[i].nFirst][i];
    };
    uint64_t uBound = 0;
    if (!settleColumns(rows, p->nRows, p->aColumns, anNulls, fnFirst, p->aMetadata, uBound)) return false;
    // One more column, the row number: its indicator bit and its four bytes.
    p->nIndicators = n / 8 + 1;
    p->uRowBound = uBound - ((n - 1) / 8 + 1) + p->nIndicators + 4;
    if (p->uRowBound > kMaxRowBody) return false;
    p->pBatch = &batch;
    m_p = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing is taken: the general way says so in its own words, or fits.
    return false;
  }
}

const std::vector<bindMetadata>& loadBatchComposer::metadata() const { return m_p->aMetadata; }
size_t loadBatchComposer::rowCount() const { return m_p ? m_p->nRows : 0; }
size_t loadBatchComposer::width() const { return m_p ? m_p->aColumns.size() : 0; }
uint64_t loadBatchComposer::rowBound() const { return m_p ? m_p->uRowBound : 0; }

namespace {

// Batch row r's body at p (see loadBatchComposer::writeRow); its end.
[[gnu::always_inline]] inline uint8_t* writeLoadRow(const loadBatchComposer::learned& l, size_t r, uint32_t uRowNumber,
                                                    uint8_t* p, loadBatchComposer::rowCursor& cur) {
  // Mostly one byte: a call to memset costs more than the byte.
  if (l.nIndicators == 1) {
    *p = 0;
  } else {
    std::memset(p, 0, l.nIndicators);
  }
  uint8_t* q = nullptr;
  if (l.stream) {
    // Row after row, a session's rows start where the last ended.
    const uint8_t* pIn = cur.p != nullptr && cur.nRow == r ? cur.p : l.rows.start(*l.stream, r, cur);
    q = writeStreamRow(streamColumns(*l.stream, l.aColumns, l.nIndicators, l.uRowBound - 4), pIn, r, p);
    // The next row starts where this one ended.
    cur.nRow = r + 1;
    cur.p = pIn;
  } else {
    q = writeHostRow(l.pBatch->aRows[r], l.aColumns, r, p, l.nIndicators, l.bSendSIP, true);
  }
  plat::putU32(q, uRowNumber);
  return q + 4;
}

}  // namespace

uint8_t* loadBatchComposer::writeRow(size_t r, uint32_t uRowNumber, uint8_t* p, rowCursor& cur) const {
  return writeLoadRow(*m_p, r, uRowNumber, p, cur);
}

namespace {

// The parcel header of a row's body, nBody bytes, written behind room for
// nHeaderRoom bytes: the short one as a single store.
[[gnu::always_inline]] inline size_t placeParcel(uint8_t* pParcel, size_t nHeaderRoom, uint16_t uFlavor, size_t nBody) {
  if (nHeaderRoom == PARCEL_SHORT_HEADER_LENGTH) {
    plat::putU32(pParcel, uint32_t(uFlavor) << 16 | uint32_t(PARCEL_SHORT_HEADER_LENGTH + nBody));
    return PARCEL_SHORT_HEADER_LENGTH;
  }
  const size_t nHeader = parcelHeaderLength(nBody, false);
  if (nHeader != nHeaderRoom) std::memmove(pParcel + nHeader, pParcel + nHeaderRoom, nBody);
  writeParcelHeader(pParcel, uFlavor, nBody, false);
  return nHeader;
}

}  // namespace

size_t loadBatchComposer::layOutRows(const parcelRun& run, size_t jFrom, size_t jEnd, uint8_t* pStart,
                                     uint64_t uWanted, uint64_t uRoom, size_t& nUsedOut,
                                     size_t (&anEnds)[composedBatch::kEndsKept]) const {
  static_assert((composedBatch::kEndsKept & (composedBatch::kEndsKept - 1)) == 0);
  constexpr size_t kEndsMask = composedBatch::kEndsKept - 1;
  const learned& l = *m_p;
  const size_t nSlot = run.nHeaderRoom + size_t(l.uRowBound);
  const size_t nHeaderRoom = run.nHeaderRoom;
  const uint16_t uFlavor = run.uFlavor;
  size_t nUsed = 0;
  size_t nRows = 0;
  rowCursor cur;
  if (!l.stream) {
    for (size_t j = jFrom; j < jEnd && nUsed <= uRoom; ++j) {
      if (uWanted - nUsed < nSlot) break;
      const size_t r = run.nFirstRow + j * run.nStride;
      uint8_t* const pParcel = pStart + nUsed;
      uint8_t* const pBody = pParcel + nHeaderRoom;
      const size_t nBody = size_t(writeLoadRow(l, r, run.uFirstRowNumber + uint32_t(r), pBody, cur) - pBody);
      nUsed += placeParcel(pParcel, nHeaderRoom, uFlavor, nBody) + nBody;
      anEnds[nRows & kEndsMask] = nUsed;
      ++nRows;
    }
    nUsedOut = nUsed;
    return nRows;
  }
  // A batch in the host's bytes: the row loop with all it reads in locals,
  // each row found from the one before. A session that takes every n-th
  // row steps over the n - 1 between by their lengths while they lie in the
  // same piece, less than a mark apart.
  const hostBindStream& stream = *l.stream;
  const size_t nIndicators = l.nIndicators;
  const streamColumns cols(stream, l.aColumns, nIndicators, l.uRowBound - 4);  // the row number follows
  numbersParsedAgain numbers;  // made once: a value record is costly to clear
  const uint32_t uFirstRowNumber = run.uFirstRowNumber;
  const size_t nFirstRow = run.nFirstRow;
  const size_t nStride = run.nStride;
  const streamPiece* pPiece = nullptr;
  size_t nPieceFirst = 0;
  size_t nPieceEnd = 0;
  for (size_t j = jFrom; j < jEnd && nUsed <= uRoom; ++j) {
    if (uWanted - nUsed < nSlot) break;
    const size_t r = nFirstRow + j * nStride;
    const uint8_t* pIn = nullptr;
    if (cur.p != nullptr && cur.nRow == r) {
      pIn = cur.p;
    } else if (cur.p != nullptr && pPiece != nullptr && cur.nRow >= nPieceFirst && r < nPieceEnd &&
               r - cur.nRow < streamPiece::kRowsPerMark && l.rows.bLengths) {
      pIn = cur.p;
      for (size_t k = cur.nRow; k < r && pIn != nullptr; ++k) {
        const uint16_t u = pPiece->shortLength(k - nPieceFirst);
        pIn = u != streamPiece::kLongRow ? pIn + u : nullptr;
      }
    }
    if (pIn == nullptr) {
      pIn = l.rows.start(stream, r, cur);
      pPiece = &l.rows.aPieces[cur.nPiece];
      nPieceFirst = pPiece->nFirstRow;
      nPieceEnd = nPieceFirst + pPiece->nRows;
    }
    uint8_t* const pParcel = pStart + nUsed;
    uint8_t* const pBody = pParcel + nHeaderRoom;
    if (nIndicators == 1) {
      *pBody = 0;
    } else {
      std::memset(pBody, 0, nIndicators);
    }
    uint8_t* q = writeStreamRow(cols, pIn, r, pBody, numbers);
    plat::putU32(q, uFirstRowNumber + uint32_t(r));
    q += 4;
    cur.nRow = r + 1;
    cur.p = pIn;
    const size_t nBody = size_t(q - pBody);
    nUsed += placeParcel(pParcel, nHeaderRoom, uFlavor, nBody) + nBody;
    anEnds[nRows & kEndsMask] = nUsed;
    ++nRows;
  }
  nUsedOut = nUsed;
  return nRows;
}

}  // namespace corvantasql
