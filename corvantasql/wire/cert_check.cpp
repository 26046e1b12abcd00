// What a certificate says of itself (names, validity) and whether a host
// name matches it.
#include "corvantasql/wire/cert_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "corvantasql/base/driver_context.h"
#include "corvantasql/base/log.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/host_name_patterns.h"
#include "platform/ascii.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// "2024-03-01.17:05:09.123".
std::string formatStamp(const std::tm& t, int nMillis) {
  return plat::Sprintf("%04d-%02d-%02d.%02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec, nMillis);
}

std::string formatASN1Time(const ASN1_TIME* p) {
  std::tm t{};
  if (!p || ASN1_TIME_to_tm(p, &t) != 1) return "not available";
  return formatStamp(t, 0);
}

std::string nowLocal() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm t{};
  localtime_r(&tt, &t);
  int nMillis = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return formatStamp(t, nMillis);
}

}  // namespace

std::string certCommonName(X509* pCert) {
  if (!pCert) return "";
  X509_NAME* pName = X509_get_subject_name(pCert);
  int nLast = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(pName, NID_commonName, i)) >= 0;) nLast = i;
  if (nLast < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, nLast));
  unsigned char* pUtf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&pUtf8, s);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string sCN(reinterpret_cast<char*>(pUtf8), size_t(n));
  OPENSSL_free(pUtf8);
  return sCN;
}

namespace {

template <typename F>
void forEachAltName(X509* pCert, F&& fn) {
  if (!pCert) return;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) fn(sk_GENERAL_NAME_value(names.get(), i));
  ERR_clear_error();
}

}  // namespace

std::vector<std::string> certDNSNames(X509* pCert) {
  std::vector<std::string> a;
  forEachAltName(pCert, [&a](GENERAL_NAME* gn) {
    if (gn->type != GEN_DNS) return;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    a.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  });
  return a;
}

std::vector<std::string> certIPAddresses(X509* pCert) {
  std::vector<std::string> a;
  forEachAltName(pCert, [&a](GENERAL_NAME* gn) {
    if (gn->type != GEN_IPADD) return;
    const ASN1_OCTET_STRING* s = gn->d.iPAddress;
    const unsigned char* p = ASN1_STRING_get0_data(s);
    char ac[INET6_ADDRSTRLEN] = {};
    if (ASN1_STRING_length(s) == 4) inet_ntop(AF_INET, p, ac, sizeof ac);
    else if (ASN1_STRING_length(s) == 16) inet_ntop(AF_INET6, p, ac, sizeof ac);
    else return;
    a.emplace_back(ac);
  });
  return a;
}

std::string formatDateRange(X509* pCert) {
  if (!pCert) return "not available";
  return formatASN1Time(X509_get0_notBefore(pCert)) + " to " + formatASN1Time(X509_get0_notAfter(pCert));
}

Error checkValidity(X509* pCert) {
  if (!pCert) return Error();
  const ASN1_TIME* pFrom = X509_get0_notBefore(pCert);
  const ASN1_TIME* pTo = X509_get0_notAfter(pCert);
  if (pFrom && X509_cmp_current_time(pFrom) > 0) {
    return plat::Errorf(
        "Certificate is not valid yet because the current time %v is before the certificate date range %v", nowLocal(),
        formatDateRange(pCert));
  }
  if (pTo && X509_cmp_current_time(pTo) < 0) {
    return plat::Errorf("Certificate is expired because the current time %v is after the certificate date range %v",
                                    nowLocal(), formatDateRange(pCert));
  }
  return Error();
}

std::string convertHostNamePatternToRegexPattern(std::string_view sName) {
  std::string s(sName);
  RE2::GlobalReplace(&s, regexNonAlphaNumeric(), R"(\\\0)");
  RE2::GlobalReplace(&s, regexBackslashAsterisk(), "[^.]*");
  return s;
}

bool matchesPatternIgnoreCase(std::string_view sText, const std::string& sPattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re("(?i)^" + sPattern + "$", opts);
  return re.ok() && RE2::PartialMatch(sText, re);
}

namespace {

// An address as its bytes (4 or 16), and the zone of "fe80::1%eth0".
struct hostAddress {
  std::string sBytes;
  std::string sZone;
};

// The address a host text spells as the resolver reads it, without the
// brackets of "[::1]": IPv6 text, or IPv4 in any form the resolver takes
// ("127.1", "0177.0.0.1", "2130706433", "0x7f000001", "127.0.0.01");
// nothing for a name. Such a text reaches an address, not a name, so no
// pattern may stand for it.
std::optional<hostAddress> addressOf(std::string_view sHost) {
  std::string_view s = sHost;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN + 8 || s.find('\0') != std::string_view::npos) return std::nullopt;
  size_t nPercent = s.find('%');
  std::string sAddr(s.substr(0, nPercent));
  hostAddress out;
  if (nPercent != std::string_view::npos) out.sZone = std::string(s.substr(nPercent + 1));
  in6_addr a6{};
  if (inet_pton(AF_INET6, sAddr.c_str(), &a6) == 1) {
    out.sBytes.assign(reinterpret_cast<const char*>(&a6), sizeof a6);
    return out;
  }
  if (nPercent != std::string_view::npos) return std::nullopt;
  // inet_aton stops at the first blank and takes what came before; the
  // resolver takes the whole text or nothing.
  for (char c : sAddr) {
    const bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!bHex && c != '.' && c != 'x' && c != 'X') return std::nullopt;
  }
  in_addr a4{};
  if (inet_aton(sAddr.c_str(), &a4) == 0) return std::nullopt;
  out.sBytes.assign(reinterpret_cast<const char*>(&a4), sizeof a4);
  return out;
}

// The address a certificate's name spells in the usual text form (an IP
// alternative name is written so), without brackets; nothing otherwise.
std::optional<std::string> strictAddressBytes(std::string_view sName) {
  std::string_view s = sName;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string sCopy(s);
  in_addr a4{};
  if (inet_pton(AF_INET, sCopy.c_str(), &a4) == 1) return std::string(reinterpret_cast<const char*>(&a4), sizeof a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, sCopy.c_str(), &a6) == 1) return std::string(reinterpret_cast<const char*>(&a6), sizeof a6);
  return std::nullopt;
}

}  // namespace

bool certNameMatchesHost(std::string_view sName, std::string_view sHost) {
  // A "*" stands for a label of a name; an address has none, and the
  // digits of "127.0.0.*" or "*.*.*.*" are no name's labels: an address
  // is matched only by a name that spells it, as text or as the same
  // address (an IP alternative name "127.0.0.1" names the host "127.1").
  if (std::optional<hostAddress> address = addressOf(sHost)) {
    if (plat::equalFoldASCII(sName, sHost)) return true;
    std::string_view sBare = sHost;
    if (sBare.size() >= 2 && sBare.front() == '[' && sBare.back() == ']') sBare = sBare.substr(1, sBare.size() - 2);
    if (plat::equalFoldASCII(sName, sBare)) return true;
    // A zoned address names one interface's address: only its own text
    // spells it.
    if (!address->sZone.empty()) return false;
    std::optional<std::string> nameBytes = strictAddressBytes(sName);
    return nameBytes && *nameBytes == address->sBytes;
  }
  return matchesPatternIgnoreCase(sHost, convertHostNamePatternToRegexPattern(sName));
}

std::vector<Error> getCertHostNameProblems(const driverContext& con, X509* pCert, std::string_view sTitle,
                                           std::string_view sHostName) {
  if (!pCert) return {Error::New("Peer certificate is not available to match Subject CN or SANs")};
  if (sHostName.empty()) return {plat::Errorf("%v is not available to match Subject CN or SANs", sTitle)};
  std::string sCN = certCommonName(pCert);
  bool bCN = !sCN.empty() && certNameMatchesHost(sCN, sHostName);
  std::vector<std::string> asSANs = certDNSNames(pCert);
  for (std::string& s : certIPAddresses(pCert)) asSANs.push_back(std::move(s));
  std::vector<std::string> asMatched;
  for (const std::string& s : asSANs) {
    if (certNameMatchesHost(s, sHostName)) asMatched.push_back(convertHostNamePatternToRegexPattern(s));
  }
  // The host name is the host's and the names are the certificate's: the
  // texts escape them.
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("%v %v %v Subject CN%v%v", sTitle, sHostName, bCN ? "matches" : "does not match",
                        sCN.empty() ? "" : " ", sCN));
    if (asMatched.empty()) {
      debugLog(plat::Logf("%v %v does not match any SANs", sTitle, sHostName));
    } else {
      debugLog(plat::Logf("%v %v matches SANs %v", sTitle, sHostName, asMatched));
    }
  }
  if (bCN || !asMatched.empty()) return {};
  return {sCN.empty() ? plat::Errorf("%v %v cannnot match missing Subject CN", sTitle, sHostName)
                      : plat::Errorf("%v %v does not match Subject CN %v", sTitle, sHostName, sCN),
          plat::Errorf("%v %v does not match any SANs from certificate: %v", sTitle, sHostName, asSANs)};
}

}  // namespace corvantasql
