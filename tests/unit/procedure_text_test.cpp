// Stored-procedure text against layouts worked out by hand: which texts are
// procedures, where pieces are cut (a character is never split), the
// parcels of the first and of later pieces, the long header forced on every
// piece of a long text, and the exchange of the pieces: the reply of each
// processed as a response bundle, cancellation between pieces, failures,
// warnings that are errors, and a client file elicited by a piece's reply.
#include "corvantasql/request/procedure_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/result/rows.h"
#include "rows_fixture.h"
#include "scripted_peer.h"
#include "value_test_util.h"
#include "wire_bytes.h"

namespace corvantasql {
namespace {

using plat::Bytes;
using ::testing::HasSubstr;
using testutil::hexBytes;
using testutil::hexOf;
using wire_bytes::cat;
using wire_bytes::replyHeader;
using wire_bytes::text;

// --- Recognising a procedure -------------------------------------------------

TEST(IsCreateProcedureText, TwoWordsAndARest) {
  // The first word must start at the first byte, and case does not matter. Any run of blanks, tabs
  // or line feeds parts the words, and one such character has to follow PROCEDURE even when
  // nothing comes after it.
  struct Case {
    const char* pszText;
    bool bProcedure;
  } aCases[] = {
      {"CREATE PROCEDURE p() BEGIN END;", true},
      {"REPLACE PROCEDURE p() BEGIN END;", true},
      {"create procedure p() begin end;", true},
      {"Replace\tProcedure\n\np", true},
      {"CREATE  PROCEDURE p", true},
      {"CREATE PROCEDURE ", true},  // white space after the second word leaves an empty rest
      {"CREATE PROCEDURE", false},  // the two words alone
      {" CREATE PROCEDURE p", false},
      {"CREATE PROCEDUREp", false},
      {"CREATE TABLE t (a INTEGER)", false},
      {"CREATEPROCEDURE p", false},
      {"CREATE\vPROCEDURE p", false},  // a vertical tab is no word break
      {"CREATE PROCEDURES p", false},
      {"", false},
      {"CREATE", false},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(isCreateProcedureText(c.pszText), c.bProcedure) << c.pszText;
  }
}

// --- Cutting pieces ------------------------------------------------------------

// A text of n bytes 'a' with the given bytes written at a position.
std::string textWith(size_t n, size_t nAt, std::string_view sBytes) {
  // The bytes are written over as many 'a's, so the length stays n as long as they fit behind nAt.
  std::string s(n, 'a');
  s.replace(nAt, sBytes.size(), sBytes);
  return s;
}

// Up to 999500 remaining bytes go out whole as the last piece. Otherwise the cut is 999496 bytes
// on from nStart and moves past continuation bytes, three at most, so a character that began
// before it stays whole: two bytes starting at 999495 move the end to 999497. Ten stray
// continuation bytes move it only to 999499. nEnd is the position behind the piece, and so the
// next nStart.
TEST(NextProcedurePiece, CutsAtTheFixedSizeAndFinishesACharacter) {
  struct Case {
    const char* pszName;
    std::string sText;
    size_t nStart;
    size_t nEnd;
    bool bLast;
  } aCases[] = {
      {"exactly the last-piece size", std::string(999500, 'a'), 0, 999500, true},
      {"one byte more", std::string(999501, 'a'), 0, 999496, false},
      {"its rest", std::string(999501, 'a'), 999496, 999501, true},
      {"empty text", "", 0, 0, true},
      {"two-byte character over the cut", textWith(1000000, 999495, "\xC3\xA9"), 0, 999497, false},
      {"three-byte character over the cut", textWith(1000000, 999495, "\xE2\x82\xAC"), 0, 999498, false},
      {"four-byte character over the cut", textWith(1000000, 999495, "\xF0\x9F\x98\x80"), 0, 999499, false},
      {"four-byte character ending after the cut", textWith(1000000, 999494, "\xF0\x9F\x98\x80"), 0, 999498, false},
      {"character starting at the cut", textWith(1000000, 999496, "\xF0\x9F\x98\x80"), 0, 999496, false},
      {"continuation bytes without end", textWith(1000000, 999496, std::string(10, '\x80')), 0, 999499, false},
      {"a later piece", std::string(2000000, 'a'), 999496, 1998992, false},
      {"a later piece's rest", std::string(2000000, 'a'), 1998992, 2000000, true},
  };
  for (const Case& c : aCases) {
    procedurePiece p = nextProcedurePiece(c.sText, c.nStart);
    EXPECT_EQ(p.nEnd, c.nEnd) << c.pszName;
    EXPECT_EQ(p.bLastPass, c.bLast) << c.pszName;
  }
}

// A short parcel's 16-bit length counts its own 4-byte header: 65531 + 4 is 65535, the largest
// value that fits, and 65532 needs the long form.
TEST(ProcedureForcesLongHeader, AboveTheShortParcelLimit) {
  EXPECT_FALSE(procedureForcesLongHeader(0));
  EXPECT_FALSE(procedureForcesLongHeader(65531));
  EXPECT_TRUE(procedureForcesLongHeader(65532));
}

// --- The pieces' messages and their exchange ----------------------------------

// A Start message (class 1, kind 5) as the session sends it on session 31.
Bytes startMessage(uint64_t uNonce, uint32_t uRequest, const Bytes& abBody) {
  // The length in the header is taken from the body, so the expected messages below only spell out
  // parcels.
  return cat({wire_bytes::sentHeader(1, 5, abBody.size(), 31, uNonce, uRequest), abBody});
}

// The options body of a request with execute processing on a server that
// reports no optional features: 10 bytes.
const Bytes kOptions = hexBytes("0055 000E 49 45 00 00 59 00 00 26 00 00");
// The second letter, Y, stands for M_bSaveSPL being on; with it off the parcel ends in N.
const Bytes kSPOptionsSave = hexBytes("0081 0006 4E 59");
// Carries the 0xFFFF that SetUp gives as the response limit, in four bytes.
const Bytes kBigResp = hexBytes("0099 0008 0000FFFF");

// The kind is 5 for an answer to a piece; the test of an elicited file passes 13 for the answer to
// its upload.
Bytes reply(uint32_t uRequest, std::initializer_list<Bytes> aParcels, uint8_t uKind = 5) {
  Bytes abBody = cat(aParcels);
  return cat({replyHeader(2, uKind, uint32_t(abBody.size()), 31, uRequest), abBody});
}

// Statement 1 of a Create Procedure (activity type 104).
const Bytes kSuccessCreate = hexBytes("0008 0012 0001 00000000 0000 0000 0068 0000");
// The same with warning 5526 "w".
const Bytes kSuccessWarning5526 = hexBytes("0008 0013 0001 00000000 1596 0000 0068 0001 77");
const Bytes kEndStatement = hexBytes("000B 0006 0001");
// In the scripted successes only the answer to the last piece carries this parcel; an earlier
// piece's answer stops at kEndStatement.
const Bytes kEndRequest = hexBytes("000C 0006 0000");
// Failure of statement 1: syntax error 3706.
const Bytes kFailure3706 = cat({hexBytes("0009 0013 0001 0000 0E7A 0007"), text("syntax!")});

// Replaces the connection's socket by a scripted peer. A test queues the replies first, runs the
// upload, then compares what the peer recorded in aWrites. A message that finds no queued reply
// sees a lost connection.
class ProcedureText : public rows_test::RowsFixture {
 protected:
  // The base class goes first, so that its setup cannot overwrite the values set here. Request
  // numbers start at 4, which the expected messages rely on, and the request size of 1,048,576
  // bytes leaves room for a full piece of nearly 1,000,000.
  void SetUp() override {
    RowsFixture::SetUp();
    m_con.m_socket = scripted_peer::connTo(m_peer);
    m_con.m_uCurrentRequestNumber = 4;
    m_con.m_config.M_uMaxRequestSizeInBytes = 1 << 20;
    m_rows.m_uResponseLimit = 0xFFFF;
  }
  // A message that was not sent gives a readable mismatch instead of a read past the end of
  // aWrites.
  std::string hexOfWrite(size_t i) const { return i < m_peer.aWrites.size() ? hexOf(m_peer.aWrites[i]) : "<none>"; }

  scripted_peer::PeerScript m_peer;
};

// The arguments after the text are the sequence number, whether this is the last piece, and
// whether the long header is forced. The sequence parcel repeats the first two: 0001 00, then 0002
// 01. Each message composed also moves on the nonce, from 0 to 1, and the request number, from 4
// to 5.
TEST_F(ProcedureText, FirstPieceCarriesTheOptionsAndLaterOnesDoNot) {
  Bytes ab = composeVKMStartRequestMessage(m_rows, text("abc"), 1, false, false);
  EXPECT_EQ(hexOf(ab), hexOf(startMessage(0, 4, cat({hexBytes("0080 0007 0001 00"), kOptions,
                                                         hexBytes("0045 0007 616263"), kSPOptionsSave, kBigResp}))));
  EXPECT_EQ(m_rows.m_byRPO, 'E');

  ab = composeVKMStartRequestMessage(m_rows, text("def"), 2, true, false);
  EXPECT_EQ(hexOf(ab), hexOf(startMessage(1, 5, cat({hexBytes("0080 0007 0002 01 0045 0007 646566"), kBigResp}))));
}

// In the long form the parcel kind has its top bit set, the short length is 0, and four bytes give
// the length with an 8-byte header: 8 + 3 is 0x0B. The text parcel next to it keeps its short
// header, 4 + 1 bytes.
TEST_F(ProcedureText, ForcedLongHeaderOnlyOnTheSequenceParcel) {
  Bytes ab = composeVKMStartRequestMessage(m_rows, text("x"), 2, true, true);
  EXPECT_EQ(hexOf(ab), hexOf(startMessage(0, 4, cat({hexBytes("8080 0000 0000000B 0002 01 0045 0005 78"), kBigResp}))));
}

// A first piece that is also the last still carries the options, and an empty text still gets its
// parcel, a bare 4-byte header. The limit 0x12345 needs more than 16 bits, which shows that it is
// not cut.
TEST_F(ProcedureText, StoredProcedureOptionsFollowSpSpl) {
  m_con.m_params.M_bSaveSPL = false;
  m_rows.m_uResponseLimit = 0x12345;
  Bytes ab = composeVKMStartRequestMessage(m_rows, Bytes(), 1, true, false);
  EXPECT_EQ(hexOf(ab), hexOf(startMessage(0, 4, cat({hexBytes("0080 0007 0001 01"), kOptions, hexBytes("0045 0004"),
                                                         hexBytes("0081 0006 4E 4E 0099 0008 00012345")}))));
}

TEST_F(ProcedureText, ShortTextIsOnePiece) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN END;";
  // The reply says request 9 although 4 was sent, so the check below shows that the number is
  // taken from the reply.
  m_peer.reply(reply(9, {kSuccessCreate, kEndStatement, kEndRequest}));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOfWrite(0), hexOf(startMessage(0, 4, cat({hexBytes("0080 0007 0001 01"), kOptions,
                                                            hexBytes("0045 0023"), text(m_rows.m_sNativeSQL),
                                                            kSPOptionsSave, kBigResp}))));
  EXPECT_EQ(m_rows.m_uRequestNumber, 9u);
  EXPECT_EQ(m_rows.m_uActivityType, 104);
  // The peer saw a single message, so the spool counts as freed without a request of its own.
  EXPECT_TRUE(m_rows.m_bFreedSpool);
}

TEST_F(ProcedureText, LongTextGoesInPiecesWithTheLongSequenceHeader) {
  // 999,501 bytes: pieces of 999,496 and 5 bytes.
  std::string sText = "CREATE PROCEDURE p() BEGIN /*" + std::string(999501 - 36, 'x') + "*/ END;";
  // The fixed parts of the text are 29 and 7 characters, the 36 taken off above. One byte less and
  // the text would go out as a single last piece.
  ASSERT_EQ(sText.size(), 999501u);
  m_rows.m_sNativeSQL = sText;
  m_peer.reply(reply(4, {kSuccessCreate, kEndStatement}));
  m_peer.reply(reply(5, {kSuccessCreate, kEndStatement, kEndRequest}));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(m_peer.aWrites.size(), 2u);

  // First piece: the sequence parcel in the long form, the options, the
  // piece itself (long form: 999,496 + 8 = 0x000F4050), the stored-procedure
  // options and the response size.
  Bytes abHead = cat({hexBytes("8080 0000 0000000B 0001 00"), kOptions, hexBytes("8045 0000 000F4050")});
  Bytes abTail = cat({kSPOptionsSave, kBigResp});
  Bytes abExpected = startMessage(0, 4, cat({abHead, text(sText.substr(0, 999496)), abTail}));
  const Bytes& ab1 = m_peer.aWrites[0];
  // The sizes are compared first and the bytes only as true or false, since a mismatch printed in
  // hex would run to millions of characters.
  ASSERT_EQ(ab1.size(), abExpected.size());
  EXPECT_TRUE(ab1 == abExpected);
  // The body length, 999,543 bytes, over bytes 3-4 and 8-9.
  EXPECT_EQ(hexOf(plat::ByteView(ab1).subspan(3, 2)), "00 0F");
  // The length is split into a high and a low half: 0x000F times 65536 plus 0x4077 is 999,543,
  // made up of 11 + 14 + 8 + 999,496 + 6 + 8 bytes.
  EXPECT_EQ(hexOf(plat::ByteView(ab1).subspan(8, 2)), "40 77");

  // Second piece: the long sequence header although the text is short.
  EXPECT_EQ(hexOfWrite(1), hexOf(startMessage(1, 5, cat({hexBytes("8080 0000 0000000B 0002 01 0045 0009"),
                                                           text(sText.substr(999496)), kBigResp}))));
  // The number of the last piece's reply is the one that stays.
  EXPECT_EQ(m_rows.m_uRequestNumber, 5u);
  EXPECT_TRUE(m_rows.m_bFreedSpool);
}

TEST_F(ProcedureText, CharacterAtTheCutGoesWholeIntoTheFirstPiece) {
  // This is no CREATE PROCEDURE at all: executeCreateProcedure sends the text it is given and
  // leaves the recognising to its caller. The character takes bytes 999495 to 999498, so the piece
  // ends at 999499.
  std::string sText = textWith(1000000, 999495, "\xF0\x9F\x98\x80");
  m_rows.m_sNativeSQL = sText;
  m_peer.reply(reply(4, {kSuccessCreate, kEndStatement}));
  m_peer.reply(reply(5, {kSuccessCreate, kEndStatement, kEndRequest}));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  // The piece parcel's long header states 999,499 + 8 bytes.
  const Bytes& ab1 = m_peer.aWrites[0];
  // Skips the message header of 52 bytes, the long sequence parcel of 11 and the options parcel of
  // 14.
  EXPECT_EQ(hexOf(plat::ByteView(ab1).subspan(52 + 11 + 14, 8)), "80 45 00 00 00 0F 40 53");
  // The second piece starts behind the character.
  const Bytes& ab2 = m_peer.aWrites[1];
  // No options parcel to skip here, as a later piece has none.
  EXPECT_EQ(hexOf(plat::ByteView(ab2).subspan(52 + 11, 4)), "00 45 01 F9");  // 501 + 4 bytes
  EXPECT_EQ(ab2[52 + 11 + 4], 'a');
}

// Once a piece has gone out, a cancelled upload is not just dropped: an empty piece marked as the
// last one closes it. The server's answer to that piece, failure 3110 in this script, does not
// replace the cancellation as the error reported.
TEST_F(ProcedureText, CancelAfterAPieceSendsAnEmptyLastPiece) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN /*" + std::string(1000000, 'x') + "*/ END;";
  auto [ctx, cancel] = plat::WithCancel(plat::Context());
  // Cancels while the first piece is being written, so the upload finds the context cancelled
  // before it sends any more text.
  m_peer.onWrite = [&](size_t n) {
    if (n == 1) cancel();
  };
  m_peer.reply(reply(4, {kSuccessCreate, kEndStatement}));
  m_peer.reply(reply(5, {cat({hexBytes("0009 0013 0002 0000 0C26 0007"), text("aborted")}), kEndRequest}));
  Error err = executeCreateProcedure(m_rows, ctx);
  EXPECT_EQ(firstLine(err),
            driverMessage("[Error 530] The context associated with this SQL request has been canceled by another "
                          "thread."));
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  // Sequence number 2, last, no text; the long sequence header of the text.
  EXPECT_EQ(hexOfWrite(1), hexOf(startMessage(1, 5, cat({hexBytes("8080 0000 0000000B 0002 01 0045 0004"),
                                                           kBigResp}))));
  // The closing piece takes the place of an abort message.
  EXPECT_FALSE(m_rows.m_bAbortSent);
}

// With nothing sent there is nothing to close, so unlike a cancellation between pieces this writes
// no message. An expired deadline has its own error number, 531 against 530.
TEST_F(ProcedureText, ExpiredDeadlineBeforeTheFirstPieceSendsNothing) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN END;";
  auto [ctx, cancel] = plat::WithDeadline(plat::Context(), plat::monoNow() - std::chrono::seconds(1));
  Error err = executeCreateProcedure(m_rows, ctx);
  EXPECT_EQ(firstLine(err),
            driverMessage("[Error 531] The context timeout expired while the SQL request was being executed."));
  EXPECT_TRUE(m_peer.aWrites.empty());
}

TEST_F(ProcedureText, TransportErrorOfTheClosingPieceFollowsTheInterrupt) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN /*" + std::string(1000000, 'x') + "*/ END;";
  auto [ctx, cancel] = plat::WithCancel(plat::Context());
  m_peer.onWrite = [&](size_t n) {
    if (n == 1) cancel();
  };
  m_peer.reply(reply(4, {kSuccessCreate, kEndStatement}));  // the closing piece gets no answer
  Error err = executeCreateProcedure(m_rows, ctx);
  // The interrupt stays the leading error and decides the code; the lost connection is added to
  // its text.
  EXPECT_EQ(err.code(), 530);
  EXPECT_THAT(err.text(), HasSubstr("Lost connection to the Corvanta Database"));
}

// The text would need two pieces, but after the failure neither the rest of it nor an empty
// closing piece is sent.
TEST_F(ProcedureText, FailureOfAPieceEndsTheUpload) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN /*" + std::string(1000000, 'x') + "*/ END;";
  m_peer.reply(reply(4, {kFailure3706, kEndRequest}));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  EXPECT_EQ(err.code(), 3706);
  EXPECT_EQ(m_peer.aWrites.size(), 1u);
}

// The statement succeeded as far as the reply goes, yet warning 5526 must come back as an error
// with the same number, and the warning itself is kept as the cause.
TEST_F(ProcedureText, WarningThatIsAnErrorEndsTheUpload) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN END;";
  m_peer.reply(reply(4, {kSuccessWarning5526, kEndStatement, kEndRequest}));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 5526] w");
  EXPECT_THAT(err.text(), HasSubstr("Caused by [Corvanta Database] [Warning 5526] w"));
}

// The message was written but no reply is queued. The single write shows that the piece is not
// sent a second time.
TEST_F(ProcedureText, NoReplyIsTheTransportError) {
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() BEGIN END;";
  Error err = executeCreateProcedure(m_rows, plat::Context());
  EXPECT_THAT(err.text(), HasSubstr("Lost connection to the Corvanta Database"));
  EXPECT_EQ(m_peer.aWrites.size(), 1u);
}

TEST_F(ProcedureText, ElicitedFileOfAPieceIsUploaded) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  std::string sPath =
      (std::filesystem::temp_directory_path() / ("cvt_proc_" + std::to_string(::getpid()) + ".c")).string();
  // The stream is a temporary and closes at the end of this statement, so the content is on file
  // before the upload reads it.
  std::ofstream(sPath, std::ios::binary) << "int p;";
  m_rows.m_sNativeSQL = "CREATE PROCEDURE p() LANGUAGE C EXTERNAL NAME 'CS!p!" + sPath + "'";
  // Both lengths are left at 0 and filled in below, because the path depends on the machine: the
  // parcel's own length at offset 2 and that of the path at offset 8. The path starts at offset
  // 10.
  Bytes abElicit = cat({hexBytes("0097 0000 01 02 00 00 0000"), text(sPath)});
  plat::putU16(abElicit.data() + 2, uint16_t(abElicit.size()));
  plat::putU16(abElicit.data() + 8, uint16_t(sPath.size()));
  m_peer.reply(reply(4, {abElicit}));
  m_peer.reply(reply(4, {kSuccessCreate, kEndStatement, kEndRequest}, 13));
  Error err = executeCreateProcedure(m_rows, plat::Context());
  // Removed before the first ASSERT, so a failing test does not leave the file behind.
  std::filesystem::remove(sPath);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  // The file goes in one Elicit message under the piece's request number.
  const Bytes& ab = m_peer.aWrites[1];
  EXPECT_EQ(hexOf(plat::ByteView(ab).subspan(1, 2)), "02 0D");
  // Still request 4: the upload belongs to the piece that asked for the file and takes no number
  // of its own.
  EXPECT_EQ(hexOf(plat::ByteView(ab).subspan(32, 4)), "00 00 00 04");
  // The content goes in a parcel of 4 + 6 bytes, and an empty parcel of 4 bytes follows it.
  EXPECT_EQ(hexOf(plat::ByteView(ab).subspan(52)), hexOf(cat({hexBytes("008C 000A"), text("int p;"),
                                                               hexBytes("008D 0004")})));
  EXPECT_EQ(m_rows.m_uActivityType, 104);
  EXPECT_TRUE(m_rows.m_bFreedSpool);
}

// Both lines end with the text of the rows object, and the leave line also gives the result. The
// output is collected before any check, so the capture ends whatever the checks find.
TEST_F(ProcedureText, TraceLines) {
  m_con.m_params.M_uLog = LOG_TRACE;
  m_rows.m_sNativeSQL = "replace procedure p() begin end;";
  testing::internal::CaptureStdout();
  bool b = isCreateProcedure(m_rows);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(b);
  EXPECT_THAT(sOut, HasSubstr("> enter isCreateProcedure " + m_rows.String()));
  EXPECT_THAT(sOut, HasSubstr("< leave isCreateProcedure bReturn=true " + m_rows.String()));
}

}  // namespace
}  // namespace corvantasql
