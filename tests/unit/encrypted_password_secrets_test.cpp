// The decrypted password, and the key material of the key file (as text
// and as bytes), are zeroed before their heap memory goes back: while a
// decryption or a logon runs on the watching thread, every block freed
// there is looked into for the secrets (freed_marker_watch.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvantasql/request/session_requests.h"
#include "corvantasql/session/connection.h"
#include "encrypted_password_lab.h"
#include "freed_marker_watch.h"
#include "logon_fixture.h"
#include "real_peer.h"
#include "platform/close_deadline.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

namespace {

constexpr char kPassword[] = "Zq7-EncryptedMarker-5521";

// The key file's key in hexadecimal, and its first eight bytes decoded,
// once the files are written.
char g_acKeyHex[65] = {};
unsigned char g_abKeyBytes[8] = {};
bool g_bKeyBytes = false;

}  // namespace

using namespace corvantasql;
using namespace logon_test;

namespace {

// Watches the frees of the calling thread for the password and the key,
// as text and as bytes: the peer's thread has the test's own copies.
class Watch : public freed_watch::freedMarkerWatch {
 public:
  Watch()
      : freedMarkerWatch({kPassword, g_acKeyHex, keyBytes()}, thisThread) {}
  int passwordBlocks() const { return hits(0); }
  int keyBlocks() const { return hits(1) + hits(2); }

 private:
  // Looked for once the files are written (an empty marker is not).
  static std::string_view keyBytes() {
    if (!g_bKeyBytes) return {};
    return std::string_view(reinterpret_cast<const char*>(g_abKeyBytes), sizeof g_abKeyBytes);
  }
};

// A pair of files for the marker password, per cipher.
std::string markerReference(const char* pszName, const char* pszArgs) {
  const auto& dir = encpw_lab::lab().dir;
  std::string sCmd = std::string("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" CVT_SOURCE_DIR
                                 "/tests/unit/data'); import encrypted_password_files as e; e.write_pair('") +
                     dir.string() + "', '" + pszName + "', '" + kPassword + "', " + pszArgs + ")\"";
  EXPECT_EQ(std::system(sCmd.c_str()), 0) << sCmd;
  const std::string sKeyText = encpw_lab::readText((dir / (std::string(pszName) + ".key")).string());
  const size_t n = sKeyText.find("\nkey=");
  std::snprintf(g_acKeyHex, sizeof g_acKeyHex, "%s", sKeyText.substr(n + 5, 32).c_str());
  for (size_t i = 0; i < sizeof g_abKeyBytes; ++i) {
    g_abKeyBytes[i] = static_cast<unsigned char>(std::stoi(sKeyText.substr(n + 5 + 2 * i, 2), nullptr, 16));
  }
  g_bKeyBytes = true;
  return "ENCRYPTED_PASSWORD(file:" + (dir / (std::string(pszName) + ".key")).string() +
         ",file:" + (dir / (std::string(pszName) + ".pwd")).string() + ")";
}

}  // namespace

TEST(EncryptedPasswordSecrets, DetectorSeesAnUnzeroedCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  std::snprintf(g_acKeyHex, sizeof g_acKeyHex, "%s", "00112233445566778899aabbccddeeff");
  Watch w;
  auto* p = new std::string(std::string("x") + kPassword + g_acKeyHex);
  delete p;
  w.stop();
  EXPECT_GE(w.passwordBlocks(), 1);
  EXPECT_GE(w.keyBlocks(), 1);
}

// The resolution alone, for each cipher, as a whole password and inside
// logon data, and once more where the value file is refused after the key
// file was read.
TEST(EncryptedPasswordSecrets, DecryptionLeavesNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  corvantaConnection con;
  const struct {
    const char* pszName;
    const char* pszArgs;
  } aCiphers[] = {{"marker-aes", "algorithm='AES', key_len=32, mode='CBC'"},
                  {"marker-des", "algorithm='DES', key_len=8, mode='CFB'"},
                  {"marker-3des", "algorithm='DESede', key_len=24, mode='OFB'"}};
  for (const auto& c : aCiphers) {
    SCOPED_TRACE(c.pszName);
    const std::string sRef = markerReference(c.pszName, c.pszArgs);
    Watch w;
    {
      auto r = con.DecryptPass(sRef, true);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, kPassword);
      plat::secureZero(r.value);
      auto d = con.DecryptPass("x=1 " + sRef + " y=2", false);
      ASSERT_FALSE(d.err) << d.err.text();
      plat::secureZero(d.value);
    }
    w.stop();
    EXPECT_EQ(w.passwordBlocks(), 0);
    EXPECT_EQ(w.keyBlocks(), 0);
  }
  const std::string sRef = markerReference("marker-bad", "algorithm='AES', key_len=16, mode='OFB'");
  encpw_lab::writeText((encpw_lab::lab().dir / "marker-bad.pwd").string(), "version=1\nbroken line\n");
  Watch w;
  {
    auto r = con.DecryptPass(sRef, true);
    EXPECT_TRUE(r.err);
  }
  w.stop();
  EXPECT_EQ(w.keyBlocks(), 0);
}

// A whole logon with the references in both parameters.
TEST(EncryptedPasswordSecrets, LogonLeavesNoCopy) {
  if (!freed_watch::freedMarkerWatch::available()) CVT_REAL_PEER_MISSING("needs a sanitizer's allocation hooks");
  const std::string sRef = markerReference("marker-logon", "algorithm='AES', key_len=16, mode='CFB'");
  ScriptBridge bridge;
  bridge.aSteps = {{0, {0xA1}}};
  BridgeGuard guard(&bridge);
  ScriptedPeer peer;
  peer.start({{configReply()}, {assignReply({0x11})}, {connectReply()}, {logoffReply()}});
  const ConParams params =
      peerParams(peer.port(), R"("user":"alice","password":")" + sRef + R"(","logdata":"id=1 )" + sRef + R"(")");
  Watch w;
  {
    auto [con, err] = newCorvantaConnection(params, &executeSessionCommand);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(con->Close(kOwnClose));
    con.reset();
  }
  w.stop();
  EXPECT_EQ(w.passwordBlocks(), 0);
  EXPECT_EQ(w.keyBlocks(), 0);
  EXPECT_EQ(bridge.sPassword, std::string("\"") + kPassword + "\"");
  EXPECT_EQ(bridge.sLogonData, std::string("id=1 ") + kPassword);
  peer.join();
}
