// QX2's entry point: its function table. Kept alone in its unit so that a
// program with a stand-in entry point of its own links without this one.
#include <cstring>

#include "gssp2qx2/qx2.h"

namespace {
qxgss_ftn_table_struct s_table;
}

qxgss_ftn_table_struct* QX2_init() {
  // Cleared and filled on every call; only the library's one-time
  // configuration calls it, under its lock.
  std::memset(&s_table, 0, sizeof s_table);
  s_table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  s_table.ftn_gssp_acquire_cred = QX2_acquire_cred;
  s_table.ftn_gssp_release_cred = QX2_release_cred;
  s_table.ftn_gssp_inquire_cred = QX2_inquire_cred;
  s_table.ftn_gssp_init_sec_context = QX2_init_sec_context;
  s_table.ftn_gssp_accept_sec_context = QX2_accept_sec_context;
  s_table.ftn_gssp_delete_sec_context = QX2_delete_sec_context;
  s_table.ftn_gssp_export_sec_context = QX2_export_sec_context;
  s_table.ftn_gssp_inquire_context = QX2_inquire_context;
  s_table.ftn_gssp_context_time = QX2_context_time;
  s_table.ftn_gssp_wrap_size_limit = QX2_wrap_size_limit;
  s_table.ftn_gssp_wrap = QX2_wrap;
  s_table.ftn_gssp_unwrap = QX2_unwrap;
  s_table.ftn_gssp_get_mic = QX2_get_mic;
  s_table.ftn_gssp_verify_mic = QX2_verify_mic;
  s_table.ftn_gssp_inquire_names_for_mech = QX2_inquire_names_for_mech;
  s_table.ftn_gssp_indicate_mechs = QX2_indicate_mechs;
  s_table.ftn_gssp_display_status = QX2_display_status;
  s_table.ftn_gssp_configure = QX2_configure;
  s_table.ftn_gssp_inquire_properties_for_user = QX2_inquire_properties_for_user;
  s_table.ftn_gssp_qop_string_to_int = QX2_qop_string_to_int;
  s_table.ftn_gssp_qop_int_to_string = QX2_qop_int_to_string;
  return &s_table;
}
