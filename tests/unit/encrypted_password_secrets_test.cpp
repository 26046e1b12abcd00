// The decrypted password, and the key material of the key file (as text
// and as bytes), are zeroed before their heap memory goes back. This
// program replaces the global allocation functions with ones that, while a
// decryption or a logon runs on the watching thread, look into every block
// freed there for the secrets.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "corvantasql/session/connection.h"
#include "encrypted_password_lab.h"
#include "logon_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

constexpr char kPassword[] = "Zq7-EncryptedMarker-5521";

// The key file's key in hexadecimal, and its first eight bytes decoded,
// once the files are written.
char g_acKeyHex[65] = {};
unsigned char g_abKeyBytes[8] = {};
bool g_bKeyBytes = false;

thread_local bool t_bWatch = false;
std::atomic<int> g_nPasswordBlocks{0};
std::atomic<int> g_nKeyBlocks{0};

size_t blockSize(void* p) {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_allocated_size(p);
#else
  return malloc_usable_size(p);
#endif
}

void inspect(void* p) {
  if (p == nullptr || !t_bWatch) return;
  const size_t n = blockSize(p);
  if (::memmem(p, n, kPassword, sizeof kPassword - 1) != nullptr) ++g_nPasswordBlocks;
  if (g_acKeyHex[0] != 0 && ::memmem(p, n, g_acKeyHex, std::strlen(g_acKeyHex)) != nullptr) ++g_nKeyBlocks;
  if (g_bKeyBytes && ::memmem(p, n, g_abKeyBytes, sizeof g_abKeyBytes) != nullptr) ++g_nKeyBlocks;
}

// A block is cleared as it is handed out, so that what it finds at its
// free is what it held itself: an allocator that hands a freed block
// straight back out (ThreadSanitizer's) leaves in it the bytes of a block
// freed where nothing watched.
void* allocateCleared(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

void* allocate(size_t n) {
  void* p = allocateCleared(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  inspect(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocateCleared(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocateCleared(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

using namespace corvantasql;
using namespace logon_test;

namespace {

struct Watch {
  Watch() {
    g_nPasswordBlocks = 0;
    g_nKeyBlocks = 0;
    t_bWatch = true;
  }
  ~Watch() { t_bWatch = false; }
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
  std::snprintf(g_acKeyHex, sizeof g_acKeyHex, "%s", "00112233445566778899aabbccddeeff");
  {
    Watch w;
    auto* p = new std::string(std::string("x") + kPassword + g_acKeyHex);
    delete p;
  }
  EXPECT_GE(g_nPasswordBlocks.load(), 1);
  EXPECT_GE(g_nKeyBlocks.load(), 1);
}

// The resolution alone, for each cipher, as a whole password and inside
// logon data, and once more where the value file is refused after the key
// file was read.
TEST(EncryptedPasswordSecrets, DecryptionLeavesNoCopy) {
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
    {
      Watch w;
      auto r = con.DecryptPass(sRef, true);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, kPassword);
      plat::secureZero(r.value);
      auto d = con.DecryptPass("x=1 " + sRef + " y=2", false);
      ASSERT_FALSE(d.err) << d.err.text();
      plat::secureZero(d.value);
    }
    EXPECT_EQ(g_nPasswordBlocks.load(), 0);
    EXPECT_EQ(g_nKeyBlocks.load(), 0);
  }
  const std::string sRef = markerReference("marker-bad", "algorithm='AES', key_len=16, mode='OFB'");
  encpw_lab::writeText((encpw_lab::lab().dir / "marker-bad.pwd").string(), "version=1\nbroken line\n");
  {
    Watch w;
    auto r = con.DecryptPass(sRef, true);
    EXPECT_TRUE(r.err);
  }
  EXPECT_EQ(g_nKeyBlocks.load(), 0);
}

// A whole logon with the references in both parameters.
TEST(EncryptedPasswordSecrets, LogonLeavesNoCopy) {
  const std::string sRef = markerReference("marker-logon", "algorithm='AES', key_len=16, mode='CFB'");
  ScriptBridge bridge;
  bridge.aSteps = {{0, {0xA1}}};
  BridgeGuard guard(&bridge);
  ScriptedPeer peer;
  peer.start({{configReply()}, {assignReply({0x11})}, {connectReply()}, {logoffReply()}});
  const ConParams params =
      peerParams(peer.port(), R"("user":"alice","password":")" + sRef + R"(","logdata":"id=1 )" + sRef + R"(")");
  {
    Watch w;
    auto [con, err] = newCorvantaConnection(params);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(con->Close());
    con.reset();
  }
  EXPECT_EQ(g_nPasswordBlocks.load(), 0);
  EXPECT_EQ(g_nKeyBlocks.load(), 0);
  EXPECT_EQ(bridge.sPassword, std::string("\"") + kPassword + "\"");
  EXPECT_EQ(bridge.sLogonData, std::string("id=1 ") + kPassword);
  peer.join();
}
