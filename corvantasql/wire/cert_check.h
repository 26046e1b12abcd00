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

namespace corvantasql {

class corvantaConnection;
class ConnectThread;

void checkCert(corvantaConnection& con, ConnectThread& attempt);

}  // namespace corvantasql
