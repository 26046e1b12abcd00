// The row stream of fetched records, for every fetchable type, NULLs, a
// multipart row, typed values on and off and both byte orders, compared
// byte for byte with golden streams kept in data/row_stream/. The golden
// streams were written by the fetch path that filled the SQL layer's slots
// and wrote the row stream from them: every faster way of writing rows must
// give exactly the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvantasql/result/row_fetch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/wire/vocab.h"
#include "marvek/row_stream_sink.h"
#include "marvek/value_stream.h"
#include "rows_fixture.h"
#include "value_test_util.h"
#include "wire_bytes.h"

using namespace corvantasql;
using plat::Bytes;

namespace {

struct Col {
  uint16_t uType;
  uint64_t uByteCount;
  uint8_t uScale = 0;
};

// Every cooked type a record can carry, some more than once with other
// widths and scales.
const std::vector<Col> kColumns = {
    {448, 40},    {452, 6},     {456, 64000}, {400, 100000}, {416, 100000}, {852, 100000}, {880, 100000},
    {408, 64},    {424, 64},    {860, 64},    {884, 64},     {688, 40},     {696, 64000},  {692, 5},
    {844, 20, 6}, {844, 20, 0}, {848, 24, 3}, {604, 18},     {480, 8},      {484, 1, 0},   {484, 2, 2},
    {484, 4, 1},  {484, 8, 4},  {484, 16, 10}, {496, 4},     {500, 2},      {600, 8},      {756, 1},
    {748, 10},    {752, 4},     {760, 15, 6}, {764, 26, 6},  {768, 21, 0},  {772, 32, 6},  {832, 8},
    {836, 12, 6}, {836, 12, 0}, {840, 16, 2}, {776, 4},      {780, 7},      {784, 4},      {788, 4},
    {792, 7},     {796, 10},    {800, 13, 2}, {804, 4},      {808, 7},      {812, 10, 3},  {816, 4},
    {820, 8, 1},  {824, 6, 4},
};

columnMetadata metadataOf(const Col& c) {
  columnMetadata m;
  m.M_uRawDataType = uint16_t(c.uType + 1);
  m.M_uCookedDataType = c.uType;
  m.M_uByteCount = c.uByteCount;
  m.M_uScale = c.uScale;
  m.M_sTypeName = std::string(dataTypeInfo(c.uType).sTypeName);
  m.m_bHasVarLength = dataTypeInfo(c.uType).bVariableLength;
  return m;
}

// A fixed pseudo-random sequence: the same records on every run.
class Lcg {
 public:
  uint64_t next() {
    m_u = m_u * 6364136223846793005ull + 1442695040888963407ull;
    return m_u >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }
  uint8_t byte() { return uint8_t(next()); }

 private:
  uint64_t m_u = 0x5eed;
};

void putBE(Bytes& ab, uint64_t u, size_t n) {
  for (size_t k = n; k-- > 0;) ab.push_back(uint8_t(u >> (8 * k)));
}

// Plausible bytes of a value (bRandom: any bytes of the right length).
Bytes valueBytes(const Col& c, Lcg& r, bool bRandom) {
  Bytes ab;
  const fieldLayout layout = recordFieldLayout(c.uType);
  const auto printable = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) ab.push_back(uint8_t(' ' + r.below(95)));
  };
  if (bRandom) {
    size_t n = c.uByteCount;
    if (layout != fieldLayout::fixed) n = r.below(layout == fieldLayout::length1 ? 19 : 48);
    for (size_t i = 0; i < n; ++i) ab.push_back(r.byte());
    return ab;
  }
  const auto date = [&]() { putBE(ab, (r.below(200) + 10) * 10000 + (r.below(12) + 1) * 100 + r.below(28) + 1, 4); };
  const auto time = [&]() {
    putBE(ab, r.below(60) * 1000000 + r.below(1000000), 4);
    ab.push_back(uint8_t(r.below(24)));
    ab.push_back(uint8_t(r.below(60)));
  };
  const auto timestamp = [&]() {
    putBE(ab, r.below(60) * 1000000 + r.below(1000000), 4);
    putBE(ab, 1900 + r.below(300), 2);
    ab.push_back(uint8_t(r.below(12) + 1));
    ab.push_back(uint8_t(r.below(28) + 1));
    ab.push_back(uint8_t(r.below(24)));
    ab.push_back(uint8_t(r.below(60)));
  };
  const auto zone = [&]() {
    ab.push_back(uint8_t(r.below(30)));
    ab.push_back(uint8_t(r.below(60)));
  };
  switch (c.uType) {
    case 448: case 456: case 852: case 880: case 416: printable(r.below(41)); break;
    case 452: printable(c.uByteCount); break;
    case 408: case 424: case 860: case 884: case 688: case 696: case 400:
      for (size_t i = 0, n = r.below(41); i < n; ++i) ab.push_back(r.byte());
      break;
    case 692: for (size_t i = 0; i < c.uByteCount; ++i) ab.push_back(r.byte()); break;
    case 844: timestamp(); timestamp(); break;
    case 848: timestamp(); zone(); timestamp(); zone(); break;
    case 604: {
      const size_t n = r.below(4) == 0 ? 0 : 3 + r.below(14);
      if (n > 0) {
        putBE(ab, uint16_t(int16_t(r.below(41)) - 20), 2);
        for (size_t i = 2; i < n; ++i) ab.push_back(r.byte());
      }
      break;
    }
    case 480: {
      const double f = (double(r.next()) - 2147483648.0) / double(r.below(1000) + 1);
      uint64_t u;
      std::memcpy(&u, &f, 8);
      putBE(ab, u, 8);
      break;
    }
    case 752: date(); break;
    case 748: {
      const std::string s = plat::Sprintf("%04d-%02d-%02d", int(1900 + r.below(300)), int(r.below(12) + 1),
                                          int(r.below(28) + 1));
      ab.assign(s.begin(), s.end());
      break;
    }
    case 832: date(); date(); break;
    case 836: time(); time(); break;
    case 840: time(); zone(); time(); zone(); break;
    case 760: case 764: case 768: case 772: printable(c.uByteCount); break;
    default:
      if (c.uType >= 776 && c.uType <= 824) {
        printable(c.uByteCount);
      } else {  // integers and decimals: any bytes
        for (size_t i = 0; i < c.uByteCount; ++i) ab.push_back(r.byte());
      }
      break;
  }
  return ab;
}

// One record body: presence bits, then each field with its length prefix.
// Row 0 has every value, row 1 none, row 2 random bytes, later rows a NULL
// in about one column of four.
Bytes recordBody(size_t iRow, Lcg& r) {
  const size_t n = kColumns.size();
  Bytes abPresence((n + 7) / 8, 0);
  Bytes abFields;
  for (size_t i = 0; i < n; ++i) {
    const Col& c = kColumns[i];
    const bool bNull = iRow == 1 || (iRow > 2 && r.below(4) == 0);
    if (bNull) abPresence[i / 8] |= uint8_t(0x80u >> (i % 8));
    const fieldLayout layout = recordFieldLayout(c.uType);
    Bytes abValue;
    if (bNull) {
      if (layout == fieldLayout::fixed) abValue.assign(c.uByteCount, 0);
    } else {
      abValue = valueBytes(c, r, iRow == 2);
    }
    switch (layout) {
      case fieldLayout::length8: putBE(abFields, abValue.size(), 8); break;
      case fieldLayout::length2: putBE(abFields, abValue.size(), 2); break;
      case fieldLayout::length1: putBE(abFields, abValue.size(), 1); break;
      default: break;
    }
    abFields.insert(abFields.end(), abValue.begin(), abValue.end());
  }
  return wire_bytes::cat({abPresence, abFields});
}

Bytes parcel(uint16_t uFlavor, const Bytes& abBody) {
  Bytes ab;
  putBE(ab, uFlavor, 2);
  putBE(ab, abBody.size() + 4, 2);
  return wire_bytes::cat({ab, abBody});
}

constexpr size_t kRows = 24;
// Rows sent in three parts each; a multipart row follows no record at once.
constexpr bool isMultipartRow(size_t iRow) { return iRow < 2; }

// The response: kRows records (the first two multipart), the statement's end
// and the request's end.
std::vector<Bytes> responseParcelsOfRows() {
  Lcg r;
  std::vector<Bytes> a;
  for (size_t i = 0; i < kRows; ++i) {
    const Bytes abBody = recordBody(i, r);
    if (isMultipartRow(i)) {
      const size_t n1 = abBody.size() / 3, n2 = 2 * abBody.size() / 3;
      a.push_back(parcel(PCLMULTIPARTRECORD, Bytes(abBody.begin(), abBody.begin() + long(n1))));
      a.push_back(parcel(PCLMULTIPARTRECORD, Bytes(abBody.begin() + long(n1), abBody.begin() + long(n2))));
      a.push_back(parcel(PCLMULTIPARTRECORD, Bytes(abBody.begin() + long(n2), abBody.end())));
      a.push_back(parcel(PCLENDMULTIPARTRECORD, {}));
    } else {
      a.push_back(parcel(PCLRECORD, abBody));
    }
  }
  a.push_back({0x00, 0x0B, 0x00, 0x04});  // end of statement
  a.push_back({0x00, 0x0C, 0x00, 0x04});  // end of request
  return a;
}

std::string goldenPath(bool bTyped, bool bLittleEndian) {
  return std::string(CVT_SOURCE_DIR) + "/tests/unit/data/row_stream/" + (bTyped ? "typed" : "plain") + "_" +
         (bLittleEndian ? "le" : "be") + ".hex";
}

// One hex line per row.
std::vector<std::string> readGolden(const std::string& sPath) {
  std::ifstream in(sPath);
  std::vector<std::string> as;
  for (std::string s; std::getline(in, s);) as.push_back(s);
  return as;
}

class RowStreamGolden : public rows_test::RowsFixture {
 protected:
  // Fresh rows of the canned response, the cursor on its first record.
  void start(CorvantaRows& rows, bool bTyped) {
    rows.m_con = m_pCon;
    rows.m_bCorvantaValues = bTyped;
    rows.m_aColumnMetadata.clear();
    for (const Col& c : kColumns) rows.m_aColumnMetadata.push_back(metadataOf(c));
    Bytes abAll;
    for (const Bytes& ab : responseParcelsOfRows()) abAll.insert(abAll.end(), ab.begin(), ab.end());
    auto pMessage = std::make_shared<const Bytes>(std::move(abAll));
    plat::Result<responseParcels> split = splitResponseParcels(m_con, pMessage, *pMessage);
    ASSERT_FALSE(split.err) << split.err.text();
    m_response = split.value;
    rows.m_abyCurrentParcelHeader = m_response.cursorAt(0);
  }

  // The rows as the SQL layer's slots hold them, each written from its slots.
  std::vector<std::string> streamFromSlots(bool bTyped, bool bLittleEndian) {
    CorvantaRows rows;
    start(rows, bTyped);
    std::vector<plat::SqlValue> aSlots(kColumns.size());
    std::vector<std::string> as;
    for (;;) {
      Error err = rows.Next(std::span<plat::SqlValue>(aSlots));
      if (err.is(ErrEndOfData())) break;
      EXPECT_FALSE(err) << err.text();
      if (err) break;
      Bytes ab;
      serializeRow(ab, aSlots.size(), aSlots, nullptr, bLittleEndian);
      as.push_back(testutil::hexOf(ab));
    }
    return as;
  }

  // The rows as the fetch writes them: each record's fields from the
  // response's bytes through the plan's column writers.
  std::vector<std::string> streamFromRecords(bool bTyped, bool bLittleEndian, rowStreamPlan& plan) {
    CorvantaRows rows;
    start(rows, bTyped);
    std::vector<plat::SqlValue> aSlots(kColumns.size());
    std::vector<std::string> as;
    HostBlock block;
    for (;;) {
      block.clear();
      rowStreamSink sink(block, plan, bLittleEndian, nullptr);
      Error err = rows.NextTo(sink, std::span<plat::SqlValue>(aSlots));
      if (err.is(ErrEndOfData())) break;
      EXPECT_FALSE(err) << err.text();
      if (err) break;
      EXPECT_FALSE(sink.outOfMemory());
      EXPECT_TRUE(aSlots[0].isNull()) << "a record written from its bytes leaves the slots alone";
      as.push_back(testutil::hexOf(block.view()));
    }
    return as;
  }

  static void expectGolden(const std::vector<std::string>& asGot, bool bTyped, bool bLittleEndian,
                           const std::string& sPath) {
    const std::vector<std::string> asWant = readGolden(goldenPath(bTyped, bLittleEndian));
    ASSERT_EQ(asWant.size(), kRows) << goldenPath(bTyped, bLittleEndian);
    ASSERT_EQ(asGot.size(), asWant.size()) << sPath;
    for (size_t i = 0; i < asWant.size(); ++i) EXPECT_EQ(asGot[i], asWant[i]) << sPath << ", row " << i;
  }

  responseParcels m_response;
};

struct Variant {
  bool bTyped;
  bool bLittleEndian;
};
constexpr Variant kVariants[] = {{true, false}, {true, true}, {false, false}, {false, true}};

TEST_F(RowStreamGolden, RowsWrittenFromTheSlotsMatchTheGoldenStreams) {
  for (const Variant& v : kVariants) {
    expectGolden(streamFromSlots(v.bTyped, v.bLittleEndian), v.bTyped, v.bLittleEndian, "slots");
  }
}

TEST_F(RowStreamGolden, RowsWrittenFromTheirBytesMatchTheGoldenStreams) {
  // One plan for every variant, as a rows handle keeps it: a change of the
  // values' form or the byte order chooses the writers again, and so does
  // a result set of other columns in between.
  rowStreamPlan plan;
  for (const Variant& v : kVariants) {
    expectGolden(streamFromRecords(v.bTyped, v.bLittleEndian, plan), v.bTyped, v.bLittleEndian, "records");
    CorvantaRows other;
    other.m_con = m_pCon;
    other.m_aColumnMetadata = {metadataOf({496, 4})};
    auto pMessage = std::make_shared<const Bytes>(
        wire_bytes::cat({parcel(PCLRECORD, {0x00, 0x00, 0x00, 0x01, 0x02}), {0x00, 0x0B, 0x00, 0x04}}));
    plat::Result<responseParcels> split = splitResponseParcels(m_con, pMessage, *pMessage);
    ASSERT_FALSE(split.err);
    other.m_abyCurrentParcelHeader = split.value.cursorAt(0);
    std::vector<plat::SqlValue> aSlot(1);
    HostBlock block;
    rowStreamSink sink(block, plan, v.bLittleEndian, nullptr);
    ASSERT_FALSE(other.NextTo(sink, aSlot));
    EXPECT_EQ(testutil::hexOf(block.view()), v.bLittleEndian ? "49 02 01 00 00 5A" : "49 00 00 01 02 5A");
  }
}

// A sink that wants values (DEBUG lines on) gets every row from the slots.
TEST_F(RowStreamGolden, ASinkThatWantsValuesGetsTheSlotsWritten) {
  rowStreamPlan plan;
  for (const Variant& v : kVariants) {
    CorvantaRows rows;
    start(rows, v.bTyped);
    std::vector<plat::SqlValue> aSlots(kColumns.size());
    std::vector<std::string> as;
    HostBlock block;
    for (;;) {
      block.clear();
      rowStreamSink sink(block, plan, v.bLittleEndian, nullptr);
      sink.m_bWantsValues = true;
      Error err = rows.NextTo(sink, std::span<plat::SqlValue>(aSlots));
      if (err) break;
      as.push_back(testutil::hexOf(block.view()));
    }
    expectGolden(as, v.bTyped, v.bLittleEndian, "values");
  }
}

// The fake result set's row is values, written as the slots path writes it.
TEST_F(RowStreamGolden, TheFakeRowGoesToTheSinkAsValues) {
  for (const bool bLittleEndian : {false, true}) {
    const auto fakeRows = [&](CorvantaRows& rows) {
      rows.m_con = m_pCon;
      rows.m_nFakeState = 1;
      rows.m_sNativeSQL = "SELECT 1";
      rows.m_uRequestNumber = 7;
      rows.m_uActivityCount = 12345678901;
      rows.m_sWarningMsg = "warned";
    };
    CorvantaRows a, b;
    fakeRows(a);
    fakeRows(b);
    std::vector<plat::SqlValue> aSlotsA(9), aSlotsB(9);
    ASSERT_FALSE(a.Next(std::span<plat::SqlValue>(aSlotsA)));
    Bytes abWant;
    serializeRow(abWant, aSlotsA.size(), aSlotsA, nullptr, bLittleEndian);
    rowStreamPlan plan;
    HostBlock block;
    rowStreamSink sink(block, plan, bLittleEndian, nullptr);
    ASSERT_FALSE(b.NextTo(sink, std::span<plat::SqlValue>(aSlotsB)));
    EXPECT_EQ(testutil::hexOf(block.view()), testutil::hexOf(abWant));
    EXPECT_TRUE(b.NextTo(sink, std::span<plat::SqlValue>(aSlotsB)).is(ErrEndOfData()));
  }
}

}  // namespace
