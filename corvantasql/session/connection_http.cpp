// The driver's own HTTP client, used by browser authentication: libcurl
// with no proxy, redirects followed (only those the caller's check accepts,
// when it gives one) and server certificates verified against the system's
// roots and the URL's host.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/wire/curl_transfer.h"
#include "platform/format.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

// A response body larger than this is refused rather than held in memory.
constexpr size_t kMaxResponseBody = 16u << 20;
// Bounds of our own: the peer is an identity provider on the network.
constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kTotalTimeout{120000};

// "content-TYPE" -> "Content-Type".
std::string canonicalHeaderName(std::string_view s) {
  std::string out(s);
  bool bUpper = true;
  for (char& c : out) {
    c = bUpper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    bUpper = c == '-';
  }
  return out;
}

}  // namespace

httpResponse corvantaConnection::doHttpRequest(std::string_view sMethod, std::string_view sURL,
                                               const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                               std::string_view sBody, const std::vector<int>* pAcceptedCodes,
                                               std::chrono::milliseconds totalLimit,
                                               const std::function<plat::Error(std::string_view)>* pRedirectCheck,
                                               size_t nMaxBody) {
  if (hasTraceLog()) {
    traceLog(plat::Logf("> enter doHttpRequest %v sMethod=%v sURL=%v", String(), sMethod, sURL));
  }
  httpResponse resp;
  auto leave = [&]() {
    if (hasTraceLog()) {
      traceLog(plat::Logf("< leave doHttpRequest %v sMethod=%v sURL=%v", String(), sMethod, sURL));
    }
    return std::move(resp);
  };
  std::string sMethodText(sMethod);
  if (sURL.find('\0') != std::string_view::npos || sMethodText.empty() ||
      std::any_of(sMethodText.begin(), sMethodText.end(), [](char c) { return c <= ' ' || c >= 0x7F; })) {
    resp.err = plat::Errorf("cannot create an HTTP request: invalid method %q or URL %q", sMethod, sURL);
    return leave();
  }

  // Header lines: Accept first, then the caller's pairs in order.
  std::vector<std::pair<std::string, std::string>> aAll = {{"Accept", "*/*"}};
  for (const auto& [sName, sValue] : aHeaders) aAll.emplace_back(canonicalHeaderName(sName), sValue);
  std::vector<std::string> asLines;
  for (const auto& [sName, sValue] : aAll) {
    bool bBad = sName.empty() ||
                std::any_of(sName.begin(), sName.end(), [](char c) { return c <= ' ' || c == ':' || c >= 0x7F; }) ||
                sValue.find_first_of("\r\n") != std::string::npos || sValue.find('\0') != std::string::npos;
    if (bBad) {
      resp.err = plat::Errorf("cannot create an HTTP request: invalid header %q", sName);
      return leave();
    }
    // "Name;" is how curl is told to send a header with an empty value.
    asLines.push_back(sValue.empty() ? sName + ";" : sName + ": " + sValue);
  }

  // The body can carry secrets (a token request's code and verifier).
  const plat::SecretText sBodyText(sBody.data(), sBody.size());
  auto setMethod = [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, sMethodText.c_str());
    if (sMethodText == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!sBodyText.empty() || sMethodText == "POST" || sMethodText == "PUT" || sMethodText == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, sBodyText.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(sBodyText.size()));
      // CURLOPT_POSTFIELDS turns the request into a POST: put the method back.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, sMethodText.c_str());
    }
  };
  // A caller's own bound only ever shortens the exchange.
  std::chrono::milliseconds total = kTotalTimeout;
  if (totalLimit.count() > 0) total = std::min(total, totalLimit);
  // A caller's own bound on the body likewise.
  const size_t nBodyBound = nMaxBody > 0 ? std::min(nMaxBody, kMaxResponseBody) : kMaxResponseBody;
  curlTransferResult t = performCurlTransfer(sMethod, sURL, asLines, setMethod,
                                             {std::min(kConnectTimeout, total), total, nBodyBound},
                                             pRedirectCheck);
  resp.bBodyTooLarge = t.bBodyTooLarge;
  resp.nStatusCode = t.nStatusCode;
  resp.sStatus = std::move(t.sStatus);
  resp.abBody = std::move(t.abBody);
  if (t.err) {
    resp.err = std::move(t.err);
    return leave();
  }
  if (pAcceptedCodes &&
      std::find(pAcceptedCodes->begin(), pAcceptedCodes->end(), resp.nStatusCode) == pAcceptedCodes->end()) {
    resp.err = makeDriverErrorCode(Error(), kErrorHTTPStatus, "Received error response code %v from URL %v", resp.nStatusCode, sURL);
  }
  return leave();
}

}  // namespace corvantasql
