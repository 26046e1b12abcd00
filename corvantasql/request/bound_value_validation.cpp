#include "corvantasql/request/bound_value_validation.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/typed_param_conversion.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Byte counts the metadata announces for parameters whose values wait in
// the deferred-LOB registry, and for JSON.
constexpr uint64_t kDeferredLobByteCount = 2097088000;
constexpr uint64_t kJsonByteCount = 16776192;

// The rows object as the lines of its request show it.
std::string rowsText(const CorvantaRows& rows) {
  return plat::Sprintf("%v rows=%p", rows.con(), static_cast<const void*>(&rows));
}

// "> enter <name> <rows>" now, "< leave <name> <rows>" on every way out.
class TraceScope {
 public:
  TraceScope(const CorvantaRows& rows, std::string_view sName)
      : m_rows(rows), m_sName(sName), m_bTrace(rows.con().hasTraceLog()) {
    if (m_bTrace) traceLog(plat::Logf("> enter %v %v", m_sName, rowsText(m_rows)));
  }
  ~TraceScope() {
    if (m_bTrace) traceLog(plat::Logf("< leave %v %v", m_sName, rowsText(m_rows)));
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const CorvantaRows& m_rows;
  std::string_view m_sName;
  bool m_bTrace;
};

const escParamDataTypeMetadata& declaredType(const CorvantaRows& rows, size_t iParam) {
  static const escParamDataTypeMetadata kNone;
  if (rows.m_mapParameterDataTypes.empty()) return kNone;
  auto it = rows.m_mapParameterDataTypes.find(int64_t(iParam) + 1);
  return it == rows.m_mapParameterDataTypes.end() ? kNone : it->second;
}

bool isIntervalType(uint16_t u) { return u >= TYPE_INTERVAL_YEAR && u <= TYPE_INTERVAL_SECOND; }

// Whether a value is too long to travel inline.
bool useDeferredLob(const CorvantaValue& v) {
  if (!v.Valid()) return false;
  switch (v.CookedDataType()) {
    case TYPE_VARCHAR:
    case TYPE_XML:
    case TYPE_JSON:
      return v.ByteCount() > kMaxInlineTextBytes;
    case TYPE_VARBYTE:
      return v.ByteCount() > kMaxInlineByteArrayBytes;
    default:
      return false;
  }
}

// The smallest DECIMAL width that holds n bytes.
uint64_t decimalWidthAtLeast(uint64_t n) {
  for (uint64_t w : {1, 2, 4, 8}) {
    if (n <= w) return w;
  }
  return 16;
}

// One validation run: the rows object, its session, and the tokens the run
// registers. It is also the request the typed-parameter conversion sees,
// so the dataset values it defers are recorded as well.
class Validation final : public TypedParamRequest {
 public:
  Validation(CorvantaRows& rows, deferredLobTokens& tokens) : m_rows(rows), m_con(rows.con()), m_tokens(tokens) {}

  const corvantaConnection& connection() const override { return m_con; }
  std::string traceText() const override { return rowsText(m_rows); }
  // The registry takes the bytes over: the host's buffers may be gone or
  // reused long before the database asks for them.
  int32_t registerDeferredLob(plat::Bytes aby) override {
    int32_t nToken = m_con.registerDeferredLob(std::move(aby));
    m_tokens.record(nToken);
    return nToken;
  }

  CorvantaValue defer(uint16_t uDeferredType, plat::Bytes aby) {
    return NewCorvantaValueLobDeferred(uDeferredType, registerDeferredLob(std::move(aby)));
  }
  CorvantaValue deferValue(const CorvantaValue& v, uint16_t uDeferredType) {
    return defer(uDeferredType, v.m_abyValue.toBytes());
  }

  bool debug() const { return m_con.hasDebugLog(); }

  CorvantaRows& m_rows;
  corvantaConnection& m_con;
  deferredLobTokens& m_tokens;
};

std::string_view kindName(const BoundValue& v) { return boundKindName(v); }
std::string_view kindName(const HostValue& v) { return hostKindName(v); }

template <typename V>
Error unexpectedHostType(const Validation& c, size_t iParam, const V& v) {
  return c.m_con.makeDriverError(Error(), "Parameter %v is unexpected host data type %v", iParam + 1, kindName(v));
}

Error tooManyValues(const Validation& c, size_t n) {
  return c.m_con.makeDriverError(Error(), "Too many bound parameter values: %v", n);
}

// A text value: deferred as a CLOB when too long, else a VARCHAR copy.
CorvantaValue textValue(Validation& c, std::string_view s) {
  if (s.size() > kMaxInlineTextBytes) return c.defer(TYPE_CLOB_DEFERRED, plat::toBytes(s));
  return NewCorvantaValueVarchar(s);
}

// A byte-array value: deferred as a BLOB when too long (the registry takes
// the host's vector over), else a VARBYTE.
CorvantaValue byteArrayValue(Validation& c, plat::Bytes& ab) {
  if (ab.size() > kMaxInlineByteArrayBytes) return c.defer(TYPE_BLOB_DEFERRED, std::move(ab));
  return NewCorvantaValueVarbyte(ab);
}

// A CorvantaValue bound as it is, or, without a statement-information
// parcel to describe them, a temporal value as its text in a VARCHAR.
Error corvantaValueValue(Validation& c, CorvantaValue& v, size_t iParam, CorvantaValue& out) {
  if (v.Err()) return c.m_con.makeDriverError(v.Err(), "Parameter %v is an invalid value", iParam + 1);
  uint16_t uCode = v.CookedDataType();
  if (!c.m_rows.m_bSendSIP && (uCode == TYPE_DATE_ANSI || isTimeTextType(uCode))) {
    if (!v.Valid()) {
      out = NewCorvantaNullVarchar();
    } else {
      // The text form of these types is their bytes: the VARCHAR shares them.
      CorvantaValue s;
      s.m_bPresent = true;
      s.m_uCookedDataType = TYPE_VARCHAR;
      s.m_abyValue = v.m_abyValue;
      out = std::move(s);
    }
  } else {
    out = std::move(v);
  }
  if (useDeferredLob(out)) out = c.deferValue(out, deferredLobDataType(out.CookedDataType()));
  return Error();
}

// Converts one host value of a row or a batch row and defers it when it is
// long. A null takes the type of pNullMetadata when given (a batch row
// after the first), else it is a VARCHAR NULL.
Error convertHostValue(Validation& c, HostValue& h, size_t iParam, const bindMetadata* pNullMetadata,
                       CorvantaValue& out) {
  if (h.isNull()) {
    if (pNullMetadata == nullptr) {
      out = NewCorvantaNullVarchar();
    } else {
      const bindMetadata& m = *pNullMetadata;
      out = newCorvantaBoundNull(m.m_uCookedDataType, m.m_uPrecision, m.m_uIntervalDigits, m.m_uScale,
                                 m.m_uByteCount);
    }
  } else if (const auto* p = std::get_if<int8_t>(&h)) {
    out = NewCorvantaValueByteint(*p);
  } else if (const auto* p = std::get_if<int16_t>(&h)) {
    out = NewCorvantaValueSmallint(*p);
  } else if (const auto* p = std::get_if<int32_t>(&h)) {
    out = NewCorvantaValueInteger(*p);
  } else if (const auto* p = std::get_if<int64_t>(&h)) {
    out = NewCorvantaValueBigint(*p);
  } else if (const auto* p = std::get_if<double>(&h)) {
    out = NewCorvantaValueFloat(*p);
  } else if (auto* p = std::get_if<plat::Bytes>(&h)) {
    out = byteArrayValue(c, *p);
  } else if (const auto* p = std::get_if<std::string>(&h)) {
    out = textValue(c, *p);
  } else if (auto* p = std::get_if<CorvantaValue>(&h)) {
    return corvantaValueValue(c, *p, iParam, out);
  } else {
    return unexpectedHostType(c, iParam, h);
  }
  return Error();
}

// The same for a value of one row, which may also be one of the generic
// layer's nullable records or raw bytes.
Error convertBoundValue(Validation& c, BoundValue& bv, size_t iParam, CorvantaValue& out) {
  if (HostValue* p = std::get_if<HostValue>(&bv)) return convertHostValue(c, *p, iParam, nullptr, out);
  if (const auto* p = std::get_if<NullInt64>(&bv)) {
    out = p->Valid ? NewCorvantaValueBigint(p->Int64) : NewCorvantaNullBigint();
  } else if (const auto* p = std::get_if<NullFloat64>(&bv)) {
    out = p->Valid ? NewCorvantaValueFloat(p->Float64) : NewCorvantaNullFloat();
  } else if (const auto* p = std::get_if<NullString>(&bv)) {
    out = p->Valid ? textValue(c, p->String) : NewCorvantaNullVarchar();
  } else if (auto* p = std::get_if<RawBytes>(&bv)) {
    out = byteArrayValue(c, p->ab);
  } else {
    return unexpectedHostType(c, iParam, bv);
  }
  return Error();
}

// The host value the typed-parameter conversion is given: the value
// itself, or what a nullable record or raw bytes stand for; nullptr for a
// batch or rows, which no declared type takes.
const HostValue* hostValueFor(const HostValue& h, HostValue&) { return &h; }
const HostValue* hostValueFor(const BoundValue& bv, HostValue& tmp) {
  if (const auto* p = std::get_if<HostValue>(&bv)) return p;
  if (const auto* p = std::get_if<NullInt64>(&bv)) {
    tmp = p->Valid ? HostValue(p->Int64) : HostValue();
  } else if (const auto* p = std::get_if<NullFloat64>(&bv)) {
    tmp = p->Valid ? HostValue(p->Float64) : HostValue();
  } else if (const auto* p = std::get_if<NullString>(&bv)) {
    tmp = p->Valid ? HostValue(p->String) : HostValue();
  } else if (const auto* p = std::get_if<RawBytes>(&bv)) {
    tmp = HostValue(p->ab);
  } else {
    return nullptr;
  }
  return &tmp;
}

// Replaces the host value of every parameter whose type the request
// declared by a CorvantaValue of that type.
template <typename Row, typename Get>
Error applyDeclaredTypes(Validation& c, Row& row, Get slot, std::vector<bindMetadata>& aMetadata) {
  for (const auto& [nParam, declared] : c.m_rows.m_mapParameterDataTypes) {
    if (nParam < 1 || uint64_t(nParam) > row.size()) {
      return c.m_con.makeDriverError(
          Error(), "Parameter number %v specified in the corvanta_parameter escape function exceeds the parameter count %v",
          nParam, row.size());
    }
    auto& value = slot(row[size_t(nParam - 1)]);
    HostValue tmp;
    const HostValue* pHost = hostValueFor(value, tmp);
    if (pHost == nullptr) return unexpectedHostType(c, size_t(nParam - 1), value);
    if (Error err = validateMappedValue(c, nParam, declared.m_uCookedDataType, *pHost)) return err;
    CorvantaValue v = convertMappedValue(c, declared, aMetadata[size_t(nParam - 1)].m_uServerDataType, *pHost);
    value = HostValue(std::move(v));
  }
  return Error();
}

// The converted value of a slot of converted rows: rows of named values,
// or bare rows of values.
CorvantaValue& slotValue(BoundRows& rows, size_t iRow, size_t iParam) {
  return *rows.aRows[iRow][iParam].value.corvantaValue();
}
CorvantaValue& slotValue(BoundBatch& rows, size_t iRow, size_t iParam) {
  return std::get<CorvantaValue>(rows.aRows[iRow][iParam]);
}

// Makes slot i of a converted row, at its end, and gives its value.
CorvantaValue& newSlot(std::vector<NamedValue>& out, size_t i) {
  NamedValue& slot = out.emplace_back();
  slot.nOrdinal = int64_t(i) + 1;
  return std::get<CorvantaValue>(slot.value.emplace<HostValue>(std::in_place_type<CorvantaValue>));
}
CorvantaValue& newSlot(std::vector<HostValue>& out, size_t) {
  return std::get<CorvantaValue>(out.emplace_back(std::in_place_type<CorvantaValue>));
}

// A value whose type differs from its parameter's metadata walks back over
// the parameter's earlier values, from the previous row to row 1: a NULL
// takes the new type; a present value whose deferred form the new type is
// is registered and deferred; any other present value stops the walk.
// True when the walk reached row 1.
template <typename Rows>
bool walkBack(Validation& c, Rows& rows, size_t iRow, size_t iParam, const CorvantaValue& v,
              std::string_view sOperation) {
  const uint16_t uNew = v.CookedDataType();
  for (size_t k = iRow; k-- > 0;) {
    CorvantaValue& prev = slotValue(rows, k, iParam);
    const uint16_t uOld = prev.CookedDataType();
    if (!prev.Valid()) {
      prev = newCorvantaBoundNull(uNew, 0, 0, v.Scale(), v.ByteCount());
      if (c.debug()) {
        debugLog(plat::Logf(
            "%v: Updating null value: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v "
            "new uScale %v",
            sOperation, k, iParam, uNew, uOld, prev.ByteCount(), prev.m_uScale));
      }
    } else if (isDeferredLobType(uNew) && !isDeferredLobType(uOld) && deferredLobDataType(uOld) == uNew) {
      prev = c.deferValue(prev, uNew);
      if (c.debug()) {
        debugLog(plat::Logf(
            "%v: Updating data type: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v "
            "new uScale %v",
            sOperation, k, iParam, uNew, uOld, prev.ByteCount(), prev.m_uScale));
      }
    } else {
      return false;
    }
  }
  return true;
}

void logFollow(const Validation& c, std::string_view sOperation, size_t iRow, size_t iParam, uint16_t uOld,
               const CorvantaValue& v) {
  if (!c.debug()) return;
  debugLog(plat::Logf(
      "%v: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
      sOperation, uOld, v.CookedDataType(), iRow, iParam, v.CookedDataType(), uOld, v.ByteCount()));
}

// The common values of a batch row after the first, folded into their
// parameter's metadata without the general check: a present value of a
// fixed-width type, or a VARCHAR short enough to travel inline, whose
// parameter already has its type. Every check of validateCorvantaValue
// holds for them by construction (a bindable type, a length within its
// prefix), and setBindMetadata would change nothing but a VARCHAR's byte
// count. False, with nothing changed, for every other value, which takes
// the general way; also whenever the session logs, since those calls write
// lines of their own.
bool foldKnownValue(const CorvantaValue& v, bindMetadata& m, const escParamDataTypeMetadata& declared) {
  const uint16_t uCode = v.CookedDataType();
  if (!v.Valid() || uCode != m.m_uCookedDataType) return false;
  switch (uCode) {
    case TYPE_INTEGER:
    case TYPE_SMALLINT:
    case TYPE_BIGINT:
    case TYPE_BYTEINT:
    case TYPE_FLOAT:
    case TYPE_DATE_INTEGER:
      return v.ByteCount() == m.m_uByteCount;
    case TYPE_VARCHAR: {
      const uint64_t uByteCount = v.ByteCount();
      if (uByteCount > kMaxInlineTextBytes) return false;
      m.m_uByteCount = std::max({m.m_uByteCount, uByteCount, declared.m_uByteCount});
      return true;
    }
    default:
      return false;
  }
}

// Whether values of this type may be shorter than their parameter's final
// byte count and are then padded or widened.
bool isPaddedType(uint16_t uCode) {
  return uCode == TYPE_CHAR || uCode == TYPE_BYTE || isTimeTextType(uCode) || uCode == TYPE_DECIMAL;
}

// Brings every value of a converted batch to its parameter's final
// metadata: CHAR, BYTE and the time and interval texts padded, DECIMALs
// rescaled and widened. Every value of a parameter has its metadata's type
// by now (a differing type was refused or turned its parameter's earlier
// values into its own), so only the parameters of those types are visited.
template <typename Rows>
Error finalPass(Validation& c, Rows& rows, std::vector<bindMetadata>& aMetadata) {
  const size_t nParams = aMetadata.size();
  std::vector<size_t> aiDecimal;
  for (size_t i = 0; i < nParams; ++i) {
    if (aMetadata[i].m_uCookedDataType == TYPE_DECIMAL) aiDecimal.push_back(i);
  }

  if (!aiDecimal.empty()) {
    // Raising a value's scale can make it longer than any value of the
    // batch was (a large integer part meeting another row's fraction). The
    // metadata then grows to the DECIMAL width that holds it, so every
    // value of the parameter has exactly the width the request announces.
    for (size_t r = 0; r < rows.aRows.size(); ++r) {
      for (size_t i : aiDecimal) {
        bindMetadata& m = aMetadata[i];
        CorvantaValue& v = slotValue(rows, r, i);
        if (!v.Valid() || v.CookedDataType() != TYPE_DECIMAL || v.Scale() >= m.m_uScale) continue;
        v.adjustDecimalScale(m.m_uPrecision, m.m_uScale);
        if (v.Err()) {
          return c.m_con.makeDriverError(v.Err(), "Batch row %v bound parameter %v is an invalid value", r + 1, i + 1);
        }
        if (v.ByteCount() > m.m_uByteCount) {
          m.m_uByteCount = decimalWidthAtLeast(v.ByteCount());
          m.m_uPrecision = std::max(m.m_uPrecision, decimalPrecisionFromByteCount(m.m_uByteCount));
        }
      }
    }
  }

  std::vector<size_t> aiPadded;
  for (size_t i = 0; i < nParams; ++i) {
    if (isPaddedType(aMetadata[i].m_uCookedDataType)) aiPadded.push_back(i);
  }
  if (aiPadded.empty()) return Error();
  for (size_t r = 0; r < rows.aRows.size(); ++r) {
    for (size_t i : aiPadded) {
      const bindMetadata& m = aMetadata[i];
      CorvantaValue& v = slotValue(rows, r, i);
      if (isPaddedType(v.CookedDataType()) && v.ByteCount() < m.m_uByteCount) {
        v = v.adjustByteLength(m.m_uByteCount, m.m_uPrecision);
      }
    }
  }
  return Error();
}

}  // namespace

void deferredLobTokens::removeAll(corvantaConnection& con) {
  for (int32_t nToken : m_anTokens) (void)con.unRegisterDeferredLob(nToken);
  m_anTokens.clear();
}

uint16_t deferredLobDataType(uint16_t u) {
  switch (u) {
    case TYPE_VARCHAR: return TYPE_CLOB_DEFERRED;
    case TYPE_VARBYTE: return TYPE_BLOB_DEFERRED;
    case TYPE_XML: return TYPE_XML_DEFERRED;
    case TYPE_JSON: return TYPE_JSON_DEFERRED;
    default: return u;
  }
}

bool isDeferredLobType(uint16_t u) {
  return u == TYPE_BLOB_DEFERRED || u == TYPE_CLOB_DEFERRED || u == TYPE_XML_DEFERRED || u == TYPE_JSON_DEFERRED;
}

uint8_t decimalPrecisionFromByteCount(uint64_t u) {
  switch (u) {
    case 1: return 2;
    case 2: return 4;
    case 4: return 9;
    case 8: return 18;
    case 16: return 38;
    default: return 0;
  }
}

plat::Result<std::vector<bindMetadata>> validateBindValues(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                           deferredLobTokens& tokens) {
  Validation c(rows, tokens);
  TraceScope trace(rows, "validateBindValues");
  plat::Result<std::vector<bindMetadata>> res;
  const size_t n = aValues.size();
  if (n > kMaxBoundValues) {
    res.err = tooManyValues(c, n);
    return res;
  }
  std::vector<bindMetadata> aMetadata(n);
  if (!rows.m_mapParameterDataTypes.empty()) {
    res.err = applyDeclaredTypes(c, aValues, [](NamedValue& nv) -> BoundValue& { return nv.value; }, aMetadata);
    if (res.err) return res;
  }
  for (size_t i = 0; i < n; ++i) {
    BoundValue& bv = aValues[i].value;
    if (c.debug()) debugLog(plat::Logf("validateBindValues: iParam=%v TypeOf=%v", i, boundKindName(bv)));
    CorvantaValue v;
    if ((res.err = convertBoundValue(c, bv, i, v))) return res;
    bv = HostValue(std::move(v));
    const CorvantaValue& stored = *bv.corvantaValue();
    if ((res.err = validateCorvantaValue(rows, stored, i))) return res;
    setBindMetadata(rows, stored, aMetadata[i], 0, i, declaredType(rows, i));
  }
  res.value = std::move(aMetadata);
  return res;
}

namespace {

// The batch walk, into rows of named values (BoundRows) or bare rows of
// values (BoundBatch).
template <typename Rows>
plat::Result<std::vector<bindMetadata>> validateBatchInto(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                          deferredLobTokens& tokens, size_t nSpareSlots) {
  static constexpr std::string_view kOperation = "validateBatchValues";
  Validation c(rows, tokens);
  TraceScope trace(rows, kOperation);
  plat::Result<std::vector<bindMetadata>> res;
  if (aValues.empty() || (aValues[0].value.is<BoundBatch>() && std::get<BoundBatch>(aValues[0].value).aRows.empty())) {
    res.err = c.m_con.makeDriverErrorCode(Error(), kErrorEmptyBatch, "Empty batch contains no rows");
    return res;
  }
  if (!aValues[0].value.is<BoundBatch>()) {
    res.err = unexpectedHostType(c, 0, aValues[0].value);
    return res;
  }

  BoundBatch batch = std::move(std::get<BoundBatch>(aValues[0].value));
  const size_t nRows = batch.aRows.size();
  const size_t n = batch.aRows[0].size();
  std::vector<bindMetadata> aMetadata(n);
  NamedValue& first = aValues[0];
  first.sName.clear();
  first.nOrdinal = 1;
  first.value = Rows{};
  Rows& converted = std::get<Rows>(first.value);
  converted.aRows.resize(nRows);
  if (n > kMaxBoundValues) {
    res.err = tooManyValues(c, n);
    return res;
  }

  const bool bDeclared = !rows.m_mapParameterDataTypes.empty();
  const bool bDebug = c.debug();
  const bool bLogged = bDebug || c.m_con.hasTraceLog();
  // Each parameter's declared type, looked up once for the whole batch.
  std::vector<const escParamDataTypeMetadata*> apDeclared(n);
  for (size_t i = 0; i < n; ++i) apDeclared[i] = &declaredType(rows, i);
  for (size_t r = 0; r < nRows; ++r) {
    std::vector<HostValue>& row = batch.aRows[r];
    if (row.size() != n) {
      res.err = c.m_con.makeDriverErrorCode(
          Error(), kErrorBatchParamCount, "Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v", n,
          r + 1, row.size());
      return res;
    }
    if (bDeclared) {
      res.err = applyDeclaredTypes(c, row, [](HostValue& h) -> HostValue& { return h; }, aMetadata);
      if (res.err) return res;
    }
    // Each slot is made once, in place, and the value is converted straight
    // into it.
    auto& out = converted.aRows[r];
    out.reserve(n + nSpareSlots);
    for (size_t i = 0; i < n; ++i) {
      bindMetadata& m = aMetadata[i];
      if (bDebug) debugLog(plat::Logf("validateBatchValues: iParam=%v TypeOf=%v", i, hostKindName(row[i])));
      CorvantaValue& v = newSlot(out, i);
      if (Error err = convertHostValue(c, row[i], i, r > 0 ? &m : nullptr, v)) {
        out.pop_back();
        res.err = std::move(err);
        return res;
      }
      if (r > 0) {
        // Once a parameter has been deferred, its later values follow.
        const uint16_t uCode = v.CookedDataType();
        if (uCode == TYPE_VARCHAR || uCode == TYPE_VARBYTE || uCode == TYPE_XML || uCode == TYPE_JSON) {
          const uint16_t uDeferred = deferredLobDataType(uCode);
          if (slotValue(converted, r - 1, i).CookedDataType() == uDeferred) {
            v = v.Valid() ? c.deferValue(v, uDeferred) : NewCorvantaNullLobDeferred(uDeferred);
            logFollow(c, kOperation, r, i, uCode, v);
          }
        }
        if (v.CookedDataType() != m.m_uCookedDataType) {
          if (!walkBack(c, converted, r, i, v, kOperation)) {
            const uint16_t uValue = v.CookedDataType();
            out.pop_back();
            res.err = c.m_con.makeDriverErrorCode(
                Error(), kErrorBatchParamType, "Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)",
                r + 1, i + 1, dataTypeInfo(uValue).sTypeName, uValue, dataTypeInfo(m.m_uCookedDataType).sTypeName,
                m.m_uCookedDataType);
            return res;
          }
          m = bindMetadata{};
        } else if (!bLogged && foldKnownValue(v, m, *apDeclared[i])) {
          continue;
        }
      }
      if (Error err = validateCorvantaValue(rows, v, i)) {
        res.err = std::move(err);
        return res;
      }
      setBindMetadata(rows, v, m, r, i, *apDeclared[i]);
    }
    // The host row is spent: its memory goes back now, while it is still in
    // the cache, and serves the rows converted next, so a large batch never
    // holds both forms of every row at once.
    std::vector<HostValue>().swap(row);
  }
  if ((res.err = finalPass(c, converted, aMetadata))) return res;
  res.value = std::move(aMetadata);
  return res;
}

}  // namespace

plat::Result<std::vector<bindMetadata>> validateBatchValues(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                            deferredLobTokens& tokens, size_t nSpareSlots) {
  return validateBatchInto<BoundRows>(rows, aValues, tokens, nSpareSlots);
}

plat::Result<std::vector<bindMetadata>> validateBatchValuesBare(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                                deferredLobTokens& tokens, size_t nSpareSlots) {
  return validateBatchInto<BoundBatch>(rows, aValues, tokens, nSpareSlots);
}

plat::Result<std::vector<bindMetadata>> validateImportedFileValues(CorvantaRows& rows,
                                                                   std::vector<NamedValue>& aValues,
                                                                   deferredLobTokens& tokens) {
  static constexpr std::string_view kOperation = "validateImportedFileValues";
  Validation c(rows, tokens);
  TraceScope trace(rows, kOperation);
  plat::Result<std::vector<bindMetadata>> res;
  // The importer never binds an empty chunk; one gives empty metadata.
  if (aValues.empty()) return res;
  if (!aValues[0].value.is<BoundRows>()) {
    res.err = unexpectedHostType(c, 0, aValues[0].value);
    return res;
  }
  BoundRows& chunk = std::get<BoundRows>(aValues[0].value);
  if (chunk.aRows.empty()) return res;
  const size_t n = chunk.aRows[0].size();
  std::vector<bindMetadata> aMetadata(n);
  if (n > kMaxBoundValues) {
    res.err = tooManyValues(c, n);
    return res;
  }

  for (size_t r = 0; r < chunk.aRows.size(); ++r) {
    std::vector<NamedValue>& row = chunk.aRows[r];
    if (row.size() != n) {  // the importer makes every row as long as the first
      res.err = c.m_con.makeDriverErrorCode(
          Error(), kErrorBatchParamCount, "Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v", n,
          r + 1, row.size());
      return res;
    }
    for (size_t i = 0; i < n; ++i) {
      CorvantaValue* pv = row[i].value.corvantaValue();
      if (pv == nullptr) {
        res.err = unexpectedHostType(c, i, row[i].value);
        return res;
      }
      CorvantaValue& v = *pv;
      bindMetadata& m = aMetadata[i];
      const uint16_t uCode = v.CookedDataType();
      if (v.Valid() && v.ByteCount() > kMaxInlineTextBytes) {
        v = c.deferValue(v, TYPE_CLOB_DEFERRED);
        if (c.debug()) {
          debugLog(plat::Logf(
              "validateImportedFileValues: Updating data type: row=%v col=%v new uCookedDataType=%v old "
              "uCookedDataType=%v",
              r, i, TYPE_CLOB_DEFERRED, TYPE_VARCHAR));
        }
      } else if (r > 0 && uCode != TYPE_CLOB_DEFERRED &&
                 slotValue(chunk, r - 1, i).CookedDataType() == TYPE_CLOB_DEFERRED) {
        v = v.Valid() ? c.deferValue(v, TYPE_CLOB_DEFERRED) : NewCorvantaNullLobDeferred(TYPE_CLOB_DEFERRED);
        logFollow(c, kOperation, r, i, uCode, v);
      }
      // A walk back stopped by an earlier value leaves the metadata alone.
      if (r > 0 && v.CookedDataType() != m.m_uCookedDataType && walkBack(c, chunk, r, i, v, kOperation)) {
        m = bindMetadata{};
      }
      setBindMetadata(rows, v, m, r, i, declaredType(rows, i));
      if (c.debug()) {
        debugLog(plat::Logf("validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v", r, i,
                               v.CookedDataType()));
      }
    }
  }
  res.value = std::move(aMetadata);
  return res;
}

Error validateCorvantaValue(const CorvantaRows& rows, const CorvantaValue& v, size_t iParam) {
  TraceScope trace(rows, "validateCorvantaValue");
  const corvantaConnection& con = rows.con();
  const uint16_t uCode = v.CookedDataType();
  const DataTypeInfo& info = dataTypeInfo(uCode);
  const uint64_t uByteCount = v.ByteCount();
  const size_t nParam = iParam + 1;
  if (!info.bBindable) {
    return con.makeDriverError(Error(), "Parameter %v has unsupported SQL data type %v %v", nParam, info.sTypeName,
                               uCode);
  }
  if ((info.uLengthPrefix == 1 && uByteCount > 255) || uByteCount > 65535) {
    return con.makeDriverError(Error(), "Parameter %v SQL data type %v %v length %v is too large", nParam,
                               info.sTypeName, uCode, uByteCount);
  }
  bool bValidLength = true;
  if (uCode == TYPE_DECIMAL) {
    bValidLength = decimalPrecisionFromByteCount(uByteCount) != 0;
  } else if (uCode == TYPE_NUMBER && uByteCount >= 20) {
    return con.makeDriverError(Error(), "Parameter %v SQL data type %v %v length %v is too large", nParam,
                               info.sTypeName, uCode, uByteCount);
  } else if (isTimeTextType(uCode)) {
    const TimeRanges tr = timeRanges(uCode);
    bValidLength = (uByteCount >= tr.uMin && uByteCount <= tr.uMax) ||
                   (tr.bFraction && uByteCount >= tr.uMinFraction && uByteCount <= tr.uMaxFraction);
  }
  if (!bValidLength) {
    return con.makeDriverError(Error(), "Parameter %v SQL data type %v %v invalid length %v", nParam, info.sTypeName,
                               uCode, uByteCount);
  }
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("validateCorvantaValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v", iParam,
                           uCode, info.sTypeName, uByteCount));
  }
  return Error();
}

void setBindMetadata(const CorvantaRows& rows, const CorvantaValue& v, bindMetadata& m, size_t iRow, size_t iParam,
                     const escParamDataTypeMetadata& declared) {
  const corvantaConnection& con = rows.con();
  const bool bTrace = con.hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter setBindMetadata %v %v %v", rowsText(rows), m, declared));
  const uint64_t uByteCount = v.ByteCount();
  if (m.m_uCookedDataType == 0) {
    m.m_uCookedDataType = v.CookedDataType();
    m.m_uNullableDataType = uint16_t(v.CookedDataType() | 1);
    m.m_uByteCount = uByteCount;
  }
  uint64_t uScale = 0;
  uint64_t uPrecision = 0;
  uint64_t uDigits = 0;
  uint64_t uCandidate = uByteCount;
  const uint16_t uCode = m.m_uCookedDataType;
  switch (uCode) {
    case TYPE_BLOB_DEFERRED:
    case TYPE_CLOB_DEFERRED:
    case TYPE_XML_DEFERRED:
      uCandidate = kDeferredLobByteCount;
      break;
    case TYPE_JSON:
    case TYPE_JSON_LOCATOR:
    case TYPE_JSON_DEFERRED:
      uCandidate = kJsonByteCount;
      break;
    case TYPE_VARCHAR:
    case TYPE_VARBYTE:
      uCandidate = std::max(uByteCount, declared.m_uByteCount);
      break;
    case TYPE_LONG_VARCHAR:
      uCandidate = std::max<uint64_t>(uByteCount, kMaxInlineTextBytes);
      break;
    case TYPE_LONG_VARBYTE:
      uCandidate = std::max<uint64_t>(uByteCount, kMaxInlineByteArrayBytes);
      break;
    case TYPE_DECIMAL:
      uPrecision = decimalPrecisionFromByteCount(uByteCount);
      uScale = v.Scale();
      break;
    case TYPE_NUMBER:
      uScale = 128;
      uPrecision = 128;
      uCandidate = 19;
      break;
    case TYPE_TIME:
    case TYPE_TIMESTAMP:
    case TYPE_TIME_WITH_TIME_ZONE:
    case TYPE_TIMESTAMP_WITH_TIME_ZONE:
    case TYPE_PERIOD_DATE:
    case TYPE_PERIOD_TIME:
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
      uScale = std::max(v.Scale(), declared.m_uScale);
      uPrecision = uint8_t(uByteCount);
      break;
    case TYPE_PERIOD_TIMESTAMP:
      uScale = std::max(v.Scale(), declared.m_uScale);
      uPrecision = 20;
      uCandidate = 20;
      break;
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      uScale = std::max(v.Scale(), declared.m_uScale);
      uPrecision = 24;
      uCandidate = 24;
      break;
    default:
      if (isIntervalType(uCode) && rows.m_bSendSIP) {
        const TimeRanges tr = timeRanges(uCode);
        const int64_t s = v.Scale();
        // The leading field's digits: the length beyond the shortest form
        // of the type. A value shorter than that form (which the length
        // check lets through only for fractions without leading digits)
        // counts as none rather than wrapping around.
        int64_t nDigits = s > 0 ? int64_t(uByteCount) - int64_t(tr.uMinFraction) - s + 2
                                : int64_t(uByteCount) - int64_t(tr.uMin) + 1;
        nDigits = std::clamp<int64_t>(nDigits, 0, 65535);
        uScale = std::max<uint64_t>(uint64_t(s), declared.m_uScale);
        uDigits = std::max<uint64_t>(uint64_t(nDigits), declared.m_uIntervalDigits);
      }
      break;
  }
  m.m_uScale = uint8_t(std::max<uint64_t>(m.m_uScale, uScale));
  m.m_uByteCount = std::max(m.m_uByteCount, uCandidate);
  m.m_uPrecision = uint8_t(std::max<uint64_t>(m.m_uPrecision, uPrecision));
  m.m_uIntervalDigits = uint16_t(std::max<uint64_t>(m.m_uIntervalDigits, uDigits));
  (void)iRow;
  (void)iParam;
  if (bTrace) traceLog(plat::Logf("< leave setBindMetadata %v %v", rowsText(rows), m));
}

}  // namespace corvantasql
