#include "marvek/binding_startup.h"

#include <atomic>
#include <mutex>

#include "corvantasql/driver/assembly.h"
#include "marvek/handles.h"

namespace corvantasql {

void startLibraryRuntime() {
  // Every exported call comes here first: once started, one load answers,
  // without the once-call's own bookkeeping on each call.
  static std::atomic<bool> s_bStarted{false};
  if (s_bStarted.load(std::memory_order_acquire)) return;
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    assembleCorvantaDriver();
    (void)g_connHandles();
    (void)g_rowsHandles();
  });
  s_bStarted.store(true, std::memory_order_release);
}

}  // namespace corvantasql
