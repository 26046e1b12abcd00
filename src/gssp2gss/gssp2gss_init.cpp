// The Kerberos bridge's entry point: its function table. Kept alone in its
// unit so that a program with a stand-in entry point links without it.
#include <cstring>

#include "gssp2gss/gssp2gss.h"

namespace {
qxgss_ftn_table_struct s_table;
}

qxgss_ftn_table_struct* gssp2gss_init() {
  // Cleared and filled on every call; only the library's one-time
  // configuration calls it, under its lock.
  std::memset(&s_table, 0, sizeof s_table);
  s_table.gssp_version = QXGSS_FTN_TABLE_VERSION;
#define GSSP2GSS_SLOT(op) s_table.ftn_gssp_##op = gssp2gss_##op;
  GSSP2GSS_SLOT(acquire_cred)
  GSSP2GSS_SLOT(release_cred)
  GSSP2GSS_SLOT(inquire_cred)
  GSSP2GSS_SLOT(export_cred)
  GSSP2GSS_SLOT(import_cred)
  GSSP2GSS_SLOT(store_cred)
  GSSP2GSS_SLOT(store_cred_into)
  GSSP2GSS_SLOT(ccache_name_by_mech)
  GSSP2GSS_SLOT(init_sec_context)
  GSSP2GSS_SLOT(delete_sec_context)
  GSSP2GSS_SLOT(export_sec_context)
  GSSP2GSS_SLOT(inquire_context)
  GSSP2GSS_SLOT(context_time)
  GSSP2GSS_SLOT(wrap_size_limit)
  GSSP2GSS_SLOT(wrap)
  GSSP2GSS_SLOT(unwrap)
  GSSP2GSS_SLOT(get_mic)
  GSSP2GSS_SLOT(verify_mic)
  GSSP2GSS_SLOT(compare_name)
  GSSP2GSS_SLOT(release_name)
  GSSP2GSS_SLOT(export_name)
  GSSP2GSS_SLOT(inquire_names_for_mech)
  GSSP2GSS_SLOT(inquire_mechs_for_name)
  GSSP2GSS_SLOT(display_name)
  GSSP2GSS_SLOT(canonicalize_name)
  GSSP2GSS_SLOT(duplicate_name)
  GSSP2GSS_SLOT(release_buffer)
  GSSP2GSS_SLOT(indicate_mechs)
  GSSP2GSS_SLOT(display_status)
  GSSP2GSS_SLOT(add_oid_set_member)
  GSSP2GSS_SLOT(release_oid_set)
  GSSP2GSS_SLOT(create_empty_oid_set)
  GSSP2GSS_SLOT(test_oid_set_member)
  GSSP2GSS_SLOT(configure)
  GSSP2GSS_SLOT(inquire_properties_for_user)
  GSSP2GSS_SLOT(inquire_imported_cred)
  GSSP2GSS_SLOT(qop_string_to_int)
  GSSP2GSS_SLOT(qop_int_to_string)
#undef GSSP2GSS_SLOT
  return &s_table;
}
