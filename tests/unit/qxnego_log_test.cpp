// The QXNEGO negotiation log: records taken from the context and the
// candidate, growth past the first 64 records, and the text form line by
// line (expected texts written out by hand), with blocks cut at the last
// line that fits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2qxnego/qxnego_log.h"

namespace {

// Bare OID octets without tag or length. The log prints them in hex with dots, as 2a.04.
unsigned char g_oidB[] = {0x2a, 0x04};
qxgss_OID_desc g_mechB{2, g_oidB};

// A negotiation context that holds only what the log needs. The constructor sets up the log and
// the destructor releases it, so a test that swaps the record pointer must put it back before the
// end of its scope.
struct LogCtx {
  NegContext_desc c{};
  explicit LogCtx(bool fInitiator) {
    c.IsInitiator = fInitiator ? 1 : 0;
    c.NegState = NEG_STATE_INCOMPLETE;
    c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
    EXPECT_EQ(QXNEGO_INT_InitNegLog(nullptr, &c.NegLog), GSS_S_COMPLETE);
  }
  ~LogCtx() { QXNEGO_INT_ReleaseNegLog(&c.NegLog); }
};

// Formats one record and returns the text by its reported length, so the comparisons also prove
// that the length excludes a terminator. A null block would read "<null>", which keeps it apart
// from an empty one.
std::string block(const NegLogRecord_t* pRecord, std::int32_t num) {
  char* p = nullptr;
  std::size_t n = 99;
  OM_uint32 minor = 0;
  EXPECT_EQ(QXNEGO_INT_FormatOneNegLogRecord(&minor, pRecord, num, 0, &p, &n), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x230003e8u);
  std::string s = p ? std::string(p, n) : std::string("<null>");
  // The formatter hands over a heap block that the caller has to free.
  std::free(p);
  return s;
}

// The entry shares the caller's text and the static OID instead of copying them. Both must outlive
// it, and the entry itself must not be released.
NegMechEntry_desc failedCandidate(qxgss_buffer_desc* pText) {
  NegMechEntry_desc e{};
  e.pMechOid = &g_mechB;
  e.MechState = NEG_MECH_STATE_REJECTED;
  e.MechReason = NEG_MECH_REASON_GSSAPI_ERROR;
  e.GssMajorStatus = 0xd0000;
  e.GssMinorStatus = 0xe3000406;
  e.GssMinorStatusText = *pText;
  e.MechIndex = 3;
  return e;
}

// The call number is TokenNum + 1, so a context that has handled no token yet reads "call 1". The
// function name in the heading follows IsInitiator.
const char kCandidateRecord[] =
    "Record 1: QXNEGO_accept_sec_context call 1\n"
    "   Text:             QXNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally\n"
    "   Mechanism OID:    2a.04\n"
    "   MechState:        Rejected\n"
    "   MechReason:       GSSAPI Error\n"
    "   GSS MajorStatus:  000D0000\n"
    "   GSS MinorStatus:  E3000406\n"
    "   GSS MinorStatusText:  x\n"
    "   IsCtxEstablished: FALSE\n"
    "   IsPolicyApplied:  FALSE\n"
    "   NegState:         Incomplete\n"
    "   NegStateFromPeer: Incomplete\n"
    "   Elapsed Time:     12 ms\n"
    "\n";

// Without a mechanism OID the mechanism, state, reason and established lines are left out; the
// policy and negotiation lines stay. A state without a name is printed with its number.
const char kWholeNegotiationRecord[] =
    "Record 0: QXNEGO_init_sec_context call 2\n"
    "   Text:             QXNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State\n"
    "   IsPolicyApplied:  TRUE\n"
    "   NegState:         Invalid NegState (7)\n"
    "   NegStateFromPeer: Completed\n"
    "   Elapsed Time:     3000 ms\n"
    "\n";

TEST(QxnegoLog, RecordTakesTheContextAndTheCandidate) {
  LogCtx ctx(false);
  char x[] = "x";
  qxgss_buffer_desc text{1, x};
  NegMechEntry_desc e = failedCandidate(&text);
  OM_uint32 minor = 0;
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(&minor, "QXNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally",
                                   &e, &ctx.c),
            GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x230003e8u);
  ASSERT_EQ(ctx.c.NegLog.Count, 1u);
  // A reference into the log itself, so the elapsed time can be overwritten in place before the
  // record is formatted.
  NegLogRecord_t& r = ctx.c.NegLog.pRecords[0];
  EXPECT_NE(r.MechOid.elements, g_mechB.elements);  // a copy
  EXPECT_NE(r.GssMinorStatusText.value, static_cast<void*>(x));
  EXPECT_EQ(r.MechIndex, 3);
  EXPECT_EQ(r.NegState, NEG_STATE_INCOMPLETE);
  // The real time varies from run to run, so it is only held to a loose limit and then replaced by
  // 12 to make the text predictable.
  EXPECT_LT(r.ElapsedTime, 60000u);
  r.ElapsedTime = 12;
  EXPECT_EQ(block(&r, 1), kCandidateRecord);
}

TEST(QxnegoLog, RecordAboutTheWholeNegotiation) {
  // Built by hand on the stack with borrowed text. It never enters a log, so nothing here has to
  // be released.
  NegLogRecord_t r{};
  char text[] = "QXNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State";
  r.pszLogString = text;
  r.IsInitiator = 1;
  r.TokenNum = 1;
  r.IsPolicyApplied = 1;
  r.NegState = 7;
  r.NegStateFromPeer = NEG_STATE_COMPLETED;
  r.ElapsedTime = 3000;
  EXPECT_EQ(block(&r, 0), kWholeNegotiationRecord);
}

TEST(QxnegoLog, InvalidNamesAndLongOids) {
  NegLogRecord_t r{};
  // Fifty octets would need 2 + 49 x 3 = 149 characters. The printed OID stops at 127, in the
  // middle of an octet.
  unsigned char oid[50];
  std::memset(oid, 0xab, sizeof oid);
  r.MechOid = {sizeof oid, oid};
  r.MechState = 0;
  r.MechReason = 12;
  r.IsCtxEstablished = 1;
  r.NegState = NEG_STATE_REJECT;
  // Negative and other unknown values must come out as signed decimal numbers, not as a name
  // picked from beyond a table.
  r.NegStateFromPeer = -1;
  // 41 ".ab" after the first "ab" make 125 characters; two more fit.
  std::string hex = "ab";
  for (int i = 0; i < 41; ++i) hex += ".ab";
  hex += ".a";
  EXPECT_EQ(block(&r, 5), "Record 5: QXNEGO_accept_sec_context call 1\n"
                          "   Mechanism OID:    " + hex + "\n"
                          "   MechState:        Invalid MechState (0)\n"
                          "   MechReason:       Invalid MechReason (12)\n"
                          "   IsCtxEstablished: TRUE\n"
                          "   IsPolicyApplied:  FALSE\n"
                          "   NegState:         Reject\n"
                          "   NegStateFromPeer: Invalid NegState (-1)\n"
                          "   Elapsed Time:     0 ms\n"
                          "\n");
}

TEST(QxnegoLog, StatusTextIsPrintedByItsLength) {
  NegLogRecord_t r{};
  r.MechOid = g_mechB;
  r.MechState = NEG_MECH_STATE_REJECTED;
  r.MechReason = NEG_MECH_REASON_GSSAPI_ERROR;
  char text[] = {'b', 'a', 'd', '!'};  // no terminating zero
  // The length is one short of the array, so printing past it would show the "!" or run on beyond
  // the array.
  r.GssMinorStatusText = {3, text};
  std::string s = block(&r, 0);
  EXPECT_NE(s.find("   GSS MajorStatus:  00000000\n   GSS MinorStatus:  00000000\n   GSS MinorStatusText:  bad\n"),
            std::string::npos)
      << s;
}

TEST(QxnegoLog, RecordBlockEndsAtTheLastLineThatFits) {
  NegLogRecord_t r{};
  // Line 1 is 41 characters, the text line 22 + T. With T = 4006 the room
  // left is 27, and the 27-character policy line does not stay.
  std::string text(4006, 't');
  // The record only borrows the string's storage, so the pointer has to be taken again after each
  // assign, which may move the data.
  r.pszLogString = text.data();
  r.IsInitiator = 1;
  std::string s = block(&r, 0);
  // The block holds 41 + 22 + 4,006 = 4,069 characters, 27 short of 4,096. The policy line would
  // fill those 27 and leave no byte for the ending zero.
  EXPECT_EQ(s.size(), 41u + 22u + 4006u);
  EXPECT_EQ(s.substr(s.size() - 2), "t\n");
  // One character less: the policy line stays (room 28) and the block is
  // 4,095 characters long.
  text.assign(4005, 't');
  r.pszLogString = text.data();
  s = block(&r, 0);
  EXPECT_EQ(s.size(), 4095u);
  EXPECT_EQ(s.substr(s.size() - 27), "   IsPolicyApplied:  FALSE\n");
  // A text line that can never fit leaves the first line alone.
  text.assign(5000, 't');
  r.pszLogString = text.data();
  // The first line that does not fit ends the block. Shorter lines after it, such as the policy
  // line, are not tried.
  EXPECT_EQ(block(&r, 0), "Record 0: QXNEGO_init_sec_context call 1\n");
  // No record: an empty block.
  EXPECT_EQ(block(nullptr, 0), "");
}

TEST(QxnegoLog, Banner) {
  char sz[4096];
  // The date comes with its own newline. The banner adds one more, which makes the blank line
  // before the records.
  std::size_t n = QXNEGO_INT_FormatNegLogBanner("hostx", "Tue Dec 15 04:05:32 2026\n", sz, sizeof sz);
  EXPECT_EQ(std::string(sz, n),
            "\nQXNEGO Negotiation Log\n\n\n"
            "Package: KovaGSS\n"
            "Version: 17.20.00.05\n"
            "Run on:  hostx\n"
            "Run at:  Tue Dec 15 04:05:32 2026\n\n");
  // Without host and date their lines are dropped, and so is the closing blank line.
  n = QXNEGO_INT_FormatNegLogBanner(nullptr, nullptr, sz, sizeof sz);
  EXPECT_EQ(std::string(sz, n), "\nQXNEGO Negotiation Log\n\n\nPackage: KovaGSS\nVersion: 17.20.00.05\n");
  // A line that does not fit is kept cut to the room left less one byte,
  // and ends the banner: 26 + 13 characters in 40 bytes.
  n = QXNEGO_INT_FormatNegLogBanner("hostx", "date\n", sz, 40);
  EXPECT_EQ(std::string(sz, n), "\nQXNEGO Negotiation Log\n\n\nPackage: Kova");
  EXPECT_EQ(sz[n], '\0');
  // The host-name line cut short: no date line.
  std::string longHost(60, 'h');
  n = QXNEGO_INT_FormatNegLogBanner(longHost.c_str(), "date\n", sz, 100);
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(std::string(sz, n).find("Run at"), std::string::npos);
}

TEST(QxnegoLog, EmptyLogAsText) {
  LogCtx ctx(true);
  qxgss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0;
  ASSERT_EQ(QXNEGO_INT_GetNegLog(&minor, &ctx.c, 0, &out), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x230003e8u);
  std::string s(static_cast<char*>(out.value), out.length);
  std::free(out.value);
  EXPECT_EQ(s.rfind("\nQXNEGO Negotiation Log\n\n\nPackage: KovaGSS\nVersion: 17.20.00.05\n", 0), 0u);
  // One byte more than gethostname may fill, so the name stays zero-terminated even if it is cut.
  char host[260] = {};
  ASSERT_EQ(gethostname(host, 259), 0);
  EXPECT_NE(s.find(std::string("Run on:  ") + host + "\nRun at:  "), std::string::npos);
  const std::string tail = "\n\n\nNo records found in Negotiation Log.\n\n";  // the date's end, a blank line
  ASSERT_GT(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_EQ(std::string("\nNo records found in Negotiation Log.\n\n").size(), 39u);
}

TEST(QxnegoLog, LogAsTextIsBannerThenEveryRecordNumberedFromZero) {
  LogCtx ctx(true);
  // Printed as "call 2", matching the expected text of the first record.
  ctx.c.TokenNum = 1;
  ctx.c.IsPolicyApplied = 1;
  ctx.c.NegState = static_cast<NegState_et>(7);
  ctx.c.NegStateFromPeer = NEG_STATE_COMPLETED;
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State", nullptr,
                                   &ctx.c),
            GSS_S_COMPLETE);
  // Only the context's fields change between the two entries. The copy carries NegLog along, so
  // the second entry lands behind the first in the same log.
  ctx.c = [&] {
    NegContext_desc c = ctx.c;
    c.IsInitiator = 0;
    c.TokenNum = 0;
    c.IsPolicyApplied = 0;
    c.NegState = NEG_STATE_INCOMPLETE;
    c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
    return c;
  }();
  char x[] = "x";
  qxgss_buffer_desc text{1, x};
  NegMechEntry_desc e = failedCandidate(&text);
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally", &e,
                                   &ctx.c),
            GSS_S_COMPLETE);
  // Both times are fixed after logging, since the real ones could not be compared with a written
  // text.
  ctx.c.NegLog.pRecords[0].ElapsedTime = 3000;
  ctx.c.NegLog.pRecords[1].ElapsedTime = 12;
  qxgss_buffer_desc out{0, nullptr};
  ASSERT_EQ(QXNEGO_INT_GetNegLog(nullptr, &ctx.c, 0, &out), GSS_S_COMPLETE);
  std::string s(static_cast<char*>(out.value), out.length);
  std::free(out.value);
  const std::string records = std::string(kWholeNegotiationRecord) + kCandidateRecord;
  ASSERT_GT(s.size(), records.size());
  // Compared from the end, because the banner in front holds the host name and the current date.
  EXPECT_EQ(s.substr(s.size() - records.size()), records);
  EXPECT_EQ(s.find("No records found"), std::string::npos);
  // Rendered again, the same text.
  ASSERT_EQ(QXNEGO_INT_GetNegLog(nullptr, &ctx.c, 0, &out), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length).substr(s.size() - records.size()), records);
  std::free(out.value);
}

TEST(QxnegoLog, WarningTextWhenNothingIsGiven) {
  LogCtx ctx(true);
  // An entry with neither text nor candidate is not refused: the log records a warning in place of
  // the text.
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, nullptr, nullptr, &ctx.c), GSS_S_COMPLETE);
  EXPECT_STREQ(ctx.c.NegLog.pRecords[0].pszLogString,
               "QXNEGO_INT_NegLogEntry: ***WARNING*** No information provided for logging.");
  // A candidate alone gives a record without text.
  NegMechEntry_desc e{};
  e.pMechOid = &g_mechB;
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, nullptr, &e, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(ctx.c.NegLog.pRecords[1].pszLogString, nullptr);
  EXPECT_EQ(block(&ctx.c.NegLog.pRecords[1], 1).find("Text:"), std::string::npos);
}

// Growth waits until an entry has no room. The 64th still fits the first block, and the 65th
// raises the capacity by 16 to 80.
TEST(QxnegoLog, GrowsBySixteenPastSixtyFour) {
  LogCtx ctx(true);
  EXPECT_EQ(ctx.c.NegLog.MaxCount, 64u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, "r", nullptr, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(ctx.c.NegLog.MaxCount, 64u);
  ASSERT_EQ(QXNEGO_INT_NegLogEntry(nullptr, "r", nullptr, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(ctx.c.NegLog.Count, 65u);
  EXPECT_EQ(ctx.c.NegLog.MaxCount, 80u);
  // The slots gained by growing must be empty, so that a record without text never shows a
  // leftover pointer.
  for (std::uint32_t i = 65; i < 80; ++i) EXPECT_EQ(ctx.c.NegLog.pRecords[i].pszLogString, nullptr);
  qxgss_buffer_desc out{0, nullptr};
  ASSERT_EQ(QXNEGO_INT_GetNegLog(nullptr, &ctx.c, 0, &out), GSS_S_COMPLETE);
  std::string s(static_cast<char*>(out.value), out.length);
  std::free(out.value);
  // Numbers start at zero, so the 65th entry is Record 64.
  EXPECT_NE(s.find("Record 64: QXNEGO_init_sec_context call 1\n   Text:             r\n"), std::string::npos);
}

TEST(QxnegoLog, Refusals) {
  LogCtx ctx(true);
  OM_uint32 minor = 0;
  // 0x20d0000 joins the calling error for an inaccessible write with the routine error "failure".
  // The 0x10d0000 further down is the same with an inaccessible read.
  EXPECT_EQ(QXNEGO_INT_NegLogEntry(&minor, "t", nullptr, nullptr), 0x20d0000u);
  EXPECT_EQ(minor, 0xe3000400u);
  // A candidate without OID octets adds no record.
  NegMechEntry_desc e{};
  EXPECT_EQ(QXNEGO_INT_NegLogEntry(&minor, "t", &e, &ctx.c), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30003f4u);
  // A valid pointer with length 0 is refused just like a missing OID. The count of 0 below shows
  // that neither attempt left a partial record.
  qxgss_OID_desc empty{0, g_oidB};
  e.pMechOid = &empty;
  EXPECT_EQ(QXNEGO_INT_NegLogEntry(&minor, "t", &e, &ctx.c), GSS_S_FAILURE);
  EXPECT_EQ(ctx.c.NegLog.Count, 0u);

  // Filled with junk on purpose: the failing call must clear both fields, or a caller that
  // releases the buffer afterwards would free a pointer it does not own.
  qxgss_buffer_desc out{7, &minor};
  EXPECT_EQ(QXNEGO_INT_GetNegLog(&minor, &ctx.c, 0, nullptr), 0x20d0000u);
  EXPECT_EQ(minor, 0xe30003fau);
  EXPECT_EQ(QXNEGO_INT_GetNegLog(&minor, nullptr, 0, &out), 0x10d0000u);
  EXPECT_EQ(minor, 0xe3000400u);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(out.length, 0u);
  // Kept aside to imitate a log without storage. It has to go back before the test ends, or the
  // destructor could not release the records.
  NegLogRecord_t* pRecords = ctx.c.NegLog.pRecords;
  ctx.c.NegLog.pRecords = nullptr;
  EXPECT_EQ(QXNEGO_INT_GetNegLog(&minor, &ctx.c, 0, &out), 0x10d0000u);
  EXPECT_EQ(minor, 0xe300040au);
  EXPECT_EQ(QXNEGO_INT_NegLogEntry(&minor, "t", nullptr, &ctx.c), 0x20d0000u);
  EXPECT_EQ(minor, 0xe300040au);
  ctx.c.NegLog.pRecords = pRecords;
  char* p = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(QXNEGO_INT_NegLogBanner(&minor, 0, nullptr, &n), 0x20d0000u);
  EXPECT_EQ(minor, 0xe30003f6u);
  EXPECT_EQ(QXNEGO_INT_FormatOneNegLogRecord(&minor, nullptr, 0, 0, nullptr, &n), GSS_S_COMPLETE);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
