/*
 * Tests how connection parameters written as JSON become a ConParams record, how that record is
 * logged, and how part of it is handed on to a further session. Small builders describe table
 * cases, and one loop parses each text and checks either the record or the error's message and
 * cause. The same wording helpers serve the later tests on the order of checks and on secrets in
 * errors. The delegation tests parse an owner, take its delegated keys, lay overrides on top,
 * write JSON and parse that again, so the parser is also the judge of what was handed on. The last
 * test copies and moves a parsed record and compares it with the original.
 */
#include "corvantasql/session/conparams.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvantasql {
namespace {

// The message of an error text: what comes before the stack lines and the
// cause.
std::string messagePart(const std::string& s) {
  // A marker that is absent gives npos, the largest size_t, so the minimum picks the marker that
  // is there. With neither present the whole text comes back unchanged. For "bad\n at f\nCaused by
  // x" the finds give 3 and 9, so the result is "bad".
  return s.substr(0, std::min(s.find("\n at "), s.find("\nCaused by ")));
}

// The one outer message for every decoding failure, whatever went wrong in the text. What differs
// from case to case sits in the cause, which is why jsonFails takes only the cause.
const char* const JSON_FAILURE = "Unable to parse JSON connection parameters";

// The record that "{}" must give: the defaults with the derived fields of
// those defaults.
ConParams parsedDefaults() {
  // Starts from a record that no parse has touched, so the ordinary fields hold their defaults and
  // only the derived ones need setting below.
  ConParams p;
  // These three follow from default texts: sslcrc "ALLOW" gives the soft fail, sslmode "PREFER"
  // gives level 3 and sslprotocol "TLSv1.2" gives 0x0303. A change to one of those defaults must
  // be made here too. The suite list stays empty because the default sslcipher is empty.
  p.m_bSSLCRCSoftFail = true;
  p.m_nSSLModeLevel = 3;
  p.m_uTLSVersion = 0x0303;
  return p;
}

// One row of the table, with the expected outcome told by which texts are empty. An empty sError
// means success, a set sError with an empty sCause means that a check refused a decoded value, and
// both set means that the JSON could not be decoded.
struct ParseCase {
  // Names the row in a failure report and plays no part in the outcome.
  const char* pszName;
  // Held as a std::string with its own length because one text has a raw NUL byte in the middle:
  // 15 bytes, of which a C string would keep only the first 12.
  std::string sJSON;
  // Empty for success; otherwise the message part of the error.
  std::string sError;
  // For JSON failures: the reader's message, exactly.
  std::string sCause;
  // Runs on the parsed record after a success. The two failure builders leave it null, as there is
  // no record to look at then.
  std::function<void(const ConParams&)> check;
};

// Builds the exact wording of a refused value. The value must be given as the error shows it, not
// as it was sent: a line feed goes in as the four characters \x0a, and a password as ***.
std::string invalid(const char* pszKey, const std::string& sValue) {
  return "Invalid argument " + sValue + " was specified for the " + pszKey + " connection parameter";
}

// Leaves both error texts empty, which the loop in ParseTable reads as a parse that must succeed.
ParseCase ok(const char* pszName, std::string sJSON, std::function<void(const ConParams&)> check) {
  return {pszName, std::move(sJSON), "", "", std::move(check)};
}
// For a text that is good JSON with decodable values, one of which a later check refuses. The
// empty cause is itself an expectation: the loop then insists that the error carries no cause at
// all.
ParseCase checkFails(const char* pszName, std::string sJSON, std::string sError) {
  return {pszName, std::move(sJSON), std::move(sError), "", nullptr};
}
// For a text that fails while it is being decoded. Positions in the cause count bytes from 1:
// {"host":"a"} takes 12, so something straight after it is reported at column 13, and at column 14
// when one blank stands between.
ParseCase jsonFails(const char* pszName, std::string sJSON, std::string sCause) {
  return {pszName, std::move(sJSON), JSON_FAILURE, std::move(sCause), nullptr};
}

TEST(ConParams, ParseTable) {
  // Each row is parsed on its own, so rows may be added or moved freely within their group.
  // Numeric limits are tested in pairs on both sides of the edge: connect_function accepts 65535
  // and refuses 65536, and browser_tab_timeout accepts -2147483648 and refuses 2147483648. The
  // range quoted in the error follows from the width and sign of the field, so changing a field's
  // type changes these texts.
  const std::vector<ParseCase> aCases = {
      ok("empty object gives the defaults", "{}",
         [](const ConParams& p) {
           EXPECT_TRUE(p == parsedDefaults());
           // With sslcipher at its empty default no suite is named, and the parser must leave the
           // list empty instead of filling in suites of its own.
           EXPECT_TRUE(p.m_auTLSCiphers.empty());
         }),
      ok("only null gives the defaults", "null", [](const ConParams& p) { EXPECT_TRUE(p == parsedDefaults()); }),
      ok("null with blanks", "  null  ", [](const ConParams& p) { EXPECT_TRUE(p == parsedDefaults()); }),

      // sslmode: case-blind, text kept as written.
      ok("sslmode lower case", R"({"sslmode":"verify-full"})",
         [](const ConParams& p) {
           // The levels rise with strictness: DISABLE 1, ALLOW 2, PREFER 3, REQUIRE 4, VERIFY-CA 5
           // and VERIFY-FULL 6. Case is ignored only for finding the level.
           EXPECT_EQ(p.m_nSSLModeLevel, 6);
           EXPECT_EQ(p.M_sSSLMode, "verify-full");
         }),
      ok("sslmode DISABLE", R"({"sslmode":"DISABLE"})", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 1); }),
      ok("sslmode Allow", R"({"sslmode":"Allow"})", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 2); }),
      ok("sslmode require", R"({"sslmode":"require"})", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 4); }),
      ok("sslmode VERIFY-CA", R"({"sslmode":"VERIFY-CA"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 5); }),
      checkFails("sslmode unknown", R"({"sslmode":"VERIFY"})", invalid("sslmode", "VERIFY")),

      // tmode: case counts.
      checkFails("tmode lower case", R"({"tmode":"ansi"})", invalid("tmode", "ansi")),
      ok("tmode ANSI", R"({"tmode":"ANSI"})", [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "ANSI"); }),
      ok("tmode KOVA", R"({"tmode":"KOVA"})", [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "KOVA"); }),

      // sslprotocol: only versions a suite works with, case counts.
      checkFails("sslprotocol SSLv3", R"({"sslprotocol":"SSLv3"})", invalid("sslprotocol", "SSLv3")),
      checkFails("sslprotocol case counts", R"({"sslprotocol":"tlsv1.3"})", invalid("sslprotocol", "tlsv1.3")),
      ok("sslprotocol TLSv1.3", R"({"sslprotocol":"TLSv1.3"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0304); }),
      ok("sslprotocol TLSv1.0", R"({"sslprotocol":"TLSv1.0"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0301); }),

      // sslcipher: one suite name, exactly as written.
      ok("sslcipher one suite", R"({"sslcipher":"TLS_AES_128_GCM_SHA256"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0x1301}); }),
      ok("sslcipher from the second group", R"({"sslcipher":"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0xC027}); }),
      checkFails("sslcipher two suites", R"({"sslcipher":"TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384"})",
                 invalid("sslcipher", "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384")),
      checkFails("sslcipher case counts", R"({"sslcipher":"tls_aes_128_gcm_sha256"})",
                 invalid("sslcipher", "tls_aes_128_gcm_sha256")),

      // sslcrc: case-blind.
      ok("sslcrc require", R"({"sslcrc":"require"})",
         [](const ConParams& p) {
           // The flag is derived from the text: ALLOW, the default, gives true and REQUIRE gives
           // false, in capitals or not. The text itself is not brought to capitals, as the next
           // check shows.
           EXPECT_FALSE(p.m_bSSLCRCSoftFail);
           EXPECT_EQ(p.M_sSSLCRC, "require");
         }),
      checkFails("sslcrc unknown", R"({"sslcrc":"SOFT"})", invalid("sslcrc", "SOFT")),

      // Ports.
      checkFails("dbs_port equals the https default", R"({"dbs_port":"443"})",
                 "Different values must be specified for the dbs_port and https_port connection parameters, but the "
                 "same value 443 was specified"),
      checkFails("ports equal", R"({"dbs_port":"8443","https_port":"8443"})",
                 "Different values must be specified for the dbs_port and https_port connection parameters, but the "
                 "same value 8443 was specified"),

      // CSV delimiters.
      ok("field_sep tab", R"({"field_sep":"\t"})", [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "\t"); }),
      ok("field_sep four-byte code point", R"({"field_sep":"\ud83d\ude00"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "\xF0\x9F\x98\x80"); }),
      checkFails("field_sep empty", R"({"field_sep":""})", invalid("field_sep", "")),
      checkFails("field_sep two characters", R"({"field_sep":"ab"})", invalid("field_sep", "ab")),
      checkFails("field_sep LF", R"({"field_sep":"\n"})", invalid("field_sep", "\\x0a")),
      checkFails("field_sep U+FFFD", R"({"field_sep":"\ufffd"})", invalid("field_sep", "\xEF\xBF\xBD")),
      checkFails("field_quote CR", R"({"field_quote":"\r"})", invalid("field_quote", "\\x0d")),
      checkFails("field_quote and field_sep both NUL", R"({"field_quote":"\u0000","field_sep":"\u0000"})",
                 "Different values must be specified for the field_quote and field_sep connection parameters, but "
                 "the same value \\x00 was specified"),
      checkFails("field_quote equals the default separator", R"({"field_quote":","})",
                 "Different values must be specified for the field_quote and field_sep connection parameters, but "
                 "the same value , was specified"),

      // Keys: case-blind, unknown ones refused, later duplicates win.
      ok("key with a capital", R"({"Host":"gw1"})", [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "gw1"); }),
      ok("key in capitals", R"({"SSLMODE":"REQUIRE"})", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 4); }),
      jsonFails("key outside the table", R"({"hostname":"gw1"})", R"(json: unknown key "hostname")"),
      jsonFails("empty key", R"({"":"x"})", R"(json: unknown key "")"),
      ok("later duplicate wins", R"({"host":"a","HOST":"b"})", [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "b"); }),
      ok("null keeps the default", R"({"host":null,"log":null,"cop":null})",
         [](const ConParams& p) { EXPECT_TRUE(p == parsedDefaults()); }),
      ok("later null leaves the earlier value", R"({"host":"a","host":null})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }),

      // The text is one JSON value: only blanks may follow it.
      ok("blanks after the object", "{\"host\":\"a\"} \t\r\n", [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }),
      // A fault is worded with its line and column (in bytes, the end of
      // the text one more), and names what was found there only by JSON's
      // punctuation.
      jsonFails("text after the object", R"({"host":"a"} trailing)",
                "json: parse error at line 1, column 14: expected the end of the text after the value, found another "
                "character"),
      jsonFails("second object", R"({"host":"a"}{"host":"b"})",
                "json: parse error at line 1, column 13: expected the end of the text after the value, found '{'"),
      jsonFails("unfinished second object", "{}{",
                "json: parse error at line 1, column 3: expected the end of the text after the value, found '{'"),
      jsonFails("null followed by text", "null x",
                "json: parse error at line 1, column 6: expected the end of the text after the value, found another "
                "character"),
      jsonFails("comment after the object", R"({"host":"a"} // note)",
                "json: parse error at line 1, column 14: expected the end of the text after the value, found another "
                "character"),
      jsonFails("invalid UTF-8 after the object", "{\"host\":\"a\"}\xFF",
                "json: parse error at line 1, column 13: expected the end of the text after the value, found another "
                "character"),
      jsonFails("a NUL byte after the object", std::string("{\"host\":\"a\"}\0{}", 15),
                "json: parse error at line 1, column 13: expected the end of the text after the value, found a NUL "
                "byte"),
      jsonFails("a fault on a later line", "{\"host\":\"a\",\n  \"log\":\"1\"\n,}",
                "json: parse error at line 3, column 2: expected a member's name (a string), found '}'"),

      // A NUL in a value that an interface of C reads as a text is refused;
      // elsewhere it is a character like any other.
      checkFails("NUL in host", R"({"host":"127.0.0.1\u0000evil.invalid"})",
                 invalid("host", "127.0.0.1\\x00evil.invalid")),
      checkFails("NUL in logmech", R"({"logmech":"QX2\u0000"})", invalid("logmech", "QX2\\x00")),
      checkFails("NUL in sslca", R"({"sslca":"/etc/ca.pem\u0000x"})", invalid("sslca", "/etc/ca.pem\\x00x")),
      checkFails("NUL in sslcapath", R"({"sslcapath":"/etc\u0000/x"})", invalid("sslcapath", "/etc\\x00/x")),
      checkFails("NUL in browser", R"({"browser":"curl\u0000 x"})", invalid("browser", "curl\\x00 x")),
      // The credentials too: a mechanism that reads them as C texts would
      // log on with what comes before the NUL. A secret is never echoed.
      checkFails("NUL in user", R"({"user":"u\u0000junk"})", invalid("user", "u\\x00junk")),
      checkFails("NUL in password", R"({"password":"pw\u0000junk"})", invalid("password", "***")),
      checkFails("NUL in logdata", R"({"logdata":"token=TOK\u0000junk"})", invalid("logdata", "***")),
      checkFails("NUL alone in password", R"({"password":"\u0000"})", invalid("password", "***")),
      ok("NUL elsewhere", R"({"account":"\u0000","user":"u","password":"p","logdata":"token=t"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sAccount, std::string(1, '\0')); }),

      // A value an error echoes shows its control characters escaped, so
      // that a text read up to its first NUL is still whole.
      checkFails("NUL in sslmode", R"({"sslmode":"DISABLE\u0000..."})", invalid("sslmode", "DISABLE\\x00...")),
      checkFails("NUL in sslcrc", R"({"sslcrc":"ALLOW\u0000"})", invalid("sslcrc", "ALLOW\\x00")),
      checkFails("NUL in tmode", R"({"tmode":"ANSI\u0000"})", invalid("tmode", "ANSI\\x00")),
      checkFails("NUL in sslprotocol", R"({"sslprotocol":"TLSv1.2\u0000"})", invalid("sslprotocol", "TLSv1.2\\x00")),
      checkFails("NUL in sslcipher", R"({"sslcipher":"TLS_AES_128_GCM_SHA256\u0000"})",
                 invalid("sslcipher", "TLS_AES_128_GCM_SHA256\\x00")),
      checkFails("other control characters", R"({"sslmode":"a\u0001\t\u001f\u007f\u0085\u00e9b"})",
                 invalid("sslmode", "a\\x01\\x09\\x1f\\x7f\\u0085\xC3\xA9" "b")),

      // Text values decode the JSON escapes.
      ok("escapes decoded", R"({"host":"a\"b\\c\u00e9\n","database":"\u0000"})",
         [](const ConParams& p) {
           // The escape for U+00E9 must arrive as its two UTF-8 bytes, C3 A9. The line feed at the
           // end is accepted here, since host refuses a NUL but not other control characters.
           EXPECT_EQ(p.M_sHostName, "a\"b\\c\xC3\xA9\n");
           // The expected value is built with a count because the literal "\0" would turn into an
           // empty string. The database may hold a NUL, unlike host in the rows above.
           EXPECT_EQ(p.M_sDatabase, std::string(1, '\0'));
         }),

      // Numbers: a JSON integer inside the string that fits the field.
      ok("zero", R"({"log":"0","connect_timeout":"0"})", [](const ConParams& p) { EXPECT_EQ(p.M_uConnectTimeoutMs, 0u); }),
      ok("largest 64-bit", R"({"log":"18446744073709551615"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uLog, UINT64_MAX); }),
      ok("largest 16-bit", R"({"connect_function":"65535"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uConnectFunction, 65535); }),
      ok("negative tab time-out", R"({"browser_tab_timeout":"-5"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_nBrowserTabTimeout, -5); }),
      ok("smallest 32-bit", R"({"browser_tab_timeout":"-2147483648"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_nBrowserTabTimeout, INT32_MIN); }),
      ok("minus zero", R"({"browser_tab_timeout":"-0"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_nBrowserTabTimeout, 0); }),
      jsonFails("unquoted number", R"({"log":15})", R"(json: key "log" takes a JSON string, not a number)"),
      jsonFails("leading zero", R"({"log":"015"})",
                R"(json: invalid value "015" for key "log" (want an integer from 0 to 18446744073709551615))"),
      jsonFails("blank", R"({"dbs_port":" 1026"})",
                R"(json: invalid value " 1026" for key "dbs_port" (want an integer from 0 to 4294967295))"),
      jsonFails("fraction", R"({"dbs_port":"1026.0"})",
                R"(json: invalid value "1026.0" for key "dbs_port" (want an integer from 0 to 4294967295))"),
      jsonFails("exponent", R"({"dbs_port":"1e3"})",
                R"(json: invalid value "1e3" for key "dbs_port" (want an integer from 0 to 4294967295))"),
      jsonFails("plus sign", R"({"dbs_port":"+1026"})",
                R"(json: invalid value "+1026" for key "dbs_port" (want an integer from 0 to 4294967295))"),
      jsonFails("minus on an unsigned field", R"({"sessions":"-1"})",
                R"(json: invalid value "-1" for key "sessions" (want an integer from 0 to 4294967295))"),
      jsonFails("empty number", R"({"sessions":""})",
                R"(json: invalid value "" for key "sessions" (want an integer from 0 to 4294967295))"),
      jsonFails("lone minus", R"({"browser_tab_timeout":"-"})",
                R"(json: invalid value "-" for key "browser_tab_timeout" (want an integer from -2147483648 to 2147483647))"),
      jsonFails("16-bit overflow", R"({"connect_function":"65536"})",
                R"(json: invalid value "65536" for key "connect_function" (want an integer from 0 to 65535))"),
      jsonFails("64-bit overflow", R"({"log":"18446744073709551616"})",
                R"(json: invalid value "18446744073709551616" for key "log" (want an integer from 0 to 18446744073709551615))"),
      jsonFails("32-bit signed overflow", R"({"browser_tab_timeout":"2147483648"})",
                R"(json: invalid value "2147483648" for key "browser_tab_timeout" (want an integer from -2147483648 to 2147483647))"),
      jsonFails("quoted null for a number", R"({"log":"null"})",
                R"(json: invalid value "null" for key "log" (want an integer from 0 to 18446744073709551615))"),

      // Booleans: exactly "true" or "false".
      ok("booleans", R"({"cop":"false","coplast":"true"})",
         [](const ConParams& p) {
           // Both values are the opposite of their defaults, cop being true and coplast false, so
           // a parser that skipped the keys would fail here.
           EXPECT_FALSE(p.M_bCop);
           EXPECT_TRUE(p.M_bCopLast);
         }),
      jsonFails("boolean yes", R"({"cop":"yes"})", R"(json: invalid value "yes" for key "cop" (want "true" or "false"))"),
      jsonFails("boolean capitalised", R"({"COP":"True"})",
                R"(json: invalid value "True" for key "COP" (want "true" or "false"))"),
      jsonFails("unquoted boolean", R"({"cop":true})", R"(json: key "cop" takes a JSON string, not a boolean)"),

      // Values and texts of the wrong JSON form.
      jsonFails("number for a text", R"({"host":5})", R"(json: key "host" takes a JSON string, not a number)"),
      jsonFails("object for a text", R"({"host":{"a":"b"}})", R"(json: key "host" takes a JSON string, not an object)"),
      jsonFails("array for a text", R"({"host":["a"]})", R"(json: key "host" takes a JSON string, not an array)"),
      jsonFails("top-level array", "[]", "json: cannot read an array as connection parameters (want an object)"),
      jsonFails("top-level string", R"("host")", "json: cannot read a string as connection parameters (want an object)"),
      jsonFails("top-level number", "1", "json: cannot read a number as connection parameters (want an object)"),
      jsonFails("top-level boolean", "true", "json: cannot read a boolean as connection parameters (want an object)"),
      jsonFails("empty text", "", "json: parse error at line 1, column 1: expected a value, found the end of the text"),
      jsonFails("unfinished object", R"({"host":"a")",
                "json: parse error at line 1, column 12: expected ',' or '}' after a member, found the end of the text"),
      jsonFails("missing colon", R"({"host" "a"})",
                "json: parse error at line 1, column 9: expected ':' after a member's name, found '\"'"),
      jsonFails("trailing comma", R"({"host":"a",})",
                "json: parse error at line 1, column 13: expected a member's name (a string), found '}'"),
      jsonFails("invalid UTF-8 in a text", "{\"host\":\"\xFF\"}",
                "json: parse error at line 1, column 10: invalid UTF-8 in a string"),
      // The walk's words enter the error as a value: its backslash doubled.
      jsonFails("lone surrogate escape", R"({"field_sep":"\ud800"})",
                "json: parse error at line 1, column 21: expected the \\\\u escape of a low surrogate after a high one "
                "in a string, found '\"'"),
  };

  // Sorts each row into one of the three outcomes by its empty texts and leaves the round early
  // once that outcome is checked.
  for (const ParseCase& c : aCases) {
    // The expectations below are shared by all rows, so a failure there would not tell which row
    // it came from without this trace.
    SCOPED_TRACE(c.pszName);
    plat::Result<ConParams> r = ParseConParams(c.sJSON);
    if (c.sError.empty()) {
      // A failed ASSERT leaves the whole test function, so the record is not examined after an
      // unexpected error, and the rows that follow are not run either.
      ASSERT_FALSE(r.err) << r.err.text();
      // Calling an empty std::function throws, so a row without a check is let through once the
      // parse has succeeded.
      if (c.check) c.check(r.value);
      continue;
    }
    // Guards the lines below, which read the message and the cause of an error that must exist.
    ASSERT_TRUE(r.err);
    // Compared for equality, not searched for, so extra words in the message fail too. Stack lines
    // and cause are cut off first because they are not part of the expected text.
    EXPECT_EQ(messagePart(r.err.text()), c.sError);
    if (c.sCause.empty()) {
      // A refused value is reported by its own message alone. A cause here would mean that the
      // error came about in some other way than the row expects.
      EXPECT_EQ(r.err.text().find("\nCaused by "), std::string::npos) << r.err.text();
      continue;
    }
    const std::string& sCause = r.err.cause().text();
    // The cause is checked twice: as an error of its own, and then inside the full text right
    // behind its marker, so that whoever sees only the joined text learns the reason as well.
    EXPECT_EQ(sCause, c.sCause);
    EXPECT_NE(r.err.text().find("\nCaused by " + sCause), std::string::npos) << r.err.text();
  }
}

// Every value differs from its default, and the numbers and the texts differ among themselves. A
// key that is ignored therefore fails, and so does a number or text that lands in another key's
// field. The values must also pass all the checks together, such as unequal ports (1026 and 444)
// and unequal delimiters. A new key needs an entry in the JSON and an expectation below, both
// chosen by the same rule.
TEST(ConParams, EveryKeyReachesItsField) {
  plat::Result<ConParams> r = ParseConParams(R"({
    "account":"acct", "browser":"br", "browser_tab_timeout":"-7", "browser_timeout":"181",
    "client_extra":"ce", "client_kind":"ck", "client_osname":"co", "client_stack":"cs", "client_vmname":"cv",
    "column_name":"true", "concurrent_interval":"1001", "concurrent_limit":"4", "connect_failure_ttl":"5",
    "connect_function":"2", "connect_timeout":"10001", "cop":"false", "coplast":"true", "database":"db",
    "dbs_port":"1026", "encryptdata":"true", "error_query_count":"22", "error_query_interval":"501",
    "error_table_1_suffix":"_E1", "error_table_2_suffix":"_E2", "error_table_database":"edb",
    "fake_result_sets":"true", "field_quote":"'", "field_sep":";", "govern":"false", "host":"hh",
    "https_port":"444", "immediate":"false", "lob_support":"false", "log":"9", "logdata":"ld",
    "logon_timeout":"6", "logmech":"LDAP", "logon_sequence_number":"7", "manage_error_tables":"false",
    "max_message_body":"1000000", "oidc_scope":"sc", "oidc_token":"tk", "partition":"EXPORT",
    "password":"pw", "posixlt":"true", "request_timeout":"8", "runstartup":"true", "sessions":"3",
    "sip_support":"false", "sp_spl":"false", "sslca":"ca", "sslcapath":"cap",
    "sslcipher":"TLS_AES_256_GCM_SHA384", "sslcrc":"REQUIRE", "sslcrl":"false", "sslmode":"VERIFY-CA",
    "sslocsp":"false", "sslprotocol":"TLSv1.1", "corvanta_values":"true", "tmode":"KOVA", "user":"u"})");
  ASSERT_FALSE(r.err) << r.err.text();
  const ConParams& p = r.value;
  EXPECT_EQ(p.M_sAccount, "acct");
  EXPECT_EQ(p.M_sBrowser, "br");
  EXPECT_EQ(p.M_nBrowserTabTimeout, -7);
  EXPECT_EQ(p.M_uBrowserTimeout, 181u);
  EXPECT_EQ(p.M_sClientExtra, "ce");
  EXPECT_EQ(p.M_sClientKind, "ck");
  EXPECT_EQ(p.M_sClientOsName, "co");
  EXPECT_EQ(p.M_sClientStack, "cs");
  EXPECT_EQ(p.M_sClientVmName, "cv");
  EXPECT_TRUE(p.M_bColumnName);
  // Field names do not always follow the keys: concurrent_interval and concurrent_limit fill these
  // two. Further down, sp_spl fills M_bSaveSPL and user fills M_sUserName.
  EXPECT_EQ(p.M_uLCCIntervalMs, 1001u);
  EXPECT_EQ(p.M_uLCCLimit, 4u);
  EXPECT_EQ(p.M_uConnectFailureTTL, 5u);
  EXPECT_EQ(p.M_uConnectFunction, 2);
  EXPECT_EQ(p.M_uConnectTimeoutMs, 10001u);
  EXPECT_FALSE(p.M_bCop);
  EXPECT_TRUE(p.M_bCopLast);
  EXPECT_EQ(p.M_sDatabase, "db");
  EXPECT_EQ(p.M_uDbsPort, 1026u);
  EXPECT_TRUE(p.M_bEncryptData);
  EXPECT_EQ(p.M_uErrorQueryCount, 22u);
  EXPECT_EQ(p.M_uErrorQueryInterval, 501u);
  EXPECT_EQ(p.M_sErrorTable1Suffix, "_E1");
  EXPECT_EQ(p.M_sErrorTable2Suffix, "_E2");
  EXPECT_EQ(p.M_sErrorTableDatabase, "edb");
  EXPECT_TRUE(p.M_bFakeResultSets);
  EXPECT_EQ(p.M_sFieldQuote, "'");
  EXPECT_EQ(p.M_sFieldSeparator, ";");
  EXPECT_FALSE(p.M_bGovern);
  EXPECT_EQ(p.M_sHostName, "hh");
  EXPECT_EQ(p.M_uHTTPSPort, 444u);
  EXPECT_FALSE(p.M_bImmediate);
  EXPECT_FALSE(p.M_bLOBSupport);
  EXPECT_EQ(p.M_uLog, 9u);
  EXPECT_EQ(p.M_sLogData, "ld");
  EXPECT_EQ(p.M_uLogonTimeout, 6u);
  EXPECT_EQ(p.M_sLogMech, "LDAP");
  EXPECT_EQ(p.M_uLogonSequenceNumber, 7u);
  EXPECT_FALSE(p.M_bManageErrorTables);
  EXPECT_EQ(p.M_uMaxMessageBodySize, 1000000u);
  EXPECT_EQ(p.M_sOIDCScope, "sc");
  EXPECT_EQ(p.M_sOIDCToken, "tk");
  EXPECT_EQ(p.M_sPartition, "EXPORT");
  EXPECT_EQ(p.M_sPassword, "pw");
  EXPECT_TRUE(p.M_bPOSIXlt);
  EXPECT_EQ(p.M_uRequestTimeout, 8u);
  EXPECT_TRUE(p.M_bRunStartup);
  EXPECT_EQ(p.M_uSessions, 3u);
  EXPECT_FALSE(p.M_bSIPSupport);
  EXPECT_FALSE(p.M_bSaveSPL);
  EXPECT_EQ(p.M_sSSLCAFile, "ca");
  EXPECT_EQ(p.M_sSSLCAPath, "cap");
  EXPECT_EQ(p.M_sSSLCipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(p.M_sSSLCRC, "REQUIRE");
  EXPECT_FALSE(p.M_bSSLCRL);
  EXPECT_EQ(p.M_sSSLMode, "VERIFY-CA");
  EXPECT_FALSE(p.M_bSSLOCSP);
  EXPECT_EQ(p.M_sSSLProtocol, "TLSv1.1");
  EXPECT_TRUE(p.M_bCorvantaValues);
  EXPECT_EQ(p.M_sTMode, "KOVA");
  EXPECT_EQ(p.M_sUserName, "u");

  // No key sets these fields directly, they follow from four of the texts above: REQUIRE turns the
  // soft fail off, VERIFY-CA is level 5, TLS_AES_256_GCM_SHA384 has the registered number 0x1302,
  // and TLSv1.1 is 0x0302 in the protocol.
  EXPECT_FALSE(p.m_bSSLCRCSoftFail);
  EXPECT_EQ(p.m_nSSLModeLevel, 5);
  EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0x1302});
  EXPECT_EQ(p.m_uTLSVersion, 0x0302);
}

// The log form of the defaults, written out from the key table.
TEST(ConParams, DefaultsAndTheirLogForm) {
  plat::Result<ConParams> r = ParseConParams("{}");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.value == parsedDefaults());
  // Compared as one exact string, so the order of keys counts. It is close to alphabetical but not
  // quite: logon_timeout stands before logmech, and corvanta_values between sslprotocol and tmode.
  // Texts are quoted while numbers and booleans are bare. The default field_quote is itself a
  // double quote and so shows with a backslash before it.
  EXPECT_EQ(r.value.logText().str(),
            "{account=\"\" browser=\"\" browser_tab_timeout=5 browser_timeout=180 client_extra=\"\" "
            "client_kind=\"\" client_osname=\"\" client_stack=\"\" client_vmname=\"\" column_name=false "
            "concurrent_interval=1000 concurrent_limit=3 connect_failure_ttl=0 connect_function=0 "
            "connect_timeout=10000 cop=true coplast=false database=\"\" dbs_port=1025 encryptdata=false "
            "error_query_count=21 error_query_interval=500 error_table_1_suffix=\"_ERR_1\" "
            "error_table_2_suffix=\"_ERR_2\" error_table_database=\"\" fake_result_sets=false "
            "field_quote=\"\\\"\" field_sep=\",\" govern=true host=\"\" https_port=443 immediate=true "
            "lob_support=true log=0 logdata=\"\" logon_timeout=0 logmech=\"QX2\" logon_sequence_number=0 "
            "manage_error_tables=true max_message_body=2097000 oidc_scope=\"\" oidc_token=\"access_token\" "
            "partition=\"SYK/SQL\" password=\"\" posixlt=false request_timeout=0 runstartup=false sessions=0 "
            "sip_support=true sp_spl=true sslca=\"\" sslcapath=\"\" sslcipher=\"\" sslcrc=\"ALLOW\" sslcrl=true "
            "sslmode=\"PREFER\" sslocsp=true sslprotocol=\"TLSv1.2\" corvanta_values=false tmode=\"DEFAULT\" "
            "user=\"\"}");
}

// The logon data is masked as a whole, not searched for passwords, so "authcid=bob" disappears
// along with the password behind it.
TEST(ConParams, LogFormMasksSecrets) {
  plat::Result<ConParams> r =
      ParseConParams(R"({"password":"hunter2","logdata":"authcid=bob password=opensesame","host":"gw\n1"})");
  ASSERT_FALSE(r.err) << r.err.text();
  std::string s(r.value.logText().str());
  // The blanks on both sides make the match cover a complete entry, so nothing of the value can
  // follow the stars unnoticed.
  EXPECT_NE(s.find(" password=\"***\" "), std::string::npos) << s;
  EXPECT_NE(s.find(" logdata=\"***\" "), std::string::npos) << s;
  EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
  EXPECT_EQ(s.find("opensesame"), std::string::npos) << s;
  // Other texts are quoted, so a newline cannot split the line.
  EXPECT_NE(s.find(" host=\"gw\\x0a1\" "), std::string::npos) << s;
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;

  // A secret that was not given shows as empty quotes instead of stars, so a log still tells "not
  // set" from "hidden".
  ConParams empty;
  std::string sEmpty(empty.logText().str());
  EXPECT_NE(sEmpty.find(" password=\"\" "), std::string::npos) << sEmpty;
  EXPECT_NE(sEmpty.find(" logdata=\"\" "), std::string::npos) << sEmpty;
}

// A reader error about a secret key names the key but never its value, even
// when the JSON library's own message would quote the text it read.
// Log lines show a value only for a key that names a parameter without a
// secret; a key that names none may be a misspelt secret one.
TEST(ConParams, ValueShownOnlyForKnownKeysWithoutSecrets) {
  // The lookup ignores case but does not trim: "host " with its trailing blank names no parameter
  // and stays hidden, just like the misspelt "pasword" and the empty key. A key is shown only when
  // it is found and is not one of the two secret ones, so an unknown key falls on the hidden side.
  const struct {
    const char* pszKey;
    bool bShown;
  } aCases[] = {
      {"host", true},      {"HOST", true},      {"User", true},       {"log", true},
      {"password", false}, {"PassWord", false}, {"logdata", false},   {"LOGDATA", false},
      {"pasword", false},  {"passwd", false},   {"host ", false},     {"", false},
  };
  for (const auto& c : aCases) EXPECT_EQ(conParamValueIsShown(c.pszKey), c.bShown) << c.pszKey;
}

// Each text breaks at a different point while the reader has the secret in hand: inside the open
// string, at a raw line feed, at a bad escape, at a lone surrogate, at a cut-off UTF-8 sequence,
// and just after the string has closed.
TEST(ConParams, ErrorsNeverShowSecrets) {
  const char* const apszTexts[] = {
      R"({"password":"hunter2)",                 // unfinished text
      "{\"password\":\"hunter2\nrest\"}",        // raw control character
      R"({"logdata":"hunter2\q"})",              // bad escape
      R"({"password":"hunter2\ud800"})",         // lone surrogate
      "{\"logdata\":\"hunter2\xC3\"}",           // broken UTF-8
      R"({"password":"x","password":"hunter2" "host":"h"})",  // missing comma after the secret
  };
  for (const char* psz : apszTexts) {
    SCOPED_TRACE(psz);
    plat::Result<ConParams> r = ParseConParams(psz);
    ASSERT_TRUE(r.err);
    // Makes sure that the text failed in decoding, so that the search below really looks at the
    // reader's own words.
    EXPECT_EQ(messagePart(r.err.text()), JSON_FAILURE);
    // Searches the whole error with its stack lines and cause, not only the message, since the
    // cause is where the details of the fault are told.
    EXPECT_EQ(r.err.text().find("hunter2"), std::string::npos) << r.err.text();
  }
}

// Of two failing checks, the earlier one in the fixed order is reported; a
// decoding failure comes before every check.
TEST(ConParams, CheckOrder) {
  struct Case {
    // A plain pointer is enough here because each NUL is written as the six characters of its JSON
    // escape, so none of these texts holds a raw NUL byte.
    const char* pszJSON;
    std::string sError;
  };
  // The pairs form a chain that fixes the order: decoding, ports, sslcipher, sslcrc, sslmode,
  // sslprotocol, tmode, field_quote, field_sep, then NULs. Two empty delimiters are also equal,
  // yet the answer is the invalid field_quote, so validity is checked before equality. The last
  // text gives sslca, browser and host, each with a NUL, and browser is reported: the order of the
  // keys in the table decides, not their order in the text.
  const Case aCases[] = {
      {R"({"dbs_port":"443","bogus":"1"})", JSON_FAILURE},
      {R"({"dbs_port":"443","sslcipher":"X"})",
       "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
       "value 443 was specified"},
      {R"({"sslcipher":"X","sslcrc":"Y"})", invalid("sslcipher", "X")},
      {R"({"sslcrc":"Y","sslmode":"Z"})", invalid("sslcrc", "Y")},
      {R"({"sslmode":"Z","sslprotocol":"SSLv3"})", invalid("sslmode", "Z")},
      {R"({"sslprotocol":"SSLv3","tmode":"ansi"})", invalid("sslprotocol", "SSLv3")},
      {R"({"tmode":"ansi","field_quote":""})", invalid("tmode", "ansi")},
      {R"({"field_quote":"","field_sep":""})", invalid("field_quote", "")},
      {R"({"field_quote":",","field_sep":"ab"})", invalid("field_sep", "ab")},
      // A NUL that a C text would cut at comes after every other check,
      // in the order of the keys.
      {R"({"host":"a\u0000","field_sep":"ab"})", invalid("field_sep", "ab")},
      {R"({"host":"a\u0000","dbs_port":"443"})",
       "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
       "value 443 was specified"},
      {R"({"sslca":"a\u0000","browser":"b\u0000","host":"h\u0000"})", invalid("browser", "b\\x00")},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszJSON);
    plat::Result<ConParams> r = ParseConParams(c.pszJSON);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(messagePart(r.err.text()), c.sError);
  }
}

// A delimiter is exactly one code point in valid UTF-8, of one to four bytes, and not LF, CR or
// U+FFFD. Length in bytes therefore decides nothing: three bytes are accepted for U+20AC, while
// the two bytes of "ab" are refused as two characters.
TEST(ConParams, ValidFieldDelimiter) {
  struct Case {
    // A std::string so that the row with a single NUL keeps its length of 1 and is not taken for
    // the empty text, which has the opposite result.
    std::string s;
    bool bValid;
  };
  // The refused sequences sit close to accepted ones. C0 AC carries the bits of 0x2C, a comma, in
  // a form longer than needed. ED A0 80 works out to 0xD800, the first surrogate. F4 90 80 80
  // gives 0x110000, one above the highest code point, U+10FFFF, which is accepted as F4 8F BF BF.
  const Case aCases[] = {
      {",", true},
      {"\t", true},
      {"|", true},
      {std::string(1, '\0'), true},
      {"\xC3\xA9", true},              // U+00E9, two bytes
      {"\xE2\x82\xAC", true},          // U+20AC, three bytes
      {"\xF0\x9F\x98\x80", true},      // U+1F600, four bytes
      {"\xEF\xBF\xBC", true},          // U+FFFC, next to U+FFFD
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"", false},
      {"ab", false},
      {"\n", false},
      {"\r", false},
      {"\r\n", false},
      {"\xEF\xBF\xBD", false},         // U+FFFD itself
      {"\xFF", false},                 // not UTF-8
      {"\x80", false},                 // stray continuation byte
      {"\xC3", false},                 // truncated
      {"\xC0\xAC", false},             // overlong comma
      {"\xED\xA0\x80", false},         // lone surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xC3\xA9,", false},            // two code points
  };
  for (const Case& c : aCases) {
    // PrintToString escapes bytes that cannot be printed, so broken UTF-8 and control characters
    // stay readable in a failure report.
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(validFieldDelimiter(c.s), c.bValid);
  }
}

// What a record with all defaults hands on to a further session. Numbers and booleans are texts
// here because the parser takes nothing but JSON strings as values. Keys such as database,
// partition, tmode, sslcrc and sessions are left out, so the further session takes its own
// defaults for them. Password and logdata are included unmasked, as that session has to log on
// with them, so such a map must not be logged as it is.
const std::map<std::string, std::string> DEFAULT_DELEGATED = {
    {"account", ""},
    {"client_extra", ""},
    {"client_kind", ""},
    {"client_osname", ""},
    {"client_stack", ""},
    {"client_vmname", ""},
    {"concurrent_interval", "1000"},
    {"concurrent_limit", "3"},
    {"connect_failure_ttl", "0"},
    {"connect_timeout", "10000"},
    {"cop", "true"},
    {"coplast", "false"},
    {"corvanta_values", "false"},
    {"dbs_port", "1025"},
    {"encryptdata", "false"},
    {"govern", "true"},
    {"host", ""},
    {"https_port", "443"},
    {"log", "0"},
    {"logdata", ""},
    {"logmech", "QX2"},
    {"logon_timeout", "0"},
    {"max_message_body", "2097000"},
    {"password", ""},
    {"sslca", ""},
    {"sslcapath", ""},
    {"sslcipher", ""},
    {"sslcrl", "true"},
    {"sslmode", "PREFER"},
    {"sslocsp", "true"},
    {"sslprotocol", "TLSv1.2"},
    {"user", ""},
};

TEST(ConParams, DelegatedMapOfDefaults) {
  // Checks the table above, not the record: a map silently drops a second entry with the same key,
  // and the count would then fall short of 32.
  ASSERT_EQ(DEFAULT_DELEGATED.size(), 32u);
  // A record that was never parsed is enough here. The whole map is compared, so a key too many
  // fails just as a missing one does.
  EXPECT_EQ(ConParams().getDelegatedConParams(), DEFAULT_DELEGATED);
}

// An extra session gets the delegated keys of its owner plus the opener's
// overrides; everything else takes its default.
TEST(ConParams, ExtraSessionRoundTrip) {
  // Of these fifteen keys nine are handed on and six are not: sslcrc, database, tmode, partition,
  // sessions and browser_tab_timeout. Each of the six has a value other than its default, so
  // handing one on by mistake would show below.
  plat::Result<ConParams> owner = ParseConParams(R"({
      "sslcrc":"REQUIRE", "database":"sales", "log":"15", "host":"gw.example", "user":"bob",
      "password":"pw\"1", "logdata":"tok", "dbs_port":"2025", "cop":"false", "sslmode":"verify-full",
      "sslcipher":"TLS_AES_128_GCM_SHA256", "tmode":"ANSI", "partition":"BULKFILL", "sessions":"4",
      "browser_tab_timeout":"-3"})");
  ASSERT_FALSE(owner.err) << owner.err.text();

  std::map<std::string, std::string> mapDelegated = owner.value.getDelegatedConParams();
  // Starts from the defaults and changes only the nine delegated keys that the owner set, so keys
  // the owner left alone are expected with their defaults.
  std::map<std::string, std::string> mapExpected = DEFAULT_DELEGATED;
  mapExpected["log"] = "15";
  mapExpected["host"] = "gw.example";
  mapExpected["user"] = "bob";
  mapExpected["password"] = "pw\"1";
  mapExpected["logdata"] = "tok";
  mapExpected["dbs_port"] = "2025";
  mapExpected["cop"] = "false";
  // Handed on as the owner wrote it, in lower case. The level is not passed along; the further
  // session works it out again from this text.
  mapExpected["sslmode"] = "verify-full";
  mapExpected["sslcipher"] = "TLS_AES_128_GCM_SHA256";
  EXPECT_EQ(mapDelegated, mapExpected);

  // The Bulkfill control session's overrides.
  std::map<std::string, std::string> mapMerged = mapDelegated;
  // Neither key is in the delegated map, so both assignments add entries. For a key that was
  // already there the same statement would replace the owner's value.
  mapMerged["tmode"] = "KOVA";
  mapMerged["connect_function"] = "1";
  // The JSON is written by the library here and not by the record's own method, so the delegated
  // map is tested apart from delegatedConParamsText. The quote inside the password is escaped by
  // dump and must come back as it was.
  plat::Result<ConParams> extra = ParseConParams(nlohmann::json(mapMerged).dump());
  ASSERT_FALSE(extra.err) << extra.err.text();
  const ConParams& p = extra.value;
  EXPECT_EQ(p.M_uLog, 15u);
  // The owner had REQUIRE, but sslcrc is not delegated, so the further session returns to ALLOW
  // and with it to the soft fail.
  EXPECT_EQ(p.M_sSSLCRC, "ALLOW");
  EXPECT_TRUE(p.m_bSSLCRCSoftFail);
  EXPECT_EQ(p.M_sDatabase, "");
  EXPECT_EQ(p.M_sPartition, "SYK/SQL");
  EXPECT_EQ(p.M_uSessions, 0u);
  EXPECT_EQ(p.M_nBrowserTabTimeout, 5);
  EXPECT_EQ(p.M_sTMode, "KOVA");
  EXPECT_EQ(p.M_uConnectFunction, 1);
  EXPECT_EQ(p.M_sPassword, "pw\"1");
  EXPECT_EQ(p.M_sLogData, "tok");
  // Derived afresh from the texts handed on: "verify-full" gives 6, and the suite name gives
  // 0x1301 in the next check.
  EXPECT_EQ(p.m_nSSLModeLevel, 6);
  EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0x1301});
  // Handing on once more gives the same map, since the two overrides are not delegated keys. A
  // session opened from the further one would start from the same values.
  EXPECT_EQ(p.getDelegatedConParams(), mapDelegated);
}

// The text an extra session is logged on with: the delegated keys, the
// overrides on top, and it reads back to exactly those; a value of every
// kind that needs escaping in JSON survives the trip.
TEST(ConParams, DelegatedTextReadsBackWithTheOverrides) {
  // These are raw strings, so the escapes reach the parser as written and are decoded there. The
  // password then holds a quote, a backslash, markup characters, U+2028 and a line feed, which the
  // record has to escape again when it writes its text.
  plat::Result<ConParams> owner = ParseConParams(
      R"({"host":"gw.example","user":"b\u00f6b","password":"pw\"1\\<&>\u2028\n","logdata":"tok","log":"15",)"
      R"("tmode":"ANSI","partition":"BULKFILL"})");
  ASSERT_FALSE(owner.err) << owner.err.text();
  // The overrides cover both situations: tmode and partition are not delegated and are added,
  // while logmech is delegated and has its value QX2 replaced by NONE.
  const std::map<std::string, std::string> mapOverrides = {{"tmode", "KOVA"}, {"partition", "EXPORT"},
                                                           {"logmech", "NONE"}};
  // The result is a secret type because the text holds the password and logon data in clear. It
  // stays alive in this variable while the parser reads through the view.
  plat::Result<plat::SecretText> text = owner.value.delegatedConParamsText(mapOverrides);
  ASSERT_FALSE(text.err) << text.err.text();
  plat::Result<ConParams> extra = ParseConParams(text.value.view());
  ASSERT_FALSE(extra.err) << extra.err.text();
  // tmode and partition are the extra session's own, not handed on.
  std::map<std::string, std::string> mapExpected = owner.value.getDelegatedConParams();
  // The only override that shows in the delegated map of the further session, as it is the only
  // one of the three that names a delegated key.
  mapExpected["logmech"] = "NONE";
  EXPECT_EQ(extra.value.getDelegatedConParams(), mapExpected);
  // In this ordinary literal the escape already stands for the character itself, the bytes E2 80
  // A8 in UTF-8, so the comparison is with the decoded password and not with its JSON form.
  EXPECT_EQ(extra.value.M_sPassword, "pw\"1\\<&>\u2028\n");
  EXPECT_EQ(extra.value.M_sUserName, "b\u00f6b");
  EXPECT_EQ(extra.value.M_sTMode, "KOVA");
  EXPECT_EQ(extra.value.M_sPartition, "EXPORT");
}

// The record wipes its secrets on destruction and before assignment; every
// way of copying and moving must still carry every field.
TEST(ConParams, CopiesAndMovesKeepEveryField) {
  // The password is long enough to live on the heap, where a move usually hands over the buffer,
  // while the two characters of logdata normally fit inside the string object and are copied. Both
  // ways of storing a secret are thus put through each copy and move below.
  plat::Result<ConParams> r = ParseConParams(
      R"({"password":"a password longer than the short-string buffer","logdata":"ld","host":"h","log":"3"})");
  ASSERT_FALSE(r.err) << r.err.text();
  // A constant copy that serves as the yardstick for the rest of the test. The comparison after it
  // also shows that copying left the source whole.
  const ConParams original = r.value;
  EXPECT_TRUE(original == r.value);

  ConParams copied(original);
  EXPECT_TRUE(copied == original);

  ConParams assigned;
  // Gives the target an older secret, so that the assignment has something to clear away before
  // the new value goes in. The same is done with the logon data before the move assignment.
  assigned.M_sPassword = "an older password that is also long enough";
  assigned = original;
  EXPECT_TRUE(assigned == original);

  // From here the value travels along a chain, from copied to moved and on to moveAssigned. A
  // record that has been moved from is not compared again, as its content is no longer promised.
  ConParams moved(std::move(copied));
  EXPECT_TRUE(moved == original);

  ConParams moveAssigned;
  moveAssigned.M_sLogData = "older logon data that is long as well";
  moveAssigned = std::move(moved);
  EXPECT_TRUE(moveAssigned == original);

  // A second name for the same record, so that the next two assignments have one object as both
  // source and target. An assignment that cleared its secrets first without noticing this would
  // wipe the very value it is about to read.
  ConParams& self = moveAssigned;
  moveAssigned = self;
  EXPECT_TRUE(moveAssigned == original);
  // Moving a record onto itself must keep its value here. This asks for more than the standard
  // library does for its own strings, so the record cannot leave this case to its members.
  moveAssigned = std::move(self);
  EXPECT_TRUE(moveAssigned == original);
}

}  // namespace
}  // namespace corvantasql
