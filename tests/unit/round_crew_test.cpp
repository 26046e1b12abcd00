// Threads that work a job in rounds of phases: a round starts once every
// member still in the crew has come or left, each phase is shared by the
// members that came (share t of W each, on its own thread), and the step
// between phases runs once, after every share of the phase is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "corvantasql/bulk/round_crew.h"

namespace corvantasql {
namespace {

constexpr auto kDeadline = std::chrono::minutes(1);

// Records every round's members and, per phase, which shares ran; each
// round has nPhases phases (none when nPhases is 0).
struct recordingJob : crewJob {
  size_t nPhases = 3;
  std::vector<std::vector<size_t>> aaMembers;  // per round
  // Per phase over every round: how often each share ran, and how many
  // shares there were.
  std::vector<std::vector<int>> aanShares;
  std::vector<size_t> anShareCounts;
  size_t nPhase = 0;  // of the running round
  // Set by the shares, checked between phases: every share of the phase
  // done before the step.
  std::atomic<int> nRunning{0};
  std::atomic<int> nUnfinished{0};
  bool bOverlap = false;

  bool begin(std::span<const size_t> aMembers) noexcept override {
    aaMembers.emplace_back(aMembers.begin(), aMembers.end());
    nPhase = 0;
    if (nPhases == 0) return false;
    startPhase(aMembers.size());
    return true;
  }
  void startPhase(size_t nShares) {
    aanShares.emplace_back(nShares, 0);
    anShareCounts.push_back(nShares);
    nUnfinished = int(nShares);
  }
  void work(size_t t, size_t nShares) noexcept override {
    ++nRunning;
    std::vector<int>& an = aanShares.back();
    if (t < an.size() && nShares == an.size()) ++an[t];  // each t on one thread only
    std::this_thread::yield();
    --nUnfinished;
    --nRunning;
  }
  bool next() noexcept override {
    if (nUnfinished != 0 || nRunning != 0) bOverlap = true;
    if (++nPhase == nPhases) return false;
    startPhase(anShareCounts.back());
    return true;
  }
};

// Runs fn on a thread and gives its future.
template <typename Fn>
std::future<void> onThread(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

TEST(RoundCrew, EveryMemberThatCameWorksEveryPhaseOfTheRoundOnce) {
  recordingJob job;
  roundCrew crew(4, job);
  std::vector<std::future<void>> a;
  for (size_t i = 0; i < 4; ++i) a.push_back(onThread([&crew, i] { crew.joinRound(i); }));
  for (auto& f : a) ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(job.aaMembers.size(), 1u);
  EXPECT_EQ(job.aaMembers[0], (std::vector<size_t>{0, 1, 2, 3}));
  ASSERT_EQ(job.aanShares.size(), 3u);
  for (const std::vector<int>& an : job.aanShares) EXPECT_EQ(an, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_FALSE(job.bOverlap);
}

TEST(RoundCrew, ARoundWaitsForEveryMemberStillInTheCrew) {
  recordingJob job;
  roundCrew crew(3, job);
  std::atomic<bool> bDone{false};
  auto f0 = onThread([&] { crew.joinRound(0); bDone = true; });
  auto f2 = onThread([&] { crew.joinRound(2); });
  // Member 1 neither came nor left: nothing starts.
  EXPECT_EQ(f0.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(bDone);
  crew.leave(1);
  ASSERT_EQ(f0.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(job.aaMembers.size(), 1u);
  EXPECT_EQ(job.aaMembers[0], (std::vector<size_t>{0, 2}));
  for (const std::vector<int>& an : job.aanShares) EXPECT_EQ(an, (std::vector<int>{1, 1}));
  // A member that left comes for nothing and waits for nothing.
  auto f1 = onThread([&] { crew.joinRound(1); });
  ASSERT_EQ(f1.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(job.aaMembers.size(), 1u);
}

TEST(RoundCrew, ARoundWhoseBeginDeclinesEndsAtOnce) {
  recordingJob job;
  job.nPhases = 0;
  roundCrew crew(2, job);
  auto f0 = onThread([&] { crew.joinRound(0); });
  auto f1 = onThread([&] { crew.joinRound(1); });
  ASSERT_EQ(f0.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(f1.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(job.aaMembers.size(), 1u);
  EXPECT_TRUE(job.aanShares.empty());
}

TEST(RoundCrew, MembersComeRoundAfterRoundAndLeaveWhenTheyAreDone) {
  // Member i comes for 2 + i rounds, then leaves: round k has the members
  // with more than k rounds to go, and the crew never waits for one gone.
  constexpr size_t kMembers = 5;
  recordingJob job;
  job.nPhases = 2;
  roundCrew crew(kMembers, job);
  std::vector<std::future<void>> a;
  for (size_t i = 0; i < kMembers; ++i) {
    a.push_back(onThread([&crew, i] {
      for (size_t k = 0; k < 2 + i; ++k) crew.joinRound(i);
      crew.leave(i);
    }));
  }
  for (auto& f : a) ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(job.aaMembers.size(), 2 + kMembers - 1);
  for (size_t k = 0; k < job.aaMembers.size(); ++k) {
    std::vector<size_t> anWant;
    for (size_t i = 0; i < kMembers; ++i) {
      if (2 + i > k) anWant.push_back(i);
    }
    EXPECT_EQ(job.aaMembers[k], anWant) << "round " << k;
  }
  for (const std::vector<int>& an : job.aanShares) {
    for (int n : an) EXPECT_EQ(n, 1);
  }
  EXPECT_FALSE(job.bOverlap);
}

TEST(RoundCrew, TheLastToLeaveStartsTheRoundOfThoseThatCame) {
  recordingJob job;
  roundCrew crew(3, job);
  auto f0 = onThread([&] { crew.joinRound(0); });
  auto f1 = onThread([&] { crew.joinRound(1); });
  EXPECT_EQ(f0.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  crew.leave(2);  // on this thread, which does no share
  ASSERT_EQ(f0.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(f1.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(job.aaMembers.size(), 1u);
  EXPECT_EQ(job.aaMembers[0], (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace corvantasql
