// Threads that do a job together in rounds, each round in phases: a round
// starts once every member still in the crew has come for it (or left),
// the members that came share each phase's work (share t of W, each on its
// own thread), and between phases one of them, the last to finish, decides
// on its own whether another phase follows. No member waits for another
// but at those two points, and every wait is on a condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace corvantasql {

// What the crew does. begin and next run with the crew's lock held, on one
// thread, while no share runs: what they write every share then sees, and
// what the shares wrote they see. None of them may throw.
class crewJob {
 public:
  virtual ~crewJob() = default;
  // The round's members (rising); whether a first phase follows.
  virtual bool begin(std::span<const size_t> aMembers) noexcept = 0;
  // Share t of nShares of the phase.
  virtual void work(size_t t, size_t nShares) noexcept = 0;
  // Once every share of the phase is done: whether another follows.
  virtual bool next() noexcept = 0;
};

class roundCrew {
 public:
  // Members 0 to nMembers - 1, every one in the crew.
  roundCrew(size_t nMembers, crewJob& job);
  roundCrew(const roundCrew&) = delete;
  roundCrew& operator=(const roundCrew&) = delete;

  // Member i comes for the next round and does its share of every phase;
  // returns once the round is over. Throws only std::system_error, from
  // the lock, having come for nothing.
  void joinRound(size_t i);
  // Member i comes for no more rounds: the others no longer wait for it.
  void leave(size_t i);

 private:
  // With the lock held, by the member whose coming or leaving completes the
  // round's members.
  void startRound();
  void endPhase();

  crewJob& m_job;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<char> m_abIn;      // members still in the crew
  size_t m_nIn = 0;
  std::vector<size_t> m_anCome;  // come for the next round, not started
  std::vector<size_t> m_anRound; // the running round's members, rising
  bool m_bRunning = false;
  uint64_t m_uRounds = 0;  // rounds ended
  uint64_t m_uPhases = 0;  // phases started, over every round
  size_t m_nWorking = 0;   // shares of the phase not yet done
};

}  // namespace corvantasql
