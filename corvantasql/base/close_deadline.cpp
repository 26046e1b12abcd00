/*
 * Keeps one optional deadline per thread: a scope saves the current one, installs the earlier of
 * the two and restores the saved one when it ends, so scopes must nest on one thread.
 */
#include "corvantasql/base/close_deadline.h"

#include <algorithm>

namespace corvantasql {

namespace {

// Constant-initialised: reading it allocates nothing.
thread_local std::optional<plat::MonoTime> t_tCloseDeadline;

}  // namespace

closeDeadlineScope::closeDeadlineScope(plat::MonoTime tDeadline) : m_tOuter(t_tCloseDeadline) {
  t_tCloseDeadline = m_tOuter ? std::min(*m_tOuter, tDeadline) : tDeadline;
}

closeDeadlineScope::~closeDeadlineScope() { t_tCloseDeadline = m_tOuter; }

// With 3 s left in the scope, a dur of 10 s yields 3 s and a dur of 1 s yields 1 s.
plat::MonoTime closeDeadlineWithin(std::chrono::nanoseconds dur) {
  const plat::MonoTime tOwn = plat::monoNow() + dur;
  return t_tCloseDeadline ? std::min(*t_tCloseDeadline, tOwn) : tOwn;
}

std::optional<plat::MonoTime> currentCloseDeadline() { return t_tCloseDeadline; }

}  // namespace corvantasql
