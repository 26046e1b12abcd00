// Writing records to the row stream from the response's bytes: one writer
// per column, each the element serializeRow writes for the value that the
// column's field makes (see value_stream_write.cpp), without the value.
//
// A row takes its room once: every element is at most its field's bytes
// plus the row's slack (rowStreamPlan::m_nRowSlack), so the common writers
// write at a cursor with no check of their own. Only the texts made in the
// scratch text (rare types) take room element by element.
#include "marvek/row_stream_sink.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corvantasql/result/row_fetch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/value_text.h"

namespace corvantasql {

namespace {

// The longest element a column's writer makes beyond its field's bytes:
// the tag and count (9), and a text made of the value (a decimal's sign,
// point and up to 19 digits, or its scale's zeros; 20 digits of a BIGINT;
// 10 characters of a date).
constexpr size_t kElementSlack = 9 + 24;

// Host-order stores of fixed-width counts and values, in the stream's byte
// order.
template <bool LE>
inline void store64(uint8_t* p, uint64_t u) {
  if constexpr (LE != (std::endian::native == std::endian::little)) u = __builtin_bswap64(u);
  std::memcpy(p, &u, 8);
}
template <bool LE>
inline void store32(uint8_t* p, uint32_t u) {
  if constexpr (LE != (std::endian::native == std::endian::little)) u = __builtin_bswap32(u);
  std::memcpy(p, &u, 4);
}

// Two decimal digits of every number below 100.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// The count of decimal digits of u (1 for 0).
inline size_t digitCount(uint64_t u) {
  const unsigned nBits = 64 - unsigned(__builtin_clzll(u | 1));
  const unsigned t = (nBits * 1233) >> 12;  // about log10(2^nBits)
  return size_t(t) + ((u | 1) >= kPowersOf10[t] ? 1 : 0);
}

// The digits of u, ending at pEnd.
inline void putDigits(char* pEnd, uint64_t u) {
  char* p = pEnd;
  while (u >= 100) {
    const size_t i = size_t(u % 100) * 2;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + i, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + u * 2, 2);
  } else {
    *--p = char('0' + u);
  }
}

// Exactly n digits of u (below 10^n), leading zeros included, ending at
// pEnd.
inline void putDigitsPadded(char* pEnd, uint64_t u, size_t n) {
  char* p = pEnd;
  for (; n >= 2; n -= 2) {
    const size_t i = size_t(u % 100) * 2;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + i, 2);
  }
  if (n == 1) *--p = char('0' + u % 10);
}

// The decimal text of a signed 64-bit value at p; its length.
inline size_t putInt64Text(char* p, int64_t n) {
  const bool bNegative = n < 0;
  const uint64_t u = bNegative ? 0 - uint64_t(n) : uint64_t(n);
  if (bNegative) *p++ = '-';
  const size_t nDigits = digitCount(u);
  putDigits(p + nDigits, u);
  return nDigits + (bNegative ? 1 : 0);
}

// Up to 8 bytes of a big-endian two's complement integer, sign-extended.
inline int64_t readTwos64(const uint8_t* pb, size_t nBytes) {
  switch (nBytes) {
    case 8: return int64_t(plat::getU64(pb));
    case 4: return int32_t(plat::getU32(pb));
    case 2: return int16_t(plat::getU16(pb));
    case 1: return int8_t(pb[0]);
    default: break;
  }
  uint64_t u = (pb[0] & 0x80) ? ~uint64_t(0) : 0;
  for (size_t i = 0; i < nBytes; ++i) u = (u << 8) | pb[i];
  return int64_t(u);
}

// A DECIMAL of up to 8 bytes (big-endian two's complement) with its scale,
// as the value layer writes it: "-" for a negative value, and a point
// before the last nScale digits; with as many digits as the scale or
// fewer, the point comes first and zeros fill up to the scale (".05").
// The text at p; its length.
inline size_t putDecimalText(char* p, const uint8_t* pb, size_t nBytes, size_t nScale) {
  const int64_t n = readTwos64(pb, nBytes);
  const bool bNegative = n < 0;
  const uint64_t u = bNegative ? 0 - uint64_t(n) : uint64_t(n);
  const size_t nDigits = digitCount(u);
  char* q = p;
  if (bNegative) *q++ = '-';
  if (nScale >= nDigits) {
    *q++ = '.';
    // The scale's zeros beyond 20 digits first (a scale the type never
    // has, but one the column may claim), then the digits padded.
    const size_t nPadded = std::min<size_t>(nScale, 20);
    std::memset(q, '0', nScale - nPadded);
    q += nScale;
    putDigitsPadded(q, u, nPadded);
  } else if (nScale > 0) {
    // Below 19 here: the fraction's digits padded, the point, the rest.
    const uint64_t uPower = kPowersOf10[nScale];
    const size_t nWhole = nDigits - nScale;
    putDigits(q + nWhole, u / uPower);
    q[nWhole] = '.';
    q += nDigits + 1;
    putDigitsPadded(q, u % uPower, nScale);
  } else {
    q += nDigits;
    putDigits(q, u);
  }
  return size_t(q - p);
}

// An integer date ((year - 1900) * 10000 + month * 100 + day) of the years
// 0 to 9999 as "YYYY-MM-DD" at p; false for any other year (the value
// layer's general form writes those).
inline bool putIntegerDate(char* p, const uint8_t* pb) {
  const int64_t d = int64_t(int32_t(plat::getU32(pb))) + 19000000;
  if (d < 0 || d > 99999999) return false;
  const uint32_t u = uint32_t(d);
  const uint32_t uYear = u / 10000;
  const uint32_t uMonthDay = u % 10000;
  std::memcpy(p, kDigitPairs + (uYear / 100) * 2, 2);
  std::memcpy(p + 2, kDigitPairs + (uYear % 100) * 2, 2);
  p[4] = '-';
  std::memcpy(p + 5, kDigitPairs + (uMonthDay / 100) * 2, 2);
  p[7] = '-';
  std::memcpy(p + 8, kDigitPairs + (uMonthDay % 100) * 2, 2);
  return true;
}

// n bytes from pb to p: short fields (most texts of a row) without a call.
inline void copyField(uint8_t* p, const uint8_t* pb, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, pb, 8);
    std::memcpy(&b, pb + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, pb, 4);
    std::memcpy(&b, pb + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n < 4) {
    // 1 to 3 bytes as first, middle and last (a loop here becomes a call).
    if (n != 0) {
      p[0] = pb[0];
      p[n / 2] = pb[n / 2];
      p[n - 1] = pb[n - 1];
    }
  } else {
    std::memcpy(p, pb, n);
  }
}

// The tag and count of a counted element at p.
template <bool LE>
inline void putCountHeader(uint8_t* p, uint8_t uTag, size_t n) {
  p[0] = uTag;
  store64<LE>(p + 1, uint64_t(n));
}

// The value's text form, made in the scratch text and appended with room
// of its own: the types without a writer of their own, and fields too
// short for their type.
template <bool LE>
void writeConverted(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  std::string& sText = s.scratch();
  sText.clear();
  appendFieldText(sText, w.uType, w.uScale, plat::ByteView(f.p, f.n));
  uint8_t* p = s.room(9 + sText.size());
  if (p == nullptr) return;
  putCountHeader<LE>(p, w.uTextTag, sText.size());
  if (!sText.empty()) std::memcpy(p + 9, sText.data(), sText.size());
  s.advance(9 + sText.size());
}

template <bool LE>
columnWriter writerFor(const columnMetadata& col, bool bTyped) {
  columnWriter w;
  w.uType = col.M_uCookedDataType;
  w.uColumnScale = col.M_uScale;
  w.uScale = fetchedValueTakesScale(w.uType, true) ? col.M_uScale : 0;
  w.uTextTag = bTyped ? textTagForType(w.uType) : kTagString;
  switch (hostBytesOf(w.uType)) {
    case HostBytes::Bytes: w.kind = columnWrite::bytes; return w;
    case HostBytes::Text: w.kind = columnWrite::text; return w;
    case HostBytes::Converted: break;
  }
  switch (w.uType) {
    case TYPE_FLOAT: w.kind = columnWrite::float8; break;
    case TYPE_INTEGER: w.kind = columnWrite::int4; break;
    case TYPE_SMALLINT: w.kind = columnWrite::int2; break;
    case TYPE_BYTEINT: w.kind = columnWrite::int1; break;
    case TYPE_BIGINT: w.kind = columnWrite::bigint; break;
    case TYPE_DECIMAL: w.kind = columnWrite::decimal; break;
    case TYPE_DATE_INTEGER: w.kind = columnWrite::date; break;
    default: w.kind = columnWrite::converted; break;
  }
  return w;
}

}  // namespace

rowStreamSink::rowStreamSink(HostBlock& out, rowStreamPlan& plan, bool bLittleEndian, DebugLineFn fnDebug)
    : m_out(out), m_plan(plan), m_bLittleEndian(bLittleEndian), m_fnDebug(fnDebug) {
  m_bWantsValues = fnDebug != nullptr;
}

std::string& rowStreamSink::threadScratch() {
  thread_local std::string t_s;
  return t_s;
}

bool rowStreamSink::planFits(const CorvantaRows& rows, bool bTyped) const {
  const std::vector<columnMetadata>& aColumns = rows.m_aColumnMetadata;
  const std::vector<columnWriter>& aWriters = m_plan.m_aWriters;
  if (aWriters.size() != aColumns.size() || m_plan.m_bTyped != bTyped || m_plan.m_bLittleEndian != m_bLittleEndian)
    return false;
  for (size_t i = 0; i < aWriters.size(); ++i) {
    if (aWriters[i].uType != aColumns[i].M_uCookedDataType || aWriters[i].uColumnScale != aColumns[i].M_uScale)
      return false;
  }
  return true;
}

void rowStreamSink::makePlan(const CorvantaRows& rows, bool bTyped) {
  std::vector<columnWriter>& aWriters = m_plan.m_aWriters;
  aWriters.clear();
  aWriters.reserve(rows.m_aColumnMetadata.size());
  size_t nSlack = 1;  // the terminator
  for (const columnMetadata& col : rows.m_aColumnMetadata) {
    aWriters.push_back(m_bLittleEndian ? writerFor<true>(col, bTyped) : writerFor<false>(col, bTyped));
    // A decimal's text may be as long as its scale, with its sign and point.
    nSlack += kElementSlack + (aWriters.back().kind == columnWrite::decimal ? aWriters.back().uScale : 0);
  }
  m_plan.m_bTyped = bTyped;
  m_plan.m_bLittleEndian = m_bLittleEndian;
  m_plan.m_nRowSlack = nSlack;
}

// A field of the common kinds written at p, which moves past it; false
// for a field that goes through the scratch text (rare types, and fields
// too short for their type).
template <bool LE>
inline bool writeCommon(uint8_t*& p, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) {
    *p++ = kTagNull;
    return true;
  }
  switch (w.kind) {
    case columnWrite::bytes:
    case columnWrite::text:
      putCountHeader<LE>(p, w.kind == columnWrite::bytes ? kTagBytes : w.uTextTag, f.n);
      copyField(p + 9, f.p, f.n);
      p += 9 + f.n;
      return true;
    case columnWrite::int4:
      if (f.n < 4) return false;
      p[0] = kTagInt;
      store32<LE>(p + 1, plat::getU32(f.p));
      p += 5;
      return true;
    case columnWrite::int2:
      if (f.n < 2) return false;
      p[0] = kTagInt;
      store32<LE>(p + 1, uint32_t(int32_t(int16_t(plat::getU16(f.p)))));
      p += 5;
      return true;
    case columnWrite::int1:
      if (f.n < 1) return false;
      p[0] = kTagInt;
      store32<LE>(p + 1, uint32_t(int32_t(int8_t(f.p[0]))));
      p += 5;
      return true;
    case columnWrite::bigint:
      if (f.n < 8) return false;
      if constexpr (LE) {
        // Its decimal text.
        const size_t nText = putInt64Text(reinterpret_cast<char*>(p + 9), int64_t(plat::getU64(f.p)));
        putCountHeader<LE>(p, kTagLong, nText);
        p += 9 + nText;
      } else {
        // The 8 bytes as the field holds them (big-endian).
        p[0] = kTagLong;
        std::memcpy(p + 1, f.p, 8);
        p += 9;
      }
      return true;
    case columnWrite::float8:
      if (f.n < 8) return false;
      p[0] = kTagDouble;
      store64<LE>(p + 1, plat::getU64(f.p));
      p += 9;
      return true;
    case columnWrite::decimal: {
      if (f.n < 1 || f.n > 8) return false;
      const size_t nText = putDecimalText(reinterpret_cast<char*>(p + 9), f.p, f.n, w.uScale);
      putCountHeader<LE>(p, w.uTextTag, nText);
      p += 9 + nText;
      return true;
    }
    case columnWrite::date:
      if (f.n < 4 || !putIntegerDate(reinterpret_cast<char*>(p + 9), f.p)) return false;
      putCountHeader<LE>(p, w.uTextTag, 10);
      p += 19;
      return true;
    case columnWrite::converted: return false;
  }
  return false;
}

template <bool LE>
void rowStreamSink::writeFields(std::span<const recordField> aFields, size_t n) {
  const columnWriter* pWriters = m_plan.m_aWriters.data();
  size_t nBytes = m_plan.m_nRowSlack;
  for (size_t i = 0; i < n; ++i) nBytes += aFields[i].n;
  uint8_t* pStart = room(nBytes);
  if (pStart == nullptr) return;
  uint8_t* p = pStart;
  for (size_t i = 0; i < n; ++i) {
    const columnWriter& w = pWriters[i];
    const recordField& f = aFields[i];
    if (writeCommon<LE>(p, w, f)) continue;
    // Through the scratch text, with room of its own; the row's room is
    // taken again after it.
    advance(size_t(p - pStart));
    writeConverted<LE>(*this, w, f);
    if (m_bOutOfMemory) return;
    pStart = p = room(nBytes);
    if (p == nullptr) return;
  }
  *p++ = kTagTerminator;
  advance(size_t(p - pStart));
}

template <bool LE>
bool rowStreamSink::writeBody(const std::vector<columnMetadata>& aColumns, plat::ByteView abBody) {
  // The walk is walkRecordFields' (result/record_walk.h), step for step,
  // written out here: as a handler of it this loop cost about a sixth more
  // instructions a fetched row. The rows take the usual way for every
  // record it would refuse.
  const size_t nColumns = aColumns.size();
  const size_t nPresenceBytes = (nColumns + 7) / 8;
  if (abBody.size() < nPresenceBytes) return false;
  // The fields lie within the body, so the body's size and the slack make
  // room for the whole row.
  const size_t nRoom = m_plan.m_nRowSlack + abBody.size();
  const size_t nStart = m_out.size();
  uint8_t* pStart = m_out.room(nRoom);
  if (pStart == nullptr) return false;
  uint8_t* p = pStart;
  const columnWriter* pWriters = m_plan.m_aWriters.data();
  const uint8_t* pPresence = abBody.data();
  const uint8_t* q = pPresence + nPresenceBytes;
  size_t nLeft = abBody.size() - nPresenceBytes;
  unsigned uBits = 0;  // the presence bits of the column and those after it in its byte, from bit 7
  size_t i = 0;
  for (; i < nColumns; ++i) {
    const columnMetadata& col = aColumns[i];
    const columnWriter& w = pWriters[i];
    const uint16_t uType = col.M_uCookedDataType;
    // Writers chosen for other columns: the plan is made again on the
    // usual way.
    if (uType != w.uType || col.M_uScale != w.uColumnScale) break;
    if (i % 8 == 0) uBits = pPresence[i / 8];
    const bool bPresent = (uBits & 0x80u) == 0;
    uBits <<= 1;
    const uint8_t uPrefix = uType < kRecordPrefixTypes ? kRecordFieldPrefixes[uType] : kNoRecordPrefix;
    uint64_t uLength = 0;
    if (uPrefix == 0) {
      uLength = col.M_uByteCount;
    } else if (uPrefix == 2) {
      if (nLeft < 2) break;
      uLength = plat::getU16(q);
    } else if (uPrefix == 1) {
      if (nLeft < 1) break;
      uLength = q[0];
    } else if (uPrefix == 8) {
      if (nLeft < 8) break;
      // A NULL large value skips only its length.
      uLength = bPresent ? plat::getU64(q) : 0;
    } else {
      break;
    }
    if (uLength > nLeft - uPrefix) break;
    const recordField f{q + uPrefix, size_t(uLength), bPresent};
    q += uPrefix + size_t(uLength);
    nLeft -= uPrefix + size_t(uLength);
    if (writeCommon<LE>(p, w, f)) continue;
    advance(size_t(p - pStart));
    writeConverted<LE>(*this, w, f);
    if (m_bOutOfMemory) return true;
    pStart = p = m_out.room(nRoom);
    if (p == nullptr) break;
  }
  if (i < nColumns) {
    // Not written: what this row put in the block goes.
    m_out.truncate(nStart);
    return false;
  }
  *p++ = kTagTerminator;
  advance(size_t(p - pStart));
  return true;
}

void rowStreamSink::writeRecord(const CorvantaRows& rows, std::span<const recordField> aFields, bool bTyped) {
  if (m_bOutOfMemory) return;
  if (!planFits(rows, bTyped)) makePlan(rows, bTyped);
  const size_t n = std::min(aFields.size(), m_plan.m_aWriters.size());
  if (m_bLittleEndian) {
    writeFields<true>(aFields, n);
  } else {
    writeFields<false>(aFields, n);
  }
}

bool rowStreamSink::writeRecordBody(const CorvantaRows& rows, plat::ByteView abBody, bool bTyped) {
  if (m_bOutOfMemory || m_plan.m_aWriters.size() != rows.m_aColumnMetadata.size() || m_plan.m_bTyped != bTyped ||
      m_plan.m_bLittleEndian != m_bLittleEndian) {
    return false;
  }
  return m_bLittleEndian ? writeBody<true>(rows.m_aColumnMetadata, abBody)
                         : writeBody<false>(rows.m_aColumnMetadata, abBody);
}

namespace {

// A block of rows written ahead by a sink of its own, in one byte order.
class streamAheadWriter final : public aheadRowWriter {
 public:
  streamAheadWriter(const rowStreamPlan& plan, bool bLittleEndian)
      : m_plan(plan), m_bLittleEndian(bLittleEndian), m_sink(m_block, m_plan, bLittleEndian, nullptr) {}

  std::unique_ptr<aheadRowWriter> clone() const override {
    return std::make_unique<streamAheadWriter>(m_plan, m_bLittleEndian);
  }
  recordSink& sink() override { return m_sink; }
  plat::ByteView bytes() const override { return m_block.view(); }
  void clear() override {
    m_block.clear();
    // A block of huge rows does not keep its memory for the next blocks.
    if (m_block.capacity() > kKeptBytes) std::free(m_block.release());
  }
  bool failed() const override { return m_sink.outOfMemory(); }
  plat::Error failure() const override {
    return failed() ? plat::Error::New(kOutOfMemoryText) : plat::Error();
  }
  bool littleEndian() const { return m_bLittleEndian; }

 private:
  static constexpr size_t kKeptBytes = size_t(8) << 20;
  rowStreamPlan m_plan;
  const bool m_bLittleEndian;
  HostBlock m_block;
  rowStreamSink m_sink;
};

// An 8-byte count or value in either byte order.
uint64_t load64(const uint8_t* p, bool bLittleEndian) {
  uint64_t u = 0;
  for (size_t i = 0; i < 8; ++i) u |= uint64_t(p[bLittleEndian ? i : 7 - i]) << (8 * i);
  return u;
}
void put64(uint8_t* p, uint64_t u, bool bLittleEndian) {
  if (bLittleEndian) {
    store64<true>(p, u);
  } else {
    store64<false>(p, u);
  }
}

// One row of the stream (its elements, then Z) in the other byte order,
// appended to out: counts and fixed-width numbers turned around, and a
// 64-bit integer moved between its 8 bytes and its counted decimal text.
// False for bytes that are not one whole row.
bool turnRowOrder(plat::ByteView ab, bool bFromLittleEndian, plat::Bytes& out) {
  const bool bToLittleEndian = !bFromLittleEndian;
  size_t i = 0;
  auto left = [&] { return ab.size() - i; };
  while (i < ab.size()) {
    const uint8_t uTag = ab[i++];
    const uint8_t* p = ab.data() + i;
    switch (uTag) {
      case kTagTerminator:
        out.push_back(uTag);
        return i == ab.size();
      case kTagNull:
      case kTagTrue:
      case kTagFalse:
        out.push_back(uTag);
        break;
      case kTagInt: {
        if (left() < 4) return false;
        out.push_back(uTag);
        for (size_t k = 0; k < 4; ++k) out.push_back(p[3 - k]);
        i += 4;
        break;
      }
      case kTagDouble: {
        if (left() < 8) return false;
        out.push_back(uTag);
        for (size_t k = 0; k < 8; ++k) out.push_back(p[7 - k]);
        i += 8;
        break;
      }
      case kTagLong:
        if (bFromLittleEndian) {
          // Counted decimal text to 8 bytes.
          if (left() < 8) return false;
          const uint64_t uCount = load64(p, true);
          if (uCount > left() - 8) return false;
          const char* pc = reinterpret_cast<const char*>(p + 8);
          int64_t n = 0;
          const std::from_chars_result r = std::from_chars(pc, pc + uCount, n);
          if (r.ec != std::errc() || r.ptr != pc + uCount) return false;
          uint8_t a[9] = {kTagLong};
          put64(a + 1, uint64_t(n), false);
          out.insert(out.end(), a, a + 9);
          i += 8 + size_t(uCount);
        } else {
          if (left() < 8) return false;
          char ac[24];
          const std::to_chars_result r = std::to_chars(ac, ac + sizeof ac, int64_t(load64(p, false)));
          uint8_t a[9] = {kTagLong};
          put64(a + 1, uint64_t(r.ptr - ac), true);
          out.insert(out.end(), a, a + 9);
          out.insert(out.end(), ac, r.ptr);
          i += 8;
        }
        break;
      case kTagBytes:
      case kTagString:
      case kTagNumber:
      case kTagDate:
      case kTagTime:
      case kTagTimeWithTimeZone:
      case kTagTimestamp:
      case kTagTimestampWithTimeZone: {
        if (left() < 8) return false;
        const uint64_t uCount = load64(p, bFromLittleEndian);
        if (uCount > left() - 8) return false;
        uint8_t a[9] = {uTag};
        put64(a + 1, uCount, bToLittleEndian);
        out.insert(out.end(), a, a + 9);
        out.insert(out.end(), p + 8, p + 8 + uCount);
        i += 8 + size_t(uCount);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<aheadRowWriter> rowStreamSink::makeAheadWriter() const {
  if (m_fnDebug != nullptr) return nullptr;
  return std::make_unique<streamAheadWriter>(m_plan, m_bLittleEndian);
}

bool rowStreamSink::writeAheadRow(const aheadRowWriter& writer, plat::ByteView abRow) {
  // The rows of a block come from one writer: its form is checked once.
  if (&writer != m_pCheckedWriter) {
    const auto* pWriter = dynamic_cast<const streamAheadWriter*>(&writer);
    if (pWriter == nullptr) return false;
    if (pWriter->littleEndian() != m_bLittleEndian) {
      // Rows written ahead for a fetch in the other byte order (a host
      // that mixes the one-row and the batch fetch on one rows handle).
      thread_local plat::Bytes t_ab;
      t_ab.clear();
      if (!turnRowOrder(abRow, pWriter->littleEndian(), t_ab)) return false;
      if (m_bOutOfMemory) return true;
      if (uint8_t* p = room(t_ab.size())) {
        std::memcpy(p, t_ab.data(), t_ab.size());
        advance(t_ab.size());
      }
      return true;
    }
    m_pCheckedWriter = &writer;
  }
  if (m_bOutOfMemory) return true;
  if (uint8_t* p = room(abRow.size())) {
    if (!abRow.empty()) std::memcpy(p, abRow.data(), abRow.size());
    advance(abRow.size());
  }
  return true;
}

void rowStreamSink::writeValues(std::span<const plat::SqlValue> aValues) {
  if (m_bOutOfMemory) return;
  thread_local plat::Bytes t_ab;
  plat::Bytes& ab = t_ab;
  ab.clear();
  serializeRow(ab, aValues.size(), aValues, m_fnDebug, m_bLittleEndian);
  if (uint8_t* p = room(ab.size())) {
    std::memcpy(p, ab.data(), ab.size());
    advance(ab.size());
  }
  if (ab.capacity() > (size_t(1) << 20)) plat::Bytes().swap(ab);
}

}  // namespace corvantasql
