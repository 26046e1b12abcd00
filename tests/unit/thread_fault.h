// Makes a thread the library starts throw, through the threads' test hook:
// while a threadFault lives, the thread of the given name throws at the
// given point of its body (std::bad_alloc, or a std::runtime_error with
// kFaultText), the first nTimes times it gets there (0: every time), after
// letting the first nSkip pass. With nMeet, the first nMeet threads to get
// there wait for each other (a minute at most) before any goes on: threads
// that run at once, whatever the schedule. The launch point runs on the
// thread that starts the named one, as though making it failed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/thread_failure.h"

namespace threadfault {

enum class kind { badAlloc, runtimeError };

inline constexpr std::string_view kFaultText = "a fault made by the test";

// The text the waiter's error carries for a fault of kind k in sThread.
inline std::string expectedCause(std::string_view sThread, kind k) {
  return std::string(sThread) + ": " + (k == kind::badAlloc ? "out of memory" : std::string(kFaultText));
}

struct armed {
  std::atomic<const char*> pszThread{nullptr};
  std::atomic<plat::threadPoint> point{plat::threadPoint::start};
  std::atomic<kind> what{kind::badAlloc};
  std::atomic<int> nLeft{0};  // throws while above 0, or always when it started at 0
  std::atomic<bool> bEvery{false};
  std::atomic<int> nThrown{0};
  std::atomic<int> nSkip{0};  // passes left before any throw
  std::mutex mutex;
  std::condition_variable cv;
  int nMeet = 0;     // under mutex
  int nArrived = 0;  // under mutex
};
inline armed g_armed;

inline void meet() {
  std::unique_lock<std::mutex> lock(g_armed.mutex);
  if (g_armed.nArrived >= g_armed.nMeet) return;
  if (++g_armed.nArrived == g_armed.nMeet) g_armed.cv.notify_all();
  g_armed.cv.wait_for(lock, std::chrono::minutes(1), [] { return g_armed.nArrived >= g_armed.nMeet; });
}

inline void hook(std::string_view sThread, plat::threadPoint point) {
  const char* psz = g_armed.pszThread.load();
  if (!psz || sThread != psz || point != g_armed.point.load()) return;
  meet();
  if (g_armed.nSkip.fetch_sub(1) > 0) return;
  if (!g_armed.bEvery.load() && g_armed.nLeft.fetch_sub(1) <= 0) return;
  g_armed.nThrown.fetch_add(1);
  if (g_armed.what.load() == kind::badAlloc) throw std::bad_alloc();
  throw std::runtime_error(std::string(kFaultText));
}

class threadFault {
 public:
  // pszThread: a literal (the hook keeps the pointer).
  threadFault(const char* pszThread, plat::threadPoint point, kind what, int nTimes = 0, int nMeet = 0,
              int nSkip = 0) {
    {
      std::lock_guard<std::mutex> lock(g_armed.mutex);
      g_armed.nMeet = nMeet;
      g_armed.nArrived = 0;
    }
    g_armed.point = point;
    g_armed.what = what;
    g_armed.nLeft = nTimes;
    g_armed.bEvery = nTimes == 0;
    g_armed.nThrown = 0;
    g_armed.nSkip = nSkip;
    g_armed.pszThread = pszThread;
    plat::setThreadPointHook(hook);
  }
  ~threadFault() {
    plat::setThreadPointHook(nullptr);
    g_armed.pszThread = nullptr;
  }
  threadFault(const threadFault&) = delete;
  threadFault& operator=(const threadFault&) = delete;

  int thrown() const { return g_armed.nThrown.load(); }
};

// Every point and kind of fault, for a table of cases.
struct faultCase {
  plat::threadPoint point;
  kind what;
  const char* szName;
};
inline constexpr faultCase kFaultCases[] = {
    {plat::threadPoint::start, kind::badAlloc, "bad_alloc at the start"},
    {plat::threadPoint::start, kind::runtimeError, "runtime_error at the start"},
    {plat::threadPoint::midway, kind::badAlloc, "bad_alloc mid-way"},
    {plat::threadPoint::midway, kind::runtimeError, "runtime_error mid-way"},
};

}  // namespace threadfault
