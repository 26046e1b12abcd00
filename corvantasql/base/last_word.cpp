/*
 * Holds the calling thread's last word in a thread-local Error, overwritten by every say.
 */
#include "corvantasql/base/last_word.h"

namespace corvantasql {

namespace {
thread_local Error t_said;
}  // namespace

void lastWord::say(const Error& err) noexcept { t_said = err; }

const Error& lastWord::said() noexcept { return t_said; }

}  // namespace corvantasql
