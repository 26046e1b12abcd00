#include "platform/thread_failure.h"

#include <atomic>
#include <exception>
#include <new>
#include <string>

namespace plat {

namespace {

std::atomic<threadPointHook> g_fnThreadPoint{nullptr};

// Never destroyed: a thread may still fail while the process runs its exit
// handlers.
const Error* reservedFailure() {
  static const Error* s_pErr = new Error(Error::New("out of memory"));
  return s_pErr;
}

}  // namespace

void reserveThreadFailure() { (void)reservedFailure(); }

Error errorOfCurrentException(std::string_view sWhere) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Error::New(std::string(sWhere) + ": out of memory");
    } catch (const std::exception& e) {
      return Error::New(std::string(sWhere) + ": " + e.what());
    } catch (...) {
      return Error::New(std::string(sWhere) + ": an exception of unknown type");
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
