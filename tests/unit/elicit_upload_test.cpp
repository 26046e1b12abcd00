// Elicited uploads against bytes worked out by hand: the two elicit parcels,
// the chunk layout of deferred values and client files with their
// acknowledgements, and what ends an upload: a cancelled or expired
// context (the upload form of the Abort), a missing acknowledgement, a lost
// connection, a token the session does not hold, server limits too small
// for a chunk, a file that cannot be read and a file the request does not
// name.
#include "corvantasql/request/elicit_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "rows_fixture.h"
#include "scripted_peer.h"
#include "value_test_util.h"
#include "wire_bytes.h"

namespace corvantasql {
namespace {

using plat::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::hexBytes;
using testutil::hexOf;
using wire_bytes::cat;
using wire_bytes::replyHeader;
using wire_bytes::text;

// The fixture sets the session's counter one higher, so a message stamped with the counter instead
// of the rows' own request number would differ in its header bytes.
constexpr uint32_t kRequest = 7;

// A message as the session sends it on session 31.
Bytes sentMessage(uint8_t uClass, uint8_t uKind, uint64_t uNonce, uint32_t uRequest, const Bytes& abBody) {
  // The header's length comes from the body given, and the session number 31 is fixed. Comparing a
  // whole write with this result therefore checks header, length, nonce and request number as well
  // as the parcels.
  return cat({wire_bytes::sentHeader(uClass, uKind, abBody.size(), 31, uNonce, uRequest), abBody});
}

// The nonce goes up by one with each message sent, from 0 in a fresh fixture, so it doubles as the
// message's position in an upload. A test that loops over cases and compares whole messages has to
// set m_uCryptoNonce back to 0.
Bytes elicitMessage(uint64_t uNonce, const Bytes& abBody) { return sentMessage(2, 13, uNonce, kRequest, abBody); }

// The reply to an Elicit message (kind 13) or an Abort (kind 7).
Bytes reply(uint8_t uKind, std::initializer_list<Bytes> aParcels) {
  // The parcels are joined first because the header needs their total size.
  Bytes abBody = cat(aParcels);
  return cat({replyHeader(2, uKind, uint32_t(abBody.size()), 31, kRequest), abBody});
}

// Flavor 0x0098 is 152. The length 8 counts the 4-byte parcel header and the 4-byte token, as
// parcel lengths here include their own header.
const Bytes kReceived = hexBytes("0098 0008 00000001");  // PCLELICITDATARECEIVED, token 1
// Statement 1 of an Insert: activity count 1.
const Bytes kSuccess = hexBytes("0008 0012 0001 00000001 0000 0000 0002 0000");
// Flavor 11 with a total length of 6: the 4-byte header and the 2-byte statement number 1.
const Bytes kEndStatement = hexBytes("000B 0006 0001");
// Flavor 12. It closes the replies that carry a success or a failure of kind 13, while the
// acknowledgement of a chunk comes without it.
const Bytes kEndRequest = hexBytes("000C 0006 0000");
// Failure of statement 1: error 3996 "too long".
const Bytes kFailure3996 = cat({hexBytes("0009 0014 0001 0000 0F9C 0008"), text("too long")});
// The database's answer to an Abort: failure 3110.
const Bytes kFailure3110 = cat({hexBytes("0009 0013 0001 0000 0C26 0007"), text("aborted")});
// The Abort in its upload form: PCLUCABORT, request number 7 (the counter
// stands at 8).
Bytes abortMessage(uint64_t uNonce) { return sentMessage(1, 7, uNonce, kRequest, hexBytes("0028 0004")); }

// Reduces a reply to its sequence of flavors, enough to tell which message's answer the upload
// handed back: 152 alone is an acknowledgement, 8, 11, 12 a success, and 9, 12 a failure.
std::vector<uint16_t> flavors(const responseParcels& parcels) {
  std::vector<uint16_t> a;
  for (size_t i = 0; i < parcels.size(); ++i) a.push_back(parcels.cookedFlavor(i));
  return a;
}

class ElicitUpload : public rows_test::RowsFixture {
 protected:
  void SetUp() override {
    RowsFixture::SetUp();
    // The base class must have set up the connection before its socket is replaced by the scripted
    // one.
    m_con.m_socket = scripted_peer::connTo(m_peer);
    m_con.m_uCurrentRequestNumber = kRequest + 1;
    m_con.m_config.M_uMaxUsingDataSizeInBytes = 110;  // chunks of 10 bytes
    // Files take their chunk size from this limit and deferred values from the one above. Both are
    // 110 here, so 110 - 100 = 10 bytes a chunk for either kind, and a test of a tiny limit
    // changes just the one it is about.
    m_con.m_config.M_uMaxRequestSizeInBytes = 110;
    m_rows.m_uRequestNumber = kRequest;
  }

  // PCLELICITDATA for a token.
  static Bytes elicitData(int32_t nToken) {
    Bytes ab = hexBytes("0096 0008 00000000");
    // The token follows the 2-byte flavor and the 2-byte length, hence offset 4. The cast keeps
    // the bit pattern, so a negative token would be written as its two's complement.
    plat::putU32(ab.data() + 4, uint32_t(nToken));
    return ab;
  }
  // PCLELICITFILE for a name (flags 1, 2, 0).
  static Bytes elicitFile(const std::string& sName) {
    Bytes ab = cat({hexBytes("0097 0000 01 02 00 00 0000"), text(sName)});
    // The total length at offset 2 covers the 10 fixed bytes and the name; the name's own length
    // sits at offset 8, after the four single-byte fields. For "f.c" they are 13 and 3. Both are
    // 16 bits wide, so the name has to stay well below 64 KB.
    plat::putU16(ab.data() + 2, uint16_t(ab.size()));
    plat::putU16(ab.data() + 8, uint16_t(sName.size()));
    return ab;
  }

  // Runs the whole path: parsing the parcel, looking up the token, sending the chunks and reading
  // the replies. The token need not be registered, which is how the refusal tests use it. The
  // default context is one that nothing cancels.
  elicitResult uploadData(int32_t nToken, const plat::Context& ctx = plat::Context()) {
    Bytes ab = elicitData(nToken);
    return processElicitDataParcel(m_rows, ctx, ab);
  }
  // The name must also stand in m_rows.m_sNativeSQL for the file to be sent; the file tests put it
  // there with nameInSQL.
  elicitResult uploadFile(const std::string& sName, const plat::Context& ctx = plat::Context()) {
    Bytes ab = elicitFile(sName);
    return processElicitFileParcel(m_rows, ctx, ab);
  }

  // Tests with several cases assign a fresh script to this same object, which drops old writes,
  // leftover replies and the callback while the socket made in SetUp goes on using it.
  scripted_peer::PeerScript m_peer;
};

// --- The elicit parcels ----------------------------------------------------

TEST_F(ElicitUpload, ReadsTheTokenOfAnElicitDataParcel) {
  // The long header sets the top bit of the flavor (0x0096 becomes 0x8096), leaves the 16-bit
  // length zero and adds a 32-bit one. Here that is 12: 8 bytes of header and 4 of token, so the
  // token starts at offset 8 instead of 4.
  struct Case {
    const char* pszParcel;
    int32_t nToken;
  } aCases[] = {
      {"0096 0008 00000007", 7},
      {"0096 000A 00000002 FFFF", 2},       // bytes after the token are not read
      {"8096 0000 0000000C 00000003", 3},  // long header
      {"0096 0008 FFFFFFFF", -1},          // a signed token
  };
  for (const Case& c : aCases) {
    plat::Result<int32_t> r = readElicitDataParcel(m_con, hexBytes(c.pszParcel));
    EXPECT_FALSE(r.err) << c.pszParcel << ": " << r.err.text();
    EXPECT_EQ(r.value, c.nToken) << c.pszParcel;
  }
}

TEST_F(ElicitUpload, RefusesMalformedElicitParcels) {
  // The body is bounded both by the declared length and by the bytes present. "0096 0008 0000"
  // declares a 4-byte body but holds 2, so 2 is reported. "0097 000B" declares 11 - 4 = 7 body
  // bytes, of which 6 go before the name, so 1 is left for a name of 2 although both its bytes are
  // there.
  struct Case {
    bool bFile;
    const char* pszParcel;
    const char* pszMessage;
  } aCases[] = {
      {false, "0096 0007 000000", "Malformed PCLELICITDATA parcel: its body of 3 bytes is too short for the token"},
      {false, "0096 0008 0000", "Malformed PCLELICITDATA parcel: its body of 2 bytes is too short for the token"},
      {false, "0096 00", "Malformed PCLELICITDATA parcel"},
      {false, "0097 0008 00000001", "Expected a PCLELICITDATA parcel, not PCLELICITFILE 151"},
      {true, "0097 0009 01 02 00 00 00",
       "Malformed PCLELICITFILE parcel: its body of 5 bytes is too short for the name length"},
      {true, "0097 000C 01 02 00 00 0003 61 62",
       "Malformed PCLELICITFILE parcel: the file name of 3 bytes runs past the body's end (2 bytes left)"},
      // The declared length cuts the name short although more bytes follow.
      {true, "0097 000B 01 02 00 00 0002 61 62",
       "Malformed PCLELICITFILE parcel: the file name of 2 bytes runs past the body's end (1 bytes left)"},
  };
  for (const Case& c : aCases) {
    // The two readers return different value types, so only their errors are brought together
    // here.
    Error err = c.bFile ? readElicitFileParcel(m_con, hexBytes(c.pszParcel)).err
                        : readElicitDataParcel(m_con, hexBytes(c.pszParcel)).err;
    // Only the first line is compared, since the text of an error can go on with further lines,
    // such as its cause.
    EXPECT_EQ(firstLine(err), driverMessage(c.pszMessage)) << c.pszParcel;
  }
}

TEST_F(ElicitUpload, ReadsTheFieldsOfAnElicitFileParcel) {
  // The length 0x14 is 20: 10 fixed bytes and the 10 of "data.csvXY". The name length 8 ends the
  // name before "XY", which is still inside the parcel but ignored. The fourth single byte, FF,
  // does not show up in the fields checked.
  plat::Result<elicitFileRequest> r =
      readElicitFileParcel(m_con, cat({hexBytes("0097 0014 05 06 07 FF 0008"), text("data.csvXY")}));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.uLanguage, 5);
  EXPECT_EQ(r.value.uFileType, 6);
  EXPECT_EQ(r.value.uFileSupplied, 7);
  EXPECT_EQ(r.value.sFileName, "data.csv");

  // The smallest body that parses: 6 bytes, with a name length of zero. An empty name is not a
  // parse error; it is turned down later, when the name is looked for in the request text.
  r = readElicitFileParcel(m_con, hexBytes("0097 000A 00 00 00 00 0000"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.sFileName, "");
}

// --- Helpers ---------------------------------------------------------------

TEST_F(ElicitUpload, ChunkSizeIsTheLimitLessOneHundred) {
  EXPECT_EQ(elicitChunkSize(m_con, "X", 101).value, 1u);
  EXPECT_EQ(elicitChunkSize(m_con, "X", 1048576).value, 1048476u);
  // The top of the 32-bit range: 0xFFFFFFFF - 0x64 = 0xFFFFFF9B, so the result must not pass
  // through a signed 32-bit type.
  EXPECT_EQ(elicitChunkSize(m_con, "X", 0xFFFFFFFF).value, 0xFFFFFF9Bu);
  // Below 100 an unsigned subtraction would wrap round to a huge chunk size, and at exactly 100 it
  // would give chunks of zero bytes, with which an upload could not advance. These must come back
  // as errors, before a size is used.
  for (uint32_t u : {0u, 1u, 99u, 100u}) {
    plat::Result<uint32_t> r = elicitChunkSize(m_con, "MaxUsingDataSizeInBytes", u);
    EXPECT_EQ(firstLine(r.err),
              driverMessage(plat::Sprintf("The Corvanta Database's MaxUsingDataSizeInBytes of %v bytes leaves no room "
                                          "for uploading elicited data (more than 100 bytes are needed)",
                                          u)));
  }
}

// The check that keeps the database from asking for files the request does not mention. Each
// string literal is cut at its exclamation marks and a name has to equal one whole part: the first
// text gives CS, f, /tmp/udf/f.c, F and f, so the full path matches but "f.c" does not. Text
// outside single quotes, double-quoted names included, does not count.
TEST(SqlTextNamesFile, OnlyAWholeNameInsideAStringLiteral) {
  const char* pszUDF = "CREATE FUNCTION f() EXTERNAL NAME 'CS!f!/tmp/udf/f.c!F!f'";
  struct Case {
    const char* pszSQL;
    // A std::string rather than a C string, because the last case has a zero byte inside its name.
    // Compared as a C string, "a\0b" would end after "a" and match the literal 'a'.
    std::string sName;
    bool bNamed;
  } aCases[] = {
      {pszUDF, "/tmp/udf/f.c", true},
      {pszUDF, "f.c", false},  // a part of the name
      {pszUDF, "/tmp/udf/f", false},
      {pszUDF, "/etc/passwd", false},
      {pszUDF, "CS", true},  // a whole part of the literal
      {pszUDF, "FUNCTION", false},  // words outside literals name no file
      {"SELECT * FROM passwd", "passwd", false},
      {"x 'a.c'", "a.c", true},
      {"x \"a.c\"", "a.c", false},
      {"'a.c!b.c'", "b.c", true},
      {"'a.c, b.c'", "b.c", false},  // white space and commas may be part of a name
      {"'a.c, b.c'", "a.c, b.c", true},
      {"'x\ta.c\n'", "a.c", false},
      {"'/tmp/my dir/f.c'", "/tmp/my dir/f.c", true},
      {"'/tmp/my dir/f.c'", "dir/f.c", false},
      {"'xa.c'", "a.c", false},
      {"'a.cx'", "a.c", false},
      {"'/x/a.c /x/a.c'", "x/a.c", false},
      {"'xa.c' 'a.c'", "a.c", true},  // a later literal names it
      {"'it''s.c'", "it's.c", true},  // a doubled quote is one quote
      {"'a' b.c 'c'", "b.c", false},   // between two literals
      {"'a.c", "a.c", false},          // unterminated
      {"'anything'", "", false},
      {"'a'", std::string("a\0b", 3), false},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(sqlTextNamesFile(c.pszSQL, c.sName), c.bNamed) << c.pszSQL << " / " << c.sName;
  }
}

// --- Deferred values -------------------------------------------------------

TEST_F(ElicitUpload, DeferredValueOfTwoAndAHalfChunksGoesInThreeMessages) {
  // 25 bytes at 10 a chunk make messages of 10, 10 and 5. The replies are queued up front, one for
  // each message: an acknowledgement for the chunks before the last and the statement's outcome
  // for the last.
  m_con.registerDeferredLob(text("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));

  elicitResult out = uploadData(1);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_FALSE(out.errFile);
  // The result holds the reply to the last chunk; the two acknowledgements before it have been
  // used up by the upload.
  EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{8, 11, 12}));

  // Parcel lengths worked out: the first is 4 + 8 + 10 = 22 (0x16), because the 8-byte value
  // length goes ahead of the data; the second is 4 + 10 = 14 (0x0E); the third is 4 + 5 = 9, and
  // the 4-byte end parcel comes after it, outside that length.
  ASSERT_EQ(m_peer.aWrites.size(), 3u);
  // The first chunk starts with the zero value length.
  EXPECT_EQ(hexOf(m_peer.aWrites[0]),
            hexOf(elicitMessage(0, cat({hexBytes("008C 0016 0000000000000000"), text("ABCDEFGHIJ")}))));
  EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(elicitMessage(1, cat({hexBytes("008C 000E"), text("KLMNOPQRST")}))));
  // The last chunk ends with PCLENDMULTIPARTDATA.
  EXPECT_EQ(hexOf(m_peer.aWrites[2]),
            hexOf(elicitMessage(2, cat({hexBytes("008C 0009"), text("UVWXY"), hexBytes("008D 0004")}))));
  // The value was taken out: a second elicit of it is refused.
  EXPECT_TRUE(m_con.m_mapDeferredLobs.empty());
  EXPECT_FALSE(m_rows.m_bAbortSent);
}

TEST_F(ElicitUpload, ValueOfExactlyTwoChunksEndsWithTheSecond) {
  // 20 bytes fill two chunks exactly. The end must be recognised together with the second chunk: a
  // loop that noticed it only on finding no more data would send a third, empty message, for which
  // no reply is queued.
  m_con.registerDeferredLob(text("ABCDEFGHIJKLMNOPQRST"));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  elicitResult out = uploadData(1);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  EXPECT_EQ(hexOf(m_peer.aWrites[1]),
            hexOf(elicitMessage(1, cat({hexBytes("008C 000E"), text("KLMNOPQRST"), hexBytes("008D 0004")}))));
}

TEST_F(ElicitUpload, EmptyValueIsOneMessageOfTheZeroLength) {
  // Even with no data the upload has to send one message, since the end parcel is what completes
  // the value. Its data parcel is 4 + 8 = 12 (0x0C) bytes long: header and value length, and
  // nothing after them.
  m_con.registerDeferredLob(Bytes());
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  elicitResult out = uploadData(1);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 000C 0000000000000000 008D 0004"))));
}

TEST_F(ElicitUpload, UnknownTokenIsRefusedAndTheRequestAborted) {
  m_con.registerDeferredLob(text("kept"));
  // One reply is enough, as the Abort is the only message expected.
  m_peer.reply(reply(7, {kFailure3110}));
  elicitResult out = uploadData(5);
  EXPECT_EQ(firstLine(out.errCon),
            driverMessage("The Corvanta Database elicited deferred value 5, which this session does not hold"));
  // The failure is reported in errCon; errFile is kept for client files that could not be read.
  EXPECT_FALSE(out.errFile);
  EXPECT_TRUE(out.parcels.empty());
  // No Elicit message: nothing in place of the value reaches the database.
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  // Nonce 0 shows that nothing was sent ahead of the Abort.
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(abortMessage(0)));
  EXPECT_TRUE(m_rows.m_bAbortSent);
  EXPECT_EQ(m_con.m_mapDeferredLobs.size(), 1u);  // another value stays
}

TEST_F(ElicitUpload, ValueIsUploadedOnlyOnce) {
  m_con.registerDeferredLob(text("abc"));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  ASSERT_FALSE(uploadData(1).errCon);
  // Queued after the first upload has used up its own reply, so this one answers the Abort that
  // the second elicit of token 1 leads to.
  m_peer.reply(reply(7, {kFailure3110}));
  EXPECT_THAT(uploadData(1).errCon.text(), HasSubstr("elicited deferred value 1, which this session does not hold"));
}

// The limit has to be checked before anything goes out, so the sole write is the Abort.
TEST_F(ElicitUpload, TinyDataLimitIsRefusedBeforeTheValueIsTaken) {
  for (uint32_t uLimit : {0u, 100u}) {
    m_peer = scripted_peer::PeerScript();
    m_con.m_config.M_uMaxUsingDataSizeInBytes = uLimit;
    // Cleared for each limit, so that the expectation at the end of the loop is met by this turn's
    // Abort and not by the one before.
    m_rows.m_bAbortSent = false;
    m_con.registerDeferredLob(text("ABCDEFGHIJ"));
    m_peer.reply(reply(7, {kFailure3110}));
    // Tokens go on counting from one turn to the next, so the one just handed out is read from the
    // session instead of being written as 1.
    elicitResult out = uploadData(m_con.m_nDeferredLobToken);
    EXPECT_THAT(firstLine(out.errCon), HasSubstr(plat::Sprintf("MaxUsingDataSizeInBytes of %v bytes leaves no room",
                                                               uLimit)));
    ASSERT_EQ(m_peer.aWrites.size(), 1u) << uLimit;
    // The third byte of a message is its kind: 7 for an Abort, 13 for an Elicit. The whole message
    // is not compared because the nonce is not set back between the turns.
    EXPECT_EQ(m_peer.aWrites[0][2], 7) << "an Abort, not an Elicit message";
    EXPECT_TRUE(m_rows.m_bAbortSent);
  }
}

// The smallest limit that leaves room gives chunks of one byte: the upload
// still ends, one message a byte, acknowledged as usual.
TEST_F(ElicitUpload, SmallestDataLimitUploadsOneByteAChunk) {
  // 101 - 100 = 1 byte a chunk, so "AB" takes two messages. The first parcel is 4 + 8 + 1 = 13
  // (0x0D) bytes, the second 4 + 1 = 5.
  m_con.m_config.M_uMaxUsingDataSizeInBytes = 101;
  m_con.registerDeferredLob(text("AB"));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  elicitResult out = uploadData(1);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 000D 0000000000000000 41"))));
  EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(elicitMessage(1, hexBytes("008C 0005 42 008D 0004"))));
}

TEST_F(ElicitUpload, MalformedElicitDataParcelEndsTheRequestWithTheAbort) {
  m_peer.reply(reply(7, {kFailure3110}));
  // Length 6 leaves a 2-byte body, too short for a token. The parcel is passed in directly because
  // uploadData builds well-formed ones.
  Bytes ab = hexBytes("0096 0006 0000");
  elicitResult out = processElicitDataParcel(m_rows, plat::Context(), ab);
  EXPECT_THAT(firstLine(out.errCon), HasSubstr("Malformed PCLELICITDATA parcel"));
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(abortMessage(0)));
}

TEST_F(ElicitUpload, ChunkNotAcknowledgedEndsTheUpload) {
  // With 25 bytes to send, the first chunk must be answered by PCLELICITDATARECEIVED. Even a
  // success is wrong at that point, as most of the value is still here. A failure parcel in the
  // reply is added as the cause; a success gives none, so the text must not mention one.
  struct Case {
    Bytes abReply;
    const char* pszCause;  // in the error text, or nullptr
  } aCases[] = {
      {reply(13, {kSuccess, kEndStatement, kEndRequest}), nullptr},
      {reply(13, {kFailure3996, kEndRequest}), "[Error 3996] too long"},
  };
  for (const Case& c : aCases) {
    m_peer = scripted_peer::PeerScript();
    m_con.registerDeferredLob(text("ABCDEFGHIJKLMNOPQRSTUVWXY"));
    m_peer.reply(c.abReply);
    elicitResult out = uploadData(m_con.m_nDeferredLobToken);
    EXPECT_EQ(firstLine(out.errCon),
              driverMessage("The Corvanta Database did not provide expected Received Elicit Data parcel"));
    if (c.pszCause) {
      EXPECT_THAT(out.errCon.text(), HasSubstr(c.pszCause));
    } else {
      EXPECT_THAT(out.errCon.text(), Not(HasSubstr("Caused by")));
    }
    // The chunk is the one message sent: the database has already ended the request, so no Abort
    // follows.
    EXPECT_EQ(m_peer.aWrites.size(), 1u);
  }
}

TEST_F(ElicitUpload, ContextDoneBetweenChunksSendsTheUploadAbort) {
  struct Case {
    bool bDeadline;
    int64_t nCode;
    const char* pszMessage;
  } aCases[] = {
      {false, 530, "The context associated with this SQL request has been canceled by another thread."},
      {true, 531,
       "The context timeout expired while the SQL request was being executed, so an Abort Request was sent to the "
       "Corvanta Database."},
  };
  for (const Case& c : aCases) {
    m_peer = scripted_peer::PeerScript();
    m_rows.m_bAbortSent = false;
    // The Abort is compared byte for byte with nonce 1 below, so the count must start again for
    // the second case.
    m_con.m_uCryptoNonce = 0;
    // Registered in each turn because the upload takes the value out of the session.
    m_con.registerDeferredLob(text("ABCDEFGHIJKLMNOPQRSTUVWXY"));
    plat::Context ctx;
    plat::CancelFunc cancel;
    // A deadline that passes while the first chunk is on its way (long
    // enough that a stalled thread still reaches the first write before
    // it), or a cancellation from the peer's side of the first exchange.
    if (c.bDeadline) {
      std::tie(ctx, cancel) = plat::WithTimeout(plat::Context(), std::chrono::milliseconds(500));
    } else {
      std::tie(ctx, cancel) = plat::WithCancel(plat::Context());
    }
    m_peer.onWrite = [&, bDeadline = c.bDeadline](size_t n) {
      // Writes are counted from 1. Only the first chunk is held up; the later write, the Abort,
      // has to pass freely.
      if (n != 1) return;
      if (!bDeadline) cancel();
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The first chunk is still acknowledged although the context is done by then. An exchange
    // under way is completed, and the context is looked at again before the next chunk, so the
    // Abort does not cut into a message or its reply.
    m_peer.reply(reply(13, {kReceived}));
    m_peer.reply(reply(7, {kFailure3110}));
    elicitResult out = uploadData(m_con.m_nDeferredLobToken, ctx);
    EXPECT_EQ(firstLine(out.errCon), driverMessage(plat::Sprintf("[Error %v] %v", c.nCode, c.pszMessage)));
    EXPECT_FALSE(out.errFile);
    // The reply to the chunk that went out is what the caller keeps.
    EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{152}));
    ASSERT_EQ(m_peer.aWrites.size(), 2u);
    EXPECT_EQ(m_peer.aWrites[0][2], 13);
    EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(abortMessage(1)));
    EXPECT_TRUE(m_rows.m_bAbortSent);
    // In the deadline case nothing else has called this; the callback cancels only when there is
    // no deadline.
    cancel();
  }
}

TEST_F(ElicitUpload, ContextDoneBeforeTheFirstChunkSendsOnlyTheAbort) {
  m_con.registerDeferredLob(text("ABC"));
  auto [ctx, cancel] = plat::WithCancel(plat::Context());
  // The context is done before the upload starts, so the check must come ahead of the first chunk
  // as well. With no chunk sent there is no reply to keep, and the parcels stay empty.
  cancel();
  m_peer.reply(reply(7, {kFailure3110}));
  elicitResult out = uploadData(1, ctx);
  EXPECT_EQ(out.errCon.code(), 530);
  EXPECT_TRUE(out.parcels.empty());
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(abortMessage(0)));
}

TEST_F(ElicitUpload, LostConnectionDuringAnUploadIsTheTransportError) {
  m_con.registerDeferredLob(text("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  // The second chunk is still written, which makes two writes; reading its reply is what fails.
  // The acknowledgement already received is not handed back, unlike after a cancellation, and the
  // connection gives up its socket.
  m_peer.reply(reply(13, {kReceived}));  // then the peer is gone
  elicitResult out = uploadData(1);
  EXPECT_THAT(out.errCon.text(), HasSubstr("Lost connection to the Corvanta Database"));
  EXPECT_TRUE(out.parcels.empty());
  EXPECT_EQ(m_peer.aWrites.size(), 2u);
  EXPECT_FALSE(m_con.m_socket);
}

TEST_F(ElicitUpload, DebugAndTraceLines) {
  // 12 bytes give a chunk of 10 and a last one of 2, so the lines for eof=false and eof=true both
  // appear.
  m_con.registerDeferredLob(text("ABCDEFGHIJKL"));
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  testing::internal::CaptureStdout();
  elicitResult out = uploadData(1);
  // The capture is ended before the first assertion that can leave the test, so a failure does not
  // leave standard output redirected for the tests after it.
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_THAT(sOut, HasSubstr("> enter processElicitDataParcel " + m_rows.String()));
  EXPECT_THAT(sOut, HasSubstr("< leave processElicitDataParcel " + m_rows.String()));
  // uDeferredLobLen is the whole value and uBufferLen the chunk size, 110 - 100 = 10, not the
  // bytes left to send.
  EXPECT_THAT(sOut, HasSubstr("processElicitDataParcel: " + m_con.String() +
                              " PCLELICITDATA uStatementNumber=0 nDeferredLobToken=1 uDeferredLobLen=12, "
                              "uBufferLen=10"));
  EXPECT_THAT(sOut, HasSubstr("> enter sendElicitedChunk " + m_rows.String() + " len=10 eof=false"));
  EXPECT_THAT(sOut, HasSubstr("< leave sendElicitedChunk " + m_rows.String() + " len=2 eof=true"));
  EXPECT_THAT(sOut, HasSubstr("sendElicitedChunk: Parcel 1 of 1 PCLELICITDATARECEIVED 152"));
  EXPECT_THAT(sOut, HasSubstr("sendElicitedChunk: Parcel 3 of 3 PCLENDREQUEST 12"));
}

// --- Client files ----------------------------------------------------------

class ElicitFile : public ElicitUpload {
 protected:
  void SetUp() override {
    ElicitUpload::SetUp();
    // The process number keeps test processes running side by side out of each other's files.
    // Tests within one process share the name, but TearDown removes the directory before the next
    // one starts.
    m_dir = std::filesystem::temp_directory_path() / ("cvt_elicit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(m_dir);
    ElicitUpload::TearDown();
  }
  std::string writeFile(const std::string& sName, const std::string& sContent) {
    std::string sPath = (m_dir / sName).string();
    // The unnamed stream is destroyed, and so flushed and closed, at the end of this statement.
    // The content is on disk when the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }
  // The request text that names the file.
  void nameInSQL(const std::string& sPath) {
    // The path stands between exclamation marks and so forms one whole part of the literal, as
    // sqlTextNamesFile asks. A path that itself held an exclamation mark or a single quote would
    // not be found.
    m_rows.m_sNativeSQL = "CREATE FUNCTION f() EXTERNAL NAME 'CS!f!" + sPath + "!F!f'";
  }

  std::filesystem::path m_dir;
};

TEST_F(ElicitFile, FileIsSentInChunksWithoutTheValueLength) {
  // The same 25 bytes as in the deferred value test, so the layouts can be set side by side: the
  // first parcel here is 4 + 10 = 14 (0x0E) bytes instead of 22, as a file has no value length
  // ahead of its data.
  std::string sPath = writeFile("f.c", "ABCDEFGHIJKLMNOPQRSTUVWXY");
  nameInSQL(sPath);
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  elicitResult out = uploadFile(sPath);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_FALSE(out.errFile);
  EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{8, 11, 12}));
  ASSERT_EQ(m_peer.aWrites.size(), 3u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, cat({hexBytes("008C 000E"), text("ABCDEFGHIJ")}))));
  EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(elicitMessage(1, cat({hexBytes("008C 000E"), text("KLMNOPQRST")}))));
  EXPECT_EQ(hexOf(m_peer.aWrites[2]),
            hexOf(elicitMessage(2, cat({hexBytes("008C 0009"), text("UVWXY"), hexBytes("008D 0004")}))));
}

TEST_F(ElicitFile, EmptyFileIsOneEmptyLastChunk) {
  // Without data and without a value length, the data parcel shrinks to its bare 4-byte header,
  // directly followed by the end parcel. A file that cannot be sent is closed with these same
  // bytes, so here it is the unset errFile that tells the two apart.
  std::string sPath = writeFile("empty.c", "");
  nameInSQL(sPath);
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  elicitResult out = uploadFile(sPath);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_FALSE(out.errFile);
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 0004 008D 0004"))));
}

// A named pipe (even one without a writer), a directory or a device named
// by the request is not uploaded: the database's request ends with an
// empty last chunk and the file error says why, without waiting.
TEST_F(ElicitFile, OnlyARegularFileIsUploaded) {
  const std::string sFifo = (m_dir / "pipe").string();
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. An upload that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  const std::string sDir = (m_dir / "sub").string();
  std::filesystem::create_directories(sDir);
  // /dev/zero stands for a source without an end: it opens at once, but reading it to the end
  // would not finish.
  for (const std::string& sPath : {sFifo, sDir, std::string("/dev/zero")}) {
    SCOPED_TRACE(sPath);
    m_peer = scripted_peer::PeerScript();
    m_con.m_uCryptoNonce = 0;
    nameInSQL(sPath);
    m_peer.reply(reply(13, {kFailure3996, kEndRequest}));
    elicitResult out = uploadFile(sPath);
    // The session is still in step with the database, so errCon stays unset and the reason goes to
    // errFile.
    EXPECT_FALSE(out.errCon) << out.errCon.text();
    EXPECT_EQ(firstLine(out.errFile), driverMessage("File " + sPath + " was requested by the Corvanta Database but "
                                                    "is not a regular file, so it was not sent"));
    ASSERT_EQ(m_peer.aWrites.size(), 1u);
    EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 0004 008D 0004"))));
  }
}

TEST_F(ElicitFile, MissingFileIsAFileErrorAfterAnEmptyLastChunk) {
  std::string sPath = (m_dir / "missing.c").string();
  nameInSQL(sPath);
  // The database answers the empty last chunk with its own failure, which comes back in the
  // parcels next to errFile.
  m_peer.reply(reply(13, {kFailure3996, kEndRequest}));
  elicitResult out = uploadFile(sPath);
  EXPECT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_EQ(firstLine(out.errFile),
            driverMessage("File " + sPath + " was requested by the Corvanta Database and could not be opened"));
  EXPECT_THAT(out.errFile.text(), HasSubstr("Caused by open " + sPath + ": No such file or directory"));
  // The database's answer goes on to the bundle processing.
  EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{9, 12}));
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 0004 008D 0004"))));
}

TEST_F(ElicitFile, FileThatEndsEarlyIsAReadFailure) {
  // The file shrinks once its first chunk is on its way: the second read
  // meets its end before the size it had.
  std::string sPath = writeFile("f.c", "ABCDEFGHIJKLMNOPQRSTUVWXY");
  nameInSQL(sPath);
  m_peer.onWrite = [&](size_t n) {
    // 10 of the 25 bytes have been read by now. With the file cut to 12, the second read finds 2
    // bytes where 10 are due. Those 2 are not sent: the next message is the empty last chunk, and
    // the failure is reported in errFile.
    if (n == 1) std::filesystem::resize_file(sPath, 12);
  };
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kFailure3996, kEndRequest}));
  elicitResult out = uploadFile(sPath);
  EXPECT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_EQ(firstLine(out.errFile), driverMessage("Failure reading from resource " + sPath));
  EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{9, 12}));
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, cat({hexBytes("008C 000E"), text("ABCDEFGHIJ")}))));
  EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(elicitMessage(1, hexBytes("008C 0004 008D 0004"))));
}

TEST_F(ElicitFile, FileNotNamedByTheRequestIsRefused) {
  std::string sSecret = writeFile("secret.txt", "do not send");
  std::string sNamed = writeFile("f.c", "int f;");
  nameInSQL(sNamed);
  struct Case {
    std::string sAsked;
  } aCases[] = {{sSecret}, {"f.c"}, {""}, {sNamed.substr(0, sNamed.size() - 1)}};
  for (const Case& c : aCases) {
    m_peer = scripted_peer::PeerScript();
    // The database reports success here, yet errCon must still tell of the refusal. Unlike an
    // unknown token, this ends with an empty last chunk and not with an Abort.
    m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
    elicitResult out = uploadFile(c.sAsked);
    EXPECT_EQ(firstLine(out.errCon),
              driverMessage(plat::Sprintf("File %q was requested by the Corvanta Database but is not named in the "
                                          "SQL request text, so it was not sent",
                                          c.sAsked)));
    // The database's request for the file ends with an empty last chunk.
    ASSERT_EQ(m_peer.aWrites.size(), 1u) << c.sAsked;
    EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 0004 008D 0004")))) << c.sAsked;
    m_con.m_uCryptoNonce = 0;
  }
}

TEST_F(ElicitFile, TinyRequestLimitIsRefusedWithTheAbort) {
  std::string sPath = writeFile("f.c", "int f;");
  nameInSQL(sPath);
  // Only the request limit is changed. The limit for deferred values stays at 110, so the refusal
  // shows which of the two a file upload goes by.
  m_con.m_config.M_uMaxRequestSizeInBytes = 0;
  m_peer.reply(reply(7, {kFailure3110}));
  elicitResult out = uploadFile(sPath);
  EXPECT_THAT(firstLine(out.errCon), HasSubstr("MaxRequestSizeInBytes of 0 bytes leaves no room"));
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(abortMessage(0)));
  EXPECT_TRUE(m_rows.m_bAbortSent);
}

TEST_F(ElicitFile, RequestLimitsAtTheEdgeOfRoom) {
  std::string sPath = writeFile("f.c", "xy");
  nameInSQL(sPath);
  // 100 bytes leave no room: refused with the Abort, nothing of the file sent.
  m_con.m_config.M_uMaxRequestSizeInBytes = 100;
  m_peer.reply(reply(7, {kFailure3110}));
  elicitResult out = uploadFile(sPath);
  EXPECT_THAT(firstLine(out.errCon), HasSubstr("MaxRequestSizeInBytes of 100 bytes leaves no room"));
  ASSERT_EQ(m_peer.aWrites.size(), 1u);
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(abortMessage(0)));

  // 101 bytes: one byte a chunk, without the value length.
  m_peer = scripted_peer::PeerScript();
  // The Abort above used nonce 0, and the chunks below are compared as messages 0 and 1.
  m_con.m_uCryptoNonce = 0;
  m_con.m_config.M_uMaxRequestSizeInBytes = 101;
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kSuccess, kEndStatement, kEndRequest}));
  out = uploadFile(sPath);
  ASSERT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_FALSE(out.errFile);
  ASSERT_EQ(m_peer.aWrites.size(), 2u);
  // The parcel is 4 + 1 = 5 bytes long and holds 0x78, the letter x.
  EXPECT_EQ(hexOf(m_peer.aWrites[0]), hexOf(elicitMessage(0, hexBytes("008C 0005 78"))));
  EXPECT_EQ(hexOf(m_peer.aWrites[1]), hexOf(elicitMessage(1, hexBytes("008C 0005 79 008D 0004"))));
}

TEST_F(ElicitFile, FailureBeforeTheLastChunkEndsTheUpload) {
  std::string sPath = writeFile("f.c", "ABCDEFGHIJKLMNOPQRSTUVWXY");
  nameInSQL(sPath);
  // The first of three chunks is answered with a failure. For a file this is no session error: the
  // reply is handed back as it came, errCon stays unset and the two chunks left are not sent. A
  // deferred value in the same position ends with an error in errCon.
  m_peer.reply(reply(13, {kFailure3996, kEndRequest}));
  elicitResult out = uploadFile(sPath);
  EXPECT_FALSE(out.errCon) << out.errCon.text();
  EXPECT_EQ(flavors(out.parcels), (std::vector<uint16_t>{9, 12}));
  EXPECT_EQ(m_peer.aWrites.size(), 1u);
}

TEST_F(ElicitFile, CancelBetweenFileChunksSendsTheUploadAbort) {
  std::string sPath = writeFile("f.c", "ABCDEFGHIJKLMNOPQRSTUVWXY");
  nameInSQL(sPath);
  auto [ctx, cancel] = plat::WithCancel(plat::Context());
  // A structured binding is captured through an init-capture (clang 14).
  m_peer.onWrite = [&cancel = cancel](size_t n) {
    // Cancelling at the second write lets that chunk be acknowledged, so the Abort goes out in
    // place of the third chunk and carries nonce 2.
    if (n == 2) cancel();
  };
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(13, {kReceived}));
  m_peer.reply(reply(7, {kFailure3110}));
  elicitResult out = uploadFile(sPath, ctx);
  EXPECT_EQ(out.errCon.code(), 530);
  // A cancelled context is reported in errCon alone, since nothing was wrong with the file.
  EXPECT_FALSE(out.errFile);
  ASSERT_EQ(m_peer.aWrites.size(), 3u);
  EXPECT_EQ(hexOf(m_peer.aWrites[2]), hexOf(abortMessage(2)));
  EXPECT_TRUE(m_rows.m_bAbortSent);
}

}  // namespace
}  // namespace corvantasql
