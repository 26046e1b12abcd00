/*
 * Speaks TLS as a client over a dialled TCP connection, with OpenSSL doing the protocol and a
 * custom BIO making the socket calls. dialTLS opens the connection and hands it to
 * TlsConn::client, which sets up the context, narrows the cipher suites and runs the handshake.
 * Handshake, reads and writes go through Impl::loop, which waits on the socket when OpenSSL asks
 * and turns failures into the library's errors. The BIO leaves a failed call's errno in BioSocket
 * for the loop to read. Deadlines and the closed state stay with the TcpConn underneath.
 */
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/format.h"

namespace plat {

namespace {

// The socket under the TLS layer, as the BIO sees it: sends never raise
// SIGPIPE (the library lives in host processes whose signal handling is not
// ours), and the errno of the last failed call is kept for error texts.
struct BioSocket {
  // Borrowed from the TcpConn, which closes it; the BIO never does.
  int fd = -1;
  int nLastErrno = 0;
};

int bioWrite(BIO* b, const char* p, int n) {
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::send(s->fd, p, size_t(n), MSG_NOSIGNAL);
    if (r >= 0) return int(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send
      // buffer would look like a broken connection.
      BIO_set_retry_write(b);
    } else {
      s->nLastErrno = errno;
    }
    return -1;
  }
}

int bioRead(BIO* b, char* p, int n) {
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::recv(s->fd, p, size_t(n), 0);
    // A 0 from recv is the peer's end of stream. It goes up with no retry flag and no errno kept,
    // so the loop reads it as EOF.
    if (r >= 0) return int(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      s->nLastErrno = errno;
    }
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure, so the
// flush must answer 1 though nothing is buffered here.
long bioCtrl(BIO*, int nCmd, long, void*) { return nCmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // A BIO not marked as initialised refuses reads and writes.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process, since live BIOs point to it.
BIO_METHOD* bioMethod() {
  static BIO_METHOD* s_p = [] {
    BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvanta socket");
    BIO_meth_set_write(p, bioWrite);
    BIO_meth_set_read(p, bioRead);
    BIO_meth_set_ctrl(p, bioCtrl);
    BIO_meth_set_create(p, bioCreate);
    return p;
  }();
  return s_p;
}

// Empties the calling thread's error queue into one text, oldest error first. A second call in a
// row finds nothing left and gives the fallback text.
std::string opensslErrors() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char ac[256];
    ERR_error_string_n(e, ac, sizeof ac);
    if (!s.empty()) s += "; ";
    s += ac;
  }
  return s.empty() ? "unknown TLS error" : s;
}

std::string libraryName() { return OpenSSL_version(OPENSSL_VERSION); }

// TLS 1.3 suites have 0x13 as their high byte: 0x1301 passes, 0xC02F does not.
bool isTls13Suite(uint16_t u) { return (u & 0xFF00) == 0x1300; }

}  // namespace

std::string tlsVersionName(uint16_t uVersion) {
  switch (uVersion) {
    case TLS_VERSION_1_0: return "TLSv1";
    case TLS_VERSION_1_1: return "TLSv1.1";
    case TLS_VERSION_1_2: return "TLSv1.2";
    case TLS_VERSION_1_3: return "TLSv1.3";
    default: return "unknown";
  }
}

namespace {

// The library's cipher of that suite number for `ssl`, or null when the
// library does not provide it.
const SSL_CIPHER* findSuite(SSL* ssl, uint16_t uID) {
  // OpenSSL looks a suite up by its two wire bytes, high byte first: 0x1301 becomes 0x13, 0x01.
  unsigned char ab[2] = {uint8_t(uID >> 8), uint8_t(uID)};
  return SSL_CIPHER_find(ssl, ab);
}

}  // namespace

// Members are destroyed in reverse order, so the SSL object goes first, while the BioSocket its
// BIO points to and the TCP connection still exist.
struct TlsConn::Impl {
  std::unique_ptr<TcpConn> tcp;
  BioSocket bio;
  SSLCtxPtr ctx;
  SSLPtr ssl;

  ErrorText opText(Literal op) const { return tcp->opText(op); }

  // Runs one TLS call until it succeeds, waiting on the socket under the
  // deadline of `side` whenever the library needs more. `prefix` makes the
  // text that starts an error; it runs only when there is one, so a call
  // that succeeds builds no text.
  template <typename F, typename P>
  Error loop(F&& fn, IoSide side, P&& prefix) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // would make a mere wait look like a failure.
      ERR_clear_error();
      bio.nLastErrno = 0;
      int r = fn();
      if (r > 0) return Error();
      int nErr = SSL_get_error(ssl.get(), r);
      switch (nErr) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          // The poll direction and the deadline are chosen separately: a write that first needs
          // incoming data polls for POLLIN but still runs under the write deadline.
          if (Error err = tcp->waitReady(nErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, side)) {
            return Error::Wrap(Messagef("%v: %v", prefix(), err), err);
          }
          continue;
        case SSL_ERROR_ZERO_RETURN: return ErrEOF();
        case SSL_ERROR_SYSCALL:
          if (bio.nLastErrno != 0) {
            int n = bio.nLastErrno;
            std::string sErrno = std::strerror(n);
            // System texts start with a capital; lowered, "Broken pipe" reads as "broken pipe"
            // after the prefix.
            if (!sErrno.empty() && sErrno[0] >= 'A' && sErrno[0] <= 'Z') sErrno[0] = char(sErrno[0] - 'A' + 'a');
            const ErrorText sText = Messagef("%v: %v", prefix(), sErrno);
            // These errnos wrap a fixed error, so callers can test for the kind with is() and need
            // not compare texts.
            if (n == ECONNRESET) return Error::Wrap(sText, ErrConnectionReset());
            if (n == EPIPE) return Error::Wrap(sText, ErrBrokenPipe());
            if (n == ECONNABORTED) return Error::Wrap(sText, ErrConnectionAborted());
            if (n == ETIMEDOUT) return Error::Wrap(sText, ErrConnectionTimedOut());
            return Error::New(sText);
          }
          // No errno and an empty queue mean the stream simply ended.
          if (ERR_peek_error() == 0) return ErrEOF();
          return Errorf("%v: %v", prefix(), opensslErrors());
        case SSL_ERROR_SSL:
          // OpenSSL 3 reports a stream that ends without a close alert as a protocol error with
          // this reason. It becomes the same ErrEOF as an end with the alert.
          if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return ErrEOF();
          }
          return Errorf("%v: %v", prefix(), opensslErrors());
        default: return Errorf("%v: %v", prefix(), opensslErrors());
      }
    }
  }
};

TlsConn::TlsConn(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
// Defaulted here because Impl is a complete type only in this file.
TlsConn::~TlsConn() = default;

namespace {

// Applies the cipher-suite list, naming every suite the library cannot
// use instead of dropping it.
Error applySuites(SSL_CTX* ctx, const TlsConfig& config) {
  // An empty list leaves the library's default suites and version range alone.
  if (config.auCipherSuites.empty()) return Error();
  // The suite look-up needs an SSL object, so this one is made just to ask.
  SSLPtr probe(SSL_new(ctx));
  if (!probe) return Errorf("tls: %v", opensslErrors());
  std::string sList12, sList13;
  bool bAny12 = false, bAny13 = false;
  for (uint16_t uID : config.auCipherSuites) {
    const SSL_CIPHER* c = findSuite(probe.get(), uID);
    if (!c) {
      return Errorf("tls: cipher suite 0x%04X is not provided by the TLS library (%v)", uID, libraryName());
    }
    std::string& s = isTls13Suite(uID) ? sList13 : sList12;
    (isTls13Suite(uID) ? bAny13 : bAny12) = true;
    if (!s.empty()) s += ":";
    // The list setters take OpenSSL's own names joined by colons, not numbers: 0x1301 then 0x1302
    // gives "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384".
    s += SSL_CIPHER_get_name(c);
  }
  if (bAny12 && SSL_CTX_set_cipher_list(ctx, sList12.c_str()) != 1) {
    return Errorf("tls: cipher list %v refused: %v", sList12, opensslErrors());
  }
  // Called even when no 1.3 suite was listed, because set_cipher_list leaves the 1.3 suites
  // untouched and the defaults would remain on offer.
  if (SSL_CTX_set_ciphersuites(ctx, sList13.c_str()) != 1) {
    return Errorf("tls: TLS 1.3 cipher suites %v refused: %v", sList13, opensslErrors());
  }
  // A version with no listed suite is shut out: with only 1.2 suites the ceiling drops to TLS 1.2,
  // with only 1.3 suites the floor rises to TLS 1.3.
  if (!bAny13) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!bAny12) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);

  // A suite the library has may still be refused at its security level or
  // by the versions allowed: say which.
  SSLPtr check(SSL_new(ctx));
  if (!check) return Errorf("tls: %v", opensslErrors());
  // The stack is ours to free, but the ciphers in it belong to the library. Null counts as no
  // usable suite, so the first one listed is reported.
  STACK_OF(SSL_CIPHER)* pUsable = SSL_get1_supported_ciphers(check.get());
  Error err;
  for (uint16_t uID : config.auCipherSuites) {
    bool bFound = false;
    for (int i = 0; pUsable && i < sk_SSL_CIPHER_num(pUsable); ++i) {
      if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(pUsable, i)) == uID) bFound = true;
    }
    if (!bFound) {
      const SSL_CIPHER* c = findSuite(check.get(), uID);
      err = Errorf("tls: cipher suite %v (0x%04X) is not usable with the protocol versions allowed or at "
                               "the security level of the TLS library (%v)",
                               c ? SSL_CIPHER_standard_name(c) : "unknown", uID, libraryName());
      break;
    }
  }
  sk_SSL_CIPHER_free(pUsable);
  return err;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsConn::client(const Context& ctx, std::unique_ptr<TcpConn> tcp,
                                                 const TlsConfig& config, std::optional<MonoTime> deadline) {
  if (!tcp) return {nullptr, Error::New("tls: no connection")};
  // Valid only until tcp is moved into the Impl below; later failures close p->tcp instead.
  auto fail = [&tcp](Error err) -> Result<std::unique_ptr<TlsConn>> {
    tcp->close();
    return {nullptr, std::move(err)};
  };
  auto p = std::make_unique<Impl>();
  p->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!p->ctx) return fail(Errorf("tls: %v", opensslErrors()));
  // The caller checks the peer's certificates on the chain exposed.
  SSL_CTX_set_verify(p->ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (config.uMinVersion != 0 && SSL_CTX_set_min_proto_version(p->ctx.get(), config.uMinVersion) != 1) {
    return fail(Errorf("tls: minimum protocol version 0x%04X refused: %v", config.uMinVersion, opensslErrors()));
  }
  if (Error err = applySuites(p->ctx.get(), config)) return fail(err);

  p->ssl.reset(SSL_new(p->ctx.get()));
  BIO* bio = BIO_new(bioMethod());
  if (!p->ssl || !bio) {
    // The SSL object does not own the BIO yet, so it is freed by hand; BIO_free accepts null.
    BIO_free(bio);
    return fail(Errorf("tls: %v", opensslErrors()));
  }
  p->bio.fd = tcp->fd();
  // The BIO keeps this address. It stays good because the Impl lives on the heap and only the
  // pointer to it moves into the TlsConn.
  BIO_set_data(bio, &p->bio);
  // Passing one BIO for both directions hands over its single reference, so SSL_free releases it
  // and nothing here may.
  SSL_set_bio(p->ssl.get(), bio, bio);
  if (!config.sServerName.empty()) SSL_set_tlsext_host_name(p->ssl.get(), config.sServerName.c_str());
  SSL_set_connect_state(p->ssl.get());

  const ErrorText sOp = Messagef("tls handshake with %v", tcp->remoteAddr());
  if (ctx.Done()) return fail(Error::Wrap(Messagef("%v: %v", sOp, ctx.Err()), ctx.Err()));
  p->tcp = std::move(tcp);
  TcpConn* pTcp = p->tcp.get();
  pTcp->setDeadline(deadline);
  // The end of the context moves both deadlines to now, which ends a
  // blocked handshake at once.
  DoneRegistration reg = ctx.onDone([pTcp] { pTcp->setDeadline(monoNow()); });
  SSL* ssl = p->ssl.get();
  Error err = p->loop([ssl] { return SSL_do_handshake(ssl); }, IoSide::Read, [&sOp] { return sOp; });
  // The registration ends before the deadline is cleared. The other way round, a context ending in
  // between would leave an expired deadline on the finished connection.
  reg.stop();
  pTcp->setDeadline(std::nullopt);
  if (err) {
    // Checked before the timeout, because a context that ends interrupts the handshake through an
    // expired deadline and would otherwise be reported as a plain timeout.
    if (ctx.Done()) err = Error::Wrap(Messagef("%v: %v", sOp, ctx.Err()), ctx.Err());
    else if (err.is(ErrTimeout())) err = Error::Wrap(Messagef("%v: %v", sOp, ErrTimeout()), ErrTimeout());
    else if (err.is(ErrEOF())) err = Error::Wrap(Messagef("%v: the peer closed the connection (EOF)", sOp), ErrEOF());
    p->tcp->close();
    return {nullptr, err};
  }
  return {std::unique_ptr<TlsConn>(new TlsConn(std::move(p))), Error()};
}

// Returns what one successful SSL_read_ex delivers, which may be less than the span holds. The end
// of the stream comes back as ErrEOF with a count of 0.
Result<size_t> TlsConn::readSome(std::span<uint8_t> ab) {
  if (!m_p->tcp || m_p->tcp->isClosed()) return {0, Error::Wrap(Messagef("read tls: %v", ErrNetClosed()), ErrNetClosed())};
  size_t n = 0;
  SSL* ssl = m_p->ssl.get();
  Error err = m_p->loop([&] { return SSL_read_ex(ssl, ab.data(), ab.size(), &n); }, IoSide::Read,
                          [this] { return m_p->opText("read"); });
  if (err) return {0, err};
  return {n, Error()};
}

Error TlsConn::write(ByteView ab) {
  if (!m_p->tcp || m_p->tcp->isClosed()) return Error::Wrap(Messagef("write tls: %v", ErrNetClosed()), ErrNetClosed());
  if (ab.empty()) return Error();
  size_t nDone = 0;
  SSL* ssl = m_p->ssl.get();
  while (nDone < ab.size()) {
    size_t n = 0;
    // OpenSSL wants a write that had to wait repeated with the same data. It is, since nDone moves
    // only after a success.
    Error err = m_p->loop([&] { return SSL_write_ex(ssl, ab.data() + nDone, ab.size() - nDone, &n); },
                          IoSide::Write, [this] { return m_p->opText("write"); });
    if (err) {
      // EOF makes sense to a reader only; a writer whose peer is gone gets a broken pipe.
      if (err.is(ErrEOF())) return Error::Wrap(Messagef("%v: %v", m_p->opText("write"), ErrBrokenPipe()), ErrBrokenPipe());
      return err;
    }
    nDone += n;
  }
  return Error();
}

Error TlsConn::setReadDeadline(std::optional<MonoTime> t) { return m_p->tcp->setReadDeadline(t); }
Error TlsConn::setWriteDeadline(std::optional<MonoTime> t) { return m_p->tcp->setWriteDeadline(t); }

// Acts on the TCP connection alone and sends no close alert, unlike close().
Error TlsConn::shutdown() { return m_p->tcp->shutdown(); }

Error TlsConn::close() {
  if (m_p->tcp->isClosed()) return m_p->tcp->close();
  // Send the close alert if the socket takes it now; never wait for it.
  ERR_clear_error();
  // The result is ignored and the queue cleared after it, so a failed alert neither changes what
  // close() returns nor leaves errors for the thread's next TLS call.
  SSL_shutdown(m_p->ssl.get());
  ERR_clear_error();
  return m_p->tcp->close();
}

bool TlsConn::isClosed() const { return m_p->tcp->isClosed(); }
std::string TlsConn::localAddr() const { return m_p->tcp->localAddr(); }
std::string TlsConn::remoteAddr() const { return m_p->tcp->remoteAddr(); }

std::vector<X509Ptr> TlsConn::peerChain() const {
  std::vector<X509Ptr> a;
  STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(m_p->ssl.get());
  for (int i = 0; pChain && i < sk_X509_num(pChain); ++i) {
    X509* x = sk_X509_value(pChain, i);
    // The chain belongs to the SSL object; the extra reference lets each certificate outlive the
    // connection.
    if (X509_up_ref(x) == 1) a.emplace_back(x);
  }
  return a;
}

std::vector<Bytes> TlsConn::peerChainDER() const {
  std::vector<Bytes> a;
  for (const X509Ptr& x : peerChain()) {
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the separate p.
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) continue;
    Bytes ab(static_cast<size_t>(n));
    unsigned char* p = ab.data();
    i2d_X509(x.get(), &p);
    a.push_back(std::move(ab));
  }
  return a;
}

uint16_t TlsConn::version() const { return uint16_t(SSL_version(m_p->ssl.get())); }
std::string TlsConn::versionName() const { return tlsVersionName(version()); }

uint16_t TlsConn::cipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(m_p->ssl.get());
  // 0 means that no suite has been agreed.
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

std::string TlsConn::cipherName() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(m_p->ssl.get());
  const char* s = c ? SSL_CIPHER_standard_name(c) : nullptr;
  return s ? s : "";
}

Result<std::unique_ptr<TlsConn>> dialTLS(const Context& ctx, std::string_view sAddress,
                                         std::chrono::nanoseconds timeout, const TlsConfig& config) {
  std::optional<MonoTime> deadline;
  // Fixed before dialling, so both steps share one allowance: with 10 s and a dial of 3 s, 7 s
  // remain for the handshake. A timeout of zero or less sets no handshake deadline.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = monoNow() + timeout;
  auto tcp = dialTCP(ctx, sAddress, timeout);
  if (tcp.err) return {nullptr, tcp.err};
  return TlsConn::client(ctx, std::move(tcp.value), config, deadline);
}

}  // namespace plat
