// What every public call shares: the readiness test, the mechanism's
// function table, the status return, and wrapping of returned objects.
#pragma once

#include "qxgss/qxgss.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_preheader.h"

namespace qxgss_dispatch {

inline bool ready() { return qxgss_INT_LibraryStatus() == QXGSS_READY; }

inline OM_uint32 status(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  gssp_set_minor(pMinor, minor);
  return major;
}

inline OM_uint32 notReady(OM_uint32* pMinor) { return status(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NOT_READY); }
inline OM_uint32 emptySlot(OM_uint32* pMinor) { return status(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_EMPTY_SLOT); }
inline OM_uint32 notOffered(OM_uint32* pMinor) { return status(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED); }

// The function table of a usable mechanism, or null.
inline const qxgss_ftn_table_struct* table(int index) {
  return qxgss_INT_MechUsable(index) ? pMechInfo[index].pMechFtnTable : nullptr;
}

// One slot of a mechanism's table, or null when the table or slot is empty.
#define QXGSS_SLOT(index, op) \
  (qxgss_dispatch::table(index) == nullptr ? nullptr : qxgss_dispatch::table(index)->ftn_gssp_##op)

// A handle check that answers with the kind's own minor status.
inline bool badHandle(OM_uint32* pMinor, const void* handle, qxgss_struct_type_t kind, OM_uint32 kindMinor) {
  if (gssp_verify_preheader(nullptr, handle, kind) == GSS_S_COMPLETE) return false;
  gssp_set_minor(pMinor, kindMinor);
  return true;
}

// Wraps an object the mechanism left in an output handle. When no wrapper
// can be had the object is given back to its mechanism (never handed out
// bare) and the call reports that memory ran out.
template <class H>
bool wrap(H* pHandle, int index, qxgss_struct_type_t kind) {
  if (pHandle == nullptr || qxgss_INT_AllocPreHeader(qxgss_INT_HandleSlot(pHandle), index, kind)) return true;
  OM_uint32 scratch = 0;
  if (kind == QXGSS_STRUCT_CONTEXT) {
    auto* pDelete = QXGSS_SLOT(index, delete_sec_context);
    if (pDelete) pDelete(&scratch, reinterpret_cast<qxgss_ctx_id_t*>(pHandle), nullptr);
  } else if (kind == QXGSS_STRUCT_CRED) {
    auto* pRelease = QXGSS_SLOT(index, release_cred);
    if (pRelease) pRelease(&scratch, reinterpret_cast<qxgss_cred_id_t*>(pHandle));
  } else {
    auto* pRelease = QXGSS_SLOT(index, release_name);
    auto** ppName = reinterpret_cast<qxgss_name_t*>(pHandle);
    if (pRelease) pRelease(&scratch, ppName);
    else gssp_release_name(&scratch, ppName);
  }
  *pHandle = nullptr;
  return false;
}

template <class H>
H real(H handle) {
  return static_cast<H>(qxgss_INT_GetRealStruct(handle));
}

template <class H>
H* unwrapSlot(H* pHandle) {
  return reinterpret_cast<H*>(qxgss_INT_FreePreHeader(qxgss_INT_HandleSlot(pHandle)));
}

inline OM_uint32 outOfMemory(OM_uint32* pMinor) { return status(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY); }

}  // namespace qxgss_dispatch
