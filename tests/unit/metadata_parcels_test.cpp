// The metadata parcels (data information, prepare information, statement
// information) decoded from hand-written bytes, the JSON form of column
// metadata, and the malformed parcels that must be refused without reading
// past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/result/column_metadata.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/wire/vocab.h"
#include "rows_fixture.h"
#include "wire_bytes.h"

using namespace corvantasql;
using plat::Bytes;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using wire_bytes::cat;
using wire_bytes::text;

namespace {

// Adds nothing to the shared fixture, whose m_rows, m_con and m_pCon the tests use directly. The
// tests hand a parcel to one of the three parsers of m_rows and then compare the record, name and
// scan-type lists, which run in parallel with one entry per column. A parser returns an error that
// converts to false on success, hence the ASSERT_FALSE around the calls.
class MetadataParcels : public rows_test::RowsFixture {};

// Builds an expected record from the facts a parcel states. The cooked type comes from
// cookedDataType itself (449 gives 448), so a comparison with this record cannot catch a wrong
// mapping; some tests check the cooked number separately. Members not set here keep their
// defaults.
columnMetadata column(uint16_t uRaw, std::string_view sTypeName, uint64_t uByteCount, bool bVarLength) {
  columnMetadata m;
  m.M_uRawDataType = uRaw;
  m.M_uCookedDataType = cookedDataType(uRaw);
  m.M_sTypeName = sTypeName;
  m.M_uByteCount = uByteCount;
  m.m_bHasVarLength = bVarLength;
  return m;
}

// The byte count is passed in rather than worked out with decimalByteCount, so that the comparison
// tests the parser's own derivation from the precision.
columnMetadata decimal(uint16_t uRaw, uint8_t uPrecision, uint8_t uScale, uint64_t uByteCount) {
  columnMetadata m = column(uRaw, "DECIMAL", uByteCount, false);
  m.M_uPrecision = uPrecision;
  m.M_uScale = uScale;
  return m;
}

// A FullContent item (layout 1) of a statement-information parcel, older
// form (no structure or array facts), field by field. `abExtension` is
// appended after the parameter direction.
struct FullItem {
  // The content type decides where the parsers put the item: 1 goes to the parameter list, while
  // 2, 4, 5 and 6 can become result columns.
  uint16_t uContent = 2;
  std::string sDatabase, sObject, sName;
  uint16_t uPosition = 0;
  std::string sAsClause, sTitle, sFormat, sDefault;
  // Both flag strings are written without a length, so they must hold exactly six characters; one
  // more or less would shift the fields after them.
  std::string sFlags1 = "NNNNNN";  // identity, definitely writable, nullable, may be null, searchable, writable
  uint16_t uRawType = 0;
  uint64_t uByteCount = 0;
  uint16_t uPrecision = 0, uScale = 0;
  uint8_t uCharset = 0;
  std::string sFlags2 = "NNNNNN";  // case sensitive, signed, key, unique, expression, sortable
  Bytes abExtension;
};

// Parcel numbers are big-endian, whatever the host's order: u16(169) gives 00 A9.
Bytes u16(uint16_t u) { return {uint8_t(u >> 8), uint8_t(u)}; }
Bytes u64(uint64_t u) {
  Bytes ab(8);
  // The first byte takes the top eight bits (shift 56) and the last the lowest (shift 0), so
  // u64(8) is seven zero bytes and then 08.
  for (int i = 0; i < 8; ++i) ab[i] = uint8_t(u >> (56 - 8 * i));
  return ab;
}
// The count is in bytes and the text has no terminator. An empty text is still written, as 00 00,
// because the reader finds the next field by stepping over this one.
Bytes lenText(std::string_view s) { return cat({u16(uint16_t(s.size())), text(s)}); }

// Lays the fields out in wire order. The literal zeros and empty texts stand for fields FullItem
// has no member for, such as UDT kind, interval digits and maximum character count. With empty
// texts and no extension the body is 60 bytes.
Bytes fullItem(const FullItem& f) {
  Bytes abBody = cat({lenText(f.sDatabase), lenText(f.sObject), lenText(f.sName), u16(f.uPosition),
                      lenText(f.sAsClause), lenText(f.sTitle), lenText(f.sFormat), lenText(f.sDefault),
                      text(f.sFlags1), u16(f.uRawType), u16(0), lenText(""), lenText(""), u64(f.uByteCount),
                      u16(f.uPrecision), u16(0), u16(f.uScale), Bytes{f.uCharset}, u64(0), text(f.sFlags2),
                      Bytes{0x00}, f.abExtension});
  // An item's length covers its body and leaves out these six header bytes, unlike the parcel
  // length in statementInfo, which includes its own header.
  return cat({u16(1), u16(f.uContent), u16(uint16_t(abBody.size())), abBody});
}

// Joins the items and puts the parcel header in front. The length includes that four-byte header:
// one 82-byte item gives 86. It is a 16-bit field, so items plus header must stay below 65536
// bytes.
Bytes statementInfo(std::initializer_list<Bytes> aItems) {
  Bytes abBody = cat(aItems);
  return cat({u16(169), u16(uint16_t(abBody.size() + 4)), abBody});
}

// A full DECIMAL(10,2) item named c, AS Sum, titled a<b, of db1.t1: every
// byte written out by hand.
const Bytes kFullDecimalItem = {
    0x00, 0x01, 0x00, 0x02, 0x00, 0x4C,                    // layout 1, content 2 (RSColumn), 76 bytes
    0x00, 0x03, 'd',  'b',  '1',                           // database
    0x00, 0x02, 't',  '1',                                 // object
    0x00, 0x01, 'c',                                       // column name
    0x00, 0x02,                                            // position
    0x00, 0x03, 'S',  'u',  'm',                           // AS-clause name
    0x00, 0x03, 'a',  '<',  'b',                           // title
    0x00, 0x04, '9',  '.',  '9',  '9',                     // format
    0x00, 0x00,                                            // default value
    'N',  'Y',  'Y',  'Y',  'Y',  'N',                     // identity .. writable
    0x01, 0xE5,                                            // DECIMAL, nullable
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // UDT kind, UDT name, misc info
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,        // byte count
    0x00, 0x0A, 0x00, 0x00, 0x00, 0x02,                    // precision, interval digits, scale
    0x01,                                                  // server character set
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // maximum character count
    'N',  'Y',  'N',  'N',  'Y',  'Y',                     // case sensitive .. sortable
    0x00,                                                  // parameter direction
};

// What kFullDecimalItem must decode to; the JSON test also uses it as its input. The true flags
// follow the two strings of the item: in NYYYYN and NYNNYY the positions holding N are left at
// their defaults here.
columnMetadata fullDecimalRecord() {
  columnMetadata m = decimal(485, 10, 2, 8);
  m.m_bHasPrecScale = true;
  m.M_bNullable = true;
  m.M_sName = "c";
  m.M_sTitle = "a<b";
  m.M_sFormat = "9.99";
  m.M_uServerCharsetCode = 1;
  m.M_sDatabaseName = "db1";
  m.M_sObjectName = "t1";
  m.M_uPosition = 2;
  m.M_sAsClauseName = "Sum";
  m.M_bDefinitelyWritable = true;
  m.M_bMayBeNull = true;
  m.M_bSearchable = true;
  m.M_bSigned = true;
  m.M_bExpression = true;
  m.M_bSortable = true;
  return m;
}

}  // namespace

// ---- Data information

TEST_F(MetadataParcels, DataInfoNarrow) {
  // Each narrow entry is a two-byte type and two bytes whose meaning depends on it: a length for
  // VARCHAR, precision and scale for DECIMAL, length and scale for PERIOD. DECIMAL therefore has
  // no length on the wire, and the 8 bytes expected below come from precision 10.
  const Bytes abParcel = {0x00, 0x47, 0x00, 0x12,  // PCLDATAINFO, 18 bytes
                          0x00, 0x03,              // 3 columns
                          0x01, 0xC1, 0x00, 0x40,  // VARCHAR nullable, 64 bytes
                          0x01, 0xE5, 0x0A, 0x02,  // DECIMAL(10,2)
                          0x03, 0x4C, 0x10, 0x06};  // PERIOD(TIMESTAMP): 16 bytes, scale 6
  ASSERT_FALSE(m_rows.parseDataInfoParcel(71, abParcel));
  columnMetadata period = column(844, "PERIOD(TIMESTAMP)", 16, false);
  period.M_uScale = 6;
  const std::vector<columnMetadata> aWant = {column(449, "VARCHAR", 64, true), decimal(485, 10, 2, 8), period};
  EXPECT_EQ(m_rows.m_aColumnMetadata, aWant);
  // This parcel carries no names, yet the name list gets an empty entry per column so that it
  // stays in step with the records.
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string, T_string, T_string}));
  EXPECT_TRUE(m_rows.m_aParamMetadata.empty());
}

TEST_F(MetadataParcels, DataInfoNarrowByteCountsAndScanTypes) {
  // NUMBER shows that not all numeric types split their two bytes: 00 12 is read as the length 18,
  // not as precision 0 and scale 18. DECIMAL(19,0) is just past the last precision that fits in 8
  // bytes.
  const Bytes abParcel = {0x00, 0x47, 0x00, 0x12, 0x00, 0x03,
                          0x01, 0xE4, 0x13, 0x00,   // DECIMAL(19,0): 16 bytes
                          0x02, 0x5C, 0x00, 0x12,   // NUMBER, a plain 18-byte count
                          0x02, 0xF5, 0x00, 0x01};  // BYTEINT nullable
  ASSERT_FALSE(m_rows.parseDataInfoParcel(71, abParcel));
  const std::vector<columnMetadata> aWant = {decimal(484, 19, 0, 16), column(604, "NUMBER", 18, true),
                                             column(757, "BYTEINT", 1, false)};
  EXPECT_EQ(m_rows.m_aColumnMetadata, aWant);
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string, T_string, T_int8}));
}

TEST_F(MetadataParcels, DataInfoWideInLongForm) {
  // The top bit of the flavor, 0x8092 instead of 0x0092, marks the long form: the two length bytes
  // are zero and a four-byte length follows. The 42 bytes are 8 of header, 4 of count and three
  // entries of 10. The parser is still given the plain flavor 146.
  const Bytes abParcel = {0x80, 0x92, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A,  // PCLDATAINFOX, long form, 42 bytes
                          0x00, 0x00, 0x00, 0x03,                          // 3 columns
                          0x01, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,   // INTEGER nullable
                          0x01, 0xE4, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x02, 0x03,   // DECIMAL: low bytes 18, 3
                          0x01, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00};  // CLOB nullable, 2000 MiB
  ASSERT_FALSE(m_rows.parseDataInfoParcel(146, abParcel));
  // In the wide DECIMAL entry precision and scale fill four bytes each, and just the lowest byte
  // counts: 00 00 01 12 gives 18 and 00 00 02 03 gives 3. The 01 and 02 are there to prove that
  // the higher bytes are dropped.
  const std::vector<columnMetadata> aWant = {column(497, "INTEGER", 4, false), decimal(484, 18, 3, 8),
                                             column(417, "CLOB", 2097152000, true)};
  EXPECT_EQ(m_rows.m_aColumnMetadata, aWant);
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_int32, T_string, T_string}));
}

TEST_F(MetadataParcels, TypedValuesMakeEveryColumnACorvantaValue) {
  // The flag has to be set before the parse, since scan types are chosen while the parcel is read.
  // Without it the two columns, INTEGER (497) and type 688, would scan as T_int32 and T_byteSlice.
  m_rows.m_bCorvantaValues = true;
  const Bytes abParcel = {0x00, 0x47, 0x00, 0x0E, 0x00, 0x02, 0x01, 0xF1, 0x00, 0x04, 0x02, 0xB0, 0x00, 0x10};
  ASSERT_FALSE(m_rows.parseDataInfoParcel(71, abParcel));
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_CorvantaValue, T_CorvantaValue}));
}

TEST(ColumnMetadata, DecimalByteCountFollowsPrecision) {
  // The cases sit on both sides of the steps at 2, 4, 9 and 18 digits. Precisions above 18 take 16
  // bytes, and so does 255, which is far beyond 38.
  const std::pair<uint8_t, uint64_t> aCases[] = {{1, 1}, {2, 1},  {3, 2},  {4, 2},  {5, 4},  {9, 4},
                                                 {10, 8}, {18, 8}, {19, 16}, {38, 16}, {255, 16}};
  for (auto [uPrecision, uBytes] : aCases) EXPECT_EQ(decimalByteCount(uPrecision), uBytes) << int(uPrecision);
}

TEST(ColumnMetadata, ScanTypesByCookedType) {
  // The keys are cooked (even) type codes. The last entry, 0, is no known type and falls back to
  // T_string. With the second argument true, the type no longer matters.
  const std::pair<uint16_t, HostType> aCases[] = {
      {400, T_byteSlice}, {408, T_byteSlice}, {424, T_byteSlice}, {688, T_byteSlice}, {692, T_byteSlice},
      {696, T_byteSlice}, {860, T_byteSlice}, {884, T_byteSlice}, {480, T_float64},   {496, T_int32},
      {500, T_int16},     {600, T_int64},     {756, T_int8},      {448, T_string},    {416, T_string},
      {484, T_string},    {604, T_string},    {880, T_string},    {0, T_string}};
  for (auto [uType, t] : aCases) {
    EXPECT_EQ(columnScanType(uType, false), t) << uType;
    EXPECT_EQ(columnScanType(uType, true), T_CorvantaValue) << uType;
  }
}

// ---- Prepare information

TEST_F(MetadataParcels, PrepInfoNarrowSkipsProcedureInputParameters) {
  // After type and length, an entry holds name, format and title, each with its own length, so
  // entries differ in size (17, 11 and 16 bytes here). The parameter in the middle must be decoded
  // although it is dropped, or the start of the third entry could not be found.
  const Bytes abParcel = cat({
      {0x00, 0x56, 0x00, 0x3C},                          // PCLPREPINFO, 60 bytes
      {0, 0, 0, 0, 0, 0, 0, 0},                          // not read
      {0x00, 0x00, 0x00, 0x03},                          // no summary, 3 columns
      {0x01, 0xC1, 0x00, 0x14, 0x00, 0x01, 'a', 0x00, 0x05, 'X', '(', '2', '0', ')', 0x00, 0x01, 'A'},
      {0x03, 0xB4, 0x00, 0x0A, 0x00, 0x01, 'p', 0x00, 0x00, 0x00, 0x00},  // 948: an input parameter
      {0x03, 0xE5, 0x00, 0x04, 0x00, 0x01, 'n', 0x00, 0x00, 0x00, 0x05, 'C', 'o', 'u', 'n', 't'},  // 997
  });
  ASSERT_FALSE(m_rows.parsePrepInfoParcel(86, abParcel));
  columnMetadata a = column(449, "VARCHAR", 20, true);
  a.M_sName = "a";
  a.M_sFormat = "X(20)";
  a.M_sTitle = "A";
  columnMetadata n = column(997, "INTEGER", 4, false);
  n.M_sName = "n";
  n.M_sTitle = "Count";
  EXPECT_EQ(m_rows.m_aColumnMetadata, (std::vector<columnMetadata>{a, n}));
  // The record keeps the raw code 997 while the cooked one is 496, and it is the cooked code that
  // gives the name INTEGER and the scan type T_int32.
  EXPECT_EQ(m_rows.m_aColumnMetadata[1].M_uCookedDataType, 496);
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"a", "n"}));
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string, T_int32}));
}

TEST_F(MetadataParcels, PrepInfoWideReadsCharsetAndCaseFlag) {
  // A wide entry has eight bytes of length or precision and scale, then a character set byte and a
  // flag byte, then the three texts. Case sensitivity is the top bit of the flag byte: 0x80 sets
  // it, and 0x7F, with the other seven bits on, must not.
  const Bytes abParcel = cat({
      {0x00, 0x7D, 0x00, 0x36},  // PCLPREPINFOX, 54 bytes
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0x00, 0x00, 0x00, 0x02},
      {0x01, 0xE4, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x06, 0x80, 0x00, 0x01, 'd', 0x00, 0x00, 0x00,
       0x00},  // DECIMAL(5,2), charset 6, case sensitive
      {0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x01, 'v', 0x00, 0x00, 0x00,
       0x00},  // VARCHAR(256), charset 1, flags without the top bit
  });
  ASSERT_FALSE(m_rows.parsePrepInfoParcel(125, abParcel));
  columnMetadata d = decimal(484, 5, 2, 4);
  d.M_uServerCharsetCode = 6;
  d.M_bCaseSensitive = true;
  d.M_sName = "d";
  columnMetadata v = column(448, "VARCHAR", 256, true);
  v.M_uServerCharsetCode = 1;
  v.M_sName = "v";
  EXPECT_EQ(m_rows.m_aColumnMetadata, (std::vector<columnMetadata>{d, v}));
}

TEST_F(MetadataParcels, PrepInfoSummaryItemsAreRefused) {
  // The two counts after the eight unread bytes are summary items, then columns. One summary item
  // is enough for a refusal, even with no columns.
  const Bytes abParcel = {0x00, 0x56, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00};
  const plat::Error err = m_rows.parsePrepInfoParcel(86, abParcel);
  EXPECT_EQ(firstLine(err), driverMessage("Summary items are not supported"));
}

// ---- Statement information

TEST_F(MetadataParcels, StatementInfoFullItemFieldByField) {
  // The header is written by hand too, without statementInfo, so this test does not depend on the
  // builders. 0x56 is 86: 4 bytes of parcel header, 6 of item header and 76 of body.
  ASSERT_FALSE(m_rows.parseStatementInfoParcel(cat({{0x00, 0xA9, 0x00, 0x56}, kFullDecimalItem})));
  ASSERT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(m_rows.m_aColumnMetadata[0], fullDecimalRecord());
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"Sum"}));
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string}));

  // The item builder of the other tests writes the same bytes.
  FullItem f;
  // Comparing the builder with the handwritten bytes ties the later tests, which use fullItem, to
  // a layout checked independently of it.
  f.sDatabase = "db1", f.sObject = "t1", f.sName = "c", f.uPosition = 2, f.sAsClause = "Sum", f.sTitle = "a<b";
  f.sFormat = "9.99", f.sFlags1 = "NYYYYN", f.uRawType = 485, f.uByteCount = 8, f.uPrecision = 10, f.uScale = 2;
  f.uCharset = 1, f.sFlags2 = "NYNNYY";
  EXPECT_EQ(fullItem(f), kFullDecimalItem);
}

TEST_F(MetadataParcels, StatementInfoServerDataTypeAndArrayFacts) {
  FullItem f;
  f.sName = "j";
  f.uRawType = 457;  // LONG VARCHAR, nullable
  f.uByteCount = 64000;
  // The extension is optional for the parser: kFullDecimalItem ends at the parameter direction.
  // The array part is a two-byte dimension count, then four-byte upper limits and four-byte lower
  // bounds, so one dimension takes 10 bytes.
  f.abExtension = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x70,  // depth, temporal, attribute name, server type 880
                   0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x01};  // 1 dimension: [10], [1]
  m_con.m_params.M_uLog = LOG_DEBUG;
  CaptureStdout();
  ASSERT_FALSE(m_rows.parseStatementInfoParcel(statementInfo({fullItem(f)})));
  const std::string sOut = GetCapturedStdout();
  ASSERT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  const columnMetadata& m = m_rows.m_aColumnMetadata[0];
  EXPECT_EQ(m.M_uCookedDataType, 456);
  EXPECT_EQ(m.M_uServerDataType, 880);
  // The cooked type alone would name this column LONG VARCHAR. A server type, when the item gives
  // one, wins for the name but leaves the raw and cooked codes as they were.
  EXPECT_EQ(m.M_sTypeName, "JSON");  // the server type names it
  EXPECT_TRUE(m.m_bHasVarLength);
  EXPECT_FALSE(m.m_bHasPrecScale);
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string}));  // by the cooked type
  // The line says m_bHasVarLength:false although the stored record ends up true: it is written
  // after the cooked type is known but before the length fact is filled in. Moving the log call
  // would change this text.
  EXPECT_NE(sOut.find("parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=2-RSColumn nColumn=1 "
                      "{m_bHasPrecScale:false m_bHasVarLength:false M_uRawDataType:457 M_uCookedDataType:456 "),
            std::string::npos)
      << sOut;
  EXPECT_NE(sOut.find(" {uSPParameterDirection:0 uStructDepth:0 uTemporal:0 sAttributeName: uServerDataType:880 "
                      "nArrayNumberOfDimensions:1 auArrayMaxCardinalities:[10] auArrayLowerBounds:[1]}\n"),
            std::string::npos)
      << sOut;
}

TEST_F(MetadataParcels, StatementInfoLimitedNumberAndParameterMarker) {
  // The first item claims 17 bytes while its fields need 16 (2 + 8 + 2 + 2 + 2). The parser must
  // step on by the claimed length; stepping by the fields read would take EE as the start of the
  // second item's header.
  const Bytes abParcel = statementInfo({
      {0x00, 0x02, 0x00, 0x02, 0x00, 0x11, 0x02, 0x5D,          // LimitedContent RSColumn, NUMBER nullable
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12,          // byte count 18
       0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0xEE},               // precision 128, digits, scale 128; unread byte
      {0x00, 0x02, 0x00, 0x01, 0x00, 0x10, 0x01, 0xC1,          // LimitedContent ParamMarker, VARCHAR
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  });
  ASSERT_FALSE(m_rows.parseStatementInfoParcel(abParcel));

  // Precision and scale both arrive as 128, which for NUMBER is not a real value, and are reported
  // as 40 and 0.
  columnMetadata number = column(605, "NUMBER", 18, true);
  number.m_bHasPrecScale = true;
  number.M_uPrecision = 40;
  number.M_uScale = 0;
  EXPECT_EQ(m_rows.m_aColumnMetadata, (std::vector<columnMetadata>{number}));
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{""}));
  // The marker lands in the parameter list alone; the column records and names above still have
  // one entry.
  EXPECT_EQ(m_rows.m_aParamMetadata, (std::vector<columnMetadata>{column(449, "VARCHAR", 64, true)}));
}

TEST_F(MetadataParcels, StatementInfoColumnNames) {
  struct Case {
    bool bColumnName;
    const char* sAsClause;
    const char* sName;
    const char* sTitle;
    const char* sWant;
  };
  // With m_bColumnName off, the first non-empty text of AS clause, column name and title is used.
  // With it on, the column name is taken as it is, so the last case yields an empty name instead
  // of falling back.
  const Case aCases[] = {
      {false, "Sum", "c", "T", "Sum"}, {false, "", "c", "T", "c"}, {false, "", "", "T", "T"},
      {true, "Sum", "c", "T", "c"},    {true, "Sum", "", "T", ""},
  };
  for (const Case& c : aCases) {
    // The cases share m_rows, and the whole list is compared below, so names from the case before
    // must not remain.
    m_rows.m_asColumnNames.clear();
    m_rows.m_bColumnName = c.bColumnName;
    FullItem f;
    f.sAsClause = c.sAsClause, f.sName = c.sName, f.sTitle = c.sTitle, f.uRawType = 448, f.uByteCount = 1;
    ASSERT_FALSE(m_rows.parseStatementInfoParcel(statementInfo({fullItem(f)})));
    EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{c.sWant}))
        << c.bColumnName << " " << c.sAsClause << "/" << c.sName << "/" << c.sTitle;
  }
}

TEST_F(MetadataParcels, StatementInfoKeepsOnlyColumnItems) {
  // This item and the next have the same content type, 5; what separates them is the raw type, 948
  // against 949.
  FullItem input;  // an input parameter of a procedure call: described, not listed
  input.uContent = 5, input.uRawType = 948, input.sName = "in";
  FullItem inout;  // 949: not an input parameter
  inout.uContent = 5, inout.uRawType = 949, inout.sName = "inout";
  FullItem generated;  // auto-generated key column
  generated.uContent = 4, generated.uRawType = 496, generated.sName = "id";
  FullItem afterEnd;
  afterEnd.uContent = 6, afterEnd.uRawType = 452, afterEnd.sName = "after";
  FullItem paramValue;  // a parameter value: logged only
  paramValue.uContent = 8, paramValue.uRawType = 448;
  const Bytes abParcel = statementInfo({
      fullItem(input),
      fullItem(inout),
      {0x00, 0x03, 0x00, 0x07, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00},  // Statistic EstProcTime: logged only
      fullItem(generated),
      fullItem(paramValue),
      {0x00, 0x04, 0x00, 0x00, 0x00, 0x00},  // EndOfList ends nothing
      fullItem(afterEnd),
  });
  ASSERT_FALSE(m_rows.parseStatementInfoParcel(abParcel));
  // Three of the five full items remain, in parcel order. The last one comes after the EndOfList
  // item, so its presence proves that reading goes on to the end of the parcel.
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"inout", "id", "after"}));
  EXPECT_EQ(m_rows.m_atColumnScanTypes, (std::vector<HostType>{T_string, T_int32, T_string}));
  EXPECT_TRUE(m_rows.m_aParamMetadata.empty());
}

TEST_F(MetadataParcels, StatementInfoSummaryItemsAreRefused) {
  // The item has an empty body, too short for a full item, yet the error is about the summary. The
  // content type must therefore be judged before the fields are decoded.
  const plat::Error err = m_rows.parseStatementInfoParcel(statementInfo({{0x00, 0x01, 0x00, 0x03, 0x00, 0x00}}));
  EXPECT_EQ(firstLine(err), driverMessage("Summary items are not supported"));
}

TEST_F(MetadataParcels, StatementInfoColumnCounterInDebugLines) {
  FullItem a;
  a.uRawType = 448;
  FullItem marker = a;
  marker.uContent = 1;
  m_con.m_params.M_uLog = LOG_DEBUG;
  CaptureStdout();
  ASSERT_FALSE(m_rows.parseStatementInfoParcel(
      statementInfo({fullItem(a), {0x00, 0x03, 0x00, 0x07, 0x00, 0x00}, fullItem(a), fullItem(marker), fullItem(a)})));
  const std::string sOut = GetCapturedStdout();
  std::vector<std::string> aCounters;
  // The searched text is nine characters long, so n + 9 is the first digit of the counter. Taking
  // one character is enough while the counters stay below 10.
  for (size_t n = sOut.find(" nColumn="); n != std::string::npos; n = sOut.find(" nColumn=", n + 1)) {
    aCounters.push_back(sOut.substr(n + 9, 1));
  }
  // The first two columns count 1 and 2: the statistic item between them prints no counter and
  // does not disturb it. The marker has another content type and starts again at 1, and the column
  // after it starts again as well.
  EXPECT_EQ(aCounters, (std::vector<std::string>{"1", "2", "1", "1"}));
  EXPECT_NE(sOut.find("parseStatementInfoParcel: uItemLayoutType=3-Statistic uItemContentType=7-EstProcTime\n"),
            std::string::npos)
      << sOut;
}

// ---- Malformed parcels

TEST_F(MetadataParcels, MalformedParcelsAreDriverErrors) {
  struct Case {
    const char* sName;
    int nParser;  // 0 data information, 1 prepare information, 2 statement information
    // Used by parsers 0 and 1; the statement-information parser takes no flavor.
    uint16_t uFlavor;
    Bytes abParcel;
    const char* sWant;
  };
  FullItem arrays;
  arrays.uRawType = 448;
  // Only two bytes follow the dimension count, so the count must be held against what is left of
  // the item. The extension is 11 bytes, which with the 60 fixed ones makes the 71 in the expected
  // message.
  arrays.abExtension = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};  // 65535 dimensions
  // Each case breaks one length or count and leaves what is read before it sound, so that the
  // intended check is the one that fires. CountLies, for example, claims 5 entries of 4 bytes with
  // 4 bytes present. PrepTextPastEnd passes the minimum test, 11 bytes for one column of at least
  // 10, and fails later, when a 9-byte name meets 5 remaining bytes.
  const Case aCases[] = {
      {"HeaderCut", 0, 71, {0x00, 0x47}, "Malformed parcel: its header cannot be read"},
      {"LengthPastEnd", 0, 71, {0x00, 0x47, 0x00, 0x20, 0x00, 0x01, 0x01, 0xC1, 0x00, 0x40},
       "Malformed PCLDATAINFO parcel: its length 32 runs past the 10 bytes received"},
      {"NoCount", 0, 146, {0x00, 0x92, 0x00, 0x06, 0x00, 0x00},
       "Malformed PCLDATAINFOX parcel: its body of 2 bytes is too short for the column count"},
      {"CountLies", 0, 71, {0x00, 0x47, 0x00, 0x0A, 0x00, 0x05, 0x01, 0xC1, 0x00, 0x40},
       "Malformed PCLDATAINFO parcel: 5 columns of 4 bytes each do not fit the 4 bytes that follow the count"},
      {"HugeWideCount", 0, 146, {0x00, 0x92, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF},
       "Malformed PCLDATAINFOX parcel: 4294967295 columns of 10 bytes each do not fit the 0 bytes that follow the "
       "count"},
      {"PrepCountsCut", 1, 86, {0x00, 0x56, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
       "Malformed PCLPREPINFO parcel: its body of 10 bytes is shorter than its 12 bytes of counts"},
      {"PrepCountLies", 1, 86,
       {0x00, 0x56, 0x00, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0x01, 0xC1, 0x00, 0x14, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00},
       "Malformed PCLPREPINFO parcel: 256 columns of at least 10 bytes each do not fit the 10 bytes that follow the "
       "counts"},
      {"PrepTextPastEnd", 1, 86,
       {0x00, 0x56, 0x00, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01, 0x01, 0xC1, 0x00, 0x14, 0x00, 0x09,
        'a', 'b', 'c', 'd', 'e'},
       "Malformed PCLPREPINFO parcel: column 1 of 1 runs past the parcel's end"},
      {"ItemHeaderCut", 2, 169, {0x00, 0xA9, 0x00, 0x07, 0x00, 0x01, 0x00},
       "Malformed PCLSTATEMENTINFO parcel: 3 bytes at its end are too few for an item header"},
      {"ItemPastEnd", 2, 169, {0x00, 0xA9, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x02, 0x00, 0x40, 0x01, 0xC1},
       "Malformed PCLSTATEMENTINFO parcel: a LimitedContent item of 64 bytes runs past the parcel's end (2 bytes "
       "left)"},
      {"LimitedItemShort", 2, 169,
       {0x00, 0xA9, 0x00, 0x12, 0x00, 0x02, 0x00, 0x02, 0x00, 0x08, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "Malformed PCLSTATEMENTINFO parcel: a LimitedContent RSColumn item of 8 bytes is too short for its fields"},
      {"FullItemTextPastItem", 2, 169, {0x00, 0xA9, 0x00, 0x0D, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x09, 'd'},
       "Malformed PCLSTATEMENTINFO parcel: a FullContent RSColumn item of 3 bytes is too short for its fields"},
      {"ArrayDimensionsLie", 2, 169, statementInfo({fullItem(arrays)}),
       "Malformed PCLSTATEMENTINFO parcel: a FullContent RSColumn item of 71 bytes is too short for its fields"},
  };
  for (const Case& c : aCases) {
    // A fresh object keeps columns stored by an earlier case out of the size checks. The
    // assignment also replaces the connection pointer, which must be set again before parsing.
    m_rows = CorvantaRows();
    m_rows.m_con = m_pCon;
    // An exact-size copy, so that a read past the end is caught.
    const Bytes ab = c.abParcel;
    plat::Error err = c.nParser == 0   ? m_rows.parseDataInfoParcel(c.uFlavor, ab)
                      : c.nParser == 1 ? m_rows.parsePrepInfoParcel(c.uFlavor, ab)
                                       : m_rows.parseStatementInfoParcel(ab);
    EXPECT_EQ(firstLine(err), driverMessage(c.sWant)) << c.sName;
    EXPECT_EQ(err.code(), 0) << c.sName;
    // Holds after a failure as well: a column decoded in part must not leave a record without its
    // name and scan type.
    EXPECT_EQ(m_rows.m_aColumnMetadata.size(), m_rows.m_asColumnNames.size()) << c.sName;
    EXPECT_EQ(m_rows.m_aColumnMetadata.size(), m_rows.m_atColumnScanTypes.size()) << c.sName;
  }
}

// ---- JSON

TEST_F(MetadataParcels, JSONMatchesFieldForField) {
  m_rows.m_aColumnMetadata = {fullDecimalRecord()};
  // The whole text is compared, so key order is part of the format, and empty, zero and false
  // fields are written out. m_bHasPrecScale is true in this record but has no key.
  EXPECT_EQ(m_rows.safeMarshal(m_rows.m_aColumnMetadata),
            R"([{"RawDataType":485,"CookedDataType":484,"Nullable":true,"TypeName":"DECIMAL","Name":"c",)"
            R"("Title":"a\u003cb","Format":"9.99","ByteCount":8,"Precision":10,"Scale":2,"ServerCharsetCode":1,)"
            R"("CaseSensitive":false,"DatabaseName":"db1","ObjectName":"t1","Position":2,"AsClauseName":"Sum",)"
            R"("DefaultValue":"","IdentityColumn":false,"DefinitelyWritable":true,"MayBeNull":true,)"
            R"("Searchable":true,"Writable":false,"UDTKind":0,"UDTName":"","DataTypeMiscInfo":"",)"
            R"("IntervalDigits":0,"MaxCharacterCount":0,"Signed":true,"KeyColumn":false,"Unique":false,)"
            R"("Expression":true,"Sortable":true,"ServerDataType":0}])");
}

TEST_F(MetadataParcels, JSONOfNoRecordsIsNull) {
  // An empty list is written as null, not as [].
  EXPECT_EQ(m_rows.safeMarshal(m_rows.m_aParamMetadata), "null");
}

TEST_F(MetadataParcels, JSONEscapesMarkupAndReplacesInvalidUTF8) {
  columnMetadata m;
  m.M_sName = "<a & b>";
  // The byte FF cannot occur in UTF-8 and must come out as U+FFFD, the bytes EF BF BD. The quote
  // and the newline test the ordinary JSON escapes.
  m.M_sTitle = "x\xFFy\"\n";
  // The largest 64-bit value: a signed number would turn it negative and a double would round it
  // up by one.
  m.M_uByteCount = 18446744073709551615u;
  const std::string s = m_rows.safeMarshal(std::vector<columnMetadata>{m, m});
  EXPECT_NE(s.find(R"("Name":"\u003ca \u0026 b\u003e")"), std::string::npos) << s;
  EXPECT_NE(s.find("\"Title\":\"x\xEF\xBF\xBDy\\\"\\n\""), std::string::npos) << s;
  EXPECT_NE(s.find(R"("ByteCount":18446744073709551615)"), std::string::npos) << s;
  // The input texts contain neither a comma nor a colon followed by a space, so a match could only
  // come from the writer's own layout. Two records are passed so that the separator between them
  // is covered.
  EXPECT_EQ(s.find(", "), std::string::npos) << s;  // compact
  EXPECT_EQ(s.find(": "), std::string::npos) << s;
  EXPECT_EQ(s.front(), '[');
  const auto j = nlohmann::json::parse(s);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].size(), 33u);
  // Parsing gives back the original characters, so the markup escapes change the spelling and not
  // the value.
  EXPECT_EQ(j[0]["Name"], "<a & b>");
}

TEST(ColumnMetadata, ItemTableNames) {
  // Layout names exist for 1 to 5 and content names up to 8; the numbers just outside must give
  // "unknown" instead of reading beyond the table.
  EXPECT_EQ(nameOf(LAYOUT_TYPE, 1), "FullContent");
  EXPECT_EQ(nameOf(LAYOUT_TYPE, 5), "StructContent");
  EXPECT_EQ(nameOf(LAYOUT_TYPE, 0), "unknown");
  EXPECT_EQ(nameOf(LAYOUT_TYPE, 6), "unknown");
  EXPECT_EQ(nameOf(CONTENT_TYPE, 3), "RSSummary");
  EXPECT_EQ(nameOf(CONTENT_TYPE, 8), "ParamValue");
  EXPECT_EQ(nameOf(CONTENT_TYPE, 9), "unknown");
}
