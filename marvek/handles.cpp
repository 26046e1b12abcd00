#include "marvek/handles.h"

#include <mutex>

namespace corvantasql {

void ConnectionHandleTable::insert(uint64_t uHandle, std::shared_ptr<leasedConnection> conn) {
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  m_map[uHandle] = std::move(conn);
}

std::shared_ptr<leasedConnection> ConnectionHandleTable::find(uint64_t uHandle) const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  return it == m_map.end() ? nullptr : it->second;
}

std::optional<connectionForRequest> ConnectionHandleTable::findForRequest(uint64_t uHandle) const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return std::nullopt;
  const leasedConnection& conn = *it->second;
  return connectionForRequest{it->second, conn.m_ctxCancel, conn.m_cancelFunc, conn.m_uContextNumber};
}

bool ConnectionHandleTable::contains(uint64_t uHandle) const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  return m_map.find(uHandle) != m_map.end();
}

std::shared_ptr<leasedConnection> ConnectionHandleTable::take(uint64_t uHandle) {
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return nullptr;
  std::shared_ptr<leasedConnection> conn = std::move(it->second);
  m_map.erase(it);
  return conn;
}

std::optional<cancellableContext> ConnectionHandleTable::swapContext(uint64_t uHandle, cancellableContext& fresh) {
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return std::nullopt;
  leasedConnection& conn = *it->second;
  cancellableContext old{std::move(conn.m_ctxCancel), std::move(conn.m_cancelFunc), conn.m_uContextNumber};
  fresh.m_uNumber = conn.m_uContextNumber + 1;
  conn.m_ctxCancel = fresh.m_ctx;
  conn.m_cancelFunc = fresh.m_cancel;
  conn.m_uContextNumber = fresh.m_uNumber;
  return old;
}

size_t ConnectionHandleTable::size() const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  return m_map.size();
}

void RowsHandleTable::insert(uint64_t uHandle, std::shared_ptr<activeRow> row) {
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  m_map[uHandle] = std::move(row);
}

std::shared_ptr<activeRow> RowsHandleTable::find(uint64_t uHandle) const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  return it == m_map.end() ? nullptr : it->second;
}

std::shared_ptr<activeRow> RowsHandleTable::take(uint64_t uHandle) {
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  auto it = m_map.find(uHandle);
  if (it == m_map.end()) return nullptr;
  std::shared_ptr<activeRow> row = std::move(it->second);
  m_map.erase(it);
  return row;
}

std::vector<orphanedRows> RowsHandleTable::takeAllOf(uint64_t uConnHandle) {
  std::vector<orphanedRows> a;
  std::unique_lock<std::shared_mutex> lk(m_mutex);
  for (auto it = m_map.begin(); it != m_map.end();) {
    if (it->second->m_uConnHandle != uConnHandle) {
      ++it;
      continue;
    }
    a.push_back({it->first, it->second->m_rows, it->second->m_corvantaRows});
    it = m_map.erase(it);
  }
  return a;
}

size_t RowsHandleTable::size() const {
  std::shared_lock<std::shared_mutex> lk(m_mutex);
  return m_map.size();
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
