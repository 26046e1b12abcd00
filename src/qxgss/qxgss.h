// The security library's public C interface: every call checks that the
// library is configured, checks its handles, chooses one mechanism of the
// mechanism table, calls that mechanism's function-table slot with the
// handles unwrapped, and wraps what comes back, so that a caller only ever
// holds library handles. Statuses: the major status is returned, the
// minor status stored through the first argument when it is not null.
#pragma once

#include "qxgss/gssp_log.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgss_handles.h"

// Minor statuses of the public interface (texts in the core table).
inline constexpr OM_uint32 QXGSS_MINOR_CONTEXT_INIT = 0xe1000089u;    // unknown mechanism or no context pointer
inline constexpr OM_uint32 QXGSS_MINOR_CONTEXT_ACCEPT = 0xe100008au;  // no context pointer
// Stored by qxgss_acquire_cred when the desired set holds two or more mechanisms.
inline constexpr OM_uint32 QXGSS_MINOR_MANY_MECHS = 0xe1000087u;
// Stored by qxgss_acquire_cred when the single OID in the desired set is not in the mechanism
// table.
inline constexpr OM_uint32 QXGSS_MINOR_NO_CRED_FOR_MECH = 0xe1000088u;
// The unknown-mechanism minor of qxgss_inquire_names_for_mech, returned with GSS_S_BAD_MECH.
inline constexpr OM_uint32 QXGSS_MINOR_NO_NAME_TYPES = 0xe100008bu;
// qxgss_canonicalize_name tells two cases apart: this minor stands for an empty mechanism OID, the
// next one for an OID that is present but unknown.
inline constexpr OM_uint32 QXGSS_MINOR_NO_DEFAULT_MECH = 0xe100008cu;
inline constexpr OM_uint32 QXGSS_MINOR_CANONICALIZE = 0xe100008du;
// A null output pointer in qxgss_indicate_mechs.
inline constexpr OM_uint32 QXGSS_MINOR_NO_MECH_SET = 0xe100008eu;
// A null output buffer in qxgss_inquire_properties_for_user.
inline constexpr OM_uint32 QXGSS_MINOR_NO_USER_PROPS = 0xe1000092u;
// This minor and the next mark a null credential in the two store calls, so a log shows which of
// them was used.
inline constexpr OM_uint32 QXGSS_MINOR_STORE_CRED = 0xe100010du;
inline constexpr OM_uint32 QXGSS_MINOR_STORE_CRED_INTO = 0xe100010eu;
// A null or empty token in qxgss_import_cred. It starts with 0xe3 where the others in this list
// start with 0xe1, so a test on the leading byte does not cover them all.
inline constexpr OM_uint32 QXGSS_MINOR_UNREADABLE_INPUT = 0xe300010fu;

// Credentials.
OM_uint32 qxgss_acquire_cred(OM_uint32* pMinor, qxgss_name_t desiredName, OM_uint32 timeReq, qxgss_OID_set desiredMechs,
                             qxgss_cred_usage_t usage, qxgss_cred_id_t* pCred, qxgss_OID_set* pActualMechs,
                             OM_uint32* pTimeRec);
// Null, or a pointer to null, is accepted. After success *pCred is null; after an error it may
// still hold a handle, which then remains the caller's to release.
OM_uint32 qxgss_release_cred(OM_uint32* pMinor, qxgss_cred_id_t* pCred);
// A name returned through pName is a library handle and is given back with qxgss_release_name.
OM_uint32 qxgss_inquire_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_name_t* pName, OM_uint32* pLifetime,
                             qxgss_cred_usage_t* pUsage, qxgss_OID_set* pMechs);
// Not offered; apart from pMinor the arguments are ignored.
OM_uint32 qxgss_add_cred(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_name_t, qxgss_OID, qxgss_cred_usage_t, OM_uint32,
                         OM_uint32, qxgss_cred_id_t*, qxgss_OID_set*, OM_uint32*, OM_uint32*);
OM_uint32 qxgss_inquire_cred_by_mech(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_OID, qxgss_name_t*, OM_uint32*,
                                     OM_uint32*, qxgss_cred_usage_t*);
// On success pToken holds the caller's own copy with the credential's secrets in it, so it must be
// handled as carefully as a password.
OM_uint32 qxgss_export_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_buffer_t pToken);
// Yields no credential: *pCred is left as it was, so it should be set to null before the call.
// *pMech becomes null once the token has passed the test for being empty.
OM_uint32 qxgss_import_cred(OM_uint32* pMinor, qxgss_buffer_t pToken, qxgss_cred_id_t* pCred, qxgss_OID* pMech);
// cred must not be null, since the mechanism is read from it. Passing a different mechanism in
// mech does not redirect the call.
OM_uint32 qxgss_store_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                           OM_uint32 overwrite, OM_uint32 fDefault, qxgss_OID_set* pStored,
                           qxgss_cred_usage_t* pUsageStored);
// The store argument is only read through a const set and remains the caller's.
OM_uint32 qxgss_store_cred_into(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                                OM_uint32 overwrite, OM_uint32 fDefault, qxgss_const_key_value_set_t store,
                                qxgss_OID_set* pStored, qxgss_cred_usage_t* pUsageStored);
// Needs a mechanism OID but no credential; an OID outside the table gives GSS_S_BAD_MECH.
OM_uint32 qxgss_ccache_name_by_mech(OM_uint32* pMinor, qxgss_OID mech, const char* pszName, const char** ppszOldName);
// cred must not be null. Whether the outputs may be null is up to the mechanism, as they are
// passed on without a test.
OM_uint32 qxgss_inquire_imported_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_buffer_t pMechName,
                                      qxgss_OID* pMech, qxgss_buffer_t pToken, qxgss_credtoken_type_t* pType);

// Names.
OM_uint32 qxgss_import_name(OM_uint32* pMinor, qxgss_buffer_t pText, qxgss_OID nameType, qxgss_name_t* pName);
// The handle must not be used after this call, because its wrapper has been taken off.
OM_uint32 qxgss_release_name(OM_uint32* pMinor, qxgss_name_t* pName);
// The names may come from different mechanisms. The answer is stored through pEqual, while the
// return value tells only whether the comparison could be made.
OM_uint32 qxgss_compare_name(OM_uint32* pMinor, qxgss_name_t name1, qxgss_name_t name2, int* pEqual);
// The text belongs to the caller, who gives it back with qxgss_release_buffer.
OM_uint32 qxgss_export_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut);
OM_uint32 qxgss_display_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut, qxgss_OID* pType);
// Treat this as a write to name as well as to pOut: the handle passed in may be moved to mech,
// which changes how later calls on it dispatch. qxgss_acquire_cred does the same to its desired
// name.
OM_uint32 qxgss_canonicalize_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_OID mech, qxgss_name_t* pOut);
// The new handle keeps the mechanism of the source and needs its own qxgss_release_name.
OM_uint32 qxgss_duplicate_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_name_t* pOut);
// The mechanism fills the set; one without this operation gives an error instead of an empty set.
OM_uint32 qxgss_inquire_names_for_mech(OM_uint32* pMinor, qxgss_OID mech, qxgss_OID_set* pNameTypes);
OM_uint32 qxgss_inquire_mechs_for_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_OID_set* pMechs);

// Buffers, OID sets, mechanisms and properties.
OM_uint32 qxgss_release_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer);
// The set lists the mechanisms still in use after configuration, so one that asked to be disabled
// while it was being configured is not offered here. The caller releases the set.
OM_uint32 qxgss_indicate_mechs(OM_uint32* pMinor, qxgss_OID_set* pMechs);
OM_uint32 qxgss_create_empty_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet);
// Takes the address of the set, so the caller should go on with the value found in *pSet after the
// call.
OM_uint32 qxgss_add_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set* pSet);
// Membership is answered through pPresent; the status alone does not say whether the OID was
// found.
OM_uint32 qxgss_test_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set set, int* pPresent);
OM_uint32 qxgss_release_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet);
OM_uint32 qxgss_inquire_version(OM_uint32* pMinor, qxgss_version_desc_struct* pVersion);
OM_uint32 qxgss_inquire_properties_for_mech(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pOut);
// pOut is required, and the context handle decides which mechanism answers.
OM_uint32 qxgss_inquire_properties_for_user(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pOut);
// Both texts are optional and zero-terminated, with lengths that leave the terminator out.
OM_uint32 qxgss_inquire_mech_strings(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pName, qxgss_buffer_t pOidText);

// Operations this library does not offer: GSS_S_UNAVAILABLE.
OM_uint32 qxgss_create_empty_policy_set(OM_uint32* pMinor, qxgss_policy_set_t* pSet);
// Needs no policy set to be called: the arguments are not looked at before the refusal.
OM_uint32 qxgss_add_address_to_policy_set(OM_uint32* pMinor, qxgss_policy_set_t set, qxgss_buffer_t pAddress,
                                          qxgss_policy_t* pPolicy);
OM_uint32 qxgss_release_policy_set(OM_uint32* pMinor, qxgss_policy_set_t set);

// Security contexts and per-message protection.
OM_uint32 qxgss_init_sec_context(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_ctx_id_t* pCtx, qxgss_name_t target,
                                 qxgss_OID mech, OM_uint32 reqFlags, OM_uint32 timeReq,
                                 qxgss_channel_bindings_t bindings, qxgss_buffer_t pInput, qxgss_OID* pActualMech,
                                 qxgss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec);
// The source name and the delegated credential are outputs of handle type, so what the caller
// receives here is released with qxgss_release_name and qxgss_release_cred.
OM_uint32 qxgss_accept_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_cred_id_t cred,
                                   qxgss_buffer_t pInput, qxgss_channel_bindings_t bindings, qxgss_name_t* pSource,
                                   qxgss_OID* pMech, qxgss_buffer_t pOutput, OM_uint32* pRetFlags,
                                   OM_uint32* pTimeRec, qxgss_cred_id_t* pDelegated);
OM_uint32 qxgss_delete_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_buffer_t pOutput);
OM_uint32 qxgss_export_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_buffer_t pToken);
OM_uint32 qxgss_process_context_token(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pToken);
OM_uint32 qxgss_inquire_context(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_name_t* pSource, qxgss_name_t* pTarget,
                                OM_uint32* pLifetime, qxgss_OID* pMech, OM_uint32* pFlags, int* pLocal, int* pOpen);
OM_uint32 qxgss_context_time(OM_uint32* pMinor, qxgss_ctx_id_t ctx, OM_uint32* pTimeRec);
OM_uint32 qxgss_wrap_size_limit(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t qop, OM_uint32 reqOut,
                                OM_uint32* pMaxIn);
OM_uint32 qxgss_wrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t qop, qxgss_buffer_t pIn,
                     int* pConfState, qxgss_buffer_t pOut);
OM_uint32 qxgss_unwrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pIn, qxgss_buffer_t pOut,
                       int* pConfState, qxgss_qop_t* pQop);
OM_uint32 qxgss_get_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_qop_t qop, qxgss_buffer_t pMessage,
                        qxgss_buffer_t pToken);
OM_uint32 qxgss_verify_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pMessage, qxgss_buffer_t pToken,
                           qxgss_qop_t* pQop);

// Status texts, QOP names, mechanism OIDs by name, user properties with
// their encoding, logging, and the policy calls this library does not offer.
OM_uint32 qxgss_display_status(OM_uint32* pMinor, OM_uint32 value, int type, qxgss_OID mech, OM_uint32* pContext,
                               qxgss_buffer_t pText);
OM_uint32 qxgss_qop_string_to_int(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pText, qxgss_qop_t* pQop);
OM_uint32 qxgss_qop_int_to_string(OM_uint32* pMinor, qxgss_OID mech, qxgss_qop_t qop, qxgss_buffer_t pText);
OM_uint32 qxgss_inquire_mech_oid(OM_uint32* pMinor, qxgss_buffer_t pName, qxgss_OID* pOid, qxgss_buffer_t pOidText);
// Fills the buffer's bytes from the algorithm layer's random generator.
OM_uint32 qxgss_random(OM_uint32* pMinor, qxgss_buffer_t pBuffer);
// Extends qxgss_inquire_properties_for_user with a second output buffer for the encoding.
OM_uint32 qxgss_inquire_properties_for_user_with_encoding(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pOut,
                                                          qxgss_buffer_t pEncoded);
OM_uint32 qxgss_inquire_policy_for_user(OM_uint32* pMinor, qxgss_policy_set_t, qxgss_buffer_t, qxgss_name_t);
OM_uint32 qxgss_inquire_qop_for_policy(OM_uint32* pMinor, qxgss_policy_t, qxgss_qop_t*);
OM_uint32 qxgss_inquire_conf_req_flag_for_policy(OM_uint32* pMinor, qxgss_policy_t, int*);
OM_uint32 qxgss_inquire_option_for_policy(OM_uint32* pMinor, qxgss_policy_t, OM_uint32, OM_uint32*);
OM_uint32 qxgss_inquire_status_for_policy(OM_uint32* pMinor, qxgss_policy_t, OM_uint32*);
extern "C" void AlgRoutines();

// Logging and a mechanism's configuration elements, answered by the
// generic layer without a readiness test.
OM_uint32 qxgss_register_logging_callback(OM_uint32* pMinor, gssp_logging_callback_t callback, void* pClosure);
OM_uint32 qxgss_unregister_logging_callback(OM_uint32* pMinor, gssp_logging_callback_t callback);
OM_uint32 qxgss_set_logging_level(OM_uint32* pMinor, int level);
OM_uint32 qxgss_get_logging_level(OM_uint32* pMinor, int* pLevel);
OM_uint32 qxgss_inquire_elements_for_mech(OM_uint32* pMinor, qxgss_OID mech, void* pContext,
                                          gssp_child_element_callback fCallback);
