// QXNEGO's entry point: its function table. Kept alone in its unit so that
// a program with a stand-in entry point of its own links without this one.
#include <cstring>

#include "gssp2qxnego/qxnego.h"

namespace {
qxgss_ftn_table_struct s_table;
}

qxgss_ftn_table_struct* QXNEGO_init() {
  // Cleared and filled on every call; only the library's one-time
  // configuration calls it, under its lock.
  std::memset(&s_table, 0, sizeof s_table);
  s_table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  s_table.ftn_gssp_acquire_cred = QXNEGO_acquire_cred;
  s_table.ftn_gssp_release_cred = QXNEGO_release_cred;
  s_table.ftn_gssp_inquire_cred = QXNEGO_inquire_cred;
  s_table.ftn_gssp_init_sec_context = QXNEGO_init_sec_context;
  s_table.ftn_gssp_accept_sec_context = QXNEGO_accept_sec_context;
  s_table.ftn_gssp_delete_sec_context = QXNEGO_delete_sec_context;
  s_table.ftn_gssp_inquire_context = QXNEGO_inquire_context;
  s_table.ftn_gssp_wrap_size_limit = QXNEGO_wrap_size_limit;
  s_table.ftn_gssp_wrap = QXNEGO_wrap;
  s_table.ftn_gssp_unwrap = QXNEGO_unwrap;
  s_table.ftn_gssp_get_mic = QXNEGO_get_mic;
  s_table.ftn_gssp_verify_mic = QXNEGO_verify_mic;
  s_table.ftn_gssp_inquire_names_for_mech = QXNEGO_inquire_names_for_mech;
  s_table.ftn_gssp_indicate_mechs = QXNEGO_indicate_mechs;
  s_table.ftn_gssp_display_status = QXNEGO_display_status;
  s_table.ftn_gssp_configure = QXNEGO_configure;
  s_table.ftn_gssp_inquire_properties_for_user = QXNEGO_inquire_properties_for_user;
  s_table.ftn_gssp_qop_string_to_int = QXNEGO_qop_string_to_int;
  s_table.ftn_gssp_qop_int_to_string = QXNEGO_qop_int_to_string;
  return &s_table;
}
