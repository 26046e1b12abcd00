// Writing records to the row stream from the response's bytes: one writer
// per column, each the element serializeRow writes for the value that the
// column's field makes (see value_stream_write.cpp), without the value.
#include "marvek/row_stream_sink.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "corvantasql/result/row_fetch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/value_text.h"

namespace corvantasql {

namespace {

void putNull(rowStreamSink& s) {
  if (uint8_t* p = s.room(1)) {
    *p = kTagNull;
    s.advance(1);
  }
}

// The tag, the count and the bytes.
template <bool LE>
void putCounted(rowStreamSink& s, uint8_t uTag, const uint8_t* pb, size_t n) {
  uint8_t* p = s.room(9 + n);
  if (p == nullptr) return;
  p[0] = uTag;
  eightBytes(p + 1, n, LE);
  if (n != 0) std::memcpy(p + 9, pb, n);
  s.advance(9 + n);
}

// B: byte sequences and locators.
template <bool LE>
void writeBytes(rowStreamSink& s, const columnWriter&, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  putCounted<LE>(s, kTagBytes, f.p, f.n);
}

// The field's bytes as text: the character, date and time types.
template <bool LE>
void writeText(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  putCounted<LE>(s, w.uTextTag, f.p, f.n);
}

// The value's text form, made in the scratch text: decimals, numbers,
// integer dates, periods, intervals, and numbers too short for their type.
template <bool LE>
void writeConverted(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  std::string& sText = s.scratch();
  sText.clear();
  appendFieldText(sText, w.uType, w.uScale, plat::ByteView(f.p, f.n));
  putCounted<LE>(s, w.uTextTag, reinterpret_cast<const uint8_t*>(sText.data()), sText.size());
}

// I: BYTEINT, SMALLINT and INTEGER, widened with their sign.
template <bool LE, size_t W>
void writeInt(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  if (f.n < W) return writeConverted<LE>(s, w, f);
  int32_t n = 0;
  if constexpr (W == 4) n = int32_t(plat::getU32(f.p));
  else if constexpr (W == 2) n = int16_t(plat::getU16(f.p));
  else n = int8_t(f.p[0]);
  uint8_t* p = s.room(5);
  if (p == nullptr) return;
  p[0] = kTagInt;
  fourBytes(p + 1, uint32_t(n), LE);
  s.advance(5);
}

// L: BIGINT, its 8 bytes in the big-endian form (as the field holds them),
// its decimal text in the little-endian form.
template <bool LE>
void writeBigint(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  if (f.n < 8) return writeConverted<LE>(s, w, f);
  if constexpr (LE) {
    char ac[24];
    const auto r = std::to_chars(ac, ac + sizeof ac, int64_t(plat::getU64(f.p)));
    putCounted<true>(s, kTagLong, reinterpret_cast<const uint8_t*>(ac), size_t(r.ptr - ac));
  } else {
    uint8_t* p = s.room(9);
    if (p == nullptr) return;
    p[0] = kTagLong;
    std::memcpy(p + 1, f.p, 8);
    s.advance(9);
  }
}

// D: FLOAT, the IEEE pattern as the field holds it (big-endian) or reversed.
template <bool LE>
void writeFloat(rowStreamSink& s, const columnWriter& w, const recordField& f) {
  if (!f.bPresent) return putNull(s);
  if (f.n < 8) return writeConverted<LE>(s, w, f);
  uint8_t* p = s.room(9);
  if (p == nullptr) return;
  p[0] = kTagDouble;
  eightBytes(p + 1, plat::getU64(f.p), LE);
  s.advance(9);
}

template <bool LE>
columnWriter writerFor(const columnMetadata& col, bool bTyped) {
  columnWriter w;
  w.uType = col.M_uCookedDataType;
  w.uColumnScale = col.M_uScale;
  w.uScale = fetchedValueTakesScale(w.uType, true) ? col.M_uScale : 0;
  w.uTextTag = bTyped ? textTagForType(w.uType) : kTagString;
  switch (hostBytesOf(w.uType)) {
    case HostBytes::Bytes: w.fn = &writeBytes<LE>; return w;
    case HostBytes::Text: w.fn = &writeText<LE>; return w;
    case HostBytes::Converted: break;
  }
  switch (w.uType) {
    case TYPE_FLOAT: w.fn = &writeFloat<LE>; break;
    case TYPE_INTEGER: w.fn = &writeInt<LE, 4>; break;
    case TYPE_SMALLINT: w.fn = &writeInt<LE, 2>; break;
    case TYPE_BYTEINT: w.fn = &writeInt<LE, 1>; break;
    case TYPE_BIGINT: w.fn = &writeBigint<LE>; break;
    default: w.fn = &writeConverted<LE>; break;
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
  for (const columnMetadata& col : rows.m_aColumnMetadata)
    aWriters.push_back(m_bLittleEndian ? writerFor<true>(col, bTyped) : writerFor<false>(col, bTyped));
  m_plan.m_bTyped = bTyped;
  m_plan.m_bLittleEndian = m_bLittleEndian;
}

void rowStreamSink::writeRecord(const CorvantaRows& rows, std::span<const recordField> aFields, bool bTyped) {
  if (m_bOutOfMemory) return;
  if (!planFits(rows, bTyped)) makePlan(rows, bTyped);
  const columnWriter* pWriters = m_plan.m_aWriters.data();
  const size_t n = std::min(aFields.size(), m_plan.m_aWriters.size());
  for (size_t i = 0; i < n; ++i) pWriters[i].fn(*this, pWriters[i], aFields[i]);
  if (uint8_t* p = room(1)) {
    *p = kTagTerminator;
    advance(1);
  }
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
