// Cancellable contexts with deadlines. A context is done when it is
// cancelled, when its deadline passes or when its parent is done; its error
// then tells which, as one of the two error values below.
#pragma once

#include "platform/error.h"

namespace plat {

// "context canceled": the error of a context that was cancelled.
const Error& ErrCanceled();
// "context deadline exceeded": the error of a context whose deadline passed.
const Error& ErrDeadlineExceeded();

}  // namespace plat
