// Data built from the configuration, shared with reference counts and
// rebuilt when the configuration file changes: a new entry becomes current
// while older ones live until their last user releases them.
#pragma once

#include <cstdint>

#include "qxgss/configapi.h"
#include "qxgss/qxgss_status.h"

using gssp_cache_data_t = void*;
using gssp_cache_constructor_f = gssp_cache_data_t (*)(qcfg_handle_t hCfg);
using gssp_cache_destructor_f = void (*)(gssp_cache_data_t pData);

inline constexpr std::uint32_t GSSP_CACHE_GUARD = 0x13577531u;

struct gssp_cache_header_desc {
  gssp_cache_header_desc* pNext;
  gssp_cache_data_t pData;
  std::uint32_t uRefCount;
};
using gssp_cache_header_t = gssp_cache_header_desc*;

struct gssp_cache_desc {
  std::uint32_t uHeader;
  gssp_cache_constructor_f pfCtor;
  gssp_cache_destructor_f pfDtor;
  qcfg_handle_t qcfgHandle;  // the cache's own duplicate of the library's handle
  gssp_cache_header_t pHead;  // newest (current) first
  std::uint32_t uTrailer;
};
using gssp_cache_handle_t = gssp_cache_desc*;

OM_uint32 gssp_create_cache(OM_uint32* pMinor, gssp_cache_constructor_f pfCtor, gssp_cache_destructor_f pfDtor,
                            gssp_cache_handle_t* phCache);
OM_uint32 gssp_acquire_cache_entry(OM_uint32* pMinor, gssp_cache_handle_t hCache, gssp_cache_data_t* ppData);
OM_uint32 gssp_release_cache_entry(OM_uint32* pMinor, gssp_cache_handle_t hCache, gssp_cache_data_t pData);
OM_uint32 gssp_display_cache(OM_uint32* pMinor, gssp_cache_handle_t hCache);
// Destroys a cache and every entry (used when a configuration attempt
// fails after making it); a null cache is ignored.
void gssp_INT_destroy_cache(gssp_cache_handle_t hCache);
