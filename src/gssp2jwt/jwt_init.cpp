// JWT's entry point: its function table. Kept alone in its unit so that a
// program with a stand-in entry point of its own links without this one.
#include <cstring>

#include "gssp2jwt/jwt.h"

namespace {
qxgss_ftn_table_struct s_table;
}

qxgss_ftn_table_struct* JWT_init() {
  // Cleared and filled on every call; only the library's one-time
  // configuration calls it, under its lock.
  std::memset(&s_table, 0, sizeof s_table);
  s_table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  s_table.ftn_gssp_acquire_cred = JWT_acquire_cred;
  s_table.ftn_gssp_release_cred = JWT_release_cred;
  s_table.ftn_gssp_inquire_cred = JWT_inquire_cred;
  s_table.ftn_gssp_export_cred = JWT_export_cred;
  s_table.ftn_gssp_import_cred = JWT_import_cred;
  s_table.ftn_gssp_init_sec_context = JWT_init_sec_context;
  s_table.ftn_gssp_accept_sec_context = JWT_accept_sec_context;
  s_table.ftn_gssp_delete_sec_context = JWT_delete_sec_context;
  s_table.ftn_gssp_inquire_context = JWT_inquire_context;
  s_table.ftn_gssp_context_time = JWT_context_time;
  s_table.ftn_gssp_wrap_size_limit = JWT_wrap_size_limit;
  s_table.ftn_gssp_wrap = JWT_wrap;
  s_table.ftn_gssp_unwrap = JWT_unwrap;
  s_table.ftn_gssp_get_mic = JWT_get_mic;
  s_table.ftn_gssp_verify_mic = JWT_verify_mic;
  s_table.ftn_gssp_inquire_names_for_mech = JWT_inquire_names_for_mech;
  s_table.ftn_gssp_indicate_mechs = JWT_indicate_mechs;
  s_table.ftn_gssp_display_status = JWT_display_status;
  s_table.ftn_gssp_configure = JWT_configure;
  s_table.ftn_gssp_inquire_properties_for_user = JWT_inquire_properties_for_user;
  s_table.ftn_gssp_inquire_imported_cred = JWT_inquire_imported_cred;
  s_table.ftn_gssp_qop_string_to_int = JWT_qop_string_to_int;
  s_table.ftn_gssp_qop_int_to_string = JWT_qop_int_to_string;
  return &s_table;
}
