// The bound-data parcels against bytes worked out by hand: data information
// in both widths, indicator data with its null bits (most significant bit
// first), length prefixes and NULL fillings, the long form, and the batch
// walk with the load session's budget.
#include "corvantasql/request/data_parcels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/result/rows.h"
#include "bind_values.h"
#include "rows_fixture.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using ::testing::HasSubstr;
using bind_values::meta;
using bind_values::nullOf;
using bind_values::rowOf;
using testutil::hexBytes;
using testutil::hexOf;

CorvantaValue present(uint16_t uType, plat::Bytes ab) { return newCorvantaValue(uType, 0, plat::ByteView(ab)); }
CorvantaValue present(uint16_t uType, std::string_view s) { return newCorvantaValue(uType, 0, plat::asBytes(s)); }
class DataParcels : public rows_test::RowsFixture {
 protected:
  std::string dataInfo(std::vector<bindMetadata> a) {
    plat::Result<plat::Bytes> r = composeDataInfoParcel(m_rows, a);
    EXPECT_FALSE(r.err) << r.err.text();
    return hexOf(r.value);
  }
  std::string indicData(std::vector<CorvantaValue> a) {
    std::vector<NamedValue> row = rowOf(std::move(a));
    plat::Result<plat::Bytes> r = composeDataParcel(m_rows, boundRow(row));
    EXPECT_FALSE(r.err) << r.err.text();
    return hexOf(r.value);
  }
};

// VARCHAR(10), DECIMAL(10,2), INTEGER, PERIOD(DATE), NUMBER and a deferred
// CLOB whose byte count needs more than 16 bits.
std::vector<bindMetadata> sixParameters() {
  return {meta(448, 10), meta(484, 8, 10, 2), meta(496, 4), meta(832, 8, 8, 0), meta(604, 19, 128, 128),
          meta(420, 2097088000)};
}

TEST_F(DataParcels, DataInformationOutsideLobMode) {
  // Flavor 71, length 4 + 2 + 6 * 4 = 30: u16 count; per field the nullable
  // type and either precision and scale bytes or the low 16 bits of the
  // byte count.
  EXPECT_EQ(dataInfo(sixParameters()),
            hexOf(hexBytes("0047 001E  0006"
                           "01C1 000A"      // VARCHAR 10
                           "01E5 0A 02"     // DECIMAL precision 10 scale 2
                           "01F1 0004"      // INTEGER 4
                           "0341 08 00"     // PERIOD(DATE): byte count and scale
                           "025D 80 80"     // NUMBER 128, 128
                           "01A5 0600")));  // 2097088000 = 0x7CFF0600, low half
}

TEST_F(DataParcels, DataInformationInLobMode) {
  m_rows.m_bUseLOB = true;
  // Flavor 146, length 4 + 4 + 6 * 10 = 68: u32 count; per field the type
  // and two u32 or one u64.
  EXPECT_EQ(dataInfo(sixParameters()), hexOf(hexBytes("0092 0044  00000006"
                                                      "01C1 000000000000000A"
                                                      "01E5 0000000A 00000002"
                                                      "01F1 0000000000000004"
                                                      "0341 00000008 00000000"
                                                      "025D 00000080 00000080"
                                                      "01A5 000000007CFF0600")));
}

TEST_F(DataParcels, DataInformationWithoutParameters) {
  EXPECT_EQ(dataInfo({}), "00 47 00 06 00 00");
  m_rows.m_bUseLOB = true;
  EXPECT_EQ(dataInfo({}), "00 92 00 08 00 00 00 00");
}

TEST_F(DataParcels, TooManyParametersForTheShortCount) {
  std::vector<bindMetadata> a(65536, meta(496, 4));
  plat::Result<plat::Bytes> r = composeDataInfoParcel(m_rows, a);
  EXPECT_EQ(firstLine(r.err), driverMessage("Too many bound parameter values: 65536"));
  m_rows.m_bUseLOB = true;
  r = composeDataInfoParcel(m_rows, a);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), 8u + 4 + 65536u * 10);
  EXPECT_EQ(hexOf(plat::ByteView(r.value).first(12)), "80 92 00 00 00 0A 00 0C 00 01 00 00");
}

TEST_F(DataParcels, SecondOfThreeValuesNull) {
  // One indicator byte with bit 0x40; the NULL INTEGER has no prefix and
  // fills its four bytes; the VARCHAR has a two-byte prefix.
  EXPECT_EQ(indicData({NewCorvantaValueInteger(7), nullOf(496, 4), present(448, "ab")}),
            hexOf(hexBytes("0044 0011  40  00000007  00000000  0002 6162")));
}

TEST_F(DataParcels, NinthValueNullSetsTheTopBitOfTheSecondByte) {
  std::vector<CorvantaValue> a;
  for (int i = 0; i < 8; ++i) a.push_back(NewCorvantaValueByteint(int8_t(i)));
  a.push_back(nullOf(756, 1));
  EXPECT_EQ(indicData(a), hexOf(hexBytes("0044 000F  00 80  00 01 02 03 04 05 06 07  00")));
}

TEST_F(DataParcels, EveryNullOfARow) {
  // Eight NULLs fill one indicator byte; a NULL VARCHAR is its prefix of
  // zeros, a NULL NUMBER its one-byte prefix, a NULL XML (8-byte prefix)
  // eight zeros, a NULL deferred CLOB its four token bytes, a NULL
  // PERIOD(TIMESTAMP) its two-byte prefix, a NULL CHAR(3) three zeros.
  EXPECT_EQ(indicData({nullOf(448, 0), nullOf(604, 19), nullOf(852, 0), nullOf(420, 4), nullOf(844, 20),
                       nullOf(452, 3), nullOf(480, 8), nullOf(600, 8)}),
            hexOf(hexBytes("0044 0029  FF"
                           "0000  00  0000000000000000  00000000  0000  000000"
                           "0000000000000000  0000000000000000")));
}

TEST_F(DataParcels, LengthPrefixesOfEachWidth) {
  // NUMBER 1 byte, VARBYTE 2 bytes, XML 8 bytes, CHAR none, PERIOD(DATE)
  // none, PERIOD(TIMESTAMP) 2 bytes although fixed in length.
  EXPECT_EQ(indicData({present(604, hexBytes("0000 05")), present(688, hexBytes("AABB")), present(852, "<a/>"),
                       present(452, "xy "), present(832, hexBytes("00000001 00000002")),
                       present(844, hexBytes("0102"))}),
            hexOf(hexBytes("0044 0028  00"
                           "03 000005"
                           "0002 AABB"
                           "0000000000000004 3C612F3E"
                           "78 79 20"
                           "00000001 00000002"
                           "0002 0102")));
}

TEST_F(DataParcels, EmptyRowHasOneIndicatorByte) { EXPECT_EQ(indicData({}), "00 44 00 05 00"); }

TEST_F(DataParcels, LobModeFlavor) {
  m_rows.m_bUseLOB = true;
  EXPECT_EQ(indicData({nullOf(496, 4), NewCorvantaValueSmallint(-2)}),
            hexOf(hexBytes("008E 000B  80  00000000  FFFE")));
}

TEST_F(DataParcels, LongFormAboveTheShortLimit) {
  // Body 1 + 2 + n: 65531 bytes still fit the short form (length 65535),
  // 65532 take the long form (length 65540 = 0x00010004).
  plat::Result<plat::Bytes> r;
  std::vector<NamedValue> row = rowOf({present(456, std::string(65528, 'a'))});
  r = composeDataParcel(m_rows, boundRow(row));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(hexOf(plat::ByteView(r.value).first(7)), "00 44 FF FF 00 FF F8");
  EXPECT_EQ(r.value.size(), 65535u);

  row = rowOf({present(456, std::string(65529, 'a'))});
  r = composeDataParcel(m_rows, boundRow(row));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(hexOf(plat::ByteView(r.value).first(11)), "80 44 00 00 00 01 00 04 00 FF F9");
  EXPECT_EQ(r.value.size(), 65540u);
}

TEST_F(DataParcels, ValuesThatCannotBeWritten) {
  struct Case {
    std::vector<NamedValue> row;
    std::string sMessage;
  };
  std::vector<Case> aCases;
  {
    std::vector<NamedValue> row = rowOf({NewCorvantaValueInteger(1), NewCorvantaValueInteger(2)});
    row[1].value = BoundValue(HostValue(int32_t(5)));
    aCases.push_back({row, "Parameter 2 is unexpected host data type int32"});
  }
  aCases.push_back({rowOf({present(448, std::string(65536, 'x'))}),
                    "Parameter 1 SQL data type VARCHAR 448 length 65536 is too large"});
  aCases.push_back({rowOf({NewCorvantaValueInteger(1), present(604, std::string(256, '\1'))}),
                    "Parameter 2 SQL data type NUMBER 604 length 256 is too large"});
  aCases.push_back({rowOf({nullOf(400, 4), nullOf(452, uint64_t(1) << 40)}),
                    "Parameter 2 makes its row too large for one parcel (9 bytes and more)"});
  for (const Case& c : aCases) {
    plat::Result<plat::Bytes> r = composeDataParcel(m_rows, boundRow(c.row));
    EXPECT_EQ(firstLine(r.err), driverMessage(c.sMessage));
  }
}

// --- The batch walk ---

std::vector<NamedValue> batchOf(std::vector<std::vector<CorvantaValue>> aRows) {
  BoundRows rows;
  for (auto& r : aRows) rows.aRows.push_back(rowOf(std::move(r)));
  std::vector<NamedValue> a(1);
  a[0].nOrdinal = 1;
  a[0].value = BoundValue(std::move(rows));
  return a;
}

TEST_F(DataParcels, BatchWalkWithoutBudgetPlacesEveryRow) {
  // Rows of one INTEGER: 4 + 1 + 4 = 9 bytes each.
  std::vector<NamedValue> a =
      batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2)}, {nullOf(496, 4)}});
  boundBatch batch(a[0].value);
  plat::Result<dataParcelPlan> p = planDataParcels(m_con, batch, false, false, 10, 6);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value.nRowsPlaced, 3u);
  EXPECT_FALSE(p.value.bStopped);
  EXPECT_EQ(p.value.uTotalLength, 27u);

  plat::Bytes ab(p.value.uTotalLength);
  EXPECT_EQ(writeDataParcels(ab.data(), m_rows, batch, p.value, false), 27u);
  EXPECT_EQ(hexOf(ab), hexOf(hexBytes("0044 0009 00 00000001  0044 0009 00 00000002  0044 0009 80 00000000")));

  // LOB mode: flavor 142, each followed by the empty end parcel 143.
  p = planDataParcels(m_con, batch, true, false, 0, 0);
  EXPECT_EQ(p.value.uTotalLength, 39u);
  ab.assign(p.value.uTotalLength, 0xEE);
  writeDataParcels(ab.data(), m_rows, batch, p.value, true);
  EXPECT_EQ(hexOf(ab), hexOf(hexBytes("008E 0009 00 00000001 008F 0004  008E 0009 00 00000002 008F 0004"
                                      "008E 0009 80 00000000 008F 0004")));
}

TEST_F(DataParcels, BatchWalkBudgetStopsAtTheFirstRowThatDoesNotFit) {
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)},
                                       {NewCorvantaValueInteger(2)},
                                       {NewCorvantaValueInteger(3)},
                                       {NewCorvantaValueInteger(4)}});
  boundBatch batch(a[0].value);
  // 6 bytes kept for the response parcel: 24 leave room for two rows of 9.
  plat::Result<dataParcelPlan> p = planDataParcels(m_con, batch, false, true, 24, 6);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value.nRowsPlaced, 2u);
  EXPECT_TRUE(p.value.bStopped);
  EXPECT_EQ(p.value.uTotalLength, 18u);
  // Exactly enough for all four.
  p = planDataParcels(m_con, batch, false, true, 42, 6);
  EXPECT_EQ(p.value.nRowsPlaced, 4u);
  EXPECT_FALSE(p.value.bStopped);
  // One byte short of the fourth.
  p = planDataParcels(m_con, batch, false, true, 41, 6);
  EXPECT_EQ(p.value.nRowsPlaced, 3u);
  EXPECT_TRUE(p.value.bStopped);
}

TEST_F(DataParcels, BatchWalkFirstRowThatDoesNotFitIsAnError) {
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2)}});
  boundBatch batch(a[0].value);
  plat::Result<dataParcelPlan> p = planDataParcels(m_con, batch, false, true, 14, 6);
  EXPECT_EQ(firstLine(p.err), driverMessage("Batch row 1 needs a parcel of 9 bytes, more than the 8 bytes a "
                                            "request can hold besides its response parcel"));
  // A limit below the response parcel leaves room for nothing.
  p = planDataParcels(m_con, batch, false, true, 3, 6);
  EXPECT_THAT(firstLine(p.err), HasSubstr("more than the 0 bytes"));
}

TEST_F(DataParcels, BatchWalkNamesTheRowOfABadValue) {
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)}, {present(448, std::string(70000, 'x'))}});
  plat::Result<dataParcelPlan> p = planDataParcels(m_con, boundBatch(a[0].value), false, false, 0, 0);
  EXPECT_EQ(firstLine(p.err),
            driverMessage("Batch row 2 bound parameter 1 SQL data type VARCHAR 448 length 70000 is too large"));
}

TEST_F(DataParcels, UnconvertedBatchRowsAreReadToo) {
  // A batch of bare values (not yet converted) whose values are records.
  BoundBatch b;
  b.aRows.push_back({HostValue(NewCorvantaValueInteger(9))});
  b.aRows.push_back({HostValue(std::string("x"))});
  BoundValue v(std::move(b));
  boundBatch batch(v);
  ASSERT_TRUE(batch.isBatch());
  plat::Result<dataParcelPlan> p = planDataParcels(m_con, batch, false, false, 0, 0);
  EXPECT_EQ(firstLine(p.err), driverMessage("Batch row 2 bound parameter 1 is unexpected host data type string"));
  EXPECT_FALSE(boundBatch(BoundValue(HostValue(int32_t(1)))).isBatch());
}

}  // namespace
}  // namespace corvantasql
