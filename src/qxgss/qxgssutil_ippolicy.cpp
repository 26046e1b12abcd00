// The IP logon policy. The filter cache keeps its own copies of user names
// (never pointers into the policy image) and is rebuilt whenever the
// policy file is re-read, so it always describes the working copy that the
// decision reads; one mutex serialises loading, reloading and deciding.
#include "qxgss/qxgssutil_ippolicy.h"
#include "qxgss/gssp_helpers.h"
#include "qxgss/qxgssinit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using gssp_help::result;

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct AddrEntry {
  int iAddrFamily = 0;  // 0: never matches
  unsigned char Addr[16]{};
  unsigned char Mask[16]{};
  // A deny entry that could not be read stands for every client: what it
  // was meant to keep out is not known, so nothing gets through it.
  bool fEveryClient = false;
};

struct Filter {
  int iFilterId = 0;
  bool fPermissive = false;
  // One per appliesto with a tagref; none when no user has that tag, which
  // makes the filter apply to every user.
  std::vector<std::optional<std::string>> aUserNames;
  bool fLoaded = false;
  std::vector<AddrEntry> aAllow, aDeny;
};

struct PolicyState {
  std::mutex m;
  qcfg_handle_t hIPFilter = nullptr;
  std::vector<Filter> aFilters;
  bool fStale = false;  // the handle re-read its file: the cache must follow
};

PolicyState& state() {
  static PolicyState s;
  return s;
}

const void* onPolicyUpdate(qcfg_phase_t phase, void* pClosure) {
  if (phase == QCFG_UPDATE_UPDATE) static_cast<PolicyState*>(pClosure)->fStale = true;
  return nullptr;
}

std::optional<std::string> attribute(qcfg_handle_t h, int id, const char* pszName) {
  char* psz = nullptr;
  if (QcfgGetAttribute_r(h, id, pszName, &psz) != 0 || psz == nullptr) return std::nullopt;
  return std::string(psz);
}

struct Children {
  std::vector<ElementList_t> a;
  bool fOk = false;
};

Children children(qcfg_handle_t h, int id) {
  Children c;
  int n = 0;
  ElementList_t* p = nullptr;
  if (QcfgEnumElements_r(h, id, &n, &p) != 0) return c;
  c.a.assign(p, p + n);
  std::free(p);
  c.fOk = true;
  return c;
}

std::optional<std::string> userNameFromTag(qcfg_handle_t h, const std::vector<ElementList_t>& aUsers,
                                           std::string_view tag) {
  for (const ElementList_t& u : aUsers) {
    std::optional<std::string> userTag = attribute(h, u.ElementId, "tag");
    if (userTag && equalNoCase(*userTag, tag)) return attribute(h, u.ElementId, "name");
  }
  return std::nullopt;
}

void preloadFilterCache(PolicyState& s) {
  s.aFilters.clear();
  s.fStale = false;
  qcfg_handle_t h = s.hIPFilter;
  int iSystem = -1, iUsers = -1, iFilters = -1;
  if (QcfgGetChildElement_r(h, 0, "system", &iSystem) != 0 || iSystem < 0) return;
  if (QcfgGetChildElement_r(h, iSystem, "users", &iUsers) != 0 || iUsers < 0) return;
  if (QcfgGetChildElement_r(h, iSystem, "ipfilters", &iFilters) != 0 || iFilters < 0) return;
  Children users = children(h, iUsers), filters = children(h, iFilters);
  if (!users.fOk || !filters.fOk) return;
  for (const ElementList_t& f : filters.a) {
    Children kids = children(h, f.ElementId);
    if (!kids.fOk) continue;
    Filter filter;
    filter.iFilterId = f.ElementId;
    std::optional<std::string> type = attribute(h, f.ElementId, "type");
    filter.fPermissive = type && equalNoCase(*type, "permissive");
    for (const ElementList_t& k : kids.a) {
      if (!equalNoCase(k.pszElementName, "appliesto")) continue;
      std::optional<std::string> tagref = attribute(h, k.ElementId, "tagref");
      if (tagref) filter.aUserNames.push_back(userNameFromTag(h, users.a, *tagref));
    }
    s.aFilters.push_back(std::move(filter));
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A prefix length is written as C writes numbers: hexadecimal after "0x",
// octal after a leading 0 ("010" is eight, "00" zero), decimal otherwise.
// Text that is none of these ("08", "0x", a sign, a blank) is no length.
// Lengths beyond the address's bits mean all of them, so the value stops
// growing there.
bool parseLength(const std::string& text, long* pn) {
  std::string_view digits = text;
  int nBase = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    nBase = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    nBase = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  long n = 0;
  for (char c : digits) {
    int d = digitValue(c);
    if (d < 0 || d >= nBase) return false;
    n = std::min<long>(n * nBase + d, 1000);
  }
  *pn = n;
  return true;
}

void setIPv4PrefixMask(unsigned char* pMask, long nBits) {
  std::uint32_t u = nBits <= 0 ? 0 : (nBits >= 32 ? 0xffffffffu : ~((1u << (32 - nBits)) - 1));
  pMask[0] = static_cast<unsigned char>(u >> 24);
  pMask[1] = static_cast<unsigned char>(u >> 16);
  pMask[2] = static_cast<unsigned char>(u >> 8);
  pMask[3] = static_cast<unsigned char>(u);
}

constexpr const char* kBadLength = "the prefix length is not decimal, hexadecimal after 0x or octal after 0";

// One allow or deny entry from its "ip" attribute; any text that does not
// convert leaves the entry zero, which never matches, and *ppszWhy says why.
AddrEntry updateFilterData(qcfg_handle_t h, int id, std::string* pIp, const char** ppszWhy) {
  AddrEntry e;
  std::optional<std::string> ip = attribute(h, id, "ip");
  *ppszWhy = "no ip attribute";
  if (!ip) return e;
  *pIp = *ip;
  *ppszWhy = "the address is neither dotted IPv4 nor IPv6";
  std::string addr = *ip, mask;
  bool fMask = false;
  if (std::size_t slash = addr.find('/'); slash != std::string::npos) {
    mask = addr.substr(slash + 1);
    addr.resize(slash);
    fMask = true;
  }
  AddrEntry out;
  if (addr.find('.') != std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), out.Addr) != 1) return e;
    if (!fMask) {
      std::memset(out.Mask, 0xff, 4);
    } else if (mask.find('.') != std::string::npos) {
      *ppszWhy = "the dotted mask is not an IPv4 address";
      if (inet_pton(AF_INET, mask.c_str(), out.Mask) != 1) return e;
    } else {
      long nBits = 0;
      *ppszWhy = kBadLength;
      if (!parseLength(mask, &nBits)) return e;
      setIPv4PrefixMask(out.Mask, nBits);
    }
    for (int i = 0; i < 4; ++i) out.Addr[i] &= out.Mask[i];
    out.iAddrFamily = AF_INET;
    return out;
  }
  if (addr.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, addr.c_str(), out.Addr) != 1) return e;
    long nBits = 128;
    *ppszWhy = kBadLength;
    if (fMask && !parseLength(mask, &nBits)) return e;
    char* pszMask = qxgss_INT_BitsToIPv6mask(nBits);
    if (pszMask == nullptr) return e;
    int rc = inet_pton(AF_INET6, pszMask, out.Mask);
    std::free(pszMask);
    if (rc != 1) return e;
    for (int i = 0; i < 16; ++i) out.Addr[i] &= out.Mask[i];
    out.iAddrFamily = AF_INET6;
    return out;
  }
  return e;
}

// A refused entry is never passed over in silence: a load-status line
// names it (its text cut short and kept printable) and what it now does.
void reportRefusedEntry(bool fAllow, const std::string& ip, const char* pszWhy) {
  std::string shown;
  for (char c : ip.substr(0, 64)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  std::string line = std::string("IP policy: ") + (fAllow ? "allow" : "deny") + " entry \"" + shown +
                     "\" refused (" + pszWhy + "); " +
                     (fAllow ? "it allows no client" : "its filter denies every client");
  qxgss_INT_AddLoadStrings(nullptr, line.c_str());
}

bool loadAddressLists(qcfg_handle_t h, Filter& f) {
  Children kids = children(h, f.iFilterId);
  if (!kids.fOk) return false;
  // An allocation failure here throws, and the decision restricts.
  std::vector<AddrEntry> aAllow, aDeny;
  for (const ElementList_t& k : kids.a) {
    const bool fAllow = equalNoCase(k.pszElementName, "allow");
    if (!fAllow && !equalNoCase(k.pszElementName, "deny")) continue;
    std::string ip;
    const char* pszWhy = nullptr;
    AddrEntry e = updateFilterData(h, k.ElementId, &ip, &pszWhy);
    if (e.iAddrFamily == 0) {
      if (!fAllow) e.fEveryClient = true;
      reportRefusedEntry(fAllow, ip, pszWhy);
    }
    (fAllow ? aAllow : aDeny).push_back(e);
  }
  f.aAllow = std::move(aAllow);
  f.aDeny = std::move(aDeny);
  f.fLoaded = true;
  return true;
}

// The client as 16 bytes: IPv6 as it is, IPv4 in its IPv4-mapped form.
bool clientBytes(const sockaddr* pClient, unsigned char* pOut) {
  if (pClient->sa_family == AF_INET6) {
    std::memcpy(pOut, &reinterpret_cast<const sockaddr_in6*>(pClient)->sin6_addr, 16);
    return true;
  }
  if (pClient->sa_family == AF_INET) {
    std::memset(pOut, 0, 10);
    pOut[10] = pOut[11] = 0xff;
    std::memcpy(pOut + 12, &reinterpret_cast<const sockaddr_in*>(pClient)->sin_addr, 4);
    return true;
  }
  return false;
}

bool testUnderMask(const unsigned char* pClient, const AddrEntry& e) {
  unsigned char addr[16], mask[16];
  if (e.iAddrFamily == AF_INET6) {
    std::memcpy(addr, e.Addr, 16);
    std::memcpy(mask, e.Mask, 16);
  } else if (e.iAddrFamily == AF_INET) {
    std::memset(addr, 0, 10);
    addr[10] = addr[11] = 0xff;
    std::memcpy(addr + 12, e.Addr, 4);
    std::memset(mask, 0xff, 12);
    std::memcpy(mask + 12, e.Mask, 4);
  } else {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    if (addr[i] != (pClient[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

char* qxgss_INT_BitsToIPv6mask(long nBits) {
  std::string text;
  if (nBits <= 0) {
    // A zero-length prefix covers every address.
    text = "::";
  } else if (nBits >= 128) {
    text = "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";
  } else {
    int nDigits = 0;
    auto digit = [&](char c) {
      if (nDigits > 0 && nDigits % 4 == 0) text += ':';
      text += c;
      ++nDigits;
    };
    for (long i = 0; i < nBits / 4; ++i) digit('F');
    static const char kPartial[] = {'0', '8', 'C', 'E'};
    if (nBits % 4 != 0) digit(kPartial[nBits % 4]);
    while (nDigits % 4 != 0) digit('0');
    if (text.size() < 39) text += "::";
  }
  char* psz = static_cast<char*>(std::malloc(text.size() + 1));
  if (psz != nullptr) std::memcpy(psz, text.c_str(), text.size() + 1);
  return psz;
}

qxgss_policy_e qxgss_INT_GetLogonPolicy(std::string_view user, const sockaddr* pClient) {
  PolicyState& s = state();
  std::lock_guard<std::mutex> guard(s.m);
  if (s.hIPFilter == nullptr) return QXGSS_LP_NO_DATA_PRESENT;
  QcfgLock(s.hIPFilter);
  if (s.fStale) preloadFilterCache(s);
  qxgss_policy_e decision = QXGSS_LP_LOGON_PERMITTED;
  unsigned char client[16];
  bool fClient = pClient != nullptr && clientBytes(pClient, client);
  try {
    for (Filter& f : s.aFilters) {
      bool fApplies = false;
      for (const std::optional<std::string>& name : f.aUserNames) {
        if (!name || equalNoCase(*name, user)) fApplies = true;
      }
      if (!fApplies) continue;
      if (!f.fLoaded && !loadAddressLists(s.hIPFilter, f)) continue;
      bool fAllowed = false, fDenied = false;
      for (const AddrEntry& e : f.aAllow) fAllowed = fAllowed || (fClient && testUnderMask(client, e));
      // A refused deny entry denies every client, one whose address is
      // neither IPv4 nor IPv6 too.
      for (const AddrEntry& e : f.aDeny) fDenied = fDenied || e.fEveryClient || (fClient && testUnderMask(client, e));
      bool fRestrict = f.fPermissive ? (!fAllowed && fDenied) : (!fAllowed || fDenied);
      if (fRestrict) {
        decision = QXGSS_LP_LOGON_RESTRICTED;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    decision = QXGSS_LP_LOGON_RESTRICTED;
  }
  QcfgUnlock(s.hIPFilter);
  return decision;
}

void qxgss_INT_FlushIpPolicy() {
  PolicyState& s = state();
  std::lock_guard<std::mutex> guard(s.m);
  s.aFilters.clear();
  if (s.hIPFilter != nullptr) QcfgCloseFile(s.hIPFilter);
  s.hIPFilter = nullptr;
  s.fStale = false;
}

OM_uint32 qxgss_use_ip_policy_file(OM_uint32* pMinor, const qxgss_buffer_desc* pPath) {
  if (pPath == nullptr || pPath->value == nullptr || pPath->length == 0) {
    qxgss_INT_FlushIpPolicy();
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_IP_DATABASE);
  }
  const char* p = static_cast<const char*>(pPath->value);
  std::string path(p, strnlen(p, pPath->length));
  PolicyState& s = state();
  std::lock_guard<std::mutex> guard(s.m);
  s.aFilters.clear();
  if (s.hIPFilter != nullptr) QcfgCloseFile(s.hIPFilter);
  s.hIPFilter = QcfgOpenFile(path.c_str(), QCFG_OPEN_NONE);
  if (s.hIPFilter == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_IP_DATABASE);
  QcfgRegisterUpdateCallback(s.hIPFilter, onPolicyUpdate, &s);
  preloadFilterCache(s);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 qxgss_inquire_ip_policy_for_user(OM_uint32* pMinor, const sockaddr* pClient,
                                           const qxgss_name_desc_struct* pUser, const qxgss_buffer_desc* pUserProps,
                                           qxgss_ip_policy_struct* pAnswer) {
  if (pClient == nullptr || pAnswer == nullptr || (pUser == nullptr && pUserProps == nullptr)) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  *pAnswer = qxgss_ip_policy_struct{};
  std::optional<std::string> user;
  if (pUser != nullptr) {
    if (pUser->Count < 1 || pUser->Count > 2) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
    qxgss_buffer_desc utf8{};
    gssp_utf_convert_flags_t flags{GSSP_UTF8, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
    OM_uint32 minor = 0;
    if (gssp_convertname_utf(&minor, pUser, &utf8, &flags) != GSS_S_COMPLETE || utf8.value == nullptr ||
        utf8.length == 0) {
      gssp_release_buffer(&minor, &utf8);
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
    }
    user.emplace(static_cast<const char*>(utf8.value), utf8.length);
    gssp_release_buffer(&minor, &utf8);
  }
  // User properties: {u16 id, u16 total length, ...} records in the host's
  // byte order. A user-name record is {id, length, u16 name length, name};
  // the whole name is taken, bounded by its record.
  if (pUserProps != nullptr && pUserProps->value != nullptr) {
    const auto* pb = static_cast<const unsigned char*>(pUserProps->value);
    std::size_t cb = pUserProps->length, off = 0;
    while (off + 4 <= cb) {
      std::uint16_t id = 0, len = 0;
      std::memcpy(&id, pb + off, 2);
      std::memcpy(&len, pb + off + 2, 2);
      if (len == 0 || len > cb - off) break;
      if ((id == QXGSS_UPROP_USER_NAME || id == QXGSS_UPROP_USER_NAME_ALT) && !user && len >= 6) {
        std::uint16_t nName = 0;
        std::memcpy(&nName, pb + off + 4, 2);
        std::size_t n = std::min<std::size_t>(nName, len - 6u);
        user.emplace(reinterpret_cast<const char*>(pb + off + 6), n);
      }
      off += len;
    }
  }
  if (!user) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  switch (qxgss_INT_GetLogonPolicy(*user, pClient)) {
    case QXGSS_LP_LOGON_RESTRICTED:
      pAnswer->LogonAllowed = 0;
      break;
    case QXGSS_LP_LOGON_PERMITTED:
      pAnswer->LogonAllowed = 1;
      break;
    default:
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_IP_DATABASE);
  }
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
