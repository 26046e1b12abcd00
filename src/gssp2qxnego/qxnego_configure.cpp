// QXNEGO's process-wide values: its OID and OID set, the ordered candidate
// list and the name-type sets, built once while the library configures
// itself, and the slots that answer from them alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <initializer_list>

#include "gssp2qxnego/qxnego_internal.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_messages.h"
#include "qxgss/qxgssconstants.h"

// Builds the process-wide tables that credentials and contexts are later checked against and
// copied from. Configuring drops the old tables, resolves QXNEGO's own OID and index, then builds
// its OID set, the candidate list and the name-type sets in that order. The first step that fails
// adds its text to the information buffer and ends the run, and what was built so far stays until
// the next configure drops it. The query slots at the end hand out copies or fixed answers and
// leave these tables unchanged.
NegMechList_desc QxnegoMechList{0, nullptr};
// -1 stands for no index; a failed lookup in configure puts it back to that value.
int QxnegoMechIndex = -1;
qxgss_OID pQxnegoMechOid = nullptr;
qxgss_OID_set pQxnegoMechOidSet = nullptr;
qxgss_OID_set pQxnegoPreferredCredNameTypes = nullptr;
qxgss_OID_set pQxnegoSupportedCredNameTypes = nullptr;
qxgss_OID_set pQxnegoSupportedAllNameTypes = nullptr;

namespace {

// Drops what an earlier configuration built, so that a new one starts clean.
void resetConfiguration() {
  QXNEGO_INT_FreeConfiguredList(&QxnegoMechList);
  QxnegoMechIndex = -1;
  // Cleared but not released, unlike the sets below: this code treats the OID it gets from
  // gssp_mechstr_to_oid as borrowed.
  pQxnegoMechOid = nullptr;
  gssp_release_oid_set(nullptr, &pQxnegoMechOidSet);
  gssp_release_oid_set(nullptr, &pQxnegoPreferredCredNameTypes);
  gssp_release_oid_set(nullptr, &pQxnegoSupportedCredNameTypes);
  gssp_release_oid_set(nullptr, &pQxnegoSupportedAllNameTypes);
}

// Appends the message of a failed configuration to the information buffer
// and asks the library to disable QXNEGO alone.
OM_uint32 fail(OM_uint32* pMinor, qxgss_buffer_t pInfo, const char* pszFormat, const char* pszText) {
  char ach[500];
  int n = std::snprintf(ach, sizeof ach, pszFormat, pszText);
  if (n < 0) n = 0;
  // snprintf returns the length the whole text would have needed, so a long message is cut to what
  // the array holds. A return of 620 gives len 499, the last byte being the terminator; an error
  // gives 0 and nothing is appended.
  const std::size_t len = static_cast<std::size_t>(n) < sizeof ach ? static_cast<std::size_t>(n) : sizeof ach - 1;
  if (pInfo != nullptr && len != 0) {
    // A length without a value is ignored, and realloc of a null pointer allocates afresh. With 40
    // bytes present and a 60-byte message the buffer becomes 100 bytes; no terminating zero is
    // added, so readers must go by length.
    const std::size_t old = pInfo->value != nullptr ? pInfo->length : 0;
    void* pGrown = std::realloc(pInfo->value, old + len);
    // A failed realloc leaves the old block in place, so pInfo still describes the earlier text.
    if (pGrown == nullptr) return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_E_MALLOC);
    std::memcpy(static_cast<char*>(pGrown) + old, ach, len);
    pInfo->value = pGrown;
    pInfo->length = old + len;
  }
  return qxnego_result(pMinor, GSS_S_FAILURE, QXNEGO_MINOR_CONFIGURE_FAILED);
}

// Creates the set and adds the members one by one. On failure a partly filled set stays in *ppSet;
// that is a process-wide pointer here, so the next resetConfiguration releases it. Success stores
// no minor status, which the caller does at its own end.
OM_uint32 buildSet(OM_uint32* pMinor, std::initializer_list<qxgss_OID> members, qxgss_OID_set* ppSet,
                   qxgss_buffer_t pInfo) {
  OM_uint32 minor = 0;
  if (gssp_create_empty_oid_set(&minor, ppSet) != GSS_S_COMPLETE) {
    return fail(pMinor, pInfo, "QXNEGO_configure: Error when calling gssp_create_empty_oid_set(%s) Mechanism Disabled",
                qxgsserrtostr(minor));
  }
  for (qxgss_OID p : members) {
    if (gssp_add_oid_set_member(&minor, p, ppSet) != GSS_S_COMPLETE) {
      return fail(pMinor, pInfo, "QXNEGO_configure: Error when calling gssp_add_oid_set_member(%s) Mechanism Disabled",
                  qxgsserrtostr(minor));
    }
  }
  return GSS_S_COMPLETE;
}

}  // namespace

OM_uint32 QXNEGO_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/, qxgss_buffer_t /*pLibPathBuf*/,
                           qxgss_buffer_t pConfigInfoBuf) {
  // Must come first: the steps below overwrite the same pointers, and sets left from an earlier
  // run would be lost unreleased.
  resetConfiguration();
  OM_uint32 minor = 0;
  if (gssp_mechstr_to_oid(&minor, "QXNEGO", &pQxnegoMechOid) != GSS_S_COMPLETE) {
    return fail(pMinorStatus, pConfigInfoBuf,
                "QXNEGO_configure:  Error when calling gssp_mechstr_to_oid(%s) Mechanism Disabled",
                qxgsserrtostr(minor));
  }
  // A negative index counts as a failure even when the lookup itself reports success.
  if (gssp_oid_to_mechindex(&minor, pQxnegoMechOid, &QxnegoMechIndex) != GSS_S_COMPLETE || QxnegoMechIndex < 0) {
    QxnegoMechIndex = -1;
    return fail(pMinorStatus, pConfigInfoBuf,
                "QXNEGO_configure: Error when calling functiom gssp_oid_to_mechindex(%s) Mechanism Disabled",
                qxgsserrtostr(minor));
  }
  if (OM_uint32 major = buildSet(pMinorStatus, {pQxnegoMechOid}, &pQxnegoMechOidSet, pConfigInfoBuf);
      major != GSS_S_COMPLETE) {
    return major;
  }
  // This minor status is a QXNEGO code, so its text comes from qxnegoerrtostr and not from the
  // library's table used for the other steps.
  if (QXNEGO_INT_InitNegMechList(&minor, &QxnegoMechList) != GSS_S_COMPLETE) {
    return fail(pMinorStatus, pConfigInfoBuf,
                "QXNEGO_configure: Error when calling QXNEGO_INT_InitNegMechList(%s) Mechanism Disabled",
                qxnegoerrtostr(minor));
  }
  if (OM_uint32 major =
          buildSet(pMinorStatus, {GSS_C_NT_QVEL_MECHDATA_UTF8}, &pQxnegoPreferredCredNameTypes, pConfigInfoBuf);
      major != GSS_S_COMPLETE) {
    return major;
  }
  // QXNEGO_acquire_cred refuses name elements of a type outside this set. isLogonText in
  // qxnego_cred.cpp lists the same five types to decide what gets enciphered, so a type added here
  // must be added there too, or its text would be stored readable.
  if (OM_uint32 major = buildSet(pMinorStatus,
                                 {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8,
                                  GSS_C_NT_QVEL_MECHDATA_UTF16, GSS_C_NT_QVEL_MECHDATA_UTF32,
                                  GSS_C_NT_QVEL_MECHDATA_EBCDIC},
                                 &pQxnegoSupportedCredNameTypes, pConfigInfoBuf);
      major != GSS_S_COMPLETE) {
    return major;
  }
  // Duplicated rather than shared, so that adding the host-based service type below gives a set of
  // six while the credential set keeps its five.
  if (gssp_duplicate_oid_set(&minor, pQxnegoSupportedCredNameTypes, &pQxnegoSupportedAllNameTypes) !=
      GSS_S_COMPLETE) {
    return fail(pMinorStatus, pConfigInfoBuf,
                "QXNEGO_configure: Error when calling gssp_duplicate_oid_set(%s) Mechanism Disabled",
                qxgsserrtostr(minor));
  }
  if (gssp_add_oid_set_member(&minor, GSS_C_NT_HOSTBASED_SERVICE, &pQxnegoSupportedAllNameTypes) != GSS_S_COMPLETE) {
    return fail(pMinorStatus, pConfigInfoBuf,
                "QXNEGO_configure: Error when calling gssp_add_oid_set_member(%s) Mechanism Disabled",
                qxgsserrtostr(minor));
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_inquire_names_for_mech(OM_uint32* minor_status, qxgss_OID /*mechanism*/, qxgss_OID_set* name_types) {
  if (name_types == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_MEMORY_ACCESS);
  }
  OM_uint32 minor = 0;
  // The caller receives a set of its own to release, so the process-wide one stays intact.
  OM_uint32 major = gssp_duplicate_oid_set(&minor, pQxnegoSupportedAllNameTypes, name_types);
  if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set) {
  if (mech_set == nullptr) return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QXNEGO_E_MEMORY_ACCESS);
  OM_uint32 minor = 0;
  qxgss_OID pOid = nullptr;
  // Looks the OID up again instead of using pQxnegoMechOid, so the answer does not depend on a
  // completed configure.
  if (gssp_mechstr_to_oid(&minor, "QXNEGO", &pOid) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  OM_uint32 major = gssp_create_empty_oid_set(&minor, mech_set);
  if (major == GSS_S_COMPLETE) major = gssp_add_oid_set_member(&minor, pOid, mech_set);
  if (major != GSS_S_COMPLETE) {
    // Covers a set that was created but could not be filled, so that the caller is not left with
    // an empty one to release.
    gssp_release_oid_set(nullptr, mech_set);
    return qxnego_result(minor_status, major, minor);
  }
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// The arguments are not looked at, so *qop_value keeps whatever the caller had in it.
OM_uint32 QXNEGO_qop_string_to_int(OM_uint32* minor_status, qxgss_OID, qxgss_buffer_t, qxgss_qop_t*) {
  return qxnego_result(minor_status, GSS_S_UNAVAILABLE, QXNEGO_E_NOT_IMPLEMENTED);
}

OM_uint32 QXNEGO_qop_int_to_string(OM_uint32* minor_status, qxgss_OID, qxgss_qop_t, qxgss_buffer_t) {
  return qxnego_result(minor_status, GSS_S_UNAVAILABLE, QXNEGO_E_NOT_IMPLEMENTED);
}

// Reports success without writing to the user name or the domain; callers must set both pointers
// beforehand to be able to tell that nothing came back.
OM_uint32 QXNEGO_get_client_domain_username(OM_uint32* minor_status, qxgss_ctx_id_t*, char**, char**) {
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
