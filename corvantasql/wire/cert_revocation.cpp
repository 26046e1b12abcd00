// CRL and OCSP checks of a verified chain. Whether and how strictly they
// run is the session's sslcrl, sslocsp and sslcrc, so it sees the session.
#include "corvantasql/wire/cert_revocation.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "corvantasql/base/log.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/revocation_fetch.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

struct OcspReqDeleter {
  void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
};
struct OcspRespDeleter {
  void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
};
struct OcspBasicDeleter {
  void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
};
struct OcspCertIdDeleter {
  void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
};
struct DistPointsDeleter {
  void operator()(STACK_OF(DIST_POINT) * p) const { sk_DIST_POINT_pop_free(p, DIST_POINT_free); }
};
struct StringStackDeleter {
  void operator()(STACK_OF(OPENSSL_STRING) * p) const { X509_email_free(p); }
};

std::string opensslErrorText(std::string_view sWhat) {
  std::string s(sWhat);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char ac[256];
    ERR_error_string_n(e, ac, sizeof ac);
    s += ": ";
    s += ac;
  }
  ERR_clear_error();
  return s;
}

// The URIs of the certificate's CRL distribution points, in order.
std::vector<std::string> crlDistributionPoints(X509* x) {
  std::vector<std::string> a;
  std::unique_ptr<STACK_OF(DIST_POINT), DistPointsDeleter> dps(
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
      a.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    }
  }
  ERR_clear_error();
  return a;
}

std::string firstOCSPResponder(X509* x) {
  std::unique_ptr<STACK_OF(OPENSSL_STRING), StringStackDeleter> a(X509_get1_ocsp(x));
  std::string s;
  if (a && sk_OPENSSL_STRING_num(a.get()) > 0) s = sk_OPENSSL_STRING_value(a.get(), 0);
  ERR_clear_error();
  return s;
}

// Whether the certificate is named as the list's issuer and its key
// verifies the list's signature.
bool signsList(X509* pCandidate, X509_CRL* pList) {
  if (X509_NAME_cmp(X509_get_subject_name(pCandidate), X509_CRL_get_issuer(pList)) != 0) return false;
  EVP_PKEY* pKey = X509_get0_pubkey(pCandidate);
  bool b = pKey && X509_CRL_verify(pList, pKey) == 1;
  ERR_clear_error();
  return b;
}

// An http or https URL with a host part.
bool isHttpURL(std::string_view sURL) {
  size_t n = sURL.find("://");
  if (n == std::string_view::npos) return false;
  std::string_view sScheme = sURL.substr(0, n);
  if (sScheme != "http" && sScheme != "https") return false;
  std::string_view sRest = sURL.substr(n + 3);
  sRest = sRest.substr(0, sRest.find_first_of("/?#"));
  if (size_t at = sRest.rfind('@'); at != std::string_view::npos) sRest = sRest.substr(at + 1);
  return !sRest.empty();
}

}  // namespace

plat::Result<X509CrlRef> parseRevocationList(plat::ByteView abDER) {
  const unsigned char* p = abDER.data();
  X509CrlRef list = adoptX509Crl(d2i_X509_CRL(nullptr, &p, long(abDER.size())));
  if (!list) return {nullptr, Error::New(opensslErrorText("x509: malformed revocation list"))};
  if (p != abDER.data() + abDER.size()) {
    return {nullptr, Error::New("x509: trailing data after revocation list")};
  }
  return {std::move(list), Error()};
}

plat::Result<X509CrlRef> downloadRevocationList(const std::string& sURL) {
  if (X509CrlRef cached = readCache(g_crlCache(), sURL)) return {std::move(cached), Error()};
  revocationFetchLimits limits;
  limits.nMaxBodyBytes = kMaxCRLBytes;
  revocationFetchResult r = fetchRevocationData("GET", sURL, {}, {}, limits);
  if (r.err) return {nullptr, r.err};
  if (r.nStatusCode != 200) return {nullptr, Error::New("Failed to download CRL: " + r.sStatus)};
  auto parsed = parseRevocationList(r.abBody);
  if (parsed.err) return parsed;
  addToCache(g_crlCache(), sURL, parsed.value, kCRLCacheLifetime);
  return parsed;
}

Error verifyRevocationListSignature(const corvantaConnection& con, X509_CRL* pList, const certChain& chain) {
  for (size_t i = 1; i < chain.size(); ++i) {
    if (signsList(chain[i].get(), pList)) return Error();
  }
  std::vector<std::string> asFiles;
  if (!con.m_params.M_sSSLCAFile.empty()) asFiles.push_back(con.m_params.M_sSSLCAFile);
  if (!con.m_params.M_sSSLCAPath.empty()) {
    auto r = listPEMFiles(con, con.m_params.M_sSSLCAPath);
    if (r.err) return r.err;
    asFiles.insert(asFiles.end(), r.value.begin(), r.value.end());
  }
  for (const std::string& sPath : asFiles) {
    auto r = readPEMCertificates(sPath);
    if (r.err) continue;
    for (const plat::X509Ptr& x : r.value) {
      if (signsList(x.get(), pList)) return Error();
    }
  }
  return con.makeDriverError(Error(), "Unable to verify revocation list signature");
}

checkOutcome verifyCRL(const corvantaConnection& con, const certChain& chain) {
  if (!con.m_params.M_bSSLCRL || chain.empty()) return {};
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  X509* pCert = chain[0].get();
  std::vector<std::string> asURLs = crlDistributionPoints(pCert);
  if (asURLs.empty()) return {f, con.makeDriverError(Error(), "Certificate does not specify CRL Distribution Point")};
  for (const std::string& sURL : asURLs) {
    auto r = downloadRevocationList(sURL);
    if (r.err) return {f, con.makeDriverError(r.err, "Found error downloading revocation list")};
    checkOutcome out = checkRevocationList(con, r.value.get(), chain);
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
  if (!pNext || X509_cmp_current_time(pNext) <= 0) {
    return {f, con.makeDriverError(Error(), "Revocation list is outdated")};
  }
  STACK_OF(X509_REVOKED)* pRevoked = X509_CRL_get_REVOKED(pList);
  const ASN1_INTEGER* pSerial = X509_get0_serialNumber(pCert);
  for (int i = 0; i < sk_X509_REVOKED_num(pRevoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(pRevoked, i)), pSerial) == 0) {
      return {false, con.makeDriverError(Error(), "Certificate has been revoked by CRL")};
    }
  }
  return {};
}

plat::Result<plat::Bytes> createOCSPRequest(X509* pCert, X509* pIssuer) {
  std::unique_ptr<OCSP_REQUEST, OcspReqDeleter> req(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer);
  if (!req || !id || !OCSP_request_add0_id(req.get(), id)) {
    if (id) OCSP_CERTID_free(id);
    return {{}, Error::New(opensslErrorText("ocsp: cannot build request"))};
  }
  int n = i2d_OCSP_REQUEST(req.get(), nullptr);
  if (n <= 0) return {{}, Error::New(opensslErrorText("ocsp: cannot encode request"))};
  plat::Bytes ab(static_cast<size_t>(n));
  unsigned char* p = ab.data();
  i2d_OCSP_REQUEST(req.get(), &p);
  return {std::move(ab), Error()};
}

plat::Result<ocspCertStatus> parseOCSPResponse(plat::ByteView abDER, X509* pCert, X509* pIssuer) {
  using R = plat::Result<ocspCertStatus>;
  const unsigned char* p = abDER.data();
  std::unique_ptr<OCSP_RESPONSE, OcspRespDeleter> resp(d2i_OCSP_RESPONSE(nullptr, &p, long(abDER.size())));
  if (!resp) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: malformed response"))};
  int nStatus = OCSP_response_status(resp.get());
  if (nStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return R{ocspCertStatus::Unknown,
             Error::New(plat::Sprintf("ocsp: error from server: %v", OCSP_response_status_str(nStatus)))};
  }
  std::unique_ptr<OCSP_BASICRESP, OcspBasicDeleter> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: response is not a basic response"))};

  // The issuer is the only trust anchor: the response must be signed by it
  // or by a responder it certified for OCSP signing, nothing else.
  X509StorePtr store(X509_STORE_new());
  X509StackPtr certs(sk_X509_new_null());
  if (!store || !certs || X509_STORE_add_cert(store.get(), pIssuer) != 1 || X509_up_ref(pIssuer) != 1) {
    return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: cannot set up verification"))};
  }
  if (!sk_X509_push(certs.get(), pIssuer)) X509_free(pIssuer);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (OCSP_basic_verify(basic.get(), certs.get(), store.get(), OCSP_NOEXPLICIT) != 1) {
    return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: bad signature on response"))};
  }

  std::unique_ptr<OCSP_CERTID, OcspCertIdDeleter> id(OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer));
  if (!id) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: cannot build certificate id"))};
  int nCertStatus = -1, nReason = -1;
  ASN1_GENERALIZEDTIME *pRevoked = nullptr, *pThis = nullptr, *pNext = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &nCertStatus, &nReason, &pRevoked, &pThis, &pNext) != 1) {
    ERR_clear_error();
    return R{ocspCertStatus::Unknown, Error::New("ocsp: response holds no answer for this certificate")};
  }
  // Five minutes of leeway for clocks that differ.
  if (OCSP_check_validity(pThis, pNext, 300, -1) != 1) {
    return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: response is outside its validity period"))};
  }
  ERR_clear_error();
  switch (nCertStatus) {
    case V_OCSP_CERTSTATUS_GOOD: return R{ocspCertStatus::Good, Error()};
    case V_OCSP_CERTSTATUS_REVOKED: return R{ocspCertStatus::Revoked, Error()};
    default: return R{ocspCertStatus::Unknown, Error()};
  }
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
  X509* pIssuer = chain[1].get();
  auto req = createOCSPRequest(pCert, pIssuer);
  if (req.err) return {f, con.makeDriverError(req.err, "Could not create OCSP request")};
  if (!isHttpURL(sURL)) {
    return {f, con.makeDriverError(Error::New(plat::Sprintf("invalid URL %q", sURL)), "Could not parse OCSP responder URL")};
  }
  revocationFetchLimits limits;
  limits.nMaxBodyBytes = kMaxOCSPResponseBytes;
  revocationFetchResult r = fetchRevocationData(
      "POST", sURL,
      // The Host header comes from the URL, as for any request.
      {{"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}},
      req.value, limits);
  if (r.err) {
    if (r.nStatusCode != 0) return {f, con.makeDriverError(r.err, "Could not read OCSP response")};
    return {f, con.makeDriverError(r.err, "OCSP request failed")};
  }
  auto parsed = parseOCSPResponse(r.abBody, pCert, pIssuer);
  if (parsed.err) return {f, con.makeDriverError(parsed.err, "Could not parse OCSP response")};
  switch (parsed.value) {
    case ocspCertStatus::Good: return {};
    case ocspCertStatus::Revoked: return {false, con.makeDriverError(Error(), "Certificate has been revoked by OCSP")};
    default: return {f, con.makeDriverError(Error(), "OCSP Status Unknown")};
  }
}

revocationOutcome checkRevocationStatus(const corvantaConnection& con, const X509* pServerCert,
                                        const std::vector<certChain>& aChains) {
  revocationOutcome out;
  if (con.m_params.m_nSSLModeLevel != 6) return out;
  const bool f = con.m_params.m_bSSLCRCSoftFail;
  if (con.hasDebugLog()) {
    debugLog(plat::Sprintf("checkRevocationStatus: CRL=%v OCSP=%v SoftFail=%v", con.m_params.M_bSSLCRL,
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
    size_t nBefore = out.aProblems.size();
    checkOutcome crl = verifyCRL(con, *pChain);
    if (crl.problem) out.aProblems.push_back(crl.problem);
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
      debugLog(plat::Sprintf("checkRevocationStatus %vfailure %v of %v: %v", f ? "ignored soft " : "", i + 1,
                             out.aProblems.size(), out.aProblems[i].text()));
    }
  }
  out.bGood = f;
  return out;
}

}  // namespace corvantasql
