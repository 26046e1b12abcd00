// The deadline of a close. A host call that ends things (a close of a
// connection, a cancel of its request) takes one deadline as it starts and
// hands it, as this value, to every close it causes, on whatever thread
// that close runs: a silent gateway then holds the call one reply time, not
// one per close. Every close is handed one: there is no close without it.
// A close that no such call caused says so where it is called
// (ofItsOwn(), with why), and then waits by its own reply time.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/clock.h"

namespace plat {

class CloseDeadline {
 public:
  // A close caused by a call that ends everything by t.
  explicit CloseDeadline(MonoTime t) : m_t(t) {}
  // A close that no ending call caused: each of its waits is bounded by
  // its own reply time alone.
  static CloseDeadline ofItsOwn() { return CloseDeadline(std::nullopt); }
  // A scope with a deadline of its own inside another's (a clean-up run by
  // a close, say): the earlier of the two; none only when neither has one.
  static CloseDeadline earlierOf(const CloseDeadline& a, const CloseDeadline& b) {
    if (!a.m_t) return b;
    if (!b.m_t) return a;
    return CloseDeadline(std::min(*a.m_t, *b.m_t));
  }

  // The deadline of a close that would wait up to dur from now: the
  // earlier of now + dur and the causing call's deadline, when there is one.
  MonoTime within(std::chrono::nanoseconds dur) const {
    const MonoTime tOwn = monoNow() + std::chrono::duration_cast<MonoClock::duration>(dur);
    return m_t ? std::min(*m_t, tOwn) : tOwn;
  }
  // The same as a deadline to hand on: the steps of one close that bounds
  // itself by dur all end by it.
  CloseDeadline bounded(std::chrono::nanoseconds dur) const {
    return earlierOf(*this, CloseDeadline(monoNow() + std::chrono::duration_cast<MonoClock::duration>(dur)));
  }
  // The causing call's deadline; none for a close of its own.
  const std::optional<MonoTime>& deadline() const { return m_t; }

  friend bool operator==(const CloseDeadline&, const CloseDeadline&) = default;

 private:
  explicit CloseDeadline(std::optional<MonoTime> t) : m_t(t) {}
  std::optional<MonoTime> m_t;
};

}  // namespace plat
