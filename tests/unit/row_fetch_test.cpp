// Reading rows from canned responses written out by hand: the fields of
// every record layout, NULLs, multipart rows, malformed and lying records,
// the ends of result sets, the fake result set, the column types, the
// Continue and cancel exchanges against a loopback peer, CSV-export
// refusals and the hand-over to a Bulkdrain job's export sessions.
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/result/row_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/record_sink.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/wire/vocab.h"
#include "escape_fixture.h"
#include "loopback_peer.h"
#include "rows_fixture.h"
#include "scripted_peer.h"
#include "wire_bytes.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

// Host values compare by kind and content (a typed value by all its fields).
namespace corvantasql {
// Both operator== and PrintTo go through this text, so a failed EXPECT_EQ prints the very strings
// that were compared. The kind name goes in front because "%v" alone may give the same text for
// two kinds, such as the integer 7 and the string "7".
std::string describe(const HostValue& v) {
  if (v.is<CorvantaValue>()) return v.as<CorvantaValue>().DebugString();
  return std::string(hostKindName(v)) + ":" + plat::Sprintf("%v", v);
}
// It stands in the namespace of HostValue because argument-dependent lookup searches there; the
// EXPECT_EQ calls on single values and on vectors of values depend on that. Two values are equal
// when their descriptions are the same text.
bool operator==(const HostValue& a, const HostValue& b) { return describe(a) == describe(b); }
// GoogleTest finds this by argument-dependent lookup as well and uses it in place of a raw byte
// dump when an expectation fails.
void PrintTo(const HostValue& v, std::ostream* os) { *os << describe(v); }
}  // namespace corvantasql

using namespace corvantasql;
using plat::Bytes;
using plat::ByteView;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using wire_bytes::cat;

namespace {

// ---- Parcels written out by hand

// Statement 1 of a Select (activity type 1): activity count 2, one field.
const Bytes kSuccessSelect = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00,
                              0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// Statement 2 of a Select: activity count 1.
const Bytes kSuccessSelect2 = {0x00, 0x08, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00,
                               0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// One VARCHAR(32) column (raw type 449: nullable).
const Bytes kDataInfoVarchar = {0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xC1, 0x00, 0x20};
// One INTEGER column (raw type 497).
const Bytes kDataInfoInteger = {0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xF1, 0x00, 0x04};
// A parcel opens with a 2-byte flavor and a 2-byte length, both big-endian, and the length counts
// these four bytes too. So 00 0B 00 04 is flavor 11 with an empty body, the 11 that tests compare
// with cursorFlavor().
const Bytes kEndStatement = {0x00, 0x0B, 0x00, 0x04};
// Flavor 12. After the last statement of a response the cursor comes to rest here.
const Bytes kEndRequest = {0x00, 0x0C, 0x00, 0x04};
// Flavor 145, which closes the run of flavor 144 (0x90) parts that make up one long row.
const Bytes kEndMultipart = {0x00, 0x91, 0x00, 0x04};
// Failure of statement 1: error 3807 "oops!".
const Bytes kFailure = {0x00, 0x09, 0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x0E,
                        0xDF, 0x00, 0x05, 'o',  'o',  'p',  's',  '!'};
// The success parcel with which the gateway answers a cancel (activity 28).
const Bytes kSuccessAbort = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00};

// VARCHAR records of one column: no NULL bit, the 2-byte length, the text.
const Bytes kRecordAb = {0x00, 0x0A, 0x00, 0x09, 0x00, 0x00, 0x02, 'a', 'b'};
// The length 9 is 4 header bytes, 1 presence byte, 2 length bytes and 2 characters.
const Bytes kRecordCd = {0x00, 0x0A, 0x00, 0x09, 0x00, 0x00, 0x02, 'c', 'd'};
// INTEGER records of one column.
const Bytes kRecord7 = {0x00, 0x0A, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x07};
// The presence byte 0x80 has its highest bit set, which makes column 1 NULL, yet the four value
// bytes are still sent.
const Bytes kRecordNull = {0x00, 0x0A, 0x00, 0x09, 0x80, 0x00, 0x00, 0x00, 0x00};

// Builds the metadata of one column from its base type. The raw type is the base type plus one,
// the nullable form, so column(448, 32) gets raw type 449; the name and the variable-length flag
// come from the driver's own type table. M_bNullable and m_bHasPrecScale are left at their
// defaults, so a test that needs them sets them itself.
columnMetadata column(uint16_t uType, uint64_t uByteCount = 0, uint8_t uScale = 0, uint8_t uPrecision = 0) {
  columnMetadata c;
  c.M_uRawDataType = uint16_t(uType + 1);
  c.M_uCookedDataType = uType;
  c.M_uByteCount = uByteCount;
  c.M_uScale = uScale;
  c.M_uPrecision = uPrecision;
  c.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
  c.m_bHasVarLength = dataTypeInfo(uType).bVariableLength;
  return c;
}

// The typed value a field is expected to give.
struct Want {
  // False for a NULL; abValue is then expected to be empty, although the record may carry filler
  // bytes for the field.
  bool bPresent;
  uint16_t uType;
  // Not simply the column's scale: a TIME(6) column declares 6 and its value is expected with 0,
  // while DECIMAL, PERIOD and INTERVAL values take the scale over.
  uint8_t uScale;
  // 0 for a value that is present. For a NULL of a fixed-width type it is the column's width, such
  // as 4 for INTEGER, and for a NULL of a type with a length prefix it is 0 again.
  uint64_t uByteCount;
  Bytes abValue;
};

// The ASSERT keeps as<CorvantaValue>() from running on another kind of value. It returns from this
// helper only, so a caller's loop goes on to the remaining columns, and sWhere tells which column
// failed.
void expectValue(const HostValue& v, const Want& w, const std::string& sWhere) {
  ASSERT_TRUE(v.is<CorvantaValue>()) << sWhere;
  const CorvantaValue& cv = v.as<CorvantaValue>();
  EXPECT_FALSE(cv.m_err) << sWhere;
  EXPECT_EQ(cv.m_bPresent, w.bPresent) << sWhere;
  EXPECT_EQ(cv.m_uCookedDataType, w.uType) << sWhere;
  EXPECT_EQ(cv.m_uScale, w.uScale) << sWhere;
  EXPECT_EQ(cv.m_uByteCount, w.uByteCount) << sWhere;
  EXPECT_EQ(cv.m_abyValue.toBytes(), w.abValue) << sWhere;
}

// Values of other kinds, NULL among them, become a marker instead of a failure, so a list built by
// readAll() can show where a NULL row stood.
std::string text(const HostValue& v) { return v.is<std::string>() ? v.as<std::string>() : "<not text>"; }

// Fixture for the tests that read from parcels in memory. hold() puts the cursor straight on a
// parcel without going through processResponseBundle(), so a test that uses it must set the column
// metadata itself, while a test that passes response() to processResponseBundle() gets the
// metadata from the parcels.
class RowFetch : public rows_test::RowsFixture {
 protected:
  // Sets the cursor on the first of the given parcels, held in one message.
  void hold(std::initializer_list<Bytes> aParcels) {
    // Kept as a member so that a test can compare the message's bytes or address with the cursor
    // after the rows have moved.
    m_response = response(aParcels);
    m_rows.m_abyCurrentParcelHeader = m_response.cursorAt(0);
  }
  // Joins the parcels into one message body, as they would arrive, and splits it with the driver's
  // own code, so the cursor works on the same structure as after a network read.
  responseParcels response(std::initializer_list<Bytes> aParcels) {
    auto pBody = std::make_shared<const Bytes>(cat(aParcels));
    plat::Result<responseParcels> split = splitResponseParcels(m_con, pBody, *pBody);
    // An EXPECT and not an ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot stand in a function that returns one.
    EXPECT_FALSE(split.err) << split.err.text();
    return split.value;
  }
  // The values met in these tests are 10 for a record, 11 for the end of a statement, 12 for the
  // end of the request, 145 for the end of a multipart row and 205 for a statement status.
  uint16_t cursorFlavor() const { return m_rows.m_abyCurrentParcelHeader.cookedFlavor(); }

  // Reads every row of the current result set (one column each) as text.
  std::vector<std::string> readAll() {
    // Collects rows until the end of data or the first error. An error becomes the last entry of
    // the list, so a comparison with the expected rows fails and shows its text next to the rows
    // read before it.
    std::vector<std::string> as;
    for (;;) {
      HostValue v;
      // The span has one slot, so this helper suits result sets of one column; a wider row would
      // be refused with an error.
      Error err = m_rows.Next(std::span<HostValue>(&v, 1));
      // This must come before the general check: the end of data is reported as an error too, and
      // would otherwise add an "error:" entry to every complete result set.
      if (err.is(ErrEndOfData())) return as;
      if (err) {
        as.push_back("error: " + firstLine(err));
        return as;
      }
      as.push_back(v.is<int32_t>() ? std::to_string(v.as<int32_t>()) : text(v));
    }
  }

  // The response that hold() set up last; a second hold() in the same test replaces it.
  responseParcels m_response;
};

// ---- Record layouts

// Nine columns, one of each layout and the ninth NULL (its bit is 0x80 of
// the second presence byte).
const std::vector<columnMetadata> kEveryLayout = {
    column(448, 32),          // VARCHAR
    column(400, 1000),        // BLOB
    column(604, 0, 0, 10),    // NUMBER
    column(496, 4),           // INTEGER
    column(484, 8, 2, 10),    // DECIMAL(10,2)
    column(452, 5),           // CHAR(5)
    column(844, 20, 6),       // PERIOD(TIMESTAMP(6))
    column(760, 15, 6),       // TIME(6)
    column(800, 14, 3, 2),    // INTERVAL DAY(2) TO SECOND(3)
};
// Presence bits run from the highest bit of the first byte, so column 9 is the 0x80 of the second
// byte. The DECIMAL bytes 0x3039 are 12345, which scale 2 turns into 123.45. The NULL interval
// still takes up its 14 bytes.
const Bytes kEveryLayoutBody = {
    0x00, 0x80,                                                  // presence: column 9 is NULL
    0x00, 0x03, 'a', 'b', 'c',                                   // VARCHAR "abc"
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xDE, 0xAD,  // BLOB of 2 bytes
    0x03, 0x00, 0x00, 0x07,                                      // NUMBER 7 (scale 0)
    0x00, 0x00, 0x01, 0x00,                                      // INTEGER 256
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39,              // DECIMAL 123.45
    'a',  'b',  ' ',  ' ',  ' ',                                 // CHAR(5)
    0x00, 0x04, 0x01, 0x02, 0x03, 0x04,                          // PERIOD: 4 bytes
    '1',  '2',  ':',  '3',  '4',  ':',  '5',  '6',  '.',  '1',  '2', '3', '4', '5', '6',  // TIME(6)
    ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ', ' ', ' ', ' ',       // NULL interval
};

// Decodes one body that mixes all the field layouts, so a wrong width or prefix in one column
// shifts the columns after it and fails them too.
TEST_F(RowFetch, FieldsOfEveryLayout) {
  m_rows.m_bCorvantaValues = true;
  m_rows.m_aColumnMetadata = kEveryLayout;
  std::vector<HostValue> dest(kEveryLayout.size());
  // decodeRecordBody() takes the bytes behind the 4-byte parcel header, beginning with the
  // presence bytes.
  ASSERT_FALSE(m_rows.decodeRecordBody(kEveryLayoutBody, dest));
  // The length prefixes are no longer part of the values: the BLOB's eight length bytes are gone
  // and DE AD remains. NUMBER drops only its one length byte and keeps the two scale bytes, so 03
  // 00 00 07 gives 00 00 07.
  const Want aWant[] = {
      {true, 448, 0, 0, {'a', 'b', 'c'}},
      {true, 400, 0, 0, {0xDE, 0xAD}},
      {true, 604, 0, 0, {0x00, 0x00, 0x07}},
      {true, 496, 0, 0, {0x00, 0x00, 0x01, 0x00}},
      {true, 484, 2, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39}},
      {true, 452, 0, 0, {'a', 'b', ' ', ' ', ' '}},
      {true, 844, 6, 0, {0x01, 0x02, 0x03, 0x04}},
      {true, 760, 0, 0, {'1', '2', ':', '3', '4', ':', '5', '6', '.', '1', '2', '3', '4', '5', '6'}},
      {false, 800, 3, 14, {}},
  };
  for (size_t i = 0; i < dest.size(); ++i) expectValue(dest[i], aWant[i], "column " + std::to_string(i + 1));
}

// A NULL field still takes room in the record: a prefix of zero for the types with a length, the
// full width for the others. The last column shows that each skip is exact, since its length must
// be found at byte 55: 2 presence bytes, then 2 + 8 + 1 + 8 + 4 + 15 + 12 + 3.
TEST_F(RowFetch, NullsSkipTheirFields) {
  m_rows.m_bCorvantaValues = true;
  m_rows.m_aColumnMetadata = {column(448, 32),  column(400, 1000), column(604, 0, 0, 10), column(484, 8, 2, 10),
                              column(496, 4),   column(760, 15, 6), column(836, 12, 6),  column(692, 3),
                              column(448, 32)};
  const Bytes abBody = {
      0xFF, 0x00,                                      // the first eight are NULL, the ninth is not
      0x00, 0x00,                                      // VARCHAR: length 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // BLOB: the length alone
      0x00,                                            // NUMBER: length 0
      0, 0, 0, 0, 0, 0, 0, 0,                          // DECIMAL: 8 bytes
      0, 0, 0, 0,                                      // INTEGER: 4 bytes
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',  // TIME(6): 15 bytes
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // PERIOD(TIME(6)): 12 bytes
      0, 0, 0,                                         // BYTE(3)
      0x00, 0x01, 'z',                                 // VARCHAR "z"
  };
  std::vector<HostValue> dest(9);
  ASSERT_FALSE(m_rows.decodeRecordBody(abBody, dest));
  // The fixed-width NULLs carry their column's byte count (8, 4, 15, 12 and 3) and the
  // length-prefixed ones carry 0. Only the ninth value is present.
  const Want aWant[] = {
      {false, 448, 0, 0, {}},  {false, 400, 0, 0, {}}, {false, 604, 0, 0, {}},
      {false, 484, 2, 8, {}},  {false, 496, 0, 4, {}}, {false, 760, 0, 15, {}},
      {false, 836, 6, 12, {}}, {false, 692, 0, 3, {}}, {true, 448, 0, 0, {'z'}},
  };
  for (size_t i = 0; i < dest.size(); ++i) expectValue(dest[i], aWant[i], "column " + std::to_string(i + 1));
}

// An empty VARCHAR and a NULL one have the same bytes, 00 00, in the record; just the presence bit
// tells them apart.
TEST_F(RowFetch, EmptyAndNullVarcharEachTakeTwoBytes) {
  m_rows.m_bCorvantaValues = true;
  m_rows.m_aColumnMetadata = {column(448, 32), column(448, 32), column(496, 4)};
  // 0x40 is the second-highest bit, so column 2 is NULL. After two lengths of zero the INTEGER
  // starts at byte 5 and reads 0x2A, which is 42.
  const Bytes abBody = {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
  std::vector<HostValue> dest(3);
  ASSERT_FALSE(m_rows.decodeRecordBody(abBody, dest));
  expectValue(dest[0], {true, 448, 0, 0, {}}, "present");
  expectValue(dest[1], {false, 448, 0, 0, {}}, "NULL");
  expectValue(dest[2], {true, 496, 0, 0, {0x00, 0x00, 0x00, 0x2A}}, "after");
}

// Decodes the same body twice, once to typed values and once straight to host values, and requires
// the direct way to agree with AsHostType() for each column.
TEST_F(RowFetch, HostValuesAreThePlainFormsOfTheTypedOnes) {
  m_rows.m_aColumnMetadata = kEveryLayout;
  std::vector<HostValue> aTyped(kEveryLayout.size()), aHost(kEveryLayout.size());
  m_rows.m_bCorvantaValues = true;
  ASSERT_FALSE(m_rows.decodeRecordBody(kEveryLayoutBody, aTyped));
  m_rows.m_bCorvantaValues = false;
  ASSERT_FALSE(m_rows.decodeRecordBody(kEveryLayoutBody, aHost));
  for (size_t i = 0; i < aHost.size(); ++i) {
    EXPECT_EQ(aHost[i], aTyped[i].as<CorvantaValue>().AsHostType()) << "column " << i + 1;
  }
  // Literal values are checked as well, because the comparison above would also pass if both ways
  // shared one mistake.
  EXPECT_EQ(text(aHost[0]), "abc");
  EXPECT_EQ(aHost[1], HostValue(Bytes{0xDE, 0xAD}));
  EXPECT_EQ(text(aHost[2]), "7");
  EXPECT_EQ(aHost[3], HostValue(int32_t(256)));
  EXPECT_EQ(text(aHost[4]), "123.45");
  EXPECT_TRUE(aHost[8].isNull());

  // An export path hands out plain values even with typed values on.
  m_rows.m_bCorvantaValues = true;
  // Setting the path is enough here: m_bCorvantaValues is still true, and yet the row must equal
  // the one decoded with it false.
  m_rows.m_sExportPathName = "/tmp/out.csv";
  std::vector<HostValue> aExport(kEveryLayout.size());
  ASSERT_FALSE(m_rows.decodeRecordBody(kEveryLayoutBody, aExport));
  EXPECT_EQ(aExport, aHost);
}

// Every type with a host form of its own, long enough to leave the typed
// value's inline bytes, into slots that hold values of other kinds.
TEST_F(RowFetch, HostFormOfEveryDecodableType) {
  // One column type and its field as it lies in a record; the loop puts the presence byte in
  // front.
  struct Case {
    uint16_t uType;
    Bytes abField;  // the whole field, prefix included
  };
  // 40 bytes, which a 2-byte length writes as 00 28 and an 8-byte length as seven zeros and 40.
  const Bytes abLongText(40, 'x');
  // Puts the 2-byte big-endian length in front of a value; for {1, 2, 3} it gives 00 03 01 02 03.
  const auto len2 = [](const Bytes& ab) { return cat({{uint8_t(ab.size() >> 8), uint8_t(ab.size())}, ab}); };
  const Case aCases[] = {
      {400, cat({{0, 0, 0, 0, 0, 0, 0, 40}, abLongText})}, {416, cat({{0, 0, 0, 0, 0, 0, 0, 40}, abLongText})},
      {852, cat({{0, 0, 0, 0, 0, 0, 0, 2}, {'<', '>'}})},  {880, cat({{0, 0, 0, 0, 0, 0, 0, 2}, {'{', '}'}})},
      {408, len2(abLongText)},                             {424, len2({1, 2, 3})},
      {448, len2(abLongText)},                             {456, len2(abLongText)},
      {688, len2(abLongText)},                             {696, len2({9})},
      {860, len2({1})},                                    {884, len2({2})},
      {604, {0x03, 0x00, 0x02, 0x7B}},                      {480, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {500, {0xFF, 0xFE}},                                 {600, {0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {756, {0x80}},                                       {752, {0x00, 0x1E, 0x85, 0xF5}},
      {748, {'2', '0', '2', '4', '-', '0', '1', '0', '2'}}, {692, {1, 2, 3}},
  };
  for (const Case& c : aCases) {
    // A fixed field has no length of its own and is read by the column's byte count, so that must
    // equal the field's size. For the types with a prefix, 64 is only a declared maximum that the
    // 40-byte texts stay under.
    const uint64_t uByteCount = recordFieldLayout(c.uType) == fieldLayout::fixed ? c.abField.size() : 64;
    m_rows.m_aColumnMetadata = {column(c.uType, uByteCount)};
    const Bytes abBody = cat({{0x00}, c.abField});
    // The host slot starts as an int16 5 so that a decoder which filled in a value without
    // changing the slot's kind would be noticed.
    HostValue typed, host = HostValue(int16_t(5));
    m_rows.m_bCorvantaValues = true;
    ASSERT_FALSE(m_rows.decodeRecordBody(abBody, std::span<HostValue>(&typed, 1))) << c.uType;
    m_rows.m_bCorvantaValues = false;
    ASSERT_FALSE(m_rows.decodeRecordBody(abBody, std::span<HostValue>(&host, 1))) << c.uType;
    EXPECT_EQ(host, typed.as<CorvantaValue>().AsHostType()) << c.uType;
  }
}

// Eight presence bits fill a byte, so a ninth column needs a second one, and the first value then
// starts at byte 2 and not at byte 1.
TEST_F(RowFetch, NineColumnsTakeTwoPresenceBytes) {
  m_rows.m_aColumnMetadata.assign(9, column(496, 4));
  // The same mask in both bytes: 0x80 stands for column 1 in the first and for column 9 in the
  // second.
  Bytes abBody = {0x80, 0x80};
  // Each value is its own column number, so a mix-up of columns shows in the number read. The two
  // NULL columns carry their four bytes as well.
  for (int i = 0; i < 9; ++i) abBody.insert(abBody.end(), {0x00, 0x00, 0x00, uint8_t(i + 1)});
  std::vector<HostValue> dest(9);
  ASSERT_FALSE(m_rows.decodeRecordBody(abBody, dest));
  EXPECT_TRUE(dest[0].isNull());
  for (int i = 1; i < 8; ++i) EXPECT_EQ(dest[size_t(i)], HostValue(int32_t(i + 1))) << i;
  EXPECT_TRUE(dest[8].isNull());
}

// A type that cannot be decoded fails the row, but the row still counts as consumed: the columns
// before it are filled in and the next read goes on behind it.
TEST_F(RowFetch, UnsupportedTypeFailsTheRowAfterTheEarlierColumns) {
  for (uint16_t uType : {404, 412, 420, 428, 440, 464, 468, 472, 504, 508, 512, 516, 856, 888, 0}) {
    m_rows.m_aColumnMetadata = {column(496, 4), column(uType, 4), column(496, 4)};
    // The length 0x11 is 17: 4 header bytes, 1 presence byte and three 4-byte fields. The presence
    // byte 0x40 makes column 2 NULL, so the type is refused even where there is no value to
    // decode.
    hold({cat({{0x00, 0x0A, 0x00, 0x11, 0x40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}}), kEndStatement});
    std::vector<HostValue> dest(3);
    const Error err = m_rows.Next(dest);
    EXPECT_EQ(firstLine(err), driverMessage("Column 2 unsupported data type " + std::to_string(uType)));
    EXPECT_EQ(dest[0], HostValue(int32_t(1)));
    EXPECT_EQ(cursorFlavor(), 11) << "the cursor is past the row";
  }
}

// ---- Records from the network that lie

TEST_F(RowFetch, MalformedRecords) {
  // A body that contradicts its metadata, with the message that names the column and both counts.
  struct Case {
    const char* sName;
    std::vector<columnMetadata> aColumns;
    Bytes abBody;
    const char* sWant;
  };
  // The bytes that remain are counted after the field's prefix: in 00 | 00 05 | 'a' 'b' the text
  // claims 5 and 2 remain. The lengths near the top of the 64-bit range must be compared without
  // adding them to an offset, since such a sum would wrap around and look small. A NULL bit does
  // not excuse a field from the check.
  const Case aCases[] = {
      {"NoPresenceBits", {column(496, 4)}, {}, "Malformed record: its 0 bytes are too few for the presence bits of 1 columns"},
      {"NinthColumnWithoutItsByte",
       std::vector<columnMetadata>(9, column(496, 4)),
       {0xFF},
       "Malformed record: its 1 bytes are too few for the presence bits of 9 columns"},
      {"CutLength2", {column(448, 32)}, {0x00, 0x00}, "Malformed record: column 1 (VARCHAR) needs a 2-byte length where 1 bytes remain"},
      {"CutLength8", {column(400, 9)}, {0x00, 0, 0, 0, 0, 0, 0, 0}, "Malformed record: column 1 (BLOB) needs a 8-byte length where 7 bytes remain"},
      {"NumberWithoutItsLength", {column(604, 0)}, {0x00}, "Malformed record: column 1 (NUMBER) needs a 1-byte length where 0 bytes remain"},
      {"Length2PastTheEnd", {column(448, 32)}, {0x00, 0x00, 0x05, 'a', 'b'}, "Malformed record: column 1 (VARCHAR) has 5 bytes where 2 remain"},
      {"HugeLength8",
       {column(400, 9)},
       {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "Malformed record: column 1 (BLOB) has 18446744073709551615 bytes where 1 remain"},
      {"Length1PastTheEnd", {column(604, 0)}, {0x00, 0x04, 0, 0, 1}, "Malformed record: column 1 (NUMBER) has 4 bytes where 3 remain"},
      {"FixedPastTheEnd", {column(600, 8)}, {0x00, 1, 2, 3}, "Malformed record: column 1 (BIGINT) has 8 bytes where 3 remain"},
      {"NullFixedPastTheEnd", {column(600, 8)}, {0x80, 1, 2, 3}, "Malformed record: column 1 (BIGINT) has 8 bytes where 3 remain"},
      {"NullVarcharLies", {column(448, 32)}, {0x80, 0x00, 0x09}, "Malformed record: column 1 (VARCHAR) has 9 bytes where 0 remain"},
      {"ByteCountBeyondAnything", {column(452, uint64_t(1) << 62)}, {0x00, 'a'},
       "Malformed record: column 1 (CHAR) has 4611686018427387904 bytes where 1 remain"},
  };
  for (const Case& c : aCases) {
    m_rows.m_aColumnMetadata = c.aColumns;
    std::vector<HostValue> dest(c.aColumns.size());
    EXPECT_EQ(firstLine(m_rows.decodeRecordBody(c.abBody, dest)), driverMessage(c.sWant)) << c.sName;
    // A sink that takes the fields as they lie gets the same fault, and no
    // field of the record.
    struct FieldSink final : recordSink {
      // Both ways of handing over a record raise the same counter, so the test does not depend on
      // which one NextTo() picks.
      void writeRecord(const CorvantaRows&, std::span<const recordField>, bool) override { ++nRecords; }
      void writeValues(std::span<const plat::SqlValue>) override { ++nRecords; }
      int nRecords = 0;
    } sink;
    // The parcel length includes the 4 header bytes: a body of 3 bytes is announced as 7.
    const size_t nParcel = 4 + c.abBody.size();
    // The same body again, now as a parcel under the cursor, because NextTo() reads from the
    // cursor and not from a body it is given.
    hold({cat({{0x00, 0x0A, uint8_t(nParcel >> 8), uint8_t(nParcel)}, c.abBody}), kEndStatement});
    std::vector<plat::SqlValue> aSlots(c.aColumns.size());
    EXPECT_EQ(firstLine(m_rows.NextTo(sink, aSlots)), driverMessage(c.sWant)) << c.sName << " (to a sink)";
    EXPECT_EQ(sink.nRecords, 0) << c.sName;
  }
}

// The number of slots is checked before anything moves, so a caller that passed too few can read
// the same row again with enough of them.
TEST_F(RowFetch, TooFewSlotsLeaveTheCursor) {
  m_rows.m_aColumnMetadata = {column(448, 32), column(448, 32)};
  hold({kRecordAb, kEndStatement});
  HostValue v;
  EXPECT_EQ(firstLine(m_rows.Next(std::span<HostValue>(&v, 1))),
            driverMessage("A row of 2 columns cannot be read into 1 values"));
  // 10 is the flavor of the record, which is still current.
  EXPECT_EQ(cursorFlavor(), 10);
}

// The parcel claims 0x40, or 64, bytes in a message of 9. Splitting the response in hold() reports
// no error for it; the fault comes up when the row is read.
TEST_F(RowFetch, RecordRunningPastItsMessage) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({{0x00, 0x0A, 0x00, 0x40, 0x00, 0x00, 0x02, 'a', 'b'}});
  HostValue v;
  EXPECT_EQ(firstLine(m_rows.Next(std::span<HostValue>(&v, 1))),
            driverMessage("Malformed response: PCLRECORD parcel of 64 bytes runs past the 9 bytes received"));
}

// ---- Multipart rows

TEST_F(RowFetch, MultipartRowIsJoinedAndItsEndSkipped) {
  // The parts are cut with no regard to fields: the text is spread over three parcels and the
  // integer begins behind the last letter in the third. Only the joined bytes can be decoded.
  m_rows.m_bCorvantaValues = true;
  m_rows.m_aColumnMetadata = {column(448, 64000), column(496, 4)};
  // The body 00 | 00 07 "abcdefg" | 00 00 00 2A in three parts.
  const Bytes abPart1 = {0x00, 0x90, 0x00, 0x08, 0x00, 0x00, 0x07, 'a'};
  const Bytes abPart2 = {0x00, 0x90, 0x00, 0x09, 'b', 'c', 'd', 'e', 'f'};
  const Bytes abPart3 = {0x00, 0x90, 0x00, 0x09, 'g', 0x00, 0x00, 0x00, 0x2A};
  // A plain record follows the multipart row to show that reading resumes properly. Its presence
  // byte 0x40 makes the integer NULL.
  hold({abPart1, abPart2, abPart3, kEndMultipart, cat({{0x00, 0x0A, 0x00, 0x0C, 0x40, 0x00, 0x01, 'h'}, {0, 0, 0, 1}}),
        kEndStatement, kEndRequest});
  // A copy of the message from before the reads; the last check of this test uses it to prove that
  // the parts are joined elsewhere and the received bytes are not written over.
  const Bytes abBefore(m_response.m_pMessage->begin(), m_response.m_pMessage->end());

  std::vector<HostValue> dest(2);
  ASSERT_FALSE(m_rows.Next(dest));
  expectValue(dest[0], {true, 448, 0, 0, {'a', 'b', 'c', 'd', 'e', 'f', 'g'}}, "joined text");
  expectValue(dest[1], {true, 496, 0, 0, {0, 0, 0, 0x2A}}, "joined integer");
  EXPECT_EQ(cursorFlavor(), 145);  // the end of the multipart row stays current

  // This call starts on the end parcel of the multipart row and must step over it to reach the
  // next record.
  ASSERT_FALSE(m_rows.Next(dest));
  expectValue(dest[0], {true, 448, 0, 0, {'h'}}, "next row");
  EXPECT_TRUE(dest[1].as<CorvantaValue>().m_uByteCount == 4 && !dest[1].as<CorvantaValue>().m_bPresent);
  EXPECT_TRUE(m_rows.Next(dest).is(ErrEndOfData()));
  EXPECT_EQ(Bytes(m_response.m_pMessage->begin(), m_response.m_pMessage->end()), abBefore);
}

// A part of flavor 144 that comes straight after a record must start a new row and not be taken as
// more of that record.
TEST_F(RowFetch, AMultipartRowRightAfterARecordIsARowOfItsOwn) {
  m_rows.m_bCorvantaValues = true;
  m_rows.m_aColumnMetadata = {column(448, 64000), column(496, 4)};
  // The record "h", 1; then the body 00 | 00 02 "xy" | 00 00 00 2A in two parts.
  const Bytes abRecord = cat({{0x00, 0x0A, 0x00, 0x0C, 0x00, 0x00, 0x01, 'h'}, {0, 0, 0, 1}});
  const Bytes abPart1 = {0x00, 0x90, 0x00, 0x08, 0x00, 0x00, 0x02, 'x'};
  const Bytes abPart2 = {0x00, 0x90, 0x00, 0x09, 'y', 0x00, 0x00, 0x00, 0x2A};
  hold({abRecord, abPart1, abPart2, kEndMultipart, kEndStatement, kEndRequest});
  std::vector<HostValue> dest(2);
  // The first read must stop at the end of the record "h" even though the parcel after it also
  // carries row data.
  ASSERT_FALSE(m_rows.Next(dest));
  expectValue(dest[0], {true, 448, 0, 0, {'h'}}, "the record");
  expectValue(dest[1], {true, 496, 0, 0, {0, 0, 0, 1}}, "the record's integer");
  ASSERT_FALSE(m_rows.Next(dest));
  expectValue(dest[0], {true, 448, 0, 0, {'x', 'y'}}, "the multipart row");
  expectValue(dest[1], {true, 496, 0, 0, {0, 0, 0, 0x2A}}, "the multipart row's integer");
  EXPECT_TRUE(m_rows.Next(dest).is(ErrEndOfData()));
}

// ---- The ends of result sets

TEST_F(RowFetch, EndStatementBeforeTheEndOfTheRequest) {
  // When nothing but the end of the request follows a statement, reading to the end also steps
  // over the end of the statement, so the cursor moves from 11 to 12 and no further result set is
  // offered.
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kRecordCd, kEndStatement, kEndRequest});
  EXPECT_EQ(readAll(), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(cursorFlavor(), 12);
  EXPECT_FALSE(m_rows.HasNextResultSet());
  EXPECT_TRUE(m_rows.NextResultSet().is(ErrEndOfData()));
}

// Goes through processResponseBundle(), which takes the statement number and the columns from the
// success and data info parcels, so this test sets no metadata itself.
TEST_F(RowFetch, SeveralResultSetsAreMovedThrough) {
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kDataInfoVarchar, kRecordAb, kRecordCd, kEndStatement, kSuccessSelect2,
                         kDataInfoInteger, kRecord7, kRecordNull, kEndStatement, kEndRequest})));
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(0), "VARCHAR");
  // The first row only; the rest of the statement is skipped.
  HostValue v;
  // Row "cd" is left unread on purpose; NextResultSet() has to pass over it and over the end of
  // statement 1 to find the second success parcel.
  ASSERT_FALSE(m_rows.Next(std::span<HostValue>(&v, 1)));
  EXPECT_TRUE(m_rows.HasNextResultSet());
  ASSERT_FALSE(m_rows.NextResultSet());
  EXPECT_EQ(m_rows.m_uStatementNumber, 2u);
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(0), "INTEGER");
  // "<not text>" is the NULL integer, which text() turns into its marker.
  EXPECT_EQ(readAll(), (std::vector<std::string>{"7", "<not text>"}));
  EXPECT_EQ(cursorFlavor(), 12);
  EXPECT_FALSE(m_rows.HasNextResultSet());
  EXPECT_TRUE(m_rows.NextResultSet().is(ErrEndOfData()));
}

// Typed values in the SQL layer's slots: a record no one else holds is
// rebuilt in place from row to row; one that a caller scanned out (a copy
// of the slot) keeps its value, and the slot gets a new record.
TEST_F(RowFetch, TypedRecordsInSqlLayerSlotsAreReusedUnlessShared) {
  // The parcel length 0x2F is 47: 4 header bytes, 1 presence byte, 2 length bytes (00 28 for 40)
  // and 40 characters. The text is long enough to need a block of its own, whose address the test
  // follows.
  const Bytes kRecordLong1 = cat({{0x00, 0x0A, 0x00, 0x2F, 0x00, 0x00, 0x28}, Bytes(40, 'x')});
  const Bytes kRecordLong2 = cat({{0x00, 0x0A, 0x00, 0x2F, 0x00, 0x00, 0x28}, Bytes(40, 'y')});
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kDataInfoVarchar, kRecordLong1, kRecordAb, kRecordLong2, kRecordCd,
                         kEndStatement, kEndRequest})));
  m_rows.m_bCorvantaValues = true;
  EXPECT_TRUE(m_rows.WritesEverySlot());
  plat::SqlValue slot;
  // Looks the record up in the slot at each call, because the slot may hold another record after
  // the next row.
  auto typed = [&]() -> const CorvantaValue& { return *slot.opaque<CorvantaValue>(); };
  ASSERT_FALSE(m_rows.Next(std::span<plat::SqlValue>(&slot, 1)));
  // Two addresses are followed: that of the typed record and that of the bytes it holds.
  const CorvantaValue* pRecord = &typed();
  const uint8_t* pBytes = typed().m_abyValue.data();
  // The short text "ab" comes between two long ones on purpose: the record must take it over and
  // still keep the first row's block for the third row.
  ASSERT_FALSE(m_rows.Next(std::span<plat::SqlValue>(&slot, 1)));
  EXPECT_EQ(&typed(), pRecord);
  EXPECT_EQ(typed().m_abyValue.text(), "ab");
  EXPECT_TRUE(typed().m_bPresent);
  EXPECT_EQ(typed().m_uCookedDataType, 448);
  ASSERT_FALSE(m_rows.Next(std::span<plat::SqlValue>(&slot, 1)));
  EXPECT_EQ(&typed(), pRecord);
  EXPECT_EQ(typed().m_abyValue.data(), pBytes);  // the block of the first row
  EXPECT_EQ(typed().m_abyValue.text(), std::string(40, 'y'));

  // Copying the slot gives the record a second holder, which is what a caller's scan does. The
  // next row may then not be written into it.
  const plat::SqlValue scanned = slot;
  ASSERT_FALSE(m_rows.Next(std::span<plat::SqlValue>(&slot, 1)));
  EXPECT_EQ(scanned.opaque<CorvantaValue>()->m_abyValue.text(), std::string(40, 'y'));
  // The slot has moved on to a new record, while the copy above still reads the forty y
  // characters.
  EXPECT_NE(&typed(), scanned.opaque<CorvantaValue>());
  EXPECT_EQ(typed().m_abyValue.text(), "cd");
}

// With another statement behind it, the end of the statement stays current (11, not 12). Repeated
// reads must go on reporting the end and not run into the rows of the next statement.
TEST_F(RowFetch, EndStatementBeforeAnotherStatementStays) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kEndStatement, kSuccessSelect2, kDataInfoInteger, kRecord7, kEndStatement, kEndRequest});
  EXPECT_EQ(readAll(), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(cursorFlavor(), 11);
  EXPECT_TRUE(m_rows.HasNextResultSet());
  HostValue v;
  EXPECT_TRUE(m_rows.Next(std::span<HostValue>(&v, 1)).is(ErrEndOfData()));  // still the end
  ASSERT_FALSE(m_rows.NextResultSet());
  EXPECT_EQ(readAll(), (std::vector<std::string>{"7"}));
}

// Three ways to have no rows without an end of statement being reached: a statement status parcel,
// a warning code on the statement and an empty cursor.
TEST_F(RowFetch, StatementStatusAndNoDataWarningsEndTheRows) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  // 0x00CD is 205, and the cursor stays on this parcel after the read.
  hold({{0x00, 0xCD, 0x00, 0x04}, kEndRequest});
  EXPECT_EQ(readAll(), std::vector<std::string>{});
  EXPECT_EQ(cursorFlavor(), 205);

  for (uint16_t uCode : {3514, 3747}) {
    // Held afresh for each code. A row is there to be read, so an empty list shows that the
    // warning code alone ends the rows.
    hold({kRecordAb, kEndStatement, kEndRequest});
    m_rows.m_uWarningCode = uCode;
    EXPECT_EQ(readAll(), std::vector<std::string>{}) << uCode;
    EXPECT_FALSE(m_rows.HasNextResultSet()) << uCode;
  }
  // Set back to 0 so that the empty cursor is the only reason left for the rows to end.
  m_rows.m_uWarningCode = 0;
  m_rows.m_abyCurrentParcelHeader.clear();
  EXPECT_EQ(readAll(), std::vector<std::string>{});
  EXPECT_FALSE(m_rows.HasNextResultSet());
}

TEST_F(RowFetch, UnexpectedDataParcels) {
  struct Case {
    Bytes abParcel;
    const char* sWant;
  };
  // The error gives the parcel's name where the driver knows one and "unknown" otherwise; 0x012C
  // is 300. In the last case the flavor has its highest bit set and the length, 8, stands in four
  // bytes of its own, and the flavor is still reported as 9.
  const Case aCases[] = {
      {kDataInfoVarchar, "The Corvanta Database provided unexpected data parcel PCLDATAINFO 71"},
      {{0x00, 0x5C, 0x00, 0x04}, "The Corvanta Database provided unexpected data parcel unknown 92"},
      {{0x01, 0x2C, 0x00, 0x04}, "The Corvanta Database provided unexpected data parcel unknown 300"},
      {{0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, "The Corvanta Database provided unexpected data parcel PCLFAILURE 9"},
  };
  for (const Case& c : aCases) {
    hold({c.abParcel, kEndRequest});
    HostValue v;
    EXPECT_EQ(firstLine(m_rows.Next(std::span<HostValue>(&v, 1))), driverMessage(c.sWant));
    // Compares addresses: the cursor must still begin where the message begins.
    EXPECT_EQ(m_rows.m_abyCurrentParcelHeader.bytes().data(), m_response.m_pMessage->data());  // unmoved
  }
}

// ---- The fake result set

TEST_F(RowFetch, FakeResultSetBeforeTheRealOne) {
  // With this option a result set of one row that describes the statement comes first, and the
  // statement's own rows follow as the next result set.
  m_rows.m_bFakeResultSets = true;
  m_rows.m_uRequestNumber = 0x80000001;  // shown as a signed 32-bit integer
  m_rows.m_sNativeSQL = "SELECT a FROM t";
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kDataInfoVarchar, kRecordAb, kEndStatement, kEndRequest})));
  EXPECT_EQ(m_rows.Columns(), (std::vector<std::string>{"NativeSQL", "RequestNumber", "StatementNumber",
                                                        "ActivityType", "ActivityCount", "WarningCode",
                                                        "WarningMessage", "ColumnMetadata", "ParameterMetadata"}));
  std::vector<HostValue> dest(9);
  // The fake row fills all nine slots, although the statement's own row has one column.
  ASSERT_FALSE(m_rows.Next(dest));
  EXPECT_EQ(dest[0], HostValue(std::string("SELECT a FROM t")));
  // 0x80000001 is 2147483649 unsigned; less 4294967296 that gives -2147483647.
  EXPECT_EQ(dest[1], HostValue(int32_t(-2147483647)));
  EXPECT_EQ(dest[2], HostValue(int32_t(1)));
  EXPECT_EQ(dest[3], HostValue(int16_t(1)));
  EXPECT_EQ(dest[4], HostValue(int64_t(2)));
  EXPECT_EQ(dest[5], HostValue(int32_t(0)));
  EXPECT_EQ(dest[6], HostValue(std::string()));
  // rfind with position 0 can match only at the start, so this checks how the JSON begins and
  // leaves the later fields free.
  EXPECT_EQ(text(dest[7]).rfind(R"([{"RawDataType":449,"CookedDataType":448,"Nullable":false,)", 0), 0u) << text(dest[7]);
  // The whole text must equal the JSON of the real columns' metadata, so the fake row describes
  // the result set that follows and not its own nine columns.
  EXPECT_EQ(dest[7], HostValue(m_rows.safeMarshal(m_rows.m_aColumnMetadata)));
  // The request has no parameters, and their missing metadata is written as the JSON word null.
  EXPECT_EQ(dest[8], HostValue(std::string("null")));
  EXPECT_TRUE(m_rows.Next(dest).is(ErrEndOfData()));

  // The fake columns' types.
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(0), "VARCHAR");
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(4), "BIGINT");
  // While the fake result set is current, the type queries answer for its columns: the texts
  // report the largest 32-bit length, and the numbers report no length.
  EXPECT_EQ(m_rows.ColumnTypeLength(0).nLength, 2147483647);
  EXPECT_TRUE(m_rows.ColumnTypeLength(8).bKnown);
  EXPECT_EQ(m_rows.ColumnTypeLength(3).nLength, 0);
  EXPECT_FALSE(m_rows.ColumnTypeLength(3).bKnown);
  EXPECT_FALSE(m_rows.ColumnTypeNullable(0).bNullable);
  EXPECT_TRUE(m_rows.ColumnTypeNullable(0).bKnown);
  EXPECT_FALSE(m_rows.ColumnTypePrecisionScale(4).bKnown);
  EXPECT_EQ(m_rows.ColumnTypeScanType(3), toSqlScanType(T_int16));
  EXPECT_EQ(m_rows.ColumnTypeScanType(7), toSqlScanType(T_string));

  // Then the real result set, whose facts the fake row showed.
  EXPECT_TRUE(m_rows.HasNextResultSet());
  // From here on the same queries answer for the real column, whose length is the 32 of the data
  // info parcel.
  ASSERT_FALSE(m_rows.NextResultSet());
  EXPECT_EQ(m_rows.m_nFakeState, 0);
  // One column with an empty name, because the data info parcel carries types and lengths but no
  // names.
  EXPECT_EQ(m_rows.Columns(), std::vector<std::string>{""});
  EXPECT_EQ(m_rows.ColumnTypeLength(0).nLength, 32);
  EXPECT_EQ(readAll(), std::vector<std::string>{"ab"});
  EXPECT_FALSE(m_rows.HasNextResultSet());
}

TEST_F(RowFetch, NoExecuteRequestAnswersWithItsText) {
  // A request that is not executed has no response, so the fields are set by hand: the answer is a
  // single fake row with one column, the request's text, and no result set after it.
  m_rows.m_bNoExecute = true;
  m_rows.m_nFakeState = 1;
  m_rows.m_bFreedSpool = true;
  m_rows.m_sNativeSQL = "SELECT {fn x}";
  EXPECT_EQ(m_rows.Columns(), std::vector<std::string>{"NativeSQL"});
  EXPECT_FALSE(m_rows.HasNextResultSet());
  EXPECT_EQ(readAll(), std::vector<std::string>{"SELECT {fn x}"});
  EXPECT_EQ(m_rows.ColumnTypeScanType(0), toSqlScanType(T_string));
}

TEST_F(RowFetch, PendingFakeRowIsDroppedByTheMoveOn) {
  // The caller moves on without having read the fake row. The row must not turn up among the real
  // ones, and the real result set must lose none of its own.
  m_rows.m_bFakeResultSets = true;
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kDataInfoVarchar, kRecordAb, kEndStatement, kEndRequest})));
  ASSERT_FALSE(m_rows.NextResultSet());
  EXPECT_EQ(readAll(), std::vector<std::string>{"ab"});
}

// ---- Column types of a real result set

TEST_F(RowFetch, ColumnTypes) {
  columnMetadata dec = column(484, 8, 2, 10);
  dec.M_bNullable = true;
  // Precision and scale are reported as known because of this flag; the VARCHAR column does
  // without it and answers unknown.
  dec.m_bHasPrecScale = true;
  m_rows.m_aColumnMetadata = {dec, column(448, 64)};
  // Scan types are kept in a list beside the metadata, one for each column, so the two lists must
  // have the same order.
  m_rows.m_atColumnScanTypes = {T_string, T_CorvantaValue};
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(0), "DECIMAL");
  EXPECT_EQ(m_rows.ColumnTypeLength(0).nLength, 8);
  // The byte count is given for a DECIMAL too, but marked as not known, since a length means
  // something only for a type of variable length such as the VARCHAR next to it.
  EXPECT_FALSE(m_rows.ColumnTypeLength(0).bKnown);
  EXPECT_EQ(m_rows.ColumnTypeLength(1).nLength, 64);
  EXPECT_TRUE(m_rows.ColumnTypeLength(1).bKnown);
  EXPECT_TRUE(m_rows.ColumnTypeNullable(0).bNullable);
  EXPECT_FALSE(m_rows.ColumnTypeNullable(1).bNullable);
  EXPECT_TRUE(m_rows.ColumnTypeNullable(1).bKnown);
  const plat::SqlPrecisionScale ps = m_rows.ColumnTypePrecisionScale(0);
  EXPECT_EQ(ps.nPrecision, 10);
  EXPECT_EQ(ps.nScale, 2);
  EXPECT_TRUE(ps.bKnown);
  EXPECT_FALSE(m_rows.ColumnTypePrecisionScale(1).bKnown);
  EXPECT_EQ(m_rows.ColumnTypeScanType(1), toSqlScanType(T_CorvantaValue));
  // Beyond the columns: the zero answers, no crash.
  EXPECT_EQ(m_rows.ColumnTypeDatabaseTypeName(2), "");
  EXPECT_FALSE(m_rows.ColumnTypeNullable(9).bKnown);
  EXPECT_EQ(m_rows.ColumnTypeLength(9).nLength, 0);
}

// ---- CSV export

TEST_F(RowFetch, CSVExportRefusesBinaryValues) {
  // The database and object names are set because the error text joins them to "db.t".
  columnMetadata blob = column(400, 100);
  blob.M_sDatabaseName = "db";
  blob.M_sObjectName = "t";
  m_rows.m_nFileExporterType = 1;
  m_rows.m_sExportPathName = "/tmp/x.csv";
  m_rows.m_aColumnMetadata = {blob, column(688, 10)};
  std::vector<HostValue> dest(2);
  // A NULL BLOB passes.
  ASSERT_FALSE(m_rows.decodeRecordBody(Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x05}, dest));
  EXPECT_EQ(dest[1], HostValue(Bytes{0x05}));
  // A present one does not.
  const Error err = m_rows.decodeRecordBody(Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0x00}, dest);
  EXPECT_EQ(err.code(), 546);
  EXPECT_EQ(firstLine(err),
            "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] [Error 546] Cannot export result set to file "
            "/tmp/x.csv because a data type of BLOB (400) in column 1 of the selected table db.t is not supported "
            "for CSV exports.");
  // VARBYTE only once a file exporter is installed.
  m_rows.m_fileExporter = std::shared_ptr<fileExporter>(std::make_shared<int>(0), reinterpret_cast<fileExporter*>(8));
  // The same body as the first one, which passed. The BLOB is still NULL, so the refusal comes
  // from the VARBYTE in column 2.
  EXPECT_EQ((m_rows.decodeRecordBody(Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x05}, dest)).code(), 546);
}

// The parcels of a message body, short headers only.
std::vector<std::pair<uint16_t, Bytes>> parcelsOf(ByteView abBody) {
  // Splits a message body into flavor and content, without the 4-byte headers.
  std::vector<std::pair<uint16_t, Bytes>> a;
  size_t i = 0;
  while (i + 4 <= abBody.size()) {
    const uint16_t uFlavor = uint16_t((abBody[i] << 8) | abBody[i + 1]);
    const size_t n = size_t((abBody[i + 2] << 8) | abBody[i + 3]);
    // A length below 4 could not even cover the header, and with 0 the walk would stay in place
    // for good. The walk stops there, or where a parcel overruns the body, and returns what it has
    // so far.
    if (n < 4 || i + n > abBody.size()) break;
    a.emplace_back(uFlavor, Bytes(abBody.begin() + ptrdiff_t(i + 4), abBody.begin() + ptrdiff_t(i + n)));
    i += n;
  }
  return a;
}

TEST_F(RowFetch, CSVExportReadsTheTextBehindACLOBLocator) {
  // The session answers "SELECT ?" with one VARCHAR row.
  scripted_peer::PeerScript script;
  // The record's length 0x14 is 20: 4 header bytes, 1 presence byte, 2 length bytes and the 13
  // characters of "the clob text".
  script.reply(wire_bytes::replyMessage(
      5, {kSuccessSelect, kDataInfoVarchar, {0x00, 0x0A, 0x00, 0x14, 0x00, 0x00, 0x0D, 't', 'h', 'e', ' ', 'c', 'l',
                                             'o', 'b', ' ', 't', 'e', 'x', 't'},
          kEndStatement, kEndRequest}));
  m_con.m_socket = scripted_peer::connTo(script);
  m_rows.m_nFileExporterType = 1;
  m_rows.m_sExportPathName = "/tmp/x.csv";
  m_rows.m_fileExporter = std::shared_ptr<fileExporter>(std::make_shared<int>(0), reinterpret_cast<fileExporter*>(8));
  // Type 424 is the locator column. The integer behind it shows that the row goes on decoding
  // after the extra request.
  m_rows.m_aColumnMetadata = {column(424, 100), column(496, 4)};
  // Presence byte 0, then the length 4 and the locator CA FE BA BE, then the integer 9.
  const Bytes abBody = {0x00, 0x00, 0x04, 0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x09};
  std::vector<HostValue> dest(2);
  const Error errRead = m_rows.decodeRecordBody(abBody, dest);
  ASSERT_FALSE(errRead) << errRead.text();
  EXPECT_EQ(dest[0], HostValue(std::string("the clob text")));
  EXPECT_EQ(dest[1], HostValue(int32_t(9)));

  // One Start message: the text, the locator's description (424, nullable,
  // 4 bytes) and the locator behind its length; the response ended, no
  // cancel follows.
  ASSERT_EQ(script.aWrites.size(), 1u);
  const Bytes& abStart = script.aWrites[0];
  // The parcels start behind the 52-byte message header, so the message must be longer than that
  // before the subspan below is taken.
  ASSERT_GT(abStart.size(), 52u);
  EXPECT_EQ(abStart[2], 5);
  std::vector<std::pair<uint16_t, Bytes>> aParcels = parcelsOf(ByteView(abStart).subspan(52));
  std::vector<uint16_t> auFlavors;
  for (const auto& [uFlavor, ab] : aParcels) auFlavors.push_back(uFlavor);
  // The order matters as much as the set: the checks below rely on index 1 being the text, 2 the
  // data description and 3 the data.
  EXPECT_EQ(auFlavors, (std::vector<uint16_t>{85, 69, 71, 68, 153}));
  ASSERT_EQ(aParcels.size(), 5u);
  EXPECT_EQ(aParcels[1].second, wire_bytes::text("SELECT ?"));
  // One column, then 0x01A9, which is 425 or 424 plus one for nullable, then the length 4.
  EXPECT_EQ(aParcels[2].second, (Bytes{0x00, 0x01, 0x01, 0xA9, 0x00, 0x04}));
  // The locator travels as a record body of its own: one presence byte, the 2-byte length and the
  // same four bytes that were read from the row.
  EXPECT_EQ(aParcels[3].second, (Bytes{0x00, 0x00, 0x04, 0xCA, 0xFE, 0xBA, 0xBE}));

  // A query that fails: the row is completed, then its error is returned.
  script.reply(wire_bytes::replyMessage(5, {kFailure, kEndRequest}));
  const Error err = m_rows.decodeRecordBody(abBody, dest);
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] oops!");
  // The failed text leaves an empty string in its slot, and the integer after it is decoded all
  // the same, so the error does not leave the row half filled.
  EXPECT_EQ(dest[0], HostValue(std::string()));
  EXPECT_EQ(dest[1], HostValue(int32_t(9)));
  EXPECT_EQ(script.aWrites.size(), 2u);
  // The script is a local of this test while m_con belongs to the fixture, so the connection to it
  // is dropped before the script goes away.
  m_con.m_socket.reset();
}

// ---- Log lines

TEST_F(RowFetch, TraceAndDebugLines) {
  // Both log levels are needed: the list below holds enter and leave lines as well as lines on
  // single columns and on the cursor.
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kEndStatement, kEndRequest});
  CaptureStdout();
  readAll();
  m_rows.ColumnTypeLength(0);
  const std::string sOut = GetCapturedStdout();
  // Each piece is looked for anywhere in the output, so neither the order nor the lines between
  // them are checked. The 4 in len(abyColumnValues) is the field "ab" with its 2-byte length,
  // without the presence byte.
  for (const char* s : {"> enter Rows.Next ", " err=<nil>\n", "> enter fetchNextParcel ",
                        "Rows.Next: iColumn=0 uCookedDataType=448 uColumnByteCount=32 uColumnScale=0 bPresent=true "
                        "len(abyColumnValues)=4\n",
                        "Rows.Next: positioned at PCLENDSTATEMENT and setting end of data\n",
                        "Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST\n",
                        "< leave Rows.Next ", " err=end of data\n",
                        "> enter RowsColumnTypeLength.ColumnTypeLength col=0 ",
                        "< leave RowsColumnTypeLength.ColumnTypeLength col=0 "}) {
    EXPECT_NE(sOut.find(s), std::string::npos) << s << "\n" << sOut;
  }
}

// Reads the same rows as the test before, but with the fixture's log setting left alone, and not a
// byte may reach standard output.
TEST_F(RowFetch, SilentWhenLoggingIsOff) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kEndStatement, kEndRequest});
  CaptureStdout();
  readAll();
  EXPECT_EQ(GetCapturedStdout(), "");
}

// ---- Continue and cancel against a loopback peer

// One message as the peer reads it: header and body.
struct Received {
  Bytes abHeader;
  Bytes abBody;
};

// Reads one whole message on the peer's side: the fixed header first, then as many bytes as the
// header announces.
Received receiveMessage(int fd) {
  Received r;
  r.abHeader = loopback::recvBytes(fd, 52);
  // Fewer bytes than a header mean that the client stopped sending. The result then has a short
  // header and an empty body, which tests can see.
  if (r.abHeader.size() < 52) return r;
  // The body length lies in two places of the header: bytes 3 and 4 are its upper 16 bits, bytes 8
  // and 9 its lower 16. With 00 01 and 00 08 it is 65536 + 8 = 65544.
  const size_t nBody = (size_t(r.abHeader[3]) << 24) | (size_t(r.abHeader[4]) << 16) | (size_t(r.abHeader[8]) << 8) |
                       size_t(r.abHeader[9]);
  r.abBody = loopback::recvBytes(fd, nBody);
  return r;
}

// The request number is the 4-byte value at offset 32 of the header. The header must be complete,
// since its size is not checked here.
uint32_t requestNumberOf(const Bytes& abHeader) { return plat::getU32(abHeader.data() + 32); }

// Adds a real socket pair to RowFetch. The test thread plays the client and m_peer the database,
// so a test prepares the answer first, then makes the call that blocks on it, and joins the peer
// before it looks at what was received.
class RowFetchPeer : public RowFetch {
 protected:
  void SetUp() override {
    RowFetch::SetUp();
    loopback::Pair p = loopback::connect(m_listener, false);
    m_con.m_socket = std::move(p.client);
    m_server = std::move(p.server);
    // The same number that answerOnce() writes into its reply header.
    m_rows.m_uRequestNumber = 77;
    // Tells that the request has a number at all, which the number alone cannot do because 0 is a
    // valid one.
    m_rows.m_bRequestNumbered = true;
    // Sent along with a Continue request as the largest reply wanted; 65536 appears there as 00 01
    // 00 00.
    m_rows.m_uResponseLimit = 65536;
  }
  void TearDown() override {
    // Joined before the fixture goes, because the thread uses m_server and m_received, and
    // destroying a std::thread that is still joinable ends the program.
    if (m_peer.joinable()) m_peer.join();
    RowFetch::TearDown();
  }
  // The peer reads one message and answers it with the given parcels (no
  // answer when there are none).
  void answerOnce(std::vector<Bytes> aParcels) {
    // The parcels are moved into the thread's own closure, since the caller's vector is gone by
    // the time the peer answers.
    m_peer = std::thread([this, aParcels = std::move(aParcels)] {
      // Written on the peer's thread without a lock, so a test may read m_received only after
      // joinPeer().
      m_received.push_back(receiveMessage(m_server.get()));
      if (aParcels.empty()) return;
      Bytes abBody;
      for (const Bytes& p : aParcels) abBody.insert(abBody.end(), p.begin(), p.end());
      loopback::sendBytes(m_server.get(),
                          cat({wire_bytes::replyHeader(2, 6, uint32_t(abBody.size()), 31, 77), abBody}));
    });
  }
  void joinPeer() {
    // May be called more than once: a joined thread is no longer joinable, so TearDown() does
    // nothing further.
    if (m_peer.joinable()) m_peer.join();
  }
  // Nothing more arrives at the peer within a short while.
  bool peerGetsNothing() { return loopback::recvBytes(m_server.get(), 1, std::chrono::milliseconds(50)).empty(); }

  loopback::Listener m_listener;
  loopback::UniqueFd m_server;
  std::thread m_peer;
  std::vector<Received> m_received;
};

TEST_F(RowFetchPeer, ContinueFetchesTheRestOfTheResponse) {
  struct Case {
    bool bUseLOB;
    uint8_t byLOBSelect;
    // The flavor expected in the request: 0x99 without LOBs or with an 'I' selection, 0x9A with
    // 'S'.
    uint8_t uFlavor;
    bool bFreed;
  };
  for (const Case& c : {Case{false, 'I', 0x99, true}, Case{true, 'I', 0x99, true}, Case{true, 'S', 0x9A, false}}) {
    // The cases share one fixture, so what the last one received and the freed flag it may have
    // set are cleared first.
    m_received.clear();
    m_rows.m_bFreedSpool = false;
    m_rows.m_bUseLOB = c.bUseLOB;
    m_rows.m_byLOBSelect = c.byLOBSelect;
    m_rows.m_aColumnMetadata = {column(448, 32)};
    // No end of statement follows in this message, so the rows have to ask for more before they
    // can go on.
    hold({kRecordAb});  // the message ends after the first row
    answerOnce({kRecordCd, kEndStatement, kEndRequest});
    EXPECT_EQ(readAll(), (std::vector<std::string>{"ab", "cd"}));
    joinPeer();
    ASSERT_EQ(m_received.size(), 1u);
    const Received& r = m_received[0];
    EXPECT_EQ(r.abHeader[1], 1);   // class Request
    EXPECT_EQ(r.abHeader[2], 6);   // kind Continue
    EXPECT_EQ(requestNumberOf(r.abHeader), 77u);
    // One parcel of 8 bytes: the flavor, the length and 00 01 00 00, the response limit of 65536.
    EXPECT_EQ(r.abBody, (Bytes{0x00, c.uFlavor, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(cursorFlavor(), 12);
    // Reaching the end of the request frees the spool on the database for the first two cases;
    // with 'S' it stays held, and so does the flag.
    EXPECT_EQ(bool(m_rows.m_bFreedSpool), c.bFreed);
  }
}

// An export block's reply that ends with a row is refused with words that
// say so: the next block's request is on the wire already, and a Continue
// would read its reply as this one's rest. Nothing is sent.
TEST_F(RowFetchPeer, AnExportBlockReplyThatDoesNotComeWholeIsRefused) {
  // Marks the rows as reading replies that were asked for in advance, so they may not send
  // requests of their own.
  m_rows.m_bReceiveOnly = true;
  m_con.m_nBulkdrainReqMsgLen = 8;
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kRecordCd});
  // A peer that would answer a Continue, so that a fetch that sent one
  // comes back all the same.
  std::atomic<bool> bAsked{false};
  m_peer = std::thread([this, &bAsked] {
    if (loopback::recvBytes(m_server.get(), 52, std::chrono::seconds(1)).empty()) return;
    bAsked = true;
    const Bytes abBody = cat({kEndStatement, kEndRequest});
    loopback::sendBytes(m_server.get(), cat({wire_bytes::replyHeader(2, 6, uint32_t(abBody.size()), 31, 77), abBody}));
  });
  HostValue v;
  ASSERT_FALSE(m_rows.Next(std::span<HostValue>(&v, 1)));
  // "cd" is the last parcel held. Stepping past it needs more of the response, so the error comes
  // with this row and not after it.
  const Error err = m_rows.Next(std::span<HostValue>(&v, 1));
  // When nothing is sent, as expected, the peer gives up after its one-second wait, so this join
  // takes about that long.
  joinPeer();
  EXPECT_EQ(firstLine(err),
            driverMessage("The reply to a Bulkdrain block request ended with a row before its end: the next block "
                          "is already requested, so the rest of this one cannot be asked for"));
  EXPECT_FALSE(bAsked);
}

TEST_F(RowFetchPeer, MultipartRowAcrossMessages) {
  m_rows.m_aColumnMetadata = {column(448, 64000)};
  // The length says three characters but the message ends after the first; the rest of the field
  // comes in the next message.
  hold({{0x00, 0x90, 0x00, 0x08, 0x00, 0x00, 0x03, 'x'}});
  answerOnce({{0x00, 0x90, 0x00, 0x06, 'y', 'z'}, kEndMultipart, kEndStatement, kEndRequest});
  EXPECT_EQ(readAll(), (std::vector<std::string>{"xyz"}));
  // The second message also ends the statement and the request, so one Continue is enough.
  EXPECT_EQ(m_received.size(), 1u);
}

TEST_F(RowFetchPeer, ContinueRepliesThatFail) {
  struct Case {
    const char* sName;
    std::vector<Bytes> aReply;
    const char* sWant;
  };
  // The case that breaks the session stands last, because the cases share one connection and a
  // later one would have nothing to talk to.
  const Case aCases[] = {
      {"DatabaseError", {kFailure, kEndRequest}, "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] oops!"},
      {"NoParcels", {}, nullptr},
      // A parcel shorter than its own header: the reply does not add up,
      // so the transport breaks the session before the rows read it.
      {"CutParcel", {kRecordCd, {0x00, 0x0B, 0x00, 0x02}}, "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] [Error 503] Lost connection to the Corvanta Database"},
  };
  for (const Case& c : aCases) {
    m_rows.m_aColumnMetadata = {column(448, 32)};
    // Two records: the first can be read from memory, while the second is the last parcel held and
    // makes the rows send the Continue.
    hold({kRecordAb, kRecordCd});
    HostValue v;
    ASSERT_FALSE(m_rows.Next(std::span<HostValue>(&v, 1))) << c.sName;
    // Handled apart from the others because answerOnce() takes an empty list to mean that no
    // answer is sent at all, which is not the same as a reply without parcels.
    if (c.aReply.empty()) {
      // An empty reply body: its header alone.
      m_peer = std::thread([this] {
        receiveMessage(m_server.get());
        loopback::sendBytes(m_server.get(), wire_bytes::replyHeader(2, 6, 0, 31, 77));
      });
    } else {
      answerOnce(c.aReply);
    }
    const Error err = m_rows.Next(std::span<HostValue>(&v, 1));
    joinPeer();
    if (c.sWant != nullptr) {
      EXPECT_EQ(firstLine(err), c.sWant) << c.sName;
    } else {
      EXPECT_EQ(firstLine(err), driverMessage("Malformed response: the reply to a Continue request holds no parcel"));
    }
    // The new parcels replace the held message only after a reply that can be used; after a
    // failure the cursor and its message stay as they were.
    EXPECT_EQ(cursorFlavor(), 10) << c.sName;  // still on the last record of the first message
    EXPECT_EQ(m_rows.m_abyCurrentParcelHeader.message(), m_response.m_pMessage) << c.sName;
  }
}

TEST_F(RowFetchPeer, LostConnectionDuringContinue) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb});
  // The peer takes the whole request and then closes its end, so the client fails while it waits
  // for the reply and not while it sends.
  m_peer = std::thread([this] {
    receiveMessage(m_server.get());
    m_server.reset();
  });
  HostValue v;
  const Error err = m_rows.Next(std::span<HostValue>(&v, 1));
  joinPeer();
  EXPECT_EQ(err.code(), 503) << err.text();
  EXPECT_EQ(cursorFlavor(), 10);
}

TEST_F(RowFetchPeer, CloseSendsOneCancelWhileTheResponseIsHeld) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  // Neither an end of statement nor an end of the request is held, so the database still keeps the
  // rest of the response and has to be told to drop it.
  hold({kRecordAb, kRecordCd});
  answerOnce({kSuccessAbort, kEndRequest});
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  joinPeer();
  ASSERT_EQ(m_received.size(), 1u);
  EXPECT_EQ(m_received[0].abHeader[1], 1);
  EXPECT_EQ(m_received[0].abHeader[2], 6);
  EXPECT_EQ(requestNumberOf(m_received[0].abHeader), 77u);
  // The cancel travels in a message of kind Continue with the number of the request it ends; its
  // only parcel has flavor 7 and no content.
  EXPECT_EQ(m_received[0].abBody, (Bytes{0x00, 0x07, 0x00, 0x04}));
  EXPECT_TRUE(m_rows.m_bClosed);
  EXPECT_TRUE(m_rows.m_bFreedSpool);
  // A second close is allowed and finds the rows closed already, so it must not send the cancel
  // again.
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  EXPECT_TRUE(peerGetsNothing());
}

TEST_F(RowFetchPeer, CloseAfterTheSpoolIsFreedSendsNothing) {
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kEndStatement, kEndRequest});
  // Called directly, without reading the rows: the end of the request among the parcels is enough
  // to mark the spool as freed, and a close then has nothing to cancel.
  m_rows.processEndRequest(m_response.m_aViews);
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  EXPECT_TRUE(peerGetsNothing());
}

TEST_F(RowFetchPeer, CloseOfARequestThatGotNoReplySendsNothing) {
  // Together with the flag below this says that no reply gave the request a number, so there is no
  // response on the database to cancel.
  m_rows.m_uRequestNumber = 0;
  m_rows.m_bRequestNumbered = false;
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  EXPECT_TRUE(peerGetsNothing());
}

// The first request of a session that did not log on has the number 0; its
// held response is cancelled like any other.
TEST_F(RowFetchPeer, CloseCancelsTheResponseOfRequestZero) {
  // Only the number is changed. m_bRequestNumbered stays true from SetUp(), and that is what sets
  // this case apart from a request without a reply.
  m_rows.m_uRequestNumber = 0;
  m_rows.m_aColumnMetadata = {column(448, 32)};
  hold({kRecordAb, kRecordCd});
  answerOnce({kSuccessAbort, kEndRequest});
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  joinPeer();
  ASSERT_EQ(m_received.size(), 1u);
  EXPECT_EQ(m_received[0].abHeader[2], 6);  // kind Continue
  EXPECT_EQ(requestNumberOf(m_received[0].abHeader), 0u);
  EXPECT_EQ(m_received[0].abBody, (Bytes{0x00, 0x07, 0x00, 0x04}));
  EXPECT_TRUE(m_rows.m_bFreedSpool);
  ASSERT_FALSE(m_rows.Close(kOwnClose));
  EXPECT_TRUE(peerGetsNothing());
}

// A cancel the gateway never answers is waited for as long as an Abort's
// reply and no longer: the close then loses the session, says why, and the
// calls after it say why the connection is closed.
TEST_F(RowFetchPeer, CancelNeverAnsweredLosesTheSessionAfterTheAbortReplyTime) {
  // Shortened for the test; the same value appears as "200 ms" in the expected reason.
  m_con.m_durAbortReplyTimeout = std::chrono::milliseconds(200);
  hold({kRecordAb});
  answerOnce({});  // read, never answered
  const Error err = m_rows.Close(kOwnClose);
  joinPeer();
  ASSERT_EQ(m_received.size(), 1u);
  EXPECT_EQ(m_received[0].abBody, (Bytes{0x00, 0x07, 0x00, 0x04}));  // the cancel parcel
  const std::string sWhy =
      "The Corvanta Database did not answer the cancel of the request within 200 ms, so the connection was closed";
  EXPECT_NE(err.text().find("Lost connection to the Corvanta Database"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(sWhy), std::string::npos) << err.text();
  // A late answer could be taken for the reply to a later request, so the socket is given up and
  // not used again.
  EXPECT_EQ(m_con.m_socket, nullptr);
  // The reason is kept on the connection: later calls report that it is closed and still carry the
  // text of the cancel that got no answer.
  const Error errAfter = m_con.closedConnectionError();
  EXPECT_EQ(firstLine(errAfter), driverMessage("Connection is closed"));
  EXPECT_NE(errAfter.text().find(sWhy), std::string::npos) << errAfter.text();
  EXPECT_FALSE(m_rows.Close(kOwnClose));  // not repeated
}

TEST_F(RowFetchPeer, CancelRefusedByTheDatabase) {
  hold({kRecordAb});
  answerOnce({kFailure, kEndRequest});
  // An error in reply to the cancel is returned to the caller as the database worded it.
  EXPECT_EQ(firstLine(m_rows.Close(kOwnClose)),
            "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] oops!");
  joinPeer();
  EXPECT_FALSE(m_rows.Close(kOwnClose));  // not repeated
  EXPECT_TRUE(peerGetsNothing());
}

// A session whose socket is gone holds no response: the rows' close sends
// no cancel, reports nothing (the call that lost the socket did), and still
// leaves the registry.
TEST_F(RowFetch, RowsOfASessionWithoutASocketCloseWithoutACancel) {
  // Made on the heap and not taken from the fixture, because registering needs a shared pointer to
  // the rows.
  auto rows = std::make_shared<CorvantaRows>();
  rows->m_con = m_pCon;
  rows->m_uRowsHandle = 900001;
  rows->m_uRequestNumber = 5;
  rows->m_bRequestNumbered = true;
  // Without this check the lookup at the end could find nothing simply because the rows had never
  // been registered.
  ASSERT_TRUE(registerCorvantaRows(rows));
  const Error err = rows->Close(kOwnClose);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(rows->m_bFreedSpool);
  EXPECT_EQ(CorvantaRowsFromHandle(0, 900001), nullptr);
}

// ---- Bulkdrain jobs

// A job with export sessions whose rows the test prepares; it records what
// the rows asked of it.
class FakeBulkdrain : public bulkdrainManager {
 public:
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  std::shared_ptr<fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 0; }

  // Gives null when the index points to no session, which the rows take as the end of data.
  std::shared_ptr<CorvantaRows> getBulkdrainRows() override {
    return m_nIndex < int(m_aSessions.size()) ? m_aSessions[size_t(m_nIndex)] : nullptr;
  }
  // Goes round the sessions: with two of them the index runs 0, 1, 0. Coming back to 0 tells the
  // rows that each session has been read once. The check for an empty list also keeps the modulo
  // from dividing by zero.
  std::shared_ptr<CorvantaRows> getNextBulkdrainRows() override {
    if (m_aSessions.empty()) return nullptr;
    m_nIndex = (m_nIndex + 1) % int(m_aSessions.size());
    return m_aSessions[size_t(m_nIndex)];
  }
  int getBulkdrainRowsIndex() const override { return m_nIndex; }
  uint32_t getStatementNumber() const override { return m_uStatement; }
  std::shared_ptr<CorvantaRows> getControlRows() override { return m_control; }
  // Takes over the control rows' statement number, so the rows see the statement as started and do
  // not set it up a second time.
  void initStatementBlock() override { m_asCalls.push_back("initStatementBlock"); m_uStatement = m_control->m_uStatementNumber; }
  void initBindMetadata() override { m_asCalls.push_back("initBindMetadata"); }
  Error requestResults() override {
    m_asCalls.push_back("requestResults");
    return Error();
  }
  Error receiveResults() override {
    m_asCalls.push_back("receiveResults");
    // Counted before the callback runs, so the callback already sees the number of the block it is
    // providing.
    ++m_uReceive;
    if (m_onReceive) m_onReceive();
    return Error();
  }
  uint64_t getBlkNumberReceive() const override { return m_uReceive; }
  uint64_t getBlkCount() const override { return m_uBlocks; }
  void copyColMDToControlRows() override { m_asCalls.push_back("copyColMDToControlRows"); }
  std::shared_ptr<CorvantaRows> getAppRows() override { return m_app; }
  Error closeBulkdrainBy(const plat::CloseDeadline&) override {
    m_asCalls.push_back("closeBulkdrain");
    return m_errClose;
  }

  std::vector<std::shared_ptr<CorvantaRows>> m_aSessions;
  int m_nIndex = 0;
  uint32_t m_uStatement = 1;
  // Starts at 1 because the rows a test puts into m_aSessions stand for the first block, which
  // counts as received.
  uint64_t m_uReceive = 1;
  uint64_t m_uBlocks = 0;
  std::shared_ptr<CorvantaRows> m_control;
  std::shared_ptr<CorvantaRows> m_app;
  std::vector<std::string> m_asCalls;
  // Lets a test put the next block's rows into m_aSessions at the moment the rows ask for them.
  std::function<void()> m_onReceive;
  Error m_errClose;
};

class Bulkdrain : public RowFetch {
 protected:
  void SetUp() override {
    RowFetch::SetUp();
    m_con.m_params.M_uConnectFunction = 1;  // the control session
    // The rows belong to the fixture, so this shared pointer has a deleter that does nothing; an
    // ordinary one would delete a member.
    m_control = std::shared_ptr<CorvantaRows>(&m_rows, [](CorvantaRows*) {});
    m_control->m_uStatementNumber = 1;
    m_job = std::make_shared<FakeBulkdrain>();
    m_job->m_control = m_control;
    m_rows.m_bulkdrainManager = m_job;
  }
  // Rows of an export session holding the given parcels.
  std::shared_ptr<CorvantaRows> exportRows(std::initializer_list<Bytes> aParcels) {
    auto rows = std::make_shared<CorvantaRows>();
    // Export rows sit on a connection of their own, separate from the control session that m_rows
    // uses.
    rows->m_con = m_pExportCon;
    rows->m_aColumnMetadata = {column(448, 32)};
    m_held.push_back(response(aParcels));
    rows->m_abyCurrentParcelHeader = m_held.back().cursorAt(0);
    return rows;
  }

  std::shared_ptr<corvantaConnection> m_pExportCon = std::make_shared<corvantaConnection>();
  corvantaConnection& m_exportCon = *m_pExportCon;
  std::shared_ptr<CorvantaRows> m_control;
  std::shared_ptr<FakeBulkdrain> m_job;
  std::vector<responseParcels> m_held;
};

TEST_F(Bulkdrain, RowsComeFromTheExportSessionsInTurn) {
  m_job->m_aSessions = {exportRows({kRecordAb, kEndRequest}), exportRows({kRecordCd, kEndRequest})};
  // The one-column reads go through the control rows, which pass them on to the session whose turn
  // it is.
  EXPECT_EQ(readAll(), (std::vector<std::string>{"ab", "cd"}));
  // The second session's end wraps around: with no further blocks the rows end.
  EXPECT_EQ(m_job->m_asCalls, std::vector<std::string>{});
}

TEST_F(Bulkdrain, FurtherBlocksAreReceivedAfterARound) {
  m_job->m_aSessions = {exportRows({kRecordAb, kEndRequest})};
  m_job->m_uBlocks = 2;
  m_job->m_onReceive = [this] { m_job->m_aSessions[0] = exportRows({kRecordCd, kEndRequest}); };
  // The receive count starts at 1, which covers "ab". It is not above the 2 blocks, so a block is
  // received and the count becomes 2; that is still not above, so one more follows and the count
  // becomes 3, which ends the rows. The callback gives "cd" both times.
  EXPECT_EQ(readAll(), (std::vector<std::string>{"ab", "cd", "cd"}));
  // After each block received the next one is requested at once, so a request is on its way while
  // the rows of the current block are read.
  EXPECT_EQ(m_job->m_asCalls, (std::vector<std::string>{"receiveResults", "requestResults", "receiveResults",
                                                         "requestResults"}));
}

TEST_F(Bulkdrain, ANewStatementStartsItsBlocks) {
  m_job->m_aSessions = {exportRows({kEndRequest})};
  // The job still stands at statement 1. The difference makes the rows set up the new statement
  // before they read from a session.
  m_control->m_uStatementNumber = 2;
  EXPECT_EQ(readAll(), std::vector<std::string>{});
  // The order is part of the check: the statement and its bindings must be set up before its
  // results are requested.
  EXPECT_EQ(m_job->m_asCalls, (std::vector<std::string>{"initStatementBlock", "initBindMetadata", "requestResults"}));
}

TEST_F(Bulkdrain, ColumnsAndNavigationConsultTheJob) {
  m_rows.m_asColumnNames = {"a"};
  EXPECT_EQ(m_rows.Columns(), std::vector<std::string>{"a"});
  // Asking for the column names makes the job copy the column metadata to the control rows first.
  EXPECT_EQ(m_job->m_asCalls, std::vector<std::string>{"copyColMDToControlRows"});
  // Without a session there are no rows.
  EXPECT_EQ(readAll(), std::vector<std::string>{});
}

TEST_F(Bulkdrain, CloseEndsTheJobAndClosesTheApplicationRows) {
  CorvantaRows app;
  app.m_con = m_pExportCon;
  // The job is filed under the bare request text, while the rows' own text below has blanks around
  // it, so the entry is found only if the text is trimmed first.
  m_exportCon.m_mapRequestToManager["SELECT * FROM t"] = m_job;
  m_job->m_app = std::shared_ptr<CorvantaRows>(&app, [](CorvantaRows*) {});
  // A failing job must not stop the rest of the close: the error is returned, and still the map
  // entry is removed and the application rows are closed.
  m_job->m_errClose = Error::New("the export session did not end");
  m_rows.m_sNativeSQL = "  SELECT * FROM t\n";
  const Error err = m_rows.Close(kOwnClose);
  EXPECT_EQ(firstLine(err), "the export session did not end");
  EXPECT_EQ(m_job->m_asCalls, std::vector<std::string>{"closeBulkdrain"});
  EXPECT_FALSE(m_rows.m_bulkdrainManager);
  EXPECT_TRUE(m_exportCon.m_mapRequestToManager.empty());
  EXPECT_TRUE(app.m_bClosed);
  EXPECT_TRUE(app.m_bFreedSpool);
  EXPECT_FALSE(m_rows.Close(kOwnClose));
  // The rows let go of the job in the first close, so the second one has nothing left to call.
  EXPECT_EQ(m_job->m_asCalls.size(), 1u);
}

TEST_F(RowFetch, ControlSessionRowsOfABulkdrainStayOpen) {
  // Connect function 1 marks the control session. Together with the 'S' selection below it makes
  // Close() return without touching the rows.
  m_con.m_params.M_uConnectFunction = 1;
  m_rows.m_byLOBSelect = 'S';
  m_rows.m_uRequestNumber = 4;
  EXPECT_FALSE(m_rows.Close(kOwnClose));  // no socket: a cancel would have failed
  EXPECT_FALSE(m_rows.m_bClosed);
}

// The text behind a locator of an exported result set is the export's to
// fetch (it runs a request on the session); without an export there is no
// file to write it to, and the rows say so.
TEST_F(RowFetch, ALocatorsTextForAnExportComesFromTheExport) {
  struct locatorExport final : resultSetExport {
    // A copy of the bytes, because the locator comes in as a view that need not last beyond the
    // call.
    Bytes abSeen;
    uint16_t uSeenType = 0;
    Error exportResultSet(CorvantaRows&, bool, int) override { return Error(); }
    plat::Result<std::string> fetchLocatorText(CorvantaRows&, plat::ByteView abLocator, uint16_t uType) override {
      abSeen.assign(abLocator.begin(), abLocator.end());
      uSeenType = uType;
      return {"the text behind it", Error()};
    }
  } fake;
  const Bytes abLocator = {1, 2, 3, 4};
  // The installed export is one setting for the whole test program, so the one found here is kept
  // and put back before the checks; the later tests then see it unchanged even if a check fails.
  resultSetExport* pInstalled = setResultSetExport(&fake);
  plat::Result<std::string> text = m_rows.fetchClobForExport(abLocator, 424, 0);
  // With no export installed the same call must return an error and not an empty text.
  setResultSetExport(nullptr);
  plat::Result<std::string> none = m_rows.fetchClobForExport(abLocator, 424, 0);
  setResultSetExport(pInstalled);
  EXPECT_FALSE(text.err) << text.err.text();
  EXPECT_EQ(text.value, "the text behind it");
  EXPECT_EQ(fake.abSeen, abLocator);
  EXPECT_EQ(fake.uSeenType, 424);
  EXPECT_EQ(firstLine(none.err), driverMessage("A result set cannot be exported to a file"));
}

}  // namespace
