// The real services of the connect: the platform's TCP and TLS dial, the
// certificate check, the transport's HTTP header reader, the configuration
// exchange over the transport, and the system's random source.
#include "corvantasql/session/connect_cert_check.h"
#include "corvantasql/session/connection_config.h"
#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/transport.h"
#include "platform/random.h"

namespace corvantasql {

namespace {

plat::Result<std::unique_ptr<plat::StreamConn>> dialTarget(const plat::Context& ctx, const socketAddress& target,
                                                            std::chrono::milliseconds timeout) {
  if (!target.m_configTLS) {
    auto r = plat::dialTCP(ctx, target.m_sAddressAndPort, timeout);
    return {std::move(r.value), r.err};
  }
  plat::TlsConfig config;
  config.uMinVersion = target.m_configTLS->m_uTLSVersion;
  config.auCipherSuites = target.m_configTLS->m_auTLSCiphers;
  // No server name: the target is an address.
  auto r = plat::dialTLS(ctx, target.m_sAddressAndPort, timeout, config);
  return {std::move(r.value), r.err};
}

ConnectServices::HttpHeaders readUpgradeReply(plat::StreamConn& socket) {
  // Bytes read past the block stay with the socket; the upgrade needs no
  // reader of its own.
  httpHeaderBlock h = readHttpHeaders(socket);
  return {std::move(h.abRaw), std::move(h.asLines), std::move(h.err)};
}

plat::Error configExchangeOnSocket(corvantaConnection& con, plat::StreamConn& socket, const plat::Context& ctx) {
  return configMessageHandshake(con, [&con, &socket, &ctx](plat::ByteView abRequest) -> plat::Result<plat::Bytes> {
    exchangeResult r = con.socketSendAndReceiveContext(&socket, ctx, abRequest, false, false);
    return {std::move(r.abReply), std::move(r.err)};
  });
}

}  // namespace

const ConnectServices& defaultConnectServices() {
  static const ConnectServices* s_p = new ConnectServices{
      &dialTarget,
      &checkCert,
      &readUpgradeReply,
      &configExchangeOnSocket,
      &plat::cryptoRandomBytes,
  };
  return *s_p;
}

Error connectToHost(corvantaConnection& con, const plat::Context& ctx, const std::vector<nameAddress>& aTargets) {
  return connectToHost(con, ctx, aTargets, defaultConnectServices());
}

}  // namespace corvantasql
