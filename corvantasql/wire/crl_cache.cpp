/*
 * Keeps certificate revocation lists by URL in one process-wide cache, dropping expired entries on
 * each read and add.
 */
#include "corvantasql/wire/crl_cache.h"

#include <mutex>

#include "corvantasql/base/process_tables.h"

namespace corvantasql {

crlCache& g_crlCache() {
  static crlCache* s_p = forever<crlCache>();
  return *s_p;
}

// Takes the exclusive lock itself, so callers must not already hold m_mutex.
void deleteExpiredEntries(crlCache& cache) {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(cache.m_mutex);
  std::erase_if(cache.m_entries, [now](const auto& kv) { return kv.second.m_timeExpire < now; });
}

// Replaces any entry for the same URL and restarts its lifetime.
void addToCache(crlCache& cache, const std::string& sURL, X509CrlRef list,
                std::chrono::steady_clock::duration lifetime) {
  deleteExpiredEntries(cache);
  std::unique_lock lock(cache.m_mutex);
  cache.m_entries[sURL] = crlCacheEntry{std::chrono::steady_clock::now() + lifetime, std::move(list)};
}

// Returns an empty reference on a miss.
X509CrlRef readCache(crlCache& cache, const std::string& sURL) {
  deleteExpiredEntries(cache);
  std::shared_lock lock(cache.m_mutex);
  auto it = cache.m_entries.find(sURL);
  return it == cache.m_entries.end() ? X509CrlRef() : it->second.m_revocationList;
}

}  // namespace corvantasql
