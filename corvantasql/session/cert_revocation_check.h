// Revocation checks of a verified server certificate chain: the CRLs of its
// distribution points (downloaded through the process-wide cache) and its
// OCSP responder. Used by the certificate check at sslmode VERIFY-FULL;
// whether each runs, and whether a failure may pass, is the session's
// sslcrl, sslocsp and sslcrc.
#pragma once

#include <vector>

#include "corvantasql/wire/cert_revocation.h"
#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;
class corvantaConnection;

struct revocationOutcome {
  bool bGood = true;
  std::vector<Error> aProblems;
};

// Good without problems below VERIFY-FULL. Otherwise only the chains of
// `pServerCert` count; the first chain that passes both checks without a
// problem makes the status good; when every chain had a problem that was
// allowed to pass, the status is the soft-fail flag.
revocationOutcome checkRevocationStatus(const corvantaConnection& con, const X509* pServerCert,
                                        const std::vector<certChain>& aChains);

struct checkOutcome {
  bool bGood = true;
  Error problem;
};
checkOutcome verifyCRL(const corvantaConnection& con, const certChain& chain);
// The checks of one list that was downloaded for the chain's first
// certificate: its issuer, its signature, its next-update time and its
// revoked serial numbers.
checkOutcome checkRevocationList(const corvantaConnection& con, X509_CRL* pList, const certChain& chain);
checkOutcome verifyOCSP(const corvantaConnection& con, const certChain& chain);

// Checks the list's signature against the certificate's issuer: a
// certificate of the chain after the first, else one of the configured CA
// files, that is named as the list's issuer and whose key verifies it.
Error verifyRevocationListSignature(const corvantaConnection& con, X509_CRL* pList, const certChain& chain);

}  // namespace corvantasql
