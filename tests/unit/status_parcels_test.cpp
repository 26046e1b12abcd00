// The statement-outcome and session-fact parcels, as tables of hand-written
// byte vectors: what each decodes to, the warnings among errors, the
// judgement of a whole reply, and the malformed parcels that must be
// refused without reading past them.
#include "corvantasql/wire/status_parcels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/logon_facts.h"
#include "corvantasql/session/version.h"
#include "platform/format.h"
#include "value_test_util.h"
#include "wire_bytes.h"

using namespace corvantasql;
using plat::Bytes;
using plat::ByteView;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using wire_bytes::cat;
using wire_bytes::replyMessage;

namespace {

using testutil::firstLine;

// Gives each test a fresh connection with a fixed driver version and session number, so that error
// texts start with the predictable "[Version 9.9.9-test] [Session 31]".
class StatusParcels : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
    m_con.m_uSessionNumber = 31;
  }
  // The version is a process-wide value, so it is put back for any test that runs later in the
  // same process.
  void TearDown() override { G_sVersionNumber.set(m_sSavedVersion); }

  corvantaConnection m_con;
  std::string m_sSavedVersion;
};

// Warning extensions of a statement status: type 1, content length,
// code, component id, text length, text.
const Bytes kWarningOne = {0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x0D, 0x7A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03,
                           'o',  'n',  'e'};
// The content length 0x0B is 11: two bytes of code, two of component id, four of text length and
// three of text. With the six bytes of type and length in front, the whole extension takes 17
// bytes.
const Bytes kWarningTwo = {0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x0D, 0x7B, 0x00, 0x06, 0x00, 0x00, 0x00, 0x03,
                           't',  'w',  'o'};
// Carries the same code as the second warning, 3451, but a text length of zero, so its content is
// the 8 bytes of fields and the extension takes 14 bytes.
const Bytes kWarningEmpty = {0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x0D, 0x7B, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00};

// The 28-byte fixed part of a statement status: status, response mode 2,
// two unread bytes, statement 3, error code 0, activity type 2 (Insert),
// activity count 2^32, field count 4, four unread bytes.
Bytes statusFixed(uint8_t uStatus) {
  // The activity count fills eight bytes, 00 00 00 01 00 00 00 00. A decoder that kept only 32
  // bits would report 0 instead of 4294967296. The unread bytes are 0xFF so that reading them by
  // mistake would show up in a result.
  return {uStatus, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
          0x00,    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
}

// One parcel with its header and the outcome it must decode to. The expected members are, in
// order, statement number, activity type, activity count, warning code, raw warning text and
// formatted warning message.
struct OutcomeCase {
  const char* sName;
  Bytes abParcel;
  statementOutcome expected;
};

// Compares member by member with non-fatal checks, so one wrong parcel shows all its differences
// and the case name. Malformed parcels are compared with an empty outcome through the same
// function.
void expectOutcome(const statementOutcome& got, const statementOutcome& want, const char* sName) {
  EXPECT_EQ(got.m_uStatementNumber, want.m_uStatementNumber) << sName;
  EXPECT_EQ(got.m_uActivityType, want.m_uActivityType) << sName;
  EXPECT_EQ(got.m_uActivityCount, want.m_uActivityCount) << sName;
  EXPECT_EQ(got.m_uWarningCode, want.m_uWarningCode) << sName;
  EXPECT_EQ(got.m_sRawWarningMsg, want.m_sRawWarningMsg) << sName;
  EXPECT_EQ(got.m_sWarningMsg.view(), want.m_sWarningMsg.view()) << sName;
}

}  // namespace

// ---- Success

TEST_F(StatusParcels, Success) {
  // The short header is two bytes of flavor and two of length, and the length counts the header:
  // 0x12 is 18, which is 4 plus 14 bytes of fields. Three bytes of warning text make it 0x15, or
  // 21. The long form sets the top bit of the flavor and puts a four-byte length after two zero
  // bytes, so the same fields give 8 plus 14, or 0x16. A warning code without text leaves both
  // message members empty.
  const OutcomeCase aCases[] = {
      {"NoWarning",
       {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00},
       {1, 1, 5, 0, "", ""}},
      {"CodeWithoutText",
       {0x00, 0x08, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x8C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00},
       {2, 3, 0, 3212, "", ""}},
      {"WarningText",
       {0x00, 0x08, 0x00, 0x15, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x0C, 0x8C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03,
        'a', 'b', 'c'},
       {1, 2, 10, 3212, "abc", "[Corvanta Database] [Warning 3212] abc"}},
      {"LongFormHeader",
       {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02,
        0x00, 0x01, 0x00, 0x00},
       {1, 1, 5, 0, "", ""}},
      {"LargestNumbers",
       {0x00, 0x08, 0x00, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00},
       {65535, 65535, 4294967295u, 65535, "", ""}},
      // Bytes after the parcel's declared end belong to the next parcel.
      {"FollowedByAnotherParcel",
       {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x0C, 0x00, 0x04},
       {1, 1, 5, 0, "", ""}},
  };
  for (const OutcomeCase& c : aCases) {
    plat::Result<statementOutcome> r = processSuccessParcel(m_con, c.abParcel);
    // Stops at the first parcel that fails to decode, since its outcome would say nothing useful.
    ASSERT_FALSE(r.err) << c.sName << ": " << r.err.text();
    expectOutcome(r.value, c.expected, c.sName);
  }
}

// ---- StatementStatus

TEST_F(StatusParcels, StatementStatus) {
  // The declared lengths add up from 4 header bytes, 28 fixed bytes and the extensions: two
  // warnings of 17 bytes give 66, or 0x42. The code comes from the last warning and the raw text
  // from the last one that has text, while the formatted message joins the texts with newlines.
  // Extensions of another type are skipped, and a tail shorter than the six bytes of type and
  // length is ignored.
  const OutcomeCase aCases[] = {
      {"NoExtensions", cat({{0x00, 0xCD, 0x00, 0x20}, statusFixed(0)}), {3, 2, 4294967296u, 0, "", ""}},
      {"TwoWarnings",
       cat({{0x00, 0xCD, 0x00, 0x42}, statusFixed(0), kWarningOne, kWarningTwo}),
       {3, 2, 4294967296u, 3451, "two",
        "[Corvanta Database] [Warning 3450] one\n[Corvanta Database] [Warning 3451] two"}},
      {"LastWarningWithoutText",
       cat({{0x00, 0xCD, 0x00, 0x3F}, statusFixed(0), kWarningOne, kWarningEmpty}),
       {3, 2, 4294967296u, 3451, "one", "[Corvanta Database] [Warning 3450] one"}},
      {"OtherExtensionAndStrayBytes",
       cat({{0x00, 0xCD, 0x00, 0x3E}, statusFixed(0), {0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, kWarningOne,
            {0x00, 0x01, 0x00, 0x00, 0x00}}),
       {3, 2, 4294967296u, 3450, "one", "[Corvanta Database] [Warning 3450] one"}},
      {"OneStrayByte",
       cat({{0x00, 0xCD, 0x00, 0x21}, statusFixed(0), {0x00}}),
       {3, 2, 4294967296u, 0, "", ""}},
  };
  for (const OutcomeCase& c : aCases) {
    plat::Result<statementOutcome> r = processStatementStatusParcel(m_con, c.abParcel);
    ASSERT_FALSE(r.err) << c.sName << ": " << r.err.text();
    expectOutcome(r.value, c.expected, c.sName);
  }
}

TEST_F(StatusParcels, StatementStatusFailedGivesError549WithoutWarnings) {
  // The length 0x31 is 49: 4 header bytes, 28 fixed bytes and one warning of 17. The warning is
  // well formed, so its absence from the outcome is due to the status code 5 alone.
  const Bytes abParcel = cat({{0x00, 0xCD, 0x00, 0x31}, statusFixed(5), kWarningOne});
  plat::Result<statementOutcome> r = processStatementStatusParcel(m_con, abParcel);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(firstLine(r.err),
            "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] [Error 549] The Corvanta Database reported "
            "non-successful status code 5 for statement 3");
  // The fixed fields are still filled in beside the error, so a caller can tell which statement
  // failed.
  expectOutcome(r.value, {3, 2, 4294967296u, 0, "", ""}, "Failed");
}

// ---- Failure and Error

TEST_F(StatusParcels, ErrorParcelsThatAreWarnings) {
  // Passed to every call so that a real error can be chained to it. For the warning codes below no
  // error may come back, even though a cause was supplied.
  const plat::Error cause = plat::Error::New("the cause");
  struct Case {
    const char* sName;
    Bytes abParcel;
    warningOutcome expected;
  };
  // The error code decides, not the parcel flavor: 3514 arrives in an Error parcel (0x31) and 3747
  // in a Failure parcel (0x09), and both become warnings. The body holds a statement number, two
  // further bytes, the code and a message length, so 0x0F is 4 plus 8 plus the 3 bytes of "abc".
  // An empty message gives an empty formatted text, without the bracketed prefix.
  const Case aCases[] = {
      {"Error3514WithMessage",
       {0x00, 0x31, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x03, 'a', 'b', 'c'},
       {3514, "abc", "[Corvanta Database] [Warning 3514] abc"}},
      {"Failure3747Empty", {0x00, 0x09, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x0E, 0xA3, 0x00, 0x00}, {3747, "", ""}},
      {"LongForm3514",
       {0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x01, 'w'},
       {3514, "w", "[Corvanta Database] [Warning 3514] w"}},
  };
  for (const Case& c : aCases) {
    plat::Result<warningOutcome> r = processErrorParcel(m_con, cause, c.abParcel);
    ASSERT_FALSE(r.err) << c.sName << ": " << r.err.text();
    EXPECT_EQ(r.value.m_uWarningCode, c.expected.m_uWarningCode) << c.sName;
    EXPECT_EQ(r.value.m_sRawWarningMsg, c.expected.m_sRawWarningMsg) << c.sName;
    EXPECT_EQ(r.value.m_sWarningMsg.view(), c.expected.m_sWarningMsg.view()) << c.sName;
  }
}

TEST_F(StatusParcels, ErrorParcelIsTheChainedDatabaseError) {
  const plat::Error cause = plat::Error::New("the cause");
  // Code 0x0EDF is 3807, which is not treated as a warning, so the same layout now yields an
  // error.
  const Bytes abParcel = {0x00, 0x31, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x0E, 0xDF,
                          0x00, 0x04, 'g',  'o',  'n',  'e'};
  plat::Result<warningOutcome> r = processErrorParcel(m_con, cause, abParcel);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(firstLine(r.err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] gone");
  // The database error is the first line of the text, and the cause must remain findable behind it
  // in the chain.
  EXPECT_TRUE(r.err.is(cause));
  EXPECT_EQ(m_con.getErrorCode(r.err), 3807);
  // With an error returned, the warning outcome must stay empty, or a caller could report the same
  // event twice.
  EXPECT_EQ(r.value.m_uWarningCode, 0u);
  EXPECT_TRUE(r.value.m_sRawWarningMsg.empty());
  EXPECT_TRUE(r.value.m_sWarningMsg.empty());
}

TEST_F(StatusParcels, MalformedErrorParcelsKeepTheCause) {
  const plat::Error cause = plat::Error::New("the cause");
  // Code 3514 would be a warning in a complete parcel. In the first entry the message claims 3
  // bytes but the declared length of 14 leaves room for 2, so the parcel is refused instead of
  // being downgraded to a warning.
  const Bytes aParcels[] = {
      {0x00, 0x31, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x03, 'a', 'b'},  // 3514, message cut
      {0x00, 0x31, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x0D},                              // code cut
      {0x00, 0x31, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x00},            // past the bytes
      {0x00, 0x31},                                                                        // no length
  };
  for (const Bytes& ab : aParcels) {
    plat::Result<warningOutcome> r = processErrorParcel(m_con, cause, ab);
    ASSERT_TRUE(r.err);
    EXPECT_NE(firstLine(r.err).find("[Corvanta SQL Driver] Malformed "), std::string::npos) << r.err.text();
    // A decoding failure must not hide what went wrong before it, so the original cause stays in
    // the chain here as well.
    EXPECT_TRUE(r.err.is(cause)) << r.err.text();
    EXPECT_EQ(r.value.m_uWarningCode, 0u);
  }
}

TEST_F(StatusParcels, RetrieveErrorParcelDetails) {
  // A statement-error parcel of a batch, a Failure and an Error.
  struct Case {
    Bytes abParcel;
    uint16_t uCode;
    const char* sMessage;
    uint16_t uStatement;
  };
  // The three flavors share one body layout. The bytes 0x12 0x34 after the first statement number
  // do not affect the result, and the statement number is read as unsigned, so 0xFF 0xFF gives
  // 65535. No code is judged here: 3514 comes back as plain details.
  const Case aCases[] = {
      {{0x00, 0xC0, 0x00, 0x0F, 0x00, 0x07, 0x12, 0x34, 0x0E, 0xDF, 0x00, 0x03, 'x', 'y', 'z'}, 3807, "xyz", 7},
      {{0x00, 0x09, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x0B, 0xD6, 0x00, 0x00}, 3030, "", 2},
      {{0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0xFF, 0xFF, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x01, '!'},
       3514, "!", 65535},
  };
  for (const Case& c : aCases) {
    plat::Result<errorParcelDetails> r = retrieveErrorParcelDetails(m_con, c.abParcel);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.m_uErrorCode, c.uCode);
    EXPECT_EQ(r.value.m_sErrorMsg, c.sMessage);
    EXPECT_EQ(r.value.m_uStatementNumber, c.uStatement);
  }
}

// ---- malformed outcome parcels

TEST_F(StatusParcels, MalformedOutcomeParcels) {
  struct Case {
    const char* sName;
    Bytes abParcel;
    // Part of the first line of the error text, so a case can name just the piece that tells its
    // failure apart from the others.
    const char* sWhy;
  };
  // Each length is chosen to fail one check. 0x11 declares 17 bytes, leaving a body of 13 where 14
  // are needed; 0x20 declares 32 where 18 arrived; and a length of 3 cannot even cover the 4-byte
  // header.
  const Case aSuccess[] = {
      {"ShortBody", {0x00, 0x08, 0x00, 0x11, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 1, 0},
       "Malformed PCLSUCCESS parcel: its body of 13 bytes is shorter than its 14 bytes of fields"},
      {"TextPastEnd", {0x00, 0x08, 0x00, 0x12, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 1, 0, 1},
       "its warning text of 1 bytes runs past the parcel's end (0 bytes left)"},
      // The text's bytes are there, but past the parcel's declared end.
      {"TextPastDeclaredEnd", {0x00, 0x08, 0x00, 0x12, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 1, 0, 3, 'a', 'b', 'c'},
       "its warning text of 3 bytes runs past the parcel's end"},
      {"PastTheBytes", {0x00, 0x08, 0x00, 0x20, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 1, 0, 0},
       "its length 32 runs past the 18 bytes received"},
      {"HeaderCut", {0x00, 0x08, 0x00}, "Malformed parcel: its header cannot be read"},
      {"LengthBelowHeader", {0x00, 0x08, 0x00, 0x03}, "Malformed parcel: its header cannot be read"},
  };
  for (const Case& c : aSuccess) {
    plat::Result<statementOutcome> r = processSuccessParcel(m_con, c.abParcel);
    ASSERT_TRUE(r.err) << c.sName;
    EXPECT_NE(firstLine(r.err).find(c.sWhy), std::string::npos) << c.sName << ": " << r.err.text();
    // A refused parcel must leave the outcome at its defaults, with no fields half filled in.
    expectOutcome(r.value, {}, c.sName);
  }

  // One byte short of the fixed part. With the header that makes 31 bytes, 0x1F, so the parcel
  // length itself is consistent and the body check has to catch it.
  Bytes abFixed27 = statusFixed(0);
  abFixed27.pop_back();
  // The extension length 4294967295 tests the bounds arithmetic: added to the 6 header bytes in 32
  // bits it would wrap to 5 and seem to fit. In the third kind of damage the warning declares 9
  // bytes, 8 of them fields, so 1 is left for a text of 5, although 6 more bytes do follow in the
  // body.
  const Case aStatus[] = {
      {"FixedPartCut", cat({{0x00, 0xCD, 0x00, 0x1F}, abFixed27}),
       "Malformed PCLSTMTSTATUS parcel: its body of 27 bytes is shorter than its fixed part of 28 bytes"},
      {"ExtensionPastBody",
       cat({{0x00, 0xCD, 0x00, 0x28}, statusFixed(0), {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}}),
       "extension 2 of 4294967295 bytes runs past the parcel's end (2 bytes left)"},
      // The warning's text length runs past its extension, not past the body.
      {"WarningTextPastExtension",
       cat({{0x00, 0xCD, 0x00, 0x34}, statusFixed(0),
            {0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x0D, 0x7A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd',
             'e', 'f'}}),
       "a warning extension of 9 bytes is too short for its code and a text of 5 bytes"},
      {"WarningCut",
       cat({{0x00, 0xCD, 0x00, 0x28}, statusFixed(0), {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x0D, 0x7A}}),
       "a warning extension of 2 bytes is too short"},
  };
  for (const Case& c : aStatus) {
    plat::Result<statementOutcome> r = processStatementStatusParcel(m_con, c.abParcel);
    ASSERT_TRUE(r.err) << c.sName;
    EXPECT_NE(firstLine(r.err).find(c.sWhy), std::string::npos) << c.sName << ": " << r.err.text();
    expectOutcome(r.value, {}, c.sName);
  }

  // The first body has 7 of its 8 bytes of fields. The second claims a message of 2 bytes with 1
  // left. The expected texts also show that the parcel's name follows its flavor, 0x09 or 0xC0.
  const Case aDetails[] = {
      {"Short", {0x00, 0x09, 0x00, 0x0B, 0, 1, 0, 0, 0x0B, 0xD6, 0},
       "Malformed PCLFAILURE parcel: its body of 7 bytes is shorter than its 8 bytes of fields"},
      {"MessagePastEnd", {0x00, 0xC0, 0x00, 0x0D, 0, 1, 0, 0, 0x0B, 0xD6, 0, 2, 'a'},
       "Malformed PCLSTMTERROR parcel: error 3030 has a message of 2 bytes"},
  };
  for (const Case& c : aDetails) {
    plat::Result<errorParcelDetails> r = retrieveErrorParcelDetails(m_con, c.abParcel);
    ASSERT_TRUE(r.err) << c.sName;
    EXPECT_NE(firstLine(r.err).find(c.sWhy), std::string::npos) << c.sName << ": " << r.err.text();
  }
}

// ---- a whole reply judged by its first parcel

TEST_F(StatusParcels, ProcessMessageSuccessOrError) {
  const Bytes abSuccess = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,
                           0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};
  const Bytes abFailure = {0x00, 0x09, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xD6,
                           0x00, 0x04, 'o',  'o',  'p',  's'};
  // Flavor 10 reports neither success nor failure, so the verdict on it depends on whether a
  // result is required.
  const Bytes abRecord = {0x00, 0x0A, 0x00, 0x06, 0x01, 0x02};
  const Bytes abFailed = cat({{0x00, 0xCD, 0x00, 0x20}, statusFixed(9)});
  // An Error parcel with a long header: its length 0x10 is 16, made of 8 header bytes and 8 bytes
  // of fields with an empty message.
  const Bytes abLongFailure = {0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
                               0x00, 0x01, 0x00, 0x00, 0x0B, 0xD6, 0x00, 0x00};
  struct Case {
    const char* sName;
    Bytes abMessage;
    // Whether a reply that starts with no outcome parcel, or has no parcel at all, counts as an
    // error.
    bool bResultRequired;
    const char* sError;  // start of the message after the version and session; empty for none
  };
  // Only the first parcel is judged, so a Failure behind a Success or a record goes unreported.
  // Failed and malformed outcome parcels are errors whether or not a result is required; the flag
  // matters for other flavors and for a reply without parcels. The first argument of replyMessage
  // selects the message kind named in the error text: 6 is Continue Response and 8 is Logoff
  // Response.
  const Case aCases[] = {
      {"Success", replyMessage(6, {abSuccess}), true, ""},
      {"SuccessThenFailureIsSuccess", replyMessage(6, {abSuccess, abFailure}), true, ""},
      {"Failure", replyMessage(6, {abFailure}), false, "[Corvanta Database] [Error 3030] oops"},
      {"LongFormError", replyMessage(6, {abLongFailure}), false, "[Corvanta Database] [Error 3030] "},
      {"FailedStatusRequired", replyMessage(6, {abFailed}), true,
       "[Corvanta SQL Driver] [Error 549] The Corvanta Database reported non-successful status code 9 for "
       "statement 3"},
      {"FailedStatusNotRequired", replyMessage(6, {abFailed}), false, "[Corvanta SQL Driver] [Error 549] "},
      {"GoodStatus", replyMessage(6, {cat({{0x00, 0xCD, 0x00, 0x20}, statusFixed(0)})}), true, ""},
      {"RecordRequired", replyMessage(6, {abRecord, abFailure}), true,
       "[Corvanta SQL Driver] Continue Response message contains unexpected parcel PCLRECORD 10"},
      {"RecordNotRequired", replyMessage(6, {abRecord, abFailure}), false, ""},
      {"UnnamedFlavorRequired", replyMessage(6, {{0x00, 0x5C, 0x00, 0x04}}), true,
       "[Corvanta SQL Driver] Continue Response message contains unexpected parcel unknown 92"},
      {"NoParcelRequired", replyMessage(8, {}), true, "[Corvanta SQL Driver] Logoff Response message contains no parcel"},
      {"NoParcelNotRequired", replyMessage(7, {}), false, ""},
      {"CutParcelHeader", replyMessage(6, {{0x00, 0x08, 0x00}}), false,
       "[Corvanta SQL Driver] Malformed Continue Response message: its first parcel cannot be read"},
      {"MalformedSuccess", replyMessage(6, {{0x00, 0x08, 0x00, 0x06, 0x00, 0x01}}), false,
       "[Corvanta SQL Driver] Malformed PCLSUCCESS parcel"},
      {"NoHeader", Bytes(40, 0), false, "[Corvanta SQL Driver] Malformed message: 40 bytes are too few"},
  };
  const std::string sPrefix = "[Version 9.9.9-test] [Session 31] ";
  for (const Case& c : aCases) {
    plat::Error err = processMessageSuccessOrError(m_con, c.abMessage, c.bResultRequired);
    if (std::string_view(c.sError).empty()) {
      EXPECT_FALSE(err) << c.sName << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.sName;
      // Compares only the beginning, so entries can leave out the rest of a long message.
      EXPECT_TRUE(firstLine(err).starts_with(sPrefix + c.sError)) << c.sName << ": " << err.text();
    }
  }
}

// ---- session facts

TEST_F(StatusParcels, LogonSequenceNumber) {
  // Starts from a value that differs from the parcel's, so the check proves that it was stored.
  m_con.m_uLogonSequenceNumber = 5;
  EXPECT_FALSE(processLSNParcel(m_con, Bytes{0x00, 0x59, 0x00, 0x08, 0x00, 0x00, 0x12, 0x34}));
  EXPECT_EQ(m_con.m_uLogonSequenceNumber, 0x1234u);
  // Long header, 8 plus 4 bytes. The top bit is set, so a signed reading of the number would turn
  // negative.
  EXPECT_FALSE(processLSNParcel(m_con, Bytes{0x80, 0x59, 0, 0, 0, 0, 0, 0x0C, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(m_con.m_uLogonSequenceNumber, 0xFFFFFFFEu);

  // Put back to a known value, so the checks below can show that a refused parcel stores nothing.
  m_con.m_uLogonSequenceNumber = 5;
  plat::Error err = processLSNParcel(m_con, Bytes{0x00, 0x59, 0x00, 0x07, 0x00, 0x00, 0x12});
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("Malformed PCLLSN parcel: its body of 3 bytes is too short"), std::string::npos)
      << err.text();
  EXPECT_EQ(m_con.m_uLogonSequenceNumber, 5u);
  // Declares 8 bytes where 7 arrived, unlike the parcel above, whose length agrees with its bytes
  // but leaves a body that is too short.
  EXPECT_TRUE(processLSNParcel(m_con, Bytes{0x00, 0x59, 0x00, 0x08, 0x00, 0x00, 0x12}));  // past the bytes
  EXPECT_EQ(m_con.m_uLogonSequenceNumber, 5u);
}

TEST_F(StatusParcels, SecurityPolicy) {
  // The body is one byte for security required, one for confidentiality required, two unread bytes
  // and a four-byte level. The unread pair is 0xFF here so that it would spoil a level read from
  // the wrong offset.
  EXPECT_FALSE(processSecurityPolicyParcel(
      m_con, Bytes{0x00, 0xCE, 0x00, 0x0C, 0x01, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(m_con.m_uSecurityRequired, 1u);
  EXPECT_EQ(m_con.m_uConfidentialityRequired, 1u);
  EXPECT_EQ(m_con.m_uSecurityLevel, 2u);

  // Longer by one byte than the fields need, and the extra 0xEE is ignored. The values differ from
  // those of the first parcel, so leftovers cannot pass for a new reading.
  EXPECT_FALSE(processSecurityPolicyParcel(
      m_con, Bytes{0x00, 0xCE, 0x00, 0x0D, 0x00, 0x07, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0xEE}));
  EXPECT_EQ(m_con.m_uSecurityRequired, 0u);
  EXPECT_EQ(m_con.m_uConfidentialityRequired, 7u);
  EXPECT_EQ(m_con.m_uSecurityLevel, 0x80000001u);

  plat::Error err = processSecurityPolicyParcel(
      m_con, Bytes{0x00, 0xCE, 0x00, 0x0B, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("Malformed PCLSECURITYPOLICY parcel"), std::string::npos) << err.text();
  // The refused parcel carries 1 and 1 in its first two bytes, so the old 0 and 7 show that no
  // field is stored before the length is checked.
  EXPECT_EQ(m_con.m_uSecurityRequired, 0u);
  EXPECT_EQ(m_con.m_uConfidentialityRequired, 7u);
  EXPECT_EQ(m_con.m_uSecurityLevel, 0x80000001u);
}

TEST_F(StatusParcels, AssignResponse) {
  // Builds an Assign response with a short header. The length goes into a single byte, so the body
  // may have at most 251 bytes.
  auto assignResp = [](size_t nBody, uint8_t uHigh, uint8_t uLow) {
    Bytes ab = {0x00, 0x65, 0x00, uint8_t(4 + nBody)};
    // The filler is nonzero, so a host id read from the wrong offset comes out as 0xA5A5 or a
    // mixture instead of a plausible zero.
    ab.resize(4 + nBody, 0xA5);
    // The host id sits at body offsets 92 and 93, which makes 94 the shortest body that holds it.
    // Shorter bodies are left without one on purpose.
    if (nBody >= 94) {
      ab[4 + 92] = uHigh;
      ab[4 + 93] = uLow;
    }
    return ab;
  };
  m_con.m_uHostID = 9;
  EXPECT_FALSE(parseAssignResponse(m_con, replyMessage(1, {assignResp(94, 0x01, 0x02)}, 0xABC)));
  // The session number comes from the message header, given as the third argument of replyMessage,
  // while the host id comes from the parcel.
  EXPECT_EQ(m_con.m_uSessionNumber, 0xABCu);
  EXPECT_EQ(m_con.m_uHostID, 0x0102u);

  // A longer body and a parcel after it.
  EXPECT_FALSE(parseAssignResponse(m_con, replyMessage(1, {assignResp(120, 0x00, 0x07), {0x00, 0x86, 0x00, 0x04}}, 5)));
  EXPECT_EQ(m_con.m_uSessionNumber, 5u);
  EXPECT_EQ(m_con.m_uHostID, 7u);

  // A Failure first: the session number still comes from the header.
  const Bytes abFailure = {0x00, 0x09, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xD6, 0x00, 0x00};
  EXPECT_FALSE(parseAssignResponse(m_con, replyMessage(1, {abFailure}, 0x01020304)));
  EXPECT_EQ(m_con.m_uSessionNumber, 0x01020304u);
  // Without an Assign response in front, the host id keeps the 7 from the previous reply.
  EXPECT_EQ(m_con.m_uHostID, 7u);

  // No parcel at all.
  EXPECT_FALSE(parseAssignResponse(m_con, replyMessage(1, {}, 6)));
  EXPECT_EQ(m_con.m_uSessionNumber, 6u);
  EXPECT_EQ(m_con.m_uHostID, 7u);

  // A body of 93 bytes cannot hold the host id.
  plat::Error err = parseAssignResponse(m_con, replyMessage(1, {assignResp(93, 0, 0)}, 8));
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("Malformed PCLASSIGNRSP parcel: its body of 93 bytes is too short for the host id"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(m_con.m_uHostID, 7u);

  // An Assign response that declares more than the message holds.
  Bytes abCut = assignResp(94, 1, 1);
  // Shortens the bytes but not the declared length, which still says 98.
  abCut.resize(60);
  EXPECT_TRUE(parseAssignResponse(m_con, replyMessage(1, {abCut}, 8)));
  EXPECT_EQ(m_con.m_uHostID, 7u);

  // Too short for a message header: nothing changes.
  m_con.m_uSessionNumber = 31;
  EXPECT_TRUE(parseAssignResponse(m_con, Bytes(30, 1)));
  EXPECT_EQ(m_con.m_uSessionNumber, 31u);
}

// ---- log lines

TEST_F(StatusParcels, LogLines) {
  // Both log bits are on, because the list below expects enter and leave lines as well as detail
  // lines.
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
  // Taken once before the calls and expected in lines from all of them. The Assign response
  // further down therefore carries session 31, the number that the connection already has.
  const std::string sCon = m_con.String();
  CaptureStdout();
  processSuccessParcel(m_con, Bytes{0x00, 0x08, 0x00, 0x15, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x0C, 0x8C, 0x00,
                                    0x02, 0x00, 0x02, 0x00, 0x03, 'a', 'b', 'c'});
  processStatementStatusParcel(m_con, cat({{0x00, 0xCD, 0x00, 0x31}, statusFixed(0), kWarningOne}));
  processErrorParcel(m_con, plat::Error(),
                     Bytes{0x00, 0x31, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x03, 'a', 'b', 'c'});
  processMessageSuccessOrError(m_con, replyMessage(7, {{0x00, 0x0A, 0x00, 0x04}}), false);
  processLSNParcel(m_con, Bytes{0x00, 0x59, 0x00, 0x08, 0x00, 0x00, 0x12, 0x34});
  processSecurityPolicyParcel(m_con, Bytes{0x00, 0xCE, 0x00, 0x0C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
  parseAssignResponse(m_con, replyMessage(1, {}, 31));
  const std::string sOut = GetCapturedStdout();
  // Each text is searched for on its own, so other output may stand between the lines and their
  // order is not checked. 4660 is the decimal form of the bytes 0x12 0x34 in the sequence number
  // parcel.
  for (const std::string& sLine : std::vector<std::string>{
           "processSuccessParcel: " + sCon +
               " PCLSUCCESS uStatementNumber=1 uActivityCount=10 uWarningCode=3212 uFieldCount=2 uActivityType=2 "
               "sWarningMsg=[Corvanta Database] [Warning 3212] abc\n",
           "processStatementStatusParcel: warning code=3450 ComponentID=5 warning msg=one\n",
           "processStatementStatusParcel: " + sCon +
               " PCLSTMTSTATUS uStatementNumber=3 uActivityCount=4294967296 uLastWarningCode=3450 uFieldCount=4 "
               "uActivityType=2 sWarningMsg=[Corvanta Database] [Warning 3450] one, byResponseMode=2, uErrorCode=0\n",
           "> enter processErrorParcel " + sCon + "\n",
           "processErrorParcel " + sCon + " errorIsReallyWarning 3514 abc\n",
           "< leave processErrorParcel " + sCon + "\n",
           "> enter processMessageSuccessOrError " + sCon + " Abort Response\n",
           "< leave processMessageSuccessOrError " + sCon + " Abort Response\n",
           "processLSNParcel: " + sCon + " PCLLSN m_uLogonSequenceNumber=4660\n",
           "processSecurityPolicyParcel: " + sCon +
               " PCLSECURITYPOLICY con.m_uSecurityRequired=1 con.m_uConfidentialityRequired=0 "
               "con.m_uSecurityLevel=2\n",
           "> enter parseAssignResponse " + sCon + "\n",
           "Session Number = 31\n",
           "< leave parseAssignResponse " + sCon + "\n",
       }) {
    EXPECT_NE(sOut.find(sLine), std::string::npos) << sLine << "\n--- in ---\n" << sOut;
  }
}

TEST_F(StatusParcels, FailedStatusWritesNoSummaryLine) {
  m_con.m_params.M_uLog = LOG_DEBUG;
  CaptureStdout();
  // The same parcel as in the successful log case except for status code 1, so a missing line can
  // only come from that code.
  processStatementStatusParcel(m_con, cat({{0x00, 0xCD, 0x00, 0x31}, statusFixed(1), kWarningOne}));
  const std::string sOut = GetCapturedStdout();
  // The detail line for a single warning starts with the same words, so this also shows that the
  // warning extension was not logged.
  EXPECT_EQ(sOut.find("processStatementStatusParcel: "), std::string::npos) << sOut;
  // The failure still leaves a trace in the log, through the error itself.
  EXPECT_NE(sOut.find("[Error 549]"), std::string::npos) << sOut;
}
