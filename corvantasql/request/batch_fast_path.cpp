#include "corvantasql/request/batch_fast_path.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <variant>

#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/vocab.h"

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
bool settleColumn(const CorvantaRows& rows, const std::vector<HostValue>& first, size_t i, size_t nRows,
                  size_t nNulls, column& c, bindMetadata& m) {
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
    const CorvantaValue v = recordOf(first[i], classify(first[i], bSendSIP));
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

}  // namespace

bool composeCommonBatch(const CorvantaRows& rows, BoundBatch& batch, composedBatch& out) {
  const corvantaConnection& con = rows.con();
  // The general way writes log lines of its own, applies declared types,
  // and serves the other session kinds and the receive-only request.
  if (con.hasDebugLog() || con.hasTraceLog() || !rows.m_mapParameterDataTypes.empty() || rows.m_bReceiveOnly ||
      sessionKindOf(con.m_params.M_sPartition) != sessionKind::ordinary) {
    return false;
  }
  const size_t nRows = batch.aRows.size();
  if (nRows == 0) return false;
  const size_t n = batch.aRows[0].size();
  if (n == 0 || n > kMaxBoundValues) return false;
  const bool bSendSIP = rows.m_bSendSIP;

  // First pass: every value is one this way takes, and each parameter
  // keeps one type, one scale, and for a date or time text one length.
  std::vector<column> aColumns(n);
  std::vector<size_t> anNulls(n);
  for (size_t r = 0; r < nRows; ++r) {
    const std::vector<HostValue>& row = batch.aRows[r];
    if (row.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      const HostValue& h = row[i];
      column& c = aColumns[i];
      if (h.isNull()) {
        if (c.uType != 0) ++anNulls[i];
        continue;
      }
      const plainValue p = classify(h, bSendSIP);
      if (p.uType == 0) return false;
      const uint64_t uSize = p.ab.size();
      if (c.uType == 0) {
        c.uType = p.uType;
        c.nFirst = r;
        c.uByteCount = uSize;
        c.uScale = p.uScale;
        c.uMaxByteCount = uSize;
      } else if (p.uType != c.uType) {
        return false;
      }
      switch (p.uType) {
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
          if (uSize != c.uByteCount || p.uScale != c.uScale) return false;
          c.uMaxValue = uSize;
          break;
      }
    }
  }

  std::vector<bindMetadata> aMetadata(n);
  const uint64_t uIndicators = (n - 1) / 8 + 1;
  uint64_t uRowBound = uIndicators;
  for (size_t i = 0; i < n; ++i) {
    column& c = aColumns[i];
    const std::vector<HostValue>& first = batch.aRows[c.nFirst];
    if (!settleColumn(rows, first, i, nRows, anNulls[i], c, aMetadata[i])) return false;
    // Prefixes are 0, 1 or 2 bytes for every type taken.
    if (c.uPrefix > 2) return false;
    uRowBound += c.uMaxValue + c.uPrefix;
  }
  if (uRowBound > kMaxRowBody) return false;

  // Second pass: each row's body written once into the current block (a
  // new zeroed block when the longest row might not fit: null indicators
  // and NULL fillings are zeros), the host row released as soon as it is
  // written.
  try {
    out.aBodies.resize(nRows);
  } catch (const std::bad_alloc&) {
    out = composedBatch();
    return false;  // the general way says so in its own words, or fits
  }
  out.aMetadata = std::move(aMetadata);
  plat::Bytes* pBlock = nullptr;
  size_t nUsed = 0;
  for (size_t r = 0; r < nRows; ++r) {
    std::vector<HostValue>& row = batch.aRows[r];
    if (pBlock == nullptr || pBlock->size() - nUsed < uRowBound) {
      pBlock = &out.aBlocks.emplace_back(std::max(kBlockBytes, size_t(uRowBound)), uint8_t(0));
      nUsed = 0;
    }
    uint8_t* const pRow = pBlock->data() + nUsed;
    uint8_t* q = pRow + uIndicators;
    for (size_t i = 0; i < n; ++i) {
      const HostValue& h = row[i];
      const column& c = aColumns[i];
      if (h.isNull()) {
        pRow[i / 8] |= uint8_t(0x80u >> (i % 8));
        q += size_t(r < c.nFirst ? c.uLeadingFill : c.uNullFill);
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
    const size_t nBody = size_t(q - pRow);
    out.aBodies[r] = plat::ByteView(pRow, nBody);
    nUsed += nBody;
    std::vector<HostValue>().swap(row);
  }
  return true;
}

}  // namespace corvantasql
