/*
 * Counts the calls in flight by their reach and lets a close wait for them, with one mutex
 * guarding both counts and the closing flag.
 */
#include "marvek/connection_calls.h"

namespace corvantasql {

connectionCalls::part::part(connectionCalls& calls, reach r) : m_reach(r) {
  std::lock_guard<std::mutex> lk(calls.m_mutex);
  if (calls.m_bClosing) return;
  ++(r == reach::Jobs ? calls.m_nJobs : calls.m_nSession);
  // Set only once counted, so a refused part's destructor subtracts nothing.
  m_pCalls = &calls;
}

connectionCalls::part::~part() {
  if (!m_pCalls) return;
  std::lock_guard<std::mutex> lk(m_pCalls->m_mutex);
  --(m_reach == reach::Jobs ? m_pCalls->m_nJobs : m_pCalls->m_nSession);
  // Signalled under the lock, so waitOut cannot return before notify_all is done with the
  // condition variable.
  if (m_pCalls->m_bClosing && m_pCalls->m_nJobs == 0 && m_pCalls->m_nSession == 0) m_pCalls->m_cvDone.notify_all();
}

bool connectionCalls::refuseMore() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_bClosing = true;
  return m_nJobs > 0;
}

bool connectionCalls::waitOut(const plat::CloseDeadline& by) {
  std::unique_lock<std::mutex> lk(m_mutex);
  const auto none = [this] { return m_nJobs == 0 && m_nSession == 0; };
  if (!by.deadline()) {
    m_cvDone.wait(lk, none);
    return true;
  }
  // At the deadline the counts decide once more, not the timeout itself.
  return m_cvDone.wait_until(lk, *by.deadline(), none);
}

bool connectionCalls::closing() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_bClosing;
}

}  // namespace corvantasql
