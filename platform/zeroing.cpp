// The zeroing of the buffers that hold secrets, and its test hook.
#include <atomic>
#include <cstddef>

#include "platform/bytes.h"

namespace plat {

namespace {

std::atomic<secretZeroHook> g_fnSecretZero{nullptr};

}  // namespace

void setSecretZeroHook(secretZeroHook fn) { g_fnSecretZero.store(fn, std::memory_order_release); }

void zeroSecretBytes(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  secureZero(p, n);
  if (secretZeroHook fn = g_fnSecretZero.load(std::memory_order_acquire)) fn(n);
}

}  // namespace plat
