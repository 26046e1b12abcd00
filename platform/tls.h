// A TLS client over a TcpConn, on OpenSSL 3. It verifies nothing itself:
// the certificate checks are the caller's, on the peer chain exposed here.
// The minimum protocol version and the cipher suites come from the caller;
// a suite that this TLS library does not provide, or refuses at its
// security level, is an error that names it, never silently dropped.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace plat {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct SSLDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;
struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// Protocol versions by their wire numbers.
inline constexpr uint16_t TLS_VERSION_1_0 = 0x0301;
inline constexpr uint16_t TLS_VERSION_1_1 = 0x0302;
inline constexpr uint16_t TLS_VERSION_1_2 = 0x0303;
inline constexpr uint16_t TLS_VERSION_1_3 = 0x0304;

struct TlsConfig {
  // Lowest protocol version accepted (a TLS_VERSION_* value); 0 leaves the
  // library's default.
  uint16_t uMinVersion = 0;
  // Cipher suites by their 16-bit IANA numbers; empty leaves the library's
  // defaults. When every suite listed is a TLS 1.3 suite, TLS 1.3 is
  // required; when none is, TLS 1.3 is not offered (its suites cannot be
  // left out otherwise).
  std::vector<uint16_t> auCipherSuites;
  // Server name sent in the handshake (SNI); empty sends none.
  std::string sServerName;
};

class TlsConn final : public StreamConn {
 public:
  // Runs the client handshake over `tcp` until it completes, `deadline`
  // passes (the error wraps ErrTimeout) or `ctx` ends (the error wraps
  // ctx.Err()). On failure the TCP connection is closed.
  static Result<std::unique_ptr<TlsConn>> client(const Context& ctx, std::unique_ptr<TcpConn> tcp,
                                                 const TlsConfig& config, std::optional<MonoTime> deadline);
  ~TlsConn() override;

  Error write(ByteView ab) override;
  Error setReadDeadline(std::optional<MonoTime> t) override;
  Error setWriteDeadline(std::optional<MonoTime> t) override;
  // Shuts the TCP connection below down (no close alert: the stream may
  // be in the middle of a record).
  Error shutdown() override;
  Error close() override;
  bool isClosed() const override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  bool isTLS() const override { return true; }

  // The chain the peer sent, its own certificate first; each an owned
  // reference.
  std::vector<X509Ptr> peerChain() const;
  // The same as DER bytes.
  std::vector<Bytes> peerChainDER() const;
  // Negotiated protocol version (TLS_VERSION_*) and its name ("TLSv1.2").
  uint16_t version() const;
  std::string versionName() const;
  // Negotiated cipher suite: IANA number and standard name
  // ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256").
  uint16_t cipherSuite() const;
  std::string cipherName() const;

 protected:
  Result<size_t> readSome(std::span<uint8_t> ab) override;

 private:
  struct Impl;
  explicit TlsConn(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> m_p;
};

// dialTCP and the TLS handshake, together bounded by `timeout` (0: none).
Result<std::unique_ptr<TlsConn>> dialTLS(const Context& ctx, std::string_view sAddress,
                                         std::chrono::nanoseconds timeout, const TlsConfig& config);

// "TLSv1.2" for TLS_VERSION_1_2 and so on; "unknown" otherwise.
std::string tlsVersionName(uint16_t uVersion);

}  // namespace plat
