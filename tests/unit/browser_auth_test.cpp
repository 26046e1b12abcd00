// The browser logon's own pieces: query escaping, the discovery address,
// the provider address check, the PKCE pair, the browser command, the
// token answer, and the parameters the flow refuses.
#include "corvantasql/session/browser_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "corvantasql/base/json_text.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/token_answer.h"
#include "platform/clock.h"
#include "freed_marker_watch.h"
#include "real_peer.h"

namespace corvantasql {
namespace {

// Letters, digits and "-_.~" pass through, a space becomes "+", and other bytes become "%" with
// two uppercase hex digits. A "%" already in the input is escaped again, so "a%2Fb" turns into
// "a%252Fb": a value that arrives escaped must be unescaped before it is escaped for the next
// request.
TEST(BrowserAuth, QueryEscape) {
  // The last row gives its length of 4, since as a plain C string it would end at its leading zero
  // byte. Escaping works byte by byte, so the two-byte character C3 A9 yields two escapes.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a%2Fb", "a%252Fb"},
      {"http://127.0.0.1:80/openid-callback", "http%3A%2F%2F127.0.0.1%3A80%2Fopenid-callback"},
      {"+&=?#", "%2B%26%3D%3F%23"},
      {std::string("\x00\xff\xc3\xa9", 4), "%00%FF%C3%A9"},
  };
  for (const auto& [sIn, sOut] : rows) EXPECT_EQ(queryEscape(sIn), sOut) << sIn;
}

// Decoding takes hex digits of either case ("%41%7e" is "A~") and turns "+" into a space.
TEST(BrowserAuth, QueryUnescapeThenEscapeIsTheValueEscapedOnce) {
  const std::pair<std::string, std::string> rows[] = {
      {"a%2Fb", "a/b"}, {"a+b", "a b"}, {"%41%7e", "A~"}, {"plain", "plain"}, {"", ""}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [sIn, sOut] : rows) {
    plat::SecretText s;
    ASSERT_TRUE(queryUnescape(sIn, s)) << sIn;
    EXPECT_EQ(s.view(), sOut) << sIn;
  }
  plat::SecretText s;
  // "a%2Fb" decodes to "a/b" and escapes back to "a%2Fb", one layer only. A failed decode gives ""
  // here, which cannot match.
  EXPECT_EQ(queryUnescape("a%2Fb", s) ? queryEscape(s.view()) : "", "a%2Fb");
  // s still holds "a/b" from the line above, so the first row shows that a failure empties the
  // output instead of leaving an earlier value. "a%g1" fails after a good first character, which
  // must not remain either.
  for (const char* psz : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_FALSE(queryUnescape(psz, s)) << psz;
    EXPECT_EQ(s.view(), "");
  }
}

// The code and the state are decoded into secret texts: however long the
// value, no block freed on the way holds it.
TEST(BrowserAuth, QueryUnescapeLeavesNoCopy) {
  // Without the hook no freed block is looked at, and zero hits would prove nothing.
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const std::string kMarker = "CodeMarker-71c4";
  std::string sEscaped;
  // Each round adds the 15 characters of the marker and "%2F+", which decodes to "/ ". The length
  // takes the value well past what a string keeps inside itself, so a stray copy would land in a
  // heap block that the watch can see.
  for (int i = 0; i < 20; ++i) sEscaped += kMarker + "%2F+";
  // The bad escape stands at the very end, so decoding fails only after the whole value has been
  // written out, and the failure path has a full value to dispose of.
  const std::string sBroken = sEscaped + "%g";
  {
    // The inputs hold the marker in plain form, so the watch starts after they are built and ends
    // before they are freed; otherwise their own blocks would count as hits.
    freed_watch::freedMarkerWatch watch(kMarker);
    {
      // The inner scope frees the secret text before the hits are read, so its last block is
      // checked as well.
      plat::SecretText s;
      ASSERT_TRUE(queryUnescape(sEscaped, s));
      // 20 rounds of 15 + 2 characters make 340.
      EXPECT_EQ(s.size(), 20 * (kMarker.size() + 2));
      ASSERT_FALSE(queryUnescape(sBroken, s));
    }
    EXPECT_EQ(watch.hits(), 0);
  }
}

// Trailing slashes go first. If the rest ends with the discovery suffix in any letter case it is
// kept as written, otherwise the suffix is added. An address with nothing left, such as "///",
// stays empty and counts as not appended.
TEST(BrowserAuth, DiscoveryAddress) {
  struct row {
    const char* pszIn;
    const char* pszOut;
    bool bAppended;
  };
  const row rows[] = {
      {"https://idp.example", "https://idp.example/.well-known/openid-configuration", true},
      {"https://idp.example///", "https://idp.example/.well-known/openid-configuration", true},
      {"https://idp.example/.well-known/openid-configuration", "https://idp.example/.well-known/openid-configuration",
       false},
      {"https://idp.example/.WELL-KNOWN/OpenID-Configuration/", "https://idp.example/.WELL-KNOWN/OpenID-Configuration",
       false},
      // Exactly the suffix (33 characters) counts as the discovery URL.
      {"/.well-known/openid-configuration", "/.well-known/openid-configuration", false},
      {"x", "x/.well-known/openid-configuration", true},
      {"///", "", false},
      {"", "", false},
  };
  for (const row& r : rows) {
    discoveryAddress a = discoveryURL(r.pszIn);
    EXPECT_EQ(a.sURL, r.pszOut) << r.pszIn;
    EXPECT_EQ(a.bAppended, r.bAppended) << r.pszIn;
  }
}

TEST(BrowserAuth, ProviderAddressCheck) {
  const std::pair<const char*, bool> rows[] = {
      {"https://idp.example/authorize", true},
      {"HTTPS://idp.example", true},
      {"http://127.0.0.1:8080/authorize", true},
      {"http://localhost/x", true},
      {"http://[::1]:99/x", true},
      {"http://idp.example/authorize", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"ftp://idp.example/x", false},
      {"https://", false},
      {"", false},
      {"https://idp.example/a b", false},
      {"https://idp.example/a\"b", false},
      {"https://idp.example/\x01", false},
      {"https://idp.example/\xc3\xa9", false},
  };
  // The check returns an error, empty when the address is accepted, hence the negation.
  for (const auto& [psz, bOK] : rows) EXPECT_EQ(!checkProviderURL(psz), bOK) << psz;
}

TEST(BrowserAuth, PkceChallengeOfTheS256Method) {
  // The worked example of the PKCE method's definition.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // These three bytes split into the six-bit values 62, 63, 63, 62, the two places where the URL
  // alphabet differs from plain base64 ("-" and "_" for "+" and "/").
  EXPECT_EQ(base64URLEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  // One byte gives two characters, and the "==" padding is left off.
  EXPECT_EQ(base64URLEncode("a"), "YQ");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    pkcePair p = makePkcePair();
    ASSERT_FALSE(p.err);
    // 43 characters is the shortest verifier PKCE allows, and what 32 bytes come to in unpadded
    // base64.
    EXPECT_EQ(p.sVerifier.size(), 43u);
    EXPECT_EQ(p.sVerifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(p.sChallenge, pkceChallenge(p.sVerifier));
    // The insert reports false for a verifier already seen, so a generator that repeats itself
    // fails here.
    EXPECT_TRUE(seen.insert(p.sVerifier).second);
  }
}

TEST(BrowserAuth, BrowserCommand) {
  EXPECT_EQ(replacePlaceholder("b PLACEHOLDER --x=PLACEHOLDER", "U"), "b U --x=U");
  // A command without the placeholder is left as it is; the address is not added at its end.
  EXPECT_EQ(replacePlaceholder("b", "U"), "b");
  // The replacement contains the placeholder itself, so the search has to go on behind the
  // inserted text; searching that text again would never end.
  EXPECT_EQ(replacePlaceholder("PLACEHOLDERPLACEHOLDER", "PLACEHOLDER"), "PLACEHOLDERPLACEHOLDER");
}

// The token answer: the member's value in its natural text form, what the
// answer misses, and every way it is not a JSON object.
TEST(BrowserAuth, TokenAnswer) {
  using enum tokenAnswer;
  struct row {
    std::string sJSON;
    tokenAnswer expected;
    std::string sToken;
    std::string sMember = "access_token";
  };
  // The object around the value is one level itself, so sDeep inside it reaches kMaxJSONDepth
  // exactly and is read, while sTooDeep goes one past it and makes the answer malformed, even
  // though it stands in a member nobody asked for.
  const std::string sDeep = std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']');
  const std::string sTooDeep = "[" + sDeep + "]";
  // The whole text must be valid JSON, even after the member has been found. The last of repeated
  // members decides, so a closing null turns a found token into a missing one. Integers up to
  // 18446744073709551615 keep their digits; one more and the value is written as a double. An
  // object comes back as its source text, spaces included. In the row of length 21 the zero byte
  // after the 20-character object counts as trailing text.
  const row rows[] = {
      {R"({"access_token":"t.o.k","token_type":"Bearer"})", found, "t.o.k"},
      {R"({"access_token":42})", found, "42"},
      {R"({"access_token":true})", found, "true"},
      {R"({"access_token":false})", found, "false"},
      {R"({"access_token":-0})", found, "0"},
      {R"({"access_token":-17})", found, "-17"},
      {R"({"access_token":18446744073709551615})", found, "18446744073709551615"},
      {R"({"access_token":18446744073709551616})", found, "1.8446744073709552e+19"},
      {R"({"access_token":1.50})", found, "1.5"},
      {R"({"access_token":1E2})", found, "100.0"},
      {R"({"access_token":{"a" : [1, 2]}})", found, R"({"a" : [1, 2]})"},
      {"\xEF\xBB\xBF \t\r\n{ \"access_token\" : \"t\" } \n", found, "t"},
      {R"({"access_token":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00"})", found,
       "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"},
      {"{\"access_token\":\"\xC3\xA9\xEF\xBF\xBD\"}", found, "\xC3\xA9\xEF\xBF\xBD"},
      {R"({"access\u005ftoken":"escaped name"})", found, "escaped name"},
      {R"({"access_token":"first","access_token":"last"})", found, "last"},
      {R"({"a":{"b":[1,-2.5e-3,{"c":null}],"d":"x"},"access_token":"t","e":[]})", found, "t"},
      {R"({"id_token":"i","access_token":"a"})", found, "i", "id_token"},
      {"{\"x\":" + sDeep + ",\"access_token\":\"t\"}", found, "t"},
      {R"({})", missing, ""},
      {R"({"token":"t"})", missing, ""},
      {R"({"access_token":null})", missing, ""},
      {R"({"access_token":"t","access_token":null})", missing, ""},
      {"", malformed, ""},
      {R"(["access_token"])", malformed, ""},
      {R"("t")", malformed, ""},
      {R"({"access_token":"t")", malformed, ""},
      {R"({"access_token":"t"} x)", malformed, ""},
      {R"({"access_token":"t"}{})", malformed, ""},
      {R"({"access_token":'t'})", malformed, ""},
      {R"({"access_token":"t",})", malformed, ""},
      {R"({"access_token" "t"})", malformed, ""},
      {R"({access_token:"t"})", malformed, ""},
      {"{\"access_token\":\"a\tb\"}", malformed, ""},
      {R"({"access_token":"\x41"})", malformed, ""},
      {R"({"access_token":"\u12"})", malformed, ""},
      {R"({"access_token":"\ud800"})", malformed, ""},
      {R"({"access_token":"\ud800\u0041"})", malformed, ""},
      {R"({"access_token":"\udc00"})", malformed, ""},
      {"{\"access_token\":\"\xFF\"}", malformed, ""},
      {"{\"access_token\":\"\xC3\"}", malformed, ""},
      {R"({"access_token":01})", malformed, ""},
      {R"({"access_token":1.})", malformed, ""},
      {R"({"access_token":.5})", malformed, ""},
      {R"({"access_token":1e})", malformed, ""},
      {R"({"access_token":+1})", malformed, ""},
      {R"({"access_token":tru})", malformed, ""},
      {R"({"access_token":nul})", malformed, ""},
      {R"({"x":[1,]})", malformed, ""},
      {R"({"x":{"a":1,}})", malformed, ""},
      {"{\"x\":" + sTooDeep + ",\"access_token\":\"t\"}", malformed, ""},
      {std::string("{\"access_token\":\"t\"}\0", 21), malformed, ""},
      // A number no double holds is refused as the JSON reader refuses it,
      // never taken as infinite (which would write out as "null").
      {R"({"access_token":1e400})", malformed, ""},
      {R"({"access_token":-1e400})", malformed, ""},
      {R"({"x":1e400,"access_token":"t"})", malformed, ""},
      {R"({"access_token":1.7976931348623157e308})", found, "1.7976931348623157e+308"},
      {R"({"access_token":1e-400})", found, "0.0"},
  };
  for (const row& r : rows) {
    plat::SecretText sToken;
    // The old content shows that a missing or malformed answer clears the output, so a caller
    // cannot pick up an earlier token.
    sToken.assign("stale", 5);
    EXPECT_EQ(readTokenAnswer(r.sJSON, r.sMember, sToken), r.expected) << r.sJSON;
    EXPECT_EQ(sToken.view(), r.sToken) << r.sJSON;
  }
}

// The walk of the answer stops at its deadline, however much is left of
// it, and says so; before the deadline the same answer gives its token.
TEST(BrowserAuth, TokenAnswerReadUnderADeadline) {
  // The token comes last, behind a 512 KiB string and 10000 small members, so the walk has to pass
  // all of them to reach it.
  std::string sJSON = R"({"pad":")" + std::string(512 * 1024, 'p') + R"(")";
  for (int i = 0; i < 10000; ++i) sJSON += ",\"k" + std::to_string(i) + "\":[1,\"v\"]";
  sJSON += R"(,"access_token":"t"})";
  // A deadline already past gives late and an empty token, though the token is there.
  // MonoTime::max() has to work as no limit, without wrapping round into the past.
  const struct {
    plat::MonoTime deadline;
    tokenAnswer expected;
    const char* pszToken;
  } rows[] = {
      {plat::monoNow() - std::chrono::seconds(1), tokenAnswer::late, ""},
      {plat::monoNow() + std::chrono::hours(1), tokenAnswer::found, "t"},
      {plat::MonoTime::max(), tokenAnswer::found, "t"},
  };
  for (const auto& r : rows) {
    plat::SecretText sToken;
    EXPECT_EQ(readTokenAnswer(sJSON, "access_token", sToken, r.deadline), r.expected);
    EXPECT_EQ(sToken.view(), r.pszToken);
  }
}

// Reading the answer leaves no copy of the token in a freed block, whether
// the token is found, stands among escapes, or the answer breaks off.
TEST(BrowserAuth, TokenAnswerLeavesNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs AddressSanitizer's free hook");
  const std::string kMarker = "TokenMarker-3e9a";
  std::string sToken;
  for (int i = 0; i < 60; ++i) sToken += kMarker + ".";
  const std::string sAnswer = R"({"token_type":"Bearer","access_token":")" + sToken + R"(","expires_in":300})";
  // The second answer puts escapes on both sides of the token, so it has to be decoded. The third
  // loses 30 characters: the 19 after the token and the token's last 11, so it breaks off inside
  // the string. The fourth carries the marker in a member that is only skipped.
  const std::string asAnswers[] = {sAnswer, R"({"access_token":"\u0041)" + sToken + R"(\n"})",
                                   sAnswer.substr(0, sAnswer.size() - 30), R"({"x":")" + sToken + R"("})"};
  // Declared after the answers, the watch is destroyed before they are, and the temporaries that
  // built them are already gone.
  freed_watch::freedMarkerWatch watch(kMarker);
  for (const std::string& sJSON : asAnswers) {
    plat::SecretText s;
    (void)readTokenAnswer(sJSON, "access_token", s);
  }
  EXPECT_EQ(watch.hits(), 0);
}

TEST(BrowserAuth, RefusesUserPasswordAndLogonData) {
  struct row {
    // A pointer to member lets one loop fill a different parameter in each row.
    std::string ConParams::*pField;
    int nCode;
    const char* pszText;
  };
  const row rows[] = {
      {&ConParams::M_sUserName, 552, "Do not specify user with the Browser Authentication Mechanism"},
      {&ConParams::M_sPassword, 553, "Do not specify password with the Browser Authentication Mechanism"},
      {&ConParams::M_sLogData, 554, "Do not specify logdata with the Browser Authentication Mechanism"},
  };
  for (const row& r : rows) {
    // A new connection for each row keeps the other two parameters unset, so the code can come
    // only from the one under test.
    corvantaConnection con;
    con.m_params.M_sLogMech = "browser";
    con.m_params.*r.pField = "x";
    Error err = con.browserAuth();
    EXPECT_EQ(con.getErrorCode(err), r.nCode);
    EXPECT_NE(err.text().find(r.pszText), std::string::npos) << err.text();
    // A refusal leaves the connection as it was: the mechanism keeps its name and the browser
    // logon is not marked as done.
    EXPECT_EQ(con.m_params.M_sLogMech, "browser");
    EXPECT_FALSE(con.m_bBrowserAuth);
  }
  // The order of the checks: user first.
  corvantaConnection con;
  con.m_params.M_sUserName = "u";
  con.m_params.M_sPassword = "p";
  // Both parameters would be refused, so 552 instead of 553 shows which check ran first. The
  // mechanism is not set here, so the refusal does not depend on it.
  EXPECT_EQ(con.getErrorCode(con.browserAuth()), 552);
}

}  // namespace
}  // namespace corvantasql
