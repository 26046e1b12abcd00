// The usable-mechanism set, the user-property records that mechanisms
// report about an authenticated user, and the credential token in which a
// mechanism's exported credential travels with its OID.
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

// User-property record ids.
enum : std::uint16_t {
  QXGSS_UP_USERNAME = 1,
  QXGSS_UP_AUTHUSER = 3,
  QXGSS_UP_MECHDATA = 5,
  QXGSS_UP_PROFILE = 7,
  QXGSS_UP_ATTRIBUTES = 8,
  QXGSS_UP_USERNAME_UTF8 = 9,
  QXGSS_UP_DOMAIN_UTF8 = 10,
  QXGSS_UP_AUTHUSER_UTF8 = 11,
  QXGSS_UP_AUDITTRAIL_UTF8 = 12,
  QXGSS_UP_ROLE_UTF8 = 13,
  QXGSS_UP_PROFILE_UTF8 = 14,
  QXGSS_UP_MECHNAME_UTF8 = 15,
  QXGSS_UP_MECHOIDSTR_UTF8 = 16,
  QXGSS_UP_MECHOIDDER = 17,
  QXGSS_UP_PROXYUSERPROPS = 18,
  QXGSS_UP_SERVICE = 19,
  QXGSS_UP_QXNEGOLOG = 20,
};

struct qxgss_user_properties_desc_struct {
  std::uint8_t authenticated;
  std::uint8_t authorized;
  std::uint8_t mechpolicyapplied;
  char* username;
  char* profile;
  char* authuser;
  char* mechname;
  qxgss_OID mechoid;  // into the mechanism table
  char* service;
  qxgss_buffer_t proxy_user_props;
  const qxgss_name_desc_struct* user_name;
  const qxgss_buffer_desc* user_properties;
};
using qxgss_user_properties_t = qxgss_user_properties_desc_struct*;

// What a per-address logon policy decides for one user: the lowest
// protection level the session must use, whether it must be confidential,
// and the policy's options.
struct qxgss_policy_struct {
  qxgss_qop_t qop;
  int conf_req_flag;
  int no_qop_found;
  int has_policy;
  int no_direct_connect;
};

extern qxgss_OID_set pIndicateMechsOidSet;

OM_uint32 qxgss_INT_indicate_mechs_init(OM_uint32* pMinor);
// Drops the usable-mechanism set (a failed configuration does, so that the
// next attempt builds it from its own table).
void qxgss_INT_indicate_mechs_reset();
OM_uint32 qxgss_INT_ParseUserProperties(const qxgss_buffer_desc* pRecords, const qxgss_name_desc_struct* pName,
                                        qxgss_user_properties_t pOut);
void qxgss_INT_FreeUserProperties(qxgss_user_properties_t* ppRecords);
int qxgss_INT_IsMechanismRestricted(const void* pPolicy, const qxgss_user_properties_desc_struct* pProps,
                                    const char* const* ppszMechNames);
// Raises the policy's QOP to the highest level named in the
// confidentiality list (which then requires confidentiality), or failing
// that in the integrity list; names that are not QOPs of the record's
// mechanism are skipped.
void qxgss_INT_FillQOP(qxgss_policy_struct* pPolicy, const qxgss_user_properties_desc_struct* pProps,
                       const char* const* ppszConfQops, const char* const* ppszIntegQops);
// Sets the options "has-policy" and "no-direct-connect" named in the list.
void qxgss_INT_FillOptions(qxgss_policy_struct* pPolicy, const qxgss_user_properties_desc_struct* pProps,
                           const char* const* ppszOptions);
OM_uint32 qxgss_INT_EncodeMechCredToken(OM_uint32* pMinor, int iMech, const qxgss_buffer_desc* pMechToken,
                                        const qxgss_buffer_desc* pMechInfo, qxgss_buffer_t pOut);
OM_uint32 qxgss_INT_DecodeQxgssCredToken(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, int* piMech,
                                         qxgss_buffer_t pMechToken, qxgss_buffer_t pMechInfo);
OM_uint32 qxgss_INT_PeekHeader(const qxgss_buffer_desc* pToken, char** ppszMechName, OM_uint32* pMinor);
