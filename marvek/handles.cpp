#include "marvek/handles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "corvantasql/result/rows.h"
#include "platform/format.h"

namespace corvantasql {

std::optional<connectionForRequest> ConnectionHandleTable::findForRequest(uint64_t uHandle) const {
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return std::nullopt;
  const leasedConnection& conn = *it->second;
  return connectionForRequest{it->second, conn.m_ctxCancel, conn.m_cancelFunc, conn.m_uContextNumber};
}

std::optional<contextSwap> ConnectionHandleTable::swapContext(uint64_t uHandle, cancellableContext& fresh) {
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return std::nullopt;
  leasedConnection& conn = *it->second;
  contextSwap swap{{std::move(conn.m_ctxCancel), std::move(conn.m_cancelFunc), conn.m_uContextNumber}, it->second};
  fresh.m_uNumber = conn.m_uContextNumber + 1;
  // Moved in, not copied: a copy of the cancel may allocate, and a swap
  // that failed after taking the old context out would drop it uncancelled.
  conn.m_ctxCancel = std::move(fresh.m_ctx);
  conn.m_cancelFunc = std::move(fresh.m_cancel);
  conn.m_uContextNumber = fresh.m_uNumber;
  return swap;
}

void finishHandedClose(activeRow& row) noexcept {
  // The close that handed this over has returned: from here on the call
  // that held the turn owns the entry (kept alive by the hand-over) and
  // what the close left of itself.
  handedRowsClose handed = std::move(row.m_handed);
  try {
    if (handed.m_bSessionEnded && row.m_corvantaRows) row.m_corvantaRows->AvoidFreeingSpool();
    (void)row.m_rows->Close(handed.m_by);
  } catch (...) {
    // Out of memory on the way: the rows close with their last holder.
  }
  row.m_mutexCalls.unlock();
}  // The part goes, then the connection, and then perhaps the entry.

bool turnOrHandOver(const std::shared_ptr<activeRow>& pRow, plat::MonoTime t, handedRowsClose&& handed) noexcept {
  activeRow& row = *pRow;
  if (row.m_mutexCalls.try_lock_until(t)) return true;
  handed.m_pEntry = pRow;
  row.m_handed = std::move(handed);
  if (!row.m_mutexCalls.lockOrHandOver()) return false;
  // The call let go just as the close gave up waiting: the turn is the
  // close's after all, and so is the rest of the close.
  handedRowsClose back = std::move(row.m_handed);
  return true;
}

void sweptRowsList::pushBack(std::shared_ptr<activeRow> p) noexcept {
  activeRow* pRaw = p.get();
  if (m_pLast) {
    m_pLast->m_pNextSwept = std::move(p);
  } else {
    m_pFirst = std::move(p);
  }
  m_pLast = pRaw;
  ++m_n;
}

void sweptRowsList::append(sweptRowsList& more) noexcept {
  if (more.empty()) return;
  if (m_pLast) {
    m_pLast->m_pNextSwept = std::move(more.m_pFirst);
  } else {
    m_pFirst = std::move(more.m_pFirst);
  }
  m_pLast = more.m_pLast;
  m_n += more.m_n;
  more.m_pLast = nullptr;
  more.m_n = 0;
}

std::shared_ptr<activeRow> sweptRowsList::popFront() noexcept {
  std::shared_ptr<activeRow> p = std::move(m_pFirst);
  if (!p) return p;
  m_pFirst = std::move(p->m_pNextSwept);
  if (!m_pFirst) m_pLast = nullptr;
  --m_n;
  return p;
}

void sweptRowsList::clear() noexcept {
  while (!empty()) (void)popFront();
}

sweptRowsList RowsHandleTable::takeAllOf(uint64_t uConnHandle) noexcept {
  sweptRowsList taken;
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  for (auto it = m_map.begin(); it != m_map.end();) {
    if (it->second->m_uConnHandle != uConnHandle) {
      ++it;
      continue;
    }
    it->second->m_uSweptHandle = it->first;
    // A node made with the entry is linked in: no allocation.
    if (!it->second->m_markSwept.empty()) (void)m_mapSwept.insert(std::move(it->second->m_markSwept));
    taken.pushBack(std::move(it->second));
    it = m_map.erase(it);
  }
  return taken;
}

sweptRowsMarks::node_type RowsHandleTable::markFor(uint64_t uRowsHandle, uint64_t uConnHandle) {
  sweptRowsMarks made;
  made.emplace(uRowsHandle, uConnHandle);
  return made.extract(made.begin());
}

uint64_t RowsHandleTable::sweptBy(uint64_t uRowsHandle) const {
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  auto it = m_mapSwept.find(uRowsHandle);
  return it == m_mapSwept.end() ? 0 : it->second;
}

uint64_t RowsHandleTable::forgetSwept(uint64_t uRowsHandle) {
  sweptRowsMarks::node_type mark;  // freed once the lock is let go
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  mark = m_mapSwept.extract(uRowsHandle);
  return mark.empty() ? 0 : mark.mapped();
}

size_t RowsHandleTable::sweptCount() const {
  std::lock_guard<plat::SlimMutex> lk(m_mutex);
  return m_mapSwept.size();
}

namespace {
std::atomic<rowsFoundHook> g_fnRowsFound{nullptr};
std::atomic<rowsTakenHook> g_fnRowsTaken{nullptr};
std::atomic<requestDoneHook> g_fnRequestDone{nullptr};
}  // namespace

void setRowsFoundHook(rowsFoundHook fn) { g_fnRowsFound.store(fn, std::memory_order_release); }

void runRowsFoundHook(uint64_t uRowsHandle) {
  if (rowsFoundHook fn = g_fnRowsFound.load(std::memory_order_acquire)) fn(uRowsHandle);
}

void setRowsTakenHook(rowsTakenHook fn) { g_fnRowsTaken.store(fn, std::memory_order_release); }

void runRowsTakenHook(uint64_t uRowsHandle) {
  if (rowsTakenHook fn = g_fnRowsTaken.load(std::memory_order_acquire)) fn(uRowsHandle);
}

void setRequestDoneHook(requestDoneHook fn) { g_fnRequestDone.store(fn, std::memory_order_release); }

void runRequestDoneHook(uint64_t uRowsHandle) {
  if (requestDoneHook fn = g_fnRequestDone.load(std::memory_order_acquire)) fn(uRowsHandle);
}

std::string invalidConnHandleText(uint64_t uConnHandle) {
  return plat::Sprintf("%v is not a valid connection pool handle", uConnHandle);
}

std::string invalidRowsHandleText(uint64_t uRowsHandle) {
  return plat::Sprintf("%v is not a valid rows handle", uRowsHandle);
}

std::string sweptRowsHandleText(uint64_t uRowsHandle, uint64_t uConnHandle) {
  return plat::Sprintf("%v is a rows handle whose connection was closed (connection handle %v)", uRowsHandle,
                       uConnHandle);
}

std::string deadRowsHandleText(uint64_t uRowsHandle) {
  const uint64_t uConnHandle = g_rowsHandles().sweptBy(uRowsHandle);
  return uConnHandle ? sweptRowsHandleText(uRowsHandle, uConnHandle) : invalidRowsHandleText(uRowsHandle);
}

ConnectionHandleTable& g_connHandles() {
  static ConnectionHandleTable* s_p = new ConnectionHandleTable();
  return *s_p;
}

RowsHandleTable& g_rowsHandles() {
  static RowsHandleTable* s_p = new RowsHandleTable();
  return *s_p;
}

}  // namespace corvantasql
