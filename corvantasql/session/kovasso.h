// The security bridge: the driver's logon and message protection through
// the security library's public interface. One record per session
// (security_struct), reached through the pointer the connection owns and
// made, replaced and freed only here.
#pragma once

#include <cstdint>

#include "corvantasql/session/security_bridge.h"
#include "qxgss/qxgss.h"

struct mech_properties_struct {
  uint32_t DefaultMechanism;
  uint32_t DefaultNegotiatingMechanism;
  uint32_t desired_services;
  uint32_t desired_cred_time;
  uint32_t desired_ctx_time;
  uint32_t generate_cred_from_logon;
  uint32_t negotiation_supported;
};
typedef mech_properties_struct mech_properties_desc;
typedef mech_properties_struct* mech_properties_t;

struct security_struct {
  char eye_catcher[8];
  qxgss_ctx_id_t context_hdl;
  qxgss_cred_id_t cred_hdl;
  qxgss_name_t target_name;
  qxgss_channel_bindings_t input_bindings;
  qxgss_OID_set local_mechs;
  qxgss_OID_set common_mechs;
  qxgss_OID server_default_mech;
  qxgss_OID server_default_negomech;
  qxgss_OID client_default_mech;
  qxgss_OID client_default_negomech;
  qxgss_OID userlgn_mech;
  qxgss_OID desired_mech;
  qxgss_OID actual_mech;
  qxgss_OID desired_char_set;
  uint32_t desired_services_mask;
  uint32_t actual_services;
  uint32_t actual_ctx_time;
  uint32_t actual_cred_time;
  uint32_t min_stat;
  uint32_t io_buffers_local;
  uint32_t using_cache;
  uint32_t gtw_negomech_level;
  uint32_t max_token_size;
  mech_properties_desc mech_properties;
  char userlgn_mech_name[8];
  char server_default_mech_name[8];
  char server_default_negomech_name[8];
  qxgss_buffer_desc userlgn_data;
  qxgss_buffer_desc kovasso_status;
  qxgss_buffer_desc wallet_username;
  qxgss_buffer_desc wallet_password;
  qxgss_buffer_desc wallet_userlgn_data;
  qxgss_buffer_desc wallet_error_desc;
  qxgss_buffer_desc wallet_qxpid;
};
typedef security_struct security_struct_desc;
typedef security_struct* security_struct_t;

namespace corvantasql {

// The bridge over the security library. Install it with setSecurityBridge.
securityBridge& kovassoSecurityBridge();

// The look-ups and readers the bridge is made of, open for its tests.
uint32_t get_mech_properties(uint64_t uLog, uint32_t* pMinor, const qxgss_OID_desc* pMech,
                             mech_properties_desc* pProps);
uint32_t get_oid_from_set_by_mechname(uint32_t* pMinor, const qxgss_OID_set_desc* pSet, const char* pName8,
                                      qxgss_OID* ppFound);
uint32_t get_oid_from_set_by_mechoid(uint32_t* pMinor, const qxgss_OID_set_desc* pSet, const qxgss_OID_desc* pWanted,
                                     qxgss_OID* ppFound);
uint32_t test_name_for_mech(uint32_t* pMinor, const qxgss_OID_desc* pMech, const qxgss_OID_desc* pNameType,
                            int* pPresent);

}  // namespace corvantasql
