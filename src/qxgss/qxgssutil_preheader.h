// The wrapper behind every name, credential and context handle that the
// public interface hands out: it remembers which mechanism owns the object
// and what kind of object it is, so that a later call can find the
// mechanism again and refuse a handle of the wrong kind.
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_handles.h"

enum qxgss_struct_type_t : std::int32_t {
  QXGSS_STRUCT_NAME = 0,
  QXGSS_STRUCT_CRED = 1,
  QXGSS_STRUCT_CONTEXT = 2,
};

inline constexpr std::int32_t QXGSS_PREHEADER_ID = 0x1234abcd;

struct PreHeader_t {
  std::int32_t PreHeaderId;  // QXGSS_PREHEADER_ID while live, 0 once taken apart
  std::int32_t Mech;
  qxgss_struct_type_t StructType;
  void* pStructure;
};

// Minor statuses of a failed wrapper check: any kind, then per kind.
inline constexpr OM_uint32 QXGSS_MINOR_BAD_PREHEADER = 0xe10000c7u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_NAME_HANDLE = 0xe10000c8u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_CRED_HANDLE = 0xe10000c9u;
inline constexpr OM_uint32 QXGSS_MINOR_BAD_CONTEXT_HANDLE = 0xe10000cau;

// Whether the index names an entry of the mechanism table that is usable.
bool qxgss_INT_MechUsable(int index);

// Puts a new wrapper around the object in *ppSlot (nothing for a null slot
// or object). False when no wrapper could be had; the object then stays in
// the slot unwrapped and the caller must not hand it out.
bool qxgss_INT_AllocPreHeader(void** ppSlot, int index, qxgss_struct_type_t kind);
void qxgss_INT_RefreshPreHeader(PreHeader_t* pWrapper, int index, qxgss_struct_type_t kind);
// Takes the wrapper in *ppSlot apart and leaves the mechanism's object in
// the slot; returns the slot.
void** qxgss_INT_FreePreHeader(void** ppSlot);
void* qxgss_INT_GetRealStruct(const void* pWrapper);
// The wrapper's index when it names a usable entry, else DefaultMech.
int qxgss_INT_GetMech(const void* pWrapper);
// A null handle passes; otherwise guard word, kind and a usable index.
OM_uint32 gssp_verify_preheader(OM_uint32* pMinor, const void* pHandle, qxgss_struct_type_t kind);

// A typed handle's storage seen as the untyped slot the operations take.
template <class H>
void** qxgss_INT_HandleSlot(H* pHandle) {
  return reinterpret_cast<void**>(pHandle);
}
