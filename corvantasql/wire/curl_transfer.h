// One libcurl exchange with the settings every HTTP client of the driver
// shares: no proxy, redirects among http and https only, server
// certificates verified, and bounds on time and on the body kept in memory.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

struct curlTransferLimits {
  std::chrono::milliseconds connectTimeout;
  std::chrono::milliseconds totalTimeout;
  size_t nMaxBodyBytes = 0;
};

struct curlTransferResult {
  int nStatusCode = 0;
  std::string sStatus;  // "404 Not Found"
  plat::Bytes abBody;   // what arrived, also when the exchange failed part way
  plat::Error err;      // set-up or transport failure, time limit or body too large
  bool bBodyTooLarge = false;  // the body outgrew nMaxBodyBytes (err says so too)
};

// Whether a redirect to the given absolute URL may be followed: an error
// refuses it and says why.
using redirectCheck = std::function<plat::Error(std::string_view sTarget)>;

// Runs one exchange. asHeaderLines are complete header lines; setMethod sets
// the method and body options on the handle. sMethod and sURL name the
// exchange in error texts. With pCheck, a redirect is followed only when
// the check accepts its target, and never for a method other than GET or
// HEAD (a body is not sent anywhere but where the caller meant): the
// exchange fails instead.
curlTransferResult performCurlTransfer(std::string_view sMethod, std::string_view sURL,
                                       const std::vector<std::string>& asHeaderLines,
                                       const std::function<void(CURL*)>& setMethod,
                                       const curlTransferLimits& limits, const redirectCheck* pCheck = nullptr);

}  // namespace corvantasql
