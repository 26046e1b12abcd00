// Until the certificate checks are built, every TLS socket passes with an
// empty status text. The real check replaces this definition.
#include "corvantasql/cert_check.h"

#include "corvantasql/connect.h"

namespace corvantasql {

void checkCert(corvantaConnection&, ConnectThread& attempt) { attempt.m_sCertStatus.clear(); }

}  // namespace corvantasql
