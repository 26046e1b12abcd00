// The browser logon: a temporary session asks the gateway for its identity
// provider, the provider's discovery document gives its endpoints, the
// user's browser runs the authorization-code flow (PKCE, S256) against a
// one-shot loopback listener, and the code is exchanged for a token with
// which the session logs on through the JWT mechanism.
#include "corvantasql/session/browser_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/json_text.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/session/browser_listener.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/token_answer.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/clean_up_deadline.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/random.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

constexpr std::string_view kDiscoverySuffix = "/.well-known/openid-configuration";
constexpr std::string_view kCallbackPath = "/openid-callback";
// A token answer is the token and a few members beside it: some kilobytes.
// A larger one is refused as it arrives, before any of it is walked.
constexpr size_t kMaxTokenAnswer = size_t(1) << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string masked(std::string_view s) { return s.empty() ? std::string() : std::string("***"); }

// The secrets of one logon attempt, zeroed on every way out.
struct secretsOfFlow {
  plat::SecretText sVerifier;
  plat::SecretText sState;
  plat::SecretText sCode;
  plat::SecretText sFormData;
  plat::SecretText sTokenJSON;
  plat::SecretText sToken;
};

// Writes s escaped for a URL query, a byte at a time, through put.
template <class Put>
void escapeQuery(std::string_view s, Put&& put) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      put(c);
    } else if (c == ' ') {
      put('+');
    } else {
      put('%');
      put(kHex[u >> 4]);
      put(kHex[u & 0x0F]);
    }
  }
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeQuery(s, [&](char c) { out += c; });
  return out;
}

plat::SecretText tokenRequestForm(std::string_view sClientID, std::string_view sCode, std::string_view sRedirectURL,
                                  std::string_view sVerifier) {
  static constexpr std::string_view kParts[] = {"grant_type=authorization_code&client_id=", "&code=",
                                                "&redirect_uri=", "&code_verifier="};
  const std::string_view asValues[] = {sClientID, sCode, sRedirectURL, sVerifier};
  // Room for every value escaped at its longest, so the text never moves.
  size_t nRoom = 0;
  for (size_t i = 0; i < 4; ++i) nRoom += kParts[i].size() + 3 * asValues[i].size();
  plat::SecretText form;
  form.reserve(nRoom);
  for (size_t i = 0; i < 4; ++i) {
    form.append(kParts[i].data(), kParts[i].size());
    escapeQuery(asValues[i], [&](char c) { form.push_back(c); });
  }
  return form;
}

bool queryUnescape(std::string_view s, plat::SecretText& sOut) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  sOut.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      sOut.push_back(' ');
    } else if (s[i] != '%') {
      sOut.push_back(s[i]);
    } else {
      int nHigh = i + 2 < s.size() ? hex(s[i + 1]) : -1;
      int nLow = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (nHigh < 0 || nLow < 0) {
        sOut.clear();
        return false;
      }
      sOut.push_back(char(nHigh * 16 + nLow));
      i += 2;
    }
  }
  return true;
}

discoveryAddress discoveryURL(std::string_view sIdProURL) {
  while (!sIdProURL.empty() && sIdProURL.back() == '/') sIdProURL.remove_suffix(1);
  discoveryAddress a;
  if (sIdProURL.empty()) return a;
  a.sURL = std::string(sIdProURL);
  if (sIdProURL.size() >= kDiscoverySuffix.size() && lower(sIdProURL).ends_with(kDiscoverySuffix)) return a;
  a.sURL += kDiscoverySuffix;
  a.bAppended = true;
  return a;
}

plat::Error checkProviderURL(std::string_view sURL) {
  for (char c : sURL) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"') {
      return plat::Errorf("identity provider URL %q holds a character a URL cannot hold", sURL);
    }
  }
  std::string sLower = lower(sURL);
  if (sLower.starts_with("https://") && sLower.size() > 8) return plat::Error();
  if (sLower.starts_with("http://")) {
    std::string_view sRest = std::string_view(sLower).substr(7);
    std::string_view sAuthority = sRest.substr(0, sRest.find_first_of("/?#"));
    if (size_t nAt = sAuthority.rfind('@'); nAt != std::string_view::npos) sAuthority.remove_prefix(nAt + 1);
    std::string_view sHost = sAuthority;
    if (sHost.starts_with("[")) {
      sHost = sHost.substr(0, sHost.find(']') == std::string_view::npos ? sHost.size() : sHost.find(']') + 1);
    } else {
      sHost = sHost.substr(0, sHost.find(':'));
    }
    if (sHost == "127.0.0.1" || sHost == "localhost" || sHost == "[::1]") return plat::Error();
  }
  return plat::Errorf(
      "identity provider URL %q is refused: only https, or http to a provider on the loopback address", sURL);
}

std::string base64URLEncode(std::string_view ab) {
  std::string s = plat::base64Encode(plat::asBytes(ab));
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::string pkceChallenge(std::string_view sVerifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> abDigest{};
  unsigned int nDigest = 0;
  if (EVP_Digest(sVerifier.data(), sVerifier.size(), abDigest.data(), &nDigest, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(abDigest.data()), nDigest));
}

pkcePair makePkcePair() {
  pkcePair p;
  std::array<uint8_t, 32> ab{};
  if (plat::Error err = plat::cryptoRandomBytes(ab)) {
    p.err = err;
    return p;
  }
  p.sVerifier = base64URLEncode(std::string_view(reinterpret_cast<const char*>(ab.data()), ab.size()));
  OPENSSL_cleanse(ab.data(), ab.size());
  p.sChallenge = pkceChallenge(p.sVerifier);
  if (p.sChallenge.empty()) p.err = plat::Error::New("SHA-256 digest failed");
  return p;
}

std::string replacePlaceholder(std::string_view sCommand, std::string_view sURL) {
  constexpr std::string_view kPlaceholder = "PLACEHOLDER";
  std::string out;
  for (;;) {
    size_t n = sCommand.find(kPlaceholder);
    if (n == std::string_view::npos) break;
    out.append(sCommand.substr(0, n));
    out.append(sURL);
    sCommand.remove_prefix(n + kPlaceholder.size());
  }
  out.append(sCommand);
  return out;
}

namespace {

// The temporary session with the logon mechanism NONE: connected, its
// configuration exchanged, not logged on.
plat::Result<std::shared_ptr<corvantaConnection>> makeLogMechNoneConnection(const corvantaConnection& con) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter makeLogMechNoneConnection %v", con.String()));
  auto leave = [&](plat::Result<std::shared_ptr<corvantaConnection>> r) {
    if (con.hasTraceLog()) traceLog(plat::Logf("< leave makeLogMechNoneConnection %v", con.String()));
    return r;
  };
  plat::Result<plat::SecretText> text = con.m_params.delegatedConParamsText({{"logmech", "NONE"}});
  if (text.err) {
    return leave(
        {nullptr, con.makeDriverError(Error(), "Cannot write the connection parameters: %v", text.err.text())});
  }
  plat::Result<ConParams> params = ParseConParams(text.value.view());
  if (params.err) return leave({nullptr, params.err});
  plat::Result<std::shared_ptr<corvantaConnection>> r = newCorvantaConnection(params.value, nullptr);
  if (r.err && r.value) {
    // A failed logon's, on the way out of the host's create: one deadline.
    (void)r.value->Close(plat::cleanUpDeadline(plat::Background(), r.value->m_durAbortReplyTimeout));
    r.value.reset();
  }
  return leave(std::move(r));
}

// What one browser logon learns and makes on its way, step by step.
struct browserFlow {
  // From the gateway.
  std::string sIdProURL;
  std::string sClientID;
  std::string sGatewayScope;
  discoveryAddress disc;
  // From the provider's discovery document.
  std::string sAuthURL;
  std::string sTokenURL;
  // The provider's exchanges are bounded by the browser time-out too: a
  // provider that never answers ends the logon within the time the user
  // allowed for it.
  std::chrono::milliseconds providerLimit{0};
  // The token request and the walk of its answer share one such bound.
  plat::MonoTime tokenDeadline = plat::MonoTime::max();
  // A redirect is followed only to an address the provider check accepts;
  // the token request (it carries the code and the verifier) is never
  // sent on anywhere.
  std::function<plat::Error(std::string_view)> redirectCheck;
  std::vector<int> aOK = {200};
  // Made here.
  secretsOfFlow secrets;
  std::string sChallenge;
  std::string sRedirectURL;
};

constexpr char kMetadataFailed[] = "Failed to obtain metadata from Identity Provider for Browser Authentication";
constexpr char kNoCode[] = "Did not receive authorization code for Browser Authentication Mechanism";

// The browser brings the user's identity: credentials of the connection
// would contradict it.
Error refuseCredentials(const corvantaConnection& con) {
  if (!con.m_params.M_sUserName.empty()) {
    return con.makeDriverErrorCode(Error(), kErrorBrowserUser, "Do not specify user with the Browser Authentication Mechanism");
  }
  if (!con.m_params.M_sPassword.empty()) {
    return con.makeDriverErrorCode(Error(), kErrorBrowserPassword, "Do not specify password with the Browser Authentication Mechanism");
  }
  if (!con.m_params.M_sLogData.empty()) {
    return con.makeDriverErrorCode(Error(), kErrorBrowserLogdata, "Do not specify logdata with the Browser Authentication Mechanism");
  }
  return Error();
}

// The gateway's identity provider, asked through a temporary session.
Error askGatewayForProvider(const corvantaConnection& con, browserFlow& flow) {
  {
    plat::Result<std::shared_ptr<corvantaConnection>> temp = makeLogMechNoneConnection(con);
    if (temp.err) return temp.err;
    flow.sIdProURL = temp.value->m_gtwConfig.M_sIdentityProviderURL;
    flow.sClientID = temp.value->m_gtwConfig.M_sIdentityProviderClientID;
    flow.sGatewayScope = temp.value->m_gtwConfig.M_sOIDCScope;
    // The logon's own look-up session, closed within the host's create.
    (void)temp.value->Close(plat::cleanUpDeadline(plat::Background(), temp.value->m_durAbortReplyTimeout));
  }
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("sIdProURL=%v", flow.sIdProURL));
    debugLog(plat::Logf("sClientID=%v", flow.sClientID));
  }
  if (flow.sIdProURL.empty() || flow.sClientID.empty()) {
    return con.makeDriverErrorCode(Error(), kErrorBrowserNotSupported, "Browser Authentication Mechanism not supported by this database");
  }
  flow.disc = discoveryURL(flow.sIdProURL);
  if (flow.disc.sURL.empty()) {
    return con.makeDriverErrorCode(Error(), kErrorBrowserNoIdentityProvider,
                                   "This database has not been configured with Identity Provider information for "
                                   "the Browser Authentication Mechanism");
  }
  if (flow.disc.bAppended && con.hasDebugLog()) debugLog(plat::Logf("Modified sIdProURL=%v", flow.disc.sURL));
  return Error();
}

// The provider's endpoints from its discovery document.
Error fetchProviderEndpoints(corvantaConnection& con, browserFlow& flow) {
  if (Error e = checkProviderURL(flow.disc.sURL)) return con.makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);
  flow.providerLimit =
      std::chrono::milliseconds(std::max<int64_t>(int64_t(con.m_params.M_uBrowserTimeout) * 1000, 1000));
  flow.redirectCheck = [](std::string_view sTarget) { return checkProviderURL(sTarget); };
  httpResponse meta =
      con.doHttpRequest("GET", flow.disc.sURL, {}, {}, &flow.aOK, flow.providerLimit, &flow.redirectCheck);
  if (meta.err) {
    if (con.hasDebugLog()) debugLog(plat::Logf("discovery request failed: %v", meta.err));
    return con.makeDriverErrorCode(Error(), kErrorProviderMetadata, kMetadataFailed);
  }
  if (con.hasDebugLog()) debugLog(plat::Logf("abyJSON=%v", plat::asText(meta.abBody)));
  try {
    nlohmann::json doc = nlohmann::json::parse(plat::asText(meta.abBody));
    if (!doc.is_object()) throw std::runtime_error("not an object");
    if (doc.contains("authorization_endpoint")) flow.sAuthURL = doc["authorization_endpoint"].get<std::string>();
    if (doc.contains("token_endpoint")) flow.sTokenURL = doc["token_endpoint"].get<std::string>();
  } catch (const std::exception&) {
    return con.makeDriverError(Error(), "Failed to parse metadata JSON from Identity Provider");
  }
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("idp.M_sAuthURL=%v", flow.sAuthURL));
    debugLog(plat::Logf("idp.M_sTokenURL=%v", flow.sTokenURL));
  }
  // Both endpoints take part in the flow: a code sent to an address
  // that is not https could be read on the way.
  if (Error e = checkProviderURL(flow.sAuthURL)) return con.makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);
  if (Error e = checkProviderURL(flow.sTokenURL)) return con.makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);
  return Error();
}

// The PKCE verifier and its challenge, and the state of this logon.
Error makeFlowSecrets(const corvantaConnection& con, browserFlow& flow) {
  pkcePair pkce = makePkcePair();
  flow.secrets.sVerifier = std::move(pkce.sVerifier);
  if (pkce.err) return con.makeDriverError(pkce.err, "Failed to obtain random bytes for Code Verifier");
  flow.sChallenge = std::move(pkce.sChallenge);
  // The state ties the redirect to this request: a redirect that does not
  // carry it back was not caused by this logon.
  pkcePair state = makePkcePair();
  flow.secrets.sState = std::move(state.sVerifier);
  if (state.err) return con.makeDriverError(state.err, "Failed to obtain random bytes for Code Verifier");
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("sCodeVerifier=%v", masked(flow.secrets.sVerifier.view())));
    debugLog(plat::Logf("sCodeChallenge=%v", flow.sChallenge));
  }
  return Error();
}

plat::Result<std::unique_ptr<httpServer>> startCallbackListener(const corvantaConnection& con,
                                                                const browserFlow& flow) {
  const int64_t nBrowserTimeoutInMs = int64_t(con.m_params.M_uBrowserTimeout) * 1000;
  const int64_t nTabTimeoutInMs = int64_t(con.m_params.M_nBrowserTabTimeout) * 1000;
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("Starting HttpServer with Browser Authentication timeout %v ms and browser tab "
                            "timeout %v ms",
                            nBrowserTimeoutInMs, nTabTimeoutInMs));
  }
  return httpServer::newHttpServer(con, std::string(kCallbackPath) + "?", flow.secrets.sState.view(),
                                   nBrowserTimeoutInMs, nTabTimeoutInMs);
}

// Sends the user's browser to the provider's authorization endpoint, with
// the listener's address to come back to.
Error launchBrowser(const corvantaConnection& con, browserFlow& flow, const httpServer& server) {
  flow.sRedirectURL = "http://127.0.0.1:" + server.getLocalPort() + std::string(kCallbackPath);
  const ConParams& params = con.m_params;
  std::string sScope = !params.M_sOIDCScope.empty()     ? params.M_sOIDCScope
                       : !flow.sGatewayScope.empty()    ? flow.sGatewayScope
                                                        : std::string("openid");
  std::string sBrowser = params.M_sBrowser.empty() ? std::string("xdg-open PLACEHOLDER") : params.M_sBrowser;
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("sRedirectURL=%v", flow.sRedirectURL));
    debugLog(plat::Logf("con.m_params.M_sOIDCScope=%v conTemp.m_gtwConfig.M_sOIDCScope=%v",
                           params.M_sOIDCScope, flow.sGatewayScope));
    debugLog(plat::Logf("sOIDCScope=%v", sScope));
    debugLog(plat::Logf("(before PLACEHOLDER swap) sBrowser=%v", sBrowser));
  }
  std::string sAuthorization = flow.sAuthURL + "?response_type=code" + "&client_id=" + queryEscape(flow.sClientID) +
                               "&redirect_uri=" + queryEscape(flow.sRedirectURL) +
                               "&code_challenge=" + queryEscape(flow.sChallenge) +
                               "&code_challenge_method=S256" + "&scope=" + queryEscape(sScope) +
                               "&state=" + queryEscape(flow.secrets.sState.view());
  std::string sCommand = replacePlaceholder(sBrowser, sAuthorization);
  if (con.hasTimingLog()) timingLog(plat::Logf("Launching browser %v", sCommand));
  if (plat::Error e = execCommandLine(sCommand)) {
    return con.makeDriverErrorCode(e, kErrorBrowserCommand, "Cannot start browser command %v", sCommand);
  }
  return Error();
}

std::string paramOf(const std::map<std::string, std::string>& map, const char* pszName) {
  auto it = map.find(pszName);
  return it == map.end() ? std::string() : it->second;
}

// Waits for the browser's redirect and takes the authorization code from
// it; the listener's port is closed once the wait is over.
Error receiveAuthorizationCode(const corvantaConnection& con, browserFlow& flow,
                               std::unique_ptr<httpServer> server) {
  plat::Result<std::map<std::string, std::string>> params = server->waitForRequestParams();
  server.reset();  // the listener's port is closed from here on
  if (params.err) return params.err;
  // The redirect carries its values percent-encoded: they are decoded
  // here once, so that the token request escapes the code exactly once.
  std::string sRawCode = paramOf(params.value, "code");
  std::string sRawState = paramOf(params.value, "state");
  plat::SecretText sReturnedState;
  bool bDecoded = queryUnescape(sRawCode, flow.secrets.sCode) && queryUnescape(sRawState, sReturnedState);
  plat::secureZero(sRawCode);
  plat::secureZero(sRawState);
  std::string sProviderError = paramOf(params.value, "error");
  for (auto& [sName, sValue] : params.value) plat::secureZero(sValue);
  const secretsOfFlow& secrets = flow.secrets;
  bool bStateMatches = sReturnedState.size() == secrets.sState.size() &&
                       CRYPTO_memcmp(sReturnedState.data(), secrets.sState.data(), sReturnedState.size()) == 0;
  if (!sProviderError.empty() && secrets.sCode.empty()) {
    return con.makeDriverErrorCode(
        plat::Errorf("the identity provider answered error %q", sProviderError), kErrorBrowserNoCode, kNoCode);
  }
  if (!bDecoded) {
    return con.makeDriverErrorCode(plat::Error::New("the redirect's code or state is not properly escaped"), kErrorBrowserNoCode,
                                   kNoCode);
  }
  if (secrets.sCode.empty()) return con.makeDriverErrorCode(Error(), kErrorBrowserNoCode, kNoCode);
  if (!bStateMatches) {
    return con.makeDriverErrorCode(plat::Error::New("the redirect did not carry the state of this logon back"), kErrorBrowserNoCode,
                                   kNoCode);
  }
  return Error();
}

// The code and the verifier go to the token endpoint; its answer holds
// the token.
Error requestToken(corvantaConnection& con, browserFlow& flow) {
  secretsOfFlow& secrets = flow.secrets;
  secrets.sFormData =
      tokenRequestForm(flow.sClientID, secrets.sCode.view(), flow.sRedirectURL, secrets.sVerifier.view());
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("sClientID=%v", flow.sClientID));
    debugLog(plat::Logf("sCode=%v", masked(secrets.sCode.view())));
    debugLog(plat::Logf("sRedirectURL=%v", flow.sRedirectURL));
    debugLog(plat::Logf("sCodeVerifier=%v", masked(secrets.sVerifier.view())));
    debugLog(plat::Logf("sFormData=%v", masked(secrets.sFormData.view())));
  }
  // The request and the walk of its answer share one deadline.
  flow.tokenDeadline = plat::monoNow() + flow.providerLimit;
  httpResponse tok =
      con.doHttpRequest("POST", flow.sTokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}},
                        secrets.sFormData.view(), &flow.aOK, flow.providerLimit, &flow.redirectCheck, kMaxTokenAnswer);
  secrets.sTokenJSON.assign(reinterpret_cast<const char*>(tok.abBody.data()), tok.abBody.size());
  plat::secureZero(tok.abBody);
  if (tok.err) {
    if (con.hasDebugLog()) debugLog(plat::Logf("token request failed: %v", tok.err));
    // A bound of ours, not a fault of the exchange: it is named.
    Error cause = tok.bBodyTooLarge ? plat::Errorf("the token answer is larger than %v bytes", kMaxTokenAnswer)
                                    : Error();
    return con.makeDriverErrorCode(cause, kErrorProviderToken,
                                   "Failed to obtain token from Identity Provider for Browser Authentication");
  }
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("m_params.M_sOIDCToken=%v", con.m_params.M_sOIDCToken));
    debugLog(plat::Logf("abyJSON=%v", masked(secrets.sTokenJSON.view())));
  }
  return Error();
}

// The token out of the token endpoint's answer, written straight into the
// flow's secrets.
Error takeToken(const corvantaConnection& con, browserFlow& flow) {
  secretsOfFlow& secrets = flow.secrets;
  const tokenAnswer answer =
      readTokenAnswer(secrets.sTokenJSON.view(), con.m_params.M_sOIDCToken, secrets.sToken, flow.tokenDeadline);
  switch (answer) {
    case tokenAnswer::late:
      return con.makeDriverErrorCode(plat::Errorf("the token answer was not read within the browser time-out of %v ms",
                                                  flow.providerLimit.count()),
                                     kErrorProviderToken,
                                     "Failed to obtain token from Identity Provider for Browser Authentication");
    case tokenAnswer::malformed:
      return con.makeDriverError(Error(), "Failed to parse token JSON from Identity Provider");
    case tokenAnswer::missing:
      return con.makeDriverErrorCode(Error(), kErrorProviderTokenField, "Missing %v in response from Identity Provider %v",
                                     con.m_params.M_sOIDCToken, flow.sTokenURL);
    case tokenAnswer::found:
      break;
  }
  if (con.hasDebugLog()) debugLog(plat::Logf("sJWT=%v", masked(secrets.sToken.view())));
  return Error();
}

// The session logs on with the token through the JWT mechanism.
void adoptToken(corvantaConnection& con, const browserFlow& flow) {
  plat::secureZero(con.m_params.M_sLogData);
  con.m_params.M_sLogMech = "JWT";
  con.m_params.M_sLogData = "token=" + flow.secrets.sToken.get();
  con.m_bBrowserAuth = true;
}

Error browserLogon(corvantaConnection& con) {
  if (Error err = refuseCredentials(con)) return err;
  browserFlow flow;
  if (Error err = askGatewayForProvider(con, flow)) return err;
  if (Error err = fetchProviderEndpoints(con, flow)) return err;
  if (Error err = makeFlowSecrets(con, flow)) return err;
  plat::Result<std::unique_ptr<httpServer>> server = startCallbackListener(con, flow);
  if (server.err) return server.err;
  if (Error err = launchBrowser(con, flow, *server.value)) return err;
  if (Error err = receiveAuthorizationCode(con, flow, std::move(server.value))) return err;
  if (Error err = requestToken(con, flow)) return err;
  if (Error err = takeToken(con, flow)) return err;
  adoptToken(con, flow);
  // The token is the logon data from here on: one with a NUL would be cut
  // there by the mechanism, as one given by the host would.
  return refuseTextsCutAtNul(con.m_params);
}

}  // namespace

Error corvantaConnection::browserAuth() {
  if (hasTraceLog()) traceLog(plat::Logf("> enter browserAuth %v", String()));
  Error err = browserLogon(*this);
  if (hasTraceLog()) traceLog(plat::Logf("< leave browserAuth %v", String()));
  return err;
}

}  // namespace corvantasql
