/*
 * Maps nonzero handles to shared rows objects in one table. Registering and removing lock its
 * mutex exclusively, while lookup and counting lock it shared, so lookups can run side by side.
 */
#include "corvantasql/result/rows_registry.h"

#include <mutex>
#include <shared_mutex>

#include "corvantasql/session/conparams.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/startup.h"
#include "platform/format.h"

namespace corvantasql {

bool registerCorvantaRows(const std::shared_ptr<CorvantaRows>& rows) {
  if (!rows || rows->m_uRowsHandle == 0) return false;
  std::unique_lock<std::shared_mutex> lk(g_mutexRowsHandles());
  // try_emplace leaves an existing entry untouched: if handle 7 already maps to A, registering B
  // under 7 compares A with B and returns false.
  auto [it, bInserted] = g_mapRowsHandles().try_emplace(rows->m_uRowsHandle, rows);
  return bInserted || it->second == rows;
}

void unregisterCorvantaRows(const CorvantaRows& rows) {
  if (rows.m_uRowsHandle == 0) return;
  std::shared_ptr<CorvantaRows> removed;  // released after the lock
  {
    std::unique_lock<std::shared_mutex> lk(g_mutexRowsHandles());
    auto it = g_mapRowsHandles().find(rows.m_uRowsHandle);
    // The address check keeps a refused object from removing the entry of the one that holds its
    // handle.
    if (it == g_mapRowsHandles().end() || it->second.get() != &rows) return;
    // Without this move, erase could drop the last reference and run the rows destructor while the
    // mutex is held.
    removed = std::move(it->second);
    g_mapRowsHandles().erase(it);
  }
}

std::shared_ptr<CorvantaRows> CorvantaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle) {
  const bool bTrace = (uLog & LOG_TRACE) != 0;
  if (bTrace) traceLog(plat::Logf("> enter CorvantaRowsFromHandle uRowsHandle=%v", uRowsHandle));
  std::shared_ptr<CorvantaRows> rows;
  {
    std::shared_lock<std::shared_mutex> lk(g_mutexRowsHandles());
    auto it = g_mapRowsHandles().find(uRowsHandle);
    if (it != g_mapRowsHandles().end()) rows = it->second;
  }
  if (bTrace) traceLog(plat::Logf("< leave CorvantaRowsFromHandle uRowsHandle=%v", uRowsHandle));
  return rows;
}

size_t registeredRowsCount() {
  std::shared_lock<std::shared_mutex> lk(g_mutexRowsHandles());
  return g_mapRowsHandles().size();
}

}  // namespace corvantasql
