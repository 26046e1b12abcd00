/*
 * Hands out thread numbers from one atomic counter, cached in each thread.
 */
#include "platform/thread_name.h"

#include <atomic>

namespace plat {

uint64_t threadNumber() {
  static std::atomic<uint64_t> s_uNext{1};
  thread_local const uint64_t t_uNumber = s_uNext.fetch_add(1, std::memory_order_relaxed);
  return t_uNumber;
}

}  // namespace plat
