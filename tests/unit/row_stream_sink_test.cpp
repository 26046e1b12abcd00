// The row stream writers of the fetch path on values at the edges of their
// types: decimals of every width up to 16 bytes with scales below, at and
// beyond their digits, the extremes of BIGINT as text, integer dates inside
// and outside the years 0 to 9999, fields too short for their type, and
// rows written ahead in one byte order for a fetch in the other.
// Every text below is worked out by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvantasql/result/record_sink.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/wire/vocab.h"
#include "marvek/host_memory.h"
#include "marvek/row_stream_sink.h"
#include "marvek/value_stream.h"
#include "rows_fixture.h"

using namespace corvantasql;
using plat::Bytes;

namespace {

struct Case {
  uint16_t uType;
  uint8_t uScale;
  Bytes abField;
  std::string sText;  // the text the value is written as
};

// Decimals (484), BIGINT (600) and integer dates (752), big-endian bytes.
const std::vector<Case> kCases = {
    {484, 0, {0x80}, "-128"},
    {484, 2, {0x05}, ".05"},
    {484, 2, {0x00}, ".00"},
    {484, 2, {0xFF}, "-.01"},
    {484, 0, {0x00}, "0"},
    {484, 1, {0x7F, 0xFF}, "3276.7"},
    {484, 1, {0x80, 0x00}, "-3276.8"},
    {484, 0, {0xFF, 0xFF, 0xFE}, "-2"},
    {484, 4, {0x00, 0x00, 0x00, 0x01}, ".0001"},
    {484, 4, {0x00, 0x01, 0xE2, 0x40}, "12.3456"},
    {484, 2, {0x80, 0, 0, 0, 0, 0, 0, 0}, "-92233720368547758.08"},
    {484, 2, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "92233720368547758.07"},
    {484, 18, {0, 0, 0, 0, 0, 0, 0, 0x01}, ".000000000000000001"},
    {484, 19, {0x80, 0, 0, 0, 0, 0, 0, 0}, "-.9223372036854775808"},
    {484, 25, {0x80, 0, 0, 0, 0, 0, 0, 0}, "-.0000009223372036854775808"},
    {484, 0, {0x0D, 0xE0, 0xB6, 0xB3, 0xA7, 0x64, 0x00, 0x00}, "1000000000000000000"},
    {484, 0, {0x0D, 0xE0, 0xB6, 0xB3, 0xA7, 0x63, 0xFF, 0xFF}, "999999999999999999"},
    {484, 0, {0, 0, 0, 0, 0, 0, 0, 0x09}, "9"},
    {484, 0, {0, 0, 0, 0, 0, 0, 0, 0x0A}, "10"},
    {484, 0, {0, 0, 0, 0, 0, 0, 0, 0x63}, "99"},
    {484, 0, {0, 0, 0, 0, 0, 0, 0, 0x64}, "100"},
    {484, 1, {0, 0, 0, 0, 0, 0, 0x03, 0xE8}, "100.0"},
    // 10^20 in 16 bytes: beyond the 8-byte writer.
    {484, 10, {0, 0, 0, 0, 0, 0, 0, 0x05, 0x6B, 0xC7, 0x5E, 0x2D, 0x63, 0x10, 0x00, 0x00}, "10000000000.0000000000"},
    {752, 0, {0x00, 0x0F, 0x42, 0xA5}, "2000-01-01"},          // 1000101
    {752, 0, {0xFE, 0xDE, 0x3C, 0xB5}, "0001-01-01"},          // -18989899
    {752, 0, {0xFE, 0xDE, 0x15, 0x40}, "0000-00-00"},          // -19000000
    {752, 0, {0x04, 0xD3, 0xD3, 0xFF}, "9999-12-31"},          // 80991231
    {752, 0, {0xFE, 0xDE, 0x15, 0x3F}, "0000-00--1"},          // -19000001: the general form
    {752, 0, {0x04, 0xD3, 0xF6, 0x40}, "10000-00-00"},         // 81000000
    {752, 0, {0x01, 0x02}, "0102"},                            // too short: its bytes in hex
    {496, 0, {0x01, 0x02, 0x03}, "010203"},
};

const std::vector<std::pair<Bytes, std::string>> kBigints = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
    {{0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808"},
    {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "9223372036854775807"},
    {{0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}, "1000000"},
    {{0, 0, 0, 0, 0, 0x0F, 0x42, 0x3F}, "999999"},
};

// A counted text element: S, its 8-byte count, its bytes.
Bytes textElement(const std::string& s, bool bLittleEndian) {
  Bytes ab{kTagString};
  for (int i = 0; i < 8; ++i) {
    const int nShift = bLittleEndian ? 8 * i : 8 * (7 - i);
    ab.push_back(uint8_t(uint64_t(s.size()) >> nShift));
  }
  ab.insert(ab.end(), s.begin(), s.end());
  return ab;
}

class RowStreamSinkEdges : public rows_test::RowsFixture {
 protected:
  // One row of the given columns and fields, written by a fresh plan. The
  // same row is then written again from its record body by the one-pass
  // walk (the plan now fits), which must give the same bytes. The fields
  // are all of their columns' fixed widths.
  static Bytes rowOf(CorvantaRows& rows, const std::vector<recordField>& aFields, bool bLittleEndian) {
    rowStreamPlan plan;
    HostBlock block;
    rowStreamSink sink(block, plan, bLittleEndian, nullptr);
    sink.writeRecord(rows, aFields, false);
    EXPECT_FALSE(sink.outOfMemory());
    const plat::ByteView ab = block.view();
    const Bytes abRow(ab.begin(), ab.end());

    Bytes abBody((aFields.size() + 7) / 8, 0);
    for (size_t i = 0; i < aFields.size(); ++i) {
      if (!aFields[i].bPresent) abBody[i / 8] |= uint8_t(0x80u >> (i % 8));
    }
    for (const recordField& f : aFields) abBody.insert(abBody.end(), f.p, f.p + f.n);
    block.clear();
    EXPECT_TRUE(sink.writeRecordBody(rows, abBody, false));
    EXPECT_EQ(testutil::hexOf(block.view()), testutil::hexOf(abRow)) << "from the record body";
    return abRow;
  }

  static columnMetadata column(uint16_t uType, size_t nBytes, uint8_t uScale) {
    columnMetadata m;
    m.M_uCookedDataType = uType;
    m.M_uByteCount = nBytes;
    m.M_uScale = uScale;
    return m;
  }
};

TEST_F(RowStreamSinkEdges, DecimalsDatesAndShortFieldsAreWrittenAsTheirTexts) {
  for (const bool bLittleEndian : {false, true}) {
    // All cases in one row, a NULL of each kind between them.
    std::vector<recordField> aFields;
    Bytes abWant;
    m_rows.m_aColumnMetadata.clear();
    for (const Case& c : kCases) {
      m_rows.m_aColumnMetadata.push_back(column(c.uType, c.abField.size(), c.uScale));
      aFields.push_back(recordField{c.abField.data(), c.abField.size(), true});
      const Bytes ab = textElement(c.sText, bLittleEndian);
      abWant.insert(abWant.end(), ab.begin(), ab.end());
      m_rows.m_aColumnMetadata.push_back(column(c.uType, c.abField.size(), c.uScale));
      aFields.push_back(recordField{c.abField.data(), c.abField.size(), false});
      abWant.push_back(kTagNull);
    }
    abWant.push_back(kTagTerminator);
    EXPECT_EQ(testutil::hexOf(rowOf(m_rows, aFields, bLittleEndian)), testutil::hexOf(abWant))
        << (bLittleEndian ? "little-endian" : "big-endian");

    // Each case alone too, so that a failure names its case.
    for (const Case& c : kCases) {
      m_rows.m_aColumnMetadata = {column(c.uType, c.abField.size(), c.uScale)};
      Bytes abOne = textElement(c.sText, bLittleEndian);
      abOne.push_back(kTagTerminator);
      EXPECT_EQ(testutil::hexOf(rowOf(m_rows, {recordField{c.abField.data(), c.abField.size(), true}}, bLittleEndian)),
                testutil::hexOf(abOne))
          << c.sText;
    }
  }
}

TEST_F(RowStreamSinkEdges, BigintIsItsDecimalTextLittleEndianAndItsBytesBigEndian) {
  for (const auto& [abField, sText] : kBigints) {
    m_rows.m_aColumnMetadata = {column(600, 8, 0)};
    const std::vector<recordField> aFields = {recordField{abField.data(), abField.size(), true}};
    Bytes abLittle{kTagLong};
    for (int i = 0; i < 8; ++i) abLittle.push_back(uint8_t(uint64_t(sText.size()) >> (8 * i)));
    abLittle.insert(abLittle.end(), sText.begin(), sText.end());
    abLittle.push_back(kTagTerminator);
    EXPECT_EQ(testutil::hexOf(rowOf(m_rows, aFields, true)), testutil::hexOf(abLittle)) << sText;
    Bytes abBig{kTagLong};
    abBig.insert(abBig.end(), abField.begin(), abField.end());
    abBig.push_back(kTagTerminator);
    EXPECT_EQ(testutil::hexOf(rowOf(m_rows, aFields, false)), testutil::hexOf(abBig)) << sText;
  }
}

// The one-pass walk writes a body only with a plan made for these very
// columns and form, and only a whole body; otherwise it writes nothing and
// the record goes the usual way.
TEST_F(RowStreamSinkEdges, ABodyIsWrittenInOnePassOnlyWithAFittingPlanAndWhole) {
  const Bytes abInt{0x00, 0x00, 0x01, 0x02};
  m_rows.m_aColumnMetadata = {column(496, 4, 0)};  // INTEGER
  rowStreamPlan plan;
  HostBlock block;
  rowStreamSink sink(block, plan, false, nullptr);
  EXPECT_FALSE(sink.writeRecordBody(m_rows, Bytes{0x00, 0x00, 0x00, 0x01, 0x02}, false)) << "no plan yet";
  EXPECT_EQ(block.size(), 0u);
  const std::vector<recordField> aIntFields = {recordField{abInt.data(), abInt.size(), true}};
  sink.writeRecord(m_rows, aIntFields, false);
  const std::string sIntRow = testutil::hexOf(Bytes{kTagInt, 0x00, 0x00, 0x01, 0x02, kTagTerminator});
  EXPECT_EQ(testutil::hexOf(block.view()), sIntRow);

  struct BodyCase {
    const char* pcWhat;
    Bytes abBody;
    bool bTyped;
    std::string sWant;  // empty: nothing written
  };
  const std::vector<BodyCase> aCases = {
      {"whole", {0x00, 0x00, 0x00, 0x01, 0x02}, false, sIntRow},
      {"NULL", {0x80, 0x00, 0x00, 0x00, 0x00}, false, testutil::hexOf(Bytes{kTagNull, kTagTerminator})},
      {"field cut short", {0x00, 0x00, 0x01}, false, ""},
      {"no presence byte", {}, false, ""},
      {"typed values asked", {0x00, 0x00, 0x00, 0x01, 0x02}, true, ""},
  };
  for (const BodyCase& c : aCases) {
    block.clear();
    EXPECT_EQ(sink.writeRecordBody(m_rows, c.abBody, c.bTyped), !c.sWant.empty()) << c.pcWhat;
    EXPECT_EQ(testutil::hexOf(block.view()), c.sWant) << c.pcWhat;
  }

  // Other columns of the same count (the next result set): nothing is
  // written until writeRecord makes the plan again.
  const Bytes abSmall{0xFF, 0xFE};
  m_rows.m_aColumnMetadata = {column(500, 2, 0)};  // SMALLINT
  block.clear();
  EXPECT_FALSE(sink.writeRecordBody(m_rows, Bytes{0x00, 0xFF, 0xFE}, false));
  EXPECT_EQ(block.size(), 0u);
  const std::vector<recordField> aSmallFields = {recordField{abSmall.data(), abSmall.size(), true}};
  sink.writeRecord(m_rows, aSmallFields, false);
  const std::string sSmallRow = testutil::hexOf(Bytes{kTagInt, 0xFF, 0xFF, 0xFF, 0xFE, kTagTerminator});
  EXPECT_EQ(testutil::hexOf(block.view()), sSmallRow);
  block.clear();
  EXPECT_TRUE(sink.writeRecordBody(m_rows, Bytes{0x00, 0xFF, 0xFE}, false));
  EXPECT_EQ(testutil::hexOf(block.view()), sSmallRow);
}

TEST_F(RowStreamSinkEdges, ARowOfNoColumnsIsItsTerminator) {
  // A fresh plan fits a result set of no columns as it is: the row still
  // has room for its terminator.
  m_rows.m_aColumnMetadata.clear();
  for (const bool bLittleEndian : {false, true}) {
    EXPECT_EQ(testutil::hexOf(rowOf(m_rows, {}, bLittleEndian)), "5A");
  }
}

// Rows written ahead on another thread in one byte order reach a sink of
// the other as that sink writes them: counts and numbers turned around,
// BIGINT between its decimal text and its 8 bytes; a row that is not whole
// is refused.
TEST(RowsWrittenAhead, ReachASinkOfEitherByteOrderAsItWritesThem) {
  // INTEGER -2, BIGINT -2, FLOAT 1.5, VARCHAR "ab", VARBYTE 01, NULL.
  const std::vector<plat::SqlValue> aRow = {plat::SqlValue(int32_t(-2)), plat::SqlValue(int64_t(-2)),
                                            plat::SqlValue(1.5),         plat::SqlValue(std::string("ab")),
                                            plat::SqlValue(Bytes{0x01}), plat::SqlValue()};
  const std::string sLittle =
      "49FEFFFFFF"                    // I
      "4C0200000000000000" "2D32"     // L, count 2, "-2"
      "44000000000000F83F"            // D
      "530200000000000000" "6162"     // S, count 2, "ab"
      "420100000000000000" "01"       // B, count 1
      "4E5A";                         // N, Z
  const std::string sBig =
      "49FFFFFFFE"
      "4CFFFFFFFFFFFFFFFE"
      "443FF8000000000000"
      "530000000000000002" "6162"
      "420000000000000001" "01"
      "4E5A";
  // The bytes in hex without spaces.
  auto hex = [](plat::ByteView ab) {
    std::string s = testutil::hexOf(ab);
    std::erase(s, ' ');
    return s;
  };
  for (const bool bFromLittleEndian : {true, false}) {
    for (const bool bToLittleEndian : {true, false}) {
      SCOPED_TRACE(testing::Message() << "from " << bFromLittleEndian << " to " << bToLittleEndian);
      HostBlock made;
      rowStreamPlan madePlan;
      const rowStreamSink maker(made, madePlan, bFromLittleEndian, nullptr);
      std::unique_ptr<aheadRowWriter> writer = maker.makeAheadWriter();
      ASSERT_TRUE(writer);
      writer->sink().writeValues(aRow);
      ASSERT_FALSE(writer->failed());
      EXPECT_EQ(hex(writer->bytes()), bFromLittleEndian ? sLittle : sBig);

      HostBlock out;
      rowStreamPlan plan;
      rowStreamSink sink(out, plan, bToLittleEndian, nullptr);
      ASSERT_TRUE(sink.writeAheadRow(*writer, writer->bytes()));
      EXPECT_EQ(hex(out.view()), bToLittleEndian ? sLittle : sBig);
      if (bFromLittleEndian != bToLittleEndian) {
        // The row without its terminator, and cut inside its text.
        const plat::ByteView ab = writer->bytes();
        EXPECT_FALSE(sink.writeAheadRow(*writer, ab.first(ab.size() - 1)));
        EXPECT_FALSE(sink.writeAheadRow(*writer, ab.first(20)));
      }
    }
  }
}

// A sink that writes DEBUG lines of every value takes its rows as they
// are read: it makes no writer.
TEST(RowsWrittenAhead, NoneForASinkWithDebugLines) {
  HostBlock out;
  rowStreamPlan plan;
  const rowStreamSink sink(out, plan, true, [](const plat::LogText&, const plat::SourceLocation&) {});
  EXPECT_FALSE(sink.makeAheadWriter());
}

}  // namespace
