// The certificate check of a connect attempt. It runs on the session's
// attempt with the session's sslmode parameters, so it sees the session.
#include "corvantasql/wire/cert_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/host_name_patterns.h"
#include "corvantasql/wire/cert_describe.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/cert_revocation.h"
#include "corvantasql/wire/tls_tables.h"
#include "corvantasql/wire/transport.h"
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

std::string joinErrors(const std::vector<Error>& a) {
  std::string s = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) s += " ";
    s += a[i].text();
  }
  return s + "]";
}

std::string verdict(bool bPresent, const std::vector<Error>& aProblems) {
  if (!bPresent) return "is not available";
  if (aProblems.empty()) return "accepted certificate";
  return plat::Sprintf("found %v certificate problem(s): %v", aProblems.size(), joinErrors(aProblems));
}

char poolLetter(bool bPresent, const std::vector<Error>& aProblems) {
  if (!bPresent) return 'U';
  return aProblems.empty() ? 'A' : 'R';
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
    return Error::New(plat::Sprintf(
        "Certificate is not valid yet because the current time %v is before the certificate date range %v", nowLocal(),
        formatDateRange(pCert)));
  }
  if (pTo && X509_cmp_current_time(pTo) < 0) {
    return Error::New(plat::Sprintf("Certificate is expired because the current time %v is after the certificate date range %v",
                                    nowLocal(), formatDateRange(pCert)));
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

std::vector<Error> getCertHostNameProblems(const corvantaConnection& con, X509* pCert, std::string_view sTitle,
                                           std::string_view sHostName) {
  if (!pCert) return {Error::New("Peer certificate is not available to match Subject CN or SANs")};
  if (sHostName.empty()) return {Error::New(std::string(sTitle) + " is not available to match Subject CN or SANs")};
  std::string sCN = certCommonName(pCert);
  bool bCN = !sCN.empty() && matchesPatternIgnoreCase(sHostName, convertHostNamePatternToRegexPattern(sCN));
  std::vector<std::string> asSANs = certDNSNames(pCert);
  for (std::string& s : certIPAddresses(pCert)) asSANs.push_back(std::move(s));
  std::vector<std::string> asMatched;
  for (const std::string& s : asSANs) {
    std::string sPattern = convertHostNamePatternToRegexPattern(s);
    if (matchesPatternIgnoreCase(sHostName, sPattern)) asMatched.push_back(sPattern);
  }
  auto list = [](const std::vector<std::string>& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + a[i];
    return s + "]";
  };
  const std::string sHead = std::string(sTitle) + " " + std::string(sHostName) + " ";
  if (con.hasDebugLog()) {
    debugLog(sHead + (bCN ? "matches" : "does not match") + " Subject CN" + (sCN.empty() ? "" : " " + sCN));
    debugLog(asMatched.empty() ? sHead + "does not match any SANs" : sHead + "matches SANs " + list(asMatched));
  }
  if (bCN || !asMatched.empty()) return {};
  return {Error::New(sCN.empty() ? sHead + "cannnot match missing Subject CN" : sHead + "does not match Subject CN " + sCN),
          Error::New(sHead + "does not match any SANs from certificate: " + list(asSANs))};
}

certCheckResult checkPeerCertificates(const corvantaConnection& con, const peerFacts& facts) {
  const ConParams& p = con.m_params;
  const bool bDebug = con.hasDebugLog();
  certCheckResult out;
  if (bDebug) {
    const auto& names = tlsTables().g_mapTLSVersionIDToName;
    auto it = names.find(facts.uVersion);
    debugLog(plat::Sprintf("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", facts.uVersion,
                           it == names.end() ? std::string("unknown") : it->second, facts.uCipherSuite,
                           facts.sCipherName));
    for (size_t i = 0; i < facts.aPeer.size(); ++i) {
      debugLog(describePeerCertificate(i + 1, facts.aPeer.size(), facts.aPeer[i].get()));
    }
  }

  std::vector<std::string> asCAFiles;
  if (!p.M_sSSLCAFile.empty()) asCAFiles.push_back(p.M_sSSLCAFile);
  auto caPool = createCertPoolFromPEMFiles(con, asCAFiles);
  if (caPool.err) {
    out.err = caPool.err;
    return out;
  }
  auto dirPool = createCertPoolFromPEMDirectory(con, p.M_sSSLCAPath);
  if (dirPool.err) {
    out.err = dirPool.err;
    return out;
  }
  std::unique_ptr<certPool> sysPool = certpoolSystem();

  std::vector<Error> aValidity;
  for (const plat::X509Ptr& x : facts.aPeer) {
    if (Error err = checkValidity(x.get())) aValidity.push_back(err);
  }

  poolVerdict ca = getServerCertProblems(caPool.value.get(), facts.aPeer);
  poolVerdict dir = getServerCertProblems(dirPool.value.get(), facts.aPeer);
  poolVerdict sys = getServerCertProblems(sysPool.get(), facts.aPeer);
  std::vector<certChain> aChains;
  for (poolVerdict* v : {&ca, &dir, &sys}) {
    for (auto& c : v->aChains) aChains.push_back(std::move(c));
  }

  X509* pServer = facts.aPeer.empty() ? nullptr : facts.aPeer[0].get();
  revocationOutcome revocation = checkRevocationStatus(con, pServer, aChains);

  if (bDebug) {
    debugLog("getValidityProblems " + verdict(true, aValidity));
    std::string sFiles = "[";
    for (size_t i = 0; i < asCAFiles.size(); ++i) sFiles += (i ? " " : "") + asCAFiles[i];
    sFiles += "]";
    debugLog(plat::Sprintf("createCertPoolFromPEMFiles(%v) ", sFiles) + verdict(caPool.value != nullptr, ca.aProblems));
    debugLog("createCertPoolFromPEMDirectory(" + p.M_sSSLCAPath + ") " + verdict(dirPool.value != nullptr, dir.aProblems));
    debugLog("System verifier " + verdict(true, sys.aProblems));
  }

  // A server that sent no certificate is trusted by no pool.
  const bool bAny = !facts.aPeer.empty();
  const bool bCATrusts = bAny && caPool.value && ca.aProblems.empty();
  const bool bDirTrusts = bAny && dirPool.value && dir.aProblems.empty();
  const bool bSysTrusts = bAny && sys.aProblems.empty();
  const bool bAccepted = bCATrusts || bDirTrusts || bSysTrusts;
  const bool bVerifyCA = aValidity.empty() && bAccepted;
  if (bDebug) debugLog(std::string("sslmode=VERIFY-CA would ") + (bVerifyCA ? "accept" : "reject") + " this connection");

  const bool bResolved = !facts.sResolvedHostName.empty();
  std::string sHost = bResolved ? p.M_sHostName : "";
  std::string sResolved = bResolved ? facts.sResolvedHostName : "";
  std::vector<Error> aHost = getCertHostNameProblems(con, pServer, "Hostname", sHost);
  std::vector<Error> aResolved = getCertHostNameProblems(con, pServer, "Resolved", sResolved);
  std::vector<Error> aIP = getCertHostNameProblems(con, pServer, "IP Address", hostFromAddr(facts.sRemoteAddr));
  const bool bVerifyFull = bVerifyCA && (aHost.empty() || aIP.empty()) && revocation.bGood;
  if (bDebug) debugLog(std::string("sslmode=VERIFY_FULL would ") + (bVerifyFull ? "accept" : "reject") + " this connection");

  auto yn = [](bool b) { return b ? 'Y' : 'N'; };
  std::string s;
  s += aValidity.empty() ? 'V' : 'I';
  s += ",P"; s += poolLetter(caPool.value != nullptr, ca.aProblems);
  s += ",D"; s += poolLetter(dirPool.value != nullptr, dir.aProblems);
  s += ",S"; s += bSysTrusts ? 'A' : 'R';
  s += ",C"; s += yn(bVerifyCA);
  s += ",H"; s += bResolved ? yn(aHost.empty()) : 'U';
  s += ",R"; s += bResolved ? yn(aResolved.empty()) : 'U';
  s += ",I"; s += yn(aIP.empty());
  s += ",F"; s += yn(bVerifyFull);
  s += ",S"; s += !revocation.bGood ? 'R' : (revocation.aProblems.empty() ? 'A' : 'U');
  out.sCertStatus = s;
  if (bDebug) debugLog("thread.m_sCertStatus=" + s);

  const int nLevel = p.m_nSSLModeLevel;
  const bool bCAFail = nLevel == SSLMODE_VERIFY_CA && !bVerifyCA;
  const bool bFullFail = nLevel == SSLMODE_VERIFY_FULL && !bVerifyFull;
  if (bCAFail || bFullFail) {
    std::vector<Error> aCauses;
    if (!bAccepted) {
      for (poolVerdict* v : {&ca, &dir, &sys}) aCauses.insert(aCauses.end(), v->aProblems.begin(), v->aProblems.end());
    }
    if (bFullFail) {
      aCauses.insert(aCauses.end(), aHost.begin(), aHost.end());
      aCauses.insert(aCauses.end(), aIP.begin(), aIP.end());
      aCauses.insert(aCauses.end(), revocation.aProblems.begin(), revocation.aProblems.end());
    }
    out.err = con.makeDriverError(enumerateErrors(aCauses), "TLS certificate verification failed for sslmode=%v",
                                  p.M_sSSLMode);
  }
  return out;
}

void checkCert(corvantaConnection& con, ConnectThread& attempt) {
  if (con.hasTraceLog()) traceLog(plat::Sprintf("> enter checkCert %v thread=%+v", con.String(), attempt));
  struct Leave {
    corvantaConnection& con;
    ConnectThread& attempt;
    ~Leave() {
      if (con.hasTraceLog()) traceLog(plat::Sprintf("< leave checkCert %v thread=%+v", con.String(), attempt));
    }
  } leave{con, attempt};

  auto* pTls = dynamic_cast<plat::TlsConn*>(attempt.m_socket.get());
  if (!pTls) {
    attempt.m_err = con.makeDriverError(Error(), "Connection to %v is not a TLS connection", attempt.m_sockAddr);
    return;
  }
  peerFacts facts;
  facts.aPeer = pTls->peerChain();
  facts.uVersion = pTls->version();
  facts.uCipherSuite = pTls->cipherSuite();
  facts.sCipherName = pTls->cipherName();
  facts.sRemoteAddr = pTls->remoteAddr();
  facts.sResolvedHostName = attempt.m_sockAddr.m_sResolvedHostName;
  certCheckResult r = checkPeerCertificates(con, facts);
  attempt.m_sCertStatus = r.sCertStatus;
  if (r.err) attempt.m_err = r.err;
}

}  // namespace corvantasql
