/*
 * Wraps a POSIX reader/writer lock in a heap record whose two guard words are tested before each
 * use. Create hands out the record, shared or exclusive acquires it, release gives up either kind
 * of hold, and destroy frees the record and clears the caller's pointer. Every outcome is a major
 * status returned and a minor status stored through finish.
 */
#include "qxgss/gssp_lock.h"
#include "qxgss/gssp_helpers.h"

#include <new>

namespace {

using gssp_help::finish;

// Reads through p, so the caller must rule out null first, as check does.
bool guarded(const gssp_lock_struct* p) { return p->header == GSSP_LOCK_GUARD && p->trailer == GSSP_LOCK_GUARD; }

// The checks every operation on a lock makes before it touches the
// system lock: a null lock, then the guards.
OM_uint32 check(OM_uint32* pMinorStatus, gssp_lock_t lock) {
  if (!lock) return finish(pMinorStatus, QXGSS_MINOR_MEMORY_ACCESS, GSS_S_FAILURE);
  if (!guarded(lock)) return finish(pMinorStatus, QXGSS_MINOR_LOCK_FAILED, GSS_S_FAILURE);
  return GSS_S_COMPLETE;
}

}  // namespace

// On failure *pLock keeps its old value, because it is written only after the system lock exists
// and both guards are set.
OM_uint32 gssp_lock_create(OM_uint32* pMinorStatus, gssp_lock_t* pLock) {
  if (!pLock) return finish(pMinorStatus, QXGSS_MINOR_MEMORY_ACCESS, GSS_S_FAILURE);
  auto* p = new (std::nothrow) gssp_lock_struct{};
  if (!p) return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  if (pthread_rwlock_init(&p->prwlock, nullptr) != 0) {
    delete p;
    return finish(pMinorStatus, QXGSS_MINOR_RWLOCK_CREATE, GSS_S_FAILURE);
  }
  p->header = GSSP_LOCK_GUARD;
  p->trailer = GSSP_LOCK_GUARD;
  *pLock = p;
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_lock_shared(OM_uint32* pMinorStatus, gssp_lock_t lock) {
  // GSS_S_COMPLETE is zero, so this returns only when the check failed, with the minor status
  // already stored.
  if (OM_uint32 major = check(pMinorStatus, lock)) return major;
  if (pthread_rwlock_rdlock(&lock->prwlock) != 0)
    return finish(pMinorStatus, QXGSS_MINOR_UNLOCK_SHARED, GSS_S_FAILURE);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_lock_exclusive(OM_uint32* pMinorStatus, gssp_lock_t lock) {
  if (OM_uint32 major = check(pMinorStatus, lock)) return major;
  if (pthread_rwlock_wrlock(&lock->prwlock) != 0)
    return finish(pMinorStatus, QXGSS_MINOR_UNLOCK_EXCLUSIVE, GSS_S_FAILURE);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_lock_release(OM_uint32* pMinorStatus, gssp_lock_t lock) {
  if (OM_uint32 major = check(pMinorStatus, lock)) return major;
  if (pthread_rwlock_unlock(&lock->prwlock) != 0)
    return finish(pMinorStatus, QXGSS_MINOR_RWLOCK_UNLOCK, GSS_S_FAILURE);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

// Takes the address of the caller's pointer so that it can be nulled: a second call through the
// same variable then fails in check instead of freeing twice.
OM_uint32 gssp_lock_destroy(OM_uint32* pMinorStatus, gssp_lock_t* pLock) {
  if (!pLock) return finish(pMinorStatus, QXGSS_MINOR_MEMORY_ACCESS, GSS_S_FAILURE);
  if (OM_uint32 major = check(pMinorStatus, *pLock)) return major;
  // A lock that cannot be destroyed (one still held) stays usable.
  if (pthread_rwlock_destroy(&(*pLock)->prwlock) != 0)
    return finish(pMinorStatus, QXGSS_MINOR_RWLOCK_DESTROY, GSS_S_FAILURE);
  (*pLock)->header = 0;
  (*pLock)->trailer = 0;
  delete *pLock;
  *pLock = nullptr;
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}
