#include "corvantasql/base/side_by_side.h"

#include <exception>
#include <vector>

#include "platform/joined_threads.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

constexpr const char* kSideBySideThreadName = "side by side";

}  // namespace

void runSideBySide(std::span<const std::function<void()>> aTasks) {
  std::vector<std::exception_ptr> aFailures(aTasks.size());
  auto run = [&aTasks, &aFailures](size_t i) {
    try {
      plat::runThreadPointHook(kSideBySideThreadName, plat::threadPoint::start);
      aTasks[i]();
    } catch (...) {
      aFailures[i] = std::current_exception();
    }
  };
  // Every thread started is joined, however this call is left.
  plat::JoinedThreads threads(aTasks.size());
  // The tasks the calling thread runs itself once the others have
  // started: those whose thread could not be had, and the last one, which
  // needs none (the caller waits anyway).
  std::vector<size_t> aHere;
  aHere.reserve(aTasks.size());
  for (size_t i = 0; i + 1 < aTasks.size(); ++i) {
    if (!threads.tryStart(kSideBySideThreadName, run, i)) aHere.push_back(i);
  }
  if (!aTasks.empty()) aHere.push_back(aTasks.size() - 1);
  for (size_t i : aHere) run(i);
  threads.joinAll();
  for (const std::exception_ptr& p : aFailures) {
    if (p) std::rethrow_exception(p);
  }
}

}  // namespace corvantasql
