#include "qxgss/gssp_protect_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// "1", "yes" or "true" turn a setting on; anything else, or no value,
// leaves the safe default.
bool protectSettingOn(const char* pszName) {
  const char* p = std::getenv(pszName);
  if (p == nullptr) return false;
  return std::strcmp(p, "1") == 0 || strcasecmp(p, "yes") == 0 || strcasecmp(p, "true") == 0;
}

}  // namespace

bool gssp_legacy_dh_groups_allowed() { return protectSettingOn("QXGSS_ALLOW_LEGACY_DH_GROUPS"); }

bool gssp_shared_nonce_modes_allowed() { return protectSettingOn("QXGSS_ALLOW_SHARED_NONCE_MODES"); }

std::uint32_t gssp_min_peer_dh_bits(std::uint32_t nConfiguredBits, bool fFourQops) {
  if (!fFourQops && gssp_legacy_dh_groups_allowed()) return nConfiguredBits;
  return std::max(nConfiguredBits, GSSP_MIN_DH_PRIME_BITS);
}
