// Heap copies of the password and the logon data are zeroed before their
// memory goes back. This program replaces the global allocation functions
// with ones that, while a logon runs on the watching thread, look into
// every block freed there for the secret texts. The log stays silent; the
// log lines are checked separately with every category on.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/browser_auth.h"
#include "corvantasql/session/connection.h"
#include "logon_fixture.h"
#include "loopback_peer.h"

#if defined(__SANITIZE_ADDRESS__)
// The size the block was asked for (the sanitizer's allocator interface).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

constexpr char kPassword[] = "Zq7-PasswordMarker-9137";
constexpr char kLogonData[] = "Kx2-LogonDataMarker-4410";

thread_local bool t_bWatch = false;
std::atomic<int> g_nPasswordBlocks{0};
std::atomic<int> g_nLogonDataBlocks{0};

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
  if (::memmem(p, n, kLogonData, sizeof kLogonData - 1) != nullptr) ++g_nLogonDataBlocks;
}

// A block is cleared as it is handed out, so that what it finds at its
// free is what it held itself: an allocator that hands a freed block
// straight back out (ThreadSanitizer's) leaves in it the bytes of a block
// freed where nothing watched, such as the test's own parameter text.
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

const std::string kJSON = std::string(R"("user":"alice","password":")") + kPassword + R"(","logdata":")" +
                          kLogonData + R"(","account":"acct")";

// Watches the frees of the calling thread for the lifetime of the scope.
struct Watch {
  Watch() {
    g_nPasswordBlocks = 0;
    g_nLogonDataBlocks = 0;
    t_bWatch = true;
  }
  ~Watch() { t_bWatch = false; }
};

}  // namespace

// The detector itself finds a secret freed without zeroing.
TEST(LogonSecrets, DetectorSeesAnUnzeroedCopy) {
  {
    Watch w;
    auto* p = new std::string(std::string("x") + kPassword);
    delete p;
  }
  EXPECT_GE(g_nPasswordBlocks.load(), 1);
}

// A whole logon, its close and the record's end, then a logon that fails
// at the Connect reply: no freed block holds either secret.
TEST(LogonSecrets, NoFreedBlockHoldsASecret) {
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
    {
      Watch w;
      auto [con, err] = newCorvantaConnection(params);
      if (bConnectFails) {
        EXPECT_TRUE(err);
        EXPECT_EQ(con, nullptr);
      } else {
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(con->Close());
      }
      con.reset();
    }
    EXPECT_EQ(g_nPasswordBlocks.load(), 0);
    EXPECT_EQ(g_nLogonDataBlocks.load(), 0);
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
  {
    Watch w;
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
  server.thread.join();
  EXPECT_EQ(g_nPasswordBlocks.load(), 0);
  EXPECT_EQ(g_nLogonDataBlocks.load(), 0);
}
