// Handle wrappers of the public interface.
#include "qxgss/qxgssutil_preheader.h"

#include <cstdlib>

#include "qxgss/qxgssconstants.h"

// The null and range tests run before the table is read, so with no table every index counts as
// unusable.
bool qxgss_INT_MechUsable(int index) {
  return pMechInfo != nullptr && index >= 0 && index < MechCount && pMechInfo[index].fUseMech != 0;
}

bool qxgss_INT_AllocPreHeader(void** ppSlot, int index, qxgss_struct_type_t kind) {
  if (ppSlot == nullptr || *ppSlot == nullptr) return true;
  auto* p = static_cast<PreHeader_t*>(std::malloc(sizeof(PreHeader_t)));
  if (p == nullptr) return false;
  p->PreHeaderId = QXGSS_PREHEADER_ID;
  p->Mech = index;
  p->StructType = kind;
  // The object must be saved before the slot is overwritten; in the other order the wrapper would
  // point to itself.
  p->pStructure = *ppSlot;
  *ppSlot = p;
  return true;
}

// Rewrites the guard word, index and kind in place; pStructure stays as it was, so the wrapper
// keeps its object.
void qxgss_INT_RefreshPreHeader(PreHeader_t* pWrapper, int index, qxgss_struct_type_t kind) {
  if (pWrapper == nullptr) return;
  pWrapper->PreHeaderId = QXGSS_PREHEADER_ID;
  pWrapper->Mech = index;
  pWrapper->StructType = kind;
}

void** qxgss_INT_FreePreHeader(void** ppSlot) {
  if (ppSlot == nullptr || *ppSlot == nullptr) return ppSlot;
  auto* p = static_cast<PreHeader_t*>(*ppSlot);
  void* pObject = p->pStructure;
  p->PreHeaderId = 0;
  p->pStructure = nullptr;
  std::free(p);
  *ppSlot = pObject;
  return ppSlot;
}

// Only null is checked here, not the guard word, so the caller must pass a real wrapper.
void* qxgss_INT_GetRealStruct(const void* pWrapper) {
  return pWrapper == nullptr ? nullptr : static_cast<const PreHeader_t*>(pWrapper)->pStructure;
}

int qxgss_INT_GetMech(const void* pWrapper) {
  if (pWrapper == nullptr) return DefaultMech;
  int index = static_cast<const PreHeader_t*>(pWrapper)->Mech;
  // An index whose entry is not usable falls back to DefaultMech, which is not itself tested.
  return qxgss_INT_MechUsable(index) ? index : DefaultMech;
}

OM_uint32 gssp_verify_preheader(OM_uint32* pMinor, const void* pHandle, qxgss_struct_type_t kind) {
  if (pHandle != nullptr) {
    auto* p = static_cast<const PreHeader_t*>(pHandle);
    // The guard word is compared first; a name wrapper given where a context is expected fails on
    // StructType.
    if (p->PreHeaderId != QXGSS_PREHEADER_ID || p->StructType != kind || !qxgss_INT_MechUsable(p->Mech)) {
      gssp_set_minor(pMinor, QXGSS_MINOR_BAD_PREHEADER);
      return GSS_S_FAILURE;
    }
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}
