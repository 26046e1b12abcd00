// Threads started for one call and joined before it is left, however it is
// left: a std::thread still joinable when it is destroyed ends the process
// through std::terminate, so an exception between two starts, or out of a
// task run on the calling thread meanwhile, must not unwind past them.
#pragma once

#include <cstddef>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_failure.h"

namespace plat {

class JoinedThreads {
 public:
  // Room for nThreads threads, taken now, so that a start later fails
  // only for want of the thread itself.
  explicit JoinedThreads(size_t nThreads) { m_aThreads.reserve(nThreads); }
  ~JoinedThreads() { joinAll(); }
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;

  // Starts fn(args...) on a thread of its own (sThread names it to the
  // thread-point hook). False when no thread could be had, or no memory to
  // make one: the caller then runs the work itself.
  template <typename Fn, typename... Args>
  bool tryStart(std::string_view sThread, Fn&& fn, Args&&... args) noexcept {
    try {
      runThreadPointHook(sThread, threadPoint::launch);
      m_aThreads.emplace_back(std::forward<Fn>(fn), std::forward<Args>(args)...);
      return true;
    } catch (...) {
      return false;
    }
  }

  void joinAll() noexcept {
    for (std::thread& t : m_aThreads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> m_aThreads;
};

}  // namespace plat
