#include "corvantasql/base/side_by_side.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace corvantasql {

void runSideBySide(std::span<const std::function<void()>> aTasks) {
  std::vector<std::exception_ptr> aFailures(aTasks.size());
  auto run = [&aTasks, &aFailures](size_t i) {
    try {
      aTasks[i]();
    } catch (...) {
      aFailures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> aThreads;
  aThreads.reserve(aTasks.size());
  // The tasks the calling thread runs itself once the others have
  // started: those whose thread could not be had, and the last one, which
  // needs none (the caller waits anyway).
  std::vector<size_t> aHere;
  aHere.reserve(aTasks.size());
  for (size_t i = 0; i + 1 < aTasks.size(); ++i) {
    try {
      aThreads.emplace_back(run, i);
    } catch (const std::system_error&) {
      aHere.push_back(i);
    }
  }
  if (!aTasks.empty()) aHere.push_back(aTasks.size() - 1);
  for (size_t i : aHere) run(i);
  for (std::thread& t : aThreads) t.join();
  for (const std::exception_ptr& p : aFailures) {
    if (p) std::rethrow_exception(p);
  }
}

}  // namespace corvantasql
