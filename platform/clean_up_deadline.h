// The one deadline of a clean-up that a host call runs on its way out (a
// failed request's close, a job its request could not hand out, the close
// of a job a failed step leaves): taken once, as the clean-up starts, and
// handed to each of its waits and closes, so that the call waits one reply
// time for the whole clean-up, not one per wait. The call's own work before
// it has no bound of its own (a request may run for hours), so the
// clean-up's deadline is made when the clean-up begins. A request that the
// host's cancel or close of the connection ended takes that call's
// deadline when it comes first.
#pragma once

#include <chrono>

#include "platform/close_deadline.h"
#include "platform/context.h"

namespace plat {

inline CloseDeadline cleanUpDeadline(const Context& request, std::chrono::nanoseconds durReply) {
  return request.closeDeadline().bounded(durReply);
}

}  // namespace plat
