// LDAP's process-wide settings: its OID and OID set, its fixed legacy
// protection level and the mechanism properties of "ldap".
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"

gssp_mechprops_t ldap_mechprops = nullptr;
AlgQOP ldapv3_algqop{};
qxgss_OID ldapv3_oid = nullptr;
qxgss_OID_set ldapv3_oidset = nullptr;
std::uint32_t ldapv3_fMechanismIgnoresQop = 0;

namespace {
// The OID is kept in storage of its own: the registry's table may be
// rebuilt by a later configuration.
unsigned char s_abOid[64];
qxgss_OID_desc s_oid{0, s_abOid};
}  // namespace

OM_uint32 ldapv3_INT_getldapoid(OM_uint32* pMinor) {
  qxgss_OID pFound = nullptr;
  OM_uint32 minor = 0;
  if (gssp_mechstr_to_oid(&minor, "ldap", &pFound) != GSS_S_COMPLETE || pFound == nullptr ||
      pFound->length > sizeof s_abOid) {
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  std::memcpy(s_abOid, pFound->elements, pFound->length);
  s_oid.length = pFound->length;
  ldapv3_oid = &s_oid;
  if (ldapv3_oidset != nullptr) gssp_release_oid_set(nullptr, &ldapv3_oidset);
  if (gssp_create_empty_oid_set(&minor, &ldapv3_oidset) != GSS_S_COMPLETE ||
      gssp_add_oid_set_member(&minor, ldapv3_oid, &ldapv3_oidset) != GSS_S_COMPLETE) {
    if (ldapv3_oidset != nullptr) gssp_release_oid_set(nullptr, &ldapv3_oidset);
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

const AlgQOP* ldapv3_INT_getalgqop() { return &ldapv3_algqop; }

OM_uint32 ldapv3_INT_getmechprops(OM_uint32* pMinor, const char* const* ppszNames, std::size_t count) {
  // AES-128 in OFB mode with PKCS5 padding and SHA-1: the level of a
  // gateway that does not negotiate QOPs.
  ldapv3_algqop = AlgQOP{1, 2, 4, 128, 4, 4, 0, 0};
  if (ppszNames == nullptr || count == 0) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_ARGUMENT);
  gssp_mechprops_t pProps = nullptr;
  OM_uint32 minor = 0;
  if (gssp_get_mechprops(&minor, ppszNames[0], &pProps) != GSS_S_COMPLETE) {
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  if (ldap_mechprops != nullptr) gssp_release_mechprops(nullptr, &ldap_mechprops);
  ldap_mechprops = pProps;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/, qxgss_buffer_t /*pLibPathBuf*/,
                           qxgss_buffer_t /*pConfigInfoBuf*/) {
  // A failed look-up leaves the OID null; the properties still decide.
  ldapv3_INT_getldapoid(nullptr);
  static const char* const kNames[] = {"ldap"};
  OM_uint32 propsMinor = 0;
  const OM_uint32 propsMajor = ldapv3_INT_getmechprops(&propsMinor, kNames, 1);
  std::uint32_t fIgnores = 0;
  OM_uint32 minor = 0;
  if (ldapv3_oid != nullptr) {
    OM_uint32 major =
        gssp_inquire_one_mech_property_boolean(&minor, ldapv3_oid, QXGSS_PROP_MECHANISM_IGNORES_QOP, &fIgnores);
    if (major > 0xffffu) return ldap_result(pMinorStatus, major, minor);
  }
  ldapv3_fMechanismIgnoresQop = fIgnores;
  if (propsMajor != GSS_S_COMPLETE) return ldap_result(pMinorStatus, GSS_S_FAILURE, propsMinor);
  return ldap_result(pMinorStatus, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}
