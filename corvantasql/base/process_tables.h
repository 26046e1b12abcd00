// What every room's process-wide tables are made with: a table lives as
// long as the process, and a pattern of ours that does not compile stops
// the library at load. Each room defines its own tables with these;
// driver/startup.cpp builds them all in one order.
#pragma once

#include <string_view>
#include <utility>

#include <re2/re2.h>

namespace corvantasql {

// The tables are never destroyed, so that threads still running while the
// process exits never see a destroyed one.
template <typename T, typename... Args>
T* forever(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

// A pattern of ours that does not compile is a defect of the build, not a
// condition to handle: stop loudly at start-up.
const RE2* compilePattern(const char* pszName, std::string_view sPattern, RE2::Options opts);
const RE2* compilePattern(const char* pszName, std::string_view sPattern);

}  // namespace corvantasql
