// The browser logon's own pieces: query escaping, the discovery address,
// the provider address check, the PKCE pair, the browser command and the
// token text, and the parameters the flow refuses.
#include "corvantasql/session/browser_auth.h"

#include <gtest/gtest.h>

#include <set>

#include "corvantasql/session/connection.h"

namespace corvantasql {
namespace {

TEST(BrowserAuth, QueryEscape) {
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

TEST(BrowserAuth, QueryUnescapeThenEscapeIsTheValueEscapedOnce) {
  const std::pair<std::string, std::string> rows[] = {
      {"a%2Fb", "a/b"}, {"a+b", "a b"}, {"%41%7e", "A~"}, {"plain", "plain"}, {"", ""}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [sIn, sOut] : rows) {
    std::string s;
    ASSERT_TRUE(queryUnescape(sIn, s)) << sIn;
    EXPECT_EQ(s, sOut) << sIn;
  }
  std::string s;
  EXPECT_EQ(queryUnescape("a%2Fb", s) ? queryEscape(s) : "", "a%2Fb");
  for (const char* psz : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_FALSE(queryUnescape(psz, s)) << psz;
    EXPECT_EQ(s, "");
  }
}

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
  for (const auto& [psz, bOK] : rows) EXPECT_EQ(!checkProviderURL(psz), bOK) << psz;
}

TEST(BrowserAuth, PkceChallengeOfTheS256Method) {
  // The worked example of the PKCE method's definition.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64URLEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(base64URLEncode("a"), "YQ");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    pkcePair p = makePkcePair();
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.sVerifier.size(), 43u);
    EXPECT_EQ(p.sVerifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(p.sChallenge, pkceChallenge(p.sVerifier));
    EXPECT_TRUE(seen.insert(p.sVerifier).second);
  }
}

TEST(BrowserAuth, BrowserCommandAndTokenText) {
  EXPECT_EQ(replacePlaceholder("b PLACEHOLDER --x=PLACEHOLDER", "U"), "b U --x=U");
  EXPECT_EQ(replacePlaceholder("b", "U"), "b");
  EXPECT_EQ(replacePlaceholder("PLACEHOLDERPLACEHOLDER", "PLACEHOLDER"), "PLACEHOLDERPLACEHOLDER");
  EXPECT_EQ(naturalText(nlohmann::json("t.o.k")), "t.o.k");
  EXPECT_EQ(naturalText(nlohmann::json(42)), "42");
  EXPECT_EQ(naturalText(nlohmann::json(true)), "true");
}

TEST(BrowserAuth, RefusesUserPasswordAndLogonData) {
  struct row {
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
    corvantaConnection con;
    con.m_params.M_sLogMech = "browser";
    con.m_params.*r.pField = "x";
    Error err = con.browserAuth();
    EXPECT_EQ(con.getErrorCode(err), r.nCode);
    EXPECT_NE(err.text().find(r.pszText), std::string::npos) << err.text();
    EXPECT_EQ(con.m_params.M_sLogMech, "browser");
    EXPECT_FALSE(con.m_bBrowserAuth);
  }
  // The order of the checks: user first.
  corvantaConnection con;
  con.m_params.M_sUserName = "u";
  con.m_params.M_sPassword = "p";
  EXPECT_EQ(con.getErrorCode(con.browserAuth()), 552);
}

}  // namespace
}  // namespace corvantasql
