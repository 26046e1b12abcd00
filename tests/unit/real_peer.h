// Tests whose peer is a real program of the system (MIT's KDC, the
// simulated gateway's Python, libnss_wrapper) skip on a developer's machine
// that lacks it, and fail under CI (CVT_CI=1, set by scripts/test.sh):
// there a missing or broken peer is a broken install step. (scripts/test.sh
// also fails a run in which any test skipped.)
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace real_peer {

inline bool underCI() {
  const char* p = std::getenv("CVT_CI");
  return p != nullptr && std::strcmp(p, "1") == 0;
}

}  // namespace real_peer

// Ends the test (from a test body or SetUp): its peer is missing or did not
// start, as `why` says.
#define CVT_REAL_PEER_MISSING(why)                                                  \
  do {                                                                              \
    if (real_peer::underCI()) GTEST_FAIL() << (why) << "; CI runs it with its peer"; \
    GTEST_SKIP() << (why);                                                          \
  } while (0)
