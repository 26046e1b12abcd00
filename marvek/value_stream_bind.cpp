// Reading the bind-value stream that a host hands to create-rows.
#include <bit>
#include <charconv>
#include <limits>
#include <new>

#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/value_text.h"
#include "marvek/value_stream.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The capacity a row of n values is given: room for as many of the named
// values that batch validation converts it into. Validation releases each
// host row as it converts the next one, so the converted row can take the
// released block as it is rather than memory the process has never
// touched; on a large batch those first touches (page faults) cost far
// more than the conversion itself.
size_t rowCapacity(size_t n) { return (n * sizeof(NamedValue) + sizeof(HostValue) - 1) / sizeof(HostValue); }

// At most this much of a refused text is quoted in an error.
constexpr size_t kQuotedTextLimit = 40;

// One pass over the stream. Each reader starts on a value's tag and leaves
// the position on the byte after its payload; on a failure it sets m_err and
// returns false, and the position no longer matters.
class BindReader {
 public:
  BindReader(plat::ByteView ab, bool bLittleEndian) : m_ab(ab), m_bLittleEndian(bLittleEndian) {}

  plat::Result<BindRows> readAll(const BindValueFn& fnOnValue) {
    plat::Result<BindRows> r;
    m_nRow = 1;
    size_t nPreviousWidth = 0;
    while (true) {
      m_nColumn = 1;
      if (!haveTag()) return failed();
      if (m_ab[m_n] == kTagTerminator) return r;  // the final Z; nothing after it is read
      BindRow row;
      row.reserve(rowCapacity(nPreviousWidth));  // rows of one request are mostly alike
      while (true) {
        if (!haveTag()) return failed();
        if (m_ab[m_n] == kTagTerminator) {
          ++m_n;
          break;
        }
        // Each value is read straight into its place in the row.
        HostValue& v = row.emplace_back();
        if (!readValue(v)) return failed();
        if (fnOnValue) fnOnValue(m_nRow, m_nColumn, m_n, v);
        ++m_nColumn;
      }
      nPreviousWidth = row.size();
      r.value.push_back(std::move(row));
      ++m_nRow;
    }
  }

  size_t position() const { return m_n; }

 private:
  plat::Result<BindRows> failed() { return {BindRows(), m_err}; }

  // A tag or a Z must follow wherever a row or a value may begin.
  bool haveTag() {
    if (m_n < m_ab.size()) return true;
    m_err = plat::Errorf("Bind row %v column %v: the bind value stream ends at byte offset %v without its terminator",
                      m_nRow, m_nColumn, m_n);
    return false;
  }

  bool readValue(HostValue& v) {
    m_nTagOffset = m_n;
    m_uTag = m_ab[m_n++];
    switch (m_uTag) {
      case kTagBytes: return deserializeBytes(v);
      case kTagDouble: return deserializeDouble(v);
      case kTagInt: return deserializeInt(v);
      case kTagLong: return deserializeLong(v);
      case kTagNumber: return deserializeNumber(v);
      case kTagNull: return deserializeNull(v);
      case kTagString: return deserializeString(v);
      case kTagDate: return deserializeDate(v);
      case kTagTime: return deserializeTime(v);
      case kTagTimeWithTimeZone: return deserializeTimeWithTimeZone(v);
      case kTagTimestamp: return deserializeTimestamp(v);
      case kTagTimestampWithTimeZone: return deserializeTimestampWithTimeZone(v);
      default:
        m_err = plat::Errorf("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                               m_nRow, m_nColumn, unsigned(m_uTag), m_nTagOffset);
        return false;
    }
  }

  // The payload needs n more bytes. The test is on every value; the error
  // text is made out of line.
  bool need(size_t n) {
    if (m_ab.size() - m_n >= n) return true;
    return cutShort(n);
  }
  [[gnu::cold, gnu::noinline]] bool cutShort(size_t n) {
    size_t nLeft = m_ab.size() - m_n;
    m_err = plat::Errorf(
        "Bind row %v column %v type %c at byte offset %v: the bind value stream ends after %v of its %v payload bytes",
        m_nRow, m_nColumn, char(m_uTag), m_nTagOffset, m_n - m_nTagOffset - 1 + nLeft, m_n - m_nTagOffset - 1 + n);
    return false;
  }

  // An 8-byte count, read as signed, of bytes that must all be in the stream.
  bool readCount(size_t& nCount) {
    if (!need(8)) return false;
    int64_t n = int64_t(readEightBytes(&m_ab[m_n], m_bLittleEndian));
    m_n += 8;
    if (n < 0 || uint64_t(n) > m_ab.size() - m_n) return badCount(n);
    nCount = size_t(n);
    return true;
  }
  [[gnu::cold, gnu::noinline]] bool badCount(int64_t n) {
    if (n < 0) {
      m_err = plat::Errorf("Bind row %v column %v type %c at byte offset %v: negative byte count %v",
                                             m_nRow, m_nColumn, char(m_uTag), m_nTagOffset, n);
      return false;
    }
    size_t nLeft = m_ab.size() - m_n;
    m_err = plat::Errorf(
        "Bind row %v column %v type %c at byte offset %v: byte count %v reaches past the end of the bind value "
        "stream, where %v bytes remain",
        m_nRow, m_nColumn, char(m_uTag), m_nTagOffset, n, nLeft);
    return false;
  }

  // The count and the bytes of any text-carrying tag, borrowed from the stream.
  bool deserializeCharacterValue(std::string_view& s) {
    size_t nCount = 0;
    if (!readCount(nCount)) return false;
    s = plat::asText(m_ab.subspan(m_n, nCount));
    m_n += nCount;
    return true;
  }

  bool deserializeBytes(HostValue& v) {
    size_t nCount = 0;
    if (!readCount(nCount)) return false;
    v = plat::Bytes(m_ab.begin() + ptrdiff_t(m_n), m_ab.begin() + ptrdiff_t(m_n + nCount));
    m_n += nCount;
    return true;
  }

  bool deserializeDouble(HostValue& v) {
    if (!need(8)) return false;
    v = std::bit_cast<double>(readEightBytes(&m_ab[m_n], m_bLittleEndian));
    m_n += 8;
    return true;
  }

  bool deserializeInt(HostValue& v) {
    if (!need(4)) return false;
    v = int32_t(readFourBytes(&m_ab[m_n], m_bLittleEndian));
    m_n += 4;
    return true;
  }

  bool deserializeLong(HostValue& v) {
    if (m_bLittleEndian) return deserializeLongFromStr(v);
    if (!need(8)) return false;
    v = int64_t(readEightBytes(&m_ab[m_n], false));
    m_n += 8;
    return true;
  }

  // The R package writes decimal integer texts; a leading "+" and leading
  // zeros are accepted too. Anything else, or a number outside the 64-bit
  // range, fails the stream rather than binding some other number.
  bool deserializeLongFromStr(HostValue& v) {
    std::string_view s;
    if (!deserializeCharacterValue(s)) return false;
    int64_t n = 0;
    if (!readLongText(s, n)) {
      std::string sShown(s.substr(0, kQuotedTextLimit));
      if (s.size() > kQuotedTextLimit) sShown += "...";
      m_err = plat::Errorf("Bind row %v column %v type L at byte offset %v: %q is not a decimal 64-bit integer",
                        m_nRow, m_nColumn, m_nTagOffset, sShown);
      return false;
    }
    v = n;
    return true;
  }

  // A text that is not a number becomes a value that carries the parse
  // error; validation of the bound values reports it.
  bool deserializeNumber(HostValue& v) {
    std::string_view s;
    if (!deserializeCharacterValue(s)) return false;
    v = ParseCorvantaValueNumber(s);
    return true;
  }

  bool deserializeNull(HostValue& v) {
    v = HostValue();
    return true;
  }

  bool deserializeString(HostValue& v) {
    std::string_view s;
    if (!deserializeCharacterValue(s)) return false;
    v = std::string(s);
    return true;
  }

  // The date and time texts are taken as they are; validation of the bound
  // values checks them.
  template <CorvantaValue (*fnNew)(std::string_view)>
  bool deserializeTypedText(HostValue& v) {
    std::string_view s;
    if (!deserializeCharacterValue(s)) return false;
    v = fnNew(s);
    return true;
  }
  bool deserializeDate(HostValue& v) { return deserializeTypedText<NewCorvantaValueDateANSI>(v); }
  bool deserializeTime(HostValue& v) { return deserializeTypedText<NewCorvantaValueTime>(v); }
  bool deserializeTimeWithTimeZone(HostValue& v) {
    return deserializeTypedText<NewCorvantaValueTimeWithTimeZone>(v);
  }
  bool deserializeTimestamp(HostValue& v) { return deserializeTypedText<NewCorvantaValueTimestamp>(v); }
  bool deserializeTimestampWithTimeZone(HostValue& v) {
    return deserializeTypedText<NewCorvantaValueTimestampWithTimeZone>(v);
  }

  plat::ByteView m_ab;
  bool m_bLittleEndian;
  size_t m_n = 0;
  size_t m_nRow = 1;
  size_t m_nColumn = 1;
  size_t m_nTagOffset = 0;
  uint8_t m_uTag = 0;
  plat::Error m_err;
};

}  // namespace

plat::Error checkBindStreamByteCount(uint64_t uByteCount) {
  if (int64_t(uByteCount) < 0)
    return plat::Errorf("Bind value stream byte count %v is negative", int64_t(uByteCount));
  if (uByteCount > kMaxBindStreamBytes)
    return plat::Errorf("Bind value stream byte count %v exceeds the greatest byte count %v",
                                          uByteCount, kMaxBindStreamBytes);
  return {};
}

plat::Result<BindRows> deserializeBindValues(plat::ByteView ab, bool bLittleEndian, const BindValueFn& fnOnValue) {
  BindReader reader(ab, bLittleEndian);
  try {
    return reader.readAll(fnOnValue);
  } catch (const std::bad_alloc&) {
    // A stream of many tiny values takes far more memory as values than as
    // bytes; running out is the host's error, not a crash.
    return {BindRows(), plat::Errorf(
                            "Bind value stream of %v bytes: out of memory at byte offset %v", ab.size(),
                            reader.position())};
  }
}

bool scanBindValues(plat::ByteView ab, bool bLittleEndian, size_t& nRows) {
  const uint8_t* const p = ab.data();
  const size_t nSize = ab.size();
  size_t n = 0;
  nRows = 0;
  // The count of a counted payload, which must lie within the stream.
  auto counted = [&](size_t& nCount) {
    if (nSize - n < 8) return false;
    const int64_t nBytes = int64_t(readEightBytes(p + n, bLittleEndian));
    n += 8;
    if (nBytes < 0 || uint64_t(nBytes) > nSize - n) return false;
    nCount = size_t(nBytes);
    return true;
  };
  while (true) {
    if (n >= nSize) return false;
    if (p[n] == kTagTerminator) return true;  // the final Z
    while (true) {
      if (n >= nSize) return false;
      const uint8_t uTag = p[n++];
      if (uTag == kTagTerminator) break;
      size_t nCount = 0;
      switch (uTag) {
        case kTagNull: break;
        case kTagInt:
          if (nSize - n < 4) return false;
          n += 4;
          break;
        case kTagDouble:
          if (nSize - n < 8) return false;
          n += 8;
          break;
        case kTagLong:
          if (!bLittleEndian) {
            if (nSize - n < 8) return false;
            n += 8;
          } else {
            int64_t nValue = 0;
            if (!counted(nCount) || !readLongText(plat::asText(ab.subspan(n, nCount)), nValue)) return false;
            n += nCount;
          }
          break;
        case kTagBytes:
        case kTagNumber:
        case kTagString:
        case kTagDate:
        case kTagTime:
        case kTagTimeWithTimeZone:
        case kTagTimestamp:
        case kTagTimestampWithTimeZone:
          if (!counted(nCount)) return false;
          n += nCount;
          break;
        default: return false;
      }
    }
    ++nRows;
  }
}

plat::Result<HostRows> decodeBindStream(plat::ByteView ab, bool bLittleEndian) {
  return deserializeBindValues(ab, bLittleEndian);
}

plat::Result<BindRows> deserializeBindValues(const void* pBytes, uint64_t uByteCount, bool bLittleEndian,
                                             const BindValueFn& fnOnValue) {
  if (plat::Error err = checkBindStreamByteCount(uByteCount)) return {BindRows(), err};
  if (pBytes == nullptr && uByteCount != 0)
    return {BindRows(), plat::Errorf("Bind value stream of %v bytes has no address", uByteCount)};
  plat::ByteView ab;
  if (pBytes != nullptr) ab = plat::ByteView(static_cast<const uint8_t*>(pBytes), size_t(uByteCount));
  return deserializeBindValues(ab, bLittleEndian, fnOnValue);
}

}  // namespace corvantasql
