/*
 * One mutex guards all the crew's state; it is released while a member waits and around work().
 * The last arrival, or a departure, starts the round, and the last share to finish calls next()
 * and opens another phase or ends the round. Waiting threads notice progress by comparing the two
 * rising counters with values they saved.
 */
#include "corvantasql/bulk/round_crew.h"

#include <algorithm>

namespace corvantasql {

roundCrew::roundCrew(size_t nMembers, crewJob& job) : m_job(job), m_abIn(nMembers, 1), m_nIn(nMembers) {
  m_anCome.reserve(nMembers);
  m_anRound.reserve(nMembers);
}

void roundCrew::startRound() {
  m_anRound.swap(m_anCome);
  m_anCome.clear();
  std::sort(m_anRound.begin(), m_anRound.end());
  // A round without a phase still counts as ended; otherwise its members would never wake.
  if (!m_job.begin(m_anRound)) {
    ++m_uRounds;
    m_cv.notify_all();
    return;
  }
  m_bRunning = true;
  ++m_uPhases;
  m_nWorking = m_anRound.size();
  m_cv.notify_all();
}

void roundCrew::endPhase() {
  if (m_job.next()) {
    ++m_uPhases;
    m_nWorking = m_anRound.size();
  } else {
    m_bRunning = false;
    ++m_uRounds;
  }
  m_cv.notify_all();
}

void roundCrew::joinRound(size_t i) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (i >= m_abIn.size() || !m_abIn[i]) return;
  // No round can start without this member, so the next to end is its own.
  const uint64_t uRound = m_uRounds;
  // Read before startRound raises m_uPhases, so the member that starts the round also sees its
  // first phase as new.
  uint64_t uDone = m_uPhases;  // the last phase this member worked
  m_anCome.push_back(i);
  if (m_anCome.size() == m_nIn) startRound();
  for (;;) {
    m_cv.wait(lock, [&] { return m_uRounds != uRound || (m_bRunning && m_uPhases != uDone); });
    if (m_uRounds != uRound) return;
    uDone = m_uPhases;
    const size_t nShares = m_anRound.size();
    // With members 2, 5 and 7, member 5 takes share 1 of 3; the search needs the sorted list.
    const size_t t = size_t(std::lower_bound(m_anRound.begin(), m_anRound.end(), i) - m_anRound.begin());
    lock.unlock();
    m_job.work(t, nShares);
    lock.lock();
    if (--m_nWorking == 0) endPhase();
  }
}

void roundCrew::leave(size_t i) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (i >= m_abIn.size() || !m_abIn[i]) return;
  m_abIn[i] = 0;
  --m_nIn;
  if (!m_anCome.empty() && m_anCome.size() == m_nIn) startRound();
}

}  // namespace corvantasql
