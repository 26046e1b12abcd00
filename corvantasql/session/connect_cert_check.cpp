// The certificate check of a connect attempt: the wire's certificate
// readers and trust pools judged by the session's sslmode parameters, the
// verdict stored in the attempt.
#include "corvantasql/session/connect_cert_check.h"

#include "corvantasql/base/errors.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/cert_revocation_check.h"
#include "corvantasql/wire/cert_check.h"
#include "corvantasql/wire/cert_describe.h"
#include "corvantasql/wire/cert_pool.h"
#include "corvantasql/wire/tls_tables.h"
#include "corvantasql/wire/transport.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Judges the certificate chain a TLS server sent and turns the result into a short status text
// plus, where sslmode demands it, an error. checkCert copies the facts of the attempt's socket
// into a peerFacts, and checkPeerCertificates tests them for validity dates, three trust pools,
// revocation and host name. The two helpers here word those results for the debug log and the
// status text. The tests run in order because revocation needs the chains the pools found. Only
// checkCert writes to the attempt; the judging itself works on constant input and returns its
// result.
plat::LogText verdict(bool bPresent, const std::vector<Error>& aProblems) {
  if (!bPresent) return "is not available";
  if (aProblems.empty()) return "accepted certificate";
  return plat::Logf("found %v certificate problem(s): %v", aProblems.size(), aProblems);
}

// Presence is tested before the problem list, so an absent pool reads U and not A even when its
// list is empty.
char poolLetter(bool bPresent, const std::vector<Error>& aProblems) {
  if (!bPresent) return 'U';
  return aProblems.empty() ? 'A' : 'R';
}

}  // namespace

// Computes the VERIFY_CA and VERIFY_FULL verdicts whatever the sslmode is, so that the status text
// and the debug log can tell what a stricter mode would have done. The level is consulted at the
// end, to decide whether a bad verdict becomes an error.
certCheckResult checkPeerCertificates(const corvantaConnection& con, const peerFacts& facts) {
  const ConParams& p = con.m_params;
  const bool bDebug = con.hasDebugLog();
  certCheckResult out;
  if (bDebug) {
    const auto& names = tlsTables().g_mapTLSVersionIDToName;
    auto it = names.find(facts.uVersion);
    debugLog(plat::Logf("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", facts.uVersion,
                           it == names.end() ? std::string("unknown") : it->second, facts.uCipherSuite,
                           facts.sCipherName));
    for (size_t i = 0; i < facts.aPeer.size(); ++i) {
      // Its lines are the description's own; the certificate's fields in
      // them are escaped, each as a value.
      debugLog(describePeerCertificate(i + 1, facts.aPeer.size(), facts.aPeer[i].get()));
    }
  }

  std::vector<std::string> asCAFiles;
  if (!p.M_sSSLCAFile.empty()) asCAFiles.push_back(p.M_sSSLCAFile);
  auto caPool = createCertPoolFromPEMFiles(con, asCAFiles);
  // A pool that fails to build ends the check under every sslmode, before any status text is made.
  // A null pool without an error is no failure: it counts as unavailable and the other pools
  // decide.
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

  // Every certificate sent is tested, not just the server's own. One problem anywhere in the chain
  // makes both verdicts negative, even if a pool accepts the server.
  std::vector<Error> aValidity;
  for (const plat::X509Ptr& x : facts.aPeer) {
    if (Error err = checkValidity(x.get())) aValidity.push_back(err);
  }

  poolVerdict ca = getServerCertProblems(caPool.value.get(), facts.aPeer);
  poolVerdict dir = getServerCertProblems(dirPool.value.get(), facts.aPeer);
  poolVerdict sys = getServerCertProblems(sysPool.get(), facts.aPeer);
  std::vector<certChain> aChains;
  // Gathers the chains of all three pools for the revocation check. Only the chains are moved out;
  // the problem lists stay in place for the log, the status text and the error causes.
  for (poolVerdict* v : {&ca, &dir, &sys}) {
    for (auto& c : v->aChains) aChains.push_back(std::move(c));
  }

  X509* pServer = facts.aPeer.empty() ? nullptr : facts.aPeer[0].get();
  revocationOutcome revocation = checkRevocationStatus(con, pServer, aChains);

  if (bDebug) {
    debugLog(plat::Logf("getValidityProblems ") + verdict(true, aValidity));
    debugLog(plat::Logf("createCertPoolFromPEMFiles(%v) ", asCAFiles) + verdict(caPool.value != nullptr, ca.aProblems));
    debugLog(plat::Logf("createCertPoolFromPEMDirectory(%v) ", p.M_sSSLCAPath) +
             verdict(dirPool.value != nullptr, dir.aProblems));
    debugLog(plat::Logf("System verifier ") + verdict(true, sys.aProblems));
  }

  // A server that sent no certificate is trusted by no pool.
  const bool bAny = !facts.aPeer.empty();
  const bool bCATrusts = bAny && caPool.value && ca.aProblems.empty();
  const bool bDirTrusts = bAny && dirPool.value && dir.aProblems.empty();
  const bool bSysTrusts = bAny && sys.aProblems.empty();
  // One accepting pool is enough, so a private CA given in sslca works although the system pool
  // rejects it.
  const bool bAccepted = bCATrusts || bDirTrusts || bSysTrusts;
  const bool bVerifyCA = aValidity.empty() && bAccepted;
  if (bDebug) debugLog(plat::Logf("sslmode=VERIFY-CA would %v this connection", bVerifyCA ? "accept" : "reject"));

  // An empty resolved name means the host was given as an address. Both name checks then get an
  // empty name, their letters become U, and the address check decides instead.
  const bool bResolved = !facts.sResolvedHostName.empty();
  std::string sHost = bResolved ? p.M_sHostName : "";
  std::string sResolved = bResolved ? facts.sResolvedHostName : "";
  std::vector<Error> aHost = getCertHostNameProblems(con, pServer, "Hostname", sHost);
  std::vector<Error> aResolved = getCertHostNameProblems(con, pServer, "Resolved", sResolved);
  std::vector<Error> aIP = getCertHostNameProblems(con, pServer, "IP Address", hostFromAddr(facts.sRemoteAddr));
  // The certificate must name the host that was given. A host given as a
  // name was resolved, and the address it reached decides nothing: whoever
  // answers for the name at an address of their own would pass with a
  // certificate for that address. A host given as an address is the
  // address reached, so the address check is the check of the host given.
  const bool bHostNamed = bResolved ? aHost.empty() : aIP.empty();
  const bool bVerifyFull = bVerifyCA && bHostNamed && revocation.bGood;
  if (bDebug) debugLog(plat::Logf("sslmode=VERIFY_FULL would %v this connection", bVerifyFull ? "accept" : "reject"));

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
  // U here means revocation counted as good but left problems behind; it does not stop the F field
  // from being Y.
  s += ",S"; s += !revocation.bGood ? 'R' : (revocation.aProblems.empty() ? 'A' : 'U');
  out.sCertStatus = s;
  if (bDebug) debugLog(plat::Logf("thread.m_sCertStatus=%v", s));

  // Levels other than these two never fail on the verdicts; they only record them in the status
  // text.
  const int nLevel = p.m_nSSLModeLevel;
  const bool bCAFail = nLevel == SSLMODE_VERIFY_CA && !bVerifyCA;
  const bool bFullFail = nLevel == SSLMODE_VERIFY_FULL && !bVerifyFull;
  if (bCAFail || bFullFail) {
    std::vector<Error> aCauses;
    // Once one pool has accepted the chain, the refusals of the others are no cause of the failure
    // and are left out.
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
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter checkCert %v thread=%+v", con.String(), attempt));
  // The destructor logs on both ways out, after the attempt's fields were written, so the leave
  // line shows the outcome.
  struct Leave {
    corvantaConnection& con;
    ConnectThread& attempt;
    ~Leave() {
      if (con.hasTraceLog()) traceLog(plat::Logf("< leave checkCert %v thread=%+v", con.String(), attempt));
    }
  } leave{con, attempt};

  // The cast yields null for a plain TCP socket and also for an absent one, so both end in the
  // error below.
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
  // m_err is written only on failure; the status text above is stored either way, and is empty
  // when a pool could not be built.
  if (r.err) attempt.m_err = r.err;
}

}  // namespace corvantasql
