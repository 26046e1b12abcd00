/*
 * Turns an X.509 certificate into multi-line log text. describePeerCertificate writes a summary of
 * one certificate of the peer's chain and then appends the full listing of formatCert, which reads
 * the fields and decodes the extensions through OpenSSL. Small helpers turn names, numbers, dates
 * and addresses into plain strings; Logf then escapes these as values, while the line feeds and
 * brackets of the layout stay literal. Missing parts mostly become words such as "not present", so
 * the listing keeps its shape. OpenSSL's error queue is shared by the calls of a thread and is
 * cleared after lookups that may fail.
 */
#include "corvantasql/wire/cert_describe.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "corvantasql/base/text_helpers.h"
#include "corvantasql/wire/cert_check.h"
#include "platform/format.h"
#include "corvantasql/wire/cert_pool.h"

namespace corvantasql {

namespace {

// Starts the item lines of formatCert and is also handed to the nested lists, so that their lines
// stand under the same bar.
constexpr std::string_view P = "  |  ";

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Prints the name into a memory BIO. The data pointer belongs to the BIO, so the text is copied
// out before the BIO is freed on return. A failed print gives an empty text.
std::string nameText(const X509_NAME* pName) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), pName, 0, XN_FLAG_RFC2253) < 0) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(n));
}

std::string hexLower(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::string hexOf(const ASN1_OCTET_STRING* p) {
  if (!p) return "not present";
  return hexLower(ASN1_STRING_get0_data(p), size_t(ASN1_STRING_length(p)));
}

// The serial goes through a BIGNUM, whose bytes are the bare magnitude with no sign and no leading
// zero byte: 256 is the bytes 01 00 and prints as "0100".
std::string serialText(X509* x) {
  const ASN1_INTEGER* pSerial = X509_get0_serialNumber(x);
  if (!pSerial) return "not present";
  std::unique_ptr<BIGNUM, BnDeleter> bn(ASN1_INTEGER_to_BN(pSerial, nullptr));
  if (!bn) return "not present";
  std::vector<unsigned char> ab(size_t(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), ab.data());
  return hexLower(ab.data(), ab.size());
}

// "Fri Mar 01 17:05:09 UTC 2024".
std::string longDate(const ASN1_TIME* p) {
  std::tm t{};
  // The null test must come first: ASN1_TIME_to_tm takes a null time as the current time and would
  // report success.
  if (!p || ASN1_TIME_to_tm(p, &t) != 1) return "not available";
  char ac[64];
  std::strftime(ac, sizeof ac, "%a %b %d %H:%M:%S UTC %Y", &t);
  return ac;
}

// The last argument 1 asks for dotted numbers instead of a registered name. The result is the full
// length needed, so 128 or more means the buffer holds a cut text, and an empty one is returned
// instead.
std::string oidText(const ASN1_OBJECT* pObj) {
  char ac[128];
  int n = OBJ_obj2txt(ac, sizeof ac, pObj, 1);
  if (n < 0 || size_t(n) >= sizeof ac) return "";
  return ac;
}

// Sets psAlgorithm on every path, as formatCert prints it ahead of the key. An RSA key is written
// with its modulus and exponent; another type, or an RSA key whose numbers can't be read, gets the
// short form with its bit count.
plat::LogText publicKeyText(X509* x, std::string* psAlgorithm) {
  EVP_PKEY* pKey = X509_get0_pubkey(x);
  ERR_clear_error();
  if (!pKey) {
    *psAlgorithm = "unknown";
    return "not present";
  }
  const char* pszType = EVP_PKEY_get0_type_name(pKey);
  *psAlgorithm = pszType ? pszType : "unknown";
  if (EVP_PKEY_is_a(pKey, "RSA")) {
    // Given a null pointer, EVP_PKEY_get_bn_param allocates the number and the caller owns it. A
    // failed read leaves the pointer null, so the unique_ptrs below suit both outcomes.
    BIGNUM* pN = nullptr;
    BIGNUM* pE = nullptr;
    EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN);
    EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &pE);
    std::unique_ptr<BIGNUM, BnDeleter> n(pN), e(pE);
    if (n && e) {
      char* pszN = BN_bn2dec(n.get());
      char* pszE = BN_bn2dec(e.get());
      // The size is counted in whole bytes of the modulus: 256 bytes give 2048 bits.
      plat::LogText s = plat::Logf("[\n%v  size: %v bits\n%v  modulus: %v\n%v  public exponent: %v\n%v]", P,
                                   BN_num_bytes(n.get()) * 8, P, pszN ? pszN : "", P, pszE ? pszE : "", P);
      OPENSSL_free(pszN);
      OPENSSL_free(pszE);
      return s;
    }
  }
  // Failed parameter reads may leave entries in the thread's error queue, which a later TLS call
  // could take for its own.
  ERR_clear_error();
  return plat::Logf("%v {Bits:%v}", *psAlgorithm, EVP_PKEY_get_bits(pKey));
}

// A text laid out in lines of our own whose lines hold bytes from outside
// (a hex dump): each line escaped as a value, the line feeds kept.
plat::LogText ownLines(std::string_view s) {
  size_t nEnd = s.find('\n');
  plat::LogText t = plat::Logf("%v", s.substr(0, nEnd));
  // Splits at each line feed and escapes the pieces apart, since escaping the whole text would
  // also reach the feeds. "a\n" gives the pieces "a" and "", so a final line feed is kept.
  while (nEnd != std::string_view::npos) {
    s.remove_prefix(nEnd + 1);
    nEnd = s.find('\n');
    t += "\n";
    t += plat::Logf("%v", s.substr(0, nEnd));
  }
  return t;
}

// A null list makes no calls, so callers can pass the result of a failed lookup directly. The
// names stay owned by the list.
template <typename F>
void forEachGeneralName(const GENERAL_NAMES* names, F&& fn) {
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) fn(sk_GENERAL_NAME_value(names, i));
}

// Takes the stored length instead of stopping at a zero byte, so a name with one inside is shown
// whole.
std::string ia5Text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

// An address (4 or 16 bytes) followed by a mask of the same length, as
// "address/prefix length".
std::string ipRangeText(const ASN1_OCTET_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  // Only 4+4 bytes (IPv4) or 16+16 bytes (IPv6) can be split into address and mask; another length
  // is shown as raw hex.
  if (n != 8 && n != 32) return hexLower(p, size_t(n));
  int nHalf = n / 2;
  char ac[INET6_ADDRSTRLEN] = {};
  inet_ntop(nHalf == 4 ? AF_INET : AF_INET6, p, ac, sizeof ac);
  int nBits = 0;
  for (int i = 0; i < nHalf; ++i) nBits += __builtin_popcount(p[nHalf + i]);
  return plat::Sprintf("%v/%v", ac, nBits);
}

struct nameLists {
  std::vector<std::string> dns, emails, ips, uris;
};

// Sorts the base names of the subtrees by kind and skips kinds without a list. The texts are
// copies, so the caller may free the constraints afterwards. A null stack gives empty lists.
nameLists subtreeLists(STACK_OF(GENERAL_SUBTREE) * pTrees) {
  nameLists l;
  for (int i = 0; pTrees && i < sk_GENERAL_SUBTREE_num(pTrees); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(pTrees, i)->base;
    switch (gn->type) {
      case GEN_DNS: l.dns.push_back(ia5Text(gn->d.dNSName)); break;
      case GEN_EMAIL: l.emails.push_back(ia5Text(gn->d.rfc822Name)); break;
      case GEN_URI: l.uris.push_back(ia5Text(gn->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: l.ips.push_back(ipRangeText(gn->d.iPAddress)); break;
      default: break;
    }
  }
  return l;
}

}  // namespace

// The result is worded to continue the "Certificate " written by describePeerCertificate.
plat::LogText formatValidity(X509* pCert) {
  if (!pCert) return "validity is not available";
  Error err = checkValidity(pCert);
  if (err) return plat::Logf("is invalid due to %v", err);
  return "is valid";
}

plat::LogText formatKeyUsage(X509* pCert) {
  if (!pCert) return "not available";
  // The table's order is the order of the names in the output.
  static const struct {
    uint32_t uFlag;
    const char* pszName;
  } kBits[] = {
      {KU_DIGITAL_SIGNATURE, "DigitalSignature(0)"}, {KU_NON_REPUDIATION, "ContentCommitment(1)"},
      {KU_KEY_ENCIPHERMENT, "KeyEncipherment(2)"},   {KU_DATA_ENCIPHERMENT, "DataEncipherment(3)"},
      {KU_KEY_AGREEMENT, "KeyAgreement(4)"},         {KU_KEY_CERT_SIGN, "CertSign(5)"},
      {KU_CRL_SIGN, "CRLSign(6)"},                   {KU_ENCIPHER_ONLY, "EncipherOnly(7)"},
      {KU_DECIPHER_ONLY, "DecipherOnly(8)"},
  };
  uint32_t u = X509_get_key_usage(pCert);
  ERR_clear_error();
  // UINT32_MAX has every flag set, so without this test a certificate lacking the extension would
  // seem to allow all nine uses.
  if (u == UINT32_MAX) return "not present";  // no key-usage extension
  std::string s;
  for (const auto& b : kBits) {
    if (u & b.uFlag) s += (s.empty() ? "" : ", ") + std::string(b.pszName);
  }
  if (s.empty()) return "not present";
  return plat::Logf("%v", s);
}

// DNS names come first, then addresses. Email and URI alternative names are not included;
// formatCert lists those itself.
std::vector<std::string> extractSANsFromCert(X509* pCert) {
  if (!pCert) return {};
  std::vector<std::string> a = certDNSNames(pCert);
  for (std::string& s : certIPAddresses(pCert)) a.push_back(std::move(s));
  return a;
}

plat::LogText formatSANs(X509* pCert) {
  if (!pCert) return "not available";
  std::vector<std::string> a = extractSANsFromCert(pCert);
  if (a.empty()) return "not present";
  plat::LogText s = plat::Logf("%v", a[0]);
  for (size_t i = 1; i < a.size(); ++i) s += plat::Logf(", %v", a[i]);
  return s;
}

// Each entry gets its own line, indented two blanks past the prefix. The closing bracket has no
// line feed after it; the caller adds that.
plat::LogText formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aList) {
  if (aList.empty()) return "not present";
  plat::LogText s = "[\n";
  for (const std::string& e : aList) s += plat::Logf("%v  %v\n", sPrefix, e);
  return s + plat::Logf("%v]", sPrefix);
}

plat::LogText formatExtensions(std::string_view sPrefix, X509* pCert) {
  int n = pCert ? X509_get_ext_count(pCert) : 0;
  if (n <= 0) return "not present";
  const std::string sP(sPrefix);
  plat::LogText s = "[\n";
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* pExt = X509_get_ext(pCert, i);
    bool bCritical = X509_EXTENSION_get_critical(pExt) != 0;
    // The view refers to a temporary string that lives only to the end of this statement, so it
    // must not be kept in a variable.
    s += plat::Logf("%v  %v", sP, formatOID(std::string_view(oidText(X509_EXTENSION_get_object(pExt)))));
    if (bCritical) s += " Critical";
    // A critical extension the certificate parser does not understand.
    if (bCritical && X509_supported_extension(pExt) == 0) s += " Unhandled";
    s += " [\n";
    const ASN1_OCTET_STRING* pData = X509_EXTENSION_get_data(pExt);
    // An empty value is passed on as no value, just like a missing one, together with the "not
    // present" text.
    std::optional<plat::ByteView> ab;
    if (pData && ASN1_STRING_length(pData) > 0) ab = plat::ByteView(ASN1_STRING_get0_data(pData), size_t(ASN1_STRING_length(pData)));
    s += plat::Logf("%v    ", sP) + ownLines(formatByteSliceAsHexDump(ab, sP + "    ", "not present")) + "\n";
    s += plat::Logf("%v  ]\n", sP);
  }
  return s + plat::Logf("%v]", sP);
}

plat::LogText formatCert(X509* x) {
  if (!x) return "not available";
  const plat::LogText H = plat::Logf("  %v", std::string(46, '-'));
  plat::LogText s = H + "\n";
  // Each item starts with the prefix; its values are escaped by Logf.
  auto item = [&s](const plat::LogText& text) { s += plat::Logf("%v", P) + text; };

  // The version is stored counting from zero: 2 means V3.
  item(plat::Logf("Version: V%v\n", X509_get_version(x) + 1));
  item(plat::Logf("Subject: %v\n", nameText(X509_get_subject_name(x))));
  std::string sAlgorithm;
  // Must run before the next item, because it fills sAlgorithm.
  plat::LogText key = publicKeyText(x, &sAlgorithm);
  item(plat::Logf("PublicKeyAlgorithm: %v\n", sAlgorithm));
  item(plat::Logf("PublicKey: %v\n", key));
  item("Validity: [\n");
  item(plat::Logf("  From: %v\n", longDate(X509_get0_notBefore(x))));
  item(plat::Logf("  To:   %v\n", longDate(X509_get0_notAfter(x))));
  item("]\n");
  item(plat::Logf("Issuer: %v\n", nameText(X509_get_issuer_name(x))));
  item(plat::Logf("SerialNumber: %v\n", serialText(x)));
  item(plat::Logf("SubjectKeyId:   %v\n", hexOf(X509_get0_subject_key_id(x))));
  item(plat::Logf("AuthorityKeyId: %v\n", hexOf(X509_get0_authority_key_id(x))));

  // The path length is -1 when the certificate sets none. Zero is a real limit, allowing no
  // further intermediate CA below this one, so it has its own line: a stored 0 prints 0 and true,
  // a missing one -1 and false.
  plat::LogText basic = "not present";
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
    long nPathLen = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
    basic = plat::Logf("[\n%v  IsCA: %v\n%v  MaxPathLen: %v\n%v  MaxPathLenZero: %v\n%v]", P,
                       bc->ca ? "true" : "false", P, nPathLen, P, nPathLen == 0 ? "true" : "false", P);
    BASIC_CONSTRAINTS_free(bc);
  }
  item(plat::Logf("BasicConstraints: %v\n", basic));

  // Only the email and URI lists are filled here; the DNS names and addresses come from
  // certDNSNames and certIPAddresses below.
  nameLists sans;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  forEachGeneralName(alt.get(), [&sans](GENERAL_NAME* gn) {
    if (gn->type == GEN_EMAIL) sans.emails.push_back(ia5Text(gn->d.rfc822Name));
    if (gn->type == GEN_URI) sans.uris.push_back(ia5Text(gn->d.uniformResourceIdentifier));
  });
  std::vector<std::string> asOCSP;
  if (auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr))) {
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      // Access entries with other methods, such as the issuer's certificate location, are skipped.
      // The type test must precede the read, as the location is a union.
      if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI) {
        asOCSP.push_back(ia5Text(ad->location->d.uniformResourceIdentifier));
      }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }
  std::vector<std::string> asCRL;
  if (auto* dps = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr))) {
    for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
      DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      // The name is optional and a union: type 0 is a full name list, the other form a name
      // relative to the issuer, which has no fullname to read.
      if (!dp->distpoint || dp->distpoint->type != 0) continue;
      forEachGeneralName(dp->distpoint->name.fullname, [&asCRL](GENERAL_NAME* gn) {
        if (gn->type == GEN_URI) asCRL.push_back(ia5Text(gn->d.uniformResourceIdentifier));
      });
    }
    // The decoded stack owns its points, so both are freed here; asCRL holds copies.
    sk_DIST_POINT_pop_free(dps, DIST_POINT_free);
  }
  std::vector<std::string> asPolicies;
  if (auto* pols = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr))) {
    for (int i = 0; i < sk_POLICYINFO_num(pols); ++i) asPolicies.push_back(oidText(sk_POLICYINFO_value(pols, i)->policyid));
    CERTIFICATEPOLICIES_free(pols);
  }
  item("DNSNames: " + formatIndentedList(P, certDNSNames(x)) + "\n");
  item("EmailAddresses: " + formatIndentedList(P, sans.emails) + "\n");
  item("IPAddresses: " + formatIndentedList(P, certIPAddresses(x)) + "\n");
  item("URIs: " + formatIndentedList(P, sans.uris) + "\n");
  item("OCSPServer: " + formatIndentedList(P, asOCSP) + "\n");
  item("CRLDistributionPoints: " + formatIndentedList(P, asCRL) + "\n");
  item("PolicyIdentifiers: " + formatIndentedList(P, asPolicies) + "\n");

  nameLists permitted, excluded;
  bool bNCCritical = false;
  // X509_get_ext_d2i sets this to 1 for a critical extension and 0 for another, and to a negative
  // number when it finds none or several.
  int nCritical = -1;
  if (auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &nCritical, nullptr))) {
    bNCCritical = nCritical == 1;
    permitted = subtreeLists(nc->permittedSubtrees);
    excluded = subtreeLists(nc->excludedSubtrees);
    NAME_CONSTRAINTS_free(nc);
  }
  // Placed after the last extension lookup, so that errors from malformed extensions above don't
  // stay queued.
  ERR_clear_error();
  item(plat::Logf("PermittedDNSDomainsCritical: %v\n", bNCCritical));
  item("PermittedDNSDomains: " + formatIndentedList(P, permitted.dns) + "\n");
  item("ExcludedDNSDomains: " + formatIndentedList(P, excluded.dns) + "\n");
  item("PermittedIPRanges: " + formatIndentedList(P, permitted.ips) + "\n");
  item("ExcludedIPRanges: " + formatIndentedList(P, excluded.ips) + "\n");
  item("PermittedEmailAddresses: " + formatIndentedList(P, permitted.emails) + "\n");
  item("ExcludedEmailAddresses: " + formatIndentedList(P, excluded.emails) + "\n");
  item("PermittedURIDomains: " + formatIndentedList(P, permitted.uris) + "\n");
  item("ExcludedURIDomains: " + formatIndentedList(P, excluded.uris) + "\n");
  item("Extensions: " + formatExtensions(P, x) + "\n");
  // An algorithm OpenSSL doesn't know has the undefined NID, whose long name is "undefined".
  item(plat::Logf("SignatureAlgorithm: %v\n", OBJ_nid2ln(X509_get_signature_nid(x))));

  const ASN1_BIT_STRING* pSig = nullptr;
  // The signature remains owned by the certificate, so it is not freed and the view is good only
  // while x lives.
  X509_get0_signature(&pSig, nullptr, x);
  std::optional<plat::ByteView> abSig;
  if (pSig && ASN1_STRING_length(pSig) > 0) abSig = plat::ByteView(ASN1_STRING_get0_data(pSig), size_t(ASN1_STRING_length(pSig)));
  item("Signature: [\n");
  item("  " + ownLines(formatByteSliceAsHexDump(abSig, std::string(P) + "  ", "not present")) + "\n");
  item("]\n");
  return s + H;
}

// Counts from 1: in a chain of three, the call with i = 1 and n = 3 describes the peer's own
// certificate. A null certificate is accepted and gives "not available" texts.
plat::LogText describePeerCertificate(size_t i, size_t n, X509* pCert) {
  plat::LogText s = plat::Logf("state.PeerCertificates %v of %v", i, n);
  if (i == 1) s += " which is the peer certificate";
  s += "\n  Certificate date range is " + plat::Logf("%v", formatDateRange(pCert));
  s += "\n  Certificate " + formatValidity(pCert);
  s += "\n  Certificate purpose is " + formatKeyUsage(pCert);
  s += "\n  Subject Distinguished Name (DN) is ";
  // The null test is needed here because X509_get_subject_name reads through its argument.
  s += pCert ? plat::Logf("%v", nameText(X509_get_subject_name(pCert))) : plat::LogText("not available");
  s += "\n  Subject Common Name (CN) is ";
  s += pCert ? plat::Logf("%v", certCommonName(pCert)) : plat::LogText("not available");
  s += "\n  Subject Alternative Names (SANs) are " + formatSANs(pCert);
  s += "\n";
  return s + formatCert(pCert);
}

}  // namespace corvantasql
