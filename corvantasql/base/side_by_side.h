// Work that must not wait in turn: each task runs on a thread of its own
// and the caller waits for them all, so that tasks which each wait for a
// silent peer up to one deadline end together by it.
#pragma once

#include <functional>
#include <span>

namespace corvantasql {

// Runs every task side by side and returns when all have ended. A task
// whose thread cannot be started, for whatever reason (out of memory
// included), runs on the calling thread (it is never skipped). A task that
// throws ends its thread quietly; once all have ended, the first such
// exception, in the tasks' order, is thrown again on the calling thread.
// Its threads are named "side by side" to the threads' test hook.
void runSideBySide(std::span<const std::function<void()>> aTasks);

}  // namespace corvantasql
