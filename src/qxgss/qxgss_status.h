// Status words of the security library. Every public and internal call
// returns a major status in the GSS-API layout and writes a minor status
// through a first argument that may be null; the codec layers return one
// minor-style status. The full message tables live beside the display code.
#pragma once

#include <cstdint>

using OM_uint32 = std::uint32_t;

// Major statuses (RFC 2744 layout: calling error 31-24, routine error
// 23-16, supplementary bits 15-0).
inline constexpr OM_uint32 GSS_S_COMPLETE = 0;
inline constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1u << 0;
inline constexpr OM_uint32 GSS_S_DUPLICATE_TOKEN = 1u << 1;
inline constexpr OM_uint32 GSS_S_OLD_TOKEN = 1u << 2;
inline constexpr OM_uint32 GSS_S_UNSEQ_TOKEN = 1u << 3;
inline constexpr OM_uint32 GSS_S_GAP_TOKEN = 1u << 4;
inline constexpr OM_uint32 GSS_S_CALL_INACCESSIBLE_READ = 1u << 24;
inline constexpr OM_uint32 GSS_S_CALL_INACCESSIBLE_WRITE = 2u << 24;
inline constexpr OM_uint32 GSS_S_CALL_BAD_STRUCTURE = 3u << 24;
inline constexpr OM_uint32 GSS_S_BAD_MECH = 1u << 16;
inline constexpr OM_uint32 GSS_S_BAD_NAME = 2u << 16;
inline constexpr OM_uint32 GSS_S_BAD_NAMETYPE = 3u << 16;
inline constexpr OM_uint32 GSS_S_BAD_BINDINGS = 4u << 16;
inline constexpr OM_uint32 GSS_S_BAD_STATUS = 5u << 16;
inline constexpr OM_uint32 GSS_S_BAD_SIG = 6u << 16;
inline constexpr OM_uint32 GSS_S_BAD_MIC = GSS_S_BAD_SIG;
inline constexpr OM_uint32 GSS_S_NO_CRED = 7u << 16;
inline constexpr OM_uint32 GSS_S_NO_CONTEXT = 8u << 16;
inline constexpr OM_uint32 GSS_S_DEFECTIVE_TOKEN = 9u << 16;
inline constexpr OM_uint32 GSS_S_DEFECTIVE_CREDENTIAL = 10u << 16;
inline constexpr OM_uint32 GSS_S_CREDENTIALS_EXPIRED = 11u << 16;
inline constexpr OM_uint32 GSS_S_CONTEXT_EXPIRED = 12u << 16;
inline constexpr OM_uint32 GSS_S_FAILURE = 13u << 16;
inline constexpr OM_uint32 GSS_S_BAD_QOP = 14u << 16;
inline constexpr OM_uint32 GSS_S_UNAUTHORIZED = 15u << 16;
inline constexpr OM_uint32 GSS_S_UNAVAILABLE = 16u << 16;
inline constexpr OM_uint32 GSS_S_DUPLICATE_ELEMENT = 17u << 16;
inline constexpr OM_uint32 GSS_S_NAME_NOT_MN = 18u << 16;

constexpr bool GSS_ERROR(OM_uint32 major) { return (major & 0xffff0000u) != 0; }

// Minor statuses that recur across the library's calls. A minor status of
// this library carries bit 29; severity sits in bits 31-30, the facility
// in 27-24 and the message number in 15-0.
inline constexpr OM_uint32 QXGSS_MINOR_LOADER_SUCCESS = 0x20000001u;
inline constexpr OM_uint32 QXGSS_MINOR_SUCCESS = 0x21000064u;          // library core, "Successful"
inline constexpr OM_uint32 QXGSS_MINOR_ALG_SUCCESS = 0x240000C8u;      // algorithm layer
inline constexpr OM_uint32 QXGSS_MINOR_NOT_READY = 0xe1000093u;        // before a successful configure
inline constexpr OM_uint32 QXGSS_MINOR_EMPTY_SLOT = 0xe1000067u;       // a mechanism's empty table slot
inline constexpr OM_uint32 QXGSS_MINOR_NOT_OFFERED = 0xe1000066u;      // not offered by this library
inline constexpr OM_uint32 QXGSS_MINOR_SYSTEM_ERROR_BASE = 0x20800000u; // plus errno

constexpr OM_uint32 qxgss_minor_from_errno(int err) {
  return QXGSS_MINOR_SYSTEM_ERROR_BASE | (static_cast<OM_uint32>(err) & 0x007fffffu);
}

// Minor statuses of the generic layer's services (texts in the core table).
inline constexpr OM_uint32 QXGSS_MINOR_NO_MEMORY = 0xe1000065u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_STATUS_VALUE = 0xe100006fu;
inline constexpr OM_uint32 QXGSS_MINOR_DISPLAY_FAILED = 0xe100008fu;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_DISPLAY_BUFFER = 0xe100006eu;
inline constexpr OM_uint32 QXGSS_MINOR_NOT_UNIX_STATUS = 0xe1000086u;
inline constexpr OM_uint32 QXGSS_MINOR_ENCRYPT_BUFFER = 0xe10000c3u;
inline constexpr OM_uint32 QXGSS_MINOR_DECRYPT_BUFFER = 0xe10000c4u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_ALG_CONTEXT = 0xe10000c5u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_ARGUMENT = 0xe10000cdu;
inline constexpr OM_uint32 QXGSS_MINOR_MEMORY_ACCESS = 0xe3000110u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_LOG_CALLBACK = 0xe1000116u;
inline constexpr OM_uint32 QXGSS_MINOR_NULL_LOG_CALLBACK = 0xe1000117u;
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_CREATE = 0x21000118u;
inline constexpr OM_uint32 QXGSS_MINOR_LOCK_FAILED = 0x21000119u;
inline constexpr OM_uint32 QXGSS_MINOR_UNLOCK_SHARED = 0x2100011au;
inline constexpr OM_uint32 QXGSS_MINOR_UNLOCK_EXCLUSIVE = 0x2100011bu;
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_UNLOCK = 0x21000125u;
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_DESTROY = 0x21000126u;
inline constexpr OM_uint32 QXGSS_MINOR_LOADER_NO_MEMORY = 0xe0000006u;

// Fields of a minor status.
constexpr bool qxgss_is_library_status(OM_uint32 minor) { return (minor & 0x20000000u) != 0; }
constexpr bool qxgss_is_system_error(OM_uint32 minor) { return (minor & 0x00800000u) != 0; }
constexpr unsigned qxgss_facility(OM_uint32 minor) { return (minor >> 24) & 0xfu; }
