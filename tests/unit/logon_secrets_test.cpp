// Heap copies of the password and the logon data are zeroed before their
// memory goes back: while a logon runs on the watching thread, every block
// freed there is looked into for the secret texts (freed_marker_watch.h).
// The log stays silent; the log lines are checked separately with every
// category on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/browser_auth.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "freed_marker_watch.h"
#include "logon_fixture.h"
#include "loopback_peer.h"
#include "real_peer.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;
using namespace logon_test;

namespace {

constexpr char kPassword[] = "Zq7-PasswordMarker-9137";
constexpr char kLogonData[] = "Kx2-LogonDataMarker-4410";

const std::string kJSON = std::string(R"("user":"alice","password":")") + kPassword + R"(","logdata":")" +
                          kLogonData + R"(","account":"acct")";

// Watches the frees of the calling thread for the secret texts: the
// peer's thread has the test's own copies of them.
class Watch : public freed_watch::freedMarkerWatch {
 public:
  Watch() : freedMarkerWatch({kPassword, kLogonData}, thisThread) {}
  int passwordBlocks() const { return hits(0); }
  int logonDataBlocks() const { return hits(1); }
};

}  // namespace

// The detector itself finds a secret freed without zeroing.
TEST(LogonSecrets, DetectorSeesAnUnzeroedCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  Watch w;
  auto* p = new std::string(std::string("x") + kPassword);
  delete p;
  w.stop();
  EXPECT_GE(w.passwordBlocks(), 1);
}

// A whole logon, its close and the record's end, then a logon that fails
// at the Connect reply: no freed block holds either secret.
TEST(LogonSecrets, NoFreedBlockHoldsASecret) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  for (bool bConnectFails : {false, true}) {
    SCOPED_TRACE(bConnectFails ? "Connect refused" : "logged on");
    ScriptBridge bridge;
    bridge.aSteps = {{1, {0xA1}}, {0, {0xB1}}};
    BridgeGuard guard(&bridge);
    ScriptedPeer peer;
    Bytes abConnectReply = bConnectFails ? replyMessage(3, {errorParcel(9, 8017, "refused")}, kSession)
                                         : connectReply();
    peer.start({{configReply(1)}, {assignReply({0x11})}, {ssoReply({0x21})}, {abConnectReply}, {logoffReply()}});
    ConParams params = peerParams(peer.port(), kJSON);
    Watch w;
    {
      auto [con, err] = newCorvantaConnection(params, &executeSessionCommand);
      if (bConnectFails) {
        EXPECT_TRUE(err);
        EXPECT_EQ(con, nullptr);
      } else {
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(con->Close(kOwnClose));
      }
      con.reset();
    }
    w.stop();
    EXPECT_EQ(w.passwordBlocks(), 0);
    EXPECT_EQ(w.logonDataBlocks(), 0);
    // What the bridge received: the quoted password and the logon data.
    EXPECT_EQ(bridge.sPassword, std::string("\"") + kPassword + "\"");
    EXPECT_EQ(bridge.sLogonData, kLogonData);
    peer.join();
    // The Connect message carried the credential text, protected.
    ASSERT_GE(peer.received().size(), 4u);
    EXPECT_TRUE(peer.received()[3].bWrapped);
  }
}

// The browser logon's token request: its form carries the code and the
// verifier, and the answer the token. Neither the form's making, nor the
// HTTP client's copy of it, nor the answer's buffers as it grows leave a
// copy in a freed block. The answer is large enough to come in many pieces.
TEST(LogonSecrets, TheTokenRequestLeavesNoCopyOfTheCodeVerifierOrToken) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  const std::string sCode = std::string(kPassword) + std::string(40, 'c');
  const std::string sVerifier = std::string(kPassword) + std::string(43, 'v');
  const std::string sToken = std::string(kLogonData) + std::string(200000, 't');
  loopback::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sToken.size()) +
                                 "\r\nConnection: close\r\n\r\n" + sToken);
  corvantaConnection con;
  std::vector<int> anAccepted = {200};
  const std::string sExpected = "grant_type=authorization_code&client_id=client+1&code=" + sCode +
                                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_verifier=" + sVerifier;
  const std::string sURL = server.url();
  Watch w;
  {
    plat::SecretText form = tokenRequestForm("client 1", sCode, "http://127.0.0.1:9/cb", sVerifier);
    EXPECT_EQ(form.view(), sExpected);
    httpResponse r = con.doHttpRequest("POST", sURL,
                                       {{"Content-Type", "application/x-www-form-urlencoded"}}, form.view(),
                                       &anAccepted);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.abBody.size(), sToken.size());
    // The caller's own copy is its to zero, as the browser logon does.
    plat::secureZero(r.abBody);
  }
  w.stop();
  server.thread.join();
  EXPECT_EQ(w.passwordBlocks(), 0);
  EXPECT_EQ(w.logonDataBlocks(), 0);
}
