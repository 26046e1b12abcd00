// A mechanism's function table: a version word (which must be 1) and 62
// operation slots in a fixed order. Each mechanism's initialisation fills
// one; the public interface dispatches every call through it; a slot the
// mechanism does not implement is null. Every slot takes the minor status
// pointer first and returns the major status.
#pragma once

#include "qxgss/qxgss_buffer.h"
#include "qxgss/qxgss_handles.h"
#include "qxgss/qxgss_status.h"

// These declarations fix the binary contract between the public calls and a mechanism: one
// function pointer type per operation, and one list that turns the operations into table fields
// and name strings. A public call finds the table through its mechanism index, tests the slot for
// null and calls it with real, unwrapped handles. A new operation needs a pf_gssp_ type, an entry
// in the list and a higher slot count. Order matters as much as number, since moving an entry
// shifts the slots of every mechanism built against the table.
inline constexpr OM_uint32 QXGSS_FTN_TABLE_VERSION = 1;
// Leaves out the version word, so the name array has 62 + 1 = 63 entries. A static assertion
// compares this count with the size of the struct; it catches a missing or extra entry, but not
// two that were swapped.
inline constexpr int QXGSS_FTN_SLOT_COUNT = 62;

// What an element walk hands to its caller, one element at a time.
typedef OM_uint32 (*qxgss_element_callback_t)(void* pCallerContext, qxgss_buffer_t pElement);

typedef OM_uint32 (*pf_gssp_acquire_cred)(OM_uint32*, qxgss_name_t, OM_uint32, qxgss_OID_set, qxgss_cred_usage_t,
                                          qxgss_cred_id_t*, qxgss_OID_set*, OM_uint32*);
// Takes the handle's address. It also serves as cleanup when no wrapper can be allocated for a
// credential, and is then given the bare handle.
typedef OM_uint32 (*pf_gssp_release_cred)(OM_uint32*, qxgss_cred_id_t*);
typedef OM_uint32 (*pf_gssp_inquire_cred)(OM_uint32*, qxgss_cred_id_t, qxgss_name_t*, OM_uint32*, qxgss_cred_usage_t*,
                                          qxgss_OID_set*);
// The two lifetimes passed in, and the two handed back, are for the initiator first and the
// acceptor second, as in GSS-API. They share a type, so the compiler will not notice a swap.
typedef OM_uint32 (*pf_gssp_add_cred)(OM_uint32*, qxgss_cred_id_t, qxgss_name_t, qxgss_OID, qxgss_cred_usage_t,
                                      OM_uint32, OM_uint32, qxgss_cred_id_t*, qxgss_OID_set*, OM_uint32*, OM_uint32*);
// Here too the initiator's lifetime comes before the acceptor's.
typedef OM_uint32 (*pf_gssp_inquire_cred_by_mech)(OM_uint32*, qxgss_cred_id_t, qxgss_OID, qxgss_name_t*, OM_uint32*,
                                                  OM_uint32*, qxgss_cred_usage_t*);
typedef OM_uint32 (*pf_gssp_export_cred)(OM_uint32*, qxgss_cred_id_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_import_cred)(OM_uint32*, qxgss_buffer_t, qxgss_cred_id_t*, qxgss_OID*);
// The two adjacent integers are the overwrite flag and then the default flag, following the
// standard store call.
typedef OM_uint32 (*pf_gssp_store_cred)(OM_uint32*, qxgss_cred_id_t, qxgss_cred_usage_t, qxgss_OID, OM_uint32, OM_uint32,
                                        qxgss_OID_set*, qxgss_cred_usage_t*);
// Same order as store_cred, with the key-value set that names the store placed before the outputs.
typedef OM_uint32 (*pf_gssp_store_cred_into)(OM_uint32*, qxgss_cred_id_t, qxgss_cred_usage_t, qxgss_OID, OM_uint32,
                                             OM_uint32, qxgss_const_key_value_set_t, qxgss_OID_set*,
                                             qxgss_cred_usage_t*);
typedef OM_uint32 (*pf_gssp_ccache_name_by_mech)(OM_uint32*, qxgss_OID, const char*, const char**);
// The context is passed by address because the first step creates it there. Of the two adjacent
// integers, the requested flags come first and the requested lifetime second.
typedef OM_uint32 (*pf_gssp_init_sec_context)(OM_uint32*, qxgss_cred_id_t, qxgss_ctx_id_t*, qxgss_name_t, qxgss_OID,
                                              OM_uint32, OM_uint32, qxgss_channel_bindings_t, qxgss_buffer_t,
                                              qxgss_OID*, qxgss_buffer_t, OM_uint32*, OM_uint32*);
// A mechanism that returns delegated credentials must also fill the OID output, since the public
// call derives the credentials' wrapper from it. The source name and the credentials are returned
// bare and wrapped by the caller.
typedef OM_uint32 (*pf_gssp_accept_sec_context)(OM_uint32*, qxgss_ctx_id_t*, qxgss_cred_id_t, qxgss_buffer_t,
                                                qxgss_channel_bindings_t, qxgss_name_t*, qxgss_OID*, qxgss_buffer_t,
                                                OM_uint32*, OM_uint32*, qxgss_cred_id_t*);
// The output buffer can be null: the cleanup paths pass nullptr, so an implementation must test it
// before writing. With a result below 0x10000 the public delete call clears the handle itself.
typedef OM_uint32 (*pf_gssp_delete_sec_context)(OM_uint32*, qxgss_ctx_id_t*, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_export_sec_context)(OM_uint32*, qxgss_ctx_id_t*, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_process_context_token)(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t);
// Pairs of equal type depend on order alone: source name before target name, and at the end the
// locally-initiated flag before the open flag.
typedef OM_uint32 (*pf_gssp_inquire_context)(OM_uint32*, qxgss_ctx_id_t, qxgss_name_t*, qxgss_name_t*, OM_uint32*,
                                             qxgss_OID*, OM_uint32*, int*, int*);
typedef OM_uint32 (*pf_gssp_import_sec_context)(OM_uint32*, qxgss_buffer_t, qxgss_ctx_id_t*);
typedef OM_uint32 (*pf_gssp_context_time)(OM_uint32*, qxgss_ctx_id_t, OM_uint32*);
// The integer passed in is the largest output the caller can take; the answer is the largest
// message that still fits it once wrapped.
typedef OM_uint32 (*pf_gssp_wrap_size_limit)(OM_uint32*, qxgss_ctx_id_t, int, qxgss_qop_t, OM_uint32, OM_uint32*);
// The int passed in asks for confidentiality, and the int pointer reports whether it was applied.
typedef OM_uint32 (*pf_gssp_wrap)(OM_uint32*, qxgss_ctx_id_t, int, qxgss_qop_t, qxgss_buffer_t, int*, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_unwrap)(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t, qxgss_buffer_t, int*, qxgss_qop_t*);
typedef OM_uint32 (*pf_gssp_get_mic)(OM_uint32*, qxgss_ctx_id_t, qxgss_qop_t, qxgss_buffer_t, qxgss_buffer_t);
// Message first, token second. Both are the same buffer type, so exchanging them compiles and only
// shows as a failed verification.
typedef OM_uint32 (*pf_gssp_verify_mic)(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t, qxgss_buffer_t, qxgss_qop_t*);
typedef OM_uint32 (*pf_gssp_compare_name)(OM_uint32*, qxgss_name_t, qxgss_name_t, int*);
// When a returned name cannot be wrapped it is given back through this slot; if the slot is null,
// gssp_release_name is used instead.
typedef OM_uint32 (*pf_gssp_release_name)(OM_uint32*, qxgss_name_t*);
typedef OM_uint32 (*pf_gssp_export_name)(OM_uint32*, qxgss_name_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_import_name)(OM_uint32*, qxgss_buffer_t, qxgss_OID, qxgss_name_t*);
typedef OM_uint32 (*pf_gssp_inquire_names_for_mech)(OM_uint32*, qxgss_OID, qxgss_OID_set*);
typedef OM_uint32 (*pf_gssp_inquire_mechs_for_name)(OM_uint32*, qxgss_name_t, qxgss_OID_set*);
typedef OM_uint32 (*pf_gssp_display_name)(OM_uint32*, qxgss_name_t, qxgss_buffer_t, qxgss_OID*);
typedef OM_uint32 (*pf_gssp_canonicalize_name)(OM_uint32*, qxgss_name_t, qxgss_OID, qxgss_name_t*);
typedef OM_uint32 (*pf_gssp_duplicate_name)(OM_uint32*, qxgss_name_t, qxgss_name_t*);
typedef OM_uint32 (*pf_gssp_release_buffer)(OM_uint32*, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_indicate_mechs)(OM_uint32*, qxgss_OID_set*);
// The OM_uint32 pointer is the message context of GSS-API: the caller starts it at zero and
// repeats the call until it is zero again, getting one message each time.
typedef OM_uint32 (*pf_gssp_display_status)(OM_uint32*, OM_uint32, int, qxgss_OID, OM_uint32*, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_add_oid_set_member)(OM_uint32*, qxgss_OID, qxgss_OID_set*);
typedef OM_uint32 (*pf_gssp_release_oid_set)(OM_uint32*, qxgss_OID_set*);
typedef OM_uint32 (*pf_gssp_create_empty_oid_set)(OM_uint32*, qxgss_OID_set*);
typedef OM_uint32 (*pf_gssp_test_oid_set_member)(OM_uint32*, qxgss_OID, qxgss_OID_set, int*);
typedef OM_uint32 (*pf_gssp_inquire_version)(OM_uint32*, qxgss_version_desc_struct*);
// Has the same shape as qxgss_configure: mode, library path, configuration text.
typedef OM_uint32 (*pf_gssp_configure)(OM_uint32*, OM_uint32, qxgss_buffer_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_inquire_properties_for_mech)(OM_uint32*, qxgss_OID, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_inquire_properties_for_user)(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_inquire_mechstrings)(OM_uint32*, qxgss_OID, qxgss_buffer_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_terminate)(OM_uint32*);
typedef OM_uint32 (*pf_gssp_inquire_ip_policy_for_user)(OM_uint32*, qxgss_buffer_t, qxgss_buffer_t, qxgss_buffer_t,
                                                        qxgss_ip_policy_struct*);
typedef OM_uint32 (*pf_gssp_use_ip_policy_file)(OM_uint32*, qxgss_buffer_t);
// The untyped pointer is the caller's own context for the callback, which takes such a pointer as
// its first argument.
typedef OM_uint32 (*pf_gssp_inquire_elements_for_mech)(OM_uint32*, qxgss_OID, void*, qxgss_element_callback_t);
typedef OM_uint32 (*pf_gssp_inquire_properties_for_user_with_encoding)(OM_uint32*, qxgss_ctx_id_t, qxgss_buffer_t,
                                                                       qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_inquire_imported_cred)(OM_uint32*, qxgss_cred_id_t, qxgss_buffer_t, qxgss_OID*,
                                                   qxgss_buffer_t, qxgss_credtoken_type_t*);
// Follows qxgss_inquire_idp_parameters: the URL buffer first, then the client id.
typedef OM_uint32 (*pf_gssp_inquire_idp_parameters)(OM_uint32*, qxgss_buffer_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_create_empty_policy_set)(OM_uint32*, qxgss_policy_set_t*);
typedef OM_uint32 (*pf_gssp_add_address_to_policy_set)(OM_uint32*, qxgss_policy_set_t, qxgss_buffer_t,
                                                       qxgss_policy_t*);
// Unlike the other release slots for handles and sets, this one takes the set by value. It cannot
// clear the caller's variable, which must not be used afterwards.
typedef OM_uint32 (*pf_gssp_release_policy_set)(OM_uint32*, qxgss_policy_set_t);
typedef OM_uint32 (*pf_gssp_inquire_policy_for_user)(OM_uint32*, qxgss_policy_set_t, qxgss_buffer_t, qxgss_name_t);
typedef OM_uint32 (*pf_gssp_inquire_qop_for_policy)(OM_uint32*, qxgss_policy_t, qxgss_qop_t*);
typedef OM_uint32 (*pf_gssp_inquire_conf_req_flag_for_policy)(OM_uint32*, qxgss_policy_t, int*);
typedef OM_uint32 (*pf_gssp_inquire_option_for_policy)(OM_uint32*, qxgss_policy_t, OM_uint32, OM_uint32*);
// The inverse of the next type; both take the mechanism OID, because quality-of-protection values
// have meaning only within one mechanism.
typedef OM_uint32 (*pf_gssp_qop_string_to_int)(OM_uint32*, qxgss_OID, qxgss_buffer_t, qxgss_qop_t*);
typedef OM_uint32 (*pf_gssp_qop_int_to_string)(OM_uint32*, qxgss_OID, qxgss_qop_t, qxgss_buffer_t);
typedef OM_uint32 (*pf_gssp_inquire_status_for_policy)(OM_uint32*, qxgss_policy_t, OM_uint32*);
typedef OM_uint32 (*pf_gssp_inquire_mech_oid)(OM_uint32*, qxgss_buffer_t, qxgss_OID*, qxgss_buffer_t);

// The 62 operations in slot order; the one list behind the table's fields
// and the names of its entry points.
#define QXGSS_FTN_SLOTS(X)                                                                                       \
  X(acquire_cred) X(release_cred) X(inquire_cred) X(add_cred) X(inquire_cred_by_mech) X(export_cred)             \
  X(import_cred) X(store_cred) X(store_cred_into) X(ccache_name_by_mech) X(init_sec_context)                     \
  X(accept_sec_context) X(delete_sec_context) X(export_sec_context) X(process_context_token) X(inquire_context)  \
  X(import_sec_context) X(context_time) X(wrap_size_limit) X(wrap) X(unwrap) X(get_mic) X(verify_mic)            \
  X(compare_name) X(release_name) X(export_name) X(import_name) X(inquire_names_for_mech)                        \
  X(inquire_mechs_for_name) X(display_name) X(canonicalize_name) X(duplicate_name) X(release_buffer)             \
  X(indicate_mechs) X(display_status) X(add_oid_set_member) X(release_oid_set) X(create_empty_oid_set)           \
  X(test_oid_set_member) X(inquire_version) X(configure) X(inquire_properties_for_mech)                          \
  X(inquire_properties_for_user) X(inquire_mechstrings) X(terminate) X(inquire_ip_policy_for_user)               \
  X(use_ip_policy_file) X(inquire_elements_for_mech) X(inquire_properties_for_user_with_encoding)                \
  X(inquire_imported_cred) X(inquire_idp_parameters) X(create_empty_policy_set) X(add_address_to_policy_set)     \
  X(release_policy_set) X(inquire_policy_for_user) X(inquire_qop_for_policy) X(inquire_conf_req_flag_for_policy) \
  X(inquire_option_for_policy) X(qop_string_to_int) X(qop_int_to_string) X(inquire_status_for_policy)           \
  X(inquire_mech_oid)

// With 8-byte pointers the version word takes 4 bytes plus 4 of padding, so the slots start at
// offset 8 and the table is 8 + 62 * 8 = 504 bytes. init_sec_context, the eleventh slot, then sits
// at 8 + 10 * 8 = 88.
struct qxgss_ftn_table_struct {
  OM_uint32 gssp_version;
// Pastes each list entry twice, so wrap becomes pf_gssp_wrap ftn_gssp_wrap. An entry without a
// matching pointer type does not compile, and QXGSS_SLOT relies on the same field prefix.
#define QXGSS_FTN_FIELD(op) pf_gssp_##op ftn_gssp_##op;
  QXGSS_FTN_SLOTS(QXGSS_FTN_FIELD)
#undef QXGSS_FTN_FIELD
};
typedef qxgss_ftn_table_struct qxgss_ftn_table_desc;
typedef qxgss_ftn_table_struct* qxgss_ftn_table_t;

// The entry-point suffixes of the table's 63 fields, the version word
// first, for a mechanism whose entry points are looked up by name.
extern const char* const ftn_name[QXGSS_FTN_SLOT_COUNT + 1];
