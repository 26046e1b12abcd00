// Revocation lists and OCSP answers: what the servers send, read and
// checked, and the facts of a certificate that say where to ask.
#include "corvantasql/wire/cert_revocation.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/revocation_fetch.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// These deleters let the early returns below release whatever OpenSSL objects exist by then.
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
// Frees the points as well as the stack that holds them.
struct DistPointsDeleter {
  void operator()(STACK_OF(DIST_POINT) * p) const { sk_DIST_POINT_pop_free(p, DIST_POINT_free); }
};
// X509_email_free is the counterpart of X509_get1_ocsp: it frees the strings and the stack.
struct StringStackDeleter {
  void operator()(STACK_OF(OPENSSL_STRING) * p) const { X509_email_free(p); }
};

// The library's words, then what OpenSSL said, escaped as any text from
// outside is.
plat::ErrorText opensslErrorText(plat::Literal what) {
  plat::ErrorText s(what);
  // This takes the oldest entry of the thread's error queue, and the rest is cleared below so that
  // a later failure does not report it. With an empty queue the text is the fixed words alone.
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char ac[256];
    ERR_error_string_n(e, ac, sizeof ac);
    plat::MessagefTo(s, ": %v", std::string_view(ac));
  }
  ERR_clear_error();
  return s;
}

}  // namespace

std::vector<std::string> crlDistributionPoints(X509* x) {
  std::vector<std::string> a;
  // A certificate without the extension, or with one that does not decode, gives a null pointer
  // here and so an empty list.
  std::unique_ptr<STACK_OF(DIST_POINT), DistPointsDeleter> dps(
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    // Type 0 is a full name, a list of general names; a point given relative to the CRL issuer
    // holds no URI and is passed over.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
      // The length is passed explicitly because an ASN.1 string is counted, not ended by a zero
      // byte.
      a.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    }
  }
  ERR_clear_error();
  return a;
}

std::string firstOCSPResponder(X509* x) {
  std::unique_ptr<STACK_OF(OPENSSL_STRING), StringStackDeleter> a(X509_get1_ocsp(x));
  std::string s;
  // The text is copied out here, before the deleter frees the library's strings.
  if (a && sk_OPENSSL_STRING_num(a.get()) > 0) s = sk_OPENSSL_STRING_value(a.get(), 0);
  ERR_clear_error();
  return s;
}

// Compares the names first, which spares the signature check for a certificate that cannot be the
// issuer. The list's update times are not looked at here.
bool signsList(X509* pCandidate, X509_CRL* pList) {
  if (X509_NAME_cmp(X509_get_subject_name(pCandidate), X509_CRL_get_issuer(pList)) != 0) return false;
  // A borrowed pointer that must not be freed; it is null when the key cannot be decoded, and the
  // answer is then false.
  EVP_PKEY* pKey = X509_get0_pubkey(pCandidate);
  bool b = pKey && X509_CRL_verify(pList, pKey) == 1;
  ERR_clear_error();
  return b;
}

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

plat::Result<X509CrlRef> parseRevocationList(plat::ByteView abDER) {
  const unsigned char* p = abDER.data();
  X509CrlRef list = adoptX509Crl(d2i_X509_CRL(nullptr, &p, long(abDER.size())));
  if (!list) return {nullptr, Error::New(opensslErrorText("x509: malformed revocation list"))};
  // d2i_X509_CRL stops at the end of the list it parsed, so p must have reached the end of the
  // input: a 500-byte list in a 502-byte body is refused.
  if (p != abDER.data() + abDER.size()) {
    return {nullptr, Error::New("x509: trailing data after revocation list")};
  }
  return {std::move(list), Error()};
}

plat::Result<X509CrlRef> downloadRevocationList(const std::string& sURL) {
  // The cache key is the URL text as given, so two spellings of one address are two entries.
  if (X509CrlRef cached = readCache(g_crlCache(), sURL)) return {std::move(cached), Error()};
  revocationFetchLimits limits;
  limits.nMaxBodyBytes = kMaxCRLBytes;
  revocationFetchResult r = fetchRevocationData("GET", sURL, {}, {}, limits);
  if (r.err) return {nullptr, r.err};
  if (r.nStatusCode != 200) return {nullptr, plat::Errorf("Failed to download CRL: %v", r.sStatus)};
  auto parsed = parseRevocationList(r.abBody);
  // An answer that does not parse is returned without being cached, so it does not stand in the
  // way of the next download.
  if (parsed.err) return parsed;
  // The list is cached once it parses. Its signature has not been checked at this point; signsList
  // does that against a candidate issuer.
  addToCache(g_crlCache(), sURL, parsed.value, kCRLCacheLifetime);
  return parsed;
}

plat::Result<plat::Bytes> createOCSPRequest(X509* pCert, X509* pIssuer) {
  std::unique_ptr<OCSP_REQUEST, OcspReqDeleter> req(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer);
  // On success the request takes ownership of the id, which is why it is a raw pointer and is
  // freed by hand on the failure path alone.
  if (!req || !id || !OCSP_request_add0_id(req.get(), id)) {
    if (id) OCSP_CERTID_free(id);
    return {{}, Error::New(opensslErrorText("ocsp: cannot build request"))};
  }
  // The first call, without a buffer, returns the encoded size; the second writes and advances its
  // pointer, hence the separate p.
  int n = i2d_OCSP_REQUEST(req.get(), nullptr);
  if (n <= 0) return {{}, Error::New(opensslErrorText("ocsp: cannot encode request"))};
  plat::Bytes ab(static_cast<size_t>(n));
  unsigned char* p = ab.data();
  i2d_OCSP_REQUEST(req.get(), &p);
  return {std::move(ab), Error()};
}

// Failures return Unknown together with an error. Unknown without an error means that a verified,
// current answer said neither good nor revoked.
plat::Result<ocspCertStatus> parseOCSPResponse(plat::ByteView abDER, X509* pCert, X509* pIssuer) {
  using R = plat::Result<ocspCertStatus>;
  const unsigned char* p = abDER.data();
  std::unique_ptr<OCSP_RESPONSE, OcspRespDeleter> resp(d2i_OCSP_RESPONSE(nullptr, &p, long(abDER.size())));
  if (!resp) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: malformed response"))};
  // This status lies outside the signed part of the response, so it can end the parse but never
  // yields Good or Revoked.
  int nStatus = OCSP_response_status(resp.get());
  if (nStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return R{ocspCertStatus::Unknown,
             plat::Errorf("ocsp: error from server: %v", OCSP_response_status_str(nStatus))};
  }
  std::unique_ptr<OCSP_BASICRESP, OcspBasicDeleter> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: response is not a basic response"))};

  // The issuer is the only trust anchor: the response must be signed by it
  // or by a responder it certified for OCSP signing, nothing else.
  X509StorePtr store(X509_STORE_new());
  X509StackPtr certs(sk_X509_new_null());
  // The reference is for the stack, since the store takes its own. It comes last in the condition
  // so that a failure before it leaves nothing to give back.
  if (!store || !certs || X509_STORE_add_cert(store.get(), pIssuer) != 1 || X509_up_ref(pIssuer) != 1) {
    return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: cannot set up verification"))};
  }
  if (!sk_X509_push(certs.get(), pIssuer)) X509_free(pIssuer);
  // Lets the issuer end the chain even when it is an intermediate and not self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // OCSP_NOEXPLICIT keeps OpenSSL from also accepting a signer because its root is explicitly
  // trusted for OCSP signing.
  if (OCSP_basic_verify(basic.get(), certs.get(), store.get(), OCSP_NOEXPLICIT) != 1) {
    return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: bad signature on response"))};
  }

  // The id uses SHA-1 as in createOCSPRequest; an answer whose id was made with another hash would
  // not match.
  std::unique_ptr<OCSP_CERTID, OcspCertIdDeleter> id(OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer));
  if (!id) return R{ocspCertStatus::Unknown, Error::New(opensslErrorText("ocsp: cannot build certificate id"))};
  int nCertStatus = -1, nReason = -1;
  // The lookup points these into the response, so they are not freed and are valid only while
  // basic lives.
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

}  // namespace corvantasql
