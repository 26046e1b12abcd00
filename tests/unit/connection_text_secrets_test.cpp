// The connection text holds the password and the logon data: reading it
// into the parameters, laying defaults over it, combining it with another
// text, masking it for a log line and handing it on to a session logged on
// in the same name leave no copy of either in a freed block. Texts that are
// not JSON are refused in the walk's own words, with the line and column of
// the fault, and leave no copy either, through every entry that reads one,
// whether the secret was written as a string, a number, a literal or
// garbage; nor does a text handed to the host once the host frees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "corvantasql/session/conparams.h"
#include "freed_marker_watch.h"
#include "marvek/exports.h"
#include "marvek/json_combine.h"
#include "real_peer.h"
#include "platform/bytes.h"
#include "platform/format.h"

namespace corvantasql {
namespace {

// What the watch looks for; the password repeats it, long enough that every
// growing buffer on its way moves more than once, so that a part of it
// left behind shows too.
const std::string kMarker = "PwMarker-c41e/";

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kPassword = repeated(kMarker, 25);

// The marker of a secret written as a number, and such a secret.
const std::string kDigitMarker = "73914620558213";
const std::string kDigits = repeated(kDigitMarker, 6);

const std::string kText = R"({"host":"gw1","user":"u","password":")" + kPassword +
                          R"(","logdata":"a\u00e9\/b","log":"0","dbs_port":"1026"})";

TEST(ConnectionTextSecrets, ReadingTheTextLeavesNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  freed_watch::freedMarkerWatch watch(kMarker);
  {
    plat::Result<ConParams> r = ParseConParams(kText);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.M_sPassword, kPassword);
    EXPECT_EQ(r.value.M_sLogData, "a\xC3\xA9/b");
  }
  EXPECT_EQ(watch.hits(), 0);
}

TEST(ConnectionTextSecrets, CombiningAndMaskingTheTextLeaveNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const std::string sPasswordMember = R"("password":")" + kPassword + "\"";
  freed_watch::freedMarkerWatch watch(kMarker);
  {
    plat::Result<std::string> withDefaults = addDefaultValuesToJSON(kText, {{"corvanta_values", "true"}});
    ASSERT_FALSE(withDefaults.err) << withDefaults.err.text();
    EXPECT_NE(withDefaults.value.find(sPasswordMember), std::string::npos);
    // What the driver reads the combined text with.
    plat::Result<ConParams> params = ParseConParams(withDefaults.value);
    ASSERT_FALSE(params.err) << params.err.text();
    EXPECT_EQ(params.value.M_sPassword, kPassword);
    plat::Result<std::string> combined = combineJSON(kText, R"({"account":"a"})");
    ASSERT_FALSE(combined.err) << combined.err.text();
    EXPECT_EQ(maskedConnectionText(kText).find(kMarker), std::string::npos);
    // The texts handed out are the caller's to zero.
    plat::secureZero(withDefaults.value);
    plat::secureZero(combined.value);
  }
  EXPECT_EQ(watch.hits(), 0);
}

// The parameters a job session or the browser logon's first session is
// logged on with: the delegated ones written out and read back.
TEST(ConnectionTextSecrets, HandingTheParametersOnLeavesNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  plat::Result<ConParams> owner = ParseConParams(kText);
  ASSERT_FALSE(owner.err) << owner.err.text();
  freed_watch::freedMarkerWatch watch(kMarker);
  {
    plat::Result<plat::SecretText> text = owner.value.delegatedConParamsText({{"tmode", "KOVA"}, {"partition", "x"}});
    ASSERT_FALSE(text.err) << text.err.text();
    plat::Result<ConParams> extra = ParseConParams(text.value.view());
    ASSERT_FALSE(extra.err) << extra.err.text();
    EXPECT_EQ(extra.value.M_sPassword, kPassword);
  }
  EXPECT_EQ(watch.hits(), 0);
}

// A text that is not JSON: the refusal names the line and column.
TEST(ConnectionTextSecrets, TextsThatAreNotJSONAreRefusedWithTheirPlace) {
  for (const std::string& s : {std::string(R"({"host":"gw1","password":"pw)"), std::string(R"({"host":"gw1",})")}) {
    plat::Result<ConParams> r = ParseConParams(s);
    ASSERT_TRUE(r.err) << s;
    EXPECT_NE(r.err.text().find("json: parse error at line 1, column "), std::string::npos) << r.err.text();
    plat::Result<std::string> c = combineJSON(s, "{}");
    ASSERT_TRUE(c.err) << s;
    EXPECT_EQ(c.err.text().rfind("json: parse error at line 1, column ", 0), 0u) << c.err.text();
  }
}

// What a host gets back from an entry: the error text, taken out of the
// library's memory and freed as the host frees it.
std::string takeText(char* pc) {
  std::string s = pc ? std::string(pc) : std::string();
  goFreePointer(0, pc);
  return s;
}

std::string takeRText(int nCount, unsigned long long uAddress) {
  if (nCount <= 0) return std::string();
  std::vector<char> ac(size_t(nCount), '?');
  void* pDest = ac.data();
  rgoFreeCharPointer(nullptr, &nCount, &uAddress, &pDest);
  return std::string(ac.data());
}

struct textEntry {
  const char* pszName;
  // The error text the entry gives for the connection text.
  std::function<std::string(std::string&)> fnCall;
  // Whether the entry reads the text as connection parameters first,
  // which refuse a value that is no string as soon as it is read;
  // combining, and laying the defaults over the text as a connection
  // begins, take any value.
  bool bParameters = true;
};

const std::vector<textEntry>& textEntries() {
  static const std::vector<textEntry> s_a = {
      {"goParseParams",
       [](std::string& s) {
         char* pcError = nullptr;
         unsigned long long uLog = 0;
         goParseParams(s.data(), &pcError, &uLog);
         return takeText(pcError);
       }},
      {"jsgoParseParams",
       [](std::string& s) {
         char* pcError = nullptr;
         unsigned long long uLog = 0;
         jsgoParseParams(s.data(), &pcError, &uLog);
         return takeText(pcError);
       }},
      {"rgoParseParams",
       [](std::string& s) {
         char* pc = s.data();
         int nError = 0, nImmediate = 0;
         unsigned long long uError = 0, uLog = 0;
         rgoParseParams(&pc, &nError, &uError, &uLog, &nImmediate);
         return takeRText(nError, uError);
       }},
      {"goCombineJSON, first text",
       [](std::string& s) {
         char* pcError = nullptr;
         char* pcCombined = nullptr;
         goCombineJSON(s.data(), const_cast<char*>(R"({"account":"a"})"), &pcError, &pcCombined);
         EXPECT_EQ(pcCombined, nullptr);
         return takeText(pcError);
       },
       false},
      {"goCombineJSON, second text",
       [](std::string& s) {
         char* pcError = nullptr;
         char* pcCombined = nullptr;
         goCombineJSON(const_cast<char*>(R"({"account":"a"})"), s.data(), &pcError, &pcCombined);
         EXPECT_EQ(pcCombined, nullptr);
         return takeText(pcError);
       },
       false},
      {"rgoCombineJSON",
       [](std::string& s) {
         char* pc = s.data();
         char* pcOther = const_cast<char*>(R"({"account":"a"})");
         int nError = 0, nCombined = 0;
         unsigned long long uError = 0, uCombined = 0;
         rgoCombineJSON(&pc, &pcOther, &nError, &uError, &nCombined, &uCombined);
         EXPECT_EQ(uCombined, 0u);
         return takeRText(nError, uError);
       },
       false},
      {"goCreateConnection",
       [](std::string& s) {
         char* pcError = nullptr;
         unsigned long long uHandle = 0;
         goCreateConnection(0, const_cast<char*>("17.20"), s.data(), &pcError, &uHandle);
         EXPECT_EQ(uHandle, 0u);
         return takeText(pcError);
       },
       false},
      {"jsgoCreateConnection",
       [](std::string& s) {
         char* pcError = nullptr;
         unsigned long long uHandle = 0;
         jsgoCreateConnection(0, const_cast<char*>("17.20"), s.data(), &pcError, &uHandle);
         EXPECT_EQ(uHandle, 0u);
         return takeText(pcError);
       },
       false},
      {"rgoCreateConnection",
       [](std::string& s) {
         char* pc = s.data();
         char* pcVersion = const_cast<char*>("17.20");
         unsigned long long uLog = 0, uError = 0, uHandle = 0;
         int nError = 0;
         rgoCreateConnection(&uLog, &pcVersion, &pc, &nError, &uError, &uHandle);
         EXPECT_EQ(uHandle, 0u);
         return takeRText(nError, uError);
       },
       false},
      // With TRACE lines the text is also masked for the enter line.
      {"goCreateConnection, TRACE lines",
       [](std::string& s) {
         char* pcError = nullptr;
         unsigned long long uHandle = 0;
         testing::internal::CaptureStdout();
         goCreateConnection(1, const_cast<char*>("17.20"), s.data(), &pcError, &uHandle);
         const std::string sLines = testing::internal::GetCapturedStdout();
         EXPECT_EQ(sLines.find(kMarker), std::string::npos) << sLines;
         EXPECT_EQ(sLines.find(kDigitMarker), std::string::npos) << sLines;
         EXPECT_EQ(uHandle, 0u);
         return takeText(pcError);
       },
       false},
  };
  return s_a;
}

// Texts that fail once a secret was read, each with the column the walk
// stops at and the marker the secret repeats: no entry leaves the secret
// in a freed block, and each refuses the text with that column, in words
// that hold none of it. A secret written as a value that is no string is
// refused by the parameters' entries as soon as it is read, when the walk
// took it.
struct malformedText {
  const char* pszName;
  std::string sText;
  size_t nColumn;
  const std::string* pMarker = &kMarker;
  const char* pszKey = nullptr;   // the key the parameters refuse the value of
  const char* pszForm = nullptr;  // and its form
};

void PrintTo(const malformedText& c, std::ostream* os) { *os << c.pszName; }

class MalformedConnectionText : public testing::TestWithParam<malformedText> {};

TEST_P(MalformedConnectionText, LeavesNoCopyThroughAnyEntry) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const malformedText& c = GetParam();
  const std::string sAt = "json: parse error at line 1, column " + std::to_string(c.nColumn) + ": ";
  for (const textEntry& e : textEntries()) {
    SCOPED_TRACE(e.pszName);
    std::string sText = c.sText;
    // The library's start-up, and the host's copy of the text, outside
    // the watch.
    (void)e.fnCall(sText);
    std::string sError;
    {
      freed_watch::freedMarkerWatch watch(*c.pMarker);
      sError = e.fnCall(sText);
      watch.stop();
      EXPECT_EQ(watch.hits(), 0);
    }
    if (c.pszForm != nullptr && e.bParameters) {
      EXPECT_NE(sError.find(plat::Sprintf("json: key %q takes a JSON string, not %s", c.pszKey, c.pszForm)),
                std::string::npos)
          << sError;
    } else {
      EXPECT_NE(sError.find(sAt), std::string::npos) << sError;
    }
    EXPECT_EQ(sError.find(*c.pMarker), std::string::npos) << sError;
  }
}

const std::string kAt = R"({"user":"u","password":")" + kPassword;  // its last byte at column 374
// (the end of the text counts as one more)
// A secret written as no string: it starts at column 24.
const std::string kAtValue = R"({"user":"u","password":)";
const std::string kAtNumber = kAtValue + kDigits;  // its last digit at column 107
const std::string kAtLogData = R"({"host":"h","logdata":)" + kDigits;  // its last digit at column 106

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedConnectionText,
    testing::Values(malformedText{"trailing_comma", kAt + R"(",})", 377},
                    malformedText{"unterminated", kAt, 375},
                    malformedText{"invalid_UTF8_in_the_password", kAt + "\xFF\"}", 375},
                    malformedText{"invalid_UTF8_after_the_password", kAt + "\",\"host\":\"\xC3\"}", 385},
                    malformedText{"bad_escape", kAt + R"(\q"})", 376},
                    malformedText{"junk_member_after_the_password", kAt + R"(",junk})", 377},
                    malformedText{"junk_key_after_the_password", kAt + R"(",)" + "\"host\"}", 383},
                    malformedText{"missing_comma_after_the_password", kAt + R"(" "host":"h"})", 377},
                    malformedText{"text_after_the_object", kAt + R"("} x)", 378},
                    // The secret as a number: broken at its end, or followed
                    // by what ends no member.
                    malformedText{"number_ending_in_e", kAtNumber + "e}", 109, &kDigitMarker},
                    malformedText{"number_ending_in_a_point", kAtNumber + ".}", 109, &kDigitMarker},
                    malformedText{"number_ending_in_e_plus", kAtNumber + "e+}", 110, &kDigitMarker},
                    malformedText{"number_ending_in_e_at_the_end", kAtNumber + "e", 109, &kDigitMarker},
                    malformedText{"logdata_number_ending_in_e", kAtLogData + "e}", 108, &kDigitMarker},
                    malformedText{"number_then_junk", kAtNumber + "x}", 108, &kDigitMarker, "password", "a number"},
                    malformedText{"number_then_trailing_comma", kAtNumber + ",}", 109, &kDigitMarker, "password",
                                  "a number"},
                    malformedText{"negative_number_then_junk", kAtValue + "-" + kDigits + "x}", 109, &kDigitMarker,
                                  "password", "a number"},
                    // The secret as a literal or as garbage: refused where
                    // it starts to differ.
                    malformedText{"literal_broken_by_the_secret", kAtValue + "t" + kPassword + "}", 25},
                    malformedText{"literal_then_the_secret", kAtValue + "true" + kPassword + "}", 28, &kMarker,
                                  "password", "a boolean"},
                    malformedText{"garbage", kAtValue + kPassword + "}", 24},
                    malformedText{"minus_then_garbage", kAtValue + "-" + kPassword + "}", 25}),
    [](const testing::TestParamInfo<malformedText>& info) { return std::string(info.param.pszName); });

// A text handed to the host and freed by the host's free function: the
// combined connection text holds the password.
TEST(ConnectionTextSecrets, TheFreeFunctionsZeroWhatTheyFree) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const struct {
    const char* pszName;
    std::function<void(char*)> fnFree;
  } aFrees[] = {
      {"goFreePointer", [](char* pc) { goFreePointer(0, pc); }},
      {"jsgoFreePointer", [](char* pc) { jsgoFreePointer(0, pc); }},
      {"rgoFreeCharPointer",
       [](char* pc) {
         int nCount = int(std::strlen(pc) + 1);
         unsigned long long uAddress = reinterpret_cast<uintptr_t>(pc);
         std::vector<char> ac(static_cast<size_t>(nCount));
         void* pDest = ac.data();
         rgoFreeCharPointer(nullptr, &nCount, &uAddress, &pDest);
         EXPECT_NE(std::strstr(ac.data(), kMarker.c_str()), nullptr);
         plat::secureZero(ac.data(), ac.size());
       }},
      {"rgoFreeRawPointer",
       [](char* pc) {
         int nCount = int(std::strlen(pc));
         unsigned long long uAddress = reinterpret_cast<uintptr_t>(pc);
         std::vector<char> ac(static_cast<size_t>(nCount));
         rgoFreeRawPointer(nullptr, &nCount, &uAddress, ac.data());
         plat::secureZero(ac.data(), ac.size());
       }},
  };
  std::string sText = kText;
  for (const auto& f : aFrees) {
    SCOPED_TRACE(f.pszName);
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    goCombineJSON(sText.data(), const_cast<char*>(R"({"account":"a"})"), &pcError, &pcCombined);
    ASSERT_EQ(pcError, nullptr) << pcError;
    ASSERT_NE(pcCombined, nullptr);
    ASSERT_NE(std::string(pcCombined).find(kMarker), std::string::npos);
    freed_watch::freedMarkerWatch watch(kMarker, freed_watch::freedMarkerWatch::thisThread);
    f.fnFree(pcCombined);
    watch.stop();
    EXPECT_EQ(watch.hits(), 0);
  }
}

}  // namespace
}  // namespace corvantasql
