// JWT, the logon mechanism for a JSON Web Token obtained outside the
// library (the browser logon, or logon data "token=..."). The client
// agrees keys with the server by Diffie-Hellman over the server's group,
// sends the token under the first of the four negotiated QOPs, and then
// protects the session's messages through the qvel layer. Initiator only:
// the acceptor and credential export/import slots are not available.
//
// Every slot returns the major status and stores the minor status through
// its first argument when that is not null. JWT's own minor codes are
// facility 3, numbers 1100 to 1152.
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"

enum : OM_uint32 {
  JWT_S_SUCCESS = 0x2300044cu,               // 1100
  JWT_E_NOT_IMPLEMENTED = 0xe300044du,       // 1101
  JWT_E_INVALID_ARGUMENT = 0xe300044eu,      // 1102
  JWT_E_NO_MEMORY = 0xe3000451u,             // 1105
  JWT_E_EMPTY_TOKEN_HEADER = 0xe3000453u,    // 1107
  JWT_E_EMPTY_SERVER_INFO = 0xe3000454u,     // 1108
  JWT_E_EMPTY_KEY_EXCHANGE = 0xe3000455u,    // 1109
  JWT_E_EMPTY_DH_PARAMS = 0xe3000456u,       // 1110
  JWT_E_MEMORY_ACCESS = 0xe3000458u,         // 1112
  JWT_E_INVALID_CONTEXT = 0xe3000459u,       // 1113
  JWT_E_NOT_READY = 0xe300045au,             // 1114
  JWT_E_INVALID_INPUT = 0xe300045bu,         // 1115
  JWT_E_TOKEN = 0xe300045cu,                 // 1116
  JWT_E_HEADER = 0xe300045du,                // 1117
  JWT_E_NO_CREDENTIALS = 0xe300045eu,        // 1118
  JWT_E_NO_TOKEN = 0xe300045fu,              // 1119
  JWT_W_NOT_JWT_OID = 0xa3000460u,           // 1120
  JWT_W_NOT_JWT_STATUS = 0xa3000461u,        // 1121
  JWT_E_NULL_BUFFER = 0xe3000462u,           // 1122
  JWT_S_CONTINUE_NEEDED = 0x23000463u,       // 1123
  JWT_E_QOP_COUNT = 0xe3000464u,             // 1124
  JWT_E_INTERNAL = 0xe3000465u,              // 1125
  JWT_E_KEY_EXCHANGE = 0xe3000467u,          // 1127
  JWT_E_MULTIPLE_TOKENS = 0xe300046fu,       // 1135
  JWT_E_UNKNOWN_PROPERTY = 0xe3000470u,      // 1136
};

// The function table (version 1, 23 slots filled).
qxgss_ftn_table_struct* JWT_init();

OM_uint32 JWT_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer, qxgss_buffer_t pLibPathBuf,
                        qxgss_buffer_t pConfigInfoBuf);

// Credentials.
OM_uint32 JWT_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                           qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                           qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 JWT_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle);
OM_uint32 JWT_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                           OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms);

// The slots this initiator-only mechanism does not offer.
OM_uint32 JWT_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                 qxgss_channel_bindings_t input_chan_bindings, qxgss_name_t* src_name,
                                 qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                 OM_uint32* time_rec, qxgss_cred_id_t* delegated_cred_handle);
OM_uint32 JWT_export_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_buffer_t token);
OM_uint32 JWT_import_cred(OM_uint32* minor_status, qxgss_buffer_t token, qxgss_cred_id_t* cred_handle,
                          qxgss_OID* mech_type);
OM_uint32 JWT_inquire_imported_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_buffer_t token,
                                    qxgss_OID* mech_type, qxgss_buffer_t extra, qxgss_credtoken_type_t* type);

// Context establishment and the context's life.
OM_uint32 JWT_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                               qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID mech_type,
                               OM_uint32 req_flags, OM_uint32 time_req, qxgss_channel_bindings_t input_chan_bindings,
                               qxgss_buffer_t input_token, qxgss_OID* actual_mech_type, qxgss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec);
OM_uint32 JWT_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_buffer_t output_token);
OM_uint32 JWT_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                              qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                              OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 JWT_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec);

// Message protection.
OM_uint32 JWT_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                              qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 JWT_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag, qxgss_qop_t qop_req,
                   qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer);
OM_uint32 JWT_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                     qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state);
OM_uint32 JWT_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                      qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token);
OM_uint32 JWT_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                         qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state);

// Queries.
OM_uint32 JWT_inquire_properties_for_user(OM_uint32* pMinorStatus, qxgss_ctx_id_t pContextHandle,
                                          qxgss_buffer_t pUserPropBuffer);
OM_uint32 JWT_inquire_names_for_mech(OM_uint32* pMinorStatus, qxgss_OID pMechanism, qxgss_OID_set* ppNameTypes);
OM_uint32 JWT_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set);
OM_uint32 JWT_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type, qxgss_OID mech_type,
                             OM_uint32* message_context, qxgss_buffer_t status_string);
OM_uint32 JWT_qop_string_to_int(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_buffer_t pQopValueBuffer,
                                qxgss_qop_t* pQopValueInt);
OM_uint32 JWT_qop_int_to_string(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_qop_t QopValueInt,
                                qxgss_buffer_t pQopValueBuffer);

// The constant text of a JWT minor code, "?" for any other value.
const char* jwterrtostr(OM_uint32 errcode);
// The translation of a qvel status into a JWT minor code.
OM_uint32 JWT_INT_mapper_func(std::int32_t qvel_minor_status);
extern OM_uint32 (*const JWT_INT_mapper)(std::int32_t);
