/*
 * Turns one request into a libcurl transfer: it checks the URL, joins the headers into lines, and
 * hands both to performCurlTransfer with a callback that sets the method and the caller's limits.
 */
#include "corvantasql/wire/revocation_fetch.h"

#include "corvantasql/wire/curl_transfer.h"
#include "platform/format.h"

namespace corvantasql {

revocationFetchResult fetchRevocationData(std::string_view sMethod, std::string_view sURL,
                                          const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                          plat::ByteView abBody, const revocationFetchLimits& limits) {
  revocationFetchResult r;
  // libcurl takes the URL as a C string, so an embedded NUL would cut it short and a different
  // address would be fetched.
  if (sURL.find('\0') != std::string_view::npos) {
    r.err = plat::Errorf("invalid URL %q", sURL);
    return r;
  }
  std::vector<std::string> asLines;
  for (const auto& [sName, sValue] : aHeaders) asLines.push_back(sName + ": " + sValue);
  auto setMethod = [&](CURL* c) {
    if (sMethod == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl keeps this pointer without copying, so abBody must outlive the transfer; the
      // explicit size lets the body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(abBody.data()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(abBody.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
  };
  curlTransferResult t = performCurlTransfer(sMethod, sURL, asLines, setMethod,
                                             {limits.connectTimeout, limits.totalTimeout, limits.nMaxBodyBytes});
  r.nStatusCode = t.nStatusCode;
  r.sStatus = std::move(t.sStatus);
  r.err = std::move(t.err);
  // A body cut short by a failure is of no use to a revocation check.
  if (!r.err) r.abBody = std::move(t.abBody);
  return r;
}

}  // namespace corvantasql
