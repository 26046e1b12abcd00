#include "marvek/connection_calls.h"

namespace corvantasql {

connectionCalls::part::part(connectionCalls& calls, reach r) : m_reach(r) {
  std::lock_guard<std::mutex> lk(calls.m_mutex);
  if (calls.m_bClosing) return;
  ++(r == reach::Jobs ? calls.m_nJobs : calls.m_nSession);
  m_pCalls = &calls;
}

connectionCalls::part::~part() {
  if (!m_pCalls) return;
  std::lock_guard<std::mutex> lk(m_pCalls->m_mutex);
  --(m_reach == reach::Jobs ? m_pCalls->m_nJobs : m_pCalls->m_nSession);
  if (m_pCalls->m_bClosing && m_pCalls->m_nJobs == 0 && m_pCalls->m_nSession == 0) m_pCalls->m_cvDone.notify_all();
}

bool connectionCalls::refuseMore() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_bClosing = true;
  return m_nJobs > 0;
}

void connectionCalls::waitOut() {
  std::unique_lock<std::mutex> lk(m_mutex);
  m_cvDone.wait(lk, [this] { return m_nJobs == 0 && m_nSession == 0; });
}

bool connectionCalls::closing() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_bClosing;
}

}  // namespace corvantasql
