// Configuration of the Kerberos bridge: the system GSS-API library is
// found, loaded once for the process and bound function by function; the
// mechanism's properties and accepted name types are set up. A failure
// never stops the security library: it leaves this one mechanism out and
// says why in the configuration status text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "gssp2gss/gssp2gss.h"
#include "platform/dynlib.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgssconstants.h"
#include "gssp2gss/gssp2gss_int.h"

// Starts with every slot null. A function the library lacks stays null after configuration too, so
// a slot has to be tested before it is called.
qxgss_ftn_table_struct Gssp2gssFtnTable{};
// The position of a name decides its slot. The bound of 40 makes a 41st name a compile error, but
// a dropped name compiles: it shifts those behind it and leaves a null at the end.
const char* const pszGssp2gssFtnNames[40] = {
    "qxgss_version",          "gss_acquire_cred",          "gss_release_cred",       "gss_inquire_cred",
    "gss_add_cred",           "gss_inquire_cred_by_mech",  "gss_export_cred",        "gss_import_cred",
    "gss_store_cred",         "gss_store_cred_into",       "gss_ccache_name_by_mech", "gss_init_sec_context",
    "gss_accept_sec_context", "gss_delete_sec_context",    "gss_export_sec_context", "gss_process_context_token",
    "gss_inquire_context",    "gss_import_sec_context",    "gss_context_time",       "gss_wrap_size_limit",
    "gss_wrap",               "gss_unwrap",                "gss_get_mic",            "gss_verify_mic",
    "gss_compare_name",       "gss_release_name",          "gss_export_name",        "gss_import_name",
    "gss_inquire_names_for_mech", "gss_inquire_mechs_for_name", "gss_display_name", "gss_canonicalize_name",
    "gss_duplicate_name",     "gss_release_buffer",        "gss_indicate_mechs",     "gss_display_status",
    "gss_add_oid_set_member", "gss_release_oid_set",       "gss_create_empty_oid_set", "gss_test_oid_set_member",
};
pf_gss_krb5_ccache_name ftn_gss_krb5_ccache_name = nullptr;
void* ftn_gss_import_cred = nullptr;
gssp_mechprops_t krb5_mechprops = nullptr;
std::uint32_t fKrb5MechanismIgnoresQop = 0;

namespace {

// The system library's usual place on this platform, tried after the
// configured libraries.
constexpr const char* kDefaultKrb5Library = "libgssapi_krb5.so.2";

// Only disable clears this, so the lines of a successful configuration stay readable and a later
// attempt adds to them.
std::string s_parseStatus;

using gssp2gss_int::result;

// Hands the collected lines to the caller (or drops them) and leaves the
// mechanism out of the library.
OM_uint32 disable(OM_uint32* pMinor, qxgss_buffer_t pConfigInfo) {
  // The copy has no terminating zero; length is the exact byte count. If malloc fails, the
  // caller's buffer is left untouched and the text is dropped.
  if (pConfigInfo != nullptr && !s_parseStatus.empty()) {
    void* p = std::malloc(s_parseStatus.size());
    if (p != nullptr) {
      std::memcpy(p, s_parseStatus.data(), s_parseStatus.size());
      pConfigInfo->value = p;
      pConfigInfo->length = s_parseStatus.size();
    }
  }
  s_parseStatus.clear();
  return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_MECH_ASKS_DISABLE);
}

// Slot k of the table sits k pointers behind the version word's place.
void storeSlot(int k, void* pfn) {
  // The pointer from the symbol lookup is copied bit by bit into a function-pointer member, which
  // works only if both kinds have the same size.
  static_assert(sizeof(void*) == sizeof(pf_gssp_acquire_cred));
  auto* base = reinterpret_cast<unsigned char*>(&Gssp2gssFtnTable.ftn_gssp_acquire_cred);
  // Slot 1 is the first function member, hence k - 1: gss_init_sec_context is name 11 and lands 80
  // bytes in with 8-byte pointers. k must be at least 1, and the members must follow each other in
  // the order of the names.
  std::memcpy(base + (k - 1) * sizeof(void*), &pfn, sizeof pfn);
}

}  // namespace

void gssp2gss_INT_AddParseStatus(const char* pszText) {
  if (pszText == nullptr) return;
  s_parseStatus += "ConfigureWarning: gssp2gss: ";
  s_parseStatus += pszText;
  s_parseStatus += '\n';
}

const std::string& gssp2gss_INT_ParseStatusText() { return s_parseStatus; }

// Resolves the mechanism's OID, opens a library, binds its functions, then reads the properties
// and name types. Nothing is rolled back: a failure in the property checks leaves the table
// filled, so go by the return value and not by the table to learn whether the mechanism is usable.
OM_uint32 gssp2gss_configure(OM_uint32* pMinor, OM_uint32 /*clientServer*/, qxgss_buffer_t /*pLibPath*/,
                             qxgss_buffer_t pConfigInfo) {
  std::uint32_t nDer = 0;
  unsigned char* pDer = nullptr;
  OM_uint32 minor = 0;
  // The dotted string is the OID of Kerberos V5. The encoded form comes back in pDer, which is
  // freed here on both later paths.
  if (gssp_oidstr_to_oidder(&minor, 0, 0, "1.2.840.113554.1.2.2", &nDer, &pDer) != GSS_S_COMPLETE) {
    gssp2gss_INT_AddParseStatus("gssp_oidstr_to_oidder failed: KRB5 mechanism disabled");
    return disable(pMinor, pConfigInfo);
  }
  // Borrows pDer, so the bytes may be freed only after the last call that takes this oid.
  qxgss_OID_desc oid{nDer, pDer};
  int index = -1;
  OM_uint32 major = gssp_oid_to_mechindex(&minor, &oid, &index);
  // A negative index is refused even when the call succeeds, because index subscripts pMechInfo
  // further down.
  if (major != GSS_S_COMPLETE || index < 0) {
    std::free(pDer);
    gssp2gss_INT_AddParseStatus("gssp_oid_to_mechindex failed: KRB5 mechanism disabled");
    return disable(pMinor, pConfigInfo);
  }
  std::uint32_t ignoresQop = 0;
  major = gssp_inquire_one_mech_property_boolean(pMinor, &oid, QXGSS_PROP_MECHANISM_IGNORES_QOP, &ignoresQop);
  std::free(pDer);
  if (major != GSS_S_COMPLETE) return major;
  fKrb5MechanismIgnoresQop = ignoresQop;

  // The library once loaded stays for the process: contexts and names of
  // it may outlive any later configuration attempt.
  plat::DynLib lib;
  std::string loaded;
  const char* pszEnv = std::getenv("QXGSS_KRB5_KRB5LIB");
  // The environment variable takes precedence over the configured list. If its library cannot be
  // opened, the search simply goes on.
  if (pszEnv != nullptr && *pszEnv != 0) {
    lib = plat::DynLib::open(pszEnv);
    if (lib.valid()) loaded = pszEnv;
  }
  const MechInfo_t& m = pMechInfo[index];
  // The first library that opens wins; the loop is skipped altogether if the environment variable
  // already supplied one.
  for (unsigned i = 0; !lib.valid() && i < m.RequiredLibCount; ++i) {
    const char* psz = m.ppRequiredLib != nullptr ? m.ppRequiredLib[i] : nullptr;
    if (psz == nullptr || *psz == 0) continue;
    lib = plat::DynLib::open(psz);
    if (lib.valid()) loaded = psz;
  }
  if (!lib.valid()) {
    lib = plat::DynLib::open(kDefaultKrb5Library);
    if (lib.valid()) loaded = kDefaultKrb5Library;
  }
  if (!lib.valid()) {
    // The last resort, tried only when no named library opened. No "Loaded" line is added in this
    // case.
    lib = plat::DynLib::openSelf();
    if (!lib.valid()) {
      std::string err = plat::DynLib::lastError();
      gssp2gss_INT_AddParseStatus(err.empty() ? "MIT KRB5 Library dlopen failed" : err.c_str());
      return disable(pMinor, pConfigInfo);
    }
  } else {
    gssp2gss_INT_AddParseStatus("Loaded Kerberos provider library");
    gssp2gss_INT_AddParseStatus(loaded.c_str());
  }

  // Clears pointers from an earlier configuration, which would otherwise survive in the slots this
  // library does not fill.
  std::memset(&Gssp2gssFtnTable, 0, sizeof Gssp2gssFtnTable);
  bool fAny = false;
  for (int k = 0; k < 40; ++k) {
    void* pfn = lib.symbol(pszGssp2gssFtnNames[k]);
    // A missing function is no error by itself; the mechanism is dropped only if none of the 40
    // names is found.
    if (pfn == nullptr) continue;
    fAny = true;
    // What index 0 finds would sit in the version word; it is never called.
    if (k > 0) storeSlot(k, pfn);
  }
  if (!fAny) {
    gssp2gss_INT_AddParseStatus("All function pointers are NULL: KRB5 mechanism disabled");
    return disable(pMinor, pConfigInfo);
  }
  ftn_gss_krb5_ccache_name = reinterpret_cast<pf_gss_krb5_ccache_name>(lib.symbol("gss_krb5_ccache_name"));
  ftn_gss_import_cred = lib.symbol("gss_import_cred");
  // Gives up the handle so that lib going out of scope does not unload the code the table now
  // points into.
  lib.release();

  if (krb5_mechprops != nullptr) gssp_release_mechprops(nullptr, &krb5_mechprops);
  if (gssp_get_mechprops(&minor, "KRB5", &krb5_mechprops) != GSS_S_COMPLETE)
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_MECH_ASKS_DISABLE);
  // The two settings are required only when authorization is on and UseLdapConfig is 0. Only the
  // first problem is reported: with no FQDN and LdapNeedcanon 0, the text names the FQDN alone.
  if (krb5_mechprops->AuthorizationSupported == 1 && krb5_mechprops->UseLdapConfig == 0) {
    const char* pszMessage = nullptr;
    const char* fqdn = krb5_mechprops->LdapService.ts_systemfqdn;
    if (fqdn == nullptr || *fqdn == 0)
      pszMessage = "QXGSS config file: System FQDN is missing.";
    else if (krb5_mechprops->LdapNeedcanon == 0)
      pszMessage = "QXGSS config file: Canonicalization is missing.";
    if (pszMessage != nullptr) {
      if (pConfigInfo != nullptr) {
        s_parseStatus += "\nKRB5 Mechanism Disabled:(";
        s_parseStatus += pszMessage;
        s_parseStatus += ")";
      }
      return disable(pMinor, pConfigInfo);
    }
  }
  // A repeated configuration would leak the previous set if it were not released before being
  // replaced.
  if (pGssSupportedNameOids != nullptr) gssp_release_oid_set(nullptr, &pGssSupportedNameOids);
  major = gssp2gss_INT_SetGssSupportedNameTypes(pMinor, &pGssSupportedNameOids);
  if (major != GSS_S_COMPLETE) return major;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}
