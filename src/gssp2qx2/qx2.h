// QX2, the library's default logon mechanism: an unauthenticated
// Diffie-Hellman exchange between the driver (initiator) and the gateway
// (acceptor) that keys the protection of the session's messages. The
// user's name and password travel in the session's Connect message under
// these keys; the gateway checks them, not QX2.
//
// Every slot follows the library's convention: the major status is
// returned, the minor status stored through the first argument when it is
// not null. QX2's own minor codes are facility 3, numbers 400 to 437.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_ftn_table.h"

// QX2 minor codes.
enum : OM_uint32 {
  QX2_S_SUCCESS = 0x23000190u,            // 400
  QX2_E_LENGTH_MISMATCH = 0xe3000191u,    // 401
  QX2_E_VERSION_MISMATCH = 0xe3000192u,   // 402
  QX2_E_INVALID_KEY = 0xe3000193u,        // 403
  QX2_E_SEQUENCE = 0xe3000194u,           // 404
  QX2_E_KEY_GENERATION = 0xe3000195u,     // 405
  QX2_E_KEY_COMPUTATION = 0xe3000196u,    // 406
  QX2_E_BYTE_FLIP = 0xe3000197u,          // 407
  QX2_E_NOT_SUPPORTED = 0xe3000198u,      // 408
  QX2_E_HEADER = 0xe3000199u,             // 409
  QX2_W_NOT_QX2_STATUS = 0xa300019au,     // 410
  QX2_W_NOT_QX2_OID = 0xa300019bu,        // 411
  QX2_E_NULL_BUFFER = 0xe300019cu,        // 412
  QX2_E_TOKEN = 0xe300019du,              // 413
  QX2_E_NO_MEMORY = 0xe300019eu,          // 414
  QX2_E_SECRET_MISMATCH = 0xe300019fu,    // 415
  QX2_E_INTERNAL = 0xe30001a0u,           // 416
  QX2_E_MEMORY_ACCESS = 0xe30001a1u,      // 417
  QX2_E_INVALID_CONTEXT = 0xe30001a2u,    // 418
  QX2_E_ALG_CONTEXT = 0xe30001a3u,        // 419
  QX2_S_CONTINUE_NEEDED = 0x230001a4u,    // 420
  QX2_E_NO_CREDENTIALS = 0xe30001a5u,     // 421
  QX2_E_KEY_VERIFICATION = 0xe30001a6u,   // 422
  QX2_E_TRAILER = 0xe30001a7u,            // 423
  QX2_W_ZERO_OFFSET = 0x230001a8u,        // 424
  QX2_E_MIC = 0xe30001a9u,                // 425
  QX2_E_CRYPT = 0xe30001aau,              // 426
  QX2_E_DH_GENERATE = 0xe30001abu,        // 427
  QX2_E_DH_SET = 0xe30001acu,             // 428
  QX2_E_NOT_READY = 0xe30001adu,          // 429
  QX2_E_INVALID_INPUT = 0xe30001aeu,      // 430
  QX2_E_QOP_COUNT = 0xe30001afu,          // 431
  QX2_E_LEGACY_QOP_DISABLED = 0xe30001b0u,// 432
  QX2_E_KEY_SIZE = 0xe30001b1u,           // 433
  QX2_E_ARGUMENT = 0xe30001b2u,           // 434
  QX2_E_AFTER_ESTABLISHED = 0xe30001b3u,  // 435
  QX2_E_CONTEXT_STATE = 0xe30001b4u,      // 436
  QX2_E_DIGEST = 0xe30001b5u,             // 437
};

// What the client offers in its first token: V3 headers, four QOPs and
// the DER wrap token (the bits are those of the token header's word).
inline constexpr std::uint32_t QX2_CAP_CLIENT_OFFER = 0x15;

// The function table (version 1, 21 slots filled).
qxgss_ftn_table_struct* QX2_init();

OM_uint32 QX2_configure(OM_uint32* pMinorStatus, OM_uint32 ClientServer, qxgss_buffer_t pLibPathBuf,
                        qxgss_buffer_t pConfigInfoBuf);

// Credentials.
OM_uint32 QX2_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                           qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                           qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 QX2_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle);
OM_uint32 QX2_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                           OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms);

// Context establishment and the context's life.
OM_uint32 QX2_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                               qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID mech_type,
                               OM_uint32 req_flags, OM_uint32 time_req, qxgss_channel_bindings_t input_chan_bindings,
                               qxgss_buffer_t input_token, qxgss_OID* actual_mech_type, qxgss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec);
OM_uint32 QX2_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                 qxgss_channel_bindings_t input_chan_bindings, qxgss_name_t* src_name,
                                 qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                 OM_uint32* time_rec, qxgss_cred_id_t* delegated_cred_handle);
OM_uint32 QX2_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_buffer_t output_token);
OM_uint32 QX2_export_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* sec_ctx_ext,
                                 qxgss_buffer_t interprocess_token);
OM_uint32 QX2_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                              qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                              OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 QX2_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec);

// Message protection.
OM_uint32 QX2_wrap_size_limit(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, int conf_req_flag,
                              qxgss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 QX2_wrap(OM_uint32* minor_status, qxgss_ctx_id_t sec_ctx_ext, int conf_req_flag, qxgss_qop_t qop_req,
                   qxgss_buffer_t input_message_buffer, int* conf_state, qxgss_buffer_t output_message_buffer);
OM_uint32 QX2_unwrap(OM_uint32* minor_status, qxgss_ctx_id_t sec_ctx_ext, qxgss_buffer_t input_message_buffer,
                     qxgss_buffer_t output_message_buffer, int* conf_state, qxgss_qop_t* qop_state);
OM_uint32 QX2_get_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_qop_t qop_req,
                      qxgss_buffer_t message_buffer, qxgss_buffer_t msg_token);
OM_uint32 QX2_verify_mic(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_buffer_t message_buffer,
                         qxgss_buffer_t token_buffer, qxgss_qop_t* qop_state);

// Queries.
OM_uint32 QX2_inquire_properties_for_user(OM_uint32* pMinorStatus, qxgss_ctx_id_t pContextHandle,
                                          qxgss_buffer_t pUserPropBuffer);
OM_uint32 QX2_inquire_names_for_mech(OM_uint32* pMinorStatus, qxgss_OID pMechanism, qxgss_OID_set* ppNameTypes);
OM_uint32 QX2_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set);
OM_uint32 QX2_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type, qxgss_OID mech_type,
                             OM_uint32* message_context, qxgss_buffer_t status_string);
OM_uint32 QX2_qop_string_to_int(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_buffer_t pQopValueBuffer,
                                qxgss_qop_t* pQopValueInt);
OM_uint32 QX2_qop_int_to_string(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_qop_t QopValueInt,
                                qxgss_buffer_t pQopValueBuffer);

// The constant text of a QX2 minor code, "?" for any other value.
const char* qx2errtostr(OM_uint32 errcode);
// The translation of a qvel status into a QX2 minor code.
OM_uint32 QX2_INT_mapper_func(std::int32_t qvel_minor_status);
extern OM_uint32 (*const QX2_INT_mapper)(std::int32_t);

// The diagnostic memory dump; format is unused.
void QX2_INT_printmem(const void* StartAddress, std::size_t length, std::FILE* fStream, int format);

// Diagnostics switch: nothing in the library sets it; a host may.
extern int qx2_debug_on;
extern const char* const qxgss_desc_client_or_srv[2];
extern const char* const qxgss_desc_encryptionmode[2];
