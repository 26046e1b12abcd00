// Reading the bind-value stream that a host hands to create-rows.
#include <bit>
#include <charconv>
#include <limits>
#include <new>

#include "corvantasql/request/bound_values.h"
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

// One pass over the stream, a handler of walkBindRows and, for each value,
// of readBindValue. m_n follows the reading (the out-of-memory error names
// it); on a failure m_err is set and the walk ends.
class BindReader {
 public:
  static constexpr bool kAnyTagCounted = false;

  BindReader(plat::ByteView ab, bool bLittleEndian) : m_ab(ab), m_bLittleEndian(bLittleEndian) {}

  plat::Result<BindRows> readAll(const BindValueFn& fnOnValue) {
    m_pRows = &m_rows.value;
    m_pfnOnValue = &fnOnValue;
    m_nRow = 1;
    m_nColumn = 1;
    const uint8_t* p = m_ab.data();
    if (!walkBindRows(p, m_ab.data() + m_ab.size(), *this)) return {BindRows(), m_err};
    return std::move(m_rows);  // the final Z; nothing after it is read
  }

  size_t position() const { return m_n; }

  // The row walk's steps.
  bool rowBegin(const uint8_t* p) {
    m_n = offset(p);
    m_row = BindRow();
    m_row.reserve(rowCapacity(m_nPreviousWidth));  // rows of one request are mostly alike
    return true;
  }
  bool value(uint8_t uTag, const uint8_t*& p) {
    m_nTagOffset = offset(p) - 1;
    m_n = m_nTagOffset;
    // Each value is read straight into its place in the row.
    m_pValue = &m_row.emplace_back();
    m_n = offset(p);
    if (!readBindValue(p, m_ab.data() + m_ab.size(), m_bLittleEndian, uTag, *this)) return false;
    m_n = offset(p);
    if (*m_pfnOnValue) (*m_pfnOnValue)(m_nRow, m_nColumn, m_n, *m_pValue);
    ++m_nColumn;
    return true;
  }
  bool rowEnd(const uint8_t* p) {
    m_n = offset(p);
    m_nPreviousWidth = m_row.size();
    m_pRows->push_back(std::move(m_row));
    ++m_nRow;
    m_nColumn = 1;
    return true;
  }
  // A tag or a Z must follow wherever a row or a value may begin.
  bool noTerminator(const uint8_t* p) {
    m_n = offset(p);
    m_err = plat::Error::New(
        plat::Sprintf("Bind row %v column %v: the bind value stream ends at byte offset %v without its terminator",
                      m_nRow, m_nColumn, m_n));
    return false;
  }

  // The value walk's steps.
  bool null() {
    *m_pValue = HostValue();
    return true;
  }
  template <size_t n>
  bool fixed(uint8_t uTag, const uint8_t* p) {
    if constexpr (n == 4) {
      *m_pValue = int32_t(readFourBytes(p, m_bLittleEndian));
    } else if (uTag == kTagDouble) {
      *m_pValue = std::bit_cast<double>(readEightBytes(p, m_bLittleEndian));
    } else {
      *m_pValue = int64_t(readEightBytes(p, false));
    }
    return true;
  }
  bool counted(uint8_t uTag, std::string_view s) {
    switch (uTag) {
      case kTagBytes: {
        const plat::ByteView ab = plat::asBytes(s);
        m_n = offset(ab.data());
        *m_pValue = plat::Bytes(ab.begin(), ab.end());
        return true;
      }
      case kTagLong: return longFromText(s);
      case kTagNumber:
        m_n = offset(s);
        // A text that is not a number becomes a value that carries the
        // parse error; validation of the bound values reports it.
        *m_pValue = ParseCorvantaValueNumber(s);
        return true;
      case kTagString:
        m_n = offset(s);
        *m_pValue = std::string(s);
        return true;
      // The date and time texts are taken as they are; validation of the
      // bound values checks them.
      case kTagDate: return typedText<NewCorvantaValueDateANSI>(s);
      case kTagTime: return typedText<NewCorvantaValueTime>(s);
      case kTagTimeWithTimeZone: return typedText<NewCorvantaValueTimeWithTimeZone>(s);
      case kTagTimestamp: return typedText<NewCorvantaValueTimestamp>(s);
      default: return typedText<NewCorvantaValueTimestampWithTimeZone>(s);
    }
  }
  [[gnu::cold, gnu::noinline]] bool unknownTag(uint8_t uTag) {
    m_err = plat::Error::New(plat::Sprintf("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                           m_nRow, m_nColumn, unsigned(uTag), m_nTagOffset));
    return false;
  }
  // The payload (or its count) needs nNeed more bytes than remain.
  [[gnu::cold, gnu::noinline]] bool shortPayload(uint8_t uTag, const uint8_t* p, size_t nNeed) {
    m_n = offset(p);
    size_t nLeft = m_ab.size() - m_n;
    m_err = plat::Error::New(plat::Sprintf(
        "Bind row %v column %v type %c at byte offset %v: the bind value stream ends after %v of its %v payload bytes",
        m_nRow, m_nColumn, char(uTag), m_nTagOffset, m_n - m_nTagOffset - 1 + nLeft, m_n - m_nTagOffset - 1 + nNeed));
    return false;
  }
  // An 8-byte count, read as signed, of bytes that must all be in the stream.
  [[gnu::cold, gnu::noinline]] bool badCount(uint8_t uTag, const uint8_t* p, uint64_t uCount) {
    m_n = offset(p);
    const int64_t n = int64_t(uCount);
    if (n < 0) {
      m_err = plat::Error::New(plat::Sprintf("Bind row %v column %v type %c at byte offset %v: negative byte count %v",
                                             m_nRow, m_nColumn, char(uTag), m_nTagOffset, n));
      return false;
    }
    size_t nLeft = m_ab.size() - m_n;
    m_err = plat::Error::New(plat::Sprintf(
        "Bind row %v column %v type %c at byte offset %v: byte count %v reaches past the end of the bind value "
        "stream, where %v bytes remain",
        m_nRow, m_nColumn, char(uTag), m_nTagOffset, n, nLeft));
    return false;
  }

 private:
  size_t offset(const uint8_t* p) const { return size_t(p - m_ab.data()); }
  // Where a counted value's bytes end.
  size_t offset(std::string_view s) const {
    return size_t(reinterpret_cast<const uint8_t*>(s.data()) + s.size() - m_ab.data());
  }

  // The R package writes decimal integer texts; a leading "+" and leading
  // zeros are accepted too. Anything else, or a number outside the 64-bit
  // range, fails the stream rather than binding some other number.
  bool longFromText(std::string_view s) {
    m_n = offset(s);
    int64_t n = 0;
    if (!readLongText(s, n)) {
      std::string sShown(s.substr(0, kQuotedTextLimit));
      if (s.size() > kQuotedTextLimit) sShown += "...";
      m_err = plat::Error::New(
          plat::Sprintf("Bind row %v column %v type L at byte offset %v: %q is not a decimal 64-bit integer",
                        m_nRow, m_nColumn, m_nTagOffset, sShown));
      return false;
    }
    *m_pValue = n;
    return true;
  }

  template <CorvantaValue (*fnNew)(std::string_view)>
  bool typedText(std::string_view s) {
    m_n = offset(s);
    *m_pValue = fnNew(s);
    return true;
  }

  plat::ByteView m_ab;
  bool m_bLittleEndian;
  plat::Result<BindRows> m_rows;
  BindRows* m_pRows = nullptr;
  const BindValueFn* m_pfnOnValue = nullptr;
  BindRow m_row;
  HostValue* m_pValue = nullptr;
  size_t m_nPreviousWidth = 0;
  size_t m_n = 0;
  size_t m_nRow = 1;
  size_t m_nColumn = 1;
  size_t m_nTagOffset = 0;
  plat::Error m_err;
};

// Reads a stream's shape only: its rows counted, every value's bytes
// checked as BindReader checks them.
struct bindShapeScan {
  static constexpr bool kAnyTagCounted = false;
  const uint8_t* pEnd;
  bool bLittleEndian;
  size_t nRows = 0;

  bool rowBegin(const uint8_t*) { return true; }
  bool value(uint8_t uTag, const uint8_t*& p) { return readBindValue(p, pEnd, bLittleEndian, uTag, *this); }
  bool rowEnd(const uint8_t*) {
    ++nRows;
    return true;
  }
  bool noTerminator(const uint8_t*) { return false; }

  bool null() { return true; }
  template <size_t n>
  bool fixed(uint8_t, const uint8_t*) {
    return true;
  }
  bool counted(uint8_t uTag, std::string_view s) {
    int64_t nValue = 0;
    return uTag != kTagLong || readLongText(s, nValue);
  }
  bool unknownTag(uint8_t) { return false; }
  bool shortPayload(uint8_t, const uint8_t*, size_t) { return false; }
  bool badCount(uint8_t, const uint8_t*, uint64_t) { return false; }
};

}  // namespace

plat::Error checkBindStreamByteCount(uint64_t uByteCount) {
  if (int64_t(uByteCount) < 0)
    return plat::Error::New(plat::Sprintf("Bind value stream byte count %v is negative", int64_t(uByteCount)));
  if (uByteCount > kMaxBindStreamBytes)
    return plat::Error::New(plat::Sprintf("Bind value stream byte count %v exceeds the greatest byte count %v",
                                          uByteCount, kMaxBindStreamBytes));
  return {};
}

plat::Result<BindRows> deserializeBindValues(plat::ByteView ab, bool bLittleEndian, const BindValueFn& fnOnValue) {
  BindReader reader(ab, bLittleEndian);
  try {
    return reader.readAll(fnOnValue);
  } catch (const std::bad_alloc&) {
    // A stream of many tiny values takes far more memory as values than as
    // bytes; running out is the host's error, not a crash.
    return {BindRows(), plat::Error::New(plat::Sprintf(
                            "Bind value stream of %v bytes: out of memory at byte offset %v", ab.size(),
                            reader.position()))};
  }
}

bool scanBindValues(plat::ByteView ab, bool bLittleEndian, size_t& nRows) {
  bindShapeScan scan{ab.data() + ab.size(), bLittleEndian};
  const uint8_t* p = ab.data();
  const bool bRead = walkBindRows(p, scan.pEnd, scan);
  nRows = scan.nRows;
  return bRead;
}

plat::Result<HostRows> decodeBindStream(plat::ByteView ab, bool bLittleEndian) {
  return deserializeBindValues(ab, bLittleEndian);
}

plat::Result<BindRows> deserializeBindValues(const void* pBytes, uint64_t uByteCount, bool bLittleEndian,
                                             const BindValueFn& fnOnValue) {
  if (plat::Error err = checkBindStreamByteCount(uByteCount)) return {BindRows(), err};
  if (pBytes == nullptr && uByteCount != 0)
    return {BindRows(), plat::Error::New(plat::Sprintf("Bind value stream of %v bytes has no address", uByteCount))};
  plat::ByteView ab;
  if (pBytes != nullptr) ab = plat::ByteView(static_cast<const uint8_t*>(pBytes), size_t(uByteCount));
  return deserializeBindValues(ab, bLittleEndian, fnOnValue);
}

}  // namespace corvantasql
