// What the revocation checks of a verified chain read and fetch: where a
// certificate's CRLs and OCSP responder are, the lists (downloaded through
// the process-wide cache) and OCSP answers. The checks themselves, at
// sslmode VERIFY-FULL, are the session's (session/cert_revocation_check.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/wire/crl_cache.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;

// A verified chain: the checked certificate first, then its issuers up to
// the trusted one.
using certChain = std::vector<plat::X509Ptr>;

// The URIs of the certificate's CRL distribution points, in order.
std::vector<std::string> crlDistributionPoints(X509* x);
// The certificate's first OCSP responder address, or empty.
std::string firstOCSPResponder(X509* x);
// Whether the certificate is named as the list's issuer and its key
// verifies the list's signature.
bool signsList(X509* pCandidate, X509_CRL* pList);
// An http or https URL with a host part.
bool isHttpURL(std::string_view sURL);

// A cached list, or one downloaded and cached for kCRLCacheLifetime.
plat::Result<X509CrlRef> downloadRevocationList(const std::string& sURL);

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
