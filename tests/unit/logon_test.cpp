// The logon and the session's close: the parcels of the logon messages as
// hand-written bytes, then whole logons against a loopback peer that plays
// the gateway from a script, with a security bridge that scripts its
// tokens. The run-startup and DATABASE commands run through the request
// path as Start messages that the peer answers.
#include "corvantasql/session/logon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/client_attributes.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/session/version.h"
#include "logon_fixture.h"
#include "value_test_util.h"
#include "platform/format.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using namespace logon_test;
using namespace std::chrono_literals;
using wire_bytes::padded;
using wire_bytes::text;

namespace {

// ---- the session commands as the peer receives them

const Bytes kEndRequestParcel = {0x00, 0x0C, 0x00, 0x04};

// The peer's reply to a Start message: a success, or the failure 3807.
Bytes startReply() { return replyMessage(5, {successParcel(), kEndRequestParcel}, kSession); }
Bytes startFailure(std::string_view sText) {
  return replyMessage(5, {errorParcel(9, 3807, sText), kEndRequestParcel}, kSession);
}

// The request of a Start message: its text, or "<run startup>" for the
// run-startup parcel.
std::string requestOf(const PeerMessage& m) {
  for (const auto& [uFlavor, ab] : parcelsOf(m.body())) {
    if (uFlavor == 69) return std::string(ab.begin(), ab.end());
    if (uFlavor == 2) return "<run startup>";
  }
  return "<none>";
}

}  // namespace

namespace {

using testutil::firstLine;

// A request message header (class 1) written out field by field.
Bytes requestHeader(uint8_t uKind, size_t nBody, uint32_t uSession, uint64_t uNonce, uint32_t uRequest) {
  return wire_bytes::sentHeader(1, uKind, nBody, uSession, uNonce, uRequest);
}

const Bytes kLogoffParcel = {0x00, 0x25, 0x00, 0x04};

class LogonParcels : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    G_sVersionNumber.set("9.9.9-test");
  }
  void TearDown() override { G_sVersionNumber.set(m_sSavedVersion); }

  corvantaConnection m_con;
  std::string m_sSavedVersion;
};

}  // namespace

// ---- parcels and texts

TEST_F(LogonParcels, AssignAndSingleSignOnRequest) {
  Bytes abAssign = {0x00, 0x64, 0x00, 0x24};
  abAssign.resize(36, 0);
  EXPECT_EQ(makeAssignParcel(), abAssign);

  auto r = makeSSORequestParcel(m_con, 0, Bytes{0xA1, 0xA2, 0xA3});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, (Bytes{0x00, 0x84, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3}));
  r = makeSSORequestParcel(m_con, 6, Bytes{});
  EXPECT_EQ(r.value, (Bytes{0x00, 0x84, 0x00, 0x08, 0x00, 0x06, 0x00, 0x00}));

  // The largest token still has a length field; the parcel takes the long
  // header form.
  Bytes abBig(65535, 0x77);
  r = makeSSORequestParcel(m_con, 2, abBig);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value.size(), 8u + 4u + 65535u);
  EXPECT_EQ(Bytes(r.value.begin(), r.value.begin() + 12),
            (Bytes{0x80, 0x84, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x02, 0xFF, 0xFF}));
  abBig.push_back(0x77);
  r = makeSSORequestParcel(m_con, 2, abBig);
  ASSERT_TRUE(r.err);
  EXPECT_NE(firstLine(r.err).find("The security token of 65536 bytes does not fit a PCLSSOREQ parcel"),
            std::string::npos)
      << r.err.text();
}

TEST_F(LogonParcels, SingleSignOnResponseToken) {
  auto r = parseSSOResponseToken(m_con, Bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0xAA, 0xBB, 0xCC});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, (Bytes{0xAA, 0xBB}));  // a byte after the token is left
  r = parseSSOResponseToken(m_con, Bytes{0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());

  struct Bad {
    Bytes abBody;
    const char* sText;
  };
  const Bad aBad[] = {
      {{0, 0, 0, 0, 0}, "Malformed PCLSSORESP parcel: its body of 5 bytes is too short for the token length"},
      {{0, 0, 0, 0, 0x00, 0x03, 0xAA, 0xBB},
       "Malformed PCLSSORESP parcel: its token of 3 bytes runs past the parcel's end (2 bytes left)"},
      {{0, 0, 0, 0, 0xFF, 0xFF}, "its token of 65535 bytes runs past the parcel's end (0 bytes left)"},
  };
  for (const Bad& b : aBad) {
    r = parseSSOResponseToken(m_con, b.abBody);
    ASSERT_TRUE(r.err);
    EXPECT_NE(firstLine(r.err).find(b.sText), std::string::npos) << r.err.text();
  }
}

TEST_F(LogonParcels, SessionOptions) {
  struct Case {
    const char* sTMode;
    uint8_t uCheckWorkload;
    Bytes abParcel;
  };
  const Case aCases[] = {
      {"ANSI", 0, {0x00, 0x72, 0x00, 0x0E, 'A', 'N', 'N', 'D', 'E', 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"DEFAULT", 1, {0x00, 0x72, 0x00, 0x0E, 'D', 'N', 'N', 'D', 'E', '1', 0x00, 0x00, 0x01, 0x00}},
      {"KOVA", 7, {0x00, 0x72, 0x00, 0x0E, 'K', 'N', 'N', 'D', 'E', '1', 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : aCases) {
    m_con.m_params.M_sTMode = c.sTMode;
    m_con.m_config.M_uCheckWorkloadSupport = c.uCheckWorkload;
    EXPECT_EQ(makeSessionOptionsParcel(m_con), c.abParcel) << c.sTMode;
  }
}

TEST_F(LogonParcels, Connect) {
  m_con.m_params.M_uLogonSequenceNumber = 0x01020304;
  m_con.m_params.M_uConnectFunction = 0x0506;
  EXPECT_EQ(makeConnectParcel(m_con), cat({{0x00, 0x58, 0x00, 0x1C}, padded("SYK/SQL", 16),
                                           {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00}}));
  // Cut to 16 bytes on a character boundary: the two-byte character at
  // bytes 15-16 does not fit and is replaced by a blank.
  m_con.m_params.M_sPartition = "ABCDEFGHIJKLMNO\xC3\xA9XYZ";
  m_con.m_params.M_uLogonSequenceNumber = 0;
  m_con.m_params.M_uConnectFunction = 1;
  EXPECT_EQ(makeConnectParcel(m_con), cat({{0x00, 0x58, 0x00, 0x1C}, text("ABCDEFGHIJKLMNO "),
                                           {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}));
}

TEST_F(LogonParcels, CredentialText) {
  struct Case {
    bool bGenerated;
    const char* sUser;
    const char* sPassword;
    const char* sAccount;
    const char* sText;
  };
  const Case aCases[] = {
      {false, "alice", "", "", R"("alice")"},
      {false, "alice", "secret", "", R"("alice","secret")"},
      {false, "alice", "", "acct", R"("alice",,'acct')"},
      {false, "alice", "secret", "acct", R"("alice","secret",'acct')"},
      {false, "", "secret", "", R"(,"secret")"},
      {false, "", "", "acct", R"(,,'acct')"},
      {true, "alice", "secret", "acct", R"(,,'acct')"},
      {false, "", "", "", ""},
      {true, "alice", "secret", "", ""},
      // Inner quotes of the field's own kind are doubled, the other kind
      // is kept as it is.
      {false, R"(al"ice)", R"(se"cr'et)", R"(ac'c"t)", R"("al""ice","se""cr'et",'ac''c"t')"},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(composeCredString(c.bGenerated, c.sUser, c.sPassword, c.sAccount), c.sText)
        << c.sUser << "/" << c.sPassword << "/" << c.sAccount << "/" << c.bGenerated;
  }
  EXPECT_EQ(quoteLogonName(""), "");
  EXPECT_EQ(quoteLogonName(R"(a"b)"), R"("a""b")");
}

TEST_F(LogonParcels, LogonSource) {
  clientAttributeFacts facts;
  facts.sProcessID = "4242";
  facts.sUserName = "alice";
  facts.sProgramName = "/opt/tools/bin/report-runner";
  m_con.m_params.M_sHostName = "gw.example.com";
  EXPECT_EQ(composeLogonSourceString(m_con, facts), "gw.example.com 4242 alice report-runner 01 LSS");

  // Host 30 bytes, user 20, program 32, each cut on a character boundary;
  // an unknown user is an empty field, an unknown program "-".
  m_con.m_params.M_sHostName = std::string(29, 'h') + "\xC3\xA9" + "tail";
  facts.sUserName = "";
  facts.sProgramName = "-";
  EXPECT_EQ(composeLogonSourceString(m_con, facts), std::string(29, 'h') + " 4242  - 01 LSS");
  m_con.m_params.M_sHostName = "h";
  facts.sUserName = std::string(25, 'u');
  facts.sProgramName = "/bin/" + std::string(40, 'p');
  EXPECT_EQ(composeLogonSourceString(m_con, facts),
            "h 4242 " + std::string(20, 'u') + " " + std::string(32, 'p') + " 01 LSS");
}

TEST_F(LogonParcels, ConnectParcelsByClientAttributeLevel) {
  clientAttributeFacts facts;
  facts.sProcessID = "7";
  facts.sUserName = "u";
  facts.sProgramName = "/p";
  m_con.m_params.M_sHostName = "h";
  struct Case {
    uint8_t uLevel;
    std::vector<uint16_t> auFlavors;
  };
  const Case aCases[] = {
      {0, {36, 114, 88, 3}},
      {1, {36, 114, 88, 3, 189}},
      {2, {36, 114, 88, 189}},
      {5, {36, 114, 88, 189}},
  };
  for (const Case& c : aCases) {
    m_con.m_config.M_uClientAttributesParcelSupport = c.uLevel;
    std::vector<Bytes> a = makeConnectParcels(m_con, R"("u","pw")", facts);
    std::vector<uint16_t> auFlavors;
    for (const Bytes& p : a) auFlavors.push_back(uint16_t((p[0] << 8) | p[1]));
    EXPECT_EQ(auFlavors, c.auFlavors) << int(c.uLevel);
    EXPECT_EQ(a[0], cat({{0x00, 0x24, 0x00, 0x0C}, text(R"("u","pw")")}));
    EXPECT_EQ(a[1], makeSessionOptionsParcel(m_con));
    EXPECT_EQ(a[2], makeConnectParcel(m_con));
    if (c.uLevel < 2) {
      EXPECT_EQ(a[3], cat({{0x00, 0x03, 0x00, 0x12}, text("h 7 u p 01 LSS")}));
    }
    if (c.uLevel >= 1) {
      EXPECT_EQ(a.back(), composeClientAttributesParcel(m_con, facts));
    }
  }
  // Generated credentials without an account: an empty PCLLOGON body.
  EXPECT_EQ(makeConnectParcels(m_con, composeCredString(true, "u", "pw", ""), facts)[0],
            (Bytes{0x00, 0x24, 0x00, 0x04}));
}

TEST_F(LogonParcels, DatabaseCommand) {
  struct Case {
    const char* sTMode;
    const char* sSemantics;
    const char* sDatabase;
    const char* sCommand;
  };
  const Case aCases[] = {
      {"ANSI", "K", "sales", R"(DATABASE "sales" ; COMMIT)"},
      {"DEFAULT", "A", "sales", R"(DATABASE "sales" ; COMMIT)"},
      {"DEFAULT", "K", "sales", R"(DATABASE "sales")"},
      {"DEFAULT", "", "sales", R"(DATABASE "sales")"},
      {"DEFAULT", "AA", "sales", R"(DATABASE "sales")"},
      {"KOVA", "A", "sales", R"(DATABASE "sales")"},
      {"KOVA", "K", R"(my"db)", R"(DATABASE "my""db")"},
  };
  for (const Case& c : aCases) {
    m_con.m_params.M_sTMode = c.sTMode;
    m_con.m_config.M_sDefaultTransactionSemantics = c.sSemantics;
    m_con.m_params.M_sDatabase = c.sDatabase;
    EXPECT_EQ(composeDatabaseCommand(m_con), c.sCommand) << c.sTMode << " " << c.sSemantics;
  }
  EXPECT_EQ(kRunStartupCommand, "{fn corvanta_send_run_startup_parcel}");
}

// ---- whole logons against the peer

namespace {

class Logon : public testing::Test {
 protected:
  void SetUp() override {
    m_bridge.pEvents = &m_events;
    m_peer.pEvents = &m_events;
  }

  // Runs a logon against the peer's script.
  plat::Result<std::shared_ptr<corvantaConnection>> logon(std::vector<PeerStep> aSteps, const std::string& sJSON) {
    m_peer.start(std::move(aSteps));
    return newCorvantaConnection(peerParams(m_peer.port(), sJSON), &executeSessionCommand);
  }

  std::vector<uint8_t> kinds() {
    std::vector<uint8_t> a;
    for (const PeerMessage& m : m_peer.received()) a.push_back(m.kind());
    return a;
  }

  EventLog m_events;
  ScriptBridge m_bridge;
  BridgeGuard m_guard{&m_bridge};
  ScriptedPeer m_peer;
};

constexpr uint8_t kConfig = 10, kAssign = 1, kSSO = 12, kConnect = 3, kLogoff = 8;

const Bytes kT1 = {0xA1, 0xA2, 0xA3}, kT2 = {0xB1}, kT3 = {0xC1, 0xC2}, kT4 = {0xD1};
const Bytes kG1 = {0x11, 0x12}, kG2 = {0x21}, kG3 = {0x31, 0x32, 0x33}, kG4 = {0x41};

}  // namespace

// Three client steps after the Assign, the last one completing: single-
// sign-on trips 2, 4 and 6; the last reply's token is not used. Every
// message of the logon and the Logoff of the close, byte for byte.
TEST_F(Logon, TokenExchangeConnectAndLogoff) {
  m_bridge.aSteps = {{1, kT1}, {1, kT2}, {1, kT3}, {0, kT4}};
  auto [con, err] = logon({{configReply(0, 'K', 1)},
                           {assignReply(kG1)},
                           {ssoReply(kG2)},
                           {ssoReply(kG3)},
                           {ssoReply(kG4)},
                           {connectReply({{0x00, 0x59, 0x00, 0x08, 0x00, 0x00, 0x12, 0x34},
                                          {0x00, 0xCE, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}})},
                           {logoffReply()}},
                          R"("user":"alice","password":"pa\"ss","account":"acct'1","tmode":"ANSI",)"
                          R"("logon_sequence_number":"16","connect_function":"2")");
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(con, nullptr);
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_EQ(con->m_uSessionNumber, kSession);
  EXPECT_EQ(con->m_uHostID, 0x0203u);
  EXPECT_EQ(con->m_uLogonSequenceNumber, 0x1234u);  // the LSN parcel's, over the parameter's 16
  EXPECT_EQ(con->m_uConfidentialityRequired, 1u);
  EXPECT_EQ(con->m_uSecurityLevel, 2u);

  // What the bridge was given.
  EXPECT_EQ(m_bridge.sMechName8, "QX2     ");
  EXPECT_EQ(m_bridge.sLogonData, "");
  EXPECT_EQ(m_bridge.uCharSet, 191u);
  EXPECT_EQ(m_bridge.uNegoLevel, 0u);
  EXPECT_EQ(m_bridge.sHost, "127.0.0.1");
  EXPECT_EQ(m_bridge.sUser, R"("alice")");
  EXPECT_EQ(m_bridge.sPassword, R"("pa""ss")");
  const std::vector<std::optional<Bytes>> aInputs = {std::nullopt, kG1, kG2, kG3};
  EXPECT_EQ(m_bridge.aCallInputs, aInputs);
  EXPECT_EQ(m_bridge.nOutstanding, 0);

  std::vector<PeerMessage> a = m_peer.received();
  ASSERT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kSSO, kSSO, kSSO, kConnect}));
  Bytes abAssignBody = cat({{0x00, 0x64, 0x00, 0x24}, Bytes(32, 0), {0x00, 0x84, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x03},
                            kT1});
  EXPECT_EQ(a[1].abClear, cat({requestHeader(kAssign, 47, 0, 1, 0), abAssignBody}));
  EXPECT_FALSE(a[1].bWrapped);
  EXPECT_EQ(a[2].abClear, cat({requestHeader(kSSO, 9, kSession, 2, 0), {0x00, 0x84, 0x00, 0x09, 0x00, 0x02, 0x00, 0x01},
                               kT2}));
  EXPECT_EQ(a[3].abClear, cat({requestHeader(kSSO, 10, kSession, 3, 0),
                               {0x00, 0x84, 0x00, 0x0A, 0x00, 0x04, 0x00, 0x02}, kT3}));
  EXPECT_EQ(a[4].abClear, cat({requestHeader(kSSO, 9, kSession, 4, 0), {0x00, 0x84, 0x00, 0x09, 0x00, 0x06, 0x00, 0x01},
                               kT4}));
  EXPECT_FALSE(a[2].bWrapped);

  // The Connect message goes out protected on the legacy port; level 0
  // gives the logon-source text and no client attributes.
  EXPECT_TRUE(a[5].bWrapped);
  auto parcels = parcelsOf(a[5].body());
  ASSERT_EQ(parcels.size(), 4u);
  EXPECT_EQ(Bytes(a[5].abClear.begin(), a[5].abClear.begin() + 52),
            requestHeader(kConnect, a[5].abClear.size() - 52, kSession, 5, 0));
  EXPECT_EQ(parcels[0], std::make_pair(uint16_t(36), text(R"("alice","pa""ss",'acct''1')")));
  EXPECT_EQ(parcels[1], std::make_pair(uint16_t(114), Bytes{'A', 'N', 'N', 'D', 'E', '1', 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(parcels[2], std::make_pair(uint16_t(88), cat({padded("SYK/SQL", 16), {0, 0, 0, 0x10, 0, 2, 0, 0}})));
  EXPECT_EQ(parcels[3].first, 3);
  EXPECT_EQ(parcels[3].second, text(plat::Sprintf("127.0.0.1 %v %v %v 01 LSS", ::getpid(),
                                                  limitWidthUTF8(getOSUserName(), 20),
                                                  limitWidthUTF8(getOSProgramBaseName(*con), 32))));

  // The close: one Logoff, the security context, then the socket.
  EXPECT_FALSE(con->Close(kOwnClose));
  EXPECT_EQ(con->m_socket, nullptr);
  EXPECT_FALSE(con->m_bLoggedOn);
  EXPECT_EQ(con->m_pSecurity, nullptr);
  EXPECT_FALSE(con->Close(kOwnClose));
  m_peer.join();
  a = m_peer.received();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[6].abClear, cat({requestHeader(kLogoff, 4, kSession, 6, 1), kLogoffParcel}));
  EXPECT_FALSE(a[6].bWrapped);
  EXPECT_TRUE(m_peer.sawEOF());
  std::vector<std::string> asEvents = m_events.all();
  ASSERT_GE(asEvents.size(), 2u);
  EXPECT_EQ(asEvents[asEvents.size() - 2], "peer:8");
  EXPECT_EQ(asEvents.back(), "gss_term");
  EXPECT_EQ(m_events.count("gss_term"), 1);
}

TEST_F(Logon, FirstStepCompletesAtOnce) {
  m_bridge.aSteps = {{0, kT1}};
  m_bridge.nGenCred = 1;
  auto [con, err] = logon({{configReply(2)}, {assignReply(kG1)}, {connectReply()}, {logoffReply()}},
                          R"("user":"alice","password":"pw")");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kConnect}));
  EXPECT_EQ(m_bridge.aCallInputs.size(), 1u);  // the Assign reply's token is not used
  // Generated credentials without an account; level 2: client attributes
  // instead of the logon-source text.
  auto parcels = parcelsOf(m_peer.received()[2].body());
  ASSERT_EQ(parcels.size(), 4u);
  EXPECT_EQ(parcels[0], std::make_pair(uint16_t(36), Bytes{}));
  EXPECT_EQ(parcels[3].first, 189);
  EXPECT_FALSE(con->Close(kOwnClose));
}

TEST_F(Logon, EmptyTokenEndsTheExchange) {
  m_bridge.aSteps = {{1, kT1}, {1, {}}};
  auto [con, err] = logon({{configReply(1)}, {assignReply(kG1)}, {connectReply()}, {logoffReply()}},
                          R"("user":"alice","password":"pw")");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kConnect}));
  // Level 1: both the logon-source text and the client attributes, last.
  auto parcels = parcelsOf(m_peer.received()[2].body());
  ASSERT_EQ(parcels.size(), 5u);
  EXPECT_EQ(parcels[3].first, 3);
  EXPECT_EQ(parcels[4].first, 189);
  EXPECT_FALSE(con->Close(kOwnClose));
}

// The trip number is one byte: after trip 254 the exchange gives up instead
// of starting over at trip 0.
TEST_F(Logon, TokenExchangeEndsAfterTheLastTrip) {
  constexpr size_t nSSO = 127;  // trips 2, 4, ..., 254
  m_bridge.aSteps.assign(nSSO + 2, ScriptBridge::Step{1, kT2});
  std::vector<PeerStep> aSteps = {{configReply()}, {assignReply(kG1)}};
  for (size_t i = 0; i < nSSO; ++i) aSteps.push_back({ssoReply(kG2)});
  auto [con, err] = logon(std::move(aSteps), R"("user":"alice","password":"pw")");
  EXPECT_EQ(con, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("The security token exchange did not complete within 127 single-sign-on messages"),
            std::string::npos)
      << err.text();
  m_peer.join();
  std::vector<uint8_t> auExpected = {kConfig, kAssign};
  auExpected.resize(2 + nSSO, kSSO);
  EXPECT_EQ(kinds(), auExpected);
  std::vector<PeerMessage> a = m_peer.received();
  EXPECT_EQ(a.back().abClear[52 + 5], 254);  // the trip byte of the last PCLSSOREQ
  EXPECT_EQ(m_events.count("gss_term"), 1);
  EXPECT_EQ(m_bridge.nOutstanding, 0);
}

// Every failure of the logon returns no connection, closes the socket and
// releases the security context that the configuration exchange made.
TEST_F(Logon, FailuresReleaseEverything) {
  struct Case {
    const char* sName;
    std::vector<PeerStep> aSteps;
    std::vector<ScriptBridge::Step> aGss;
    std::string sJSON;
    std::vector<uint8_t> auKinds;  // the messages the peer received
    std::string sError;            // in the error's first line
    bool bContext = true;          // a security context was made
  };
  const std::string sQX2 = R"("user":"alice","password":"pw")";
  const Bytes abFailure = errorParcel(9, 8017, "The UserId, Password or Account is invalid.");
  const Bytes abError = errorParcel(49, 3523, "no access");
  const std::vector<Case> aCases = {
      {"FailureInAssignReply",
       {{configReply()}, {replyMessage(1, {abFailure}, kSession)}},
       {{1, kT1}},
       sQX2,
       {kConfig, kAssign},
       "[Error 8017] The UserId, Password or Account is invalid."},
      {"ErrorInAssignReply",
       {{configReply()}, {replyMessage(1, {assignRespParcel(1), abError, ssoRespParcel(kG1)}, kSession)}},
       {{1, kT1}},
       sQX2,
       {kConfig, kAssign},
       "[Error 3523] no access"},
      {"NoSSOResponseInAssignReply",
       {{configReply()}, {replyMessage(1, {assignRespParcel(1)}, kSession)}},
       {{0, kT1}},
       sQX2,
       {kConfig, kAssign},
       "The Corvanta Database did not provide the expected SSO Response parcel"},
      {"ErrorWithoutSSOResponseInSSOReply",
       {{configReply()}, {assignReply(kG1)}, {replyMessage(12, {abError}, kSession)}},
       {{1, kT1}, {1, kT2}},
       sQX2,
       {kConfig, kAssign, kSSO},
       "The Corvanta Database did not provide the expected SSO Response parcel"},
      {"FailureInSSOReply",
       {{configReply()}, {assignReply(kG1)}, {replyMessage(12, {abFailure, ssoRespParcel(kG2)}, kSession)}},
       {{1, kT1}, {1, kT2}},
       sQX2,
       {kConfig, kAssign, kSSO},
       "[Error 8017]"},
      {"MalformedSSOResponse",
       {{configReply()}, {replyMessage(1, {assignRespParcel(1), {0x00, 0x86, 0x00, 0x0A, 0, 0, 0, 0, 0x00, 0x09}},
                                       kSession)}},
       {{1, kT1}},
       sQX2,
       {kConfig, kAssign},
       "Malformed PCLSSORESP parcel: its token of 9 bytes runs past the parcel's end (0 bytes left)"},
      {"FailureInConnectReply",
       {{configReply()}, {assignReply(kG1)}, {replyMessage(3, {abFailure}, kSession)}},
       {{0, kT1}},
       sQX2,
       {kConfig, kAssign, kConnect},
       "[Error 8017]"},
      {"ConnectReplyWithoutResult",
       {{configReply()}, {assignReply(kG1)}, {replyMessage(3, {{0x00, 0x59, 0x00, 0x08, 0, 0, 0, 1}}, kSession)}},
       {{0, kT1}},
       sQX2,
       {kConfig, kAssign, kConnect},
       "message contains unexpected parcel"},
      {"SecurityStepFails", {{configReply()}}, {}, sQX2, {kConfig}, "from gss_call maj_stat=458752 (0x70000) min_stat=7"},
      {"NoMechanismFromTheGateway",
       {{configReply(0, 'K', 0, false)}},
       {},
       sQX2,
       {kConfig},
       "[Error 1201] Invalid parameter value from gss_set_user_mech_info",
       false},
      {"QX2WithoutPassword", {{configReply()}}, {}, R"("user":"alice","logmech":"qx2")", {kConfig},
       "[Error 544] QX2 logon mechanism requires username and password"},
      {"LDAPWithoutCredentials", {{configReply()}}, {}, R"("user":"alice","logmech":"LDAP")", {kConfig},
       "[Error 545] LDAP logon mechanism requires username and password, or logdata"},
      {"EncryptedPassword", {{configReply()}}, {}, R"x("user":"u","password":"ENCRYPTED_PASSWORD(file:a,file:b)")x",
       {kConfig}, "Could not open file a"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    EventLog events;
    ScriptBridge bridge;
    bridge.pEvents = &events;
    bridge.aSteps = c.aGss;
    BridgeGuard guard(&bridge);
    ScriptedPeer peer;
    peer.start(c.aSteps);
    auto [con, err] = newCorvantaConnection(peerParams(peer.port(), c.sJSON), &executeSessionCommand);
    EXPECT_EQ(con, nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(firstLine(err).find(c.sError), std::string::npos) << err.text();
    peer.join();
    std::vector<uint8_t> auKinds;
    for (const PeerMessage& m : peer.received()) auKinds.push_back(m.kind());
    EXPECT_EQ(auKinds, c.auKinds);
    EXPECT_TRUE(peer.sawEOF());
    EXPECT_EQ(events.count("gss_term"), c.bContext ? 1 : 0);
    EXPECT_EQ(bridge.nOutstanding, 0);
  }
}

// A security library that cannot configure itself: the session opening
// ends before any connection, and its error carries the library's text.
TEST_F(Logon, FailedLibraryConfigurationShowsTheLibrarysText) {
  m_bridge.mapFail["do_gss_inquire_version_v2"] = 0xd0000;
  // No peer runs: the opening must not get as far as connecting.
  auto [con, err] =
      newCorvantaConnection(peerParams(m_peer.port(), R"("user":"alice","password":"pw")"), &executeSessionCommand);
  EXPECT_EQ(con, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("from do_gss_inquire_version_v2 maj_stat=851968 (0xD0000)"), std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("Caused by security library configuration: Alt bin file failed to open.\\x0a"
                            "configuration image unreadable"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(m_bridge.nOutstanding, 0);
  EXPECT_EQ(m_events.count("gss_get_available_mechs"), 0);
}

TEST_F(Logon, LdapWithLogonDataOnly) {
  m_bridge.aSteps = {{0, kT1}};
  auto [con, err] = logon({{configReply()}, {assignReply(kG1)}, {connectReply()}, {logoffReply()}},
                          R"("logmech":"ldap","logdata":"authcid=alice password=pw")");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_bridge.sMechName8, "ldap    ");
  EXPECT_EQ(m_bridge.sLogonData, "authcid=alice password=pw");
  EXPECT_EQ(m_bridge.sUser, "");
  EXPECT_EQ(m_bridge.sPassword, "");
  EXPECT_FALSE(con->Close(kOwnClose));
}

// NONE: the opening ends after the configuration exchange, connected but
// not logged on; the close sends nothing and calls no security operation.
TEST_F(Logon, NoneStopsAfterTheConfigurationExchange) {
  auto [con, err] = logon({{configReply()}}, R"("logmech":"none")");
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(con, nullptr);
  EXPECT_FALSE(con->m_bLoggedOn);
  EXPECT_NE(con->m_socket, nullptr);
  EXPECT_EQ(con->m_uSessionNumber, 0u);
  const int nCallsBeforeClose = m_bridge.nCalls;
  EXPECT_FALSE(con->Close(kOwnClose));
  EXPECT_EQ(con->m_socket, nullptr);
  EXPECT_EQ(m_bridge.nCalls, nCallsBeforeClose);
  m_peer.join();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig}));
  EXPECT_TRUE(m_peer.sawEOF());
  // The context the configuration exchange made goes with the record.
  EXPECT_EQ(m_events.count("gss_term"), 0);
  con.reset();
  EXPECT_EQ(m_events.count("gss_term"), 1);
}

// With no bridge installed the library's own serves: a session that does
// not log on opens, and a QX2 logon to a gateway that does not offer QX2
// is refused before any token.
TEST(LogonWithoutBridge, OnlyNoneOpens) {
  BridgeGuard guard(nullptr);
  {
    ScriptedPeer peer;
    peer.start({{configReply()}});
    auto [con, err] = newCorvantaConnection(peerParams(peer.port(), R"("logmech":"NONE")"), &executeSessionCommand);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(con->Close(kOwnClose));
  }
  ScriptedPeer peer;
  peer.start({{configReply()}});
  auto [con, err] =
      newCorvantaConnection(peerParams(peer.port(), R"("user":"u","password":"p")"), &executeSessionCommand);
  EXPECT_EQ(con, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("[Corvanta Security] [Error 1215] Invalid logon mechanism QX2 from gss_init"),
            std::string::npos)
      << err.text();
  peer.join();
  EXPECT_TRUE(peer.sawEOF());
}

// "logon_timeout" bounds a gateway that stops answering during the logon.
TEST_F(Logon, LogonTimeoutBoundsAStalledGateway) {
  m_bridge.aSteps = {{1, kT1}};
  auto start = std::chrono::steady_clock::now();
  auto [con, err] = logon({{configReply()}, {{}, true}}, R"("user":"u","password":"p","logon_timeout":"1")");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(con, nullptr);
  ASSERT_TRUE(err);
  // The transport's error: the read that the deadline cut short.
  EXPECT_NE(firstLine(err).find("Failure receiving message header"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 30s);  // the gateway stays silent for ever
  m_peer.join();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign}));
  EXPECT_TRUE(m_peer.sawEOF());
  EXPECT_EQ(m_events.count("gss_term"), 1);
}

// The run-startup and DATABASE commands go through the request path with
// their exact texts, in that order, each in a Start message of its own.
TEST_F(Logon, SessionCommands) {
  m_bridge.aSteps = {{0, kT1}};
  auto [con, err] = logon({{configReply(0, 'A')}, {assignReply(kG1)}, {connectReply()}, {startReply()},
                           {startReply()}, {logoffReply()}},
                          R"("user":"u","password":"p","runstartup":"true","database":"my\"db")");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_FALSE(con->Close(kOwnClose));
  m_peer.join();
  std::vector<std::string> asRequests;
  for (const PeerMessage& m : m_peer.received()) {
    if (m.kind() == 5) asRequests.push_back(requestOf(m));
  }
  EXPECT_EQ(asRequests, (std::vector<std::string>{"<run startup>", R"(DATABASE "my""db" ; COMMIT)"}));
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kConnect, 5, 5, kLogoff}));
}

// A logon whose session commands have no request path to run on (a caller
// that passed none) sends none: it says so, and ends the session as a
// failed command does, with its Logoff.
TEST_F(Logon, SessionCommandsWithoutARunnerEndTheSession) {
  m_bridge.aSteps = {{0, kT1}};
  m_peer.start({{configReply(0, 'A')}, {assignReply(kG1)}, {connectReply()}, {logoffReply()}});
  auto [con, err] = newCorvantaConnection(peerParams(m_peer.port(), R"("user":"u","password":"p","database":"db")"),
                                          nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("The session commands of the logon were given no request path to run on"),
            std::string::npos)
      << err.text();
  ASSERT_NE(con, nullptr);
  EXPECT_FALSE(con->m_bLoggedOn);
  EXPECT_EQ(con->m_socket, nullptr);
  m_peer.join();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kConnect, kLogoff}));
}

// A failing session command ends the session cleanly: the connection comes
// back logged off, with the Logoff sent, its security context released and
// its socket closed, and the error is the request's.
TEST_F(Logon, FailingSessionCommandEndsTheSession) {
  for (const bool bDatabaseFails : {false, true}) {
    SCOPED_TRACE(bDatabaseFails);
    EventLog events;
    ScriptBridge bridge;
    bridge.pEvents = &events;
    bridge.aSteps = {{0, kT1}};
    BridgeGuard guard(&bridge);
    ScriptedPeer peer;
    std::vector<PeerStep> aSteps = {{configReply()}, {assignReply(kG1)}, {connectReply()}};
    if (bDatabaseFails) aSteps.push_back({startReply()});
    aSteps.push_back({startFailure("request failed")});
    aSteps.push_back({logoffReply()});
    peer.start(std::move(aSteps));
    auto [con, err] = newCorvantaConnection(
        peerParams(peer.port(), R"("user":"u","password":"p","runstartup":"true","database":"db","tmode":"KOVA")"),
        &executeSessionCommand);
    ASSERT_TRUE(err);
    EXPECT_NE(firstLine(err).find("[Corvanta Database] [Error 3807] request failed"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("Followed by"), std::string::npos);  // the close itself succeeded
    ASSERT_NE(con, nullptr);
    EXPECT_FALSE(con->m_bLoggedOn);
    EXPECT_EQ(con->m_socket, nullptr);
    EXPECT_EQ(con->m_pSecurity, nullptr);
    peer.join();
    std::vector<uint8_t> auKinds;
    std::vector<std::string> asRequests;
    for (const PeerMessage& m : peer.received()) {
      auKinds.push_back(m.kind());
      if (m.kind() == 5) asRequests.push_back(requestOf(m));
    }
    if (bDatabaseFails) {
      EXPECT_EQ(auKinds, (std::vector<uint8_t>{kConfig, kAssign, kConnect, 5, 5, kLogoff}));
      EXPECT_EQ(asRequests, (std::vector<std::string>{"<run startup>", R"(DATABASE "db")"}));
    } else {
      EXPECT_EQ(auKinds, (std::vector<uint8_t>{kConfig, kAssign, kConnect, 5, kLogoff}));
      EXPECT_EQ(asRequests, (std::vector<std::string>{"<run startup>"}));
    }
    EXPECT_TRUE(peer.sawEOF());
    EXPECT_EQ(events.count("gss_term"), 1);
    EXPECT_FALSE(con->Close(kOwnClose));  // nothing more to do
  }
}

// A malformed parcel in the Connect reply: the gateway holds a session, so
// it is logged off again before the error comes back.
TEST_F(Logon, MalformedConnectReplyLogsOffAgain) {
  m_bridge.aSteps = {{0, kT1}};
  auto [con, err] = logon({{configReply()}, {assignReply(kG1)},
                           {connectReply({{0x00, 0x59, 0x00, 0x07, 0x00, 0x00, 0x12}})}, {logoffReply()}},
                          R"("user":"u","password":"p")");
  EXPECT_EQ(con, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("Malformed PCLLSN parcel"), std::string::npos) << err.text();
  m_peer.join();
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{kConfig, kAssign, kConnect, kLogoff}));
  EXPECT_TRUE(m_peer.sawEOF());
  EXPECT_EQ(m_events.count("gss_term"), 1);
}

// ---- the close of a logged-on session

namespace {

// The client side of a loopback pair that logs its close and can fail it.
class LoggedSocket final : public plat::StreamConn {
 public:
  LoggedSocket(std::unique_ptr<plat::StreamConn> p, EventLog& events, bool bFailClose)
      : m_p(std::move(p)), m_events(events), m_bFailClose(bFailClose) {}
  plat::Error write(plat::ByteView ab) override {
    // As a failed allocation on the way out would.
    if (bWriteThrows) throw std::bad_alloc();
    return m_p->write(ab);
  }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override { return m_p->setReadDeadline(t); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override { return m_p->setWriteDeadline(t); }
  plat::Error close() override {
    m_events.add("socket.close");
    Error err = m_p->close();
    return m_bFailClose ? Error::New("close failed") : err;
  }
  bool isClosed() const override { return m_p->isClosed(); }
  std::string localAddr() const override { return m_p->localAddr(); }
  std::string remoteAddr() const override { return m_p->remoteAddr(); }
  bool isTLS() const override { return false; }

  bool bWriteThrows = false;

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override { return m_p->read(ab); }

 private:
  std::unique_ptr<plat::StreamConn> m_p;
  EventLog& m_events;
  bool m_bFailClose;
};

struct FakeFill : bulkfillManager {
  EventLog* pEvents;
  bool bLoading;
  Error errClose;
  FakeFill(EventLog* p, bool b, Error e = Error()) : pEvents(p), bLoading(b), errClose(std::move(e)) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  bool bulkfilling() const override { return bLoading; }
  Error rollbackBulkfill(const plat::Context&) override {
    pEvents->add("fill.rollback");
    bLoading = false;
    return Error();
  }
  Error closeBulkfill(const plat::CloseDeadline&) override {
    pEvents->add("fill.close");
    return errClose;
  }
};

struct FakeDrain : bulkdrainManager {
  EventLog* pEvents;
  explicit FakeDrain(EventLog* p) : pEvents(p) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  std::shared_ptr<fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 1; }
  Error closeBulkdrainBy(const plat::CloseDeadline&) override {
    pEvents->add("drain.close");
    return Error();
  }
};

class Close : public testing::Test {
 protected:
  // A logged-on session on a loopback pair whose server side answers one
  // Logoff with `abReply` (nothing: no answer).
  void open(Bytes abReply, bool bFailSocketClose = false) {
    m_bridge.pEvents = &m_events;
    loopback::Pair pair = loopback::connect(m_listener, false);
    m_server = std::move(pair.server);
    m_con.m_socket = std::make_unique<LoggedSocket>(std::move(pair.client), m_events, bFailSocketClose);
    m_con.m_bLoggedOn = true;
    m_con.m_uSessionNumber = 77;
    m_con.m_uCryptoNonce = 9;
    m_con.m_uCurrentRequestNumber = 4;
    m_con.m_pSecurity = m_bridge.record();
    m_serverThread = std::thread([this, abReply = std::move(abReply)] {
      Bytes ab = loopback::recvBytes(m_server.get(), 56, 10s);
      m_events.add(plat::Sprintf("peer:%v", ab.size() > 2 ? int(ab[2]) : 0));
      m_abLogoff = ab;
      if (!abReply.empty()) loopback::sendBytes(m_server.get(), abReply);
    });
  }
  void TearDown() override {
    if (m_serverThread.joinable()) m_serverThread.join();
  }

  EventLog m_events;
  ScriptBridge m_bridge;
  BridgeGuard m_guard{&m_bridge};
  loopback::Listener m_listener;
  plat::UniqueFd m_server;
  std::thread m_serverThread;
  Bytes m_abLogoff;
  corvantaConnection m_con;
};

}  // namespace

// Bulk jobs first (a loading Bulkfill job rolled back before its close),
// then the Logoff, the security context and the socket.
TEST_F(Close, RunsInOrder) {
  open(replyMessage(8, {successParcel()}, 77));
  m_con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = std::make_shared<FakeFill>(&m_events, true);
  m_con.m_mapRequestToManager["SELECT * FROM t"] = std::make_shared<FakeDrain>(&m_events);
  m_con.m_mapRequestToManager["INSERT INTO u VALUES (?)"] = std::make_shared<FakeFill>(&m_events, false);
  EXPECT_FALSE(m_con.Close(kOwnClose));
  m_serverThread.join();
  EXPECT_TRUE(m_con.m_mapRequestToManager.empty());
  EXPECT_EQ(m_abLogoff, cat({requestHeader(8, 4, 77, 9, 4), kLogoffParcel}));

  std::vector<std::string> a = m_events.all();
  ASSERT_EQ(a.size(), 7u);
  std::vector<std::string> aJobs(a.begin(), a.begin() + 4);
  EXPECT_EQ(std::count(aJobs.begin(), aJobs.end(), "fill.rollback"), 1);
  EXPECT_EQ(std::count(aJobs.begin(), aJobs.end(), "fill.close"), 2);
  EXPECT_EQ(std::count(aJobs.begin(), aJobs.end(), "drain.close"), 1);
  auto itRollback = std::find(aJobs.begin(), aJobs.end(), "fill.rollback");
  EXPECT_EQ(*(itRollback + 1), "fill.close");  // each job's rollback comes just before its close
  EXPECT_EQ(a[4], "peer:8");
  EXPECT_EQ(a[5], "gss_term");
  EXPECT_EQ(a[6], "socket.close");
  EXPECT_EQ(m_con.m_pSecurity, nullptr);

  // A second close finds no socket and does nothing.
  EXPECT_FALSE(m_con.Close(kOwnClose));
  EXPECT_EQ(m_events.all().size(), 7u);
}

// Which error the close reports: the bulk jobs' ahead of the Logoff's,
// each step running however the ones before it ended.
TEST_F(Close, ErrorPrecedence) {
  struct Case {
    const char* sName;
    bool bFillFails;
    bool bLogoffFails;
    bool bTermFails;
    bool bSocketFails;
    std::vector<std::string> asInOrder;  // the error's texts, in order
    bool bJoinedByNewline;
  };
  const Case aCases[] = {
      {"BulkOnly", true, false, false, false, {"fill close failed"}, false},
      {"BulkAndLogoff", true, true, false, false, {"fill close failed", "[Error 3110]"}, true},
      {"LogoffOverTermAndSocket", false, true, true, true, {"[Error 3110]"}, false},
      {"TermOverSocket", false, false, true, true, {"from gss_term maj_stat=1201"}, false},
      {"SocketOnly", false, false, false, true, {"close failed"}, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    EventLog events;
    ScriptBridge bridge;
    bridge.pEvents = &events;
    if (c.bTermFails) bridge.mapFail["gss_term"] = 1201;
    BridgeGuard guard(&bridge);
    loopback::Listener listener;
    loopback::Pair pair = loopback::connect(listener, false);
    corvantaConnection con;
    con.m_socket = std::make_unique<LoggedSocket>(std::move(pair.client), events, c.bSocketFails);
    con.m_bLoggedOn = true;
    con.m_pSecurity = bridge.record();
    Error errFill = Error::New("fill close failed");
    con.m_mapRequestToManager["x"] = std::make_shared<FakeFill>(&events, false, c.bFillFails ? errFill : Error());
    Bytes abReply = c.bLogoffFails ? replyMessage(8, {errorParcel(9, 3110, "aborted")}, 0)
                                   : replyMessage(8, {successParcel()}, 0);
    std::thread server([&] {
      loopback::recvBytes(pair.server.get(), 56, 10s);
      loopback::sendBytes(pair.server.get(), abReply);
    });
    Error err = con.Close(kOwnClose);
    server.join();
    ASSERT_TRUE(err);
    size_t nAt = 0;
    for (const std::string& s : c.asInOrder) {
      size_t nFound = err.text().find(s, nAt);
      EXPECT_NE(nFound, std::string::npos) << s << " in " << err.text();
      nAt = nFound == std::string::npos ? nAt : nFound;
    }
    if (c.bJoinedByNewline) {
      EXPECT_EQ(err.text().rfind("fill close failed\n", 0), 0u) << err.text();
    }
    if (!c.bLogoffFails) {
      EXPECT_EQ(err.text().find("[Error 3110]"), std::string::npos);
    }
    // Every step ran.
    EXPECT_EQ(events.count("gss_term"), 1);
    EXPECT_EQ(events.count("socket.close"), 1);
    EXPECT_EQ(con.m_socket, nullptr);
    EXPECT_FALSE(con.m_bLoggedOn);
  }
}

// A gateway that never answers the Logoff does not hold the close up.
TEST_F(Close, UnansweredLogoffIsBounded) {
  open({});
  m_con.m_durLogoffReplyTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Error err = m_con.Close(kOwnClose);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("The Corvanta Database did not answer the Logoff message within 300 ms"),
            std::string::npos)
      << err.text();
  // The 300 ms set, not the default 10 s: the wait is never shorter than
  // it, and its text names it (an upper bound would fail on a stalled
  // machine).
  EXPECT_GE(elapsed, 300ms);
  EXPECT_EQ(m_con.m_socket, nullptr);
  EXPECT_EQ(m_events.count("gss_term"), 1);
  EXPECT_EQ(m_events.count("socket.close"), 1);
}

// A session that is not logged on (NONE) sends no Logoff and frees no
// security context, but its bulk jobs still end: they have sessions of
// their own, and a job left open holds the rows that hold the session.
TEST_F(Close, NotLoggedOnSendsNoLogoffButEndsTheJobs) {
  open({});
  m_con.m_bLoggedOn = false;
  m_con.m_mapRequestToManager["x"] = std::make_shared<FakeFill>(&m_events, true);
  EXPECT_FALSE(m_con.Close(kOwnClose));
  ::shutdown(m_server.get(), SHUT_RDWR);
  m_serverThread.join();
  EXPECT_EQ(m_events.all(), (std::vector<std::string>{"fill.rollback", "fill.close", "socket.close", "peer:0"}));
  EXPECT_TRUE(m_abLogoff.empty());
  EXPECT_TRUE(m_con.m_mapRequestToManager.empty());
  m_con.m_pSecurity = nullptr;
}

// A session whose socket is already gone (a lost connection) still ends its
// bulk jobs, and reports what their close reports.
TEST_F(Close, WithoutASocketTheJobsStillEnd) {
  open({});
  m_con.m_mapRequestToManager["x"] = std::make_shared<FakeFill>(&m_events, false, Error::New("fill failed"));
  m_con.alwaysCloseSocket(nullptr);
  ::shutdown(m_server.get(), SHUT_RDWR);
  m_serverThread.join();
  const std::vector<std::string> aBefore = m_events.all();
  const Error err = m_con.Close(kOwnClose);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("fill failed"), std::string::npos) << err.text();
  std::vector<std::string> aAfter = m_events.all();
  aAfter.erase(aAfter.begin(), aAfter.begin() + std::ptrdiff_t(aBefore.size()));
  EXPECT_EQ(aAfter, (std::vector<std::string>{"fill.close"}));
  EXPECT_TRUE(m_con.m_mapRequestToManager.empty());
  EXPECT_TRUE(m_abLogoff.empty());
}

// A Bulkfill job whose close throws (the heap exhausted on its way, or
// another fault), and which may leave its load on the table.
struct ThrowingFill : bulkfillManager {
  EventLog* pEvents;
  bool bBadAlloc;
  Error errLeftOpen;
  ThrowingFill(EventLog* p, bool b, Error e) : pEvents(p), bBadAlloc(b), errLeftOpen(std::move(e)) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  bool bulkfilling() const override { return true; }
  Error closeBulkfillBy(const plat::CloseDeadline&) override {
    pEvents->add("throwing.close");
    if (bBadAlloc) throw std::bad_alloc();
    throw std::runtime_error("no way on");
  }
  Error leftOpenError() const noexcept override { return errLeftOpen; }
};

// A job's close that throws is that job's error, never the close's end: a
// load it leaves on its table is named in the words its job made as the
// load began, and the other jobs, the Logoff, the security context and the
// socket still come.
TEST_F(Close, AJobsCloseThatThrowsIsItsErrorAndNamesALoadLeftOpen) {
  const std::string sLeftOpen = "Bulkfill of database table \"t\" was left open: the load holds the table";
  struct Case {
    const char* sName;
    bool bBadAlloc;
    bool bLeftOpen;
    std::string sExpected;
  };
  const Case aCases[] = {
      {"OutOfMemoryWithTheLoadLeftOpen", true, true, sLeftOpen},
      {"OutOfMemoryWithNoLoadLeft", true, false, "The close of a Bulkfill job: out of memory"},
      {"AnotherFaultWithTheLoadLeftOpen", false, true, sLeftOpen},
      {"AnotherFaultWithNoLoadLeft", false, false, "The close of a Bulkfill job: no way on"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    EventLog events;
    ScriptBridge bridge;
    bridge.pEvents = &events;
    BridgeGuard guard(&bridge);
    loopback::Listener listener;
    loopback::Pair pair = loopback::connect(listener, false);
    corvantaConnection con;
    con.m_socket = std::make_unique<LoggedSocket>(std::move(pair.client), events, false);
    con.m_bLoggedOn = true;
    con.m_pSecurity = bridge.record();
    con.m_mapRequestToManager["a"] =
        std::make_shared<ThrowingFill>(&events, c.bBadAlloc, c.bLeftOpen ? plat::Errorf("%v", sLeftOpen) : Error());
    con.m_mapRequestToManager["b"] = std::make_shared<FakeFill>(&events, true);
    con.m_mapRequestToManager["c"] = std::make_shared<FakeDrain>(&events);
    std::thread server([&] {
      loopback::recvBytes(pair.server.get(), 56, 10s);
      events.add("peer:logoff");
      loopback::sendBytes(pair.server.get(), replyMessage(8, {successParcel()}, 0));
    });
    Error err;
    EXPECT_NO_THROW(err = con.Close(kOwnClose));
    server.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.sExpected, 0), 0u) << err.text();
    EXPECT_EQ(events.count("throwing.close"), 1);
    EXPECT_EQ(events.count("fill.rollback"), 1);
    EXPECT_EQ(events.count("fill.close"), 1);
    EXPECT_EQ(events.count("drain.close"), 1);
    EXPECT_EQ(events.count("peer:logoff"), 1);
    EXPECT_EQ(events.count("gss_term"), 1);
    EXPECT_EQ(events.count("socket.close"), 1);
    EXPECT_TRUE(con.m_mapRequestToManager.empty());
    EXPECT_EQ(con.m_socket, nullptr);
  }
}

// A Logoff whose exchange throws (the heap exhausted as the message goes
// out) is the close's error, never its end: what the jobs said (a load left
// open) comes first, and the security context and the socket still end.
TEST_F(Close, ALogoffThatThrowsIsTheClosesError) {
  const std::string sLeftOpen = "Bulkfill of database table \"t\" was left open: the load holds the table";
  struct Case {
    const char* sName;
    bool bJobLeftOpen;
    std::string sExpected;
  };
  const Case aCases[] = {
      {"AfterAJobThatLeftItsLoadOpen", true, sLeftOpen},
      {"WithNoJob", false, "The Logoff of the session: out of memory"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    EventLog events;
    ScriptBridge bridge;
    bridge.pEvents = &events;
    BridgeGuard guard(&bridge);
    loopback::Listener listener;
    loopback::Pair pair = loopback::connect(listener, false);
    corvantaConnection con;
    auto pSocket = std::make_unique<LoggedSocket>(std::move(pair.client), events, false);
    pSocket->bWriteThrows = true;
    con.m_socket = std::move(pSocket);
    con.m_bLoggedOn = true;
    con.m_pSecurity = bridge.record();
    if (c.bJobLeftOpen) {
      con.m_mapRequestToManager["a"] = std::make_shared<ThrowingFill>(&events, true, plat::Errorf("%v", sLeftOpen));
    }
    Error err;
    EXPECT_NO_THROW(err = con.Close(kOwnClose));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.sExpected, 0), 0u) << err.text();
    EXPECT_EQ(events.count("gss_term"), 1);
    EXPECT_EQ(events.count("socket.close"), 1);
    EXPECT_EQ(con.m_socket, nullptr);
  }
}

// The steps a close runs however it is left (the security context's end,
// the socket's close) run from a destructor: one that throws (the heap
// exhausted) is the close's error, not the process's end, and the socket
// still closes.
TEST_F(Close, AStepThatThrowsAsTheCloseEndsIsItsError) {
  open(replyMessage(8, {successParcel()}, 77));
  m_bridge.bTermThrows = true;
  Error err;
  EXPECT_NO_THROW(err = m_con.Close(kOwnClose));
  m_serverThread.join();
  EXPECT_EQ(err.text(), "The end of the session's security context: out of memory");
  EXPECT_EQ(m_events.count("gss_term"), 1);
  EXPECT_EQ(m_events.count("socket.close"), 1);
  EXPECT_EQ(m_con.m_socket, nullptr);
  m_con.m_pSecurity = nullptr;
}

// A Bulkdrain job whose end records the deadline it was given and waits
// until every job of the close has begun its end (closed in turn, the first
// would wait alone until the bound).
struct BarrierDrain : bulkdrainManager {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t nBegun = 0;
    size_t nAll = 0;
    size_t nMet = 0;
    std::vector<plat::CloseDeadline> aDeadlines;
  };
  shared* p;
  explicit BarrierDrain(shared* pShared) : p(pShared) {}
  bool isConnected() const override { return true; }
  corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  std::shared_ptr<fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 0; }
  Error closeBulkdrainBy(const plat::CloseDeadline& by) override {
    std::unique_lock<std::mutex> lk(p->mu);
    p->aDeadlines.push_back(by);
    ++p->nBegun;
    p->cv.notify_all();
    if (p->cv.wait_for(lk, 10s, [this] { return p->nBegun == p->nAll; })) ++p->nMet;
    return Error();
  }
};

// A host's close or cancel takes one deadline as it starts: the session's
// close under it gives that deadline, not one of its own, to every wait,
// and its Bulkdrain jobs end side by side under it.
TEST_F(Close, UnderAHostCallsDeadlineTheJobsEndSideBySideByIt) {
  open(replyMessage(8, {successParcel()}, 77));
  BarrierDrain::shared jobs;
  jobs.nAll = 3;
  for (const char* s : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
    m_con.m_mapRequestToManager[s] = std::make_shared<BarrierDrain>(&jobs);
  }
  std::vector<plat::CloseDeadline> aCloseBy;
  corvantaConnection::s_onCloseBy = [&](const corvantaConnection&, const plat::CloseDeadline& by) {
    aCloseBy.push_back(by);
  };
  // Sooner than the session's own Abort reply time from now, so that a
  // close that took a deadline of its own would be told apart.
  const plat::MonoTime tDeadline = plat::monoNow() + 5s;
  const Error err = m_con.Close(plat::CloseDeadline(tDeadline));
  corvantaConnection::s_onCloseBy = nullptr;
  m_serverThread.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(aCloseBy, std::vector<plat::CloseDeadline>{plat::CloseDeadline(tDeadline)});
  EXPECT_EQ(jobs.nMet, 3u);
  EXPECT_EQ(jobs.aDeadlines, std::vector<plat::CloseDeadline>(3, plat::CloseDeadline(tDeadline)));
  // The Logoff went out within the deadline and was answered.
  EXPECT_EQ(m_abLogoff, cat({requestHeader(8, 4, 77, 9, 4), kLogoffParcel}));
}

// A close whose earlier waits used its deadline up sends no Logoff, and
// says so rather than that the gateway did not answer one.
TEST_F(Close, ALogoffTheDeadlineLeftNoTimeForIsNotSentAndSaysSo) {
  open({});
  const Error err = m_con.closeBy(plat::CloseDeadline(plat::monoNow() - 1ms));
  m_serverThread.join();
  ASSERT_TRUE(err);
  EXPECT_NE(firstLine(err).find("The Logoff message was not sent: the close had used up its 10000 ms waiting for "
                                "earlier replies, so the session was closed without it"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(err.text().find("did not answer"), std::string::npos) << err.text();
  EXPECT_TRUE(m_abLogoff.empty());
  EXPECT_EQ(m_con.m_socket, nullptr);
  EXPECT_EQ(m_events.count("socket.close"), 1);
}

// Every log category on: the lines tell the logon's steps but never the
// password, the logon data or a token.
TEST_F(Logon, LogLinesHoldNoSecrets) {
  m_bridge.aSteps = {{1, text("TokA-1")}, {0, text("TokB-2")}};
  testing::internal::CaptureStdout();
  auto [con, err] = logon({{configReply(1)}, {assignReply(text("TokG-1"))}, {ssoReply(text("TokG-2"))},
                           {connectReply()}, {logoffReply()}},
                          R"("user":"alice","password":"S3cr3tPw","logdata":"L0gD4ta","log":"15")");
  if (con) {
    EXPECT_FALSE(con->Close(kOwnClose));
  }
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  for (const char* s : {"S3cr3tPw", "L0gD4ta", "TokA", "TokB", "TokG"}) {
    EXPECT_EQ(sOut.find(s), std::string::npos) << s;
  }
  for (const char* s : {"> enter newCorvantaConnection", "do_gss_inquire_version_v2 SUCCESS 17 20 0 1",
                        "con.m_params={", "gss_set_user_mech_info SUCCESS", "doGssCall input token is nil",
                        "gss_call SUCCESS - Continue needed", "doGssCall output token: 6 bytes",
                        "gss_call SUCCESS - Complete", "Parcel 2 of 2 PCLSSORESP 134",
                        R"(bGeneratedCredentials=false, sCredentials="alice","***")", "> enter Conn.Close",
                        "gss_term SUCCESS", "< leave newCorvantaConnection"}) {
    EXPECT_NE(sOut.find(s), std::string::npos) << s;
  }
}
