// The IP logon policy: a policy file (in the configuration image format)
// names users and address filters; a query answers whether a user may log
// on from a client address. The filters are cached process-wide; one lock
// serialises loading a policy file, reloading it after it changed on disk,
// and every decision.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "qxgss/configapi.h"
#include "qxgss/gsspapi.h"

enum qxgss_policy_e : int {
  QXGSS_LP_LOGON_RESTRICTED = 0,
  QXGSS_LP_LOGON_PERMITTED = 1,
  QXGSS_LP_NO_DATA_PRESENT = 2,
};

struct qxgss_ip_policy_struct {
  std::uint32_t LogonAllowed : 1;
  std::uint32_t ReservedForFutureUse : 31;
};

// User-property record ids the query reads.
inline constexpr std::uint16_t QXGSS_UPROP_USER_NAME = 1;
inline constexpr std::uint16_t QXGSS_UPROP_ATTRIBUTES = 8;
inline constexpr std::uint16_t QXGSS_UPROP_USER_NAME_ALT = 9;

OM_uint32 qxgss_use_ip_policy_file(OM_uint32* pMinor, const qxgss_buffer_desc* pPath);
OM_uint32 qxgss_inquire_ip_policy_for_user(OM_uint32* pMinor, const sockaddr* pClient, const qxgss_name_desc_struct* pUser,
                                           const qxgss_buffer_desc* pUserProps, qxgss_ip_policy_struct* pAnswer);
// The decision for a user name (compared in full, ignoring case) and a
// client address under the current policy file.
qxgss_policy_e qxgss_INT_GetLogonPolicy(std::string_view user, const sockaddr* pClient);
// The IPv6 mask text of a prefix length (a new C-heap text): "::" for 0,
// the full mask for 128 or more.
char* qxgss_INT_BitsToIPv6mask(long nBits);
// Drops the policy file and its filters.
void qxgss_INT_FlushIpPolicy();
