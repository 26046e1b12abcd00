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

#include "corvantasql/base/json_text.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/session/browser_listener.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/vocab.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/random.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

constexpr std::string_view kDiscoverySuffix = "/.well-known/openid-configuration";
constexpr std::string_view kCallbackPath = "/openid-callback";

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

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

bool queryUnescape(std::string_view s, std::string& sOut) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  plat::secureZero(sOut);
  sOut.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      sOut += ' ';
    } else if (s[i] != '%') {
      sOut += s[i];
    } else {
      int nHigh = i + 2 < s.size() ? hex(s[i + 1]) : -1;
      int nLow = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (nHigh < 0 || nLow < 0) {
        plat::secureZero(sOut);
        sOut.clear();
        return false;
      }
      sOut += char(nHigh * 16 + nLow);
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
      return plat::Error::New(plat::Sprintf("identity provider URL %q holds a character a URL cannot hold", sURL));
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
  return plat::Error::New(plat::Sprintf(
      "identity provider URL %q is refused: only https, or http to a provider on the loopback address", sURL));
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

std::string naturalText(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

namespace {

// The temporary session with the logon mechanism NONE: connected, its
// configuration exchanged, not logged on.
plat::Result<std::unique_ptr<corvantaConnection>> makeLogMechNoneConnection(const corvantaConnection& con) {
  if (con.hasTraceLog()) traceLog(plat::Sprintf("> enter makeLogMechNoneConnection %v", con.String()));
  auto leave = [&](plat::Result<std::unique_ptr<corvantaConnection>> r) {
    if (con.hasTraceLog()) traceLog(plat::Sprintf("< leave makeLogMechNoneConnection %v", con.String()));
    return r;
  };
  std::map<std::string, std::string> mapParams = con.m_params.getDelegatedConParams();
  mapParams["logmech"] = "NONE";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [sKey, sValue] : mapParams) j[sKey] = sValue;
  std::string sJSON;
  try {
    sJSON = marshalJSON(j);
  } catch (const std::exception& e) {
    return leave({nullptr, con.makeDriverError(Error(), "Cannot write the connection parameters: %v", e.what())});
  }
  plat::Result<ConParams> params = ParseConParams(sJSON);
  plat::secureZero(sJSON);
  for (auto& [sKey, sValue] : mapParams) plat::secureZero(sValue);
  if (params.err) return leave({nullptr, params.err});
  plat::Result<std::unique_ptr<corvantaConnection>> r = newCorvantaConnection(params.value);
  if (r.err && r.value) {
    (void)r.value->Close();
    r.value.reset();
  }
  return leave(std::move(r));
}

}  // namespace

Error corvantaConnection::browserAuth() {
  if (hasTraceLog()) traceLog(plat::Sprintf("> enter browserAuth %v", String()));
  Error err = [this]() -> Error {
    if (!m_params.M_sUserName.empty()) {
      return makeDriverErrorCode(Error(), kErrorBrowserUser, "Do not specify user with the Browser Authentication Mechanism");
    }
    if (!m_params.M_sPassword.empty()) {
      return makeDriverErrorCode(Error(), kErrorBrowserPassword, "Do not specify password with the Browser Authentication Mechanism");
    }
    if (!m_params.M_sLogData.empty()) {
      return makeDriverErrorCode(Error(), kErrorBrowserLogdata, "Do not specify logdata with the Browser Authentication Mechanism");
    }

    std::string sIdProURL;
    std::string sClientID;
    std::string sGatewayScope;
    {
      plat::Result<std::unique_ptr<corvantaConnection>> temp = makeLogMechNoneConnection(*this);
      if (temp.err) return temp.err;
      sIdProURL = temp.value->m_gtwConfig.M_sIdentityProviderURL;
      sClientID = temp.value->m_gtwConfig.M_sIdentityProviderClientID;
      sGatewayScope = temp.value->m_gtwConfig.M_sOIDCScope;
      (void)temp.value->Close();
    }
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("sIdProURL=%v", sIdProURL));
      debugLog(plat::Sprintf("sClientID=%v", sClientID));
    }
    if (sIdProURL.empty() || sClientID.empty()) {
      return makeDriverErrorCode(Error(), kErrorBrowserNotSupported, "Browser Authentication Mechanism not supported by this database");
    }
    discoveryAddress disc = discoveryURL(sIdProURL);
    if (disc.sURL.empty()) {
      return makeDriverErrorCode(Error(), kErrorBrowserNoIdentityProvider,
                                 "This database has not been configured with Identity Provider information for the "
                                 "Browser Authentication Mechanism");
    }
    if (disc.bAppended && hasDebugLog()) debugLog(plat::Sprintf("Modified sIdProURL=%v", disc.sURL));

    const char* kMetadataFailed = "Failed to obtain metadata from Identity Provider for Browser Authentication";
    if (Error e = checkProviderURL(disc.sURL)) return makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);
    std::vector<int> aOK = {200};
    // The provider's exchanges are bounded by the browser time-out too: a
    // provider that never answers ends the logon within the time the user
    // allowed for it.
    const std::chrono::milliseconds providerLimit(std::max<int64_t>(int64_t(m_params.M_uBrowserTimeout) * 1000, 1000));
    // A redirect is followed only to an address the provider check accepts;
    // the token request (it carries the code and the verifier) is never
    // sent on anywhere.
    const std::function<plat::Error(std::string_view)> redirectCheck = [](std::string_view sTarget) {
      return checkProviderURL(sTarget);
    };
    httpResponse meta = doHttpRequest("GET", disc.sURL, {}, {}, &aOK, providerLimit, &redirectCheck);
    if (meta.err) {
      if (hasDebugLog()) debugLog(plat::Sprintf("discovery request failed: %v", meta.err));
      return makeDriverErrorCode(Error(), kErrorProviderMetadata, kMetadataFailed);
    }
    if (hasDebugLog()) debugLog(plat::Sprintf("abyJSON=%v", plat::asText(meta.abBody)));
    std::string sAuthURL;
    std::string sTokenURL;
    try {
      nlohmann::json doc = nlohmann::json::parse(plat::asText(meta.abBody));
      if (!doc.is_object()) throw std::runtime_error("not an object");
      if (doc.contains("authorization_endpoint")) sAuthURL = doc["authorization_endpoint"].get<std::string>();
      if (doc.contains("token_endpoint")) sTokenURL = doc["token_endpoint"].get<std::string>();
    } catch (const std::exception&) {
      return makeDriverError(Error(), "Failed to parse metadata JSON from Identity Provider");
    }
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("idp.M_sAuthURL=%v", sAuthURL));
      debugLog(plat::Sprintf("idp.M_sTokenURL=%v", sTokenURL));
    }
    // Both endpoints take part in the flow: a code sent to an address
    // that is not https could be read on the way.
    if (Error e = checkProviderURL(sAuthURL)) return makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);
    if (Error e = checkProviderURL(sTokenURL)) return makeDriverErrorCode(e, kErrorProviderMetadata, kMetadataFailed);

    secretsOfFlow secrets;
    pkcePair pkce = makePkcePair();
    secrets.sVerifier = std::move(pkce.sVerifier);
    if (pkce.err) return makeDriverError(pkce.err, "Failed to obtain random bytes for Code Verifier");
    // The state ties the redirect to this request: a redirect that does not
    // carry it back was not caused by this logon.
    pkcePair state = makePkcePair();
    secrets.sState = std::move(state.sVerifier);
    if (state.err) return makeDriverError(state.err, "Failed to obtain random bytes for Code Verifier");
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("sCodeVerifier=%v", masked(secrets.sVerifier.view())));
      debugLog(plat::Sprintf("sCodeChallenge=%v", pkce.sChallenge));
    }

    const int64_t nBrowserTimeoutInMs = int64_t(m_params.M_uBrowserTimeout) * 1000;
    const int64_t nTabTimeoutInMs = int64_t(m_params.M_nBrowserTabTimeout) * 1000;
    if (hasTimingLog()) {
      timingLog(plat::Sprintf("Starting HttpServer with Browser Authentication timeout %v ms and browser tab "
                              "timeout %v ms",
                              nBrowserTimeoutInMs, nTabTimeoutInMs));
    }
    plat::Result<std::unique_ptr<httpServer>> server =
        httpServer::newHttpServer(*this, std::string(kCallbackPath) + "?", secrets.sState.view(), nBrowserTimeoutInMs,
                                  nTabTimeoutInMs);
    if (server.err) return server.err;

    std::string sRedirectURL = "http://127.0.0.1:" + server.value->getLocalPort() + std::string(kCallbackPath);
    std::string sScope = !m_params.M_sOIDCScope.empty() ? m_params.M_sOIDCScope
                         : !sGatewayScope.empty()       ? sGatewayScope
                                                        : std::string("openid");
    std::string sBrowser = m_params.M_sBrowser.empty() ? std::string("xdg-open PLACEHOLDER") : m_params.M_sBrowser;
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("sRedirectURL=%v", sRedirectURL));
      debugLog(plat::Sprintf("con.m_params.M_sOIDCScope=%v conTemp.m_gtwConfig.M_sOIDCScope=%v",
                             m_params.M_sOIDCScope, sGatewayScope));
      debugLog(plat::Sprintf("sOIDCScope=%v", sScope));
      debugLog(plat::Sprintf("(before PLACEHOLDER swap) sBrowser=%v", sBrowser));
    }
    std::string sAuthorization = sAuthURL + "?response_type=code" + "&client_id=" + queryEscape(sClientID) +
                                 "&redirect_uri=" + queryEscape(sRedirectURL) +
                                 "&code_challenge=" + queryEscape(pkce.sChallenge) +
                                 "&code_challenge_method=S256" + "&scope=" + queryEscape(sScope) +
                                 "&state=" + queryEscape(secrets.sState.view());
    std::string sCommand = replacePlaceholder(sBrowser, sAuthorization);
    if (hasTimingLog()) timingLog("Launching browser " + sCommand);
    if (plat::Error e = execCommandLine(sCommand)) {
      return makeDriverErrorCode(e, kErrorBrowserCommand, "Cannot start browser command %v", sCommand);
    }

    plat::Result<std::map<std::string, std::string>> params = server.value->waitForRequestParams();
    server.value.reset();  // the listener's port is closed from here on
    if (params.err) return params.err;
    auto take = [&](const char* pszName) {
      auto it = params.value.find(pszName);
      return it == params.value.end() ? std::string() : it->second;
    };
    // The redirect carries its values percent-encoded: they are decoded
    // here once, so that the token request escapes the code exactly once.
    std::string sRawCode = take("code");
    std::string sRawState = take("state");
    std::string sReturnedState;
    std::string sCode;
    bool bDecoded = queryUnescape(sRawCode, sCode) && queryUnescape(sRawState, sReturnedState);
    secrets.sCode = std::move(sCode);
    plat::secureZero(sRawCode);
    plat::secureZero(sRawState);
    std::string sProviderError = take("error");
    for (auto& [sName, sValue] : params.value) plat::secureZero(sValue);
    bool bStateMatches = sReturnedState.size() == secrets.sState.size() &&
                         CRYPTO_memcmp(sReturnedState.data(), secrets.sState.data(), sReturnedState.size()) == 0;
    plat::secureZero(sReturnedState);
    const char* kNoCode = "Did not receive authorization code for Browser Authentication Mechanism";
    if (!sProviderError.empty() && secrets.sCode.empty()) {
      return makeDriverErrorCode(
          plat::Error::New(plat::Sprintf("the identity provider answered error %q", sProviderError)), kErrorBrowserNoCode, kNoCode);
    }
    if (!bDecoded) {
      return makeDriverErrorCode(plat::Error::New("the redirect's code or state is not properly escaped"), kErrorBrowserNoCode,
                                 kNoCode);
    }
    if (secrets.sCode.empty()) return makeDriverErrorCode(Error(), kErrorBrowserNoCode, kNoCode);
    if (!bStateMatches) {
      return makeDriverErrorCode(plat::Error::New("the redirect did not carry the state of this logon back"), kErrorBrowserNoCode,
                                 kNoCode);
    }

    secrets.sFormData = "grant_type=authorization_code&client_id=" + queryEscape(sClientID) +
                        "&code=" + queryEscape(secrets.sCode.view()) + "&redirect_uri=" + queryEscape(sRedirectURL) +
                        "&code_verifier=" + queryEscape(secrets.sVerifier.view());
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("sClientID=%v", sClientID));
      debugLog(plat::Sprintf("sCode=%v", masked(secrets.sCode.view())));
      debugLog(plat::Sprintf("sRedirectURL=%v", sRedirectURL));
      debugLog(plat::Sprintf("sCodeVerifier=%v", masked(secrets.sVerifier.view())));
      debugLog(plat::Sprintf("sFormData=%v", masked(secrets.sFormData.view())));
    }
    httpResponse tok = doHttpRequest("POST", sTokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     secrets.sFormData.view(), &aOK, providerLimit, &redirectCheck);
    secrets.sTokenJSON.assign(reinterpret_cast<const char*>(tok.abBody.data()), tok.abBody.size());
    plat::secureZero(tok.abBody);
    if (tok.err) {
      if (hasDebugLog()) debugLog(plat::Sprintf("token request failed: %v", tok.err));
      return makeDriverErrorCode(Error(), kErrorProviderToken, "Failed to obtain token from Identity Provider for Browser "
                                               "Authentication");
    }
    if (hasDebugLog()) {
      debugLog(plat::Sprintf("m_params.M_sOIDCToken=%v", m_params.M_sOIDCToken));
      debugLog(plat::Sprintf("abyJSON=%v", masked(secrets.sTokenJSON.view())));
    }
    try {
      nlohmann::json doc = nlohmann::json::parse(secrets.sTokenJSON.view());
      if (!doc.is_object()) throw std::runtime_error("not an object");
      auto it = doc.find(m_params.M_sOIDCToken);
      if (it == doc.end() || it->is_null()) {
        return makeDriverErrorCode(Error(), kErrorProviderTokenField, "Missing %v in response from Identity Provider %v",
                                   m_params.M_sOIDCToken, sTokenURL);
      }
      secrets.sToken = naturalText(*it);
      if (it->is_string()) plat::secureZero(it->get_ref<std::string&>());
    } catch (const std::exception&) {
      return makeDriverError(Error(), "Failed to parse token JSON from Identity Provider");
    }
    if (hasDebugLog()) debugLog(plat::Sprintf("sJWT=%v", masked(secrets.sToken.view())));

    plat::secureZero(m_params.M_sLogData);
    m_params.M_sLogMech = "JWT";
    m_params.M_sLogData = "token=" + secrets.sToken.get();
    m_bBrowserAuth = true;
    return Error();
  }();
  if (hasTraceLog()) traceLog(plat::Sprintf("< leave browserAuth %v", String()));
  return err;
}

}  // namespace corvantasql
