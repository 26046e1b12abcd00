// The spare buffer of a connection's received messages. A response read in
// parts (a Continue after each message) receives message after message of
// the same size; each would otherwise be a fresh, zero-filled allocation
// of up to the response limit, on fresh pages. A message shared from the
// pool gives its buffer back when its last holder lets go, and the next
// message is received into it, its bytes written over, not cleared first.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/bytes.h"

namespace corvantasql {

class receiveBufferPool : public std::enable_shared_from_this<receiveBufferPool> {
 public:
  // A buffer of n bytes whose contents the caller writes over: the spare
  // when it can hold n bytes (only the bytes past its former size are
  // zero-filled), else a new one with room for an eighth more.
  plat::Bytes take(size_t n);
  // Keeps the buffer as the spare when it is larger than the spare and not
  // above kMaxSpareBytes; otherwise it is freed.
  void give(plat::Bytes&& ab);
  // The message, shared: its buffer comes back to this pool (if the pool
  // still exists) when the last holder lets go.
  std::shared_ptr<const plat::Bytes> share(plat::Bytes&& ab);

  // The largest spare kept: one message at the largest response limit.
  static constexpr size_t kMaxSpareBytes = size_t(16) << 20;

 private:
  std::mutex m_mu;  // a message may be let go on any thread
  plat::Bytes m_abSpare;
};

}  // namespace corvantasql
