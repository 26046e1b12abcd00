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
// Bits 15-0 are independent flags that may be or-ed with each other and with an error. Alone they
// are no failure: GSS_S_COMPLETE | GSS_S_CONTINUE_NEEDED is 1, for which GSS_ERROR is false, so a
// test of the major against zero would misjudge it.
inline constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1u << 0;
inline constexpr OM_uint32 GSS_S_DUPLICATE_TOKEN = 1u << 1;
inline constexpr OM_uint32 GSS_S_OLD_TOKEN = 1u << 2;
inline constexpr OM_uint32 GSS_S_UNSEQ_TOKEN = 1u << 3;
inline constexpr OM_uint32 GSS_S_GAP_TOKEN = 1u << 4;
// The calling error is a number in the top byte, not a set of flags: read or-ed with write gives
// (1 | 2) << 24, which is GSS_S_CALL_BAD_STRUCTURE. Set at most one and compare the whole byte.
inline constexpr OM_uint32 GSS_S_CALL_INACCESSIBLE_READ = 1u << 24;
inline constexpr OM_uint32 GSS_S_CALL_INACCESSIBLE_WRITE = 2u << 24;
inline constexpr OM_uint32 GSS_S_CALL_BAD_STRUCTURE = 3u << 24;
// Routine errors are numbers too, counted from 1 in bits 23-16. Or-ing two makes a third, as 1 | 2
// gives 3, GSS_S_BAD_NAMETYPE; or-ing one with a calling error keeps both readable. displayMajor
// uses the number as an index into RoutineErrorMsgs, so a new value needs its text at the same
// position.
inline constexpr OM_uint32 GSS_S_BAD_MECH = 1u << 16;
inline constexpr OM_uint32 GSS_S_BAD_NAME = 2u << 16;
inline constexpr OM_uint32 GSS_S_BAD_NAMETYPE = 3u << 16;
inline constexpr OM_uint32 GSS_S_BAD_BINDINGS = 4u << 16;
inline constexpr OM_uint32 GSS_S_BAD_STATUS = 5u << 16;
inline constexpr OM_uint32 GSS_S_BAD_SIG = 6u << 16;
// A second name for the same value, so a switch cannot hold a case for each.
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

// The mask keeps calling and routine errors and drops the supplementary bits: 0x00000001 gives
// false, 0x000d0001 gives true.
constexpr bool GSS_ERROR(OM_uint32 major) { return (major & 0xffff0000u) != 0; }

// Minor statuses that recur across the library's calls. A minor status of
// this library carries bit 29; severity sits in bits 31-30, the facility
// in 27-24 and the message number in 15-0.
inline constexpr OM_uint32 QXGSS_MINOR_LOADER_SUCCESS = 0x20000001u;
// Success is not zero here: 0x21000064 is the library bit 0x20000000, facility 1 and message
// number 0x64, or 100, with severity 0. A test of the minor status against zero would take it for
// an error.
inline constexpr OM_uint32 QXGSS_MINOR_SUCCESS = 0x21000064u;          // library core, "Successful"
// Facility 4, number 200. Loader, core and algorithm layer each have a success value of their own,
// so comparing with one of them does not recognise the others.
inline constexpr OM_uint32 QXGSS_MINOR_ALG_SUCCESS = 0x240000C8u;      // algorithm layer
inline constexpr OM_uint32 QXGSS_MINOR_NOT_READY = 0xe1000093u;        // before a successful configure
inline constexpr OM_uint32 QXGSS_MINOR_EMPTY_SLOT = 0xe1000067u;       // a mechanism's empty table slot
inline constexpr OM_uint32 QXGSS_MINOR_NOT_OFFERED = 0xe1000066u;      // not offered by this library
// Bit 23 marks a system error and lies outside both the facility and the message number, so no
// errno clashes with a table code. The facility bits are 0, the loader's, so qxgss_is_system_error
// has to be asked before the facility.
inline constexpr OM_uint32 QXGSS_MINOR_SYSTEM_ERROR_BASE = 0x20800000u; // plus errno

// The mask leaves 23 bits for errno and protects the marker and the fields above it: errno 12
// gives 0x2080000c, from which displayMinor takes the 12 back with the same mask. A negative value
// loses its sign, -1 becoming 0x20ffffff.
constexpr OM_uint32 qxgss_minor_from_errno(int err) {
  return QXGSS_MINOR_SYSTEM_ERROR_BASE | (static_cast<OM_uint32>(err) & 0x007fffffu);
}

// Minor statuses of the generic layer: buffers, OIDs and names, text
// conversion, the mechanism registry and its first-token trailer, and the
// three ASN.1 codecs.
inline constexpr OM_uint32 QXGSS_MINOR_NO_MEMORY = 0xe1000065u;
// The constants are grouped by use and not sorted by number. Search the whole list before giving
// out a new number, including the ranges that only a trailing comment names.
inline constexpr OM_uint32 QXGSS_MINOR_RELEASE_NAME = 0xe1000068u;
inline constexpr OM_uint32 QXGSS_MINOR_IMPORT_NAME = 0xe1000069u;
inline constexpr OM_uint32 QXGSS_MINOR_DISPLAY_NAME = 0xe100006au;
inline constexpr OM_uint32 QXGSS_MINOR_DUPLICATE_NAME = 0xe100006bu;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_OID_SET = 0xe1000070u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_OID_SET_FLAG = 0xe1000071u;
inline constexpr OM_uint32 QXGSS_MINOR_NULL_VERSION = 0xe1000072u;
inline constexpr OM_uint32 QXGSS_MINOR_ELEMENT_ID = 0xe1000073u;
inline constexpr OM_uint32 QXGSS_MINOR_DUPLICATE_BUFFER = 0xe1000077u;
inline constexpr OM_uint32 QXGSS_MINOR_REPACKAGE_BUFFER = 0xe1000078u;
inline constexpr OM_uint32 QXGSS_MINOR_DUPLICATE_OID_SET = 0xe1000079u;
inline constexpr OM_uint32 QXGSS_MINOR_REPACKAGE_OID_SET = 0xe100007au;
inline constexpr OM_uint32 QXGSS_MINOR_MECH_OID = 0xe100007bu;
inline constexpr OM_uint32 QXGSS_MINOR_MECH_NAME = 0xe100007cu;
inline constexpr OM_uint32 QXGSS_MINOR_MECH_QOP = 0xe100007du;
inline constexpr OM_uint32 QXGSS_MINOR_OID_TEXT_SHORT = 0xe100007eu;
inline constexpr OM_uint32 QXGSS_MINOR_OID_TEXT_BAD = 0xe100007fu;
inline constexpr OM_uint32 QXGSS_MINOR_OID_FIRST_ARCS = 0xe1000081u;
inline constexpr OM_uint32 QXGSS_MINOR_TRAILER_MECH = 0xe1000082u;
inline constexpr OM_uint32 QXGSS_MINOR_TRAILER_QOP = 0xe1000083u;
inline constexpr OM_uint32 QXGSS_MINOR_INITMSG_MECH = 0xe1000084u;
inline constexpr OM_uint32 QXGSS_MINOR_UTF_ARGUMENT = 0xe10000c0u;
inline constexpr OM_uint32 QXGSS_MINOR_UTF_ILLEGAL = 0xe10000c1u;
inline constexpr OM_uint32 QXGSS_MINOR_UTF_TRUNCATED = 0xe10000c2u;
inline constexpr OM_uint32 QXGSS_MINOR_TRAILER_DEFECTIVE = 0xe10000c6u;
inline constexpr OM_uint32 QXGSS_MINOR_INVALID_ARGUMENT = 0xe10000cdu;
inline constexpr OM_uint32 QXGSS_MINOR_TRAILER_INDEX = 0xe10000d9u;
inline constexpr OM_uint32 QXGSS_MINOR_TRAILER_BUFFER = 0xe10000dau;
inline constexpr OM_uint32 QXGSS_MINOR_OID_DER_BAD = 0xe10000dbu;
inline constexpr OM_uint32 QXGSS_MINOR_NO_LEGACY_QOP = 0xe10000e9u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_STACK_FULL = 0xe10000f5u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_TAG_MISMATCH = 0xe10000f6u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_NO_SEQUENCE = 0xe10000f7u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_BAD_CLASS = 0xe10000f8u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_NOT_SEQUENCE = 0xe10000f9u;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_NOT_ITEM = 0xe10000fau;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_TAG_NOT_FOUND = 0xe10000fbu;
inline constexpr OM_uint32 QXGSS_MINOR_ASN_BAD_TYPE = 0xe10000fcu;
inline constexpr OM_uint32 QXGSS_MINOR_PROPERTY = 0xe1000074u;          // property not obtainable
inline constexpr OM_uint32 QXGSS_MINOR_NO_PROPERTIES = 0xe1000075u;     // mechanism has no properties
inline constexpr OM_uint32 QXGSS_MINOR_PROPERTY_MISSING = 0xe1000076u;  // not in the buffer
inline constexpr OM_uint32 QXGSS_MINOR_CFG_ROOT = 0xe100009cu;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_LEGAL_VALUES = 0xe100009du;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_LEGAL_PROPS = 0xe10000a6u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_LEGAL_PROP_ATTRS = 0xe10000a7u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECHANISMS = 0xe10000a8u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECH_PROPS = 0xe10000afu;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECH_PROP_ATTRS = 0xe10000b0u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_IP_DATABASE = 0xe10000ccu;
inline constexpr OM_uint32 QXGSS_MINOR_CACHE_LOCK = 0xe1000121u;
inline constexpr OM_uint32 QXGSS_MINOR_CACHE_LAST_REFERENCE = 0xe1000122u;
inline constexpr OM_uint32 QXGSS_MINOR_CACHE_NOT_OWNED = 0xe1000123u;
inline constexpr OM_uint32 QXGSS_MINOR_CACHE_UNLOCK = 0xe1000124u;
// Severity 1, where the codes around it have 3: 0x61 is binary 0110 0001, so bits 31-30 are 01.
// The message tables are keyed by the full code, so a change of severity here needs the same
// change in the table.
inline constexpr OM_uint32 QXGSS_MINOR_IDP_NOT_CONFIGURED = 0x6100012cu;
inline constexpr OM_uint32 QXGSS_MINOR_IDP_GLOBAL_VALUES = 0xe100012du;
inline constexpr OM_uint32 QXGSS_MINOR_IDP_CONFIG = 0xe100012eu;
inline constexpr OM_uint32 QXGSS_MINOR_IDP_ATTRIBUTES = 0xe100012fu;
inline constexpr OM_uint32 QXGSS_MINOR_NO_LIBRARY_PATH = 0xe1000090u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_MODE = 0xe1000091u;
inline constexpr OM_uint32 QXGSS_MINOR_ALREADY_CONFIGURED = 0xe1000094u;
inline constexpr OM_uint32 QXGSS_MINOR_SERVER_MODE_REFUSED = 0xe100011du;
// Severity 2: 0xa1 is binary 1010 0001, so bits 31-30 are 10, bit 29 is set and the facility is 1.
inline constexpr OM_uint32 QXGSS_MINOR_MECH_ASKS_DISABLE = 0xa100012bu;
inline constexpr OM_uint32 QXGSS_MINOR_INIT_IN_PROGRESS = 0xe1000095u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_USABLE_MECH = 0xe1000096u;
inline constexpr OM_uint32 QXGSS_MINOR_SEVERAL_DEFAULTS = 0xe1000097u;
inline constexpr OM_uint32 QXGSS_MINOR_DEFAULT_UNUSABLE = 0xe1000098u;
inline constexpr OM_uint32 QXGSS_MINOR_ALT_BIN = 0xe1000099u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_ALGNAME = 0xe100009eu;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_ALGNAME_ATTRS = 0xe100009fu;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_KEYLENGTH = 0xe10000a0u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_KEYLENGTH_ATTRS = 0xe10000a1u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MODE = 0xe10000a2u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MODE_ATTRS = 0xe10000a3u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_PADDING = 0xe10000a4u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_PADDING_ATTRS = 0xe10000a5u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECH_LIST = 0xe10000a9u;
// The first of five consecutive codes with one constant between them: InterfaceType is this value
// + 3, 0xe10000ad. Keep 0xab to 0xae out of other use.
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECH_NAME = 0xe10000aau;  // ... to 0xe10000ae: LibraryName, Prefix, InterfaceType, ObjectId
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECHQOP = 0xe10000b1u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECHQOP_VALUE = 0xe10000b2u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_MECHQOP_DATA = 0xe10000b3u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_GLOBALQOPS = 0xe10000b4u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_GLOBALQOP_LIST = 0xe10000b5u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_GLOBALQOP_VALUE = 0xe10000b6u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_QOP_NOT_FOUND = 0xe10000b7u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_GLOBALQOP_ATTRS = 0xe10000b8u;
// Another run of five under one constant: Padding is this value + 3, 0xe10000bc. The order of the
// attributes is therefore part of the numbering.
inline constexpr OM_uint32 QXGSS_MINOR_CFG_QOP_CONF = 0xe10000b9u;  // ... 0xe10000bd: KeyLength, Mode, Padding, Integrity
inline constexpr OM_uint32 QXGSS_MINOR_CFG_REQUIRED_LIB = 0xa10000d8u;
inline constexpr OM_uint32 QXGSS_MINOR_LOW_QOP_UNSUPPORTED = 0xe10000deu;
inline constexpr OM_uint32 QXGSS_MINOR_MEDIUM_QOP_UNSUPPORTED = 0xe10000dfu;
inline constexpr OM_uint32 QXGSS_MINOR_HIGH_QOP_UNSUPPORTED = 0xe10000e0u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_KEYLENGTHP = 0xe10000e5u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_KEYLENGTHP_ATTRS = 0xe10000e6u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_QOP_KEYEXCH = 0xe10000e7u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_QOP_KEYLENGTHP = 0xe10000e8u;
inline constexpr OM_uint32 QXGSS_MINOR_CFG_NEGOTIATED_MECH = 0xa10000ffu;
inline constexpr OM_uint32 QXGSS_MINOR_EMBEDDED_CONFIG = 0xe100011fu;
inline constexpr OM_uint32 QXGSS_MINOR_NO_DEFAULT_QOP = 0xe10000dcu;
inline constexpr OM_uint32 QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP = 0xe10000ddu;
inline constexpr OM_uint32 QXGSS_MINOR_QOP_PARCEL_DECODE = 0xe10000e1u;
inline constexpr OM_uint32 QXGSS_MINOR_SUITES_DECODE = 0xe10000e2u;
inline constexpr OM_uint32 QXGSS_MINOR_QOP_PARCEL_ENCODE = 0xe10000e3u;
inline constexpr OM_uint32 QXGSS_MINOR_SUITES_ENCODE = 0xe10000e4u;
inline constexpr OM_uint32 QXGSS_MINOR_IGNORES_QOP_WRONG = 0xe10000ecu;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_MECH_INDEX = 0xe10000feu;
inline constexpr OM_uint32 QXGSS_MINOR_PROP_BUFFER_ESTIMATE = 0xe1000120u;
inline constexpr OM_uint32 QXGSS_MINOR_PROP_BAD_TYPE = 0xe1000127u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_CONFIG_HANDLE = 0xe1000128u;
inline constexpr OM_uint32 QXGSS_MINOR_ICONV_OPEN = 0xe1000130u;
inline constexpr OM_uint32 QXGSS_MINOR_ICONV_ILLEGAL = 0xe1000131u;
inline constexpr OM_uint32 QXGSS_MINOR_ICONV_INCOMPLETE = 0xe1000132u;
inline constexpr OM_uint32 QXGSS_MINOR_ICONV_FULL = 0xe1000133u;
inline constexpr OM_uint32 QXGSS_MINOR_NAME_TYPE_MISSING = 0xe1000134u;
// Facility 3, not 1: 0xe3000114 >> 24 is 0xe3, whose low four bits are 3. Compare the whole code,
// since the number 0x114 alone does not identify the status.
inline constexpr OM_uint32 QXGSS_MINOR_DER_ENCODING = 0xe3000114u;  // streaming DER: wrong form or tag
inline constexpr OM_uint32 QXGSS_MINOR_DER_LENGTH = 0xe3000115u;    // streaming DER: length runs past

// Minor statuses of the generic layer's services (texts in the core table).
inline constexpr OM_uint32 QXGSS_MINOR_BAD_STATUS_VALUE = 0xe100006fu;
// gssp_dual_mech_display_status reports this when neither the mechanism's message nor the system
// gives a text for the code.
inline constexpr OM_uint32 QXGSS_MINOR_DISPLAY_FAILED = 0xe100008fu;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_DISPLAY_BUFFER = 0xe100006eu;
// Reported by displayMinor for a value without bit 29, such as 5, whose facility and number fields
// would mean nothing.
inline constexpr OM_uint32 QXGSS_MINOR_NOT_UNIX_STATUS = 0xe1000086u;
inline constexpr OM_uint32 QXGSS_MINOR_ENCRYPT_BUFFER = 0xe10000c3u;
inline constexpr OM_uint32 QXGSS_MINOR_DECRYPT_BUFFER = 0xe10000c4u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_ALG_CONTEXT = 0xe10000c5u;
// The same value as QXGSS_MINOR_INVALID_ARGUMENT: both names lead to one text, and they cannot be
// separate cases of a switch.
inline constexpr OM_uint32 QXGSS_MINOR_BAD_ARGUMENT = 0xe10000cdu;
inline constexpr OM_uint32 QXGSS_MINOR_MEMORY_ACCESS = 0xe3000110u;
inline constexpr OM_uint32 QXGSS_MINOR_CRED_TOKEN_NULL = 0xe3000111u;
inline constexpr OM_uint32 QXGSS_MINOR_CRED_TOKEN_EMPTY = 0xe3000112u;
inline constexpr OM_uint32 QXGSS_MINOR_CRED_TOKEN_LIST_EMPTY = 0xe3000113u;
inline constexpr OM_uint32 QXGSS_MINOR_NO_LOG_CALLBACK = 0xe1000116u;
inline constexpr OM_uint32 QXGSS_MINOR_NULL_LOG_CALLBACK = 0xe1000117u;
// The codes from here to QXGSS_MINOR_RWLOCK_DESTROY carry severity 0, as the success codes do, so
// the severity bits alone do not tell them from success.
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_CREATE = 0x21000118u;
inline constexpr OM_uint32 QXGSS_MINOR_LOCK_FAILED = 0x21000119u;
inline constexpr OM_uint32 QXGSS_MINOR_UNLOCK_SHARED = 0x2100011au;
inline constexpr OM_uint32 QXGSS_MINOR_UNLOCK_EXCLUSIVE = 0x2100011bu;
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_UNLOCK = 0x21000125u;
inline constexpr OM_uint32 QXGSS_MINOR_RWLOCK_DESTROY = 0x21000126u;
// Facility 0, number 6, so it belongs to the loader. displayMinor uses it in place of
// QXGSS_MINOR_NO_MEMORY when the copy of a loader text cannot be allocated.
inline constexpr OM_uint32 QXGSS_MINOR_LOADER_NO_MEMORY = 0xe0000006u;

// Fields of a minor status.
constexpr bool qxgss_is_library_status(OM_uint32 minor) { return (minor & 0x20000000u) != 0; }
// Meaningful only once bit 29 is known to be set: in a foreign status bit 23 may mean anything.
constexpr bool qxgss_is_system_error(OM_uint32 minor) { return (minor & 0x00800000u) != 0; }
// The mask drops severity and the library bit: 0xe1000065 >> 24 is 0xe1, leaving 1, and 0x240000C8
// gives 4. A system error gives 0 and would pass for a loader status.
constexpr unsigned qxgss_facility(OM_uint32 minor) { return (minor >> 24) & 0xfu; }
