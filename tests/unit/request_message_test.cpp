// The Start message against bytes worked out by hand: the options body and
// its sent length, the statement-information items, the parcels of each
// session kind, the batch walk's budget on a load session; and
// executeSQLRequest over a scripted socket: the whole exchange, the
// send-only and receive-only pair, warnings that are errors, contexts,
// elicited uploads through their test hook and the result-set export
// through its seam.
#include "corvantasql/request/request_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/request/data_parcels.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/request/request_seams.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/rows.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/socket.h"
#include "bind_values.h"
#include "rows_fixture.h"
#include "scripted_peer.h"
#include "value_test_util.h"
#include "wire_bytes.h"

namespace corvantasql {
namespace {

using ::testing::HasSubstr;
using bind_values::meta;
using bind_values::nullOf;
using bind_values::rowOf;
using ::testing::Not;
using testutil::hexBytes;
using testutil::hexOf;
using wire_bytes::cat;
using wire_bytes::replyHeader;

// Packs a whole batch into a single bound value: one NamedValue with ordinal 1 whose value is a
// BoundRows. Each inner vector goes through rowOf, so a batch row is bound just as a plain row
// would be. Two rows of one integer therefore give a vector of size 1, not 2.
std::vector<NamedValue> batchOf(std::vector<std::vector<CorvantaValue>> aRows) {
  BoundRows rows;
  for (auto& r : aRows) rows.aRows.push_back(rowOf(std::move(r)));
  std::vector<NamedValue> a(1);
  a[0].nOrdinal = 1;
  a[0].value = BoundValue(std::move(rows));
  return a;
}

// A reply message whose header carries the request number it answers.
plat::Bytes reply(uint32_t uRequest, std::initializer_list<plat::Bytes> aParcels) {
  // The parcels are joined first because the header needs their total size; the declared body
  // length thus matches the bytes that follow, even for a body that is malformed inside. The
  // session number is fixed at 31, which is why the expected error texts say "Session 31".
  plat::Bytes abBody = cat(aParcels);
  return cat({replyHeader(2, 5, uint32_t(abBody.size()), 31, uRequest), abBody});
}

// Parcels of a reply, by hand.
const plat::Bytes kEndRequest = hexBytes("000C 0006 0000");
// Flavor 11, then a length of 6 that counts the 4-byte parcel header as well as the 2-byte
// statement number. The other hand-written parcels count their length the same way: the success
// parcels have 14 body bytes and declare 0x12, which is 18.
const plat::Bytes kEndStatement = hexBytes("000B 0006 0001");
// Statement 1, activity count 3, no warning, activity type 2 (Insert).
const plat::Bytes kSuccessInsert = hexBytes("0008 0012  0001 00000003 0000 0000 0002 0000");
// Statement 1, activity type 1 (Select), one column.
const plat::Bytes kSuccessSelect = hexBytes("0008 0012  0001 00000001 0000 0001 0001 0000");

// Gives each test a rows object with a one-character request on a session whose socket is played
// by m_peer. The tests either lay out a message through body() or run the exchange and look at
// what m_peer recorded.
class StartMessage : public rows_test::RowsFixture {
 protected:
  void SetUp() override {
    RowsFixture::SetUp();
    // One byte of text keeps the expected text parcel short: 0045 0005 58, with 5 being the 4-byte
    // header plus the letter.
    m_rows.m_sNativeSQL = "X";
    m_rows.m_uResponseLimit = 0xFFFF;
    // A limit far above what these messages need, so the batch budget matters just in the tests
    // that lower it.
    m_rows.m_uRequestLimit = 1 << 20;
    m_con.m_socket = std::make_unique<scripted_peer::ScriptedConn>(m_peer);
  }
  // The socket goes before the script it reads.
  void TearDown() override {
    m_con.m_socket.reset();
    RowsFixture::TearDown();
  }

  // The body of the Start message (its 52 header bytes left out).
  std::string body(std::span<const NamedValue> aValues = {}, std::span<const bindMetadata> aMeta = {}) {
    // The last argument asks for the message to be laid out for sending; with false,
    // composeStartMessage returns no bytes.
    plat::Result<plat::Bytes> r = composeStartMessage(m_rows, aValues, aMeta, true);
    EXPECT_FALSE(r.err) << r.err.text();
    if (r.value.size() < MESSAGE_HEADER_LENGTH) return "<none>";
    return hexOf(plat::ByteView(r.value).subspan(MESSAGE_HEADER_LENGTH));
  }

  // What the session wrote, and the bytes waiting for it to read.
  scripted_peer::PeerScript m_peer;
};

// --- The options body ---

TEST_F(StartMessage, OptionsBodyAndItsSentLength) {
  // One row of the table: a change to a fresh rows object and a fresh server configuration, and
  // the bytes that should then be sent. The shortest body is 10 bytes; a feature further along the
  // body lengthens it up to the last byte that feature needs, and the gap is filled with zeros.
  struct Case {
    const char* sName;
    std::function<void(CorvantaRows&, config&)> set;
    const char* sSent;
  };
  const Case aCases[] = {
      {"defaults", [](CorvantaRows&, config&) {}, "49 42 00 00 59 00 00 26 00 00"},
      {"response row of 64768 is not big",
       [](CorvantaRows& r, config& c) {
         // The limit is tested from both sides. At 64768 the wish for big rows has no effect and
         // 10 bytes go out; at 64769, in the next case, the body grows to 21 bytes.
         c.M_uMaxAvailableBytesInResponseRow = 64768;
         r.m_bWantBigRows = true;
       },
       "49 42 00 00 59 00 00 26 00 00"},
      {"big rows wanted",
       [](CorvantaRows& r, config& c) {
         // One above the limit, so byte 20 is sent, and the wish sets it to 1. The case after this
         // one leaves the wish out: the length is still 21 and the last byte is 0, so the server's
         // ability sets the length and the request sets the value.
         c.M_uMaxAvailableBytesInResponseRow = 64769;
         r.m_bWantBigRows = true;
       },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"big rows possible, not wanted",
       [](CorvantaRows&, config& c) { c.M_uMaxAvailableBytesInResponseRow = 64769; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"extended object names level 2",
       [](CorvantaRows&, config& c) { c.M_uExtendedObjectNamesInParcels = 2; },
       "49 42 00 00 59 00 00 26 00 00 00 00 01 00 00"},
      {"extended object names level 1",
       [](CorvantaRows&, config& c) { c.M_uExtendedObjectNamesInParcels = 1; },
       "49 42 00 00 59 00 00 26 00 00"},
      {"XML support", [](CorvantaRows&, config& c) { c.M_uXMLDataTypeAndXQuerySupport = 1; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00 00 00"},
      {"fail fast",
       [](CorvantaRows& r, config& c) {
         // Both halves are needed to get 59 into byte 17: the server's support and the request's
         // flag. The next case sets the flag alone and stays at 10 bytes.
         c.M_uQXWMFailFastSupport = 1;
         r.m_bFailFast = true;
       },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00 00 59"},
      {"fail fast asked of a server without it", [](CorvantaRows& r, config&) { r.m_bFailFast = true; },
       "49 42 00 00 59 00 00 26 00 00"},
      {"arrays", [](CorvantaRows&, config& c) { c.M_uArrayDataTypeSupport = 1; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00 00"},
      {"structs level 2", [](CorvantaRows&, config& c) { c.M_uStructSupport = 2; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00"},
      {"structs level 1", [](CorvantaRows&, config& c) { c.M_uStructSupport = 1; },
       "49 42 00 00 59 00 00 26 00 00"},
      {"trusted requests", [](CorvantaRows&, config& c) { c.M_uTrustedSQLRequestSupport = 1; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00"},
      {"statement independence in a batch",
       [](CorvantaRows& r, config& c) {
         // Support alone makes the body 15 bytes long with a zero at the end, as the case after
         // this shows; being in a batch turns that last byte, number 14, into 59.
         c.M_uStatementIndependenceSupport = 1;
         r.m_bProcessingBatchRequest = true;
       },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 59"},
      {"statement independence, one row",
       [](CorvantaRows&, config& c) { c.M_uStatementIndependenceSupport = 1; },
       "49 42 00 00 59 00 00 26 00 00 00 00 00 00 00"},
      {"dynamic result sets", [](CorvantaRows&, config& c) { c.M_uSPDynamicResultSetsSupport = 1; },
       "49 42 00 00 59 00 00 26 00 59 00"},
      {"LOB mode and the one-letter options",
       [](CorvantaRows& r, config&) {
         // Each option lands in its own byte: LOB mode turns byte 0 from 49 to 4D, the letters E,
         // D and L fill bytes 1 to 3, m_bWantSIP puts 59 in byte 5 and R goes to byte 8. All of
         // them lie within the first 10 bytes, so the length does not change.
         r.m_bUseLOB = true;
         r.m_byRPO = 'E';
         r.m_byLOBSelect = 'D';
         r.m_byCLOBTranslate = 'L';
         r.m_bWantSIP = true;
         r.m_byAGKR = 'R';
       },
       "4D 45 44 4C 59 59 00 26 52 00"},
      {"LOB letters outside LOB mode",
       [](CorvantaRows& r, config&) {
         // Without m_bUseLOB both letters are ignored: bytes 2 and 3 stay zero, and the body
         // equals the default one.
         r.m_byLOBSelect = 'D';
         r.m_byCLOBTranslate = 'U';
       },
       "49 42 00 00 59 00 00 26 00 00"},
  };
  // The cases share one connection, so its configuration is put back to the default before each;
  // otherwise a feature switched on by one case would lengthen the bodies of those after it. The
  // rows object is new each time for the same reason.
  for (const Case& c : aCases) {
    CorvantaRows rows;
    rows.m_con = m_pCon;
    m_con.m_config = config();
    c.set(rows, m_con.m_config);
    optionsBody o = composeOptionsParcel(rows);
    EXPECT_EQ(hexOf(o.sent()), c.sSent) << c.sName;
    // The bytes beyond the sent length are still filled.
    if (rows.m_bWantBigRows && m_con.m_config.M_uMaxAvailableBytesInResponseRow > 64768) {
      EXPECT_EQ(o.m_ab[20], 1) << c.sName;
    }
  }
}

// --- Statement information ---

TEST_F(StartMessage, StatementInformationItems) {
  // An INTERVAL DAY TO SECOND(3,4) parameter (LimitedContent, 16-byte body)
  // and a dataset parameter with its server data type (StructContent,
  // 24-byte body), then the end item.
  std::vector<bindMetadata> a = {meta(800, 12, 12, 4, 3), meta(512, 1000, 0, 0, 0, 513)};
  plat::Bytes ab = composeStatementInfoParcel(m_rows, a);
  // The parcel length 003E is 62: 4 for the header, 6 + 16 for the first item, 6 + 24 for the
  // second and 6 for the end item. Types go out one higher than they are described, 800 as 0321
  // (801) and 512 as 0201 (513), and the last two numbers given to meta appear in swapped order, 3
  // before 4.
  EXPECT_EQ(hexOf(ab), hexOf(hexBytes("00A9 003E"
                                      "0002 0008 0010  0321 000000000000000C 000C 0003 0004"
                                      "0005 0008 0018  0201 00000000000003E8 0000 0000 0000  0000 0000 0000 0201"
                                      "0004 0008 0000")));
  // With no parameters the parcel is not empty: the end item is still written, so the length is 4
  // + 6 = 10.
  EXPECT_EQ(hexOf(composeStatementInfoParcel(m_rows, {})), "00 A9 00 0A 00 04 00 08 00 00");
}

// --- The parcels of each session kind ---

class SessionKinds : public StartMessage {
 protected:
  // An integer and a null together show how a null travels in a record: the leading byte 40 has
  // its second-highest bit set for the second column, the integer follows as 00000007, and the
  // null still takes its two-byte zero length. That makes 4 + 1 + 4 + 2 = 11 bytes, the 000B seen
  // in the expected parcels.
  std::vector<NamedValue> m_aRow = rowOf({NewCorvantaValueInteger(7), nullOf(448, 0)});
  std::vector<bindMetadata> m_aMeta = {meta(496, 4), meta(448, 0)};
};

// The frame the other ordinary cases build on: options, then request text, then the response
// parcel with m_uResponseLimit in four bytes. Descriptions and records go between the text and the
// response parcel.
TEST_F(SessionKinds, OrdinaryWithoutValues) {
  EXPECT_EQ(body(), hexOf(hexBytes("0055 000E 49 42 00 00 59 00 00 26 00 00"
                                   "0045 0005 58"
                                   "0099 0008 0000FFFF")));
}

// The run-startup parcel takes the place of the request text. It is a bare header of 4 bytes, and
// the "X" set by the fixture is not sent at all.
TEST_F(SessionKinds, OrdinaryRunStartup) {
  m_rows.m_bSendRunStartupParcel = true;
  EXPECT_EQ(body(), hexOf(hexBytes("0055 000E 49 42 00 00 59 00 00 26 00 00"
                                   "0002 0004"
                                   "0099 0008 0000FFFF")));
}

// The description is one count and a type and length of two bytes each per parameter: 4 + 2 + 2 *
// 4 = 14, the 000E in its header. It must come before the record it describes.
TEST_F(SessionKinds, OrdinaryWithDataInformation) {
  EXPECT_EQ(body(m_aRow, m_aMeta), hexOf(hexBytes("0055 000E 49 42 00 00 59 00 00 26 00 00"
                                                  "0045 0005 58"
                                                  "0047 000E 0002 01F1 0004 01C1 0000"
                                                  "0044 000B 40 00000007 0000"
                                                  "0099 0008 0000FFFF")));
}

TEST_F(SessionKinds, OrdinaryWithStatementInformation) {
  // The flag swaps the short 0047 description for the statement-information parcel, closed by an
  // empty 00AA parcel. Its length 0036 is 54: 4 for the header, two items of 6 + 16 and the end
  // item of 6. The record itself is the same as without the flag.
  m_rows.m_bSendSIP = true;
  EXPECT_EQ(body(m_aRow, m_aMeta),
            hexOf(hexBytes("0055 000E 49 42 00 00 59 00 00 26 00 00"
                           "0045 0005 58"
                           "00A9 0036"
                           "0002 0008 0010 01F1 0000000000000004 0000 0000 0000"
                           "0002 0008 0010 01C1 0000000000000000 0000 0000 0000"
                           "0004 0008 0000"
                           "00AA 0004"
                           "0044 000B 40 00000007 0000"
                           "0099 0008 0000FFFF")));
}

TEST_F(SessionKinds, OrdinaryInLobModeKeepingTheResponse) {
  // LOB mode changes the flavors around the record: the description becomes 0092, with a four-byte
  // count and eight-byte lengths (4 + 4 + 2 * 10 = 28, or 001C), the record becomes 008E with an
  // unchanged body, and an empty 008F follows it.
  m_rows.m_bUseLOB = true;
  // This letter reaches two places at once: byte 2 of the options body and the choice of the
  // response parcel, 009A here. Left unset, as in the next test, it goes out as 49 and the
  // response parcel is the usual 0099.
  m_rows.m_byLOBSelect = 'D';
  EXPECT_EQ(body(m_aRow, m_aMeta), hexOf(hexBytes("0055 000E 4D 42 44 4C 59 00 00 26 00 00"
                                                  "0045 0005 58"
                                                  "0092 001C 00000002 01F1 0000000000000004 01C1 0000000000000000"
                                                  "008E 000B 40 00000007 0000"
                                                  "008F 0004"
                                                  "009A 0008 0000FFFF")));
}

TEST_F(SessionKinds, OrdinaryInLobModeWithInlineLobs) {
  m_rows.m_bUseLOB = true;
  EXPECT_EQ(body(m_aRow, m_aMeta), hexOf(hexBytes("0055 000E 4D 42 49 4C 59 00 00 26 00 00"
                                                  "0045 0005 58"
                                                  "0092 001C 00000002 01F1 0000000000000004 01C1 0000000000000000"
                                                  "008E 000B 40 00000007 0000"
                                                  "008F 0004"
                                                  "0099 0008 0000FFFF")));
}

TEST_F(SessionKinds, BulkdrainExportSession) {
  // Written in lower case to show that the partition name is matched without regard to case. An
  // export session sends no options parcel and puts its text in flavor 0001 instead of 0045;
  // values are still described and sent as on an ordinary session.
  m_con.m_params.M_sPartition = "export";
  EXPECT_EQ(body(), hexOf(hexBytes("0001 0005 58  0099 0008 0000FFFF")));
  EXPECT_EQ(body(m_aRow, m_aMeta), hexOf(hexBytes("0001 0005 58"
                                                  "0047 000E 0002 01F1 0004 01C1 0000"
                                                  "0044 000B 40 00000007 0000"
                                                  "0099 0008 0000FFFF")));
}

TEST_F(SessionKinds, BulkfillLoadSession) {
  m_con.m_params.M_sPartition = "BulkFill";
  // One row: no request text, no description, no budget however small the
  // limit; the response parcel asks for 65104 bytes.
  m_rows.m_uRequestLimit = 1;
  EXPECT_EQ(body(m_aRow, m_aMeta), hexOf(hexBytes("0044 000B 40 00000007 0000  0004 0006 FE50")));
  // With no values a load session still asks for a response, so the message is the response parcel
  // and nothing else.
  EXPECT_EQ(body(), "00 04 00 06 FE 50");
}

// The whole name has to match, in any mix of upper and lower case: "BULKFILLX" starts like the
// load partition yet counts as ordinary, and so does an empty name.
TEST_F(SessionKinds, OtherPartitionsAreOrdinary) {
  EXPECT_EQ(sessionKindOf("SYK/SQL"), sessionKind::ordinary);
  EXPECT_EQ(sessionKindOf("BULKFILLX"), sessionKind::ordinary);
  EXPECT_EQ(sessionKindOf(""), sessionKind::ordinary);
  EXPECT_EQ(sessionKindOf("bulkfill"), sessionKind::bulkfillLoad);
  EXPECT_EQ(sessionKindOf("Export"), sessionKind::bulkdrainExport);
}

// --- Batches ---

TEST_F(SessionKinds, BatchOnAnOrdinarySession) {
  // A stale row count left on the session. An ordinary batch has no budget to stop it, so both
  // rows are sent from the first on, whatever stood here, and the count is 0 afterwards.
  m_con.m_nBulkfillCurrentRow = 5;
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2)}});
  std::vector<bindMetadata> aMeta = {meta(496, 4)};
  // One description serves the whole batch and each row is a record of its own, 4 + 1 + 4 = 9
  // bytes.
  EXPECT_EQ(body(a, aMeta), hexOf(hexBytes("0055 000E 49 42 00 00 59 00 00 26 00 00"
                                           "0045 0005 58"
                                           "0047 000A 0001 01F1 0004"
                                           "0044 0009 00 00000001"
                                           "0044 0009 00 00000002"
                                           "0099 0008 0000FFFF")));
  EXPECT_EQ(m_con.m_nBulkfillCurrentRow, 0);
}

TEST_F(SessionKinds, BatchOnALoadSessionTakesWhatFits) {
  m_con.m_params.M_sPartition = "BULKFILL";
  std::vector<NamedValue> a =
      batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2)}, {NewCorvantaValueInteger(3)}});
  // Rows of 9 bytes; 6 kept for the response parcel.
  m_rows.m_uRequestLimit = 32;
  // Of 32 bytes, 26 are left for rows: two take 18, a third would make 27. The message stops after
  // row 2 and m_nBulkfillCurrentRow says how many rows went in.
  EXPECT_EQ(body(a, {}), hexOf(hexBytes("0044 0009 00 00000001  0044 0009 00 00000002  0004 0006 FE50")));
  EXPECT_EQ(m_con.m_nBulkfillCurrentRow, 2);
  m_rows.m_uRequestLimit = 33;
  // One byte more and the third row just fits, 27 + 6 = 33. All rows are present although the
  // count stood at 2, so a call starts from the first row of the batch it is given; 0 afterwards
  // means that no row was left over.
  EXPECT_EQ(body(a, {}), hexOf(hexBytes("0044 0009 00 00000001  0044 0009 00 00000002  0044 0009 00 00000003"
                                        "0004 0006 FE50")));
  EXPECT_EQ(m_con.m_nBulkfillCurrentRow, 0);

  // 14 - 6 leaves 8 bytes, less than one row of 9. A message without any row would make no
  // progress, so this is an error that names the row and the size it needs.
  m_rows.m_uRequestLimit = 14;
  plat::Result<plat::Bytes> r = composeStartMessage(m_rows, a, {}, true);
  EXPECT_THAT(firstLine(r.err), HasSubstr("Batch row 1 needs a parcel of 9 bytes"));
}

TEST_F(SessionKinds, ValuesMustMatchTheirDescription) {
  // One description against two values. Sending them would give the server a record that its own
  // description does not cover, so the counts are compared while the message is laid out.
  std::vector<bindMetadata> aOne = {meta(496, 4)};
  plat::Result<plat::Bytes> r = composeStartMessage(m_rows, m_aRow, aOne, true);
  EXPECT_EQ(firstLine(r.err), driverMessage("2 bound values where 1 parameters are described"));

  // The first row fits its description and the second does not: every row of a batch is compared,
  // and the message names the row counting from 1.
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2), nullOf(496, 4)}});
  r = composeStartMessage(m_rows, a, aOne, true);
  EXPECT_EQ(firstLine(r.err), driverMessage("Batch row 2 has 2 bound values where 1 parameters are described"));

  // A load session sends no description, so there is nothing to match.
  m_con.m_params.M_sPartition = "BULKFILL";
  // The same two values as above, now without any description, and they are accepted.
  r = composeStartMessage(m_rows, m_aRow, {}, true);
  EXPECT_FALSE(r.err);
}

TEST_F(SessionKinds, ReceiveOnlyLaysOutNothingButStillCounts) {
  m_con.m_params.M_sPartition = "BULKFILL";
  // A stale count, so that the 0 expected at the end can only come from this call. The limit of 24
  // leaves 18 bytes, exactly two rows of 9, so the walk reaches the end of the batch.
  m_con.m_nBulkfillCurrentRow = 9;
  std::vector<NamedValue> a = batchOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueInteger(2)}});
  m_rows.m_uRequestLimit = 24;
  // False means nothing will be sent. The rows are still measured against the limit so that the
  // session's row count comes out as it would for a request that sends them.
  plat::Result<plat::Bytes> r = composeStartMessage(m_rows, a, {}, false);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(m_con.m_nBulkfillCurrentRow, 0);
}

// --- The exchange ---

class Exchange : public StartMessage {
 protected:
  // The hooks are process-wide pointers to objects that live in a single test. They are cleared
  // here so that the next test does not reach an object that is gone; the base class then drops
  // the socket.
  void TearDown() override {
    setElicitedUploadsTestHook(nullptr);
    setResultSetExport(nullptr);
    StartMessage::TearDown();
  }
};

TEST_F(Exchange, WholeExchangeSendsTheStartMessageAndReadsTheResponse) {
  m_rows.m_sNativeSQL = "SELECT 1";
  // Distinct starting numbers make the two counters easy to tell apart in the header: the nonce 5
  // fills eight bytes after the session number 0000001F, and the request number 9 follows in four.
  // Each counter moves on by one once the message is sent.
  m_con.m_uCryptoNonce = 5;
  m_con.m_uCurrentRequestNumber = 9;
  m_peer.queue(reply(9, {kSuccessInsert, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();

  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  // The body length in the header is 0x22, or 34: options 14, text 4 + 8 = 12 and response parcel
  // 8. The 52 header bytes are not counted.
  EXPECT_EQ(hexOf(m_peer.aWrites[0]),
            hexOf(hexBytes("03 01 05 0000 07 0000 0022  00000000000000000000  0000001F  0000000000000005"
                           "00000009 00 BF 0000000000000000000000000000"
                           "0055 000E 49 42 00 00 59 00 00 26 00 00"
                           "0045 000C 53454C4543542031"
                           "0099 0008 0000FFFF")));
  EXPECT_EQ(m_con.m_uCurrentRequestNumber, 10u);
  EXPECT_EQ(m_con.m_uCryptoNonce, 6u);
  // This number is read from the reply's header, not copied from the session's counter; the
  // send-only tests rely on the difference.
  EXPECT_EQ(m_rows.m_uRequestNumber, 9u);
  EXPECT_TRUE(m_rows.m_bRequestNumbered);
  EXPECT_EQ(m_rows.m_uStatementNumber, 1u);
  EXPECT_EQ(m_rows.m_uActivityType, 2u);
  EXPECT_EQ(m_rows.m_uActivityCount, 3u);
  EXPECT_TRUE(m_rows.m_bFreedSpool);
  EXPECT_FALSE(m_rows.m_bAbortSent);
  EXPECT_EQ(m_peer.unread(), 0u);
}

TEST_F(Exchange, SendOnlyThenReceiveOnlyPairUp) {
  // The response to the send-only request waits on the socket until a
  // receive-only request on a new rows object reads it.
  m_peer.queue(reply(0x01020304, {kSuccessInsert, kEndRequest}));
  m_rows.m_bSendOnly = true;
  // A marker value: it survives the call, which shows that a send-only request leaves the field
  // alone, as no reply has been read to fill it.
  m_rows.m_uRequestNumber = 77;
  std::vector<NamedValue> aRow = rowOf({NewCorvantaValueInteger(7)});
  std::vector<bindMetadata> aMeta = {meta(496, 4)};
  Error err = m_rows.executeSQLRequest(plat::Background(), aRow, aMeta);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(m_peer.aWrites[0][2], 5);  // a Start message
  EXPECT_EQ(m_rows.m_uRequestNumber, 77u);  // nothing read
  EXPECT_FALSE(m_rows.m_bRequestNumbered);     // so Close cancels nothing
  EXPECT_EQ(m_rows.m_uActivityCount, 0u);
  EXPECT_EQ(m_con.m_uCurrentRequestNumber, 1u);
  EXPECT_EQ(m_con.m_uCryptoNonce, 1u);
  EXPECT_GT(m_peer.unread(), 0u);
  // The session counts the responses still owed to it. This count is what allows a later
  // receive-only request to run and what holds back an ordinary one.
  EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 1u);

  CorvantaRows receiver;
  receiver.m_con = m_pCon;
  receiver.m_bReceiveOnly = true;
  err = receiver.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_peer.aWrites.size(), 1u);  // nothing sent
  EXPECT_EQ(m_peer.unread(), 0u);
  // The number in the queued reply, which differs from both session counters, so it can only have
  // come from the reply's header.
  EXPECT_EQ(receiver.m_uRequestNumber, 0x01020304u);
  EXPECT_TRUE(receiver.m_bRequestNumbered);
  EXPECT_EQ(receiver.m_uActivityCount, 3u);
  EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 0u);
  // No request number or nonce taken.
  EXPECT_EQ(m_con.m_uCurrentRequestNumber, 1u);
  EXPECT_EQ(m_con.m_uCryptoNonce, 1u);
}

TEST_F(Exchange, ReceiveOnlyReadsItsResponseWhateverItsValues) {
  // The values are not sent, so a value that could not be written does not
  // keep the response from being read.
  m_peer.queue(reply(3, {kSuccessInsert, kEndRequest}));
  m_con.m_uUnreadSendOnlyResponses = 1;  // a send-only request went before
  m_rows.m_bReceiveOnly = true;
  std::vector<NamedValue> aRow = rowOf({NewCorvantaValueInteger(7)});
  // A bool is refused when a record is written, as ValueErrorsSendNothing shows, so success here
  // means the record was never laid out.
  aRow[0].value = BoundValue(HostValue(true));
  std::vector<bindMetadata> aMeta = {meta(496, 4)};
  Error err = m_rows.executeSQLRequest(plat::Background(), aRow, aMeta);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(m_rows.m_uRequestNumber, 3u);
  EXPECT_EQ(m_peer.unread(), 0u);
  EXPECT_TRUE(m_peer.aWrites.empty());
}

// A peer that reads nothing: a write waits until its deadline comes (which
// the context's end moves to now), and fails with ErrTimeout then; with no
// deadline it gives up on its own after a long while, as no caller should
// wait for it.
class UnreadPeer final : public plat::StreamConn {
 public:
  // Blocks the calling thread until the write deadline passes. The deadline is read again on each
  // turn of the loop because setWriteDeadline may change it from another thread while this one
  // sleeps; wait_until gives up the mutex meanwhile, which is what lets the other thread in. The
  // 30 seconds are measured from the start of the write, so later changes of the deadline do not
  // extend them.
  plat::Error write(plat::ByteView) override {
    std::unique_lock<std::mutex> lk(m_mu);
    const plat::MonoTime tGiveUp = plat::monoNow() + std::chrono::seconds(30);
    m_bWriting = true;
    m_cv.notify_all();
    while (plat::monoNow() < std::min(tGiveUp, m_tWrite.value_or(tGiveUp))) {
      m_cv.wait_until(lk, std::min(tGiveUp, m_tWrite.value_or(tGiveUp)));
    }
    return plat::ErrTimeout();
  }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return {}; }
  // Waking the writer is essential: it would otherwise sleep until the old deadline, or for the
  // full 30 seconds if there was none, and a cancelled request would seem to hang. An empty value
  // takes the deadline away.
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override {
    const std::lock_guard<std::mutex> lk(m_mu);
    m_tWrite = t;
    m_cv.notify_all();
    return {};
  }
  plat::Error close() override {
    m_bClosed = true;
    return {};
  }
  bool isClosed() const override { return m_bClosed; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  // Returns once a write has started, or false after 30 seconds without one. The flag is not
  // reset, so a call made after the write began returns at once; a second wait on the same peer
  // would not notice a new write.
  bool waitForWrite() {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::seconds(30), [this] { return m_bWriting; });
  }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }

 private:
  // Guards m_tWrite and m_bWriting, which the writing thread shares with the thread that moves the
  // deadline and the one that waits for the write.
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::optional<plat::MonoTime> m_tWrite;
  bool m_bWriting = false;
  // Atomic because close and isClosed use it without taking the mutex.
  std::atomic<bool> m_bClosed{false};
};

// A send-only request's write is bounded by the request's context: the
// host's cancel and the request's time-out each end a write that the peer
// does not take, the request fails saying which, and the session, whose
// stream a cut write leaves out of step, is gone. Nothing is handed over
// for a receive-only request to read.
TEST_F(Exchange, ASendOnlyWriteEndsWithItsContext) {
  using namespace std::chrono_literals;
  for (const bool bCancel : {true, false}) {
    SCOPED_TRACE(bCancel ? "the host's cancel" : "the request's time-out");
    auto pPeer = std::make_unique<UnreadPeer>();
    // Kept because the session takes over ownership of the peer in the next statement. The
    // reference is valid only while the session still holds that socket, and the session drops it
    // when the write fails.
    UnreadPeer& peer = *pPeer;
    m_con.m_socket = std::move(pPeer);
    m_con.m_uUnreadSendOnlyResponses = 0;
    m_rows.m_bSendOnly = true;
    auto [ctxHost, cancel] = plat::WithCancel(plat::Background());
    // In both passes the request runs under a context derived from the host's. When the host
    // cancels, the end arrives from the parent; otherwise the derived context's own 100 ms
    // deadline expires, and nobody calls the host's cancel.
    auto [ctx, cancelTimeOut] = bCancel ? plat::WithCancel(ctxHost) : plat::WithDeadline(ctxHost, plat::monoNow() + 100ms);
    // The cancel must come after the write has started, or the request would be refused up front
    // without testing the write. The thread finishes with the peer before it cancels, since the
    // cancel leads to the peer's destruction; in the time-out pass it does not touch the peer at
    // all. The function is copied in by name because a structured binding cannot simply be
    // captured before C++20.
    std::thread canceller([&, cancel = cancel] {
      if (bCancel && peer.waitForWrite()) cancel();
    });
    std::vector<NamedValue> aRow = rowOf({NewCorvantaValueInteger(7)});
    std::vector<bindMetadata> aMeta = {meta(496, 4)};
    const plat::MonoTime tStart = plat::monoNow();
    const Error err = m_rows.executeSQLRequest(ctx, aRow, aMeta);
    const plat::MonoTime tEnd = plat::monoNow();
    canceller.join();
    // The two causes must stay distinguishable to the caller: 530 for the host's cancel and 531
    // for the time-out, although the socket reports the same ErrTimeout for both.
    EXPECT_EQ(m_con.getErrorCode(err), bCancel ? 530 : 531) << err.text();
    // Below the 30 seconds after which the peer gives up by itself, so a pass proves that the
    // context ended the write.
    EXPECT_LT(tEnd - tStart, 20s);
    EXPECT_EQ(m_con.m_socket, nullptr);
    EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 0u);
    cancelTimeOut();
  }
}

TEST_F(Exchange, SendOnlyAndReceiveOnlyTogetherIsAnError) {
  m_rows.m_bSendOnly = true;
  m_rows.m_bReceiveOnly = true;
  // The contradiction is found before anything is composed or sent, so the session stays usable
  // and no counter has to be put back.
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err), driverMessage("A request cannot be both send-only and receive-only"));
  EXPECT_TRUE(m_peer.aWrites.empty());
}

TEST_F(Exchange, ReceiveOnlyReportsALostConnection) {
  // Claims that a response is owed while the script holds none, so the read fails. The count must
  // drop to 0 with the lost connection, because the response it stood for can no longer arrive.
  m_con.m_uUnreadSendOnlyResponses = 1;
  m_rows.m_bReceiveOnly = true;
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(m_con.getErrorCode(err), 503);
  EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 0u);
}

// With no send-only request before it, nothing will ever arrive for a
// receive-only request: it is refused at once instead of waiting for ever,
// and reads nothing that belongs to another exchange.
TEST_F(Exchange, ReceiveOnlyWithoutASendOnlyRequestIsRefused) {
  m_peer.queue(reply(3, {kSuccessInsert, kEndRequest}));
  // The queued reply stands for bytes of another exchange; the amount is compared afterwards to
  // show that the refused request read none of them.
  const size_t nQueued = m_peer.unread();
  m_rows.m_bReceiveOnly = true;
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err), driverMessage("A receive-only request has no response to read: no send-only request "
                                          "awaits one on this session"));
  EXPECT_EQ(m_peer.unread(), nQueued);
  EXPECT_TRUE(m_peer.aWrites.empty());

  // Two send-only requests are read by two receive-only requests, and a
  // third finds nothing left.
  m_peer.queue(reply(4, {kSuccessInsert, kEndRequest}));
  m_rows.m_bReceiveOnly = false;
  m_rows.m_bSendOnly = true;
  // Neither call reads, so the two replies queued above, numbered 3 and 4, stay in line and the
  // session's count rises to 2.
  ASSERT_FALSE(m_rows.executeSQLRequest(plat::Background(), {}, {}));
  ASSERT_FALSE(m_rows.executeSQLRequest(plat::Background(), {}, {}));
  EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 2u);
  // Replies are handed out in the order they arrived, each to a new rows object: the first
  // receiver gets 3, the second 4, and each read lowers the session's count by one.
  for (uint32_t uRequest : {3u, 4u}) {
    CorvantaRows receiver;
    receiver.m_con = m_pCon;
    receiver.m_bReceiveOnly = true;
    err = receiver.executeSQLRequest(plat::Background(), {}, {});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(receiver.m_uRequestNumber, uRequest);
  }
  // Both responses have been read and the count is back at 0, so this one is refused just as the
  // first attempt was.
  CorvantaRows third;
  third.m_con = m_pCon;
  third.m_bReceiveOnly = true;
  EXPECT_THAT(firstLine(third.executeSQLRequest(plat::Background(), {}, {})),
              HasSubstr("A receive-only request has no response to read"));
}

// Responses come back in the order requests went out: while a send-only
// request's response is unread, an ordinary request would read that
// response as its own. It is refused before anything is sent.
TEST_F(Exchange, OrdinaryRequestWaitsForTheSendOnlyResponsesToBeRead) {
  m_peer.queue(reply(3, {kSuccessInsert, kEndRequest}));
  m_rows.m_bSendOnly = true;
  ASSERT_FALSE(m_rows.executeSQLRequest(plat::Background(), {}, {}));
  ASSERT_EQ(m_peer.aWrites.size(), 1u);

  // Left in its initial state, so it is neither send-only nor receive-only. The same object is
  // used again further down, which shows that being refused does not spoil it.
  CorvantaRows ordinary;
  ordinary.m_con = m_pCon;
  Error err = ordinary.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err), driverMessage("A request cannot run while 1 send-only request response(s) wait to be "
                                          "read by receive-only requests on this session"));
  EXPECT_EQ(m_peer.aWrites.size(), 1u);  // nothing sent
  EXPECT_EQ(m_con.m_uUnreadSendOnlyResponses, 1u);

  CorvantaRows receiver;
  receiver.m_con = m_pCon;
  receiver.m_bReceiveOnly = true;
  err = receiver.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(receiver.m_uRequestNumber, 3u);

  m_peer.queue(reply(4, {kSuccessInsert, kEndRequest}));
  // With the owed response read, the session is in step again and the request goes through, making
  // the second message on the wire: one from the send-only request and this one.
  err = ordinary.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ordinary.m_uRequestNumber, 4u);
  EXPECT_EQ(m_peer.aWrites.size(), 2u);
}

// A success parcel with a warning code and the text "raw".
plat::Bytes successWithWarning(uint16_t uCode, std::string_view sText = "raw") {
  // The fixed part of a success parcel is 18 bytes with its header, and the text adds its own
  // length: "raw" gives 21. The activity count is 0 and the activity type 2, so the warning is the
  // only notable thing in it.
  plat::BeWriter w;
  w.u16(8).u16(uint16_t(18 + sText.size()));
  w.u16(1).u32(0).u16(uCode).u16(0).u16(2).u16(uint16_t(sText.size())).text(sText);
  return std::move(w).take();
}

TEST_F(Exchange, WarningsThatAreErrors) {
  // The 28 fixed bytes of a statement-status body, before any extension. The parcel length below
  // adds 4 for its header, 6 for the extension's own header and 11 for its contents, 49 in all.
  const plat::Bytes kStatusBody = hexBytes("00 00 0000 00000001 0000 0002 0000000000000000 00000000 00000000");
  // Each of these codes is tried through both parcels that can carry a warning, since the decision
  // must not depend on which of them brought it.
  for (uint16_t uCode : {5526, 5603, 7980}) {
    for (bool bStatementStatus : {false, true}) {
      SCOPED_TRACE(testing::Message() << uCode << (bStatementStatus ? " statement status" : " success"));
      CorvantaRows rows;
      rows.m_con = m_pCon;
      plat::Bytes abStatus;
      if (bStatementStatus) {
        // One warning extension: code, component 0, text "raw".
        plat::BeWriter w;
        // The extension's 11 bytes are two for the code, two for the component, four for the text
        // length and three for "raw". A change to the text must be carried into all three lengths.
        w.u16(205).u16(uint16_t(4 + kStatusBody.size() + 6 + 11)).bytes(kStatusBody);
        w.u16(1).u32(11).u16(uCode).u16(0).u32(3).text("raw");
        abStatus = std::move(w).take();
      } else {
        abStatus = successWithWarning(uCode);
      }
      // The reply says request 0 on every pass while the session's own number keeps rising; the
      // number in a reply is recorded, not compared with the one sent.
      m_peer.queue(reply(0, {abStatus, kEndRequest}));
      Error err = rows.executeSQLRequest(plat::Background(), {}, {});
      // The database's text is kept but labelled as an error under the same code, and the original
      // warning follows as the cause. The caller can thus see that the database itself reported
      // only a warning.
      EXPECT_EQ(firstLine(err),
                plat::Sprintf("[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error %v] raw", uCode));
      EXPECT_THAT(err.text(), HasSubstr(plat::Sprintf("Caused by [Corvanta Database] [Warning %v] raw", uCode)));
      EXPECT_EQ(m_con.getErrorCode(err), uCode);
      EXPECT_EQ(rows.m_uWarningCode, uCode);  // the warning fields stay
      EXPECT_EQ(rows.m_sRawWarningMsg, "raw");
    }
  }
}

TEST_F(Exchange, AWarningWithoutTextHasNoCause) {
  // The code alone decides that this is an error; the empty text just takes away the cause. The
  // first line then ends with the space that would have preceded the text.
  m_peer.queue(reply(0, {successWithWarning(5603, ""), kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 5603] ");
  EXPECT_THAT(err.text(), Not(HasSubstr("Caused by")));
}

TEST_F(Exchange, OtherWarningsAreNotErrors) {
  // One above 5603, so a test on a range of codes instead of the exact ones would be caught. The
  // warning is kept on the rows object for the caller to look at.
  m_peer.queue(reply(0, {successWithWarning(5604), kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(m_rows.m_uWarningCode, 5604);
  EXPECT_EQ(m_rows.m_sWarningMsg, "[Corvanta Database] [Warning 5604] raw");
}

TEST_F(Exchange, ADoneContextSendsNothing) {
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  cancel();
  // A good reply is waiting, so a request that did go out would succeed and the expected 530 would
  // not appear.
  m_peer.queue(reply(0, {kSuccessInsert, kEndRequest}));
  Error err = m_rows.executeSQLRequest(ctx, {}, {});
  EXPECT_EQ(m_con.getErrorCode(err), 530);
  EXPECT_TRUE(m_peer.aWrites.empty());
  // An abort is only of use for a request the database has received, and none was sent.
  EXPECT_FALSE(m_rows.m_bAbortSent);

  // A bulk job's session (opened with a connect function) runs under the
  // context it is given too: a done one sends nothing there either.
  m_con.m_params.M_uConnectFunction = 2;
  err = m_rows.executeSQLRequest(ctx, {}, {});
  EXPECT_EQ(m_con.getErrorCode(err), 530);
  EXPECT_TRUE(m_peer.aWrites.empty());
  EXPECT_FALSE(m_rows.m_bAbortSent);
}

// A reply whose parcels do not fill its body cannot be read: the session
// is broken, and what the request did is unknown.
TEST_F(Exchange, AMalformedResponseIsAnError) {
  m_peer.queue(reply(0, {hexBytes("0008 0002")}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  // Two questions are answered at two depths: the first line tells the caller that the outcome is
  // unknown, and the causes below it say what was wrong with the parcel. The length 2 cannot be
  // right because the header it includes already takes 4 bytes.
  EXPECT_THAT(firstLine(err), HasSubstr("its reply was lost: the database may have carried it out or not"));
  EXPECT_THAT(err.text(), HasSubstr("The gateway's reply does not add up"));
  EXPECT_THAT(err.text(), HasSubstr("declares length 2, shorter than its 4-byte header"));
}

TEST_F(Exchange, ValueErrorsSendNothing) {
  std::vector<NamedValue> aRow = rowOf({NewCorvantaValueInteger(7)});
  aRow[0].value = BoundValue(HostValue(true));
  std::vector<bindMetadata> aMeta = {meta(496, 4)};
  Error err = m_rows.executeSQLRequest(plat::Background(), aRow, aMeta);
  EXPECT_EQ(firstLine(err), driverMessage("Parameter 1 is unexpected host data type bool"));
  EXPECT_TRUE(m_peer.aWrites.empty());
  // Values are checked while the message is laid out, before the session's counters move. A
  // refused value therefore leaves no gap in the request numbers, and the session can carry on.
  EXPECT_EQ(m_con.m_uCurrentRequestNumber, 0u);
}

TEST_F(Exchange, LogLines) {
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
  m_rows.m_bSendSIP = true;
  std::vector<NamedValue> aRow = rowOf({NewCorvantaValueInteger(7)});
  std::vector<bindMetadata> aMeta = {meta(496, 4)};
  // The code 7980 is chosen because it is treated as an error, which brings the
  // warningIsReallyError line into the log.
  m_peer.queue(reply(0, {successWithWarning(7980), kEndRequest}));
  testing::internal::CaptureStdout();
  Error err = m_rows.executeSQLRequest(plat::Background(), aRow, aMeta);
  // The capture ends before any check is made, so that messages of failing checks are printed and
  // not swallowed.
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m_con.getErrorCode(err), 7980);
  for (const char* sLine : {"> enter composeStatementInfoParcel ", "< leave composeStatementInfoParcel ",
                            "> enter composeDataParcel ", "< leave composeDataParcel ",
                            "newCorvantaRows: Parcel 1 of 2 PCLSUCCESS 8", "newCorvantaRows: Parcel 2 of 2 PCLENDREQUEST 12",
                            "warningIsReallyError: "}) {
    EXPECT_THAT(sOut, HasSubstr(sLine));
  }
  EXPECT_THAT(sOut, Not(HasSubstr("enter executeSQLRequest")));
  // m_bSendSIP selects statement information, so the short description is not composed and leaves
  // no trace. The request function and the options parcel are absent for another reason: they did
  // run, but write no enter line.
  EXPECT_THAT(sOut, Not(HasSubstr("composeDataInfoParcel")));
  EXPECT_THAT(sOut, Not(HasSubstr("enter composeOptionsParcel")));
}

TEST_F(Exchange, AResultSetLeavesTheCursorOnItsFirstRecord) {
  // One INTEGER column described by data information, one record.
  m_peer.queue(reply(0, {kSuccessSelect, hexBytes("0047 000A 0001 01F1 0004"), hexBytes("000A 0009 00 0000002A"),
                           kEndStatement, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  // The description has been taken in, but the walk stops at the first record and leaves the end
  // parcels unread, so the caller can fetch that row next. The 9 bytes are the whole record:
  // header 4, null indicators 1 and the integer 42 in 4.
  EXPECT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(m_rows.m_abyCurrentParcelHeader.cookedFlavor(), 10);
  EXPECT_EQ(hexOf(m_rows.m_abyCurrentParcelHeader.bytes().first(9)), "00 0A 00 09 00 00 00 00 2A");
}

// --- Elicited uploads ---

class ScriptedUploads final : public elicitedUploads {
 public:
  std::deque<plat::Bytes> m_aReplies;  // the next responses, whole messages
  std::vector<uint16_t> m_auCalls;     // 151 or 150, per call
  Error m_fileErr;
  // Must be set before the first call, because next() splits the reply on this connection.
  corvantaConnection* m_pCon = nullptr;

  elicitResult next(uint16_t uFlavor) {
    m_auCalls.push_back(uFlavor);
    elicitResult o;
    auto p = std::make_shared<const plat::Bytes>(m_aReplies.front());
    m_aReplies.pop_front();
    // The 52 header bytes are skipped and the rest is split as a real response would be. A message
    // that cannot be split is reported as the connection's error, while the scripted file error is
    // given for file requests only.
    plat::Result<responseParcels> r = splitResponseParcels(*m_pCon, p, plat::ByteView(*p).subspan(52));
    o.parcels = std::move(r.value);
    o.errFile = uFlavor == 151 ? m_fileErr : Error();
    o.errCon = r.err;
    return o;
  }
  elicitResult processElicitFileParcel(CorvantaRows&, const plat::Context&, const responseParcels& cur) override {
    // The request loop must call the method that fits the parcel it stands on; a mix-up is caught
    // here even if the reply would have been accepted.
    EXPECT_EQ(cur.cookedFlavor(0), 151);
    return next(151);
  }
  elicitResult processElicitDataParcel(CorvantaRows&, const plat::Context&, const responseParcels& cur) override {
    EXPECT_EQ(cur.cookedFlavor(0), 150);
    return next(150);
  }
};

const plat::Bytes kElicitFile = hexBytes("0097 0004");
const plat::Bytes kElicitData = hexBytes("0096 0004");
// Code 0EDF is 3807 and the text is "gone": 4 bytes of header, four fields of 2 and 4 letters make
// the length 0010.
const plat::Bytes kFailureGone = hexBytes("0009 0010 0001 0000 0EDF 0004 676F6E65");

// Without a test's uploads in their place, the driver's own serve the
// database's requests: nothing has to be installed first.
TEST_F(Exchange, WithoutATestHookTheDriversOwnUploadsServe) {
  // The setter returns the hook it replaces, so null here proves that no earlier test left one
  // behind and that the driver's own code is what answers below.
  ASSERT_EQ(setElicitedUploadsTestHook(nullptr), nullptr);
  m_peer.queue(reply(0, {kElicitFile}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err),
            driverMessage("Malformed PCLELICITFILE parcel: its body of 0 bytes is too short for the name length"));
}

TEST_F(Exchange, FilesThenValuesAreServedAndAFileErrorBecomesTheCause) {
  ScriptedUploads uploads;
  uploads.m_pCon = &m_con;
  uploads.m_fileErr = Error::New("cannot read a.csv");
  // The first request for a file comes from the response queued on the socket; each scripted reply
  // then decides the next step. Another file, then the values, then a failure gives the calls 151,
  // 151, 150. The file error is held back until the failure arrives, keeps 3807 as the error's
  // code and appears as its cause.
  uploads.m_aReplies = {reply(0, {kElicitFile}), reply(0, {kElicitData}), reply(0, {kFailureGone, kEndRequest})};
  setElicitedUploadsTestHook(&uploads);
  m_peer.queue(reply(0, {kElicitFile}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ((uploads.m_auCalls), (std::vector<uint16_t>{151, 151, 150}));
  EXPECT_EQ(m_con.getErrorCode(err), 3807);
  EXPECT_THAT(err.text(), HasSubstr("cannot read a.csv"));
}

TEST_F(Exchange, AFileErrorIsDroppedWhenTheRequestSucceeds) {
  ScriptedUploads uploads;
  uploads.m_pCon = &m_con;
  uploads.m_fileErr = Error::New("cannot read a.csv");
  // The database carried on without the file and reported success. Its verdict counts, so the
  // error held back from the file step is not returned.
  uploads.m_aReplies = {reply(0, {kSuccessInsert, kEndRequest})};
  setElicitedUploadsTestHook(&uploads);
  m_peer.queue(reply(0, {kElicitFile}));
  EXPECT_FALSE(m_rows.executeSQLRequest(plat::Background(), {}, {}));
}

TEST_F(Exchange, AFileRequestAfterValuesIsNotServed) {
  ScriptedUploads uploads;
  uploads.m_pCon = &m_con;
  // Files are served before values. Once the values have gone out, a new file request is treated
  // like any other parcel that does not belong there, so the uploads see just the single call 150.
  uploads.m_aReplies = {reply(0, {kElicitFile, kEndRequest})};
  setElicitedUploadsTestHook(&uploads);
  m_peer.queue(reply(0, {kElicitData}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(uploads.m_auCalls, (std::vector<uint16_t>{150}));
  EXPECT_EQ(firstLine(err),
            driverMessage("The Corvanta Database provided unexpected response parcel PCLELICITFILE 151"));
}

TEST_F(Exchange, AnUploadErrorEndsTheRequest) {
  class Failing final : public elicitedUploads {
   public:
    elicitResult processElicitFileParcel(CorvantaRows&, const plat::Context&, const responseParcels&) override {
      // The error sits in the last member, the connection's, and not in the one for file errors.
      // It ends the request at once instead of waiting for the database's verdict, and its text
      // reaches the caller without anything added.
      return {{}, {}, Error::New("upload failed")};
    }
    elicitResult processElicitDataParcel(CorvantaRows&, const plat::Context&, const responseParcels&) override {
      return {{}, {}, Error::New("upload failed")};
    }
  } failing;
  setElicitedUploadsTestHook(&failing);
  m_peer.queue(reply(0, {kElicitData}));
  EXPECT_EQ(m_rows.executeSQLRequest(plat::Background(), {}, {}).text(), "upload failed");
}

// --- Export of the result sets ---

class ScriptedExport final : public resultSetExport {
 public:
  std::vector<std::pair<bool, int>> m_aExports;
  Error m_exportErr;

  Error exportResultSet(CorvantaRows&, bool bPartitionBulkdrain, int nResultSet) override {
    m_aExports.emplace_back(bPartitionBulkdrain, nResultSet);
    return m_exportErr;
  }
  plat::Result<std::string> fetchLocatorText(CorvantaRows&, plat::ByteView, uint16_t) override {
    // Returns an error so that an unexpected locator read shows up as a failed request.
    return {std::string(), Error::New("no locator is read here")};
  }
};

// Statement 2, activity type 5 (Delete), no rows; statement 3 a Select.
const plat::Bytes kSuccessDelete2 = hexBytes("0008 0012  0002 00000000 0000 0000 0005 0000");
// The activity type is 1, as in kSuccessSelect; only the statement number differs.
const plat::Bytes kSuccessSelect3 = hexBytes("0008 0012  0003 00000001 0000 0001 0001 0000");

class Export : public Exchange {
 protected:
  void SetUp() override {
    Exchange::SetUp();
    // The pointer leads to a member of this fixture. Exchange's TearDown clears it before the
    // fixture's members are destroyed.
    setResultSetExport(&m_sets);
    // Having a path is what makes a request export its results; the same SELECT without one stops
    // at its first record instead. The path is never opened here, as ScriptedExport writes
    // nothing.
    m_rows.m_sExportPathName = "/tmp/out.csv";
  }
  ScriptedExport m_sets;
  using Calls = std::vector<std::pair<bool, int>>;
};

TEST_F(Export, EveryResultSetIsExportedWithItsNumber) {
  // SELECT, DELETE, SELECT: the second SELECT is result set 2; the DELETE
  // is offered with the number of the result set before it.
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, kSuccessDelete2, kEndStatement, kSuccessSelect3,
                           kEndStatement, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_sets.m_aExports, (Calls{{false, 1}, {false, 1}, {false, 2}}));
  // Exporting walks through all the statements before the request returns, so the cursor rests on
  // the end-request parcel and no result set is left for the caller.
  EXPECT_EQ(m_rows.m_abyCurrentParcelHeader.cookedFlavor(), 12);
}

TEST_F(Export, APendingFakeRowCountsAsAResultSet) {
  // Each statement shows its fake row first: SELECT's fake row (1), the
  // SELECT (2), DELETE's fake row (3), the DELETE with the number before it.
  m_rows.m_bFakeResultSets = true;
  // The same statements as before but without the second SELECT: the four calls come from two
  // statements, as each contributes a fake row and itself.
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, kSuccessDelete2, kEndStatement, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_sets.m_aExports, (Calls{{false, 1}, {false, 2}, {false, 3}, {false, 3}}));
}

TEST_F(Export, AnExportSessionExportsOnce) {
  m_con.m_params.M_sPartition = "EXPORT";
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, kSuccessSelect3, kEndStatement, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  ASSERT_FALSE(err) << err.text();
  // Two SELECTs are in the reply, yet the export is called a single time, with true for the
  // session kind and 0 for the number. On an export session the results are not handled one by
  // one.
  EXPECT_EQ(m_sets.m_aExports, (Calls{{true, 0}}));
}

TEST_F(Export, ErrorsOfTheExportAndOfTheNextResultSetEndTheRequest) {
  m_sets.m_exportErr = Error::New("disk full");
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, kEndRequest}));
  // The export's error comes back with its own text, without the driver's prefix.
  EXPECT_EQ(m_rows.executeSQLRequest(plat::Background(), {}, {}).text(), "disk full");

  // After the first statement a record stands where a status parcel
  // belongs.
  CorvantaRows rows;
  rows.m_con = m_pCon;
  rows.m_sExportPathName = "/tmp/out.csv";
  m_sets.m_exportErr = Error();
  // The first export succeeds now, so the error can only come from the move to the second
  // statement: a record (flavor 10) stands where a success parcel should begin it.
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, hexBytes("000A 0005 00"), kEndRequest}));
  EXPECT_EQ(firstLine(rows.executeSQLRequest(plat::Background(), {}, {})),
            driverMessage("The Corvanta Database provided unexpected response parcel PCLRECORD 10"));
}

TEST_F(Export, WithoutAnImplementationTheExportFails) {
  // Takes away the export installed by SetUp while the path remains. The request must then fail,
  // as a success would let the caller believe that a file had been written.
  setResultSetExport(nullptr);
  m_peer.queue(reply(0, {kSuccessSelect, kEndStatement, kEndRequest}));
  Error err = m_rows.executeSQLRequest(plat::Background(), {}, {});
  EXPECT_EQ(firstLine(err), driverMessage("Writing result sets to a file is not available"));
}

}  // namespace
}  // namespace corvantasql
