#include "platform/context.h"

namespace plat {

const Error& ErrCanceled() {
  static const Error s_err = Error::New("context canceled");
  return s_err;
}

const Error& ErrDeadlineExceeded() {
  static const Error s_err = Error::New("context deadline exceeded");
  return s_err;
}

}  // namespace plat
