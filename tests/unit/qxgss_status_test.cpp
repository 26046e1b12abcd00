// Status codes: every code of the three message tables reads its text and
// nothing else reads as anything but "?", and the display of major and
// minor statuses matches texts worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "qxgss/qxgss_messages.h"
#include "qxgss/qxgssdisplay.h"

namespace {

// code -> text, one "0xCODE<TAB>text" line each.
std::map<OM_uint32, std::string> readTable(const char* pszName) {
  // The path hangs off CVT_SOURCE_DIR instead of the working directory, so the test does not
  // depend on where it is started.
  std::ifstream in(std::string(CVT_SOURCE_DIR) + "/tests/unit/data/" + pszName);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // file that cannot be opened gives an empty map, which the caller's count check then reports as
  // well.
  EXPECT_TRUE(in.good()) << pszName;
  std::map<OM_uint32, std::string> m;
  std::string line;
  while (std::getline(in, line)) {
    // Each line needs its tab. Without one, find gives npos, and npos + 1 wraps to 0, so the whole
    // line would be taken as the text.
    const size_t tab = line.find('\t');
    // Base 16 accepts the 0x prefix. A code listed twice keeps the later text and leaves the map
    // one entry short of the expected count.
    m[static_cast<OM_uint32>(std::stoul(line.substr(0, tab), nullptr, 16))] = line.substr(tab + 1);
  }
  return m;
}

struct Table {
  const char* file;
  const char* (*fn)(OM_uint32);
  unsigned facility;
  // Compared with the number of distinct codes read, so a shortened file or a repeated code shows
  // up even when every remaining text matches.
  size_t count;
};

const Table kTables[] = {{"qxgss_loader_messages.tsv", loadqxgsserrtostr, 0, 21},
                         {"qxgss_core_messages.tsv", qxgsserrtostr, 1, 206},
                         {"qxgss_alg_messages.tsv", algerrtostr, 4, 228}};

// What one display call left behind, copied out so that the message buffer can be freed before the
// checks run.
struct Display {
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  // Starts at a value no test expects, so a 0 found later proves that the call wrote it.
  OM_uint32 context = 99;
  std::string text;
  size_t length = 0;
  bool hasValue = false;
};

Display display(OM_uint32 status, int type) {
  Display d;
  // The length starts at 7 with no value. A failing call must therefore reset the length itself
  // for the check against 0 to hold.
  qxgss_buffer_desc b{7, nullptr};
  d.major = gssp_display_status(&d.minor, status, type, &d.context, &b);
  d.hasValue = b.value != nullptr;
  // Read as a C string, so the text has to end in a zero byte. The reported length is kept apart
  // and compared with strlen, which shows that it leaves that zero out.
  if (b.value) d.text = static_cast<const char*>(b.value);
  d.length = b.length;
  std::free(b.value);
  return d;
}

}  // namespace

// Checks each table in both directions: the listed codes give their texts, then a sweep of 4 x 16
// x 512 = 32,768 codes must give "?" wherever the file has no entry.
TEST(QxgssMessages, EveryCodeReadsItsTextAndNoOtherCodeReadsAnything) {
  for (const Table& t : kTables) {
    const auto want = readTable(t.file);
    EXPECT_EQ(want.size(), t.count) << t.file;
    for (const auto& [code, text] : want) EXPECT_EQ(std::string(t.fn(code)), text) << std::hex << code;
    // Every severity and facility, every number up to 0x1ff: only the
    // listed codes have a text.
    for (OM_uint32 severity = 0; severity < 4; ++severity)
      for (OM_uint32 facility = 0; facility < 16; ++facility)
        for (OM_uint32 number = 0; number < 0x200; ++number) {
          // Severity sits in the top two bits, bit 29 is set in each code, the facility starts at
          // bit 24 and the number fills the low bits. Severity 3, facility 1 and number 0x65 give
          // 0xE1000065.
          const OM_uint32 code = (severity << 30) | 0x20000000u | (facility << 24) | number;
          if (!want.count(code)) {
            EXPECT_STREQ(t.fn(code), "?") << std::hex << code;
          }
        }
    // The sweep cannot reach these two values: 0 lacks bit 29, and 0xffffffff has bits set outside
    // the fields that the loops fill.
    EXPECT_STREQ(t.fn(0), "?");
    EXPECT_STREQ(t.fn(0xffffffffu), "?");
  }
}

// These literals do not come from the data files, so they still catch a change made to a table and
// its file together. Double and trailing blanks belong to the texts and must not be tidied.
TEST(QxgssMessages, TextsKeepTheirBlanks) {
  EXPECT_STREQ(qxgsserrtostr(0x21000064u), "Successful");
  // Same facility and number as the line above but another severity: the lookup goes by the whole
  // code, not by its number.
  EXPECT_STREQ(qxgsserrtostr(0xE1000064u), "?");
  EXPECT_STREQ(qxgsserrtostr(0xE10000C8u), "The internal QXGSS  name pre-header is invalid.");
  EXPECT_STREQ(qxgsserrtostr(0xE10000C9u), "The internal QXGSS  credential pre-header is invalid.");
  EXPECT_STREQ(qxgsserrtostr(0xE10000C2u), "The UTF input buffer contains insufficient characters. ");
  // This table also answers for a facility 3 code, while the same number under facility 1, on the
  // next line, has no text.
  EXPECT_STREQ(qxgsserrtostr(0xE300010Fu), "The input buffer can't be read.");
  EXPECT_STREQ(qxgsserrtostr(0xE100010Fu), "?");
  EXPECT_STREQ(algerrtostr(0x240000C8u), "This algorithm function call was successful.");
  EXPECT_STREQ(algerrtostr(0xE40000C8u), "?");
  EXPECT_STREQ(algerrtostr(0xE400014Eu), "ALG Json Web Token API is not implemented. ");
  // Two codes share one text, so a text cannot be mapped back to a single code.
  EXPECT_STREQ(algerrtostr(0xE40000E5u), algerrtostr(0xE40000E6u));
  EXPECT_STREQ(algerrtostr(0xE40001B5u), "The claim aud (Audience) is in invalid format.");
  EXPECT_STREQ(algerrtostr(0xE40001B6u), "?");
  EXPECT_STREQ(algerrtostr(0xE4000166u), "Not able to allocate memory at crypto library.");
  EXPECT_STREQ(loadqxgsserrtostr(0x20000001u), "The function call (from the loadqxgss library) was successful.");
  EXPECT_STREQ(loadqxgsserrtostr(0xA0000010u), "The qxgss library is still in memory.");
}

TEST(QxgssDisplay, MajorStatuses) {
  // A major status holds the calling error in its top byte, the routine error in the next and
  // supplementary bits below. The text runs routine, calling, continue: 0x05100001 gives
  // "Unavailable", "Undefined calling error" and "Continue needed". "Success" appears only when
  // both error fields are zero, which is why 0x01000001 starts with "Inaccessible read".
  const struct {
    OM_uint32 status;
    const char* text;
  } cases[] = {
      {0x00000000u, "Success"},
      {0x00000001u, "Success/Continue needed"},
      {0x000D0000u, "Failure"},
      {0x00010000u, "Bad mechanism"},
      {0x00130000u, "Continue"},
      {0x00140000u, "Undefined routine error"},
      {0x00150000u, "Undefined routine error"},
      {0x01010000u, "Bad mechanism/Inaccessible read"},
      {0x020D0000u, "Failure/Inaccessible write"},
      {0x03000000u, "Bad structure"},
      {0x05000000u, "Undefined calling error"},
      {0x05100001u, "Unavailable/Undefined calling error/Continue needed"},
      {0x01000001u, "Inaccessible read/Continue needed"},
      {0x00000002u, "Success"},  // only "continue needed" of the supplementary bits is shown
      {0x00090010u, "Defective token"},
  };
  for (const auto& c : cases) {
    const Display d = display(c.status, GSS_C_GSS_CODE);
    EXPECT_EQ(d.major, 0u);
    EXPECT_EQ(d.minor, 0x21000064u);
    EXPECT_EQ(d.context, 0u);
    EXPECT_EQ(d.text, c.text) << std::hex << c.status;
    EXPECT_EQ(d.length, std::strlen(c.text));
  }
}

TEST(QxgssDisplay, MinorStatusesOfEachFacility) {
  struct Case {
    OM_uint32 status;
    // What the display call itself returns, not parts of the status being displayed.
    OM_uint32 major, minor;
    const char* text;  // null: no text
  };
  // Loader codes report success with 0x20000001, the others with 0x21000064. From 0x20800000 on,
  // the low 23 bits are printed as an errno: 0x7fffff reads 8388607. An unlisted code of a known
  // facility, such as 0xA1000065, still succeeds with "?", while one without bit 29, such as
  // 0xC1000065, is refused.
  const Case cases[] = {
      {0x20000001u, 0, 0x20000001u, "The function call (from the loadqxgss library) was successful."},
      {0xE0000006u, 0, 0x20000001u, "Could not allocate memory needed."},
      {0xE1000065u, 0, 0x21000064u, "There is not enough memory to complete this function"},
      {0xA1000065u, 0, 0x21000064u, "?"},
      {0xE40000D4u, 0, 0x21000064u, "An invalid DH key size specified"},
      {0x20800002u, 0, 0x21000064u, "System Error 2 (errno).\n"},
      {0x20800000u | 0x7fffffu, 0, 0x21000064u, "System Error 8388607 (errno).\n"},
      {0xE3000110u, 0x50000u, 0xE100006Fu, nullptr},
      {0xE2000001u, 0x50000u, 0xE100006Fu, nullptr},
      {0xC1000065u, 0x50000u, 0xE1000086u, nullptr},
      {0x00000005u, 0x50000u, 0xE1000086u, nullptr},
  };
  for (const Case& c : cases) {
    const Display d = display(c.status, GSS_C_MECH_CODE);
    EXPECT_EQ(d.major, c.major) << std::hex << c.status;
    EXPECT_EQ(d.minor, c.minor) << std::hex << c.status;
    if (c.text) {
      EXPECT_EQ(d.text, c.text) << std::hex << c.status;
      EXPECT_EQ(d.length, std::strlen(c.text));
      EXPECT_EQ(d.context, 0u);
    } else {
      EXPECT_FALSE(d.hasValue);
      EXPECT_EQ(d.length, 0u);
    }
  }
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_display_status(&minor, 0, GSS_C_GSS_CODE, nullptr, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
}

namespace {

// The callback has no parameter for user data, so its answer travels in these two globals, which
// dual() sets before each call.
const char* g_pszSystemText = nullptr;
OM_uint32 g_systemMajor = 0;

// The text is written even when the status to return is a failure. That lets a test show that the
// text of a failed call is ignored and not merely absent.
OM_uint32 fakeSystemDisplay(OM_uint32* pMinor, OM_uint32, int, qxgss_OID, OM_uint32*, qxgss_buffer_t pMsg) {
  if (pMinor) *pMinor = 0;
  if (g_pszSystemText) {
    pMsg->length = std::strlen(g_pszSystemText);
    pMsg->value = std::malloc(pMsg->length + 1);
    std::memcpy(pMsg->value, g_pszSystemText, pMsg->length + 1);
  }
  return g_systemMajor;
}

// Runs one joined display with a fixed status code. Only the mechanism's text and the system's
// answer vary, so the result shows how those two are combined.
Display dual(const char* pszSystem, OM_uint32 systemMajor, const char* pszMech, bool bWithSystem = true) {
  g_pszSystemText = pszSystem;
  g_systemMajor = systemMajor;
  Display d;
  qxgss_buffer_desc b{};
  d.major = gssp_dual_mech_display_status(&d.minor, 0xE30002BCu, GSS_C_MECH_CODE, nullptr, &d.context, &b,
                                          bWithSystem ? fakeSystemDisplay : nullptr, "krb5:", pszMech);
  d.hasValue = b.value != nullptr;
  if (b.value) d.text.assign(static_cast<const char*>(b.value));
  d.length = b.length;
  std::free(b.value);
  return d;
}

}  // namespace

TEST(QxgssDisplay, JoinedMechanismAndSystemTexts) {
  Display d = dual("Ticket expired", 0, "Kerberos error.");
  EXPECT_EQ(d.major, 0u);
  EXPECT_EQ(d.text, "Kerberos error.krb5:Ticket expired");
  // Here the length counts the ending zero, unlike that of gssp_display_status: 15 + 5 + 14
  // characters and the zero make 35.
  EXPECT_EQ(d.length, d.text.size() + 1);
  // A system text that knows no more is dropped.
  for (const char* pszUnknown : {"Unknown code", "Unknown Code", "?", "", "Unknown"}) {
    d = dual(pszUnknown, 0, "Kerberos error.");
    EXPECT_EQ(d.text, "Kerberos error.") << pszUnknown;
    EXPECT_EQ(d.length, 16u);
  }
  // The unknown texts are matched whole, not as a prefix, so a text that adds a number is kept.
  d = dual("Unknown code 7", 0, "Kerberos error.");
  EXPECT_EQ(d.text, "Kerberos error.krb5:Unknown code 7");
  // A failed system call counts as no text.
  d = dual("Ticket expired", 0xd0000, "Kerberos error.");
  EXPECT_EQ(d.text, "Kerberos error.");
  d = dual(nullptr, 0, "Kerberos error.", false);
  EXPECT_EQ(d.text, "Kerberos error.");
  // The mechanism does not know the code: the system text alone, or none.
  d = dual("Ticket expired", 0, "?");
  EXPECT_EQ(d.major, 0u);
  EXPECT_EQ(d.text, "Ticket expired");
  // With neither side knowing the code there is nothing to show: the call fails and hands out no
  // buffer.
  d = dual("Unknown code", 0, "?");
  EXPECT_EQ(d.major, 0x50000u);
  EXPECT_FALSE(d.hasValue);
  // Missing arguments.
  OM_uint32 minor = 0;
  qxgss_buffer_desc b{};
  // The context pointer is null in both calls. The first also lacks the separator text, the second
  // the message buffer.
  EXPECT_EQ(gssp_dual_mech_display_status(&minor, 1, 2, nullptr, nullptr, &b, nullptr, nullptr, "x"),
            GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xE10000CDu);
  EXPECT_EQ(gssp_dual_mech_display_status(&minor, 1, 2, nullptr, nullptr, nullptr, nullptr, "k", "x"),
            GSS_S_CALL_INACCESSIBLE_WRITE);
}
