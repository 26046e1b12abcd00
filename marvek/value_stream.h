// The tagged value stream: the one binary format in which values cross the
// C boundary between the host packages and the library.
//
//   bind-value stream  host -> library: rows of bound values, each ended by
//                      Z, then one more Z where a row would begin
//   row stream         library -> host: one element per column, then Z;
//                      the R family's batch is several rows and one more Z
//   metadata stream    library -> host: per column S name, S database type
//                      name, S type code, L length, L precision and L scale
//                      (or N N), T or F for nullable; then Z
//
// An element is one ASCII tag and a payload. In the big-endian form every
// number is big-endian; in the little-endian form (the R family's bound
// values and rows) every number is little-endian and a 64-bit integer
// travels as a counted decimal text. The metadata stream is always
// big-endian. Counts are 8 bytes, read as signed.
//
//   B bytes   count, bytes          D float64  8 bytes of the IEEE pattern
//   I int32   4 bytes               L int64    8 bytes (LE form: count, text)
//   N null    -                     S text     count, UTF-8 bytes
//   M number as text, U date, V time, W time with zone, X timestamp,
//   Y timestamp with zone: count, text
//   T true, F false (metadata only); Z end of a row or of the stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/value/bind_stream.h"
#include "corvantasql/value/host_types.h"
#include "corvantasql/value/host_value.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/source_location.h"
#include "platform/sql_value.h"

namespace corvantasql {

// ---------------------------------------------------------------------------
// Reading the bind-value stream.

// The values of one bound row, and the rows of a stream. A value is null,
// a byte sequence, a 64-bit float, a 32-bit or 64-bit integer, a text, or a
// CorvantaValue (M and U to Y).
using BindRow = std::vector<HostValue>;
using BindRows = HostRows;

// The greatest byte count of a bind-value stream: hosts count it in a
// signed 32-bit number.
inline constexpr uint64_t kMaxBindStreamBytes = 2147483647;

// The byte count a host passed for a bind-value stream: an error when it is
// negative (as a signed 64-bit number) or above kMaxBindStreamBytes, so a
// count is never cut or wrapped into a different size.
plat::Error checkBindStreamByteCount(uint64_t uByteCount);

// Called after each decoded value: row and column counting from 1, the
// offset just after the value, the value.
using BindValueFn = std::function<void(size_t nRow, size_t nColumn, size_t nOffset, const HostValue& value)>;

// Decodes a whole bind-value stream in one pass. The bytes are only read
// during the call (they may be the host's own memory): every value owns its
// bytes. Bytes after the final Z are never read. A stream that is cut short,
// has an unknown tag, a negative or overlong count, or (little-endian form)
// a 64-bit integer text that is not a decimal integer within range, fails
// with an error text; nothing is returned then.
plat::Result<BindRows> deserializeBindValues(plat::ByteView ab, bool bLittleEndian,
                                             const BindValueFn& fnOnValue = {});

// The same over the pointer and count that an exported function received:
// the count is checked first (checkBindStreamByteCount); a null pointer
// reads as no bytes with a count of 0 and is an error with any other count.
plat::Result<BindRows> deserializeBindValues(const void* pBytes, uint64_t uByteCount, bool bLittleEndian,
                                             const BindValueFn& fnOnValue = {});

// Reads a stream once for its shape, making no value: true with its row
// count when deserializeBindValues decodes it without error (an M text that
// is no number is the value's error, not the stream's), false otherwise;
// the errors are that function's to word.
bool scanBindValues(plat::ByteView ab, bool bLittleEndian, size_t& nRows);

// deserializeBindValues without a callback: the general form of a batch
// carried undecoded (hostBindStream::fnDecode).
plat::Result<HostRows> decodeBindStream(plat::ByteView ab, bool bLittleEndian);

// ---------------------------------------------------------------------------
// Writing elements and rows. Every writer appends to a buffer that the
// caller clears and reuses, so its capacity carries over from row to row.

void serializeNull(plat::Bytes& ab);
void serializeTerminator(plat::Bytes& ab);
void serializeBool(plat::Bytes& ab, bool b);
void serializeInt(plat::Bytes& ab, int32_t n, bool bLittleEndian);
void serializeDouble(plat::Bytes& ab, double f, bool bLittleEndian);
// L and 8 bytes; in the little-endian form serializeLongAsStr.
void serializeLong(plat::Bytes& ab, int64_t n, bool bLittleEndian);
// L, the count and the decimal text: "-" for a negative number, no other
// sign, no leading zeros.
void serializeLongAsStr(plat::Bytes& ab, int64_t n);
void serializeBytes(plat::Bytes& ab, plat::ByteView aby, bool bLittleEndian);
// The tag, the count and the text's bytes.
void serializeCharacterValue(plat::Bytes& ab, uint8_t uTag, std::string_view s, bool bLittleEndian);
void serializeString(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeNumber(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeDate(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeTime(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeTimeWithTimeZone(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeTimestamp(plat::Bytes& ab, std::string_view s, bool bLittleEndian);
void serializeTimestampWithTimeZone(plat::Bytes& ab, std::string_view s, bool bLittleEndian);

// The tag of a text whose typed value had this cooked data type: M for
// DECIMAL and NUMBER, U for both DATE forms, V, W, X and Y for the time and
// timestamp types, S for every other code (0 for a value that was not
// typed).
uint8_t textTagForType(uint16_t uCookedDataType);

// Writes a DEBUG line; the binding layer passes its own writer.
using DebugLineFn = void (*)(const plat::LogText& text, const plat::SourceLocation& loc);

// Appends one row and its Z. A CorvantaValue is written by its plain host
// form, a text under the tag of its type (textTagForType); texts, integers
// (I for 8 to 32 bits, L for 64), floats, byte sequences and nulls as such;
// a value of any other kind as N. nColumnCount only numbers the DEBUG lines,
// which are written through fnDebug when it is not null. No heap memory is
// taken per value once the buffer has grown to the row's size.
void serializeRow(plat::Bytes& ab, size_t nColumnCount, std::span<const HostValue> values, DebugLineFn fnDebug,
                  bool bLittleEndian);
// The same for the values of the generic SQL layer as a row scan hands them
// over (plat::SqlRows::ScanWith), written straight from the layer's slots:
// an opaque CorvantaValue as a typed value above, an opaque value of any
// other type as N. The DEBUG lines name the kinds as for host values.
void serializeRow(plat::Bytes& ab, size_t nColumnCount, std::span<const plat::SqlValue> values,
                  DebugLineFn fnDebug, bool bLittleEndian);

// The R family's desired row count: 8 bytes, a big-endian signed integer;
// -1 asks for every remaining row of the result.
int64_t readDesiredRowCount(const uint8_t* p);
// Whether a batch that holds nFetched rows takes another: true for -1 and
// while fewer than the desired count were fetched. A count below -1 fetches
// nothing (the batch is then the single Z); 0 is answered before fetching.
constexpr bool wantsAnotherRow(int64_t nDesired, int64_t nFetched) { return nDesired == -1 || nFetched < nDesired; }

// ---------------------------------------------------------------------------
// The column metadata stream.

// The host type of a column's values from its database type name (exact
// comparison): the byte, LOB locator and dataset types a byte sequence,
// FLOAT a 64-bit float, BYTEINT, SMALLINT, INTEGER and BIGINT integers of
// 8, 16, 32 and 64 bits, every other name a text.
HostType HostTypeFromDatabaseTypeName(std::string_view sDatabaseTypeName);

// The one-letter type code of a column: b, d, i, l or s by host type; for a
// typed-value column m, u, v, w, x or y for DECIMAL and NUMBER and the date
// and time types, else by HostTypeFromDatabaseTypeName.
char typeCode(HostType scanType, std::string_view sDatabaseTypeName);

// One column as the pool layer describes it.
struct ColumnMetadata {
  std::string m_sName;
  std::string m_sDatabaseTypeName;
  int64_t m_nLength = 0;  // written whether or not the column has a length
  bool m_bHasPrecisionScale = false;
  int64_t m_nPrecision = 0;
  int64_t m_nScale = 0;
  bool m_bNullable = false;
  HostType m_scanType = T_string;
};

// Appends the metadata stream of the columns, always in the big-endian form.
void serializeColumnMetadata(plat::Bytes& ab, std::span<const ColumnMetadata> columns);

}  // namespace corvantasql
