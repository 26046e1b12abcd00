// What a call did on the database's side that its host must hear even when
// the call then fails for want of memory: rows a load committed or kept,
// a load whose end went out unanswered. The words are made before the
// event, while memory is to be had; the exported call's last resort, which
// turns an escaping exception into the host's error, gives them instead of
// the bare failure. One per thread: the exported call running on it.
#pragma once

#include "corvantasql/base/errors.h"

namespace corvantasql {

class lastWord {
 public:
  // The words for the call under way (none to forget what was said); a
  // copy of an error made beforehand, which allocates nothing.
  static void say(const Error& err) noexcept;
  // What the call under way has said, if anything.
  static const Error& said() noexcept;
  // An exported call begins: nothing said yet.
  static void forget() noexcept { say(Error()); }
};

}  // namespace corvantasql
