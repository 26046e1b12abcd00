/*
 * Carries values between the driver's variants and those of the generic SQL layer by visiting the
 * source variant and rebuilding its alternative on the other side. What the layer has no kind for
 * travels in a plat::SqlOpaque box and is recovered by asking the box for a concrete C++ type. A
 * batch box holds either decoded rows or a hostBindStream under the same type name, so code that
 * needs rows has to run a decode step first. toBoundValues joins these paths for the arguments of
 * a request.
 */
#include "corvantasql/value/sql_values.h"

#include "platform/format.h"

namespace corvantasql {

plat::SqlValue toSqlValue(HostValue v) {
  // v is the function's own copy, so the visitor may move out of it: a long text or byte string is
  // handed on without copying its contents.
  return std::visit(
      [](auto&& x) -> plat::SqlValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostTime>) {
          return plat::SqlTime{x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds};
        } else if constexpr (std::is_same_v<T, CorvantaValue>) {
          return plat::SqlOpaque::of(std::string(kCorvantaValueTypeName), std::move(x));
        } else {
          return plat::SqlValue(std::move(x));
        }
      },
      static_cast<HostValueVariant&&>(std::move(v)));
}

plat::Result<HostValue> fromSqlValue(plat::SqlValue v) {
  return std::visit(
      [](auto&& x) -> plat::Result<HostValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, plat::SqlTime>) {
          return {HostTime{x.nUnixSeconds, x.nNanoseconds, x.nZoneOffsetSeconds}, Error()};
        } else if constexpr (std::is_same_v<T, plat::SqlOpaque>) {
          // The box is asked by C++ type, not by name. A batch box fails this test too and ends in
          // the error below, so batches have to go through toBoundValues.
          if (auto p = x.template take<CorvantaValue>()) return {HostValue(std::move(*p)), Error()};
          return {HostValue(), plat::Errorf("a value of type %v has no host form", x.typeName())};
        } else {
          return {HostValue(std::move(x)), Error()};
        }
      },
      static_cast<plat::SqlValueVariant&&>(std::move(v)));
}

plat::SqlValue batchArgument(HostRows aRows) {
  return plat::SqlOpaque::of(std::string(kHostRowsTypeName), std::move(aRows));
}

const HostRows* batchRows(const plat::SqlValue& v) { return v.opaque<HostRows>(); }

plat::SqlValue batchArgument(const hostBindStream& stream) {
  return plat::SqlOpaque::of(std::string(kHostRowsTypeName), stream);
}

// A box that already holds HostRows gives a null stream pointer and counts as done, so calling
// this again on the same argument changes nothing.
plat::Error decodeBatchArgument(plat::SqlValue& v) {
  plat::SqlOpaque* p = std::get_if<plat::SqlOpaque>(&v);
  const hostBindStream* pStream = p ? p->get<hostBindStream>() : nullptr;
  if (pStream == nullptr) return Error();
  plat::Result<HostRows> rows = pStream->decode();
  if (rows.err) return rows.err;
  // pStream points into v, so v is overwritten only after decode has finished. When decoding
  // fails, v still holds the stream.
  v = batchArgument(std::move(rows.value));
  return Error();
}

plat::Error decodeBatch(BoundBatch& batch) {
  if (!batch.stream) return Error();
  plat::Result<HostRows> rows = batch.stream->decode();
  if (rows.err) return rows.err;
  batch.aRows = std::move(rows.value);
  // An empty stream marks the batch as decoded; a second call returns at the first test and keeps
  // aRows.
  batch.stream.reset();
  return Error();
}

namespace {

// The bound value boxed in an opaque value, if its type is one the request
// path binds.
std::optional<BoundValue> takeBound(plat::SqlOpaque& o) {
  if (auto v = o.take<CorvantaValue>()) return BoundValue(HostValue(std::move(*v)));
  if (auto v = o.take<HostRows>()) return BoundValue(BoundBatch{std::move(*v)});
  if (auto v = o.take<BoundBatch>()) return BoundValue(std::move(*v));
  // The rows stay empty here and the stream is set; toBoundValues decides whether it is decoded.
  if (auto v = o.take<hostBindStream>()) return BoundValue(BoundBatch{{}, *v});
  if (auto v = o.take<BoundRows>()) return BoundValue(std::move(*v));
  if (auto v = o.take<NullInt64>()) return BoundValue(*v);
  if (auto v = o.take<NullFloat64>()) return BoundValue(*v);
  if (auto v = o.take<NullString>()) return BoundValue(std::move(*v));
  if (auto v = o.take<RawBytes>()) return BoundValue(std::move(*v));
  return std::nullopt;
}

}  // namespace

// Arguments are consumed as the loop runs. After an error the earlier ones may already be moved
// from, so the caller can't retry with the same span.
plat::Result<std::vector<NamedValue>> toBoundValues(std::span<plat::NamedValue> args, bool bKeepStream) {
  std::vector<NamedValue> aValues;
  aValues.reserve(args.size());
  for (plat::NamedValue& a : args) {
    NamedValue nv;
    nv.sName = a.sName;
    nv.nOrdinal = a.nOrdinal;
    if (auto* pOpaque = std::get_if<plat::SqlOpaque>(&a.value)) {
      std::optional<BoundValue> v = takeBound(*pOpaque);
      if (!v) {
        return {{}, plat::Errorf("argument %v of type %v cannot be bound", a.nOrdinal, pOpaque->typeName())};
      }
      nv.value = std::move(*v);
      // A batch that arrived as rows has no stream, and decodeBatch returns at once for it.
      if (BoundBatch* pBatch = std::get_if<BoundBatch>(&nv.value); pBatch && !bKeepStream) {
        if (Error err = decodeBatch(*pBatch)) return {{}, err};
      }
    } else {
      auto [h, err] = fromSqlValue(std::move(a.value));
      if (err) return {{}, err};
      nv.value = std::move(h);
    }
    aValues.push_back(std::move(nv));
  }
  return {std::move(aValues), Error()};
}

plat::SqlScanType toSqlScanType(HostType t) {
  switch (t) {
    case HostType::ByteSlice: return {plat::SqlKind::Bytes, ""};
    case HostType::Float64: return {plat::SqlKind::Float64, ""};
    case HostType::Int8: return {plat::SqlKind::Int8, ""};
    case HostType::Int16: return {plat::SqlKind::Int16, ""};
    case HostType::Int32: return {plat::SqlKind::Int32, ""};
    case HostType::Int64: return {plat::SqlKind::Int64, ""};
    case HostType::String: return {plat::SqlKind::Text, ""};
    case HostType::CorvantaValue: return {plat::SqlKind::Opaque, std::string(kCorvantaValueTypeName)};
  }
  return {};
}

std::optional<HostType> hostTypeOf(const plat::SqlScanType& t) {
  switch (t.kind) {
    case plat::SqlKind::Bytes: return T_byteSlice;
    case plat::SqlKind::Float64: return T_float64;
    case plat::SqlKind::Int8: return T_int8;
    case plat::SqlKind::Int16: return T_int16;
    case plat::SqlKind::Int32: return T_int32;
    case plat::SqlKind::Int64: return T_int64;
    case plat::SqlKind::Text: return T_string;
    case plat::SqlKind::Opaque:
      // The opaque kind alone doesn't identify the type, so the name decides: an opaque scan type
      // named "rows" has no host type.
      if (t.sOpaqueName == kCorvantaValueTypeName) return T_CorvantaValue;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace corvantasql
