// Mechanism look-ups by name, OID, dotted text and index.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/ascii.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;
using gssp_help::ok;

// Names compare without regard to ASCII case, and must be equally long.
int findUsableByName(const char* pszName) {
  // Testing the table pointer in the condition makes a null table behave like an empty one.
  for (int i = 0; pMechInfo && i < MechCount; ++i) {
    const MechInfo_t& m = pMechInfo[i];
    // Disabled entries and entries without a name are passed over, so a later usable entry with
    // the same name can still match.
    if (m.fUseMech && m.pszMechName && plat::equalFoldASCII(m.pszMechName, pszName)) return i;
  }
  return -1;
}

// The first entry with this OID, usable or not.
int findByOid(const qxgss_OID_desc* pOid) {
  // Since fUseMech is not tested, a disabled mechanism can still be turned into its name, and
  // disabling it twice succeeds both times.
  for (int i = 0; pMechInfo && i < MechCount; ++i)
    if (gssp_oid_equal(&pMechInfo[i].MechOid, pOid)) return i;
  return -1;
}

using gssp_help::emptyOid;

}  // namespace

// Resolves the name among the usable entries and hands out the address of the entry's own OID. An
// unknown name leaves *ppOid null.
OM_uint32 gssp_mechstr_to_oid(OM_uint32* pMinor, const char* pszName, qxgss_OID* ppOid) {
  if (!pszName) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  if (!ppOid) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_OID);
  *ppOid = nullptr;
  int i = findUsableByName(pszName);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  *ppOid = &pMechInfo[i].MechOid;
  return ok(pMinor);
}

OM_uint32 gssp_oid_to_mechstr(OM_uint32* pMinor, const qxgss_OID_desc* pOid, char** ppszName) {
  if (!ppszName) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_NAME);
  // A null OID selects the default mechanism. The range check that follows covers DefaultMech as
  // well as a failed search, and must precede the table access.
  int i = pOid ? findByOid(pOid) : DefaultMech;
  if (i < 0 || i >= MechCount || !pMechInfo) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_NAME);
  *ppszName = pMechInfo[i].pszMechName;
  return ok(pMinor);
}

// The text must match the table's string exactly, character for character. Without a match *ppOid
// keeps its old value, unlike in gssp_mechstr_to_oid.
OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* pMinor, const char* pszOidText, qxgss_OID* ppOid) {
  if (!pszOidText) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  if (!ppOid) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_OID);
  std::string_view text(pszOidText);
  for (int i = 0; pMechInfo && i < MechCount; ++i) {
    const MechInfo_t& m = pMechInfo[i];
    if (m.fUseMech && m.pszMechOidString && text == m.pszMechOidString) {
      *ppOid = &pMechInfo[i].MechOid;
      return ok(pMinor);
    }
  }
  return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
}

// Same name search as gssp_mechstr_to_oid, but it hands out the entry's dotted text; *ppszOidText
// is untouched on failure.
OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* pMinor, const char* pszName, char** ppszOidText) {
  if (!pszName) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  if (!ppszOidText) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_OID_DER_BAD);
  int i = findUsableByName(pszName);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_OID_DER_BAD);
  *ppszOidText = pMechInfo[i].pszMechOidString;
  return ok(pMinor);
}

// Reports success even when the look-up yields a negative index, so the caller must test *pnIndex
// before using it.
OM_uint32 gssp_oid_to_mechindex(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int* pnIndex) {
  if (!pnIndex) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_OID);
  *pnIndex = qxgss_INT_OidToMechIndex(pOid);
  return ok(pMinor);
}

OM_uint32 gssp_mechindex_to_oid(OM_uint32* pMinor, int index, qxgss_OID* ppOid) {
  if (!ppOid) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_OID);
  // Only the range is checked, so the OID of a disabled mechanism is handed out too.
  if (index < 0 || index >= MechCount || !pMechInfo) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  *ppOid = &pMechInfo[index].MechOid;
  return ok(pMinor);
}

// Clears the flag in the shared table itself, which hides the entry from every later name and
// dotted-text look-up. A null OID is refused here and does not stand for the default mechanism.
OM_uint32 gssp_disable_mech(OM_uint32* pMinor, const qxgss_OID_desc* pOid) {
  int i = pOid ? findByOid(pOid) : -1;
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_INVALID_ARGUMENT);
  pMechInfo[i].fUseMech = 0;
  return ok(pMinor);
}

OM_uint32 gssp_get_element_id(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int* pnElementId) {
  if (!pnElementId) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_ELEMENT_ID);
  // A missing or empty OID becomes -1 without reaching the index look-up, so it ends as a bad
  // mechanism.
  int i = emptyOid(pOid) ? -1 : qxgss_INT_OidToMechIndex(pOid);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_ELEMENT_ID);
  *pnElementId = pMechInfo[i].MechElementId;
  return ok(pMinor);
}

// Resolves the OID as gssp_get_element_id does. The table pointer is passed on as it stands, so a
// caller should be ready for null, as gssp_repackage_buffer is.
OM_uint32 gssp_get_ftn_table(OM_uint32* pMinor, const qxgss_OID_desc* pOid, qxgss_ftn_table_struct** ppTable) {
  if (!ppTable) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_ELEMENT_ID);
  int i = emptyOid(pOid) ? -1 : qxgss_INT_OidToMechIndex(pOid);
  if (i < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_ELEMENT_ID);
  *ppTable = pMechInfo[i].pMechFtnTable;
  return ok(pMinor);
}

OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* pMinor, const char* pszUser, qxgss_OID_set* ppSet) {
  if (!pszUser) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  if (!ppSet) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  // No policy restricts any user's mechanisms: the set stays empty.
  return gssp_create_empty_oid_set(pMinor, ppSet);
}

// The name comes as a counted buffer, so it is copied and terminated for the string look-ups. On
// success *ppOid points into the mechanism table, while pOidText receives a heap copy that the
// caller owns.
OM_uint32 gssp_inquire_mech_oid(OM_uint32* pMinor, const qxgss_buffer_desc* pName, qxgss_OID* ppOid,
                                qxgss_buffer_t pOidText) {
  if (!pName || !pName->length || !pName->value) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  // Returns before any look-up, so success here does not show that the name is known, and pOidText
  // is not filled.
  if (!ppOid) return ok(pMinor);
  auto* pszName = static_cast<char*>(std::malloc(pName->length + 1));
  if (!pszName) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(pszName, pName->value, pName->length);
  pszName[pName->length] = 0;
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_mechstr_to_oid(&minor, pszName, ppOid);
  char* pszText = nullptr;
  if (major == GSS_S_COMPLETE && pOidText) major = gssp_mechstr_to_oidstr(&minor, pszName, &pszText);
  // Freed before the outcome is tested, so success and failure both release the name copy.
  std::free(pszName);
  // The major status is always reduced to a bad mechanism; the minor code of the look-up that
  // failed is kept.
  if (major != GSS_S_COMPLETE) return result(pMinor, GSS_S_BAD_MECH, minor);
  if (pOidText) {
    std::size_t n = std::strlen(pszText);
    // malloc(0) may return null, which would be taken for lack of memory, so an empty text still
    // asks for one octet.
    void* pCopy = std::malloc(n ? n : 1);
    if (!pCopy) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    std::memcpy(pCopy, pszText, n);
    pOidText->value = pCopy;
    // The copy has no terminating zero; readers must go by the length.
    pOidText->length = n;
  }
  return ok(pMinor);
}
