// HTTP exchanges with the CRL distribution points and OCSP responders that
// a server's certificate names. These addresses come from the peer being
// checked, so every exchange is bounded: a time limit on the connect, one
// on the whole exchange, and a cap on the body kept in memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

struct revocationFetchLimits {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{10000};
  size_t nMaxBodyBytes = 0;
};

// A revocation list may be large; an OCSP answer is a few kilobytes.
inline constexpr size_t kMaxCRLBytes = 32u << 20;
inline constexpr size_t kMaxOCSPResponseBytes = 1u << 20;

struct revocationFetchResult {
  int nStatusCode = 0;
  std::string sStatus;  // "404 Not Found"
  plat::Bytes abBody;
  plat::Error err;      // transport failure, time limit or body too large
};

// One GET (empty body) or POST to an http or https URL; redirects are
// followed among http and https URLs only.
revocationFetchResult fetchRevocationData(std::string_view sMethod, std::string_view sURL,
                                          const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                          plat::ByteView abBody, const revocationFetchLimits& limits);

}  // namespace corvantasql
