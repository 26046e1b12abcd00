// Revocation checks of a verified server certificate chain: the CRLs of its
// distribution points (downloaded through the process-wide cache) and its
// OCSP responder. Used by the certificate check at sslmode VERIFY-FULL.
#pragma once

#include <string>
#include <vector>

#include "corvantasql/wire/crl_cache.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;
class corvantaConnection;

// A verified chain: the checked certificate first, then its issuers up to
// the trusted one.
using certChain = std::vector<plat::X509Ptr>;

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

// A cached list, or one downloaded and cached for kCRLCacheLifetime.
plat::Result<X509CrlRef> downloadRevocationList(const std::string& sURL);
// Checks the list's signature against the certificate's issuer: a
// certificate of the chain after the first, else one of the configured CA
// files, that is named as the list's issuer and whose key verifies it.
Error verifyRevocationListSignature(const corvantaConnection& con, X509_CRL* pList, const certChain& chain);

// --- Parsers of what the servers answer --------------------------------
// A DER revocation list.
plat::Result<X509CrlRef> parseRevocationList(plat::ByteView abDER);

enum class ocspCertStatus { Good, Revoked, Unknown };
// A DER OCSP response, accepted only when it was successful, is signed by
// the issuer (or by a responder the issuer delegated OCSP signing to),
// holds an answer for this certificate's id, and is inside its validity
// window now.
plat::Result<ocspCertStatus> parseOCSPResponse(plat::ByteView abDER, X509* pCert, X509* pIssuer);
// The DER OCSP request for the certificate (SHA-1 certificate id).
plat::Result<plat::Bytes> createOCSPRequest(X509* pCert, X509* pIssuer);

}  // namespace corvantasql
