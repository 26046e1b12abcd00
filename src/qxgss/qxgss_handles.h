// The names of the security library's shared object types, declared
// without their layout: what the function table, the display calls and
// the generic layer's signatures need. Buffers, OIDs, OID sets and names
// are defined with their operations; credentials and contexts are opaque.
#pragma once

#include <cstdint>

#include "qxgss/qxgss_status.h"

struct qxgss_OID_desc_struct;
typedef qxgss_OID_desc_struct* qxgss_OID;
struct qxgss_OID_set_desc_struct;
typedef qxgss_OID_set_desc_struct* qxgss_OID_set;
struct qxgss_name_desc_struct;
typedef qxgss_name_desc_struct* qxgss_name_t;
struct qxgss_cred_id_struct;
typedef qxgss_cred_id_struct* qxgss_cred_id_t;
struct qxgss_ctx_id_struct;
typedef qxgss_ctx_id_struct* qxgss_ctx_id_t;
struct qxgss_channel_bindings_struct;
typedef qxgss_channel_bindings_struct* qxgss_channel_bindings_t;
struct qxgss_key_value_set_struct;
typedef const qxgss_key_value_set_struct* qxgss_const_key_value_set_t;
struct qxgss_version_desc_struct;
struct qxgss_ip_policy_struct;
struct qxgss_policy_set_struct;
typedef qxgss_policy_set_struct* qxgss_policy_set_t;
struct qxgss_policy_struct;
typedef qxgss_policy_struct* qxgss_policy_t;

typedef OM_uint32 qxgss_qop_t;
typedef int qxgss_cred_usage_t;  // 0 both, 1 initiate, 2 accept
typedef int qxgss_credtoken_type_t;

// Status types of the display calls.
inline constexpr int GSS_C_GSS_CODE = 1;
inline constexpr int GSS_C_MECH_CODE = 2;
