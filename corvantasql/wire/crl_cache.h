// The process-wide cache of certificate revocation lists, keyed by the
// address they were downloaded from. Reads take the lock shared, inserts
// and purges exclusive; a list handed out keeps living after its entry is
// purged, since entries share ownership of the parsed list.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <openssl/x509.h>

namespace corvantasql {

struct X509CrlDeleter {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};

// An owning reference to a parsed revocation list.
using X509CrlRef = std::shared_ptr<X509_CRL>;

inline X509CrlRef adoptX509Crl(X509_CRL* p) { return X509CrlRef(p, X509CrlDeleter()); }

struct crlCacheEntry {
  std::chrono::steady_clock::time_point m_timeExpire;
  X509CrlRef m_revocationList;
};

struct crlCache {
  std::shared_mutex m_mutex;
  std::map<std::string, crlCacheEntry> m_entries;
};

// The one cache of the process (built at start-up).
crlCache& g_crlCache();

// How long a downloaded list is used before it is fetched again.
inline constexpr std::chrono::seconds kCRLCacheLifetime{60};

// Removes every entry whose time has passed (exclusive lock).
void deleteExpiredEntries(crlCache& cache);
// Purges, then stores the list under the URL until now + lifetime,
// replacing an entry for the same URL.
void addToCache(crlCache& cache, const std::string& sURL, X509CrlRef list, std::chrono::steady_clock::duration lifetime);
// Purges, then looks the URL up (shared lock); null when absent.
X509CrlRef readCache(crlCache& cache, const std::string& sURL);

}  // namespace corvantasql
