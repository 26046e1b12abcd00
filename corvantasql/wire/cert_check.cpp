// Until the certificate checks are built, every TLS socket passes with an
// empty status text. The real check replaces this definition.
#include "corvantasql/wire/cert_check.h"

#include "corvantasql/session/connect.h"

namespace corvantasql {

void checkCert(corvantaConnection&, ConnectThread& attempt) { attempt.m_sCertStatus.clear(); }

}  // namespace corvantasql
