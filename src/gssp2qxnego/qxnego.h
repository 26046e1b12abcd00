// QXNEGO, the negotiating mechanism: a context of its own holds no keys
// but runs several of the library's other mechanisms (its candidates) side
// by side through their function tables, settles on one of them, and from
// then on forwards every per-message call to the selected candidate.
//
// Every slot returns the major status and stores the minor status through
// its first argument when that is not null. QXNEGO's own minor codes are
// facility 3, numbers 1000 to 1069.
#pragma once

#include <cstdint>

#include "gssp2qxnego/qxnego_types.h"
#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"

// The success codes 1000 and 1001 are in qxnego_types.h.
enum : OM_uint32 {
  QXNEGO_W_NOT_QXNEGO_STATUS = 0xa3000403u,  // 1027, a warning
  QXNEGO_E_NOT_IMPLEMENTED = qxnego_minor(1010),
  QXNEGO_E_INTERNAL = qxnego_minor(1011),
  QXNEGO_E_BAD_MECH_OID = qxnego_minor(1012),
  QXNEGO_E_BAD_NAMETYPE = qxnego_minor(1013),
  QXNEGO_E_INVALID_INPUT = qxnego_minor(1014),
  QXNEGO_E_MEMORY_ACCESS = qxnego_minor(1015),
  QXNEGO_E_MALLOC = qxnego_minor(1016),
  QXNEGO_E_CALLOC = qxnego_minor(1017),
  QXNEGO_E_NULL_BUFFER = qxnego_minor(1018),
  QXNEGO_E_NO_CREDENTIALS = qxnego_minor(1020),
  QXNEGO_E_BAD_CRED_USAGE = qxnego_minor(1021),
  QXNEGO_E_NULL_NAME = qxnego_minor(1022),
  QXNEGO_E_INVALID_CONTEXT = qxnego_minor(1023),
  QXNEGO_E_INVALID_NEG_CONTEXT = qxnego_minor(1024),
  QXNEGO_E_NOT_READY = qxnego_minor(1025),
  QXNEGO_E_NULL_TOKEN = qxnego_minor(1026),
  QXNEGO_E_NO_MECHS = qxnego_minor(1030),
  QXNEGO_E_INIT_LIST = qxnego_minor(1031),
  QXNEGO_E_EMPTY_LIST = qxnego_minor(1032),
  QXNEGO_E_COPY_LIST = qxnego_minor(1033),
  QXNEGO_E_NO_LOG = qxnego_minor(1034),
  QXNEGO_E_BAD_TOKEN_TYPE = qxnego_minor(1035),
  QXNEGO_E_INIT_NOT_FIRST = qxnego_minor(1036),
  QXNEGO_E_BAD_MECH_STATE = qxnego_minor(1037),
  QXNEGO_E_BAD_MECH_REASON = qxnego_minor(1038),
  QXNEGO_E_BAD_NEG_STATE = qxnego_minor(1039),
  QXNEGO_E_UNSUPPORTED_NEG_STATE = qxnego_minor(1040),
  QXNEGO_E_NOTHING_SELECTED = qxnego_minor(1041),
  QXNEGO_E_SELECTED_OID = qxnego_minor(1042),
  QXNEGO_E_SELECTED_NOT_FOUND = qxnego_minor(1043),
  QXNEGO_E_UNAVAILABLE_MECH = qxnego_minor(1044),
  QXNEGO_E_NOTHING_TO_ENCODE = qxnego_minor(1050),
  QXNEGO_E_DECODE_NEGMECH = qxnego_minor(1051),
  QXNEGO_E_NO_AUTHCID = qxnego_minor(1052),
  QXNEGO_E_DECODE_INIT = qxnego_minor(1053),
  QXNEGO_E_DECODE_RESP = qxnego_minor(1054),
  QXNEGO_E_SYNTAX = qxnego_minor(1060),
  QXNEGO_E_HEADER = qxnego_minor(1061),
  QXNEGO_E_MIC = qxnego_minor(1062),
  QXNEGO_E_MULTIPLE_AUTHCID = qxnego_minor(1063),
  QXNEGO_E_MULTIPLE_USER = qxnego_minor(1064),
  QXNEGO_E_MULTIPLE_PROFILE = qxnego_minor(1065),
  QXNEGO_E_UNKNOWN_PROPERTY = qxnego_minor(1066),
  QXNEGO_E_NOT_SUPPORTED = qxnego_minor(1067),
  QXNEGO_E_AFTER_ESTABLISHED = qxnego_minor(1068),
  QXNEGO_E_NAME_ENCODING = qxnego_minor(1069),
};

// What a failed configure hands the library core: QXNEGO alone is disabled.
inline constexpr OM_uint32 QXNEGO_MINOR_CONFIGURE_FAILED = QXGSS_MINOR_MECH_ASKS_DISABLE;

// The function table (version 1, 19 slots filled).
qxgss_ftn_table_struct* QXNEGO_init();

OM_uint32 QXNEGO_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer, qxgss_buffer_t pLibPathBuf,
                           qxgss_buffer_t pConfigInfoBuf);

// Credentials: the logon name, kept until the first context step acquires
// every candidate's own credential from it.
OM_uint32 QXNEGO_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                              qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                              qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 QXNEGO_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle);
OM_uint32 QXNEGO_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                              OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms);

// Context establishment: the negotiation.
OM_uint32 QXNEGO_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                                  qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID mech_type,
                                  OM_uint32 req_flags, OM_uint32 time_req,
                                  qxgss_channel_bindings_t input_chan_bindings, qxgss_buffer_t input_token,
                                  qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec);
OM_uint32 QXNEGO_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                    qxgss_channel_bindings_t input_chan_bindings, qxgss_name_t* src_name,
                                    qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                    OM_uint32* time_rec, qxgss_cred_id_t* delegated_cred_handle);
OM_uint32 QXNEGO_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t output_token);
OM_uint32 QXNEGO_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                                 qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open);

// Message protection, forwarded to the selected candidate.
OM_uint32 QXNEGO_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                                 qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 QXNEGO_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                      qxgss_qop_t qop_req, qxgss_buffer_t input_message_buffer, int* conf_state,
                      qxgss_buffer_t output_message_buffer);
OM_uint32 QXNEGO_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                        qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state);
OM_uint32 QXNEGO_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                         qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token);
OM_uint32 QXNEGO_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                            qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state);

// Queries.
OM_uint32 QXNEGO_inquire_names_for_mech(OM_uint32* minor_status, qxgss_OID mechanism, qxgss_OID_set* name_types);
OM_uint32 QXNEGO_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set);
OM_uint32 QXNEGO_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type,
                                qxgss_OID mech_type, OM_uint32* message_context, qxgss_buffer_t status_string);
OM_uint32 QXNEGO_inquire_properties_for_user(OM_uint32* minor_status, qxgss_ctx_id_t context_handle,
                                             qxgss_buffer_t user_properties);
OM_uint32 QXNEGO_qop_string_to_int(OM_uint32* minor_status, qxgss_OID mech_type, qxgss_buffer_t qop_text,
                                   qxgss_qop_t* qop_value);
OM_uint32 QXNEGO_qop_int_to_string(OM_uint32* minor_status, qxgss_OID mech_type, qxgss_qop_t qop_value,
                                   qxgss_buffer_t qop_text);
// Exported for callers that ask every mechanism; it has nothing to say.
OM_uint32 QXNEGO_get_client_domain_username(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                            char** user_name, char** domain);

// The constant text of a QXNEGO minor code, "?" for any other value.
const char* qxnegoerrtostr(OM_uint32 errcode);
// The translation of a qvel status into a QXNEGO minor code.
OM_uint32 QXNEGO_INT_mapper_func(std::int32_t qvel_minor_status);
extern OM_uint32 (*const QXNEGO_INT_mapper)(std::int32_t);

inline OM_uint32 qxnego_result(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  if (pMinor != nullptr) *pMinor = minor;
  return major;
}
