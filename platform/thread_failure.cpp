#include "platform/thread_failure.h"

#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "platform/format.h"

namespace plat {

namespace {

std::atomic<threadPointHook> g_fnThreadPoint{nullptr};

// Never destroyed: a thread may still fail while the process runs its exit
// handlers.
const Error* reservedFailure() {
  static const Error* s_pErr = new Error(Error::New("out of memory"));
  return s_pErr;
}

// Made as the library loads: a way out (a close, a cancel, a job's end)
// that meets a failed allocation before any thread was started answers
// with it, rather than failing to make it.
[[maybe_unused]] const bool g_bReservedAtLoad = (reservedFailure(), true);

}  // namespace

void reserveThreadFailure() { (void)reservedFailure(); }

Error errorOfCurrentException(std::string_view sWhere) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Errorf("%v: out of memory", sWhere);
    } catch (const std::exception& e) {
      return Errorf("%v: %v", sWhere, e.what());
    } catch (...) {
      return Errorf("%v: an exception of unknown type", sWhere);
    }
  } catch (...) {
    return *reservedFailure();
  }
}

void setThreadPointHook(threadPointHook fn) { g_fnThreadPoint.store(fn, std::memory_order_release); }

void runThreadPointHook(std::string_view sThread, threadPoint point) {
  if (threadPointHook fn = g_fnThreadPoint.load(std::memory_order_acquire)) fn(sThread, point);
}

}  // namespace plat
