/*
 * Runs one blocking HTTP exchange on a fresh libcurl handle and turns its outcome into a
 * curlTransferResult. During curl_easy_perform libcurl calls writeBody and readHeader, which fill
 * the sink and the reason phrase that are read once it returns. Without a redirect check libcurl
 * follows redirects itself; with one, a loop performs each hop on the same handle and resets what
 * the previous hop left behind. A transfer that fails still yields the status and body that
 * arrived, with err set beside them.
 */
#include "corvantasql/wire/curl_transfer.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/format.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// A body can be a secret (a token answer): a buffer it outgrows, a redirect's
// body and the sink's own copy are zeroed before their memory goes back.
struct BodySink {
  plat::SecretBytes ab;
  size_t nMax = 0;
  // Tells a body over the limit from other write failures, since libcurl reports both with the
  // same code.
  bool bTooLarge = false;
};

// The size is checked before the append, so ab never outgrows nMax: with nMax 10 and 8 bytes held,
// a piece of 2 fits, while a piece of 3 is refused whole.
size_t writeBody(char* p, size_t nSize, size_t nCount, void* pUser) {
  auto* sink = static_cast<BodySink*>(pUser);
  size_t n = nSize * nCount;
  if (sink->ab.size() + n > sink->nMax) {
    sink->bTooLarge = true;
    return 0;  // ends the transfer
  }
  sink->ab.append(reinterpret_cast<const uint8_t*>(p), n);
  return n;
}

// Keeps the reason phrase of the last status line (redirects come first).
size_t readHeader(char* p, size_t nSize, size_t nCount, void* pUser) {
  auto* psReason = static_cast<std::string*>(pUser);
  std::string_view s(p, nSize * nCount);
  if (s.starts_with("HTTP/")) {
    // In "HTTP/1.1 404 Not Found" the second space ends the code, leaving "Not Found"; a line
    // without a second space gives an empty reason.
    size_t n1 = s.find(' ');
    size_t n2 = n1 == std::string_view::npos ? n1 : s.find(' ', n1 + 1);
    std::string_view sReason = n2 == std::string_view::npos ? std::string_view() : s.substr(n2 + 1);
    while (!sReason.empty() && (sReason.back() == '\r' || sReason.back() == '\n')) sReason.remove_suffix(1);
    *psReason = sReason;
  }
  return nSize * nCount;
}

}  // namespace

curlTransferResult performCurlTransfer(std::string_view sMethod, std::string_view sURL,
                                       const std::vector<std::string>& asHeaderLines,
                                       const std::function<void(CURL*)>& setMethod,
                                       const curlTransferLimits& limits, const redirectCheck* pCheck) {
  static std::once_flag s_once;
  std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  curlTransferResult r;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    r.err = plat::Error::New("cannot create an HTTP request: libcurl initialisation failed");
    return r;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Append returns the head of the list, usually the pointer already held, so ownership is
  // released before reset; otherwise reset would free the live list. On failure the old list stays
  // owned.
  auto addHeader = [&headers](const std::string& sLine) {
    curl_slist* p = curl_slist_append(headers.get(), sLine.c_str());
    if (!p) return false;
    (void)headers.release();
    headers.reset(p);
    return true;
  };
  for (const std::string& sLine : asHeaderLines) {
    if (!addHeader(sLine)) {
      r.err = plat::Error::New("cannot create an HTTP request: out of memory");
      return r;
    }
  }
  // Without a body of its own curl would add "Expect" to a POST: send
  // exactly what was asked.
  addHeader("Expect:");

  BodySink sink;
  sink.nMax = limits.nMaxBodyBytes;
  std::string sURLText(sURL), sReason;
  char acError[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, sURLText.c_str());
  // Runs before the options below, so those win over anything the callback sets for the same
  // option.
  setMethod(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The asterisk matches every host, so proxy settings from the environment have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // With a check the redirects are followed here, one by one, so that each
  // target is judged before anything is sent to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, pCheck == nullptr ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.totalTimeout.count()));
  // Refuses a body whose announced length is over the limit; writeBody catches one that comes
  // without a length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.nMaxBodyBytes));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sReason);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, acError);

  // One deadline covers all hops: with a limit of 10 s and 4 s spent on the first, the next gets
  // about 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + limits.totalTimeout;
  CURLcode rc = curl_easy_perform(c);
  long nCode = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &nCode);
  for (int nHops = 0; pCheck != nullptr && rc == CURLE_OK && nCode >= 300 && nCode < 400; ++nHops) {
    char* pszTarget = nullptr;
    // A 3xx answer without a target, such as 304, leaves the loop and is returned as an ordinary
    // response.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &pszTarget) != CURLE_OK || pszTarget == nullptr) break;
    // Copied because the pointer belongs to the handle and does not outlast the next transfer.
    std::string sTarget(pszTarget);
    std::string sRefused;
    if (sMethod != "GET" && sMethod != "HEAD") {
      sRefused = "a request with a body is not sent anywhere else";
    } else if (nHops >= 10) {
      // Hops 0 to 9 are followed; the eleventh redirect is refused without asking the check.
      sRefused = "too many redirects";
    } else if (plat::Error e = (*pCheck)(sTarget)) {
      sRefused = e.text();
    }
    if (!sRefused.empty()) {
      r.nStatusCode = int(nCode);
      r.err = plat::Errorf("%v %q: redirect to %q refused: %v", sMethod, sURL, sTarget, sRefused);
      return r;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must return here: libcurl takes a timeout of 0 as no limit, and less than a millisecond left
    // is cut to 0.
    if (remaining.count() <= 0) {
      r.err = plat::Errorf("%v %q: time limit reached while following redirects", sMethod, sURL);
      return r;
    }
    curl_easy_setopt(c, CURLOPT_URL, sTarget.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(remaining.count()));
    sURLText = std::move(sTarget);
    // The redirect's own body went into the sink too; left there, it would precede the final body
    // and count towards its limit.
    sink.ab.clear();
    sReason.clear();
    acError[0] = 0;
    rc = curl_easy_perform(c);
    nCode = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &nCode);
  }
  r.nStatusCode = int(nCode);
  // Code 0 means no response came, and sStatus stays empty. Without a reason phrase, as in HTTP/2,
  // it is the bare code, such as "200".
  if (nCode != 0) r.sStatus = sReason.empty() ? std::to_string(nCode) : std::to_string(nCode) + " " + sReason;
  r.abBody.assign(sink.ab.data(), sink.ab.data() + sink.ab.size());
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but can be empty, in which case the general text for
    // the code is used.
    std::string sText = acError[0] ? acError : curl_easy_strerror(rc);
    if (sink.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      r.bBodyTooLarge = true;
      sText = plat::Sprintf("response body exceeds %v bytes", limits.nMaxBodyBytes);
    }
    // Names the URL the caller asked for, even when a later hop failed.
    r.err = plat::Errorf("%v %q: %v", sMethod, sURL, sText);
  }
  return r;
}

}  // namespace corvantasql
