// The revocation checks of a verified chain. Whether and how strictly they
// run is the session's sslcrl, sslocsp and sslcrc; the lists and answers
// are fetched and read by the wire's revocation readers.
#include "corvantasql/session/cert_revocation_check.h"

#include <openssl/x509.h>

#include "corvantasql/base/log.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/revocation_fetch.h"
#include "platform/format.h"

namespace corvantasql {

// The chain is searched first because that needs no file access, and from index 1 because entry 0
// is the certificate whose revocation is in question. An empty Error means a signer was found. The
// error at the end is reached only when no candidate from either source signed the list.
Error verifyRevocationListSignature(const corvantaConnection& con, X509_CRL* pList, const certChain& chain) {
  for (size_t i = 1; i < chain.size(); ++i) {
    if (signsList(chain[i].get(), pList)) return Error();
  }
  std::vector<std::string> asFiles;
  if (!con.m_params.M_sSSLCAFile.empty()) asFiles.push_back(con.m_params.M_sSSLCAFile);
  if (!con.m_params.M_sSSLCAPath.empty()) {
    // A directory that cannot be listed ends the search with its error, while a single bad file
    // inside it does not.
    auto r = listPEMFiles(con, con.m_params.M_sSSLCAPath);
    if (r.err) return r.err;
    asFiles.insert(asFiles.end(), r.value.begin(), r.value.end());
  }
  for (const std::string& sPath : asFiles) {
    auto r = readPEMCertificates(sPath);
    // One file that cannot be read is passed over, so that the other files can still supply the
    // signing certificate.
    if (r.err) continue;
    for (const plat::X509Ptr& x : r.value) {
      if (signsList(x.get(), pList)) return Error();
    }
  }
  return con.makeDriverError(Error(), "Unable to verify revocation list signature");
}

// The lists of all distribution points are checked in turn, and the first one with a problem
// decides the outcome. A default outcome, good and without a problem, also stands for a check that
// is switched off.
checkOutcome verifyCRL(const corvantaConnection& con, const certChain& chain) {
  if (!con.m_params.M_bSSLCRL || chain.empty()) return {};
  // This flag becomes bGood of the outcomes below that leave the status undecided: true lets the
  // connection go on with the problem recorded, false stops it.
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  X509* pCert = chain[0].get();
  std::vector<std::string> asURLs = crlDistributionPoints(pCert);
  if (asURLs.empty()) return {f, con.makeDriverError(Error(), "Certificate does not specify CRL Distribution Point")};
  for (const std::string& sURL : asURLs) {
    auto r = downloadRevocationList(sURL);
    if (r.err) return {f, con.makeDriverError(r.err, "Found error downloading revocation list")};
    checkOutcome out = checkRevocationList(con, r.value.get(), chain);
    // Both members are tested because a soft failure is good and yet carries a problem. With bGood
    // alone the loop would go on and lose that problem.
    if (out.problem || !out.bGood) return out;
  }
  return {};
}

checkOutcome checkRevocationList(const corvantaConnection& con, X509_CRL* pList, const certChain& chain) {
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  if (chain.empty()) return {};
  X509* pCert = chain[0].get();
  // A list speaks only for the certificates of the CA that issued it:
  // serial numbers are unique per CA, not across CAs.
  if (X509_NAME_cmp(X509_CRL_get_issuer(pList), X509_get_issuer_name(pCert)) != 0) {
    return {f, con.makeDriverError(Error(), "Revocation list was not issued by the certificate's issuer")};
  }
  if (Error err = verifyRevocationListSignature(con, pList, chain)) {
    return {f, con.makeDriverError(err, "Unable to verify revocation list signature")};
  }
  const ASN1_TIME* pNext = X509_CRL_get0_nextUpdate(pList);
  // OpenSSL returns 0 here for a time it cannot interpret and a negative value for one that has
  // passed, so both count as outdated, as does a list without a next-update time.
  if (!pNext || X509_cmp_current_time(pNext) <= 0) {
    return {f, con.makeDriverError(Error(), "Revocation list is outdated")};
  }
  STACK_OF(X509_REVOKED)* pRevoked = X509_CRL_get_REVOKED(pList);
  const ASN1_INTEGER* pSerial = X509_get0_serialNumber(pCert);
  // A list that revokes nothing may give a null stack, for which OpenSSL reports -1 entries, so
  // the loop is simply skipped.
  for (int i = 0; i < sk_X509_REVOKED_num(pRevoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(pRevoked, i)), pSerial) == 0) {
      // A definite revocation gives false rather than the soft-fail flag, because that flag covers
      // only checks that could not be completed.
      return {false, con.makeDriverError(Error(), "Certificate has been revoked by CRL")};
    }
  }
  return {};
}

checkOutcome verifyOCSP(const corvantaConnection& con, const certChain& chain) {
  if (!con.m_params.M_bSSLOCSP || chain.empty()) return {};
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  X509* pCert = chain[0].get();
  std::string sURL = firstOCSPResponder(pCert);
  if (sURL.empty()) return {f, con.makeDriverError(Error(), "Certificate does not specify OCSP responder")};
  // A certificate that is itself trusted has no issuer to ask about.
  if (chain.size() < 2) {
    return {f, con.makeDriverError(Error::New("the verified chain holds no issuer certificate"),
                                   "Could not create OCSP request")};
  }
  // An OCSP request names a certificate by its serial number and by hashes of its issuer's name
  // and key, so the certificate alone is not enough to ask.
  X509* pIssuer = chain[1].get();
  auto req = createOCSPRequest(pCert, pIssuer);
  if (req.err) return {f, con.makeDriverError(req.err, "Could not create OCSP request")};
  if (!isHttpURL(sURL)) {
    return {f, con.makeDriverError(plat::Errorf("invalid URL %q", sURL), "Could not parse OCSP responder URL")};
  }
  revocationFetchLimits limits;
  limits.nMaxBodyBytes = kMaxOCSPResponseBytes;
  revocationFetchResult r = fetchRevocationData(
      "POST", sURL,
      // The Host header comes from the URL, as for any request.
      {{"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}},
      req.value, limits);
  if (r.err) {
    // A nonzero status code shows that the responder did answer, which separates a bad reply from
    // a request that got none.
    if (r.nStatusCode != 0) return {f, con.makeDriverError(r.err, "Could not read OCSP response")};
    return {f, con.makeDriverError(r.err, "OCSP request failed")};
  }
  auto parsed = parseOCSPResponse(r.abBody, pCert, pIssuer);
  if (parsed.err) return {f, con.makeDriverError(parsed.err, "Could not parse OCSP response")};
  switch (parsed.value) {
    case ocspCertStatus::Good: return {};
    case ocspCertStatus::Revoked: return {false, con.makeDriverError(Error(), "Certificate has been revoked by OCSP")};
    // An answer that is neither good nor revoked proves nothing either way, so the soft-fail flag
    // decides.
    default: return {f, con.makeDriverError(Error(), "OCSP Status Unknown")};
  }
}

revocationOutcome checkRevocationStatus(const corvantaConnection& con, const X509* pServerCert,
                                        const std::vector<certChain>& aChains) {
  revocationOutcome out;
  if (con.m_params.m_nSSLModeLevel != 6) return out;
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("checkRevocationStatus: CRL=%v OCSP=%v SoftFail=%v", con.m_params.M_bSSLCRL,
                           con.m_params.M_bSSLOCSP, f ? "ALLOW" : "REQUIRE"));
  }
  // Only chains that begin with the server's own certificate say anything
  // about it; the chains of the intermediates it sent do not.
  std::vector<const certChain*> aServerChains;
  for (const certChain& c : aChains) {
    if (!c.empty() && pServerCert && X509_cmp(c[0].get(), pServerCert) == 0) aServerChains.push_back(&c);
  }
  if (aServerChains.empty()) {
    out.aProblems.push_back(
        con.makeDriverError(Error(), "Cannot check certificate revocation status because server certificate is missing"));
    out.bGood = f;
    return out;
  }
  for (const certChain* pChain : aServerChains) {
    // Problems pile up across chains, so only growth since this point tells whether this chain had
    // one. If the first chain left one soft problem, the second starts at 1, and a size still at 1
    // after both checks makes the status good, with the old problem kept in the result.
    size_t nBefore = out.aProblems.size();
    checkOutcome crl = verifyCRL(con, *pChain);
    if (crl.problem) out.aProblems.push_back(crl.problem);
    // A hard failure ends the whole check at once; a later chain cannot make up for it.
    if (!crl.bGood) {
      out.bGood = false;
      return out;
    }
    checkOutcome ocsp = verifyOCSP(con, *pChain);
    if (ocsp.problem) out.aProblems.push_back(ocsp.problem);
    if (!ocsp.bGood) {
      out.bGood = false;
      return out;
    }
    if (out.aProblems.size() == nBefore) {
      out.bGood = true;
      return out;
    }
  }
  if (con.hasDebugLog()) {
    for (size_t i = 0; i < out.aProblems.size(); ++i) {
      debugLog(plat::Logf("checkRevocationStatus %vfailure %v of %v: %v", f ? "ignored soft " : "", i + 1,
                             out.aProblems.size(), out.aProblems[i].text()));
    }
  }
  // Getting here takes a problem on every chain that was still allowed to pass, which happens only
  // with soft fail on.
  out.bGood = f;
  return out;
}

}  // namespace corvantasql
