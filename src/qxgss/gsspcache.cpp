// The configuration cache. Every list and count change happens under the
// lock of the cache's own configuration handle; the file callback runs
// inside that lock when the handle re-reads a changed file.
#include "qxgss/gsspcache.h"
#include "qxgss/gssp_helpers.h"

#include <cstdio>
#include <new>

namespace {

using gssp_help::result;
using gssp_help::ok;

// Both guards must match. They are set once the callback is registered and cleared on destruction,
// so a handle outside that span is refused.
bool valid(const gssp_cache_desc* h) {
  return h != nullptr && h->uHeader == GSSP_CACHE_GUARD && h->uTrailer == GSSP_CACHE_GUARD;
}

// Does not unlink the entry; the caller must take it out of the list or replace it as head.
void destroyEntry(gssp_cache_desc* h, gssp_cache_header_t e) {
  h->pfDtor(e->pData);
  delete e;
}

// Puts freshly built data at the head while older data lives on for its holders. If building
// fails, the old head stays in use; the return value is nullptr either way.
const void* onFileUpdate(qcfg_phase_t phase, void* pClosure) {
  if (phase != QCFG_UPDATE_UPDATE) return nullptr;
  auto* h = static_cast<gssp_cache_desc*>(pClosure);
  gssp_cache_data_t pData = h->pfCtor(h->qcfgHandle);
  if (pData == nullptr) return nullptr;
  auto* e = new (std::nothrow) gssp_cache_header_desc{nullptr, pData, 1};
  if (e == nullptr) {
    h->pfDtor(pData);
    return nullptr;
  }
  gssp_cache_header_t pOld = h->pHead;
  // The head's count includes one reference for the cache itself, dropped here. A count of 1 means
  // no holders, so the entry goes at once; a count of 3 falls to 2, and the entry waits behind the
  // new head for two releases.
  if (pOld != nullptr && --pOld->uRefCount == 0) {
    e->pNext = pOld->pNext;
    destroyEntry(h, pOld);
  } else {
    e->pNext = pOld;
  }
  h->pHead = e;
  return nullptr;
}

// With an image configuration nothing is rebuilt, so the first entry stays the head.
const void* onImageUpdate(qcfg_phase_t, void*) { return nullptr; }

}  // namespace

OM_uint32 gssp_create_cache(OM_uint32* pMinor, gssp_cache_constructor_f pfCtor, gssp_cache_destructor_f pfDtor,
                            gssp_cache_handle_t* phCache) {
  if (phCache == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  *phCache = nullptr;
  if (pfCtor == nullptr || pfDtor == nullptr) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  auto* h = new (std::nothrow) gssp_cache_desc{0, pfCtor, pfDtor, nullptr, nullptr, 0};
  if (h == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  // The cache works on its own duplicate handle, which is also its lock.
  h->qcfgHandle = QcfgDuplicateHandle(pQcfgHandle);
  int fImage = 0;
  if (h->qcfgHandle == nullptr || QcfgIsImage(h->qcfgHandle, &fImage) != 0 ||
      QcfgRegisterUpdateCallback(h->qcfgHandle, fImage ? onImageUpdate : onFileUpdate, h) != 0) {
    if (h->qcfgHandle != nullptr) QcfgCloseFile(h->qcfgHandle);
    delete h;
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_CONFIG_HANDLE);
  }
  h->uHeader = h->uTrailer = GSSP_CACHE_GUARD;
  gssp_cache_data_t pData = pfCtor(h->qcfgHandle);
  // A constructor that returns null is reported as QXGSS_MINOR_NO_MEMORY, just like a failed
  // allocation.
  h->pHead = pData != nullptr ? new (std::nothrow) gssp_cache_header_desc{nullptr, pData, 1} : nullptr;
  if (h->pHead == nullptr) {
    if (pData != nullptr) pfDtor(pData);
    // Closed before h is deleted, because the registered callback has h as its closure.
    QcfgCloseFile(h->qcfgHandle);
    delete h;
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  *phCache = h;
  return ok(pMinor);
}

OM_uint32 gssp_acquire_cache_entry(OM_uint32* pMinor, gssp_cache_handle_t h, gssp_cache_data_t* ppData) {
  if (!valid(h)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  if (ppData == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  if (QcfgLock(h->qcfgHandle) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CACHE_LOCK);
  // Read pHead only after locking, since taking the lock may run onFileUpdate and replace it. A
  // new entry goes from 1 to 2 here.
  ++h->pHead->uRefCount;
  gssp_cache_data_t pData = h->pHead->pData;
  if (QcfgUnlock(h->qcfgHandle) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CACHE_UNLOCK);
  *ppData = pData;
  return ok(pMinor);
}

// Finds the entry by its data pointer, so pass exactly what gssp_acquire_cache_entry returned.
OM_uint32 gssp_release_cache_entry(OM_uint32* pMinor, gssp_cache_handle_t h, gssp_cache_data_t pData) {
  if (!valid(h)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  if (pData == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  // Releasing never refreshes: the lock here only serialises the counts.
  if (QcfgLock(h->qcfgHandle) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CACHE_LOCK);
  OM_uint32 minor = QXGSS_MINOR_SUCCESS;
  gssp_cache_header_t* pp = &h->pHead;
  while (*pp != nullptr && (*pp)->pData != pData) pp = &(*pp)->pNext;
  gssp_cache_header_t e = *pp;
  if (e == nullptr) {
    minor = QXGSS_MINOR_CACHE_NOT_OWNED;
  } else if (e == h->pHead) {
    // The last reference on the head is the cache's own, so releasing it is refused; otherwise the
    // cache would have no current entry.
    if (e->uRefCount <= 1) minor = QXGSS_MINOR_CACHE_LAST_REFERENCE;
    else --e->uRefCount;
  } else if (--e->uRefCount == 0) {
    *pp = e->pNext;
    destroyEntry(h, e);
  }
  if (QcfgUnlock(h->qcfgHandle) != 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_CACHE_UNLOCK);
  return minor == QXGSS_MINOR_SUCCESS ? ok(pMinor) : result(pMinor, GSS_S_FAILURE, minor);
}

OM_uint32 gssp_display_cache(OM_uint32* pMinor, gssp_cache_handle_t h) {
  if (!valid(h)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT);
  std::printf("Cache %p: pfCtor=%p pfDtor=%p qcfgHandle=%p pHead=%p\n", static_cast<void*>(h),
              reinterpret_cast<void*>(h->pfCtor), reinterpret_cast<void*>(h->pfDtor),
              static_cast<void*>(h->qcfgHandle), static_cast<void*>(h->pHead));
  // Entries print newest first. The head's count is one higher than its number of holders; older
  // entries count holders only.
  for (gssp_cache_header_t e = h->pHead; e != nullptr; e = e->pNext) {
    std::printf("  Entry %p: pNext=%p, pData=%p, uRefCount=%u\n", static_cast<void*>(e), static_cast<void*>(e->pNext),
                e->pData, e->uRefCount);
  }
  return ok(pMinor);
}

// Destroys the entries whatever their counts, so holders must have finished with their data first.
// An invalid or null handle is ignored.
void gssp_INT_destroy_cache(gssp_cache_handle_t h) {
  if (!valid(h)) return;
  while (h->pHead != nullptr) {
    gssp_cache_header_t e = h->pHead;
    h->pHead = e->pNext;
    destroyEntry(h, e);
  }
  h->uHeader = h->uTrailer = 0;
  QcfgCloseFile(h->qcfgHandle);
  delete h;
}
