// Names of the Kerberos bridge: a library name carries the system name
// made from it on first use, and names the system hands back are wrapped
// into library names that keep the system name.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2gss/gssp2gss_int.h"

using namespace gssp2gss_int;

namespace {

// Gives a name without a system name one; no name is fine.
OM_uint32 ensureSystemName(OM_uint32* pMinor, qxgss_name_t pName) {
  // For a null name the operations below pass a null system name on, leaving the verdict to the
  // system library.
  if (pName == nullptr || pName->pGssName != nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  return gssp2gss_INT_ImportGssName(pMinor, pName);
}

}  // namespace

// Stores the system name in the library name itself, so the work is done once per name. Whoever
// releases the name must release the system name with it, as gssp2gss_release_name does.
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* pMinor, qxgss_name_t pName) {
  if (sys().ftn_gssp_import_name == nullptr) return unavailable(pMinor);
  // Checked before the test for an existing system name, so a name without elements is refused
  // even if it carries one.
  if (pName == nullptr || pName->Count == 0 || pName->pElements == nullptr)
    return result(pMinor, GSS_S_BAD_NAME, GSSP2GSS_E_INPUT);
  // Importing again would overwrite the pointer and lose the system name already held.
  if (pName->pGssName != nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  // Only the first element counts: of a name with three, the second and third do not reach the
  // system library.
  qxgss_name_elem& e = pName->pElements[0];
  qxgss_name_t sysOut = nullptr;
  OM_uint32 major = sys().ftn_gssp_import_name(pMinor, &e.Name, e.pNameType, &sysOut);
  if (GSS_ERROR(major)) return major;
  // Stored only on success, so after a failed import the name is unchanged and can be tried again.
  pName->pGssName = sysOut;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// Replaces a system name by a library name in the same variable. On entry *ppName is really the
// system library's object, whatever its type says; *ppName is changed only once the new record is
// complete.
OM_uint32 gssp2gss_INT_MakeQxgssName(OM_uint32* pMinor, qxgss_name_t* ppName) {
  if (ppName == nullptr || *ppName == nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  if (sys().ftn_gssp_display_name == nullptr || sys().ftn_gssp_release_buffer == nullptr)
    return unavailable(pMinor);
  qxgss_name_t sysName = *ppName;
  qxgss_buffer_desc text{0, nullptr};
  qxgss_OID type = nullptr;
  OM_uint32 major = sys().ftn_gssp_display_name(pMinor, sysName, &text, &type);
  if (GSS_ERROR(major)) return major;
  // All three allocations are tried before one common check; free accepts null, so the failure
  // path needs no case for each.
  auto* pName = static_cast<qxgss_name_t>(std::calloc(1, sizeof(qxgss_name_desc_struct)));
  auto* pElem = static_cast<qxgss_name_elem*>(std::calloc(1, sizeof(qxgss_name_elem)));
  // One byte more than the text, for the terminator: a text of 5 bytes gets 6, while Name.length
  // stays 5. It also keeps the request above zero for an empty text.
  void* pText = std::malloc(text.length + 1);
  OM_uint32 scratch = 0;
  if (pName == nullptr || pElem == nullptr || pText == nullptr) {
    std::free(pName);
    std::free(pElem);
    std::free(pText);
    sys().ftn_gssp_release_buffer(&scratch, &text);
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  // An empty text may come with a null value, which memcpy must not be given.
  if (text.length != 0) std::memcpy(pText, text.value, text.length);
  static_cast<char*>(pText)[text.length] = 0;
  pElem->Name.value = pText;
  pElem->Name.length = text.length;
  // The system's name types are constants of the system library, loaded
  // for the life of the process.
  pElem->pNameType = type;
  pName->Count = 1;
  pName->pElements = pElem;
  // The new record takes over the system name, so no later import is needed and
  // gssp2gss_release_name will release both.
  pName->pGssName = sysName;
  // The text was copied above, so the system's buffer goes back to the library that allocated it.
  sys().ftn_gssp_release_buffer(&scratch, &text);
  *ppName = pName;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// Leaves the comparison to the system library. Although it only compares, it may write to both
// names, since a missing system name is created and kept in them; this matters when names are
// shared between threads.
OM_uint32 gssp2gss_compare_name(OM_uint32* pMinor, qxgss_name_t name1, qxgss_name_t name2, int* pEqual) {
  if (sys().ftn_gssp_compare_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name1);
  // Skipped when the first name failed, so pMinor still describes that failure.
  if (major == GSS_S_COMPLETE) major = ensureSystemName(pMinor, name2);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return sys().ftn_gssp_compare_name(pMinor, sysName(name1), sysName(name2), pEqual);
}

// Releases the system name first and the library's record second, since only the record knows the
// system name.
OM_uint32 gssp2gss_release_name(OM_uint32* pMinor, qxgss_name_t* ppName) {
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  if (ppName == nullptr || *ppName == nullptr) return GSS_S_COMPLETE;
  OM_uint32 sysMajor = GSS_S_COMPLETE, sysMinor = 0;
  if ((*ppName)->pGssName != nullptr) {
    // Returns before anything is freed, so the name remains whole and still belongs to the caller.
    if (sys().ftn_gssp_release_name == nullptr) return unavailable(pMinor);
    qxgss_name_t sysOut = sysName(*ppName);
    // A failure is remembered, not returned at once, so the record below is released in any case.
    sysMajor = sys().ftn_gssp_release_name(&sysMinor, &sysOut);
    (*ppName)->pGssName = nullptr;
  }
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_release_name(&minor, ppName);
  // When both releases fail, the system library's error is the one reported.
  if (GSS_ERROR(sysMajor)) return result(pMinor, sysMajor, sysMinor);
  if (GSS_ERROR(major)) return result(pMinor, major, minor);
  return GSS_S_COMPLETE;
}

// The exported bytes are allocated by the system library, so they go back through
// gssp2gss_release_buffer.
OM_uint32 gssp2gss_export_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut) {
  if (sys().ftn_gssp_export_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return sys().ftn_gssp_export_name(pMinor, sysName(name), pOut);
}

OM_uint32 gssp2gss_inquire_mechs_for_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_OID_set* pSet) {
  if (sys().ftn_gssp_inquire_mechs_for_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return sys().ftn_gssp_inquire_mechs_for_name(pMinor, sysName(name), pSet);
}

// Shows the system library's form of the name, which may differ from the text stored in the name's
// element.
OM_uint32 gssp2gss_display_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut, qxgss_OID* pType) {
  if (sys().ftn_gssp_display_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return sys().ftn_gssp_display_name(pMinor, sysName(name), pOut, pType);
}

// The system library writes its own name to pOut, and the wrap then turns it into a library name
// that owns it.
OM_uint32 gssp2gss_canonicalize_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_OID mech, qxgss_name_t* pOut) {
  if (sys().ftn_gssp_canonicalize_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  major = sys().ftn_gssp_canonicalize_name(pMinor, sysName(name), mech, pOut);
  if (GSS_ERROR(major) || pOut == nullptr) return major;
  OM_uint32 wrapMajor = gssp2gss_INT_MakeQxgssName(pMinor, pOut);
  return GSS_ERROR(wrapMajor) ? wrapMajor : major;
}

// The copy is made from the system name, not from the record: a source with several elements
// yields a name with one, holding the text the system library displays.
OM_uint32 gssp2gss_duplicate_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_name_t* pOut) {
  if (sys().ftn_gssp_duplicate_name == nullptr) return unavailable(pMinor);
  OM_uint32 major = ensureSystemName(pMinor, name);
  if (major != GSS_S_COMPLETE) return major;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  major = sys().ftn_gssp_duplicate_name(pMinor, sysName(name), pOut);
  if (GSS_ERROR(major) || pOut == nullptr) return major;
  OM_uint32 wrapMajor = gssp2gss_INT_MakeQxgssName(pMinor, pOut);
  return GSS_ERROR(wrapMajor) ? wrapMajor : major;
}

// Answered from the library's own list without asking the system library, and the same for every
// mechanism. The caller gets a copy, so the shared list is not at risk.
OM_uint32 gssp2gss_inquire_names_for_mech(OM_uint32* pMinor, qxgss_OID /*mech*/, qxgss_OID_set* pSet) {
  OM_uint32 major = gssp_duplicate_oid_set(pMinor, pGssSupportedNameOids, pSet);
  if (major != GSS_S_COMPLETE) return major;
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// For buffers the system library allocated, such as the texts of display_name and export_name.
OM_uint32 gssp2gss_release_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer) {
  if (sys().ftn_gssp_release_buffer == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_release_buffer(pMinor, pBuffer);
}
OM_uint32 gssp2gss_indicate_mechs(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  if (sys().ftn_gssp_indicate_mechs == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_indicate_mechs(pMinor, pSet);
}
// The set operations all go to the system library, so a set created by
// gssp2gss_create_empty_oid_set is also extended and released by the code that allocated it.
OM_uint32 gssp2gss_add_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set* pSet) {
  if (sys().ftn_gssp_add_oid_set_member == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_add_oid_set_member(pMinor, oid, pSet);
}
OM_uint32 gssp2gss_release_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  if (sys().ftn_gssp_release_oid_set == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_release_oid_set(pMinor, pSet);
}
OM_uint32 gssp2gss_create_empty_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  if (sys().ftn_gssp_create_empty_oid_set == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_create_empty_oid_set(pMinor, pSet);
}
OM_uint32 gssp2gss_test_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set set, int* pPresent) {
  if (sys().ftn_gssp_test_oid_set_member == nullptr) return unavailable(pMinor);
  return sys().ftn_gssp_test_oid_set_member(pMinor, oid, set, pPresent);
}
