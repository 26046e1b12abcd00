// The connection text holds the password and the logon data: reading it
// into the parameters, laying defaults over it, combining it with another
// text, masking it for a log line and handing it on to a session logged on
// in the same name leave no copy of either in a freed block. Texts that are not JSON still get the JSON reader's words.
#include <gtest/gtest.h>

#include <string>

#include "corvantasql/session/conparams.h"
#include "freed_marker_watch.h"
#include "real_peer.h"
#include "marvek/json_combine.h"
#include "platform/bytes.h"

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

// A text that is not JSON: the refusal is the JSON reader's, as before.
TEST(ConnectionTextSecrets, TextsThatAreNotJSONKeepTheReadersWords) {
  for (const std::string& s : {std::string(R"({"host":"gw1","password":"pw)"), std::string(R"({"host":"gw1",})")}) {
    plat::Result<ConParams> r = ParseConParams(s);
    ASSERT_TRUE(r.err) << s;
    EXPECT_NE(r.err.text().find("json: parse error at line 1, column "), std::string::npos) << r.err.text();
    plat::Result<std::string> c = combineJSON(s, "{}");
    ASSERT_TRUE(c.err) << s;
    EXPECT_EQ(c.err.text().rfind("json: parse error at line 1, column ", 0), 0u) << c.err.text();
  }
}

}  // namespace
}  // namespace corvantasql
