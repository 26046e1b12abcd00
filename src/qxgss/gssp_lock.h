// Reader/writer locks with guard words on both sides of the system lock:
// a record whose guards differ is treated as not a lock and its system
// lock is left alone.
#pragma once

#include <pthread.h>

#include "qxgss/qxgss_status.h"

inline constexpr OM_uint32 GSSP_LOCK_GUARD = 0x12345678u;

struct gssp_lock_struct {
  OM_uint32 header;
  pthread_rwlock_t prwlock;
  OM_uint32 trailer;
};
typedef gssp_lock_struct* gssp_lock_t;

OM_uint32 gssp_lock_create(OM_uint32* pMinorStatus, gssp_lock_t* pLock);
OM_uint32 gssp_lock_shared(OM_uint32* pMinorStatus, gssp_lock_t lock);
OM_uint32 gssp_lock_exclusive(OM_uint32* pMinorStatus, gssp_lock_t lock);
OM_uint32 gssp_lock_release(OM_uint32* pMinorStatus, gssp_lock_t lock);
OM_uint32 gssp_lock_destroy(OM_uint32* pMinorStatus, gssp_lock_t* pLock);
