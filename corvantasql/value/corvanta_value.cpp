/*
 * Builds CorvantaValue records, be they present, null or an error, and fits their bytes to the
 * length and scale a bound parameter needs. Constructors of present values end in present, those
 * of typed nulls in newCorvantaBoundNull, where nullByteCount works out the length that a null has
 * no bytes to show. For the time types the length also carries the scale: nullByteCount puts it
 * in, and timeScale, with the limits from timeRanges, gets it back for Scale. The two adjust
 * methods differ in effect: adjustByteLength returns a changed copy, adjustDecimalScale changes
 * the record itself.
 */
#include "corvantasql/value/corvanta_value.h"

#include <bit>
#include <cstring>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/value/value_decimal.h"

namespace corvantasql {

namespace {

// Takes the code, scale and bytes as given, with no check that they suit each other. m_uByteCount
// and m_err keep their defaults.
CorvantaValue present(uint16_t uCode, uint8_t uScale, ValueBytes ab) {
  CorvantaValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uCode;
  v.m_uScale = uScale;
  v.m_abyValue = std::move(ab);
  return v;
}

// Writes n with its most significant byte first, filling from the last byte back. The unsigned
// copy keeps the two's complement bits, so int16_t -2 becomes FF FE. Callers pass the size of T as
// nWidth; a greater width would not extend the sign.
template <typename T>
ValueBytes bigEndian(T n, size_t nWidth) {
  ValueBytes ab(nWidth, 0);
  uint8_t* p = ab.mutableData();
  auto u = static_cast<std::make_unsigned_t<T>>(n);
  for (size_t i = nWidth; i-- > 0;) {
    p[i] = uint8_t(u);
    if constexpr (sizeof(T) > 1) u = static_cast<decltype(u)>(u >> 8);
  }
  return ab;
}

// The longest leading part of whole characters that is at most n bytes.
std::string_view limitValueWidthUTF8(std::string_view s, uint64_t n) {
  if (s.size() <= n) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = decodeRune(s.substr(i)).len;  // an invalid byte counts as one character
    // A character that would cross the limit is left out whole: "abcé" has 5 bytes, and a limit of
    // 4 gives "abc".
    if (i + w > n) break;
    i += w;
  }
  return s.substr(0, i);
}

}  // namespace

// Finds the number of fractional digits where the type keeps it: in the byte count for the four
// time types, in the text for intervals with seconds, in m_uScale for decimals and the periods
// listed. Other types have scale 0.
uint8_t CorvantaValue::Scale() const {
  // Without the limit a count of 256 would wrap to 0.
  auto saturate = [](uint64_t u) { return uint8_t(u > 255 ? 255 : u); };
  switch (m_uCookedDataType) {
    case TYPE_TIME:
    case TYPE_TIMESTAMP:
    case TYPE_TIME_WITH_TIME_ZONE:
    case TYPE_TIMESTAMP_WITH_TIME_ZONE:
      // A TIME of 12 bytes, such as "12:34:56.789", gives 3.
      return saturate(timeScale(m_uCookedDataType, ByteCount()));
    case TYPE_INTERVAL_DAY_TO_SECOND:
    case TYPE_INTERVAL_HOUR_TO_SECOND:
    case TYPE_INTERVAL_MINUTE_TO_SECOND:
    case TYPE_INTERVAL_SECOND: {
      // A null has no text to search, so the stored scale answers.
      if (!m_bPresent) return m_uScale;
      std::string_view s = m_abyValue.text();
      size_t nPoint = s.find('.');
      // Counts what follows the point: "1 02:03:04.50" gives 2.
      return nPoint == std::string_view::npos ? 0 : saturate(s.size() - nPoint - 1);
    }
    case TYPE_DECIMAL:
    case TYPE_PERIOD_TIME:
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
    case TYPE_PERIOD_TIMESTAMP:
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      return m_uScale;
    default:
      return 0;
  }
}

// Prints the stored fields, not what Scale() and ByteCount() work out, so a time with a fraction
// can show scale 0 here.
std::string CorvantaValue::DebugString() const {
  return plat::Sprintf("CorvantaValue{type=%v present=%v scale=%v byteCount=%v value=%x err=%v}", m_uCookedDataType,
                       m_bPresent, m_uScale, m_uByteCount, m_abyValue.toBytes(), m_err);
}

// Returns a copy fitted to the parameter's common length. A null takes only the new count. CHAR
// and time texts are cut or padded with blanks to exactly uByteCount, a decimal gets the width its
// digits need, BYTE is padded with zero bytes but not cut, and other types come back unchanged.
CorvantaValue CorvantaValue::adjustByteLength(uint64_t uByteCount, uint64_t uPrecision) const {
  CorvantaValue v = *this;
  if (!m_bPresent) {
    v.m_uByteCount = uByteCount;
    return v;
  }
  uint16_t uCode = m_uCookedDataType;
  if (uCode == TYPE_CHAR || isTimeTextType(uCode)) {
    std::string_view s = limitValueWidthUTF8(m_abyValue.text(), uByteCount);
    // Both tests are needed: "abcdef" cut to 4 bytes has the wanted size, yet v still holds all 6
    // and must be given new bytes.
    if (s.size() == uByteCount && s.size() == m_abyValue.size()) return v;
    // Starting from blanks also fills the gap left when a character of several bytes did not fit
    // at the end.
    ValueBytes ab(size_t(uByteCount), ' ');
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(ab.mutableData(), s.data(), s.size());
    v.m_abyValue = std::move(ab);
  } else if (uCode == TYPE_DECIMAL) {
    // uByteCount plays no part here. The scale counts as a least precision, since every digit
    // after the point needs room.
    v.m_abyValue = adjustDecimalLength(m_abyValue, decimalWidth(std::max<uint64_t>(uPrecision, m_uScale)));
  } else if (uCode == TYPE_BYTE) {
    if (m_abyValue.size() < uByteCount) {
      ValueBytes ab(size_t(uByteCount), 0);
      if (!m_abyValue.empty()) std::memcpy(ab.mutableData(), m_abyValue.data(), m_abyValue.size());
      v.m_abyValue = std::move(ab);
    }
  }
  return v;
}

// Raises the scale without changing the number, by multiplying the unscaled integer by ten for
// each step: 1.5 is 15 at scale 1 and 1500 at scale 3. A null, or a scale already large enough, is
// left alone; the scale is not lowered. If the digits would exceed the limit, m_err is set and the
// bytes and scale stay as they were.
void CorvantaValue::adjustDecimalScale(uint64_t uPrecision, uint64_t uScale) {
  if (!m_bPresent) return;
  uint64_t uCurrent = Scale();
  if (uCurrent >= uScale) return;
  uint64_t uSteps = uScale - uCurrent;
  size_t nWidth = decimalWidth(std::max(uPrecision, uScale));
  auto tooLarge = [&] {
    m_err = formatError(Error(), "Desired scale %v is too large for decimal value %v", uScale, String());
  };
  // Up to 16 bytes fit a 128-bit integer; longer values take the slower path through GMP.
  if (m_abyValue.size() <= 16) {
    int128 n = readTwos128(m_abyValue);
    // Tested before multiplying, so that the loop cannot overflow: 38 decimal digits fit a signed
    // 128-bit integer. Zero stays zero at any scale and is exempt.
    if (n != 0 && decimalDigitCount(magnitude(n)) + uSteps > kMaxDecimalDigits) return tooLarge();
    for (uint64_t i = 0; i < uSteps && n != 0; ++i) n *= 10;
    m_abyValue = twosAtLeast(n, nWidth);
  } else {
    // More than 16 bytes need not mean a large number, as leading bytes may only repeat the sign.
    // So the digits are counted here too.
    mpz_class n = readTwosBig(m_abyValue);
    mpz_class m = abs(n);
    // Taken from the absolute value, so that a minus sign is not counted as a digit.
    size_t nDigits = m.get_str(10).size();
    if (sgn(n) != 0 && nDigits + uSteps > kMaxDecimalDigits) return tooLarge();
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(uSteps));
    n *= p;
    // At most 38 digits now: the 128-bit form holds it.
    plat::Bytes ab = shortestTwosBig(n);
    m_abyValue = twosAtLeast(readTwos128(ab), nWidth);
  }
  // Set last, so that the exits for a number too large keep the old scale together with the old
  // bytes.
  m_uScale = uint8_t(uScale);
}

void formatValue(std::string& out, const CorvantaValue& v, char verb) { out += v.String(); }

CorvantaValue newCorvantaValue(uint16_t uCookedDataType, uint8_t uScale, plat::ByteView abyValue) {
  return present(uCookedDataType, uScale, ValueBytes(abyValue));
}
CorvantaValue newCorvantaValue(uint16_t uCookedDataType, uint8_t uScale, ValueBytes abyValue) {
  return present(uCookedDataType, uScale, std::move(abyValue));
}

CorvantaValue NewCorvantaValueByteint(int8_t n) { return present(TYPE_BYTEINT, 0, bigEndian(n, 1)); }
CorvantaValue NewCorvantaValueSmallint(int16_t n) { return present(TYPE_SMALLINT, 0, bigEndian(n, 2)); }
CorvantaValue NewCorvantaValueInteger(int32_t n) { return present(TYPE_INTEGER, 0, bigEndian(n, 4)); }
CorvantaValue NewCorvantaValueBigint(int64_t n) { return present(TYPE_BIGINT, 0, bigEndian(n, 8)); }
// The bits of the double are sent, not its value converted to an integer: 1.0 becomes 3F F0 and
// six zero bytes.
CorvantaValue NewCorvantaValueFloat(double f) {
  return present(TYPE_FLOAT, 0, bigEndian(std::bit_cast<uint64_t>(f), 8));
}
// abyTwos is the unscaled integer in two's complement: 12.5 at scale 1 is passed as 125.
CorvantaValue NewCorvantaValueDecimal(plat::ByteView abyTwos, uint8_t uScale) {
  return present(TYPE_DECIMAL, uScale, ValueBytes(abyTwos));
}
CorvantaValue NewCorvantaValueNumber(plat::ByteView aby) { return present(TYPE_NUMBER, 0, ValueBytes(aby)); }
CorvantaValue NewCorvantaValueChar(std::string_view s) { return present(TYPE_CHAR, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueVarchar(std::string_view s) { return present(TYPE_VARCHAR, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueLongVarchar(std::string_view s) {
  return present(TYPE_LONG_VARCHAR, 0, ValueBytes(s));
}
CorvantaValue NewCorvantaValueByte(plat::ByteView aby) { return present(TYPE_BYTE, 0, ValueBytes(aby)); }
CorvantaValue NewCorvantaValueVarbyte(plat::ByteView aby) { return present(TYPE_VARBYTE, 0, ValueBytes(aby)); }
CorvantaValue NewCorvantaValueLongVarbyte(plat::ByteView aby) {
  return present(TYPE_LONG_VARBYTE, 0, ValueBytes(aby));
}
CorvantaValue NewCorvantaValueXml(std::string_view s) { return present(TYPE_XML, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueJson(std::string_view s) { return present(TYPE_JSON, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueBlobLocator(plat::ByteView aby) {
  return present(TYPE_BLOB_LOCATOR, 0, ValueBytes(aby));
}
CorvantaValue NewCorvantaValueClobLocator(plat::ByteView aby) {
  return present(TYPE_CLOB_LOCATOR, 0, ValueBytes(aby));
}
CorvantaValue NewCorvantaValueXmlLocator(plat::ByteView aby) { return present(TYPE_XML_LOCATOR, 0, ValueBytes(aby)); }
CorvantaValue NewCorvantaValueJsonLocator(plat::ByteView aby) {
  return present(TYPE_JSON_LOCATOR, 0, ValueBytes(aby));
}
// The value's bytes are the 4-byte token, not the object's content; nullByteCount gives the
// deferred types the same 4.
CorvantaValue NewCorvantaValueLobDeferred(uint16_t uCookedDataType, int32_t nToken) {
  return present(uCookedDataType, 0, bigEndian(nToken, 4));
}
CorvantaValue NewCorvantaValueDateANSI(std::string_view s) { return present(TYPE_DATE_ANSI, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueDateInteger(plat::ByteView aby) {
  return present(TYPE_DATE_INTEGER, 0, ValueBytes(aby));
}
// Scale 0 is stored for this and the next three types, because Scale() works theirs out from the
// text's length.
CorvantaValue NewCorvantaValueTime(std::string_view s) { return present(TYPE_TIME, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueTimeWithTimeZone(std::string_view s) {
  return present(TYPE_TIME_WITH_TIME_ZONE, 0, ValueBytes(s));
}
CorvantaValue NewCorvantaValueTimestamp(std::string_view s) { return present(TYPE_TIMESTAMP, 0, ValueBytes(s)); }
CorvantaValue NewCorvantaValueTimestampWithTimeZone(std::string_view s) {
  return present(TYPE_TIMESTAMP_WITH_TIME_ZONE, 0, ValueBytes(s));
}
CorvantaValue NewCorvantaValuePeriodDate(plat::ByteView aby) { return present(TYPE_PERIOD_DATE, 0, ValueBytes(aby)); }
// Scale() returns the stored scale for the period types with a time, so the caller has to supply
// it.
CorvantaValue NewCorvantaValuePeriodTime(plat::ByteView aby, uint8_t uScale) {
  return present(TYPE_PERIOD_TIME, uScale, ValueBytes(aby));
}
CorvantaValue NewCorvantaValuePeriodTimeWithTimeZone(plat::ByteView aby, uint8_t uScale) {
  return present(TYPE_PERIOD_TIME_WITH_TIME_ZONE, uScale, ValueBytes(aby));
}
CorvantaValue NewCorvantaValuePeriodTimestamp(plat::ByteView aby, uint8_t uScale) {
  return present(TYPE_PERIOD_TIMESTAMP, uScale, ValueBytes(aby));
}
CorvantaValue NewCorvantaValuePeriodTimestampWithTimeZone(plat::ByteView aby, uint8_t uScale) {
  return present(TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, uScale, ValueBytes(aby));
}

// The length a value of the type would have with the given precision, leading digits and scale.
// Each type uses only the arguments that affect its length and ignores the others.
uint64_t nullByteCount(uint16_t uCode, uint8_t uPrecision, uint16_t uDigits, uint8_t uScale, uint64_t uByteCount) {
  uint64_t d = uDigits;
  uint64_t s = uScale;
  switch (uCode) {
    case TYPE_BLOB_DEFERRED:
    case TYPE_CLOB_DEFERRED:
    case TYPE_XML_DEFERRED:
    case TYPE_JSON_DEFERRED:
    case TYPE_INTEGER:
    case TYPE_DATE_INTEGER:
      return 4;
    case TYPE_FLOAT:
    case TYPE_BIGINT:
    case TYPE_PERIOD_DATE:
      return 8;
    case TYPE_SMALLINT: return 2;
    case TYPE_BYTEINT: return 1;
    case TYPE_DECIMAL: return decimalWidth(uPrecision);
    case TYPE_DATE_ANSI: return 10;
    // "hh:mm:ss" takes 8; a fraction adds the point and its digits, so scale 6 gives 15.
    case TYPE_TIME: return s > 0 ? s + 9 : 8;
    case TYPE_TIMESTAMP: return s > 0 ? s + 20 : 19;
    // A zone such as "+01:00" adds 6 to the length without one: 8 becomes 14, and 19 becomes 25 in
    // the next case.
    case TYPE_TIME_WITH_TIME_ZONE: return s > 0 ? s + 15 : 14;
    case TYPE_TIMESTAMP_WITH_TIME_ZONE: return s > 0 ? s + 26 : 25;
    case TYPE_INTERVAL_YEAR:
    case TYPE_INTERVAL_MONTH:
    case TYPE_INTERVAL_DAY:
    case TYPE_INTERVAL_HOUR:
    case TYPE_INTERVAL_MINUTE:
      // The leading digits and one place for a sign: "-12" takes 3.
      return d + 1;
    case TYPE_INTERVAL_YEAR_TO_MONTH:
    case TYPE_INTERVAL_DAY_TO_HOUR:
    case TYPE_INTERVAL_HOUR_TO_MINUTE:
      // A second field adds a separator and two digits: "-12:30" takes 6.
      return d + 4;
    case TYPE_INTERVAL_DAY_TO_MINUTE: return d + 7;
    // With d = 2 and s = 3 the count is 16, the length of "-12 03:04:05.678".
    case TYPE_INTERVAL_DAY_TO_SECOND: return s > 0 ? d + s + 11 : d + 10;
    case TYPE_INTERVAL_HOUR_TO_SECOND: return s > 0 ? d + s + 8 : d + 7;
    case TYPE_INTERVAL_MINUTE_TO_SECOND: return s > 0 ? d + s + 5 : d + 4;
    case TYPE_INTERVAL_SECOND: return s > 0 ? d + s + 2 : d + 1;
    case TYPE_PERIOD_TIME: return 12;
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE: return 16;
    // The code does not settle the length here: CHAR and BYTE, for example, take the count the
    // caller gave.
    default: return uByteCount;
  }
}

// Makes a typed null: m_bPresent is not set and no bytes are stored, so the code, scale and byte
// count are all that describe it.
CorvantaValue newCorvantaBoundNull(uint16_t uCode, uint8_t uPrecision, uint16_t uDigits, uint8_t uScale,
                                   uint64_t uByteCount) {
  CorvantaValue v;
  v.m_uCookedDataType = uCode;
  // Scale() does not look at m_uScale for these four types, so their scale goes into the count
  // alone: a null TIME of scale 3 gets count 12, which timeScale turns back into 3.
  bool bScaleInCount = uCode == TYPE_TIME || uCode == TYPE_TIMESTAMP || uCode == TYPE_TIME_WITH_TIME_ZONE ||
                       uCode == TYPE_TIMESTAMP_WITH_TIME_ZONE;
  v.m_uScale = bScaleInCount ? 0 : uScale;
  v.m_uByteCount = nullByteCount(uCode, uPrecision, uDigits, uScale, uByteCount);
  return v;
}

// For a type of fixed width the zeros do not matter, as nullByteCount answers from the code alone.
CorvantaValue NewCorvantaNullByteint() { return newCorvantaBoundNull(TYPE_BYTEINT, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullSmallint() { return newCorvantaBoundNull(TYPE_SMALLINT, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullInteger() { return newCorvantaBoundNull(TYPE_INTEGER, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullBigint() { return newCorvantaBoundNull(TYPE_BIGINT, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullFloat() { return newCorvantaBoundNull(TYPE_FLOAT, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullNumber() { return newCorvantaBoundNull(TYPE_NUMBER, 0, 0, 0, 0); }
// The precision settles only the width; it is not stored in the record, while the scale is.
CorvantaValue NewCorvantaNullDecimal(uint8_t uPrecision, uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_DECIMAL, uPrecision, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullChar(uint64_t uByteCount) { return newCorvantaBoundNull(TYPE_CHAR, 0, 0, 0, uByteCount); }
CorvantaValue NewCorvantaNullByte(uint64_t uByteCount) { return newCorvantaBoundNull(TYPE_BYTE, 0, 0, 0, uByteCount); }
// The variable-length nulls start with count 0; adjustByteLength can put another in its place.
CorvantaValue NewCorvantaNullVarchar() { return newCorvantaBoundNull(TYPE_VARCHAR, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullLongVarchar() { return newCorvantaBoundNull(TYPE_LONG_VARCHAR, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullVarbyte() { return newCorvantaBoundNull(TYPE_VARBYTE, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullLongVarbyte() { return newCorvantaBoundNull(TYPE_LONG_VARBYTE, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullXml() { return newCorvantaBoundNull(TYPE_XML, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullJson() { return newCorvantaBoundNull(TYPE_JSON, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullLobDeferred(uint16_t uCookedDataType) {
  return newCorvantaBoundNull(uCookedDataType, 0, 0, 0, 0);
}
CorvantaValue NewCorvantaNullDateANSI() { return newCorvantaBoundNull(TYPE_DATE_ANSI, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullDateInteger() { return newCorvantaBoundNull(TYPE_DATE_INTEGER, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullPeriodDate() { return newCorvantaBoundNull(TYPE_PERIOD_DATE, 0, 0, 0, 0); }
CorvantaValue NewCorvantaNullTime(uint8_t uScale) { return newCorvantaBoundNull(TYPE_TIME, 0, 0, uScale, 0); }
CorvantaValue NewCorvantaNullTimeWithTimeZone(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_TIME_WITH_TIME_ZONE, 0, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullTimestamp(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_TIMESTAMP, 0, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullTimestampWithTimeZone(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_TIMESTAMP_WITH_TIME_ZONE, 0, 0, uScale, 0);
}
// Unlike a plain TIME, a period keeps its scale in m_uScale, since its count is 12 whatever the
// scale.
CorvantaValue NewCorvantaNullPeriodTime(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_PERIOD_TIME, 0, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullPeriodTimeWithTimeZone(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_PERIOD_TIME_WITH_TIME_ZONE, 0, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullPeriodTimestamp(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_PERIOD_TIMESTAMP, 0, 0, uScale, 0);
}
CorvantaValue NewCorvantaNullPeriodTimestampWithTimeZone(uint8_t uScale) {
  return newCorvantaBoundNull(TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 0, 0, uScale, 0);
}

// Carries only the error; the other fields keep their defaults, so the record does not count as
// present.
CorvantaValue newCorvantaValueError(Error err) {
  CorvantaValue v;
  v.m_err = std::move(err);
  return v;
}

// Gives the text lengths a time or interval type can have, first without a fraction, then with
// one. A fraction adds at least a point and one digit (2) and at most a point and six digits (7),
// so TIME is 8, or 10 to 15. The spread of 3 in the interval ranges comes from one to four leading
// digits.
TimeRanges timeRanges(uint16_t uCode) {
  auto withFraction = [](uint64_t uMin, uint64_t uMax) { return TimeRanges{uMin, uMax, true, uMin + 2, uMax + 7}; };
  auto plain = [](uint64_t uMin, uint64_t uMax) { return TimeRanges{uMin, uMax, false, 0, 0}; };
  switch (uCode) {
    case TYPE_TIME: return withFraction(8, 8);
    case TYPE_TIMESTAMP: return withFraction(19, 19);
    case TYPE_TIME_WITH_TIME_ZONE: return withFraction(14, 14);
    case TYPE_TIMESTAMP_WITH_TIME_ZONE: return withFraction(25, 25);
    case TYPE_INTERVAL_YEAR:
    case TYPE_INTERVAL_MONTH:
    case TYPE_INTERVAL_DAY:
    case TYPE_INTERVAL_HOUR:
    case TYPE_INTERVAL_MINUTE:
      return plain(2, 5);
    case TYPE_INTERVAL_YEAR_TO_MONTH:
    case TYPE_INTERVAL_DAY_TO_HOUR:
    case TYPE_INTERVAL_HOUR_TO_MINUTE:
      return plain(5, 8);
    case TYPE_INTERVAL_DAY_TO_MINUTE: return plain(8, 11);
    case TYPE_INTERVAL_DAY_TO_SECOND: return withFraction(11, 14);
    case TYPE_INTERVAL_HOUR_TO_SECOND: return withFraction(8, 11);
    case TYPE_INTERVAL_MINUTE_TO_SECOND: return withFraction(5, 8);
    case TYPE_INTERVAL_SECOND: return withFraction(2, 5);
    default: return TimeRanges{};
  }
}

// Turns a text length into fractional digits, the reverse of the sums in nullByteCount: a
// TIMESTAMP of 26 bytes gives 26 - 21 + 1 = 6.
uint64_t timeScale(uint16_t uCode, uint64_t n) {
  switch (uCode) {
    case TYPE_TIME:
    case TYPE_TIMESTAMP:
    case TYPE_TIME_WITH_TIME_ZONE:
    case TYPE_TIMESTAMP_WITH_TIME_ZONE: {
      uint64_t uLeast = timeRanges(uCode).uMinFraction;
      // A length below the shortest fraction gives 0; without the test the unsigned subtraction
      // would wrap.
      return n >= uLeast ? n - uLeast + 1 : 0;
    }
    default:
      // An interval's length does not tell its scale: "-123" and "-1.5" both take 4 bytes. Scale()
      // searches the text for those types.
      return 0;
  }
}

}  // namespace corvantasql
