// CorvantaValue: one SQL value in the database's wire form, with its cooked
// data-type code. Every typed bound parameter and every fetched field is one;
// the request writer copies its bytes into data records unchanged.
//
// Wire forms by cooked code (integers big-endian two's complement):
//   480 FLOAT 8-byte IEEE 754; 484 DECIMAL the unscaled integer in W(p) bytes
//   (1, 2, 4, 8 or 16) with the scale in m_uScale; 496/500/600/756 INTEGER,
//   SMALLINT, BIGINT, BYTEINT in 4/2/8/1 bytes; 604 NUMBER no bytes for zero,
//   else a 2-byte signed scale and the shortest two's complement of the
//   unscaled integer; 752 DATE 4 bytes of (year-1900)*10000+month*100+day;
//   748 DATE and 760-824 time, timestamp and interval types as text; 832-848
//   PERIOD types as binary dates, times and timestamps (see value_text.h);
//   404/420/856/888 deferred large objects as a 4-byte token; character and
//   byte types, LOBs, locators and opaque types as their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvantasql/value/value_bytes.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

using plat::Error;

class HostValue;  // corvantasql/value/host_value.h

// Cooked data-type codes.
inline constexpr uint16_t TYPE_BLOB = 400;
inline constexpr uint16_t TYPE_BLOB_DEFERRED = 404;
inline constexpr uint16_t TYPE_BLOB_LOCATOR = 408;
inline constexpr uint16_t TYPE_BLOB_412 = 412;
inline constexpr uint16_t TYPE_CLOB = 416;
inline constexpr uint16_t TYPE_CLOB_DEFERRED = 420;
inline constexpr uint16_t TYPE_CLOB_LOCATOR = 424;
inline constexpr uint16_t TYPE_CLOB_428 = 428;
inline constexpr uint16_t TYPE_STRUCT = 440;
inline constexpr uint16_t TYPE_VARCHAR = 448;
inline constexpr uint16_t TYPE_CHAR = 452;
inline constexpr uint16_t TYPE_LONG_VARCHAR = 456;
inline constexpr uint16_t TYPE_VARGRAPHIC = 464;
inline constexpr uint16_t TYPE_GRAPHIC = 468;
inline constexpr uint16_t TYPE_LONG_VARGRAPHIC = 472;
inline constexpr uint16_t TYPE_FLOAT = 480;
inline constexpr uint16_t TYPE_DECIMAL = 484;
inline constexpr uint16_t TYPE_INTEGER = 496;
inline constexpr uint16_t TYPE_SMALLINT = 500;
inline constexpr uint16_t TYPE_ARRAY_504 = 504;
inline constexpr uint16_t TYPE_ARRAY_508 = 508;
inline constexpr uint16_t TYPE_DATASET_AVRO = 512;
inline constexpr uint16_t TYPE_DATASET_CSV = 516;
inline constexpr uint16_t TYPE_BIGINT = 600;
inline constexpr uint16_t TYPE_NUMBER = 604;
inline constexpr uint16_t TYPE_VARBYTE = 688;
inline constexpr uint16_t TYPE_BYTE = 692;
inline constexpr uint16_t TYPE_LONG_VARBYTE = 696;
inline constexpr uint16_t TYPE_DATE_ANSI = 748;
inline constexpr uint16_t TYPE_DATE_INTEGER = 752;
inline constexpr uint16_t TYPE_BYTEINT = 756;
inline constexpr uint16_t TYPE_TIME = 760;
inline constexpr uint16_t TYPE_TIMESTAMP = 764;
inline constexpr uint16_t TYPE_TIME_WITH_TIME_ZONE = 768;
inline constexpr uint16_t TYPE_TIMESTAMP_WITH_TIME_ZONE = 772;
inline constexpr uint16_t TYPE_INTERVAL_YEAR = 776;
inline constexpr uint16_t TYPE_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr uint16_t TYPE_INTERVAL_MONTH = 784;
inline constexpr uint16_t TYPE_INTERVAL_DAY = 788;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr uint16_t TYPE_INTERVAL_HOUR = 804;
inline constexpr uint16_t TYPE_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr uint16_t TYPE_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr uint16_t TYPE_INTERVAL_MINUTE = 816;
inline constexpr uint16_t TYPE_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr uint16_t TYPE_INTERVAL_SECOND = 824;
inline constexpr uint16_t TYPE_PERIOD_DATE = 832;
inline constexpr uint16_t TYPE_PERIOD_TIME = 836;
inline constexpr uint16_t TYPE_PERIOD_TIME_WITH_TIME_ZONE = 840;
inline constexpr uint16_t TYPE_PERIOD_TIMESTAMP = 844;
inline constexpr uint16_t TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr uint16_t TYPE_XML = 852;
inline constexpr uint16_t TYPE_XML_DEFERRED = 856;
inline constexpr uint16_t TYPE_XML_LOCATOR = 860;
inline constexpr uint16_t TYPE_JSON = 880;
inline constexpr uint16_t TYPE_JSON_LOCATOR = 884;
inline constexpr uint16_t TYPE_JSON_DEFERRED = 888;

// The cooked code of a raw type code: lowered by 500 when it is 900 or more,
// then the two flag bits (bit 0 is the nullable flag) cleared.
constexpr uint16_t cookedDataType(uint16_t uRawDataType) {
  if (uRawDataType >= 900) uRawDataType = uint16_t(uRawDataType - 500);
  return uint16_t(uRawDataType & ~uint16_t(3));
}

// The text-carrying time, timestamp and interval codes 760 to 824.
constexpr bool isTimeTextType(uint16_t uCode) { return uCode >= TYPE_TIME && uCode <= TYPE_INTERVAL_SECOND; }

class CorvantaValue {
 public:
  Error m_err;                    // why building the value failed, or none
  bool m_bPresent = false;        // false for a NULL and for a failed value
  uint16_t m_uCookedDataType = 0;
  uint8_t m_uScale = 0;           // read for DECIMAL, the time-bearing periods and NULL intervals with seconds
  uint64_t m_uByteCount = 0;      // a NULL's size in a data record; 0 for a present value
  ValueBytes m_abyValue;          // the wire form; empty for a NULL

  uint16_t CookedDataType() const { return m_uCookedDataType; }
  bool Valid() const { return m_bPresent; }
  const Error& Err() const { return m_err; }
  // The length of the bytes of a present value, the declared size of a NULL.
  uint64_t ByteCount() const { return m_bPresent ? m_abyValue.size() : m_uByteCount; }
  // Fractional digits: from the text length for TIME and TIMESTAMP types,
  // from the text after the point for present intervals with seconds,
  // m_uScale for DECIMAL, the time-bearing periods and NULL intervals with
  // seconds, 0 for every other type (a NUMBER's scale is in its bytes).
  uint8_t Scale() const;

  // The text form and the plain host form (value_text.cpp).
  std::string String() const;
  HostValue AsHostType() const;
  std::string DebugString() const;

  // A copy fitted to a declared byte count and precision: a NULL takes the
  // byte count; CHAR and the time and interval texts are cut to at most that
  // many bytes on a UTF-8 character boundary, then padded with blanks to
  // exactly that many; DECIMAL bytes are sign-extended to W(max(precision,
  // scale)); BYTE is padded with zero bytes (never shortened); every other
  // value is unchanged.
  CorvantaValue adjustByteLength(uint64_t uByteCount, uint64_t uPrecision) const;
  // Raises a DECIMAL's scale to uScale, multiplying the unscaled integer by
  // ten per added digit, and widens it to W(max(precision, scale)). A result
  // of more than 38 digits leaves the value as it was and sets m_err. A NULL,
  // and a value whose scale is already uScale or more, are left unchanged.
  void adjustDecimalScale(uint64_t uPrecision, uint64_t uScale);
};

// %v of a value is its text form.
void formatValue(std::string& out, const CorvantaValue& v, char verb);

// Present values.
CorvantaValue newCorvantaValue(uint16_t uCookedDataType, uint8_t uScale, plat::ByteView abyValue);
CorvantaValue newCorvantaValue(uint16_t uCookedDataType, uint8_t uScale, ValueBytes abyValue);
CorvantaValue NewCorvantaValueByteint(int8_t n);
CorvantaValue NewCorvantaValueSmallint(int16_t n);
CorvantaValue NewCorvantaValueInteger(int32_t n);
CorvantaValue NewCorvantaValueBigint(int64_t n);
CorvantaValue NewCorvantaValueFloat(double f);
CorvantaValue NewCorvantaValueDecimal(plat::ByteView abyTwos, uint8_t uScale);
CorvantaValue NewCorvantaValueNumber(plat::ByteView aby);
CorvantaValue NewCorvantaValueChar(std::string_view s);
CorvantaValue NewCorvantaValueVarchar(std::string_view s);
CorvantaValue NewCorvantaValueLongVarchar(std::string_view s);
CorvantaValue NewCorvantaValueByte(plat::ByteView aby);
CorvantaValue NewCorvantaValueVarbyte(plat::ByteView aby);
CorvantaValue NewCorvantaValueLongVarbyte(plat::ByteView aby);
CorvantaValue NewCorvantaValueXml(std::string_view s);
CorvantaValue NewCorvantaValueJson(std::string_view s);
CorvantaValue NewCorvantaValueBlobLocator(plat::ByteView aby);
CorvantaValue NewCorvantaValueClobLocator(plat::ByteView aby);
CorvantaValue NewCorvantaValueXmlLocator(plat::ByteView aby);
CorvantaValue NewCorvantaValueJsonLocator(plat::ByteView aby);
// uCookedDataType is one of 404, 420, 856, 888.
CorvantaValue NewCorvantaValueLobDeferred(uint16_t uCookedDataType, int32_t nToken);
CorvantaValue NewCorvantaValueDateANSI(std::string_view s);
CorvantaValue NewCorvantaValueDateInteger(plat::ByteView aby);
CorvantaValue NewCorvantaValueTime(std::string_view s);
CorvantaValue NewCorvantaValueTimeWithTimeZone(std::string_view s);
CorvantaValue NewCorvantaValueTimestamp(std::string_view s);
CorvantaValue NewCorvantaValueTimestampWithTimeZone(std::string_view s);
CorvantaValue NewCorvantaValuePeriodDate(plat::ByteView aby);
CorvantaValue NewCorvantaValuePeriodTime(plat::ByteView aby, uint8_t uScale);
CorvantaValue NewCorvantaValuePeriodTimeWithTimeZone(plat::ByteView aby, uint8_t uScale);
CorvantaValue NewCorvantaValuePeriodTimestamp(plat::ByteView aby, uint8_t uScale);
CorvantaValue NewCorvantaValuePeriodTimestampWithTimeZone(plat::ByteView aby, uint8_t uScale);

// The number of bytes a NULL of this type takes in a data record: the one
// rule for that size (fixed widths, W(precision) for DECIMAL, the text
// lengths of the time and interval types from digits and scale, the given
// byte count for every type without a rule of its own).
uint64_t nullByteCount(uint16_t uCookedDataType, uint8_t uPrecision, uint16_t uIntervalDigits, uint8_t uScale,
                       uint64_t uByteCount);

// A NULL of a type: not present, no bytes, the scale (0 for 760 to 772,
// whose byte count already says it) and the byte count of nullByteCount.
CorvantaValue newCorvantaBoundNull(uint16_t uCookedDataType, uint8_t uPrecision, uint16_t uIntervalDigits,
                                   uint8_t uScale, uint64_t uByteCount);
CorvantaValue NewCorvantaNullByteint();
CorvantaValue NewCorvantaNullSmallint();
CorvantaValue NewCorvantaNullInteger();
CorvantaValue NewCorvantaNullBigint();
CorvantaValue NewCorvantaNullFloat();
CorvantaValue NewCorvantaNullNumber();
CorvantaValue NewCorvantaNullDecimal(uint8_t uPrecision, uint8_t uScale);
CorvantaValue NewCorvantaNullChar(uint64_t uByteCount);
CorvantaValue NewCorvantaNullByte(uint64_t uByteCount);
CorvantaValue NewCorvantaNullVarchar();
CorvantaValue NewCorvantaNullLongVarchar();
CorvantaValue NewCorvantaNullVarbyte();
CorvantaValue NewCorvantaNullLongVarbyte();
CorvantaValue NewCorvantaNullXml();
CorvantaValue NewCorvantaNullJson();
CorvantaValue NewCorvantaNullLobDeferred(uint16_t uCookedDataType);
CorvantaValue NewCorvantaNullDateANSI();
CorvantaValue NewCorvantaNullDateInteger();
CorvantaValue NewCorvantaNullPeriodDate();
CorvantaValue NewCorvantaNullTime(uint8_t uScale);
CorvantaValue NewCorvantaNullTimeWithTimeZone(uint8_t uScale);
CorvantaValue NewCorvantaNullTimestamp(uint8_t uScale);
CorvantaValue NewCorvantaNullTimestampWithTimeZone(uint8_t uScale);
CorvantaValue NewCorvantaNullPeriodTime(uint8_t uScale);
CorvantaValue NewCorvantaNullPeriodTimeWithTimeZone(uint8_t uScale);
CorvantaValue NewCorvantaNullPeriodTimestamp(uint8_t uScale);
CorvantaValue NewCorvantaNullPeriodTimestampWithTimeZone(uint8_t uScale);

// A value whose building failed: not present, code 0, the error.
CorvantaValue newCorvantaValueError(Error err);

// Byte counts of the character forms of time, timestamp and interval types:
// least and greatest without a fraction, whether a fraction is allowed, and
// least and greatest with one (all 0 for other codes).
struct TimeRanges {
  uint64_t uMin = 0;
  uint64_t uMax = 0;
  bool bFraction = false;
  uint64_t uMinFraction = 0;
  uint64_t uMaxFraction = 0;
};
TimeRanges timeRanges(uint16_t uCookedDataType);

// The scale of a TIME, TIMESTAMP or WITH TIME ZONE text of n bytes: n minus
// the least length with a fraction, plus 1, once n reaches that length; 0
// below it and for every other code. No upper bound is applied.
uint64_t timeScale(uint16_t uCookedDataType, uint64_t n);

}  // namespace corvantasql
