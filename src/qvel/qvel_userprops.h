// User-property records that the mechanisms hand back about an
// authenticated user: {u16 id, u16 total length (header included, a
// multiple of 4), payload}, a text payload being a u16 length and the
// text's bytes without terminator, all in the machine's byte order. Text
// records come in two sizes: with room for a terminator, (text + 7)
// rounded up to 4, and without, (text + 6) rounded up to 4. The padding is
// left as the buffer held it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"

// The attributes record (id 8), always 16 bytes.
struct qxgss_data_attributes_t {
  std::uint16_t qxgss_DataId;
  std::uint16_t qxgss_Length;
  std::uint16_t qxgss_AttributesLength;  // attribute bytes written after it: 1 or 2
  std::uint8_t qxgss_Authorized;
  std::uint8_t qxgss_Authenticated;
  std::uint8_t qxgss_MechPolicyApplied;
  std::uint8_t qxgss_RFU[7];
};
static_assert(sizeof(qxgss_data_attributes_t) == 16);

inline constexpr std::size_t QVEL_RECORD_HEADER_SIZE = 4;
inline constexpr std::size_t QVEL_ATTRIBUTES_RECORD_SIZE = 16;

// What a directory authorization decided about a user (the server's side
// of a directory logon produces it).
enum qxs_authorizeas_t : int {
  QXS_AUTHZ_ILLEGAL = -1,
  QXS_AUTHZ_DEFAULT = 0,
  QXS_AUTHZ_NONE = 1,
  QXS_AUTHZ_USER = 2,
  QXS_AUTHZ_SERVICE = 3,
};
enum qxs_authtype_t : int {
  QXS_AUTHTYPE_LEGACY = 0,
  QXS_AUTHTYPE_LIGHTWEIGHT = 1,
};
// A null-terminated list of C heap texts.
using qxs_namelist_t = char**;

struct qxs_authorizations_t {
  qxs_authorizeas_t ta_authorizeas;
  char* ta_service;
  char* ta_userfqdn;
  char* ta_ldapurl;
  char* ta_databasename;
  qxs_namelist_t ta_roles;
  qxs_namelist_t ta_profile;
  qxs_namelist_t ta_user;
  qxs_authtype_t ta_authtype;
};

// The size of a text record, 0 when its length would not fit the 16-bit
// length field.
std::size_t qvel_INT_text_record_size(std::size_t textLength, bool withTerminatorRoom);

// Writes one record of id 5, 8, 9, 10, 11, 12, 13, 14 or 19 holding the
// text `from` at `to` when its total length fits in `rem`; returns the
// bytes written, 0 for any other id or when it does not fit. For id 8 the
// text "yes" sets the authorised byte.
std::size_t InsertItem(void* to, int id, const char* from, std::size_t rem);

// Builds the records of a directory authorization (user, domain,
// attributes, profile, roles, identity, audit-trail id, directory entry,
// service) into a new heap block in `props`. Removes the "extuser"
// entries from authz->ta_user.
OM_uint32 qvel_fill_authorizations_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, qxgss_buffer_t props,
                                     const char* authcid, const char* domain, qxs_authorizations_t* authz,
                                     const char* desired_user, const char* desired_profile, int fill_service);

// Marks the attributes records of `props` (optional) authenticated and
// builds in `newprops` the mechanism's records: a new attributes record
// when `props` had none, then its name, dotted OID and OID contents.
OM_uint32 qvel_fill_mechinfo_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, qxgss_buffer_t props,
                               qxgss_buffer_t newprops, const std::uint8_t* authenticated, const qxgss_OID_desc* pmechoid);

// Sets the authenticated byte of every attributes record of a record
// buffer. The whole buffer is checked first: a record shorter than its
// header, an attributes record shorter than 16 bytes, a record running
// past the buffer or bytes left over that are no record leave the buffer
// untouched and give QVEL_S_INVALID_INPUT. *pFound tells whether there was
// an attributes record.
std::int32_t qvel_INT_mark_authenticated(qxgss_buffer_t props, std::uint8_t authenticated, bool* pFound);
