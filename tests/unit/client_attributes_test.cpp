// The client-attributes parcel: whole parcels against bytes worked out by
// hand, the 500-character cut, the feature text, the endpoints, the
// connected host name, the confidentiality letter, and what the system
// supplies by default.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantasql/session/client_attributes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/session/version.h"
#include "platform/bytes.h"
#include "library_module.h"
#include "wire_bytes.h"

namespace {

using corvantasql::clientAttributeFacts;
using corvantasql::composeClientAttributesParcel;
using corvantasql::corvantaConnection;
using plat::Bytes;
using wire_bytes::cat;
using wire_bytes::text;

// Builds a connection straight from JSON parameters, with no logon and no socket. The tests then
// set m_config, m_sConnectedHostName and the like by hand. A parse error only records a failure
// and the test runs on, because the helper returns a value and so cannot use ASSERT.
std::unique_ptr<corvantaConnection> connectionWith(const std::string& sJSON) {
  auto con = std::make_unique<corvantaConnection>();
  auto [params, err] = corvantasql::ParseConParams(sJSON);
  EXPECT_FALSE(err) << err.text();
  con->m_params = std::move(params);
  return con;
}

// Fixed facts in place of those of the running process, so the expected bytes are the same on
// every machine. Several expectations below hold these values or their lengths, so a change here
// means working out the golden parcel's lengths again.
clientAttributeFacts plainFacts() {
  clientAttributeFacts f;
  f.sProcessID = "4242";
  f.sUserName = "ann";
  f.sProgramName = "/opt/app/bin/run";
  f.sStack = "";
  f.sPlatform = "linux amd64";
  f.sRuntime = "rt 1.0 linux amd64";
  f.sVersionNumber = "9.9.9";
  f.sLocalAddr = "10.0.0.5:50000";
  f.sRemoteAddr = "10.0.0.9:1025";
  f.bTLSSocket = false;
  return f;
}

// Reads the parcel back the way the database does: the items by id, in
// order. Text items lose their character-set byte.
struct item {
  uint16_t uId;
  Bytes abValue;
};
// Values are kept raw here, so a text item still begins with its byte 191; textItem is what strips
// it. The walk also checks the framing, so each test that reads an item by id tests the parcel's
// structure as well.
std::vector<item> readItems(const Bytes& abParcel) {
  std::vector<item> a;
  EXPECT_GE(abParcel.size(), 4u);
  EXPECT_EQ(plat::getU16(&abParcel[0]), 189);
  // The length in the header counts the four header bytes too, so it must equal the size of the
  // whole parcel.
  EXPECT_EQ(plat::getU16(&abParcel[2]), abParcel.size());
  size_t n = 4;
  while (n + 4 <= abParcel.size()) {
    const uint16_t uId = plat::getU16(&abParcel[n]);
    const uint16_t uLen = plat::getU16(&abParcel[n + 2]);
    n += 4;
    EXPECT_LE(n + uLen, abParcel.size());
    // EXPECT_LE does not stop the function; without this break an overlong item length would build
    // iterators beyond the end of the parcel.
    if (n + uLen > abParcel.size()) break;
    a.push_back({uId, Bytes(abParcel.begin() + n, abParcel.begin() + n + uLen)});
    n += uLen;
    // Stopping at the end item leaves n just behind it, so the check after the loop fails if
    // anything follows. A parcel that ends in a partial item header, under four bytes, fails there
    // too.
    if (uId == 0x7FFF) break;
  }
  EXPECT_EQ(n, abParcel.size());
  return a;
}
// Tells an absent item (nullopt) from one that is present with no text (an empty string, the value
// being 191 alone). The first item with the id wins; a second one would go unnoticed.
std::optional<std::string> textItem(const Bytes& abParcel, uint16_t uId) {
  for (const item& it : readItems(abParcel)) {
    if (it.uId != uId) continue;
    EXPECT_FALSE(it.abValue.empty());
    // The expectation above does not end the function, and reading the first byte of an empty
    // value would be undefined.
    if (it.abValue.empty()) return std::string();
    EXPECT_EQ(it.abValue[0], 191);
    return std::string(it.abValue.begin() + 1, it.abValue.end());
  }
  return std::nullopt;
}
// The substitute text matches no expected feature text, so a missing item 30 shows up as a plain
// mismatch and the optional is not read while empty.
std::string features(const Bytes& abParcel) { return textItem(abParcel, 30).value_or("<none>"); }

// Searches the parcel's raw bytes without regard to item borders, so a text is found in whatever
// item holds it.
bool contains(const Bytes& ab, std::string_view s) {
  return std::search(ab.begin(), ab.end(), s.begin(), s.end()) != ab.end();
}

// A socket that only tells its ends and its kind.
class FakeSocket final : public plat::StreamConn {
 public:
  FakeSocket(std::string sLocal, std::string sRemote, bool bTLS)
      : m_sLocal(std::move(sLocal)), m_sRemote(std::move(sRemote)), m_bTLS(bTLS) {}
  plat::Error write(plat::ByteView) override { return plat::Error(); }
  plat::Error setReadDeadline(std::optional<plat::MonoTime>) override { return plat::Error(); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return plat::Error(); }
  plat::Error close() override { return plat::Error(); }
  bool isClosed() const override { return false; }
  std::string localAddr() const override { return m_sLocal; }
  std::string remoteAddr() const override { return m_sRemote; }
  bool isTLS() const override { return m_bTLS; }

 protected:
  // Reports end of stream with no bytes, so code that tried to read from this socket would get an
  // end at once and not wait.
  plat::Result<size_t> readSome(std::span<uint8_t>) override { return {0, plat::ErrEOF()}; }

 private:
  std::string m_sLocal, m_sRemote;
  bool m_bTLS;
};

// A plain socket with TLS mode DISABLE, the session connected to the very
// name given as "host": no item 45, CERT=U, letter U, every server feature
// off.
TEST(ClientAttributes, PlainSocketGolden) {
  auto con = connectionWith(R"({"host":"gw","sslmode":"DISABLE"})");
  con->m_sConnectedHostName = "gw";
  // Each item is a two-byte id, a two-byte length and the value, high byte first. A text's length
  // counts its byte 191: "gw" is 2 + 1 = 3. Numbers and the letter carry no such byte. The parcel
  // length is the 4 header bytes plus all items with their own 4-byte headers, so one more
  // character in a text raises both the item's length and the 265.
  const Bytes abExpected = cat({
      {0x00, 0xBD, 0x01, 0x09},  // flavor 189, parcel length 265
      {0x00, 0x07, 0x00, 0x03, 0xBF}, text("gw"),
      {0x00, 0x08, 0x00, 0x05, 0xBF}, text("4242"),
      {0x00, 0x09, 0x00, 0x04, 0xBF}, text("ann"),
      {0x00, 0x0A, 0x00, 0x11, 0xBF}, text("/opt/app/bin/run"),
      {0x00, 0x0B, 0x00, 0x0C, 0xBF}, text("linux amd64"),
      {0x00, 0x16, 0x00, 0x13, 0xBF}, text("rt 1.0 linux amd64"),
      {0x00, 0x1C, 0x00, 0x02, 0xBF}, text("G"),
      {0x00, 0x1D, 0x00, 0x06, 0xBF}, text("9.9.9"),
      {0x00, 0x1E, 0x00, 0x6E, 0xBF},
      text("RT=rt 1.0 linux amd64;SCS=UTF8;CCS=UTF8;LOB=N;SIP=N;TM=K;ENC=N;DP=1025;HP=443;SSL=1;"
           "SSLM=DISABLE;CERT=U;BA=N;"),
      {0x00, 0x1F, 0x00, 0x09, 0xBF}, text("10.0.0.5"),
      {0x00, 0x20, 0x00, 0x02, 0xC3, 0x50},  // 50000
      {0x00, 0x21, 0x00, 0x09, 0xBF}, text("10.0.0.9"),
      {0x00, 0x22, 0x00, 0x02, 0x04, 0x01},  // 1025
      {0x00, 0x3A, 0x00, 0x01, 'U'},
      {0x7F, 0xFF, 0x00, 0x00},
  });
  EXPECT_EQ(composeClientAttributesParcel(*con, plainFacts()), abExpected);
}

// A TLS socket with every parameter given, IPv6 endpoints, a discovered
// name, the browser flow and the certificate status.
TEST(ClientAttributes, TlsSocketGolden) {
  auto con = connectionWith(R"({"host":"db.example","sslmode":"verify-full","tmode":"ANSI",)"
                            R"("encryptdata":"true","dbs_port":"1026","https_port":"8443",)"
                            R"("client_extra":"APP=x;","client_kind":"R","client_osname":"myos",)"
                            R"("client_vmname":"myvm","client_stack":"pkg/a"})");
  // Set by hand because no server has answered; both must be nonzero for LOB=Y and SIP=Y.
  con->m_config.M_uMultipartParcelAndLOBSupport = 1;
  con->m_config.M_uSIPResponseSupport = 1;
  con->m_sCertStatus = "V,PU,DU,SA,CY,HY,RY,IN,FY,SA";
  con->m_bBrowserAuth = true;
  con->m_sConnectedHostName = "cop1.db.example";
  clientAttributeFacts f;
  f.sProcessID = "7";
  // An empty user name does not drop item 9: it is sent with length 1, the byte 191 alone.
  f.sUserName = "";
  f.sProgramName = "-";
  f.sStack = "libx/y.so main";
  f.sPlatform = "linux amd64";
  f.sRuntime = "rt 2 linux amd64";
  f.sVersionNumber = "1.2.3";
  f.sLocalAddr = "[::1]:40000";
  f.sRemoteAddr = "[fe80::1]:8443";
  f.bTLSSocket = true;
  // The client_ parameters replace the gathered texts in items 11 and 22, yet the RT pair still
  // holds the gathered runtime text, not "myvm". DP and HP come from the parameters and not from
  // the socket, whose remote port is 8443 while DP is 1026. Brackets around IPv6 hosts are
  // removed.
  const Bytes abExpected = cat({
      {0x00, 0xBD, 0x01, 0x2E},  // flavor 189, parcel length 302
      {0x00, 0x07, 0x00, 0x0B, 0xBF}, text("db.example"),
      {0x00, 0x08, 0x00, 0x02, 0xBF}, text("7"),
      {0x00, 0x09, 0x00, 0x01, 0xBF},
      {0x00, 0x0A, 0x00, 0x17, 0xBF}, text("- pkg/a libx/y.so main"),
      {0x00, 0x0B, 0x00, 0x05, 0xBF}, text("myos"),
      {0x00, 0x16, 0x00, 0x05, 0xBF}, text("myvm"),
      {0x00, 0x1C, 0x00, 0x02, 0xBF}, text("R"),
      {0x00, 0x1D, 0x00, 0x06, 0xBF}, text("1.2.3"),
      {0x00, 0x1E, 0x00, 0x92, 0xBF},
      text("APP=x;RT=rt 2 linux amd64;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=A;ENC=Y;DP=1026;HP=8443;SSL=6;"
           "SSLM=verify-full;CERT=V,PU,DU,SA,CY,HY,RY,IN,FY,SA;BA=Y;"),
      {0x00, 0x1F, 0x00, 0x04, 0xBF}, text("::1"),
      {0x00, 0x20, 0x00, 0x02, 0x9C, 0x40},  // 40000
      {0x00, 0x21, 0x00, 0x08, 0xBF}, text("fe80::1"),
      {0x00, 0x22, 0x00, 0x02, 0x20, 0xFB},  // 8443
      {0x00, 0x2D, 0x00, 0x10, 0xBF}, text("cop1.db.example"),
      {0x00, 0x3A, 0x00, 0x01, 'V'},
      {0x7F, 0xFF, 0x00, 0x00},
  });
  EXPECT_EQ(composeClientAttributesParcel(*con, f), abExpected);
}

// Item 7 is the first of the body: id, length, 191, then the host cut to
// 500 characters (an invalid byte counts as one).
TEST(ClientAttributes, HostCutTo500Characters) {
  struct Case {
    const char* pszName;
    std::string sHost;
    Bytes abLength;
    std::string sSent;
  };
  // 499 single bytes and one three-byte character make 500 characters in 502 bytes. With the byte
  // 191 the length is 503, or 0x01F7, which shows that the cut counts characters and does not
  // split the last one.
  const std::string sEuroAtEnd = std::string(499, 'a') + "\xE2\x82\xAC";
  const Case aCases[] = {
      {"ascii 600", std::string(600, 'h'), {0x01, 0xF5}, std::string(500, 'h')},
      {"two-byte 600", [] { std::string s; for (int i = 0; i < 600; ++i) s += "\xC3\xA9"; return s; }(),
       {0x03, 0xE9}, [] { std::string s; for (int i = 0; i < 500; ++i) s += "\xC3\xA9"; return s; }()},
      {"invalid bytes 600", std::string(600, '\xFF'), {0x01, 0xF5}, std::string(500, '\xFF')},
      {"three-byte 500th", sEuroAtEnd + "b", {0x01, 0xF7}, sEuroAtEnd},
      {"exactly 500", std::string(500, 'h'), {0x01, 0xF5}, std::string(500, 'h')},
      {"empty", "", {0x00, 0x01}, ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    auto con = connectionWith("{}");
    // Set past the JSON parser, so the invalid bytes reach the composer exactly as written.
    con->m_params.M_sHostName = c.sHost;
    const Bytes ab = composeClientAttributesParcel(*con, plainFacts());
    // The id of the next item is part of the comparison: it proves that the host value ends where
    // its length says, with no bytes left over from the cut.
    const Bytes abItem = cat({{0x00, 0x07}, c.abLength, {0xBF}, text(c.sSent), {0x00, 0x08}});
    ASSERT_GE(ab.size(), 4 + abItem.size());
    EXPECT_EQ(Bytes(ab.begin() + 4, ab.begin() + 4 + abItem.size()), abItem);
  }
}

// The cut applies to the composed texts as a whole: the program text with
// the stacks, and the feature text, whose later pairs fall away.
TEST(ClientAttributes, ComposedTextsCut) {
  auto con = connectionWith("{}");
  con->m_params.M_sClientExtra = std::string(495, 'x');
  con->m_params.M_sClientStack = std::string(600, 's');
  const Bytes ab = composeClientAttributesParcel(*con, plainFacts());
  // 495 characters of client text leave room for five more, "RT=rt", so the cut can fall in the
  // middle of a pair.
  EXPECT_EQ(features(ab), std::string(495, 'x') + "RT=rt");
  // The path has 16 characters and the space is one more, which leaves 483 of the 600 for the
  // stack.
  EXPECT_EQ(textItem(ab, 10), "/opt/app/bin/run " + std::string(483, 's'));
}

TEST(ClientAttributes, ProgramTextParts) {
  struct Case {
    const char* pszClientStack;
    const char* pszStack;
    const char* pszExpected;
  };
  // The parts stand in the order program, client_stack, gathered stack, with one space between
  // those that are not empty. An empty part must not leave a double or trailing space.
  const Case aCases[] = {
      {"", "", "/opt/app/bin/run"},
      {"r/pkg", "", "/opt/app/bin/run r/pkg"},
      {"", "lib/a.so b", "/opt/app/bin/run lib/a.so b"},
      {"r/pkg", "lib/a.so", "/opt/app/bin/run r/pkg lib/a.so"},
  };
  for (const Case& c : aCases) {
    auto con = connectionWith("{}");
    con->m_params.M_sClientStack = c.pszClientStack;
    clientAttributeFacts f = plainFacts();
    f.sStack = c.pszStack;
    EXPECT_EQ(textItem(composeClientAttributesParcel(*con, f), 10), c.pszExpected);
  }
}

TEST(ClientAttributes, ClientTextsAndDefaults) {
  // With no client_ parameters items 11 and 22 fall back to the gathered platform and runtime, and
  // item 28 to "G".
  auto con = connectionWith("{}");
  Bytes ab = composeClientAttributesParcel(*con, plainFacts());
  EXPECT_EQ(textItem(ab, 11), "linux amd64");
  EXPECT_EQ(textItem(ab, 22), "rt 1.0 linux amd64");
  EXPECT_EQ(textItem(ab, 28), "G");
  con = connectionWith(R"({"client_osname":"o","client_vmname":"v","client_kind":"k"})");
  ab = composeClientAttributesParcel(*con, plainFacts());
  EXPECT_EQ(textItem(ab, 11), "o");
  EXPECT_EQ(textItem(ab, 22), "v");
  EXPECT_EQ(textItem(ab, 28), "k");
}

TEST(ClientAttributes, ClientExtraStandsFirst) {
  auto con = connectionWith(R"({"client_extra":"A=1;"})");
  EXPECT_TRUE(features(composeClientAttributesParcel(*con, plainFacts())).starts_with("A=1;RT=rt 1.0"));
  // No separator is added after the client's text: without its own semicolon it runs into the
  // first pair, giving "A=1RT=".
  con = connectionWith(R"({"client_extra":"A=1"})");
  EXPECT_TRUE(features(composeClientAttributesParcel(*con, plainFacts())).starts_with("A=1RT=rt 1.0"));
}

// The transaction-mode letter and the two server features.
TEST(ClientAttributes, FeatureFlags) {
  struct Case {
    const char* pszJSON;
    const char* pszSemantics;
    uint8_t uLOB, uSIP;
    const char* pszExpected;  // the LOB, SIP and TM pairs
  };
  // The server's semantics count only when tmode is DEFAULT, and only the exact text "A" gives
  // TM=A; "A " with a blank gives K. KOVA stays K even if the server says "A". LOB and SIP need
  // both a nonzero server value, where 2 is as good as 1, and a parameter that is not "false".
  const Case aCases[] = {
      {R"({"tmode":"ANSI"})", "", 0, 0, "LOB=N;SIP=N;TM=A;"},
      {R"({"tmode":"KOVA"})", "A", 0, 0, "LOB=N;SIP=N;TM=K;"},
      {R"({"tmode":"DEFAULT"})", "A", 0, 0, "LOB=N;SIP=N;TM=A;"},
      {R"({"tmode":"DEFAULT"})", "T", 0, 0, "LOB=N;SIP=N;TM=K;"},
      {R"({"tmode":"DEFAULT"})", "A ", 0, 0, "LOB=N;SIP=N;TM=K;"},
      {R"({})", "", 1, 2, "LOB=Y;SIP=Y;TM=K;"},
      {R"({"lob_support":"false"})", "", 1, 1, "LOB=N;SIP=Y;TM=K;"},
      {R"({"sip_support":"false"})", "", 1, 1, "LOB=Y;SIP=N;TM=K;"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszJSON);
    auto con = connectionWith(c.pszJSON);
    con->m_config.M_sDefaultTransactionSemantics = c.pszSemantics;
    con->m_config.M_uMultipartParcelAndLOBSupport = c.uLOB;
    con->m_config.M_uSIPResponseSupport = c.uSIP;
    // The three pairs are sought as one text, so their order and adjacency are checked along with
    // their values.
    EXPECT_NE(features(composeClientAttributesParcel(*con, plainFacts())).find(c.pszExpected), std::string::npos);
  }
}

TEST(ClientAttributes, ConnectedHostItem) {
  struct Case {
    const char* pszHost;
    const char* pszConnected;
    // Compared with the optional from textItem, so nullopt demands that item 45 is absent; an item
    // with empty text would fail.
    std::optional<std::string> expected;
  };
  const Case aCases[] = {
      {"gw", "gw", std::nullopt},
      {"gw", "", std::nullopt},
      {"gw", "gwcop1", "gwcop1"},
      {"GW", "gw", "gw"},  // compared byte for byte
  };
  for (const Case& c : aCases) {
    auto con = connectionWith("{}");
    con->m_params.M_sHostName = c.pszHost;
    con->m_sConnectedHostName = c.pszConnected;
    EXPECT_EQ(textItem(composeClientAttributesParcel(*con, plainFacts()), 45), c.expected) << c.pszConnected;
  }
}

// The letter item and the end item close every parcel.
TEST(ClientAttributes, ConfidentialityLetter) {
  struct Case {
    const char* pszMode;
    bool bTLS;
    bool bEncrypt;
    uint8_t byLetter;
  };
  // The two VERIFY modes decide the letter alone, whatever the socket and encryption. For the
  // other modes a TLS socket gives R, even under DISABLE. Without TLS, encryption chooses between
  // F and H for PREFER and REQUIRE, and between E and U for ALLOW and DISABLE. The lower-case row
  // shows that case does not matter.
  const Case aCases[] = {
      {"VERIFY-FULL", true, false, 'V'}, {"VERIFY-FULL", false, true, 'V'},
      {"VERIFY-CA", true, false, 'C'},   {"verify-ca", false, false, 'C'},
      {"PREFER", true, false, 'R'},      {"DISABLE", true, true, 'R'},
      {"REQUIRE", true, true, 'R'},      {"ALLOW", true, false, 'R'},
      {"PREFER", false, true, 'F'},      {"PREFER", false, false, 'H'},
      {"REQUIRE", false, true, 'F'},     {"REQUIRE", false, false, 'H'},
      {"ALLOW", false, true, 'E'},       {"ALLOW", false, false, 'U'},
      {"DISABLE", false, true, 'E'},     {"DISABLE", false, false, 'U'},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pszMode) + (c.bTLS ? " tls" : " plain") + (c.bEncrypt ? " enc" : ""));
    auto con = connectionWith(std::string(R"({"sslmode":")") + c.pszMode + R"(","encryptdata":")" +
                              (c.bEncrypt ? "true" : "false") + R"("})");
    clientAttributeFacts f = plainFacts();
    f.bTLSSocket = c.bTLS;
    const Bytes ab = composeClientAttributesParcel(*con, f);
    const Bytes abTail = {0x00, 0x3A, 0x00, 0x01, c.byLetter, 0x7F, 0xFF, 0x00, 0x00};
    ASSERT_GE(ab.size(), abTail.size());
    // Nine bytes are the letter item, 4 + 1, and the empty end item, 4.
    EXPECT_EQ(Bytes(ab.end() - 9, ab.end()), abTail);
  }
}

TEST(ClientAttributes, SslModeAndPortsInFeatures) {
  // The mode is recognised in mixed case but sent in SSLM as it was written. Parameter ports are
  // passed on as text with no limit, so 65536 stays 65536 here, unlike an endpoint's port, which
  // is held to 16 bits.
  auto con = connectionWith(R"({"sslmode":"Require","dbs_port":"0","https_port":"65536"})");
  con->m_sCertStatus = "R,PU";
  const std::string s = features(composeClientAttributesParcel(*con, plainFacts()));
  EXPECT_NE(s.find(";DP=0;HP=65536;SSL=4;SSLM=Require;CERT=R,PU;BA=N;"), std::string::npos) << s;
}

// Endpoints that cannot be split, or no socket at all, give empty hosts and
// port 0; a port beyond 16 bits gives 65535.
TEST(ClientAttributes, OddEndpoints) {
  auto con = connectionWith("{}");
  clientAttributeFacts f = plainFacts();
  f.sLocalAddr = "";
  f.sRemoteAddr = "host:99999";
  const std::vector<item> aItems = readItems(composeClientAttributesParcel(*con, f));
  // The checks below go by position, so the count must hold first. It is 15 because no connected
  // host name is set and item 45 is left out; with it there would be 16.
  ASSERT_EQ(aItems.size(), 15u);
  EXPECT_EQ(aItems[9].uId, 31);
  EXPECT_EQ(aItems[9].abValue, Bytes({0xBF}));
  EXPECT_EQ(aItems[10].uId, 32);
  EXPECT_EQ(aItems[10].abValue, Bytes({0x00, 0x00}));
  EXPECT_EQ(aItems[11].uId, 33);
  EXPECT_EQ(aItems[11].abValue, cat({{0xBF}, text("host")}));
  EXPECT_EQ(aItems[12].uId, 34);
  EXPECT_EQ(aItems[12].abValue, Bytes({0xFF, 0xFF}));
}

// Credentials never travel in the client attributes, whatever the session
// holds: not the password, the logon data (the browser flow's token), the
// account or the user name.
TEST(ClientAttributes, CarriesNoSecret) {
  auto con = connectionWith(R"({"host":"gw","user":"u-sentinel","password":"pw-sentinel",)"
                            R"("logdata":"token=jwt-sentinel","account":"acct-sentinel",)"
                            R"("logmech":"JWT","client_extra":"K=V;"})");
  con->m_bBrowserAuth = true;
  con->m_socket = std::make_unique<FakeSocket>("127.0.0.1:5000", "127.0.0.1:1025", false);
  // Both forms are searched: the one given fixed facts and the one that gathers its own from the
  // process and the fake socket.
  for (const Bytes& ab : {composeClientAttributesParcel(*con, plainFacts()), composeClientAttributesParcel(*con)}) {
    for (const char* psz : {"u-sentinel", "pw-sentinel", "jwt-sentinel", "acct-sentinel", "JWT"}) {
      EXPECT_FALSE(contains(ab, psz)) << psz;
    }
    // Shows that the parameters did reach the parcel, so the searches above did not pass merely
    // because it was empty.
    EXPECT_TRUE(contains(ab, "K=V;RT="));
  }
}

// By default the facts come from this process, the process-wide texts and
// the connection's socket.
TEST(ClientAttributes, FactsFromTheSystem) {
  // The version text is shared by the whole process, so it is saved here and put back below. The
  // checks between are EXPECTs, which do not return early; an ASSERT among them could skip the
  // restore and leave the changed text to later tests.
  const std::string sSaved = corvantasql::G_sVersionNumber.get();
  corvantasql::G_sVersionNumber.set("5.6.7-host");
  auto con = connectionWith(R"({"host":"gw","sslmode":"PREFER"})");
  con->m_socket = std::make_unique<FakeSocket>("[::1]:1234", "[2001:db8::2]:443", true);
  const clientAttributeFacts f = corvantasql::gatherClientAttributeFacts(*con);
  EXPECT_EQ(f.sProcessID, std::to_string(::getpid()));
  EXPECT_EQ(f.sUserName, corvantasql::getOSUserName());
  EXPECT_TRUE(f.sProgramName.starts_with("/")) << f.sProgramName;
  // Depends on the name of the test executable, as does the stack text below; both need changing
  // if the program is renamed.
  EXPECT_TRUE(f.sProgramName.ends_with("/client_attributes_test")) << f.sProgramName;
  EXPECT_EQ(f.sStack, "tests/client_attributes_test" + library_module::stackSuffix());
  EXPECT_EQ(f.sPlatform, corvantasql::G_sPlatform);
  EXPECT_EQ(f.sRuntime, corvantasql::G_sRuntime);
  EXPECT_EQ(f.sVersionNumber, "5.6.7-host");
  // The facts keep the address as the socket gives it, brackets included. Host and port are split
  // only when the parcel is composed, which is why item 33 below has no brackets.
  EXPECT_EQ(f.sLocalAddr, "[::1]:1234");
  EXPECT_EQ(f.sRemoteAddr, "[2001:db8::2]:443");
  EXPECT_TRUE(f.bTLSSocket);

  // This form gathers the facts itself, so its items must agree with f, taken from the same
  // connection and process.
  const Bytes ab = composeClientAttributesParcel(*con);
  EXPECT_EQ(textItem(ab, 8), std::to_string(::getpid()));
  EXPECT_EQ(textItem(ab, 10), f.sProgramName + " tests/client_attributes_test" + library_module::stackSuffix());
  EXPECT_EQ(textItem(ab, 29), "5.6.7-host");
  EXPECT_EQ(textItem(ab, 33), "2001:db8::2");
  EXPECT_EQ(Bytes(ab.end() - 9, ab.end()), Bytes({0x00, 0x3A, 0x00, 0x01, 'R', 0x7F, 0xFF, 0x00, 0x00}));
  corvantasql::G_sVersionNumber.set(sSaved);

  // A connection without a socket must be accepted: the addresses stay empty and the TLS flag
  // false.
  corvantaConnection noSocket;
  const clientAttributeFacts g = corvantasql::gatherClientAttributeFacts(noSocket);
  EXPECT_EQ(g.sLocalAddr, "");
  EXPECT_EQ(g.sRemoteAddr, "");
  EXPECT_FALSE(g.bTLSSocket);
}

TEST(ClientAttributes, TraceLines) {
  auto con = connectionWith(R"({"log":"1"})");
  testing::internal::CaptureStdout();
  const Bytes ab = composeClientAttributesParcel(*con, plainFacts());
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("> enter composeClientAttributesParcel " + con->String()), std::string::npos) << sOut;
  // The logged length is compared with the size of the parcel actually returned, so the trace must
  // be written from the finished parcel.
  EXPECT_NE(sOut.find("< leave composeClientAttributesParcel " + con->String() + " len=" + std::to_string(ab.size())),
            std::string::npos)
      << sOut;
  // Without the log parameter the same call must print nothing at all to standard output.
  con = connectionWith("{}");
  testing::internal::CaptureStdout();
  composeClientAttributesParcel(*con, plainFacts());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
