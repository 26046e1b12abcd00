// The connection's text form, its error makers and their log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "error_text.h"
#include "platform/bytes.h"
#include "platform/context.h"

namespace {

using corvantasql::corvantaConnection;
using corvantasql::Error;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_errors::ErrorText;
using testing_errors::splitErrorText;

// Pins the version text and the session number so that the tests can spell out whole message
// prefixes such as "[Version 9.8.7-test] [Session 4321]" as literals. The version is a
// process-wide value, so it has to be put back after each test; the connection belongs to the
// fixture object, and gtest builds a new one for each test.
class ConnectionErrors : public testing::Test {
 protected:
  // The old version is read before the new one is set; in the other order TearDown would restore
  // the test value and leak it into later tests in the same process.
  void SetUp() override {
    m_sSavedVersion = corvantasql::G_sVersionNumber.get();
    corvantasql::G_sVersionNumber.set("9.8.7-test");
    m_con.m_uSessionNumber = 4321;
  }
  void TearDown() override { corvantasql::G_sVersionNumber.set(m_sSavedVersion); }

  // Must take the address of m_con itself, since the connection's text form prints where the
  // object lives. A 64-bit pointer in the usual 0x form needs at most 18 characters and a
  // terminator, so 32 bytes leave room.
  std::string address() const {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%p", static_cast<const void*>(&m_con));
    return sz;
  }

  corvantaConnection m_con;
  std::string m_sSavedVersion;
};

// gtest turns TEST_F(Suite, Name) into a class Suite_Name_Test whose body is TestBody, so
// comparing only the suffix avoids spelling out the namespace, suite and test name. The line
// number is compared exactly, which ties the frame to one call.
bool isTestBody(const testing_errors::FrameLine& f, int nLine) {
  return f.sFunction.ends_with("_Test::TestBody") && f.sFile == "connection_errors_test.cpp" && f.nLine == nLine;
}

// getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two entries
// and an empty string gives none. Callers can therefore compare the size with the number of log
// lines they expect.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> a;
  std::istringstream in(s);
  for (std::string sLine; std::getline(in, sLine);) a.push_back(sLine);
  return a;
}

TEST_F(ConnectionErrors, TextForm) {
  EXPECT_EQ(m_con.String(), "9.8.7-test con=" + address() + " sess=4321");
  // The connection is passed as an object, not as text, so this checks that the formatter's %v
  // arrives at the same form as String().
  EXPECT_EQ(plat::Sprintf("<%v>", m_con), "<9.8.7-test con=" + address() + " sess=4321>");
  corvantaConnection fresh;
  // Only the ending is compared because a second connection has its own address; a connection
  // whose session number was never set shows 0.
  EXPECT_TRUE(fresh.String().ends_with(" sess=0"));
}

TEST_F(ConnectionErrors, DriverErrorWithItsStack) {
  // The call under test must stay on the line directly below this one. The last frame checked is
  // matched against this number, so a line added between them, even a comment, makes the test
  // fail.
  const int nLine = __LINE__ + 1;
  Error err = m_con.makeDriverError(Error(), "bad %v here", 3);
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "[Version 9.8.7-test] [Session 4321] [Corvanta SQL Driver] bad 3 here");
  EXPECT_TRUE(t.bWellFormed);
  EXPECT_EQ(t.sRest, "");
  // ASSERT rather than EXPECT, because the checks below index frames 0 to 3 and would read past
  // the end of a shorter list.
  ASSERT_GE(t.aFrames.size(), 4u) << err.text();
  // formatError, the maker (its body, then its formatting template), then
  // the code that raised the error.
  EXPECT_EQ(t.aFrames[0].sFunction, "corvantasql::formatErrorMessage");
  EXPECT_EQ(t.aFrames[1].sFunction, "corvantasql::corvantaConnection::makeDriverErrorMessage");
  EXPECT_EQ(t.aFrames[1].sFile, "connection.cpp");
  // The template argument comes from the value formatted into the message: the literal 3 is an
  // int, so changing that argument's type changes the expected function name.
  EXPECT_EQ(t.aFrames[2].sFunction, "corvantasql::corvantaConnection::makeDriverError<int>");
  EXPECT_TRUE(isTestBody(t.aFrames[3], nLine)) << err.text();
  // An error made without a code reports 0, which callers can tell apart from a coded one.
  EXPECT_EQ(m_con.getErrorCode(err), 0);
}

TEST_F(ConnectionErrors, CodedDriverErrorWithCause) {
  Error cause = Error::New("underlying failure");
  Error err = m_con.makeDriverErrorCode(cause, 529, "request %q failed", "SEL 1");
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "[Version 9.8.7-test] [Session 4321] [Corvanta SQL Driver] [Error 529] request \"SEL 1\" failed");
  EXPECT_FALSE(t.aFrames.empty());
  // sRest holds what follows the stack lines, so the cause comes after the outer error's own
  // frames. The newline in front of "Caused by" belongs to the expected text.
  EXPECT_EQ(t.sRest, "\nCaused by underlying failure");
  // Checks that the cause stays linked as an error object and is not merely copied into the text.
  EXPECT_TRUE(err.is(cause));
  EXPECT_EQ(m_con.getErrorCode(err), 529);
}

// The lookup stops at the outermost code: with 531 wrapped around 530 the result is 531. Making
// the outer error leaves the inner one unchanged, so asking it directly still gives 530.
TEST_F(ConnectionErrors, OuterCodeWinsOverCausesCode) {
  Error inner = m_con.makeDriverErrorCode(Error(), 530, "inner");
  Error outer = m_con.makeDriverErrorCode(inner, 531, "outer");
  EXPECT_EQ(m_con.getErrorCode(outer), 531);
  EXPECT_EQ(m_con.getErrorCode(inner), 530);
}

TEST_F(ConnectionErrors, ChainErrorsJoinsWithABareNewline) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  // Unlike a cause, the second error is joined without a "Caused by" label.
  EXPECT_EQ(m_con.chainErrors(a, b).text(), "a\nb");
  // With nothing in the first place, the second error comes back as the same object, not wrapped;
  // with both empty the result is empty too, so it still tests as "no error".
  EXPECT_TRUE(m_con.chainErrors(Error(), b).sameAs(b));
  EXPECT_FALSE(m_con.chainErrors(Error(), Error()));
}

TEST_F(ConnectionErrors, SecurityErrorTable) {
  // Majors 1200, 1201, 1206, 1215 and 1216 get an "[Error n]" tag and a description; the other
  // rows get only the function and the two status values. Row 1202 lies between described codes,
  // which shows that the choice is made per code and not by range. Both values are printed in
  // decimal and in hex, for example 1206 as 0x4B6, and the 0xFFFFFFFF row must give 4294967295, so
  // neither may pass through a signed 32-bit type.
  struct {
    uint32_t uMaj;
    uint32_t uMin;
    const char* pszLogMech;
    const char* pszFunction;
    const char* pszExpected;
  } aCases[] = {
      {1200, 0, "QX2", "kovasso_gss_init",
       "[Error 1200] Memory allocation failure from kovasso_gss_init maj_stat=1200 (0x4B0) min_stat=0 (0x0)"},
      {1201, 7, "QX2", "kovasso_gss_wrap",
       "[Error 1201] Invalid parameter value from kovasso_gss_wrap maj_stat=1201 (0x4B1) min_stat=7 (0x7)"},
      {1206, 3735928559u, "LDAP", "gss_init",
       "[Error 1206] Gateway does not support logon mechanism LDAP from gss_init maj_stat=1206 (0x4B6) "
       "min_stat=3735928559 (0xDEADBEEF)"},
      {1215, 1, "krb5", "gss_init",
       "[Error 1215] Invalid logon mechanism krb5 from gss_init maj_stat=1215 (0x4BF) min_stat=1 (0x1)"},
      {1216, 2, "JWT", "kovasso_gss_unwrap",
       "[Error 1216] Character set not supported by logon mechanism JWT from kovasso_gss_unwrap maj_stat=1216 "
       "(0x4C0) min_stat=2 (0x2)"},
      {0xd0000, 0xe1030190u, "QXNEGO", "gss_init_sec_context",
       "Error from gss_init_sec_context maj_stat=851968 (0xD0000) min_stat=3775070608 (0xE1030190)"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, "QX2", "gss_unwrap",
       "Error from gss_unwrap maj_stat=4294967295 (0xFFFFFFFF) min_stat=4294967295 (0xFFFFFFFF)"},
      {1202, 0, "QX2", "gss_init", "Error from gss_init maj_stat=1202 (0x4B2) min_stat=0 (0x0)"},
  };
  for (const auto& c : aCases) {
    // The logon mechanism is not an argument of the maker; it is read from the connection's
    // parameters, so it has to be set before the call. Among these rows it appears in the text
    // only for 1206, 1215 and 1216.
    m_con.m_params.M_sLogMech = c.pszLogMech;
    Error err = m_con.makeSecurityError(c.pszFunction, c.uMaj, c.uMin);
    ErrorText t = splitErrorText(err.text());
    EXPECT_EQ(t.sMessage, std::string("[Version 9.8.7-test] [Session 4321] [Corvanta Security] ") + c.pszExpected);
    EXPECT_FALSE(t.aFrames.empty());
    EXPECT_EQ(t.sRest, "");  // never a cause
  }
  m_con.m_params.M_sLogMech = "LDAP";
  EXPECT_EQ(m_con.getErrorCode(m_con.makeSecurityError("gss_init", 1206, 0)), 1206);
  // A major status without an "[Error n]" tag leaves the error without a code as well, so the
  // lookup gives 0 and not 851968.
  EXPECT_EQ(m_con.getErrorCode(m_con.makeSecurityError("gss_init", 0xd0000, 0)), 0);
}

// Error (49) and Failure (9) parcels written by hand: header, then a body
// of statement number (2), info (2), code (2), message length (2), message.
TEST_F(ConnectionErrors, DatabaseErrorFromShortFormParcel) {
  // Numbers are big-endian. The declared length 0x18 covers the whole parcel: 4 bytes of header, 8
  // of fixed body fields and 12 of message make 24. The code 0x0e7a is 3706.
  const plat::Bytes ab = {0x00, 0x31, 0x00, 0x18,                                       // PCLERROR, 24 bytes
                          0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x0c,               // code 3706, 12 bytes
                          'S',  'y',  'n',  't',  'a',  'x',  ' ',  'e',  'r', 'r', 'o', 'r'};
  Error err = m_con.makeDatabaseError(ab);
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "[Version 9.8.7-test] [Session 4321] [Corvanta Database] [Error 3706] Syntax error");
  // at() throws if the stack is missing, which fails the test instead of reading outside the list.
  EXPECT_EQ(t.aFrames.at(0).sFunction, "corvantasql::formatErrorMessage");
  // The test calls makeDatabaseError, yet the frame names makeChainedDatabaseError: the former
  // passes the work on, with no cause, and the error is made in the latter.
  EXPECT_EQ(t.aFrames.at(1).sFunction, "corvantasql::corvantaConnection::makeChainedDatabaseError");
  EXPECT_EQ(t.sRest, "");
  EXPECT_EQ(m_con.getErrorCode(err), 3706);
}

TEST_F(ConnectionErrors, DatabaseErrorFromLongFormParcelWithCause) {
  // The high bit of the first byte selects the 8-byte header and is not part of the parcel number,
  // so 0x8009 is still parcel 9. The length counts that longer header: 8 + 8 + 11 = 27.
  const plat::Bytes ab = {0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1b,  // PCLFAILURE, long form, 27 bytes
                          0x00, 0x02, 0x00, 0x00, 0x0c, 0x1e, 0x00, 0x0b,  // code 3102, 11 bytes
                          'B',  'a',  'd',  ' ',  'r',  'e',  'q',  'u',  'e', 's', 't'};
  Error cause = Error::New("earlier failure");
  Error err = m_con.makeChainedDatabaseError(cause, ab);
  ErrorText t = splitErrorText(err.text());
  EXPECT_EQ(t.sMessage, "[Version 9.8.7-test] [Session 4321] [Corvanta Database] [Error 3102] Bad request");
  EXPECT_EQ(t.sRest, "\nCaused by earlier failure");
  EXPECT_TRUE(err.is(cause));
}

// A code the session's caller expects and drops is made without stack
// lines, unless DEBUG lines show it; any other code keeps them.
TEST_F(ConnectionErrors, ADroppedDatabaseErrorCodeIsMadeWithoutItsStack) {
  // PCLFAILURE, 16 bytes; code 9112 (0x2398), message "done".
  const plat::Bytes ab = {0x00, 0x09, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x23, 0x98, 0x00, 0x04, 'd', 'o', 'n', 'e'};
  const std::string sMessage = "[Version 9.8.7-test] [Session 4321] [Corvanta Database] [Error 9112] done";
  // One row sets up the connection and the cause, and bStack says whether stack lines are
  // expected. The stack is left out only when the dropped code equals the parcel's 9112 and the
  // DEBUG bit is off. The second row shows that a cause is still appended when the stack is left
  // out, and a dropped code of 0 suppresses nothing here.
  struct Case {
    uint16_t uDropped;
    bool bDebug;
    bool bCause;
    bool bStack;
  };
  for (const Case& c : {Case{9112, false, false, false}, Case{9112, false, true, false}, Case{9112, true, false, true},
                        Case{3706, false, false, true}, Case{0, false, false, true}}) {
    SCOPED_TRACE(testing::Message() << "dropped " << c.uDropped << " debug " << c.bDebug << " cause " << c.bCause);
    m_con.m_uDroppedErrorCode = c.uDropped;
    m_con.m_params.M_uLog = c.bDebug ? uint64_t(corvantasql::LOG_DEBUG) : 0;
    const Error cause = c.bCause ? Error::New("earlier failure") : Error();
    // The DEBUG row prints a log line. It is captured and thrown away to keep it out of the test
    // output; the log text has its own tests below.
    CaptureStdout();
    Error err = m_con.makeChainedDatabaseError(cause, ab);
    GetCapturedStdout();
    const std::string sRest = c.bCause ? "\nCaused by earlier failure" : "";
    if (c.bStack) {
      ErrorText t = splitErrorText(err.text());
      EXPECT_EQ(t.sMessage, sMessage);
      EXPECT_FALSE(t.aFrames.empty());
      EXPECT_EQ(t.sRest, sRest);
    } else {
      // The whole text is compared without splitting it first, so a single stray stack line would
      // fail the check.
      EXPECT_EQ(err.text(), sMessage + sRest);
    }
    if (c.bCause) {
      EXPECT_TRUE(err.is(cause));
    }
    // Leaving out the stack must not lose the code, since a caller that drops the error has to
    // recognise it by that number.
    EXPECT_EQ(m_con.getErrorCode(err), 9112);
  }
}

TEST_F(ConnectionErrors, DatabaseErrorReadsOnlyItsOwnParcelAndMessage) {
  // The parcel is followed by another one in the bytes given, and its body
  // has bytes after the message; neither is part of the message.
  const plat::Bytes ab = {0x00, 0x31, 0x00, 0x0f,                          // 15 bytes
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02,  // code 5, 2 bytes
                          'o',  'k',  '!',                                 // one byte of padding
                          0x00, 0x08, 0x00, 0x04};                         // the next parcel
  Error err = m_con.makeDatabaseError(ab);
  EXPECT_EQ(splitErrorText(err.text()).sMessage,
            "[Version 9.8.7-test] [Session 4321] [Corvanta Database] [Error 5] ok");
  // An empty message.
  const plat::Bytes abEmpty = {0x00, 0x09, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x0d, 0xac, 0x00, 0x00};
  EXPECT_EQ(splitErrorText(m_con.makeDatabaseError(abEmpty).text()).sMessage,
            "[Version 9.8.7-test] [Session 4321] [Corvanta Database] [Error 3500] ");
}

TEST_F(ConnectionErrors, MalformedParcelsGiveDriverErrorsWithoutReadingPastTheirEnd) {
  // The rows fail at successive stages. While the header cannot be accepted, the text says "Error
  // or Failure parcel"; once it can, the parcel is named from its number, even for PCLFORGET,
  // which is not an error parcel. One byte is too few to tell the parcel number, while three bytes
  // already give 49 and thus the header size needed. Space left for a message is the declared
  // length less 12 in the short form: 16 leaves 4, and 14 leaves 2 although six letters follow.
  struct {
    plat::Bytes ab;
    const char* pszDetail;
  } aCases[] = {
      {{}, "Malformed Error or Failure parcel: malformed message: 0 bytes at offset 0 are too short for a parcel header"},
      {{0x00}, "Malformed Error or Failure parcel: malformed message: 1 bytes at offset 0 are too short for a parcel header"},
      {{0x00, 0x31, 0x00}, "Malformed Error or Failure parcel: malformed message: 3 bytes at offset 0 are too short for the 4-byte header of parcel 49"},
      {{0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}, "Malformed Error or Failure parcel: malformed message: 7 bytes at offset 0 are too short for the 8-byte header of parcel 9"},
      {{0x00, 0x31, 0x00, 0x30, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x00},
       "Malformed PCLERROR parcel: its length 48 runs past the 12 bytes received"},
      {{0x00, 0x31, 0x00, 0x02}, "Malformed Error or Failure parcel: malformed message: parcel 49 at offset 0 declares length 2, shorter than its 4-byte header"},
      {{0x80, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
       "Malformed Error or Failure parcel: malformed message: parcel 49 at offset 0 declares length 4, shorter than its 8-byte header"},
      {{0x00, 0x31, 0x00, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a},
       "Malformed PCLERROR parcel: its body of 6 bytes is too short for the error code and message length"},
      {{0x00, 0x31, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x20, 'A', 'B', 'C', 'D'},
       "Malformed PCLERROR parcel: error 3706 has a message of 32 bytes, which runs past the parcel's end (4 bytes left)"},
      // The bytes after the parcel's declared end are not the message's.
      {{0x00, 0x31, 0x00, 0x0e, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x06, 'A', 'B', 'C', 'D', 'E', 'F'},
       "Malformed PCLERROR parcel: error 3706 has a message of 6 bytes, which runs past the parcel's end (2 bytes left)"},
      {{0x00, 0x77, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00},
       "Malformed PCLFORGET parcel: its body of 4 bytes is too short for the error code and message length"},
  };
  Error cause = Error::New("the cause");
  for (const auto& c : aCases) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> ab(c.ab.begin(), c.ab.end());
    // Bytes that cannot be decoded must still produce an error that carries the cause, so the
    // original failure is not hidden by the damaged parcel.
    Error err = m_con.makeChainedDatabaseError(cause, ab);
    ErrorText t = splitErrorText(err.text());
    EXPECT_EQ(t.sMessage, std::string("[Version 9.8.7-test] [Session 4321] [Corvanta SQL Driver] ") + c.pszDetail);
    EXPECT_EQ(t.sRest, "\nCaused by the cause");
    // Some rows contain a readable 3706, but it must not surface as the error's code when the
    // parcel as a whole was rejected; at most it is mentioned in the text.
    EXPECT_EQ(m_con.getErrorCode(err), 0);
    EXPECT_TRUE(err.is(cause));
  }
}

TEST_F(ConnectionErrors, InterruptErrors) {
  // The kind of context error picks the code: 531 for an expired deadline, 530 for a cancellation.
  // bAbortSent changes only the wording of the deadline message; both cancellation rows expect the
  // same text.
  struct {
    Error ctxErr;
    bool bAbortSent;
    int64_t nCode;
    const char* pszMessage;
    const char* pszCause;
  } aCases[] = {
      {plat::ErrDeadlineExceeded(), true, 531,
       "The context timeout expired while the SQL request was being executed, so an Abort Request was sent to the "
       "Corvanta Database.",
       "context deadline exceeded"},
      {plat::ErrDeadlineExceeded(), false, 531, "The context timeout expired while the SQL request was being executed.",
       "context deadline exceeded"},
      {plat::ErrCanceled(), true, 530, "The context associated with this SQL request has been canceled by another thread.",
       "context canceled"},
      {plat::ErrCanceled(), false, 530,
       "The context associated with this SQL request has been canceled by another thread.", "context canceled"},
  };
  for (const auto& c : aCases) {
    Error err = m_con.makeInterruptError(c.ctxErr, c.bAbortSent);
    ErrorText t = splitErrorText(err.text());
    EXPECT_EQ(t.sMessage, plat::Sprintf("[Version 9.8.7-test] [Session 4321] [Corvanta SQL Driver] [Error %v] %v",
                                        c.nCode, c.pszMessage));
    EXPECT_EQ(t.sRest, std::string("\nCaused by ") + c.pszCause);
    EXPECT_EQ(m_con.getErrorCode(err), c.nCode);
    // Callers can still test for the original context error after it has been turned into a driver
    // error.
    EXPECT_TRUE(err.is(c.ctxErr));
  }
  // Recognised by identity, also when wrapped; not by text.
  EXPECT_EQ(m_con.getErrorCode(m_con.makeInterruptError(Error::Wrap("while reading", plat::ErrCanceled()), false)), 530);
  // For anything that is not one of the two context errors, including no error at all, the result
  // is empty. A caller has to check for that before using it as an error.
  EXPECT_FALSE(m_con.makeInterruptError(Error::New("context canceled"), true));
  EXPECT_FALSE(m_con.makeInterruptError(Error::New("context deadline exceeded"), false));
  EXPECT_FALSE(m_con.makeInterruptError(Error(), true));
}

TEST_F(ConnectionErrors, NothingIsLoggedWhenTheBitsAreOff) {
  // Other log bits are switched on deliberately: with a value of 0 the test could not tell whether
  // a maker checks its own bit or just any non-zero value.
  m_con.m_params.M_uLog = corvantasql::LOG_DUMP | corvantasql::LOG_TIMING;
  const plat::Bytes ab = {0x00, 0x31, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x00};
  CaptureStdout();
  m_con.makeDriverError(Error(), "x");
  m_con.makeDriverErrorCode(Error(), 531, "x");
  m_con.makeSecurityError("gss_init", 1200, 0);
  m_con.makeDatabaseError(ab);
  // Empty input takes the malformed-parcel path, where a second maker runs inside the first; that
  // one must stay silent too.
  m_con.makeDatabaseError({});
  m_con.makeInterruptError(plat::ErrCanceled(), false);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ConnectionErrors, TraceLinesComeInPairsAroundEveryMaker) {
  m_con.m_params.M_uLog = corvantasql::LOG_TRACE;
  const std::string sCon = m_con.String();
  // Timestamp, thread and source line vary from run to run or with edits, so they are matched by
  // shape only. The file name and the TRACE tag are fixed.
  const std::string sPrefix = R"(^\S+ \[thread \d+\] PELLIX-TRACE connection\.cpp:\d+ )";
  // The size check comes first because the loop indexes both lists; it also catches extra lines. A
  // failing ASSERT returns from this lambda only, so the rest of the test goes on. Each text is
  // treated as a regular expression, so literal parts must be escaped by the caller.
  auto expectLines = [&](const std::string& sOut, const std::vector<std::string>& asTexts) {
    std::vector<std::string> a = lines(sOut);
    ASSERT_EQ(a.size(), asTexts.size()) << sOut;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(std::regex_match(a[i], std::regex(sPrefix + asTexts[i] + "$"))) << a[i];
    }
  };
  // Puts a backslash before each regex special character in the connection's text; "$&" in the
  // replacement stands for the matched character. "9.8.7-test" becomes "9\.8\.7-test", as
  // otherwise its dots would match any character.
  const std::string sC = std::regex_replace(sCon, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");

  CaptureStdout();
  m_con.makeDriverError(Error(), "x");
  expectLines(GetCapturedStdout(), {"> enter makeDriverError " + sC, "< leave makeDriverError " + sC});

  CaptureStdout();
  m_con.makeDriverErrorCode(Error(), 529, "x");
  expectLines(GetCapturedStdout(), {"> enter makeDriverErrorCode " + sC, "< leave makeDriverErrorCode " + sC});

  CaptureStdout();
  m_con.makeSecurityError("gss_init", 1201, 0);
  expectLines(GetCapturedStdout(), {"> enter makeSecurityError " + sC, "< leave makeSecurityError " + sC});

  const plat::Bytes ab = {0x00, 0x31, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x00};
  CaptureStdout();
  m_con.makeDatabaseError(ab);
  // makeDatabaseError writes no pair of its own, so the log names only the maker it passes the
  // work to.
  expectLines(GetCapturedStdout(), {"> enter makeChainedDatabaseError " + sC, "< leave makeChainedDatabaseError " + sC});

  // A malformed parcel: the driver error made inside has its own pair.
  CaptureStdout();
  // Two bytes are too few for a header, which forces the driver error path. The inner pair must
  // lie between the outer enter and leave lines.
  m_con.makeDatabaseError(plat::Bytes{0x00, 0x31});
  expectLines(GetCapturedStdout(), {"> enter makeChainedDatabaseError " + sC, "> enter makeDriverError " + sC,
                                    "< leave makeDriverError " + sC, "< leave makeChainedDatabaseError " + sC});
}

// An error's text as a log line carries it: its lines after the first start
// with a tab, so that none reads as a record.
std::string asLogged(const Error& err) {
  std::string s;
  for (char c : err.text()) {
    s += c;
    // The tab goes in after the newline, so the first line is left as it is: "a\nb" becomes
    // "a\n\tb".
    if (c == '\n') s += '\t';
  }
  return s;
}

TEST_F(ConnectionErrors, DebugLineCarriesTheErrorMade) {
  m_con.m_params.M_uLog = corvantasql::LOG_DEBUG;
  const std::string sHead = R"(^\S+ \[thread \d+\] PELLIX-DEBUG connection\.cpp:\d+ )";

  CaptureStdout();
  Error err = m_con.makeDriverErrorCode(Error(), 529, "x");
  std::string s = GetCapturedStdout();
  std::smatch m;
  // Only the variable head is matched as a pattern. Its length then cuts it off, and the rest is
  // compared as plain text, so nothing in the message needs escaping. ASSERT is needed because the
  // match length means nothing after a failed search.
  ASSERT_TRUE(std::regex_search(s, m, std::regex(sHead)));
  // The comparison runs to the end of the output, so the logged text must have the same stack
  // lines as the returned error, end with one newline and be the only record.
  EXPECT_EQ(s.substr(size_t(m.length(0))), "makeDriverErrorCode: " + m_con.String() + " " + asLogged(err) + "\n");

  CaptureStdout();
  err = m_con.makeDriverError(Error(), "y");
  s = GetCapturedStdout();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(sHead)));
  EXPECT_EQ(s.substr(size_t(m.length(0))), "makeDriverError: " + m_con.String() + " " + asLogged(err) + "\n");

  CaptureStdout();
  err = m_con.makeSecurityError("gss_init", 1200, 0);
  s = GetCapturedStdout();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(sHead)));
  EXPECT_EQ(s.substr(size_t(m.length(0))), "makeSecurityError: " + m_con.String() + " " + asLogged(err) + "\n");

  // Long form with an empty message: 8 bytes of header and 8 of fixed fields make the declared 16.
  const plat::Bytes ab = {0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x7a, 0x00, 0x00};
  CaptureStdout();
  err = m_con.makeDatabaseError(ab);
  s = GetCapturedStdout();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(sHead)));
  // This maker's line also has the parcel's name, PCLFAILURE for parcel 9, between the connection
  // and the error text. The long-form bit must not affect that name.
  EXPECT_EQ(s.substr(size_t(m.length(0))),
            "makeChainedDatabaseError: " + m_con.String() + " PCLFAILURE " + asLogged(err) + "\n");
}

}  // namespace
