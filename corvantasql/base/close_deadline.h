// The one deadline of a host call that ends things: a close of a connection
// or a cancel of its request. Such a call may cause several closes in turn
// on its thread (each rows' cancel, each Bulkdrain job's end, the session's
// own close), and the generic SQL layer's Close takes no deadline. Each of
// those closes would otherwise start an Abort reply time of its own, so a
// silent gateway would hold the call one reply time per close. The call
// sets its deadline for its length on its thread instead, and every close
// under it ends its waits by that deadline.
#pragma once

#include <chrono>
#include <optional>

#include "platform/clock.h"

namespace corvantasql {

// Sets tDeadline as this thread's close deadline until the scope ends; a
// scope inside another keeps the earlier deadline of the two.
class closeDeadlineScope {
 public:
  explicit closeDeadlineScope(plat::MonoTime tDeadline);
  ~closeDeadlineScope();
  closeDeadlineScope(const closeDeadlineScope&) = delete;
  closeDeadlineScope& operator=(const closeDeadlineScope&) = delete;

 private:
  std::optional<plat::MonoTime> m_tOuter;
};

// The deadline of a close that would wait up to `dur` from now: the
// earlier of now + dur and the close deadline of the scope this thread is
// in, when it is in one.
plat::MonoTime closeDeadlineWithin(std::chrono::nanoseconds dur);

// The close deadline of the scope this thread is in, if any.
std::optional<plat::MonoTime> currentCloseDeadline();

}  // namespace corvantasql
