// Text and host forms of typed values.
#include "corvantasql/value/value_text.h"

#include <bit>
#include <charconv>
#include <cstdio>

#include "corvantasql/value/host_value.h"
#include "corvantasql/value/value_decimal.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Writes an integer's decimal digits through a stack buffer. The longest case, the smallest 64-bit
// integer, takes 20 characters, so 24 are enough and the conversion cannot run out of room. An
// int8_t goes in as a number, not as a character.
template <typename T>
void appendIntegerText(std::string& s, T n) {
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  s.append(ac, size_t(r.ptr - ac));
}

// n (0 to 99) as two decimal digits at p.
inline void putTwoDigits(char* p, int64_t n) {
  p[0] = char('0' + n / 10);
  p[1] = char('0' + n % 10);
}

// "%04d-%02d-%02d" of an integer date (year - 1900) * 10000 + month * 100 + day.
void appendIntegerDate(std::string& s, const uint8_t* p) {
  // The stored integer counts from 1900, so adding 19000000 gives YYYYMMDD: 1240229 becomes
  // 20240229, shown as 2024-02-29. The sum is done in 64 bits so that a large stored value cannot
  // overflow it.
  int64_t d = int64_t(int32_t(plat::getU32(p))) + 19000000;
  // These bounds keep the year within 0 to 9999, so every argument passed to putTwoDigits is
  // between 0 and 99, as it requires.
  if (d >= 0 && d <= 99999999) {
    // Years 0 to 9999, the dates of every fetched row in practice: written
    // digit by digit, as the general form below would write them.
    char ac[10];
    const int64_t nYear = d / 10000;
    putTwoDigits(ac, nYear / 100);
    putTwoDigits(ac + 2, nYear % 100);
    ac[4] = '-';
    putTwoDigits(ac + 5, d % 10000 / 100);
    ac[7] = '-';
    putTwoDigits(ac + 8, d % 100);
    s.append(ac, sizeof ac);
    return;
  }
  // Only dates outside years 0 to 9999 get here. The 32-bit source limits the year to six digits
  // and a sign, so the buffer has room to spare.
  char ac[48];
  int n = std::snprintf(ac, sizeof ac, "%04lld-%02lld-%02lld", static_cast<long long>(d / 10000),
                        static_cast<long long>(d % 10000 / 100), static_cast<long long>(d % 100));
  s.append(ac, size_t(n));
}

// The scaled-seconds field of a binary time or timestamp: whole seconds and
// microseconds, by truncating division as the layout has it.
void appendSecondsField(std::string& s, const uint8_t* p, bool bFraction) {
  // The field holds seconds times 1000000 plus microseconds: 59123456 gives 59.123456, or just 59
  // without the fraction, which is cut off and not rounded.
  int32_t nScaled = int32_t(plat::getU32(p));
  char ac[32];
  int n = bFraction ? std::snprintf(ac, sizeof ac, "%02d.%06d", nScaled / 1000000, nScaled % 1000000)
                    : std::snprintf(ac, sizeof ac, "%02d", nScaled / 1000000);
  s.append(ac, size_t(n));
}

// hh:mm:ss[.ffffff] of a 6-byte binary time.
void appendBinaryTime(std::string& s, const uint8_t* p, bool bFraction) {
  // The layout puts the seconds field in bytes 0 to 3, ahead of the hour and minute in bytes 4 and
  // 5, so the text is built out of byte order.
  char ac[16];
  int n = std::snprintf(ac, sizeof ac, "%02d:%02d:", p[4], p[5]);
  s.append(ac, size_t(n));
  appendSecondsField(s, p, bFraction);
}

// YYYY-MM-DD hh:mm:ss[.ffffff] of a 10-byte binary timestamp.
void appendBinaryTimestamp(std::string& s, const uint8_t* p, bool bFraction) {
  // The seconds field comes first here too; the year is a signed 16-bit number at byte 4, followed
  // by one byte each for month, day, hour and minute.
  char ac[40];
  int n = std::snprintf(ac, sizeof ac, "%04d-%02d-%02d %02d:%02d:", int16_t(plat::getU16(p + 4)), p[6], p[7], p[8],
                        p[9]);
  s.append(ac, size_t(n));
  appendSecondsField(s, p, bFraction);
}

// A zone as a signed hour of at least two digits and the minute. A first
// byte below 16 is a zone west of UTC and keeps its minus sign even for hour
// 0, so -00:30 reads back as -00:30.
void appendZone(std::string& s, const uint8_t* p) {
  // East is stored as the hour plus 16, the encoding parseBinaryTimeZone writes: bytes 21 and 30
  // read as +05:30, while 5 and 0 read as -05:00.
  bool bEast = p[0] >= 16;
  int nHour = bEast ? p[0] - 16 : p[0];
  char ac[16];
  int n = std::snprintf(ac, sizeof ac, "%c%02d:%02d", bEast ? '+' : '-', nHour, p[1]);
  s.append(ac, size_t(n));
}

// A period is its begin and end elements back to back, so the end starts at one element's width:
// 4, 6, 8, 10 or 12 bytes. Where there is a zone, it takes the last two bytes of each element.
// Nothing here checks the length; appendFieldText does so through wellFormed before calling.
void appendPeriodText(std::string& s, uint16_t uCode, const uint8_t* p, bool bFraction) {
  switch (uCode) {
    case TYPE_PERIOD_DATE:
      appendIntegerDate(s, p);
      s += ',';
      appendIntegerDate(s, p + 4);
      break;
    case TYPE_PERIOD_TIME:
      appendBinaryTime(s, p, bFraction);
      s += ',';
      appendBinaryTime(s, p + 6, bFraction);
      break;
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
      appendBinaryTime(s, p, bFraction);
      appendZone(s, p + 6);
      s += ',';
      appendBinaryTime(s, p + 8, bFraction);
      appendZone(s, p + 14);
      break;
    case TYPE_PERIOD_TIMESTAMP:
      appendBinaryTimestamp(s, p, bFraction);
      s += ',';
      appendBinaryTimestamp(s, p + 10, bFraction);
      break;
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      appendBinaryTimestamp(s, p, bFraction);
      appendZone(s, p + 10);
      s += ',';
      appendBinaryTimestamp(s, p + 12, bFraction);
      appendZone(s, p + 22);
      break;
  }
}

// The number of bytes a present value of a fixed-width type must hold; 0
// for types without a fixed width. Shorter values are shown as hex.
size_t fixedWidth(uint16_t uCode) {
  // Each period width is twice that of its element, and must agree with the offsets used in
  // appendPeriodText.
  switch (uCode) {
    case TYPE_FLOAT:
    case TYPE_BIGINT:
    case TYPE_PERIOD_DATE:
      return 8;
    case TYPE_INTEGER:
    case TYPE_DATE_INTEGER:
      return 4;
    case TYPE_SMALLINT: return 2;
    case TYPE_BYTEINT:
    // DECIMAL varies in width, so 1 only rules out an empty value; the conversion later reads all
    // the bytes it is given.
    case TYPE_DECIMAL:
      return 1;
    case TYPE_PERIOD_TIME: return 12;
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE: return 16;
    case TYPE_PERIOD_TIMESTAMP: return 20;
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE: return 24;
    default: return 0;
  }
}

bool isTextType(uint16_t uCode) { return hostBytesOf(uCode) == HostBytes::Text; }

// Whether a present value's bytes can be read as its type.
bool wellFormed(uint16_t uCode, size_t n) {
  // A NUMBER is either empty, meaning zero, or a two-byte scale followed by at least one mantissa
  // byte, so lengths 1 and 2 are malformed.
  if (uCode == TYPE_NUMBER) return n == 0 || n >= 3;
  // This is a minimum, not an exact match: longer values pass, and a type with no fixed width
  // passes at any length.
  return n >= fixedWidth(uCode);
}

}  // namespace

void appendHexText(std::string& out, plat::ByteView ab) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : ab) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

std::string hexText(plat::ByteView ab) {
  std::string s;
  s.reserve(ab.size() * 2);
  appendHexText(s, ab);
  return s;
}

// Text types are copied through before any length check. For the rest, the wellFormed test must
// stay ahead of the switch, because the cases read from p without checking the length again.
void appendFieldText(std::string& out, uint16_t uCode, uint8_t uScale, plat::ByteView ab) {
  if (isTextType(uCode)) {
    out.append(reinterpret_cast<const char*>(ab.data()), ab.size());
    return;
  }
  if (!wellFormed(uCode, ab.size())) {
    appendHexText(out, ab);
    return;
  }
  const uint8_t* p = ab.data();
  switch (uCode) {
    case TYPE_FLOAT: out += plat::formatFloatShortest(std::bit_cast<double>(plat::getU64(p))); return;
    case TYPE_DECIMAL: appendTwosWithScale(out, ab, uScale); return;
    case TYPE_INTEGER: appendIntegerText(out, int32_t(plat::getU32(p))); return;
    case TYPE_SMALLINT: appendIntegerText(out, int16_t(plat::getU16(p))); return;
    case TYPE_BIGINT: appendIntegerText(out, int64_t(plat::getU64(p))); return;
    case TYPE_BYTEINT: appendIntegerText(out, int8_t(p[0])); return;
    // The scale comes from the value's own first two bytes, signed, and uScale is ignored: 00 02
    // 30 39 is 12345 with scale 2, or 123.45. The empty value has no scale to read, so it is
    // handled first.
    case TYPE_NUMBER:
      if (ab.empty()) out += '0';
      else appendTwosWithScale(out, ab.subspan(2), int16_t(plat::getU16(p)));
      return;
    case TYPE_DATE_INTEGER: appendIntegerDate(out, p); return;
    case TYPE_PERIOD_DATE:
    case TYPE_PERIOD_TIME:
    case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
    case TYPE_PERIOD_TIMESTAMP:
    case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      // The scale only switches the fraction on or off; any nonzero scale prints all six
      // microsecond digits.
      appendPeriodText(out, uCode, p, uScale != 0);
      return;
    default:
      appendHexText(out, ab);
      return;
  }
}

void appendValueText(std::string& out, const CorvantaValue& v) {
  if (!v.m_bPresent) {
    out += "NULL";
    return;
  }
  appendFieldText(out, v.m_uCookedDataType, v.m_uScale, v.m_abyValue.view());
}

std::string CorvantaValue::String() const {
  std::string s;
  appendValueText(s, *this);
  return s;
}

// The bytes in the result are a view of either ab or sScratch, so both must outlive it, and
// sScratch must not be reused until the result has been consumed.
HostForm hostFormOfField(uint16_t uCode, uint8_t uScale, plat::ByteView ab, std::string& sScratch) {
  HostForm h;
  if (hostBytesOf(uCode) == HostBytes::Bytes) {
    h.kind = HostFormKind::Bytes;
    h.aby = ab;
    return h;
  }
  // A value too short for its type skips the switch and ends up as text, where appendFieldText
  // renders it as hex. DECIMAL, NUMBER, date and period values become text as well.
  if (wellFormed(uCode, ab.size())) {
    const uint8_t* p = ab.data();
    switch (uCode) {
      case TYPE_FLOAT:
        h.kind = HostFormKind::Float64;
        h.fFloat = std::bit_cast<double>(plat::getU64(p));
        return h;
      case TYPE_INTEGER:
        h.kind = HostFormKind::Int32;
        h.nInteger = int32_t(plat::getU32(p));
        return h;
      case TYPE_SMALLINT:
        h.kind = HostFormKind::Int16;
        h.nInteger = int16_t(plat::getU16(p));
        return h;
      case TYPE_BIGINT:
        h.kind = HostFormKind::Int64;
        h.nInteger = int64_t(plat::getU64(p));
        return h;
      case TYPE_BYTEINT:
        h.kind = HostFormKind::Int8;
        h.nInteger = int8_t(p[0]);
        return h;
      default:
        break;
    }
  }
  h.kind = HostFormKind::Text;
  if (isTextType(uCode)) {
    h.aby = ab;
  } else {
    // appendFieldText only appends, so text left from an earlier value must be cleared first.
    sScratch.clear();
    appendFieldText(sScratch, uCode, uScale, ab);
    h.aby = plat::asBytes(sScratch);
  }
  return h;
}

HostForm hostFormOf(const CorvantaValue& v, std::string& sScratch) {
  if (!v.m_bPresent) return HostForm();
  return hostFormOfField(v.m_uCookedDataType, v.m_uScale, v.m_abyValue.view(), sScratch);
}

HostValue CorvantaValue::AsHostType() const {
  // Declared before h and kept to the end, since h may point into it.
  std::string s;
  HostForm h = hostFormOf(*this, s);
  switch (h.kind) {
    case HostFormKind::Null: return HostValue();
    case HostFormKind::Bytes: return HostValue(plat::Bytes(h.aby.begin(), h.aby.end()));
    case HostFormKind::Float64: return HostValue(h.fFloat);
    // Integers of all widths travel in nInteger; the kind records the original width, so narrowing
    // back loses nothing.
    case HostFormKind::Int8: return HostValue(int8_t(h.nInteger));
    case HostFormKind::Int16: return HostValue(int16_t(h.nInteger));
    case HostFormKind::Int32: return HostValue(int32_t(h.nInteger));
    case HostFormKind::Int64: return HostValue(int64_t(h.nInteger));
    case HostFormKind::Text:
      // Equal pointers mean the text was built in s, which can be moved out. Otherwise the view
      // refers to this value's own bytes, which have to be copied.
      if (h.aby.data() == plat::asBytes(s).data()) return HostValue(std::move(s));
      return HostValue(std::string(plat::asText(h.aby)));
  }
  return HostValue();
}

}  // namespace corvantasql
