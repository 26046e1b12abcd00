// The deadline of a close. A host call that ends things (a close of a
// connection, a cancel of its request) takes one deadline as it starts and
// hands it, as this value, to every close it causes, on whatever thread
// that close runs: a silent gateway then holds the call one reply time, not
// one per close. A close that no such call caused carries none and waits by
// its own reply time.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/clock.h"

namespace plat {

class CloseDeadline {
 public:
  // A close of its own.
  CloseDeadline() = default;
  // A close caused by a call that ends everything by t.
  explicit CloseDeadline(MonoTime t) : m_t(t) {}
  explicit CloseDeadline(std::optional<MonoTime> t) : m_t(t) {}

  // The deadline of a close that would wait up to dur from now: the
  // earlier of now + dur and the causing call's deadline, when there is one.
  MonoTime within(std::chrono::nanoseconds dur) const {
    const MonoTime tOwn = monoNow() + std::chrono::duration_cast<MonoClock::duration>(dur);
    return m_t ? std::min(*m_t, tOwn) : tOwn;
  }
  // The causing call's deadline; none for a close of its own.
  const std::optional<MonoTime>& deadline() const { return m_t; }

  friend bool operator==(const CloseDeadline&, const CloseDeadline&) = default;

 private:
  std::optional<MonoTime> m_t;
};

}  // namespace plat
