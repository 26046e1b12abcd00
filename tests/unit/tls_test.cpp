// The TLS client against a TLS server run in the test on loopback, with a
// certificate made at run time by the openssl command.
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback_peer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// True when the TLS library provides the cipher suite with that number: a
// client context and connection of its own, freed when it has answered.
bool tlsProvidesCipherSuite(uint16_t uID) {
  plat::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return false;
  plat::SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return false;
  const unsigned char ab[2] = {uint8_t(uID >> 8), uint8_t(uID)};
  return SSL_CIPHER_find(ssl.get(), ab) != nullptr;
}

struct Certificate {
  fs::path dir, cert, key;
};

// A throwaway self-signed certificate for 127.0.0.1, made once per run.
const Certificate& certificate() {
  static Certificate s = [] {
    Certificate c;
    char acTemplate[] = "/tmp/cvt_tls_test_XXXXXX";
    c.dir = ::mkdtemp(acTemplate);
    c.cert = c.dir / "cert.pem";
    c.key = c.dir / "key.pem";
    std::string sCmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                       c.key.string() + " -out " + c.cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(sCmd.c_str()), 0);
    return c;
  }();
  return s;
}

// A TLS server for one connection: it echoes what it reads until the
// client closes, unless told to stall (accept TCP, never handshake).
struct Server {
  loopback::Listener listener;
  std::thread thread;
  int nMaxVersion = 0;
  bool bStall = false;
  std::string sHandshakeError;

  void start() {
    // The test's server writes with plain write(2): a client that is gone
    // must not kill the test program.
    ::signal(SIGPIPE, SIG_IGN);
    thread = std::thread([this] {
      loopback::UniqueFd fd(::accept(listener.fd.get(), nullptr, nullptr));
      if (bStall) {
        char ac[4096];
        while (::recv(fd.get(), ac, sizeof ac, 0) > 0) {
        }  // until the client gives up
        return;
      }
      plat::SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate_file(ctx.get(), certificate().cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx.get(), certificate().key.c_str(), SSL_FILETYPE_PEM);
      if (nMaxVersion) SSL_CTX_set_max_proto_version(ctx.get(), nMaxVersion);
      plat::SSLPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd.get());
      if (SSL_accept(ssl.get()) != 1) {
        sHandshakeError = "handshake failed";
        ERR_clear_error();
        return;
      }
      char ac[4096];
      for (;;) {
        int n = SSL_read(ssl.get(), ac, sizeof ac);
        if (n <= 0) break;
        if (std::string_view(ac, size_t(n)) == "CLOSE") break;
        SSL_write(ssl.get(), ac, n);
      }
      SSL_shutdown(ssl.get());
    });
  }
  ~Server() {
    if (thread.joinable()) thread.join();
  }
};

plat::Bytes fileDER(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  plat::X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  int n = i2d_X509(x.get(), nullptr);
  plat::Bytes ab(static_cast<size_t>(n));
  unsigned char* p = ab.data();
  i2d_X509(x.get(), &p);
  return ab;
}

}  // namespace

TEST(Tls, HandshakeExchangeAndPeerFacts) {
  Server server;
  server.start();
  auto r = plat::dialTLS(plat::Background(), server.listener.address(), 60s, plat::TlsConfig{});
  ASSERT_FALSE(r.err) << r.err.text();
  plat::TlsConn& tls = *r.value;
  EXPECT_TRUE(tls.isTLS());
  EXPECT_EQ(tls.remoteAddr(), server.listener.address());
  EXPECT_EQ(tls.version(), plat::TLS_VERSION_1_3);
  EXPECT_EQ(tls.versionName(), "TLSv1.3");
  EXPECT_NE(tls.cipherSuite(), 0);
  EXPECT_EQ(tls.cipherName().rfind("TLS_", 0), 0u) << tls.cipherName();
  auto aDER = tls.peerChainDER();
  ASSERT_EQ(aDER.size(), 1u);
  EXPECT_EQ(aDER[0], fileDER(certificate().cert));
  EXPECT_EQ(tls.peerChain().size(), 1u);

  ASSERT_FALSE(tls.write(plat::asBytes("ping over tls")));
  uint8_t ab[13];
  auto rr = tls.readFull(ab);
  ASSERT_FALSE(rr.err) << rr.err.text();
  EXPECT_EQ(plat::asText(ab), "ping over tls");

  // A read deadline moved by another thread ends a blocked TLS read (the
  // server sends nothing now, so nothing else can end it).
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    tls.setReadDeadline(plat::monoNow());
  });
  rr = tls.read(ab);
  t.join();
  EXPECT_TRUE(plat::isTimeout(rr.err)) << rr.err.text();
  tls.setReadDeadline(std::nullopt);

  // The server ends the stream: end of stream for the client.
  ASSERT_FALSE(tls.write(plat::asBytes("CLOSE")));
  rr = tls.read(ab);
  EXPECT_TRUE(plat::isPeerClosed(rr.err)) << rr.err.text();
  EXPECT_FALSE(tls.close());
  EXPECT_TRUE(tls.close().is(plat::ErrNetClosed()));
}

TEST(Tls, CipherSuitesAndMinimumVersionFromTheConfiguration) {
  struct Case {
    std::vector<uint16_t> auSuites;
    uint16_t uMinVersion;
    int nServerMax;
    uint16_t uExpectVersion;
    uint16_t uExpectSuite;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0xC02F}, 0, 0, plat::TLS_VERSION_1_2, 0xC02F},
           {{0x1302}, 0, 0, plat::TLS_VERSION_1_3, 0x1302},
           {{0x002F, 0x1301}, plat::TLS_VERSION_1_2, TLS1_2_VERSION, plat::TLS_VERSION_1_2, 0x002F},
           {{}, plat::TLS_VERSION_1_2, TLS1_2_VERSION, plat::TLS_VERSION_1_2, 0},
       }) {
    Server server;
    server.nMaxVersion = c.nServerMax;
    server.start();
    plat::TlsConfig config;
    config.auCipherSuites = c.auSuites;
    config.uMinVersion = c.uMinVersion;
    auto r = plat::dialTLS(plat::Background(), server.listener.address(), 60s, config);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value->version(), c.uExpectVersion);
    if (c.uExpectSuite) {
      EXPECT_EQ(r.value->cipherSuite(), c.uExpectSuite) << r.value->cipherName();
    }
    r.value->write(plat::asBytes("CLOSE"));
  }
}

TEST(Tls, RefusalsAreNamed) {
  // A minimum the server does not reach.
  {
    Server server;
    server.nMaxVersion = TLS1_2_VERSION;
    server.start();
    plat::TlsConfig config;
    config.uMinVersion = plat::TLS_VERSION_1_3;
    auto r = plat::dialTLS(plat::Background(), server.listener.address(), 60s, config);
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("tls handshake with " + server.listener.address()), std::string::npos)
        << r.err.text();
  }
  // A suite the library does not provide (3DES) is named, not dropped.
  {
    plat::TlsConfig config;
    config.auCipherSuites = {0xC02F, 0x000A};
    loopback::Listener l;
    auto r = plat::dialTLS(plat::Background(), l.address(), 60s, config);
    EXPECT_NE(r.err.text().find("cipher suite 0x000A is not provided by the TLS library"), std::string::npos)
        << r.err.text();
    EXPECT_FALSE(tlsProvidesCipherSuite(0x000A));
    EXPECT_TRUE(tlsProvidesCipherSuite(0xC02F));
  }
}

TEST(Tls, AStalledHandshakeEndsAtTheDeadlineOrTheCancel) {
  {
    Server server;
    server.bStall = true;
    server.start();
    auto start = plat::monoNow();
    auto r = plat::dialTLS(plat::Background(), server.listener.address(), 150ms, plat::TlsConfig{});
    EXPECT_TRUE(plat::isTimeout(r.err)) << r.err.text();
    // The server stalls for ever: only the deadline ends the handshake.
    EXPECT_GE(plat::monoNow() - start, 150ms);
  }
  {
    Server server;
    server.bStall = true;
    server.start();
    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    auto r = plat::dialTLS(ctx, server.listener.address(), 0ns, plat::TlsConfig{});
    t.join();
    EXPECT_TRUE(r.err.is(plat::ErrCanceled())) << r.err.text();
  }
}

TEST(Tls, VersionNames) {
  EXPECT_EQ(plat::tlsVersionName(plat::TLS_VERSION_1_2), "TLSv1.2");
  EXPECT_EQ(plat::tlsVersionName(0x0300), "unknown");
}
