/*
 * Checks a bound host value against the SQL type declared for its parameter, then builds the value
 * in that type. validateMappedValue has to come first: it reports a wrong kind or range with the
 * parameter number, and the narrowing casts in the conversion rely on its range check.
 * convertMappedValue isn't given that number, so its failures travel inside the returned
 * CorvantaValue. Both steps sort type codes with the same predicates, so a type added to one of
 * them also needs a case in convert.
 */
#include "corvantasql/value/typed_param_conversion.h"

#include <limits>

#include "corvantasql/base/driver_context.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/base/log.h"
#include "corvantasql/value/value_text.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

// Kept apart from needsBytes because a locator must be given as bytes even where other types
// accept a null.
bool isLocator(uint16_t u) {
  return u == TYPE_BLOB_LOCATOR || u == TYPE_CLOB_LOCATOR || u == TYPE_XML_LOCATOR || u == TYPE_JSON_LOCATOR;
}

// Numeric types with a fraction or exponent are bound as text as well: a host float64 for FLOAT or
// an int64 for DECIMAL is refused. The default covers the time, timestamp and interval types.
bool needsText(uint16_t u) {
  switch (u) {
    case TYPE_VARCHAR:
    case TYPE_CHAR:
    case TYPE_LONG_VARCHAR:
    case TYPE_FLOAT:
    case TYPE_DECIMAL:
    case TYPE_DATASET_CSV:
    case TYPE_NUMBER:
    case TYPE_DATE_ANSI:
    case TYPE_DATE_INTEGER:
    case TYPE_PERIOD_DATE:
    case TYPE_PERIOD_TIME:
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
    case TYPE_PERIOD_TIMESTAMP:
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
    case TYPE_XML:
    case TYPE_JSON:
      return true;
    default:
      return isTimeTextType(u);
  }
}

bool needsInteger(uint16_t u) {
  return u == TYPE_INTEGER || u == TYPE_SMALLINT || u == TYPE_BIGINT || u == TYPE_BYTEINT;
}

bool needsBytes(uint16_t u) {
  return u == TYPE_DATASET_AVRO || u == TYPE_VARBYTE || u == TYPE_BYTE || u == TYPE_LONG_VARBYTE;
}

// The range of a declared integer type narrower than 64 bits.
bool integerRange(uint16_t u, int64_t& nMin, int64_t& nMax) {
  // BIGINT falls to the default because every int64_t fits it; nMin and nMax are then left
  // untouched.
  switch (u) {
    case TYPE_INTEGER:
      nMin = std::numeric_limits<int32_t>::min();
      nMax = std::numeric_limits<int32_t>::max();
      return true;
    case TYPE_SMALLINT:
      nMin = std::numeric_limits<int16_t>::min();
      nMax = std::numeric_limits<int16_t>::max();
      return true;
    case TYPE_BYTEINT:
      nMin = std::numeric_limits<int8_t>::min();
      nMax = std::numeric_limits<int8_t>::max();
      return true;
    default:
      return false;
  }
}

// The groups are tried in turn and the first match decides. A code in none of them passes here and
// is refused by the last case of convert.
Error checkKind(const driverContext& con, int64_t nParameter, uint16_t uCode, const HostValue& value) {
  std::string_view sTypeName = dataTypeInfo(uCode).sTypeName;
  std::string_view sKind = hostKindName(value);
  if (isLocator(uCode)) {
    // No isNull test here, unlike in the other branches: a null locator is an error.
    if (!value.is<plat::Bytes>()) {
      return con.makeDriverError(Error(), "Parameter %v, locator value must be a byte array not %v", nParameter, sKind);
    }
  } else if (needsText(uCode)) {
    if (!value.isNull() && !value.is<std::string>()) {
      return con.makeDriverError(Error(), "Parameter %v %v value must be string not %v", nParameter, sTypeName, sKind);
    }
  } else if (needsInteger(uCode)) {
    if (!value.isNull() && !value.is<int64_t>()) {
      return con.makeDriverError(Error(), "Parameter %v, %v value must be a 64-bit signed integer not %v", nParameter,
                                 sTypeName, sKind);
    }
    // Keeping only the low-order bytes would send a different number.
    int64_t nMin = 0;
    int64_t nMax = 0;
    if (!value.isNull() && integerRange(uCode, nMin, nMax)) {
      int64_t n = value.as<int64_t>();
      // 200 for a BYTEINT fails against -128 to 127; the int8_t cast in convert would have made it
      // -56.
      if (n < nMin || n > nMax) {
        return con.makeDriverError(Error(), "Parameter %v, %v value %v is out of range %v to %v", nParameter,
                                   sTypeName, n, nMin, nMax);
      }
    }
  } else if (needsBytes(uCode)) {
    if (!value.isNull() && !value.is<plat::Bytes>()) {
      return con.makeDriverError(Error(), "Parameter %v, %v value must be a byte array not %v", nParameter, sTypeName,
                                 sKind);
    }
  }
  return Error();
}

// The text has no parameter number because convert doesn't know it. This is reached when a value
// was not validated first, or when the code is one that convert has no case for.
CorvantaValue wrongKind(uint16_t uCode, const HostValue& value) {
  return newCorvantaValueError(formatError(Error(), "A %v value cannot be converted to data type %v",
                                           hostKindName(value), dataTypeInfo(uCode).sTypeName));
}

CorvantaValue tooLong(uint16_t uCode, uint64_t uByteCount) {
  return newCorvantaValueError(formatError(Error(), "Declared byte count %v of data type %v exceeds %v bytes",
                                           uByteCount, dataTypeInfo(uCode).sTypeName, kMaxBoundValueBytes));
}

CorvantaValue convert(TypedParamRequest& rows, const escParamDataTypeMetadata& d, uint16_t& uServerDataType,
                      const HostValue& value) {
  const uint16_t uCode = d.m_uCookedDataType;
  const bool bNull = value.isNull();
  // At most one of these three pointers is set, and none for a null. The cases below dereference
  // them without a test of their own, relying on the kind check before the switch and on bNull.
  const std::string* ps = std::get_if<std::string>(&value);
  const plat::Bytes* pab = std::get_if<plat::Bytes>(&value);
  const int64_t* pn = std::get_if<int64_t>(&value);

  // Every declared type takes a null; the rest by the kind it needs.
  if (isLocator(uCode)) {
    if (pab == nullptr) return wrongKind(uCode, value);
    switch (uCode) {
      case TYPE_BLOB_LOCATOR: return NewCorvantaValueBlobLocator(*pab);
      case TYPE_CLOB_LOCATOR: return NewCorvantaValueClobLocator(*pab);
      case TYPE_XML_LOCATOR: return NewCorvantaValueXmlLocator(*pab);
      // isLocator admits four codes, so only the JSON locator is left here.
      default: return NewCorvantaValueJsonLocator(*pab);
    }
  }
  if (!bNull && ((needsText(uCode) && ps == nullptr) || (needsBytes(uCode) && pab == nullptr) ||
                 (needsInteger(uCode) && pn == nullptr))) {
    return wrongKind(uCode, value);
  }

  switch (uCode) {
    // The declared length of a VARCHAR is not applied; the text keeps its own length, unlike CHAR
    // below.
    case TYPE_VARCHAR: return bNull ? NewCorvantaNullVarchar() : NewCorvantaValueVarchar(*ps);
    case TYPE_CHAR: {
      // Tested before the null case, so CHAR(65536) is refused for a null as well, while 65535
      // passes.
      if (d.m_uByteCount > kMaxBoundValueBytes) return tooLong(uCode, d.m_uByteCount);
      if (bNull) return NewCorvantaNullChar(d.m_uByteCount);
      CorvantaValue v = NewCorvantaValueChar(*ps);
      // A byte count of 0 means the declaration gave no length, and the text then keeps its own.
      return d.m_uByteCount > 0 ? v.adjustByteLength(d.m_uByteCount, 0) : v;
    }
    case TYPE_LONG_VARCHAR: return bNull ? NewCorvantaNullLongVarchar() : NewCorvantaValueLongVarchar(*ps);
    case TYPE_FLOAT: return bNull ? NewCorvantaNullFloat() : ParseCorvantaValueFloat(*ps);
    case TYPE_DECIMAL: {
      if (bNull) return newCorvantaBoundNull(TYPE_DECIMAL, d.m_uPrecision, 0, d.m_uScale, 0);
      CorvantaValue v = ParseCorvantaValueDecimal(*ps);
      // A failed parse returns at once with the parser's error, before its scale is compared or
      // adjusted.
      if (v.Err()) return v;
      // Only a smaller scale is raised to the declared one. For DECIMAL(18,2), a value parsed with
      // scale 1 is adjusted in place to scale 2, while one with scale 3 takes the other path,
      // where only the precision 18 is passed on.
      if (v.m_uScale < d.m_uScale) {
        v.adjustDecimalScale(d.m_uPrecision, d.m_uScale);
        return v;
      }
      return v.adjustByteLength(0, d.m_uPrecision);
    }
    case TYPE_INTEGER: return bNull ? NewCorvantaNullInteger() : NewCorvantaValueInteger(int32_t(*pn));
    // The cast is exact only because validateMappedValue has checked the range: 70000 would
    // silently become 4464 here. The INTEGER and BYTEINT casts depend on it in the same way.
    case TYPE_SMALLINT: return bNull ? NewCorvantaNullSmallint() : NewCorvantaValueSmallint(int16_t(*pn));
    case TYPE_BYTEINT: return bNull ? NewCorvantaNullByteint() : NewCorvantaValueByteint(int8_t(*pn));
    case TYPE_BIGINT: return bNull ? NewCorvantaNullBigint() : NewCorvantaValueBigint(*pn);
    case TYPE_DATASET_AVRO:
      // Set before the null test, so a null dataset parameter reports its server data type too;
      // the value itself only says deferred BLOB.
      uServerDataType = 513;
      if (bNull) return NewCorvantaNullLobDeferred(TYPE_BLOB_DEFERRED);
      // The store receives its own copy of the bytes and the value carries just the token. Each
      // conversion registers again, so a bound value should be converted once.
      return NewCorvantaValueLobDeferred(TYPE_BLOB_DEFERRED, rows.registerDeferredLob(*pab));
    case TYPE_DATASET_CSV:
      uServerDataType = 517;
      if (bNull) return NewCorvantaNullLobDeferred(TYPE_CLOB_DEFERRED);
      return NewCorvantaValueLobDeferred(TYPE_CLOB_DEFERRED, rows.registerDeferredLob(plat::toBytes(*ps)));
    case TYPE_NUMBER: return bNull ? NewCorvantaNullNumber() : ParseCorvantaValueNumber(*ps);
    case TYPE_VARBYTE: return bNull ? NewCorvantaNullVarbyte() : NewCorvantaValueVarbyte(*pab);
    case TYPE_LONG_VARBYTE: return bNull ? NewCorvantaNullLongVarbyte() : NewCorvantaValueLongVarbyte(*pab);
    case TYPE_BYTE: {
      if (d.m_uByteCount > kMaxBoundValueBytes) return tooLong(uCode, d.m_uByteCount);
      if (bNull) return NewCorvantaNullByte(d.m_uByteCount);
      CorvantaValue v = NewCorvantaValueByte(*pab);
      return d.m_uByteCount > 0 ? v.adjustByteLength(d.m_uByteCount, 0) : v;
    }
    case TYPE_DATE_ANSI: return bNull ? NewCorvantaNullDateANSI() : NewCorvantaValueDateANSI(*ps);
    case TYPE_DATE_INTEGER: return bNull ? NewCorvantaNullDateInteger() : ParseCorvantaValueDateInteger(*ps);
    case TYPE_TIME:
    case TYPE_TIMESTAMP:
    case TYPE_TIME_WITH_TIME_ZONE:
    case TYPE_TIMESTAMP_WITH_TIME_ZONE:
      // The declared scale goes into the null only. A text is passed on as its bytes without being
      // parsed here, so a malformed time is not noticed at this point.
      if (bNull) return newCorvantaBoundNull(uCode, 0, 0, d.m_uScale, 0);
      return newCorvantaValue(uCode, 0, plat::asBytes(*ps));
    case TYPE_PERIOD_DATE: return bNull ? NewCorvantaNullPeriodDate() : ParseCorvantaValuePeriodDate(*ps);
    case TYPE_PERIOD_TIME:
      // As with the time types, the declared scale serves the null alone; the parser gets nothing
      // but the text.
      return bNull ? NewCorvantaNullPeriodTime(d.m_uScale) : ParseCorvantaValuePeriodTime(*ps);
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
      return bNull ? NewCorvantaNullPeriodTimeWithTimeZone(d.m_uScale) : ParseCorvantaValuePeriodTimeWithTimeZone(*ps);
    case TYPE_PERIOD_TIMESTAMP:
      return bNull ? NewCorvantaNullPeriodTimestamp(d.m_uScale) : ParseCorvantaValuePeriodTimestamp(*ps);
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      return bNull ? NewCorvantaNullPeriodTimestampWithTimeZone(d.m_uScale)
                   : ParseCorvantaValuePeriodTimestampWithTimeZone(*ps);
    case TYPE_XML: return bNull ? NewCorvantaNullXml() : NewCorvantaValueXml(*ps);
    case TYPE_JSON: return bNull ? NewCorvantaNullJson() : NewCorvantaValueJson(*ps);
    default:
      if (isTimeTextType(uCode)) {  // the interval types
        // For INTERVAL DAY(4) TO SECOND(3) the null carries 4 digits and scale 3. A text is sent
        // as written, with neither number.
        if (bNull) return newCorvantaBoundNull(uCode, 0, d.m_uIntervalDigits, d.m_uScale, 0);
        return newCorvantaValue(uCode, 0, plat::asBytes(*ps));
      }
      // The escape function declares no other type.
      return wrongKind(uCode, value);
  }
}

}  // namespace

Error validateMappedValue(TypedParamRequest& rows, int64_t nParameter, uint16_t uDeclaredDataType,
                          const HostValue& value) {
  const driverContext& con = rows.connection();
  // The log test comes first so that traceText() is not built when tracing is off.
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter validateMappedValue %v", rows.traceText()));
  Error err = checkKind(con, nParameter, uDeclaredDataType, value);
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave validateMappedValue %v", rows.traceText()));
  return err;
}

// uServerDataType is written only for the two dataset types. For the others it keeps what the
// caller put there, so the caller has to initialise it.
CorvantaValue convertMappedValue(TypedParamRequest& rows, const escParamDataTypeMetadata& declared,
                                 uint16_t& uServerDataType, const HostValue& value) {
  const driverContext& con = rows.connection();
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter convertMappedValue %v %v", rows.traceText(), declared));
  CorvantaValue v = convert(rows, declared, uServerDataType, value);
  if (con.hasTraceLog()) {
    // Traces the type code of the result, not its contents.
    traceLog(plat::Logf("< leave convertMappedValue %v %v", rows.traceText(), v.CookedDataType()));
  }
  return v;
}

}  // namespace corvantasql
