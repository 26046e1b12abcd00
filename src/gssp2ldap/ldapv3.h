// LDAP, the directory logon mechanism (initiator only): the driver sends
// the user's logon text (user name, password and directory items) to the
// gateway under a Diffie-Hellman key, and receives the user-property
// records that the gateway's directory look-up produced.
//
// Every slot follows the library's convention: the major status is
// returned, the minor status stored through the first argument when it is
// not null. LDAP's own minor codes are facility 3, numbers 500 to 565.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"

// LDAP minor codes (those the mechanism itself produces).
enum : OM_uint32 {
  LDAP_S_SUCCESS = 0x230001f4u,           // 500
  LDAP_E_NO_MEMORY = 0xe30001f5u,         // 501
  LDAP_E_NULL_BUFFER = 0xe30001f6u,       // 502
  LDAP_E_LENGTH_MISMATCH = 0xe30001f7u,   // 503
  LDAP_E_INVALID_KEY = 0xe30001f9u,       // 505
  LDAP_E_NOT_SUPPORTED = 0xe30001feu,     // 510
  LDAP_E_MODES_MISMATCH = 0xe30001ffu,    // 511
  LDAP_E_HEADER = 0xe3000201u,            // 513
  LDAP_E_NULL_NAME = 0xe3000205u,         // 517
  LDAP_E_NULL_CRED = 0xe3000206u,         // 518
  LDAP_E_DEFECTIVE_CRED = 0xe3000207u,    // 519
  LDAP_E_NULL_TOKEN = 0xe3000208u,        // 520
  LDAP_E_CONTEXT_STATE = 0xe3000209u,     // 521
  LDAP_E_MECHDATA_SYNTAX = 0xe300020au,   // 522
  LDAP_E_NULL_CONTEXT = 0xe300021eu,      // 542
  LDAP_E_NOT_READY = 0xe3000225u,         // 549
  LDAP_E_TOKEN = 0xe3000226u,             // 550
  LDAP_E_INVALID_INPUT = 0xe3000227u,     // 551
  LDAP_E_MEMORY_ACCESS = 0xe3000228u,     // 552
  LDAP_W_NOT_LDAP_STATUS = 0xa3000229u,   // 553
  LDAP_E_QOP_COUNT = 0xe300022bu,         // 555
  LDAP_E_ARGUMENT = 0xe300022eu,          // 558
};

// Capabilities the client offers in its first token: V3 headers, four
// QOPs, the logon text in the second token, the DER wrap token.
inline constexpr std::uint32_t LDAP_CAP_CLIENT_OFFER = 0x1d;

qxgss_ftn_table_struct* ldapv3_init();

OM_uint32 ldapv3_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer, qxgss_buffer_t pLibPathBuf,
                           qxgss_buffer_t pConfigInfoBuf);

OM_uint32 ldapv3_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                              qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                              qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 ldapv3_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle);
OM_uint32 ldapv3_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                              OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms);

OM_uint32 ldapv3_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                                  qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID mech_type,
                                  OM_uint32 req_flags, OM_uint32 time_req,
                                  qxgss_channel_bindings_t input_chan_bindings, qxgss_buffer_t input_token,
                                  qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec);
OM_uint32 ldapv3_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                    qxgss_channel_bindings_t input_chan_bindings, qxgss_name_t* src_name,
                                    qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                    OM_uint32* time_rec, qxgss_cred_id_t* delegated_cred_handle);
OM_uint32 ldapv3_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t output_token);
OM_uint32 ldapv3_export_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t interprocess_token);
OM_uint32 ldapv3_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                                 qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 ldapv3_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec);

OM_uint32 ldapv3_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                                 qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 ldapv3_wrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag, qxgss_qop_t qop_req,
                      qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer);
OM_uint32 ldapv3_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t input_message_buffer,
                        qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state);
OM_uint32 ldapv3_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                         qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token);
OM_uint32 ldapv3_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                            qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state);

OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* pMinorStatus, qxgss_OID pMechanism, qxgss_OID_set* ppNameTypes);
OM_uint32 ldapv3_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set);
OM_uint32 ldapv3_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type,
                                qxgss_OID mech_type, OM_uint32* message_context, qxgss_buffer_t status_string);
OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* pMinorStatus, qxgss_ctx_id_t pContextHandle,
                                             qxgss_buffer_t pUserPropBuffer);
OM_uint32 ldapv3_qop_string_to_int(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_buffer_t pQopValueBuffer,
                                   qxgss_qop_t* pQopValueInt);
OM_uint32 ldapv3_qop_int_to_string(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_qop_t QopValueInt,
                                   qxgss_buffer_t pQopValueBuffer);

// The constant text of an LDAP minor code, "?" for any other value.
const char* ldapv3_errtostr(OM_uint32 errcode);
// The translation of a qvel status into an LDAP minor code.
OM_uint32 ldapv3_INT_mapper_func(std::int32_t qvel_minor_status);
extern OM_uint32 (*const ldapv3_INT_mapper)(std::int32_t);

// Byte order of user-property records, converted in place. Direction 1:
// host to network; any other: network to host. Returns false (and stops)
// at a record whose length is below 6 or runs past the buffer, or at a
// tail too short to be a record.
bool ldapv3_INT_normalize_props(unsigned char* pRecords, std::size_t length, int direction);
std::uint16_t ldapv3_INT_htons(std::uint16_t v);
std::uint32_t ldapv3_INT_htonl(std::uint32_t v);
