// LDAP's entry point: its function table. Kept alone in its unit so that a
// program with a stand-in entry point of its own links without this one.
#include <cstring>

#include "gssp2ldap/ldapv3.h"

namespace {
qxgss_ftn_table_struct s_table;
}

qxgss_ftn_table_struct* ldapv3_init() {
  // Cleared and filled on every call; only the library's one-time
  // configuration calls it, under its lock.
  std::memset(&s_table, 0, sizeof s_table);
  s_table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  s_table.ftn_gssp_acquire_cred = ldapv3_acquire_cred;
  s_table.ftn_gssp_release_cred = ldapv3_release_cred;
  s_table.ftn_gssp_inquire_cred = ldapv3_inquire_cred;
  s_table.ftn_gssp_init_sec_context = ldapv3_init_sec_context;
  s_table.ftn_gssp_accept_sec_context = ldapv3_accept_sec_context;
  s_table.ftn_gssp_delete_sec_context = ldapv3_delete_sec_context;
  s_table.ftn_gssp_export_sec_context = ldapv3_export_sec_context;
  s_table.ftn_gssp_inquire_context = ldapv3_inquire_context;
  s_table.ftn_gssp_context_time = ldapv3_context_time;
  s_table.ftn_gssp_wrap_size_limit = ldapv3_wrap_size_limit;
  s_table.ftn_gssp_wrap = ldapv3_wrap;
  s_table.ftn_gssp_unwrap = ldapv3_unwrap;
  s_table.ftn_gssp_get_mic = ldapv3_get_mic;
  s_table.ftn_gssp_verify_mic = ldapv3_verify_mic;
  s_table.ftn_gssp_inquire_names_for_mech = ldapv3_inquire_names_for_mech;
  s_table.ftn_gssp_indicate_mechs = ldapv3_indicate_mechs;
  s_table.ftn_gssp_display_status = ldapv3_display_status;
  s_table.ftn_gssp_configure = ldapv3_configure;
  s_table.ftn_gssp_inquire_properties_for_user = ldapv3_inquire_properties_for_user;
  s_table.ftn_gssp_qop_string_to_int = ldapv3_qop_string_to_int;
  s_table.ftn_gssp_qop_int_to_string = ldapv3_qop_int_to_string;
  return &s_table;
}
