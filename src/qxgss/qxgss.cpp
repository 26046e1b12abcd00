// The public calls for credentials, names, OID sets, mechanism strings and
// properties. Each has the same shape: readiness, handle checks, the
// mechanism, its slot, the call with handles unwrapped, wrapping of what
// comes back.
#include "qxgss/qxgss.h"

#include <cstdlib>
#include <cstring>

#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_dispatch.h"
#include "qxgss/qxgssutil_userprops.h"
#include "qxgss/gssp_helpers.h"

using namespace qxgss_dispatch;

namespace {

using gssp_help::emptyOid;

// A new zero-terminated copy of a text in a buffer whose length leaves the
// terminator out.
bool copyText(const char* psz, qxgss_buffer_t pOut) {
  // A null text counts as the empty string, so a mechanism entry without a name or OID text still
  // yields a non-null value with length 0.
  const char* p = psz ? psz : "";
  // The terminator is allocated and copied but left out of the length: a text of 5 characters
  // takes 6 bytes and reports length 5.
  std::size_t n = std::strlen(p);
  void* v = std::malloc(n + 1);
  // pOut is written only once the memory is there, so after a failure the caller's buffer is as it
  // was before the call.
  if (v == nullptr) return false;
  std::memcpy(v, p, n + 1);
  pOut->length = n;
  pOut->value = v;
  return true;
}

}  // namespace

// ---- Credentials ----

OM_uint32 qxgss_acquire_cred(OM_uint32* pMinor, qxgss_name_t desiredName, OM_uint32 timeReq, qxgss_OID_set desiredMechs,
                             qxgss_cred_usage_t usage, qxgss_cred_id_t* pCred, qxgss_OID_set* pActualMechs,
                             OM_uint32* pTimeRec) {
  // Nothing may touch the mechanism table before this test passes, because configuration fills the
  // table and frees it again when it fails.
  if (!ready()) return notReady(pMinor);
  // badHandle is given pMinor along with the minor to report, which is why a bare GSS_S_FAILURE is
  // returned here and in the other calls.
  if (badHandle(pMinor, desiredName, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  int index = DefaultMech;
  // One credential is acquired for one mechanism. A null or empty set keeps DefaultMech, a set of
  // one names the mechanism, and a set of two is refused before any OID is looked up.
  if (desiredMechs != nullptr && desiredMechs->count > 1) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MANY_MECHS);
  if (desiredMechs != nullptr && desiredMechs->count == 1) {
    index = qxgss_INT_OidToMechIndex(&desiredMechs->elements[0]);
    // A negative index means the OID has no entry in the table. It has to be stopped here, since
    // the index is used for the slot lookup below.
    if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_NO_CRED_FOR_MECH);
  }
  auto* pSlot = QXGSS_SLOT(index, acquire_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  auto* pWrapper = reinterpret_cast<PreHeader_t*>(desiredName);
  // The handle's header carries the index of the mechanism that later calls dispatch to. A name
  // imported under DefaultMech and used here for another mechanism has its header refreshed with
  // the new index, so the caller's own handle changes: a later qxgss_display_name on it goes to
  // the new mechanism. The null test allows for a call without a desired name.
  if (pWrapper != nullptr && pWrapper->Mech != index) qxgss_INT_RefreshPreHeader(pWrapper, index, QXGSS_STRUCT_NAME);
  // The slot gets the name unwrapped but pCred as the caller passed it, so at this moment *pCred
  // holds the mechanism's own credential. It must not reach the caller before the wrap that
  // follows.
  OM_uint32 major = pSlot(pMinor, real(desiredName), timeReq, desiredMechs, usage, pCred, pActualMechs, pTimeRec);
  // Wrapping is attempted whatever the slot answered, and a failure to wrap replaces the slot's
  // status, even a successful one.
  if (!wrap(pCred, index, QXGSS_STRUCT_CRED)) return outOfMemory(pMinor);
  return major;
}

// Releases a credential through the mechanism that made it, and gives the caller a library handle
// back if the mechanism reports an error and keeps the credential.
OM_uint32 qxgss_release_cred(OM_uint32* pMinor, qxgss_cred_id_t* pCred) {
  if (!ready()) return notReady(pMinor);
  // Releasing nothing counts as success, so cleanup code may call this without testing its handle
  // first. The test also guards the dereference in the next line.
  if (pCred == nullptr || *pCred == nullptr) return status(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  if (badHandle(pMinor, *pCred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  // The index is read while the handle is still wrapped. Once unwrapSlot has run it could no
  // longer be taken from *pCred, yet the rewrapping below needs it.
  int index = qxgss_INT_GetMech(*pCred);
  auto* pSlot = QXGSS_SLOT(index, release_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  // The slot gets the address of the unwrapped handle, not its value, so that it can clear or keep
  // the credential itself.
  OM_uint32 major = pSlot(pMinor, unwrapSlot(pCred));
  // An error with the credential still present means that it was not released. It is wrapped again
  // so that the caller holds a valid library handle and can retry; in the other cases the caller's
  // pointer becomes null.
  if (GSS_ERROR(major) && *pCred != nullptr) {
    if (!wrap(pCred, index, QXGSS_STRUCT_CRED)) return outOfMemory(pMinor);
  } else {
    *pCred = nullptr;
  }
  return major;
}

// The name that comes back belongs to the credential's mechanism and is wrapped with that index,
// so later name calls on it dispatch to the same mechanism.
OM_uint32 qxgss_inquire_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_name_t* pName, OM_uint32* pLifetime,
                             qxgss_cred_usage_t* pUsage, qxgss_OID_set* pMechs) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  int index = qxgss_INT_GetMech(cred);
  auto* pSlot = QXGSS_SLOT(index, inquire_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  OM_uint32 major = pSlot(pMinor, real(cred), pName, pLifetime, pUsage, pMechs);
  if (!wrap(pName, index, QXGSS_STRUCT_NAME)) return outOfMemory(pMinor);
  return major;
}

// There is no readiness test, so the answer is the same before and after configuration.
OM_uint32 qxgss_add_cred(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_name_t, qxgss_OID, qxgss_cred_usage_t, OM_uint32,
                         OM_uint32, qxgss_cred_id_t*, qxgss_OID_set*, OM_uint32*, OM_uint32*) {
  return notOffered(pMinor);
}

OM_uint32 qxgss_inquire_cred_by_mech(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_OID, qxgss_name_t*, OM_uint32*,
                                     OM_uint32*, qxgss_cred_usage_t*) {
  return notOffered(pMinor);
}

// Exports through a local buffer instead of the caller's, so that the mechanism's copy of the
// secrets can be zeroed here and a failed export leaves pToken untouched.
OM_uint32 qxgss_export_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_buffer_t pToken) {
  // The null credential is tested ahead of readiness, so it gets GSS_S_NO_CRED even from a library
  // that is not configured.
  if (cred == nullptr) return status(pMinor, GSS_S_NO_CRED, QXGSS_MINOR_INVALID_ARGUMENT);
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  int index = qxgss_INT_GetMech(cred);
  auto* pSlot = QXGSS_SLOT(index, export_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  // Preset so that a slot which returns without storing a minor still leaves a defined value to
  // report.
  OM_uint32 minor = QXGSS_MINOR_EMPTY_SLOT;
  qxgss_buffer_desc local{0, nullptr};
  // Without pToken the slot is called with a null buffer and the caller learns only the status.
  OM_uint32 major = pSlot(&minor, real(cred), pToken ? &local : nullptr);
  // In the GSS-API status layout the low 16 bits are supplementary information and errors sit
  // above them. A major of 1 therefore goes on to the copy, while anything from 0x10000 upwards
  // ends the call here.
  if (major >= 0x10000u) return status(pMinor, major, minor);
  if (pToken != nullptr) {
    OM_uint32 copyMinor = 0;
    // The copy has a minor of its own, so the slot's minor survives for the final return when
    // copying succeeds.
    OM_uint32 copyMajor = gssp_duplicate_buffer(&copyMinor, &local, pToken);
    // Takes the minor of the release, which is dropped: it must not hide the result of the export
    // or of the copy.
    OM_uint32 scratch = 0;
    // The exported token holds the credential's secrets: zero the copy
    // that stays here whether or not the caller's copy was made.
    gssp_release_secure_buffer(&scratch, &local);
    // Tested after the release, not before it, so this early return cannot skip the zeroing.
    if (copyMajor != GSS_S_COMPLETE) return status(pMinor, copyMajor, copyMinor);
  }
  return status(pMinor, major, minor);
}

// Ends without a credential for every input. The token is tested first, so a null or empty one is
// told apart from the general answer by its own minor.
OM_uint32 qxgss_import_cred(OM_uint32* pMinor, qxgss_buffer_t pToken, qxgss_cred_id_t*, qxgss_OID* pMech) {
  if (!ready()) return notReady(pMinor);
  if (pToken == nullptr || pToken->length == 0)
    return status(pMinor, GSS_S_FAILURE, QXGSS_MINOR_UNREADABLE_INPUT);
  // Cleared so that a caller who looks at the mechanism after the refusal finds null and not an
  // old pointer.
  if (pMech != nullptr) *pMech = nullptr;
  // The mechanism would be named by the credential token's header, whose
  // reader this library does not have: no mechanism is ever reached.
  return notOffered(pMinor);
}

// The mechanism is taken from the credential's handle. The mech argument does not take part in
// that choice and is handed on to the slot unchanged.
OM_uint32 qxgss_store_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                           OM_uint32 overwrite, OM_uint32 fDefault, qxgss_OID_set* pStored,
                           qxgss_cred_usage_t* pUsageStored) {
  if (!ready()) return notReady(pMinor);
  // The major combines a calling error with a routine error, so a caller may test for either part.
  if (cred == nullptr) return status(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED, QXGSS_MINOR_STORE_CRED);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(cred), store_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, real(cred), usage, mech, overwrite, fDefault, pStored, pUsageStored);
}

// Follows the same path as qxgss_store_cred, with the key-value set passed on to the slot as it
// came.
OM_uint32 qxgss_store_cred_into(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                                OM_uint32 overwrite, OM_uint32 fDefault, qxgss_const_key_value_set_t store,
                                qxgss_OID_set* pStored, qxgss_cred_usage_t* pUsageStored) {
  if (!ready()) return notReady(pMinor);
  if (cred == nullptr)
    return status(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED, QXGSS_MINOR_STORE_CRED_INTO);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(cred), store_cred_into);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, real(cred), usage, mech, overwrite, fDefault, store, pStored, pUsageStored);
}

// There is no handle here from which to read a mechanism, so the OID is looked up and an unknown
// one is refused before the slot is fetched.
OM_uint32 qxgss_ccache_name_by_mech(OM_uint32* pMinor, qxgss_OID mech, const char* pszName, const char**) {
  if (!ready()) return notReady(pMinor);
  int index = qxgss_INT_OidToMechIndex(mech);
  if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_BAD_MECH_INDEX);
  auto* pSlot = QXGSS_SLOT(index, ccache_name_by_mech);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, mech, pszName, nullptr);
}

// The outputs go straight to the slot. None of them is a credential, name or context handle, so
// nothing is wrapped on the way back.
OM_uint32 qxgss_inquire_imported_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_buffer_t pMechName,
                                      qxgss_OID* pMech, qxgss_buffer_t pToken, qxgss_credtoken_type_t* pType) {
  if (!ready()) return notReady(pMinor);
  if (cred == nullptr)
    return status(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED, QXGSS_MINOR_INVALID_ARGUMENT);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(cred), inquire_imported_cred);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, real(cred), pMechName, pMech, pToken, pType);
}

// ---- Names ----

OM_uint32 qxgss_import_name(OM_uint32* pMinor, qxgss_buffer_t pText, qxgss_OID nameType, qxgss_name_t* pName) {
  if (!ready()) return notReady(pMinor);
  // Tested before the import because the generic layer's name and the wrapper around it are both
  // stored through this pointer.
  if (pName == nullptr)
    return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_BAD_NAME, QXGSS_MINOR_IMPORT_NAME);
  // No mechanism is known when a name is imported, so the generic layer builds it and the wrapper
  // carries DefaultMech. qxgss_acquire_cred and qxgss_canonicalize_name refresh the header once a
  // mechanism is chosen.
  OM_uint32 major = gssp_import_name(pMinor, pText, nameType, pName);
  if (major == GSS_S_COMPLETE && !wrap(pName, DefaultMech, QXGSS_STRUCT_NAME)) return outOfMemory(pMinor);
  return major;
}

// Gives the name back to the mechanism in its header, or to the generic layer when that mechanism
// has no release of its own.
OM_uint32 qxgss_release_name(OM_uint32* pMinor, qxgss_name_t* pName) {
  if (!ready()) return notReady(pMinor);
  // Read before unwrapSlot, for the same reason as in qxgss_release_cred: afterwards the header is
  // no longer reachable through *pName. A null pointer uses DefaultMech because there is no handle
  // to read.
  int index = (pName == nullptr) ? DefaultMech : qxgss_INT_GetMech(*pName);
  qxgss_name_t* pSlotName = unwrapSlot(pName);
  auto* pSlot = QXGSS_SLOT(index, release_name);
  // For most name calls an empty slot is no error, unlike the credential calls: the generic layer
  // has a routine that takes over.
  return pSlot ? pSlot(pMinor, pSlotName) : gssp_release_name(pMinor, pSlotName);
}

// Compares two names that may belong to different mechanisms.
OM_uint32 qxgss_compare_name(OM_uint32* pMinor, qxgss_name_t name1, qxgss_name_t name2, int* pEqual) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, name1, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE) ||
      badHandle(pMinor, name2, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE))
    return GSS_S_FAILURE;
  int index1 = qxgss_INT_GetMech(name1), index2 = qxgss_INT_GetMech(name2);
  // A mechanism is asked only about two names of its own. With indexes 2 and 2 the slot of 2 is
  // used; with 1 and 2 neither can be expected to read the other's name, so DefaultMech decides.
  int index = index1 == index2 ? index1 : DefaultMech;
  auto* pSlot = QXGSS_SLOT(index, compare_name);
  if (pSlot) return pSlot(pMinor, real(name1), real(name2), pEqual);
  return gssp_compare_name(pMinor, real(name1), real(name2), pEqual);
}

// The text goes directly into the caller's buffer, from the mechanism's slot or from the generic
// export when that slot is empty.
OM_uint32 qxgss_export_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, name, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(name), export_name);
  return pSlot ? pSlot(pMinor, real(name), pOut) : gssp_export_name(pMinor, real(name), pOut);
}

// Dispatches like qxgss_export_name. The name type returned is an OID and not a handle, so it
// needs no wrapping.
OM_uint32 qxgss_display_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_buffer_t pOut, qxgss_OID* pType) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, name, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(name), display_name);
  return pSlot ? pSlot(pMinor, real(name), pOut, pType) : gssp_display_name(pMinor, real(name), pOut, pType);
}

// Produces a name for one given mechanism, and also moves the name passed in to that mechanism.
OM_uint32 qxgss_canonicalize_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_OID mech, qxgss_name_t* pOut) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, name, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  // The mechanism must be stated: an empty OID gets its own minor and does not fall back to
  // DefaultMech as qxgss_acquire_cred does.
  if (emptyOid(mech)) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_NO_DEFAULT_MECH);
  int index = qxgss_INT_OidToMechIndex(mech);
  if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_CANONICALIZE);
  auto* pWrapper = reinterpret_cast<PreHeader_t*>(name);
  // The header is refreshed before the slot call, so the input handle keeps the new index even if
  // canonicalizing then fails.
  if (pWrapper != nullptr && pWrapper->Mech != index) qxgss_INT_RefreshPreHeader(pWrapper, index, QXGSS_STRUCT_NAME);
  auto* pSlot = QXGSS_SLOT(index, canonicalize_name);
  OM_uint32 major =
      pSlot ? pSlot(pMinor, real(name), mech, pOut) : gssp_canonicalize_name(pMinor, real(name), mech, pOut);
  // The result carries the requested mechanism's index, not the one the input name came with.
  if (!wrap(pOut, index, QXGSS_STRUCT_NAME)) return outOfMemory(pMinor);
  return major;
}

// The copy is wrapped with the source's index, so both names dispatch alike. Each has its own
// wrapper and is released separately.
OM_uint32 qxgss_duplicate_name(OM_uint32* pMinor, qxgss_name_t name, qxgss_name_t* pOut) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, name, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  int index = qxgss_INT_GetMech(name);
  auto* pSlot = QXGSS_SLOT(index, duplicate_name);
  OM_uint32 major = pSlot ? pSlot(pMinor, real(name), pOut) : gssp_duplicate_name(pMinor, real(name), pOut);
  if (!wrap(pOut, index, QXGSS_STRUCT_NAME)) return outOfMemory(pMinor);
  return major;
}

// Asks the mechanism found for the OID; there is no generic fallback, so an empty slot is an error
// here.
OM_uint32 qxgss_inquire_names_for_mech(OM_uint32* pMinor, qxgss_OID mech, qxgss_OID_set* pNameTypes) {
  if (!ready()) return notReady(pMinor);
  int index = qxgss_INT_OidToMechIndex(mech);
  if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_NO_NAME_TYPES);
  auto* pSlot = QXGSS_SLOT(index, inquire_names_for_mech);
  if (pSlot == nullptr) return emptySlot(pMinor);
  // The slot receives the table's own OID for the entry, not the caller's pointer.
  return pSlot(pMinor, &pMechInfo[index].MechOid, pNameTypes);
}

// Not offered either, but readiness is tested first, so an unconfigured library reports that
// instead.
OM_uint32 qxgss_inquire_mechs_for_name(OM_uint32* pMinor, qxgss_name_t, qxgss_OID_set*) {
  if (!ready()) return notReady(pMinor);
  return notOffered(pMinor);
}

// ---- Buffers, OID sets, mechanisms, properties ----

OM_uint32 qxgss_release_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer) { return gssp_release_buffer(pMinor, pBuffer); }

// The caller gets a set of its own to release, and the shared one stays intact for later calls.
OM_uint32 qxgss_indicate_mechs(OM_uint32* pMinor, qxgss_OID_set* pMechs) {
  if (!ready()) return notReady(pMinor);
  if (pMechs == nullptr) return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_NO_MECH_SET);
  // A copy of the usable-mechanism set that configuration built.
  return gssp_duplicate_oid_set(pMinor, pIndicateMechsOidSet, pMechs);
}

// The OID set calls need no mechanism and no wrapping: after the readiness test the generic layer
// does the work on the caller's set.
OM_uint32 qxgss_create_empty_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  if (!ready()) return notReady(pMinor);
  return gssp_create_empty_oid_set(pMinor, pSet);
}

OM_uint32 qxgss_add_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set* pSet) {
  if (!ready()) return notReady(pMinor);
  return gssp_add_oid_set_member(pMinor, oid, pSet);
}

OM_uint32 qxgss_test_oid_set_member(OM_uint32* pMinor, qxgss_OID oid, qxgss_OID_set set, int* pPresent) {
  if (!ready()) return notReady(pMinor);
  return gssp_test_oid_set_member(pMinor, oid, set, pPresent);
}

OM_uint32 qxgss_release_oid_set(OM_uint32* pMinor, qxgss_OID_set* pSet) {
  if (!ready()) return notReady(pMinor);
  return gssp_release_oid_set(pMinor, pSet);
}

OM_uint32 qxgss_inquire_version(OM_uint32* pMinor, qxgss_version_desc_struct* pVersion) {
  if (!ready()) return notReady(pMinor);
  return gssp_inquire_version(pMinor, pVersion);
}

// The mechanism is passed on as an OID. No index is looked up here, so an unknown mechanism is
// left to the generic layer to report.
OM_uint32 qxgss_inquire_properties_for_mech(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pOut) {
  if (!ready()) return notReady(pMinor);
  return gssp_inquire_properties_for_mech(pMinor, mech, pOut);
}

// Here the context handle selects the mechanism. The handle is tested before the output pointer,
// so a call with both wrong reports the bad handle.
OM_uint32 qxgss_inquire_properties_for_user(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pOut) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, ctx, QXGSS_STRUCT_CONTEXT, QXGSS_MINOR_BAD_CONTEXT_HANDLE)) return GSS_S_FAILURE;
  if (pOut == nullptr) return status(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_NO_USER_PROPS);
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(ctx), inquire_properties_for_user);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, real(ctx), pOut);
}

// Copies the mechanism's name and its OID text from the table. Either output may be null when only
// the other is wanted; with both null the call just tells whether the mechanism is known.
OM_uint32 qxgss_inquire_mech_strings(OM_uint32* pMinor, qxgss_OID mech, qxgss_buffer_t pName, qxgss_buffer_t pOidText) {
  if (!ready()) return notReady(pMinor);
  int index = qxgss_INT_OidToMechIndex(mech);
  if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_NAME);
  if (pName != nullptr && !copyText(pMechInfo[index].pszMechName, pName)) return outOfMemory(pMinor);
  if (pOidText != nullptr && !copyText(pMechInfo[index].pszMechOidString, pOidText)) return outOfMemory(pMinor);
  return status(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// The policy set calls store nothing in their outputs and need no configured library.
OM_uint32 qxgss_create_empty_policy_set(OM_uint32* pMinor, qxgss_policy_set_t*) { return notOffered(pMinor); }
OM_uint32 qxgss_add_address_to_policy_set(OM_uint32* pMinor, qxgss_policy_set_t, qxgss_buffer_t, qxgss_policy_t*) {
  return notOffered(pMinor);
}
OM_uint32 qxgss_release_policy_set(OM_uint32* pMinor, qxgss_policy_set_t) { return notOffered(pMinor); }
