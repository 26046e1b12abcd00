// The driver's own HTTP client, used by browser authentication: libcurl
// with no proxy, redirects followed and server certificates verified
// against the system's roots and the URL's host.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// With these deleters the handle and the header list are freed on each early return of
// doHttpRequest.
struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// A response body larger than this is refused rather than held in memory.
constexpr size_t kMaxResponseBody = 16u << 20;
// Bounds of our own: the peer is an identity provider on the network.
constexpr long kConnectTimeoutMs = 30000;
// Covers the whole transfer, connecting and redirects included, so it also ends a response that
// trickles in without stopping.
constexpr long kTotalTimeoutMs = 120000;

// Requests may start on several threads at once; call_once lets one of them initialise libcurl
// while the others wait.
void curlGlobalInit() {
  static std::once_flag s_once;
  std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "content-TYPE" -> "Content-Type".
std::string canonicalHeaderName(std::string_view s) {
  std::string out(s);
  bool bUpper = true;
  for (char& c : out) {
    // The cast matters: toupper and tolower are undefined for a negative char.
    c = bUpper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    bUpper = c == '-';
  }
  return out;
}

// What writeBody collects. The flag tells a refused body from other write failures, which libcurl
// reports with the same code.
struct BodySink {
  plat::Bytes ab;
  bool bTooLarge = false;
};

size_t writeBody(char* p, size_t nSize, size_t nCount, void* pUser) {
  auto* sink = static_cast<BodySink*>(pUser);
  size_t n = nSize * nCount;
  // Tested before the bytes are added, so the buffer never exceeds the limit; a body of exactly
  // 16777216 bytes is still accepted. Returning fewer bytes than were offered makes libcurl abort
  // the transfer.
  if (sink->ab.size() + n > kMaxResponseBody) {
    sink->bTooLarge = true;
    return 0;
  }
  sink->ab.insert(sink->ab.end(), p, p + n);
  return n;
}

// Keeps the reason phrase of the last status line (redirects come first).
size_t readHeader(char* p, size_t nSize, size_t nCount, void* pUser) {
  auto* psReason = static_cast<std::string*>(pUser);
  std::string_view s(p, nSize * nCount);
  if (s.starts_with("HTTP/")) {
    // In "HTTP/1.1 404 Not Found" the spaces are found at 8 and 12, leaving "Not Found". A line
    // without a second space gives an empty reason, which replaces the one from an earlier
    // response.
    size_t n1 = s.find(' ');
    size_t n2 = n1 == std::string_view::npos ? n1 : s.find(' ', n1 + 1);
    std::string_view sReason = n2 == std::string_view::npos ? std::string_view() : s.substr(n2 + 1);
    while (!sReason.empty() && (sReason.back() == '\r' || sReason.back() == '\n')) sReason.remove_suffix(1);
    *psReason = sReason;
  }
  // Anything but the full count would make libcurl abort the transfer.
  return nSize * nCount;
}

}  // namespace

// Failures are returned in resp.err, not thrown. An HTTP status such as 404 is an error only when
// the caller passes a list of accepted codes that lacks it.
httpResponse corvantaConnection::doHttpRequest(std::string_view sMethod, std::string_view sURL,
                                               const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                               std::string_view sBody, const std::vector<int>* pAcceptedCodes) {
  if (hasTraceLog()) {
    traceLog(plat::Sprintf("> enter doHttpRequest %v sMethod=%v sURL=%v", String(), sMethod, sURL));
  }
  httpResponse resp;
  // Moves resp out, so it must be the last use of resp: set the error first, then return leave().
  auto leave = [&]() {
    if (hasTraceLog()) {
      traceLog(plat::Sprintf("< leave doHttpRequest %v sMethod=%v sURL=%v", String(), sMethod, sURL));
    }
    return std::move(resp);
  };
  curlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    resp.err = Error::New("cannot create an HTTP request: libcurl initialisation failed");
    return leave();
  }
  // libcurl takes null-terminated strings, which a string_view need not be. The body copy must
  // also live until the transfer ends, because CURLOPT_POSTFIELDS keeps only the pointer.
  std::string sURLText(sURL), sMethodText(sMethod), sBodyText(sBody);
  // A null character would cut the URL short in c_str(), and a space or line break in the method
  // would change the request line.
  if (sURLText.find('\0') != std::string::npos || sMethodText.empty() ||
      std::any_of(sMethodText.begin(), sMethodText.end(), [](char c) { return c <= ' ' || c >= 0x7F; })) {
    resp.err = Error::New(plat::Sprintf("cannot create an HTTP request: invalid method %q or URL %q", sMethod, sURL));
    return leave();
  }

  // Header lines: Accept first, then the caller's pairs in order.
  std::vector<std::pair<std::string, std::string>> aAll = {{"Accept", "*/*"}};
  for (const auto& [sName, sValue] : aHeaders) aAll.emplace_back(canonicalHeaderName(sName), sValue);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [sName, sValue] : aAll) {
    // A line break in a value would begin another header line, and a colon in a name would move
    // the point where the value starts.
    bool bBad = sName.empty() ||
                std::any_of(sName.begin(), sName.end(), [](char c) { return c <= ' ' || c == ':' || c >= 0x7F; }) ||
                sValue.find_first_of("\r\n") != std::string::npos || sValue.find('\0') != std::string::npos;
    if (bBad) {
      resp.err = Error::New(plat::Sprintf("cannot create an HTTP request: invalid header %q", sName));
      return leave();
    }
    // libcurl reads "Name:" as an order to drop that header; "Name;" is its way to send one with
    // no value.
    std::string sLine = sValue.empty() ? sName + ";" : sName + ": " + sValue;
    curl_slist* p = curl_slist_append(headers.get(), sLine.c_str());
    if (!p) {
      resp.err = Error::New("cannot create an HTTP request: out of memory");
      return leave();
    }
    (void)headers.release();
    // The append returns the head of the list, which after the first line is the pointer already
    // owned. Without the release, reset would free the list it is about to keep.
    headers.reset(p);
  }
  // Without a body of its own curl would add "Expect" and a form content
  // type for POST: send exactly what was asked.
  curl_slist* p = curl_slist_append(headers.get(), "Expect:");
  if (p) {
    (void)headers.release();
    headers.reset(p);
  }

  // libcurl holds the addresses of these three during the transfer, so they must outlive
  // curl_easy_perform.
  BodySink sink;
  std::string sReason;
  char acError[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, sURLText.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, sMethodText.c_str());
  // Changing the method name alone would leave libcurl waiting for a body that a HEAD response
  // does not carry.
  if (sMethodText == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // POST, PUT and PATCH go out with a body even when it is empty, so that a length of 0 is sent.
  // The explicit size lets the body contain null characters.
  if (!sBodyText.empty() || sMethodText == "POST" || sMethodText == "PUT" || sMethodText == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sBodyText.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(sBodyText.size()));
    // CURLOPT_POSTFIELDS turns the request into a POST: put the method back.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, sMethodText.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Redirects are held to the same two schemes, so one that points to ftp, for instance, ends the
  // transfer with an error.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sReason);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, acError);

  CURLcode rc = curl_easy_perform(c);
  long nCode = 0;
  // The code stays 0 when no response arrived, and sStatus is then left unset.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &nCode);
  resp.nStatusCode = int(nCode);
  if (nCode != 0) resp.sStatus = sReason.empty() ? std::to_string(nCode) : std::to_string(nCode) + " " + sReason;
  // Moved before the result is checked, so a failed transfer still returns the part of the body
  // that came in.
  resp.abBody = std::move(sink.ab);
  if (rc != CURLE_OK) {
    std::string sText = acError[0] ? acError : curl_easy_strerror(rc);
    // libcurl would describe this only as a failed write, so the real cause replaces its text.
    if (sink.bTooLarge) sText = plat::Sprintf("response body exceeds %v bytes", kMaxResponseBody);
    resp.err = Error::New(plat::Sprintf("%v %q: %v", sMethod, sURL, sText));
    return leave();
  }
  // A null list accepts any code, an empty one none. The status and body stay in resp along with
  // the error.
  if (pAcceptedCodes &&
      std::find(pAcceptedCodes->begin(), pAcceptedCodes->end(), resp.nStatusCode) == pAcceptedCodes->end()) {
    resp.err = makeDriverErrorCode(Error(), 558, "Received error response code %v from URL %v", resp.nStatusCode, sURL);
  }
  return leave();
}

}  // namespace corvantasql
