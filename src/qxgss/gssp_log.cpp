/*
 * Delivers formatted log lines to registered callbacks, filtered by one process-wide level. The
 * first call that needs the lock creates it together with the callback list, and later calls share
 * both. Changes to the level or the list take the lock exclusively, while gssp_vlog holds it
 * shared as it filters, formats and calls each callback, so several threads can log at once.
 */
#include "qxgss/gssp_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "qxgss/gssp_lock.h"
#include "qxgss/gssp_helpers.h"

namespace {

struct gssp_logging_callback_node {
  gssp_logging_callback_t callback;
  void* pClosure;
};

// The level is read without the lock by gssp_INT_get_logging_level, so
// it is atomic; changes happen under the exclusive log lock.
std::atomic<int> gssp_logging_level{0};
// Non-null only after the callback list exists too, so code that got a lock from logLock may use
// gssp_log_list without testing it.
gssp_lock_t logrwlock = nullptr;
std::once_flag gssp_lock_inited_once;
// Newest registration first. Guarded by logrwlock.
std::vector<gssp_logging_callback_node>* gssp_log_list = nullptr;

// Makes the log lock once per process; null when that failed.
gssp_lock_t logLock() {
  // A failed attempt returns normally, which still completes the once_flag: it is not retried, and
  // every later call gets null.
  std::call_once(gssp_lock_inited_once, [] {
    gssp_lock_t lock = nullptr;
    if (gssp_lock_create(nullptr, &lock) != GSS_S_COMPLETE) return;
    gssp_log_list = new (std::nothrow) std::vector<gssp_logging_callback_node>();
    if (!gssp_log_list) {
      gssp_lock_destroy(nullptr, &lock);
      return;
    }
    // Published last, after both allocations have succeeded.
    logrwlock = lock;
  });
  return logrwlock;
}

using gssp_help::finish;

// Holds the log lock for the scope, when its guards allow.
class LogHold {
 public:
  LogHold(gssp_lock_t lock, bool bExclusive) : m_lock(lock) {
    // Remembers whether the acquisition succeeded, so that the destructor releases only a lock
    // this object really took.
    m_bHeld = (bExclusive ? gssp_lock_exclusive(nullptr, lock) : gssp_lock_shared(nullptr, lock)) == GSS_S_COMPLETE;
  }
  ~LogHold() {
    if (m_bHeld) gssp_lock_release(nullptr, m_lock);
  }
  // A copy would release the same hold a second time.
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

 private:
  gssp_lock_t m_lock;
  bool m_bHeld = false;
};

}  // namespace

OM_uint32 gssp_logging_init(OM_uint32* pMinorStatus) {
  if (!logLock()) return finish(pMinorStatus, QXGSS_MINOR_LOCK_FAILED, GSS_S_FAILURE);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

// Accepts 0 to GSSP_LOG_LEVEL_MAX; 0 turns delivery off altogether.
OM_uint32 gssp_set_logging_level(OM_uint32* pMinorStatus, int level) {
  gssp_lock_t lock = logLock();
  if (!lock) return finish(pMinorStatus, QXGSS_MINOR_NO_LOG_CALLBACK, GSS_S_UNAVAILABLE);
  if (level < 0 || level > GSSP_LOG_LEVEL_MAX) return finish(pMinorStatus, QXGSS_MINOR_BAD_ARGUMENT, GSS_S_FAILURE);
  LogHold hold(lock, true);
  gssp_logging_level.store(level, std::memory_order_relaxed);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_get_logging_level(OM_uint32* pMinorStatus, int* pLevel) {
  if (!pLevel) return finish(pMinorStatus, QXGSS_MINOR_BAD_ARGUMENT, GSS_S_CALL_INACCESSIBLE_WRITE);
  gssp_lock_t lock = logLock();
  if (!lock) return finish(pMinorStatus, QXGSS_MINOR_NO_LOG_CALLBACK, GSS_S_UNAVAILABLE);
  LogHold hold(lock, false);
  *pLevel = gssp_logging_level.load(std::memory_order_relaxed);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

// Takes no lock and does not create one, so it answers 0 until a level has been set.
int gssp_INT_get_logging_level() { return gssp_logging_level.load(std::memory_order_relaxed); }

OM_uint32 gssp_register_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_t callback, void* pClosure) {
  if (!callback) return finish(pMinorStatus, QXGSS_MINOR_NULL_LOG_CALLBACK, GSS_S_FAILURE);
  gssp_lock_t lock = logLock();
  if (!lock) return finish(pMinorStatus, QXGSS_MINOR_NO_LOG_CALLBACK, GSS_S_UNAVAILABLE);
  LogHold hold(lock, true);
  try {
    // Duplicates are not looked for: a callback registered twice, even with the same closure, is
    // called twice per line.
    gssp_log_list->insert(gssp_log_list->begin(), gssp_logging_callback_node{callback, pClosure});
  } catch (const std::bad_alloc&) {
    return finish(pMinorStatus, QXGSS_MINOR_NO_MEMORY, GSS_S_FAILURE);
  }
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

// Matches on the function alone and removes all its registrations, whatever their closures. The
// exclusive hold waits for gssp_vlog calls still walking the list.
OM_uint32 gssp_unregister_logging_callback(OM_uint32* pMinorStatus, gssp_logging_callback_t callback) {
  if (!callback) return finish(pMinorStatus, QXGSS_MINOR_NULL_LOG_CALLBACK, GSS_S_FAILURE);
  gssp_lock_t lock = logLock();
  if (!lock) return finish(pMinorStatus, QXGSS_MINOR_NO_LOG_CALLBACK, GSS_S_UNAVAILABLE);
  LogHold hold(lock, true);
  const size_t nBefore = gssp_log_list->size();
  std::erase_if(*gssp_log_list, [&](const gssp_logging_callback_node& n) { return n.callback == callback; });
  if (gssp_log_list->size() == nBefore) return finish(pMinorStatus, QXGSS_MINOR_NO_LOG_CALLBACK, GSS_S_FAILURE);
  return finish(pMinorStatus, QXGSS_MINOR_SUCCESS, GSS_S_COMPLETE);
}

OM_uint32 gssp_vlog(int level, const char* pszFormat, va_list args) {
  gssp_lock_t lock = logLock();
  if (!lock) return GSS_S_UNAVAILABLE;
  LogHold hold(lock, false);
  const int processLevel = gssp_logging_level.load(std::memory_order_relaxed);
  // With the process level at 1, a message of level 1 goes on and one of level 2 is dropped. A
  // dropped message counts as success and is never formatted.
  if (processLevel == 0 || gssp_log_list->empty() || level > processLevel) return GSS_S_COMPLETE;
  char szLine[1024] = {};
  // At most 1,022 characters and the terminating zero.
  if (!pszFormat || std::vsnprintf(szLine, GSSP_LOG_LINE_MAX + 1, pszFormat, args) < 0) return GSS_S_FAILURE;
  // Callbacks run in the logging thread under the shared hold, so they must not register,
  // unregister or set the level, which need the exclusive one. An overlong line arrives cut short,
  // since vsnprintf reports truncation by a large count, not a negative one. The text lives on
  // this stack frame, so a callback must copy what it wants to keep.
  for (const gssp_logging_callback_node& n : *gssp_log_list) n.callback(szLine, n.pClosure);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_log(int level, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const OM_uint32 major = gssp_vlog(level, pszFormat, args);
  va_end(args);
  return major;
}
