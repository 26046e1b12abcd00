/*
 * Pins the lookup tables for message kinds, message classes, flavors, activities and data type
 * codes, so that an entry dropped, added or shifted by one fails a test. The name tables are
 * checked by size, by their exact gaps and by sample names, and then through nameOf, which turns a
 * number into a name or "unknown". MessageTitle applies such names to the bytes of a message
 * header. The result-set and data type lookups are also swept over number ranges wider than their
 * known codes, so a wrong extra entry shows up too. The tests share no state and can run in any
 * order.
 */
#include "corvantasql/wire/vocab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace corvantasql;

namespace {

// Every byte not set here stays zero, including the body length. The default of 52 bytes is the
// shortest input that MessageTitle gives a title for; the size checks keep the writes inside a
// shorter buffer.
plat::Bytes headerWith(uint8_t uClassByte, uint8_t uKind, size_t nSize = 52) {
  plat::Bytes ab(nSize, 0);
  if (nSize > 0) ab[0] = 3;
  if (nSize > 1) ab[1] = uClassByte;
  if (nSize > 2) ab[2] = uKind;
  return ab;
}

// Returns the indexes rather than a count, so a failed comparison prints which entries differ.
std::set<size_t> emptyEntries(std::span<const std::string_view> aTable) {
  std::set<size_t> s;
  for (size_t i = 0; i < aTable.size(); ++i)
    if (aTable[i].empty()) s.insert(i);
  return s;
}

}  // namespace

TEST(Vocab, TableSizes) {
  // Each size is one more than the highest number, because index 0 is a blank placeholder: 16
  // entries hold the kinds 1 to 15.
  EXPECT_EQ(MESSAGE_KIND.size(), 16u);
  EXPECT_EQ(MESSAGE_CLASS.size(), 3u);
  EXPECT_EQ(FLAVOR.size(), 216u);
  EXPECT_EQ(ACTIVITY.size(), 251u);
}

TEST(Vocab, EmptyEntriesAreExactlyTheListedOnes) {
  EXPECT_EQ(emptyEntries(MESSAGE_KIND), (std::set<size_t>{0}));
  EXPECT_EQ(emptyEntries(MESSAGE_CLASS), (std::set<size_t>{0}));
  // Set equality fails in both directions: when a name goes blank and when a gap gets filled. Here
  // 186 is a single named entry between the gaps 181-185 and 187-188.
  EXPECT_EQ(emptyEntries(FLAVOR), (std::set<size_t>{0, 91, 92, 93, 94, 95, 96, 97, 98, 99, 123, 124, 181, 182,
                                                    183, 184, 185, 187, 188}));
  EXPECT_EQ(emptyEntries(ACTIVITY), (std::set<size_t>{0, 72, 73, 81, 82, 88, 89, 102, 108, 203, 210, 211, 212}));
}

// Many samples sit right beside a gap or at a table's end, where a shift shows first: flavors 90
// and 100 enclose the gap 91-99, and 215 is the last one. Names are compared character for
// character, so the trailing blank of "Grant Map " counts.
TEST(Vocab, NamedEntries) {
  struct Case {
    std::span<const std::string_view> aTable;
    uint64_t uNumber;
    std::string_view sName;
  } aCases[] = {
      {MESSAGE_KIND, 1, "Assign"},
      {MESSAGE_KIND, 5, "Start"},
      {MESSAGE_KIND, 13, "Elicit"},
      {MESSAGE_KIND, 15, "MessageReceived"},
      {MESSAGE_CLASS, 1, "Request"},
      {MESSAGE_CLASS, 2, "Response"},
      {FLAVOR, 1, "PCLREQUEST"},
      {FLAVOR, 8, "PCLSUCCESS"},
      {FLAVOR, 12, "PCLENDREQUEST"},
      {FLAVOR, 65, "PCLHUTIDx"},
      {FLAVOR, 66, "PCLHUTIDxRsp"},
      {FLAVOR, 90, "PCLHUTCKDMPDONE"},
      {FLAVOR, 100, "PCLASSIGN"},
      {FLAVOR, 122, "PCLFLAGGER"},
      {FLAVOR, 125, "PCLPREPINFOX"},
      {FLAVOR, 147, "PCLMUTIPARTRUNSTARTUP"},
      {FLAVOR, 176, "PCLELICTDATABYNAME"},
      {FLAVOR, 177, "PCLWALFLUSH_RRR_LAST"},
      {FLAVOR, 180, "PCLLOGONFAILRSN"},
      {FLAVOR, 186, "PCLAUTHINFOEON"},
      {FLAVOR, 189, "PCLCLIENTATTRIBUTES"},
      {FLAVOR, 205, "PCLSTMTSTATUS"},
      {FLAVOR, 215, "PCLINLINELOBRESPONSE"},
      {ACTIVITY, 1, "Select"},
      {ACTIVITY, 4, "Update...Retrieving"},
      {ACTIVITY, 61, "Set Session/Set Time Zone"},
      {ACTIVITY, 71, "Data Status"},
      {ACTIVITY, 74, "Begin Bulkdrain"},
      {ACTIVITY, 162, "Set Session Characteristics As Transaction Isolation Level"},
      {ACTIVITY, 209, "Show In XML"},
      {ACTIVITY, 213, "Set Session Characteristics VeryHot"},
      {ACTIVITY, 234, "Grant Map "},
      {ACTIVITY, 235, "Revoke Map"},
      {ACTIVITY, 250, "Execute Function"},
  };
  for (const Case& c : aCases) EXPECT_EQ(nameOf(c.aTable, c.uNumber), c.sName) << c.uNumber;
}

TEST(Vocab, UnknownBeyondTheEndOrEmpty) {
  // The caller must clear the top bit before the lookup: 0x8000 + 169 is 32937, and without the
  // bit it is 169, which has a name.
  EXPECT_EQ(nameOf(FLAVOR, uint16_t((0x8000 + 169) & ~0x8000)), "PCLSTATEMENTINFO");
  // Two different cases end in "unknown": a number inside the table whose entry is blank (92), and
  // a number at or past its size (216).
  EXPECT_EQ(nameOf(FLAVOR, 92), "unknown");
  EXPECT_EQ(nameOf(FLAVOR, 216), "unknown");
  EXPECT_EQ(nameOf(FLAVOR, 0), "unknown");
  EXPECT_EQ(nameOf(FLAVOR, 0x8000 + 169), "unknown");  // the raw flavor is no index
  EXPECT_EQ(nameOf(MESSAGE_KIND, 0), "unknown");
  EXPECT_EQ(nameOf(MESSAGE_KIND, 16), "unknown");
  EXPECT_EQ(nameOf(MESSAGE_CLASS, 3), "unknown");
  EXPECT_EQ(nameOf(ACTIVITY, 203), "unknown");
  EXPECT_EQ(nameOf(ACTIVITY, 251), "unknown");
  // Guards the bounds check against overflow: the largest number plus one wraps to 0, which would
  // pass for a valid index.
  EXPECT_EQ(nameOf(ACTIVITY, UINT64_MAX), "unknown");
}

// The title is the kind's name, a blank, then the class's name, each falling back to "unknown" by
// itself. The class byte's top bit does not count: 0x82 reads as 2, a Response, while 0x83 reads
// as 3, past the end of the class table.
TEST(Vocab, MessageTitle) {
  EXPECT_EQ(MessageTitle(headerWith(0x82, 5)), "Start Response");
  EXPECT_EQ(MessageTitle(headerWith(0x01, 10)), "Config Request");
  EXPECT_EQ(MessageTitle(headerWith(0x02, 16)), "unknown Response");
  EXPECT_EQ(MessageTitle(headerWith(0x00, 0)), "unknown unknown");
  EXPECT_EQ(MessageTitle(headerWith(0x83, 1)), "Assign unknown");
  plat::Bytes abLong = headerWith(0x01, 3, 60);
  EXPECT_EQ(MessageTitle(abLong), "Connect Request");
  // One byte short of a header gives an empty title, not "Connect Request", although the class and
  // kind bytes are present.
  EXPECT_EQ(MessageTitle(headerWith(0x01, 3, 51)), "");
  EXPECT_EQ(MessageTitle({}), "");
}

TEST(Vocab, MessagesResultSet) {
  EXPECT_FALSE(messagesResultSet(5));
  EXPECT_FALSE(messagesResultSet(245));
  EXPECT_TRUE(messagesResultSet(244));
  EXPECT_TRUE(messagesResultSet(6));
  EXPECT_TRUE(messagesResultSet(154));
  EXPECT_FALSE(messagesResultSet(152));
  EXPECT_FALSE(messagesResultSet(0));
  EXPECT_FALSE(messagesResultSet(251));
  EXPECT_FALSE(messagesResultSet(UINT32_MAX));

  // The complete list of numbers below 1000 that give true. It must stay in ascending order,
  // because the loop below collects them that way and vectors compare in order.
  const std::vector<uint32_t> auExpected = {
      6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  23,  24,  34,  35,  46,
      97,  98,  99,  100, 101, 103, 104, 106, 107, 114, 115, 118, 119, 120, 122, 123, 124, 125, 126,
      130, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151,
      154, 164, 169, 170, 171, 172, 177, 178, 179, 180, 181, 182, 183, 186, 187, 188, 189, 190, 191,
      192, 193, 194, 216, 217, 218, 219, 220, 221, 231, 233, 237, 238, 242, 243, 244};
  std::vector<uint32_t> auTrue;
  for (uint32_t u = 0; u < 1000; ++u)
    if (messagesResultSet(u)) auTrue.push_back(u);
  EXPECT_EQ(auTrue, auExpected);
  EXPECT_EQ(auTrue.size(), 92u);
}

TEST(Vocab, DataTypeTable) {
  // The columns are independent, so none can be derived from another: 412 is variable in length
  // with prefix 0, while 844 has prefix 2 and is not variable. Names repeat as well (400, 404 and
  // 412 are all BLOB), so only the code identifies a row.
  struct Row {
    uint16_t uCode;
    const char* sName;
    uint8_t uPrefix;
    bool bVar, bPrecScale, bBindable;
  };
  const Row aRows[] = {
      {400, "BLOB", 8, true, false, false},
      {404, "BLOB", 0, false, false, true},
      {408, "LOCATOR(BLOB)", 2, true, false, true},
      {412, "BLOB", 0, true, false, false},
      {416, "CLOB", 8, true, false, false},
      {420, "CLOB", 0, false, false, true},
      {424, "LOCATOR(CLOB)", 2, true, false, true},
      {428, "CLOB", 0, true, false, false},
      {440, "STRUCT", 0, true, false, false},
      {448, "VARCHAR", 2, true, false, true},
      {452, "CHAR", 0, false, false, true},
      {456, "LONG VARCHAR", 2, true, false, true},
      {464, "VARGRAPHIC", 2, true, false, false},
      {468, "GRAPHIC", 0, false, false, false},
      {472, "LONG VARGRAPHIC", 2, true, false, false},
      {480, "FLOAT", 0, false, false, true},
      {484, "DECIMAL", 0, false, true, true},
      {496, "INTEGER", 0, false, false, true},
      {500, "SMALLINT", 0, false, false, true},
      {504, "ARRAY", 2, true, false, false},
      {508, "ARRAY", 2, true, false, false},
      {512, "DATASET STORAGE FORMAT AVRO", 2, true, false, false},
      {516, "DATASET STORAGE FORMAT CSV", 2, true, false, false},
      {600, "BIGINT", 0, false, false, true},
      {604, "NUMBER", 1, true, true, true},
      {688, "VARBYTE", 2, true, false, true},
      {692, "BYTE", 0, false, false, true},
      {696, "LONG VARBYTE", 2, true, false, true},
      {748, "DATE", 0, false, false, true},
      {752, "DATE", 0, false, false, true},
      {756, "BYTEINT", 0, false, false, true},
      {760, "TIME", 0, false, true, true},
      {764, "TIMESTAMP", 0, false, true, true},
      {768, "TIME WITH TIME ZONE", 0, false, true, true},
      {772, "TIMESTAMP WITH TIME ZONE", 0, false, true, true},
      {776, "INTERVAL YEAR", 0, false, false, true},
      {780, "INTERVAL YEAR TO MONTH", 0, false, false, true},
      {784, "INTERVAL MONTH", 0, false, false, true},
      {788, "INTERVAL DAY", 0, false, false, true},
      {792, "INTERVAL DAY TO HOUR", 0, false, false, true},
      {796, "INTERVAL DAY TO MINUTE", 0, false, false, true},
      {800, "INTERVAL DAY TO SECOND", 0, false, true, true},
      {804, "INTERVAL HOUR", 0, false, false, true},
      {808, "INTERVAL HOUR TO MINUTE", 0, false, false, true},
      {812, "INTERVAL HOUR TO SECOND", 0, false, true, true},
      {816, "INTERVAL MINUTE", 0, false, false, true},
      {820, "INTERVAL MINUTE TO SECOND", 0, false, true, true},
      {824, "INTERVAL SECOND", 0, false, true, true},
      {832, "PERIOD(DATE)", 0, false, false, true},
      {836, "PERIOD(TIME)", 0, false, true, true},
      {840, "PERIOD(TIME WITH TIME ZONE)", 0, false, true, true},
      {844, "PERIOD(TIMESTAMP)", 2, false, true, true},
      {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 2, false, true, true},
      {852, "XML", 8, true, false, true},
      {856, "XML", 0, true, false, true},
      {860, "LOCATOR(XML)", 2, true, false, true},
      {880, "JSON", 8, true, false, true},
      {884, "LOCATOR(JSON)", 2, true, false, true},
      {888, "JSON", 0, false, false, true},
  };
  std::set<uint32_t> setKnown;
  for (const Row& r : aRows) {
    // Adds the code to each failure message below, which would otherwise show only the two
    // differing values.
    SCOPED_TRACE(r.uCode);
    const DataTypeInfo& i = dataTypeInfo(r.uCode);
    EXPECT_EQ(i.sTypeName, r.sName);
    EXPECT_EQ(i.uLengthPrefix, r.uPrefix);
    EXPECT_EQ(i.bVariableLength, r.bVar);
    EXPECT_EQ(i.bPrecisionScale, r.bPrecScale);
    EXPECT_EQ(i.bBindable, r.bBindable);
    // Feeds the sweep below, so a new row needs no second edit there.
    setKnown.insert(r.uCode);
  }
  // Every other code, including nullable codes whose low bits were not
  // cleared (449), is unknown.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    if (setKnown.count(u)) continue;
    const DataTypeInfo& i = dataTypeInfo(uint16_t(u));
    // ASSERT ends the test at the first bad code, where EXPECT could report tens of thousands of
    // failures.
    ASSERT_EQ(i.sTypeName, "unknown") << u;
    ASSERT_EQ(i.uLengthPrefix, 0) << u;
    ASSERT_FALSE(i.bVariableLength || i.bPrecisionScale || i.bBindable) << u;
  }
  EXPECT_EQ(dataTypeInfo(449).sTypeName, "unknown");
}
