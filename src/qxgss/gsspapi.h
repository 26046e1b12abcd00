// The value types every layer of the security library passes around
// (buffers, OIDs, OID sets, internal names, the version record) and the
// generic calls that create, copy, compare, convert and release them.
// Objects handed to a caller live in C heap memory: mechanisms hand back
// memory of their own, and the first-token trailer grows a token in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxgss/qxgss_status.h"

// The buffer type is shared with the function table's header.
#include "qxgss/qxgss_buffer.h"

// An OID: its DER contents octets, without tag and length.
struct qxgss_OID_desc_struct {
  std::uint64_t length;
  void* elements;
};
using qxgss_OID_desc = qxgss_OID_desc_struct;
using qxgss_OID = qxgss_OID_desc_struct*;

// A set owns its array (room for a multiple of 8 members) and every
// member's octets; members are unique.
struct qxgss_OID_set_desc_struct {
  std::size_t count;
  qxgss_OID_desc* elements;
};
using qxgss_OID_set_desc = qxgss_OID_set_desc_struct;
using qxgss_OID_set = qxgss_OID_set_desc_struct*;

// One form of a name. The type points to a shared constant, never freed
// with the name; the octets are owned.
struct qxgss_name_elem_desc_struct {
  qxgss_OID pNameType;
  qxgss_buffer_desc Name;
};
using qxgss_name_elem = qxgss_name_elem_desc_struct;

struct qxgss_name_desc_struct {
  std::size_t Count;
  qxgss_name_elem* pElements;
  void* pGssName;  // a system GSS-API name, set only by the Kerberos bridge
};
using qxgss_name_t = qxgss_name_desc_struct*;

struct qxgss_version_desc_struct {
  std::uint8_t MajorRelease;
  std::uint8_t MinorRelease;
  std::uint8_t MaintenanceRelease;
  std::uint8_t EmergencyRelease;
};

enum gssp_utf_format_t : std::uint32_t {
  GSSP_UTF8 = 1,
  GSSP_UTF16 = 2,
  GSSP_UTF32 = 3,
  GSSP_EBCDIC = 4,
  GSSP_ISO8859_1 = 5,
  GSSP_DEFAULT_FORMAT = 5,
};
enum gssp_utf_conversion_type_t : std::uint32_t {
  GSSP_UTF_STRICT_CONVERSION = 0,
  GSSP_UTF_LENIENT_CONVERSION = 1,
};
struct gssp_utf_convert_flags_t {
  gssp_utf_format_t InputFormat;
  gssp_utf_format_t OutputFormat;
  gssp_utf_conversion_type_t ConversionType;
};

// Name-type constants, shared and read-only.
extern const qxgss_OID GSS_C_NT_USER_NAME;
extern const qxgss_OID GSS_C_NT_MACHINE_UID_NAME;
extern const qxgss_OID GSS_C_NT_STRING_UID_NAME;
extern const qxgss_OID GSS_C_NT_HOSTBASED_SERVICE;
extern const qxgss_OID GSS_C_NT_HOSTBASED_SERVICE_X;
extern const qxgss_OID GSS_C_NT_ANONYMOUS;
extern const qxgss_OID GSS_C_NT_EXPORT_NAME;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA_ISO8859_1;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF8;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF16;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF32;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA_EBCDIC;
extern const qxgss_OID GSS_C_NT_QVEL_MECHDATA;  // the very OID of ..._ISO8859_1
extern const qxgss_OID GSS_QVEL_NT_USER_PASSWORD_ACCOUNT_DATA;

// Writes a minor status through a pointer that may be null.
inline void gssp_set_minor(OM_uint32* pMinor, OM_uint32 minor) {
  if (pMinor) *pMinor = minor;
}

// Buffers and OIDs.
OM_uint32 gssp_create_buffer_from_string(OM_uint32* pMinor, qxgss_buffer_t pOut, const char* psz);
OM_uint32 gssp_duplicate_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pSrc, qxgss_buffer_t pDst);
OM_uint32 gssp_release_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer);
OM_uint32 gssp_release_secure_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer);
OM_uint32 gssp_compare_oids(OM_uint32* pMinor, const qxgss_OID_desc* pOid1, const qxgss_OID_desc* pOid2,
                            int* pnResult);
OM_uint32 gssp_inquire_version(OM_uint32* pMinor, qxgss_version_desc_struct* pVersion);
// Whether two OIDs have equal lengths and octets (null equals nothing).
bool gssp_oid_equal(const qxgss_OID_desc* pOid1, const qxgss_OID_desc* pOid2);

// OID sets.
OM_uint32 gssp_create_empty_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet);
OM_uint32 gssp_add_oid_set_member(OM_uint32* pMinor, const qxgss_OID_desc* pOid, qxgss_OID_set* ppSet);
OM_uint32 gssp_test_oid_set_member(OM_uint32* pMinor, const qxgss_OID_desc* pOid, const qxgss_OID_set_desc* pSet,
                                   int* pnPresent);
OM_uint32 gssp_release_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet);
OM_uint32 gssp_duplicate_oid_set(OM_uint32* pMinor, const qxgss_OID_set_desc* pSrc, qxgss_OID_set* ppOut);
OM_uint32 gssp_compare_oid_set(OM_uint32* pMinor, const qxgss_OID_set_desc* pSet1, const qxgss_OID_set_desc* pSet2,
                               int* pnEqual);

// Names.
OM_uint32 gssp_import_name(OM_uint32* pMinor, const qxgss_buffer_desc* pText, const qxgss_OID_desc* pNameType,
                           qxgss_name_t* ppName);
OM_uint32 gssp_release_name(OM_uint32* pMinor, qxgss_name_t* ppName);
OM_uint32 gssp_duplicate_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pSrc, qxgss_name_t* ppOut);
OM_uint32 gssp_extract_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, const qxgss_OID_desc* pType,
                            qxgss_buffer_t pOut);
OM_uint32 gssp_display_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut,
                            qxgss_OID* ppType);
OM_uint32 gssp_convertname_utf(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut,
                               gssp_utf_convert_flags_t* pFlags);
OM_uint32 gssp_compare_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName1,
                            const qxgss_name_desc_struct* pName2, int* pnEqual);
OM_uint32 gssp_export_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut);
OM_uint32 gssp_canonicalize_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, const qxgss_OID_desc* pMech,
                                 qxgss_name_t* ppOut);

// Text: a new buffer holding the input converted as the flags say.
OM_uint32 gssp_convert_utf(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, qxgss_buffer_t pOut,
                           const gssp_utf_convert_flags_t* pFlags);
