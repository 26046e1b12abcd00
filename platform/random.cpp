#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/format.h"

namespace plat {

Error cryptoRandomBytes(std::span<uint8_t> ab) {
  size_t nDone = 0;
  while (nDone < ab.size()) {
    // getrandom blocks only until the kernel's pool has been seeded once
    // after boot; it never returns fewer bytes than asked for 256 or
    // fewer, but a signal can interrupt larger requests.
    ssize_t n = ::getrandom(ab.data() + nDone, ab.size() - nDone, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("getrandom: %v", std::strerror(errno));
    }
    nDone += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace plat
