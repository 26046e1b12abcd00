// The certificate check of a TLS connect attempt, run on the connecting
// thread after the TLS handshake and before the WebSocket upgrade.
//
// It reads the attempt's TLS socket (peer chain, negotiated version and
// cipher suite), the attempt's resolved host name and the connection's
// parameters ("sslmode", "sslca", "sslcapath", "sslcrl", "sslocsp",
// "sslcrc", "host"). It writes the certificate status text into the
// attempt's m_sCertStatus (the connect copies it to the connection when the
// attempt is chosen) and, when the check fails, a driver error into the
// attempt's m_err, which makes the connect refuse the attempt, close its
// socket and record the target as failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;
class corvantaConnection;
class ConnectThread;

void checkCert(corvantaConnection& con, ConnectThread& attempt);

// What the check needs of the socket and the attempt.
struct peerFacts {
  std::vector<plat::X509Ptr> aPeer;  // as the server sent them, its own first
  uint16_t uVersion = 0;
  uint16_t uCipherSuite = 0;
  std::string sCipherName;
  std::string sRemoteAddr;        // "address:port"
  std::string sResolvedHostName;  // empty when "host" was an address
};
struct certCheckResult {
  std::string sCertStatus;  // empty when a trust pool could not be built
  Error err;                // set: the socket must be refused
};
certCheckResult checkPeerCertificates(const corvantaConnection& con, const peerFacts& facts);

}  // namespace corvantasql
