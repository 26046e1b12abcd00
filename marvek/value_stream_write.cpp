// Writing elements and fetched rows of the tagged value stream. This is the
// fetch hot path: every writer appends straight into the caller's reusable
// buffer, and typed values are written from their own bytes, with no host
// value built in between.
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>

#include "corvantasql/value/value_text.h"
#include "marvek/value_stream.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Appends bytes made elsewhere: the buffer's capacity is checked once and
// nothing is zero-filled first only to be written over.
inline void append(plat::Bytes& ab, const uint8_t* p, size_t n) { ab.insert(ab.end(), p, p + n); }

// The names are spelled as in kSlotKindNames, so the DEBUG lines before and after a conversion can
// be compared. The return after the switch covers a value outside the listed kinds.
std::string_view hostFormKindName(HostFormKind k) {
  switch (k) {
    case HostFormKind::Null: return "null";
    case HostFormKind::Bytes: return "byte array";
    case HostFormKind::Float64: return "float64";
    case HostFormKind::Int8: return "int8";
    case HostFormKind::Int16: return "int16";
    case HostFormKind::Int32: return "int32";
    case HostFormKind::Int64: return "int64";
    case HostFormKind::Text: return "string";
  }
  return "unknown";
}

// The value of a host form, for DEBUG lines only.
std::string hostFormText(const HostForm& h) {
  switch (h.kind) {
    case HostFormKind::Null: return "<nil>";
    case HostFormKind::Bytes: return plat::Sprintf("%v", plat::Bytes(h.aby.begin(), h.aby.end()));
    case HostFormKind::Float64: return plat::Sprintf("%v", h.fFloat);
    case HostFormKind::Text: return std::string(plat::asText(h.aby));
    default: return plat::Sprintf("%v", h.nInteger);
  }
}

void writeHostForm(plat::Bytes& ab, const HostForm& h, uint8_t uTextTag, bool bLittleEndian) {
  switch (h.kind) {
    case HostFormKind::Null: serializeNull(ab); return;
    case HostFormKind::Bytes: serializeBytes(ab, h.aby, bLittleEndian); return;
    case HostFormKind::Float64: serializeDouble(ab, h.fFloat, bLittleEndian); return;
    case HostFormKind::Int8:
    case HostFormKind::Int16:
    case HostFormKind::Int32: serializeInt(ab, int32_t(h.nInteger), bLittleEndian); return;
    case HostFormKind::Int64: serializeLong(ab, h.nInteger, bLittleEndian); return;
    case HostFormKind::Text: serializeCharacterValue(ab, uTextTag, plat::asText(h.aby), bLittleEndian); return;
  }
}

}  // namespace

void serializeNull(plat::Bytes& ab) { ab.push_back(kTagNull); }
void serializeTerminator(plat::Bytes& ab) { ab.push_back(kTagTerminator); }
void serializeBool(plat::Bytes& ab, bool b) { ab.push_back(b ? kTagTrue : kTagFalse); }

// Tag and payload are put together on the stack and appended with one insert, so the buffer grows
// at most once. In big-endian form, 1 becomes I 00 00 00 01.
void serializeInt(plat::Bytes& ab, int32_t n, bool bLittleEndian) {
  uint8_t a[5] = {kTagInt};
  fourBytes(a + 1, uint32_t(n), bLittleEndian);
  append(ab, a, sizeof a);
}

void serializeDouble(plat::Bytes& ab, double f, bool bLittleEndian) {
  uint8_t a[9] = {kTagDouble};
  // The bit pattern is copied, not converted, so negative zero, infinities and NaN payloads arrive
  // unchanged.
  eightBytes(a + 1, std::bit_cast<uint64_t>(f), bLittleEndian);
  append(ab, a, sizeof a);
}

void serializeLong(plat::Bytes& ab, int64_t n, bool bLittleEndian) {
  if (bLittleEndian) {
    serializeLongAsStr(ab, n);
    return;
  }
  uint8_t a[9] = {kTagLong};
  // The little-endian case has already returned, so the byte order here is fixed.
  eightBytes(a + 1, uint64_t(n), false);
  append(ab, a, sizeof a);
}

void serializeLongAsStr(plat::Bytes& ab, int64_t n) {
  // The longest 64-bit text, -9223372036854775808, has 20 characters, so the conversion always
  // fits and its error code needs no check.
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  // The text form exists only in the little-endian stream, hence the fixed true. For -42 this
  // gives L, the count 3 in eight bytes with the 03 first, then the three characters: 12 bytes in
  // all.
  serializeCharacterValue(ab, kTagLong, std::string_view(ac, size_t(r.ptr - ac)), true);
}

void serializeBytes(plat::Bytes& ab, plat::ByteView aby, bool bLittleEndian) {
  uint8_t a[9] = {kTagBytes};
  // An empty sequence still gets its tag and a count of 0, nine bytes in all, which keeps it
  // distinct from a null's single N.
  eightBytes(a + 1, aby.size(), bLittleEndian);
  append(ab, a, sizeof a);
  append(ab, aby.data(), aby.size());
}

void serializeCharacterValue(plat::Bytes& ab, uint8_t uTag, std::string_view s, bool bLittleEndian) {
  uint8_t a[9] = {uTag};
  // The count is in bytes, not characters: a two-byte UTF-8 letter counts as 2. No terminating
  // zero is written, so a reader depends on the count alone.
  eightBytes(a + 1, s.size(), bLittleEndian);
  append(ab, a, sizeof a);
  append(ab, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void serializeString(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagString, s, bLittleEndian);
}
void serializeNumber(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagNumber, s, bLittleEndian);
}
void serializeDate(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagDate, s, bLittleEndian);
}
void serializeTime(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagTime, s, bLittleEndian);
}
void serializeTimeWithTimeZone(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagTimeWithTimeZone, s, bLittleEndian);
}
void serializeTimestamp(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagTimestamp, s, bLittleEndian);
}
void serializeTimestampWithTimeZone(plat::Bytes& ab, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(ab, kTagTimestampWithTimeZone, s, bLittleEndian);
}

// serializeSlots calls this for every typed value, but the tag reaches the stream only when the
// value's host form is a text.
uint8_t textTagForType(uint16_t uCookedDataType) {
  switch (uCookedDataType) {
    case TYPE_DECIMAL:
    case TYPE_NUMBER: return kTagNumber;
    case TYPE_DATE_ANSI:
    case TYPE_DATE_INTEGER: return kTagDate;
    case TYPE_TIME: return kTagTime;
    case TYPE_TIMESTAMP: return kTagTimestamp;
    case TYPE_TIME_WITH_TIME_ZONE: return kTagTimeWithTimeZone;
    case TYPE_TIMESTAMP_WITH_TIME_ZONE: return kTagTimestampWithTimeZone;
    default: return kTagString;
  }
}

namespace {

// The kind names of a slot's value in DEBUG lines: the alternatives of both
// value variants, in their common order, a typed value last.
constexpr std::string_view kSlotKindNames[] = {"null",   "bool",    "int8",   "int16",      "int32", "int64",
                                               "uint64", "float64", "string", "byte array", "time",  "CorvantaValue"};
// These checks compare only the number of names, not their order. A new or moved alternative in
// either variant also calls for a look at the index numbers tested in serializeSlots.
static_assert(std::size(kSlotKindNames) == std::variant_size_v<HostValueVariant>);
static_assert(std::size(kSlotKindNames) == std::variant_size_v<plat::SqlValueVariant>);

// The typed value a slot's last alternative holds, if any.
const CorvantaValue* typedValueOf(const CorvantaValue& v) { return &v; }
// Null when the opaque value holds some other type; serializeSlots then writes N for the slot.
// Otherwise the pointer refers into the slot itself and is good only as long as the slot is.
const CorvantaValue* typedValueOf(const plat::SqlOpaque& v) { return v.get<CorvantaValue>(); }

std::string_view slotKindName(const HostValue& v) { return kSlotKindNames[v.index()]; }
std::string_view slotKindName(const plat::SqlValue& v) {
  // An opaque value of another type is named by its own type, since the table would call every
  // value in the last slot CorvantaValue.
  if (const plat::SqlOpaque* p = v.getIf<plat::SqlOpaque>(); p && !p->get<CorvantaValue>()) return p->typeName();
  return kSlotKindNames[v.index()];
}
std::string slotText(const HostValue& v) { return plat::Sprintf("%v", v); }
std::string slotText(const plat::SqlValue& v) {
  if (const plat::SqlOpaque* p = v.getIf<plat::SqlOpaque>()) {
    if (const CorvantaValue* pTyped = p->get<CorvantaValue>()) return plat::Sprintf("%v", *pTyped);
  }
  return plat::Sprintf("%v", v);
}

// Writes one element per slot, then the Z. Each slot takes one of three ways: the visit writes a
// plain value at once; a typed value is only noted in pTyped and written from its host form; a
// kind the stream cannot carry is caught by its index and written as N. Both serializeRow
// overloads share this, differing only in the slot and variant types.
template <typename Slot, typename Variant>
void serializeSlots(plat::Bytes& ab, size_t nColumnCount, std::span<const Slot> values, DebugLineFn fnDebug,
                    bool bLittleEndian) {
  // Texts that a typed value makes (decimals, integer dates, periods) are
  // built here; the buffer keeps its capacity from row to row.
  thread_local std::string t_sScratch;
  std::string& sScratch = t_sScratch;  // one look-up of the thread's buffer a row, not one a value
  for (size_t i = 0; i < values.size(); ++i) {
    const Slot& v = values[i];
    // The kind and value texts are made only inside this test, so a null fnDebug costs no
    // formatting or memory on the fetch path.
    if (fnDebug)
      fnDebug(plat::Logf("rFetchRows column %v of %v type %v value %v\n", i + 1, nColumnCount, slotKindName(v),
                            slotText(v)),
              plat::SourceLocation::current());
    // Starts as null for each slot; a pointer left from the previous one would write that value a
    // second time.
    const CorvantaValue* pTyped = nullptr;
    // An alternative with no branch here writes nothing and leaves pTyped null, so the index test
    // further down must name exactly those alternatives. If the two disagree, a column gets two
    // elements or none, and every later column shifts for the reader.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            serializeNull(ab);
          } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                               std::is_same_v<T, int32_t>) {
            serializeInt(ab, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            serializeLong(ab, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, double>) {
            serializeDouble(ab, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::string>) {
            serializeString(ab, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, plat::Bytes>) {
            serializeBytes(ab, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, CorvantaValue> || std::is_same_v<T, plat::SqlOpaque>) {
            pTyped = typedValueOf(x);
          }
        },
        static_cast<const Variant&>(v));
    if (pTyped != nullptr) {
      // A text in h may lie in sScratch, which the next typed value reuses, so h has to be written
      // before the loop moves on.
      HostForm h = hostFormOf(*pTyped, sScratch);
      if (fnDebug)
        fnDebug(plat::Logf("rFetchRows column %v of %v changed to type %v value %v\n", i + 1, nColumnCount,
                              hostFormKindName(h.kind), hostFormText(h)),
                plat::SourceLocation::current());
      // The text tag comes from the typed value's own type, not from the column: a
      // TYPE_DATE_INTEGER value with a text host form goes out under U.
      writeHostForm(ab, h, textTagForType(pTyped->CookedDataType()), bLittleEndian);
      continue;
    }
    const size_t k = v.index();
    // The indexes follow kSlotKindNames: 1 is bool, 6 uint64, 10 time, and the last one the typed
    // or opaque slot. That last one gets this far only when typedValueOf returned null, which
    // happens for a plat::SqlOpaque of another type but not for a HostValue.
    const bool bUnknown = k == 1 || k == 6 || k == 10 || k == std::variant_size_v<Variant> - 1;
    if (bUnknown) {
      // bool, uint64, time and other opaque values: no host value that the
      // stream carries
      if (fnDebug)
        fnDebug(plat::Logf("rFetchRows column %v of %v serialize null for unknown type %v value %v\n", i + 1,
                              nColumnCount, slotKindName(v), slotText(v)),
                plat::SourceLocation::current());
      // The N keeps the place of the column, so the row still has one element per value.
      serializeNull(ab);
    }
  }
  // An empty span yields just this Z. The number of elements follows values.size(), not
  // nColumnCount.
  serializeTerminator(ab);
}

}  // namespace

void serializeRow(plat::Bytes& ab, size_t nColumnCount, std::span<const HostValue> values, DebugLineFn fnDebug,
                  bool bLittleEndian) {
  serializeSlots<HostValue, HostValueVariant>(ab, nColumnCount, values, fnDebug, bLittleEndian);
}

void serializeRow(plat::Bytes& ab, size_t nColumnCount, std::span<const plat::SqlValue> values,
                  DebugLineFn fnDebug, bool bLittleEndian) {
  serializeSlots<plat::SqlValue, plat::SqlValueVariant>(ab, nColumnCount, values, fnDebug, bLittleEndian);
}

// The caller must supply eight readable bytes. Eight bytes of FF read as -1, the request for all
// remaining rows.
int64_t readDesiredRowCount(const uint8_t* p) { return int64_t(plat::getU64(p)); }

}  // namespace corvantasql
