// Counts the heap blocks freed, on any thread, while a freedMarkerWatch
// lives that still hold its marker text. It looks through the sanitizer's
// free hook, which runs before the block is poisoned, so it sees blocks
// freed with malloc's free and with operator delete alike; without
// AddressSanitizer it cannot look and says so (available()).
#pragma once

#include <string.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace freed_watch {

struct watchState {
  std::atomic<bool> bOn{false};
  std::atomic<int> nHits{0};
  std::string sMarker;
};

inline watchState& state() {
  static watchState s_state;
  return s_state;
}

#if defined(__SANITIZE_ADDRESS__)
inline void onFree(const volatile void* pv) {
  watchState& s = state();
  if (!pv || !s.bOn.load(std::memory_order_acquire)) return;
  const void* p = const_cast<const void*>(pv);
  const size_t n = __sanitizer_get_allocated_size(p);
  if (::memmem(p, n, s.sMarker.data(), s.sMarker.size()) != nullptr) s.nHits.fetch_add(1);
}

inline void onMalloc(const volatile void*, size_t) {}
#endif

class freedMarkerWatch {
 public:
  explicit freedMarkerWatch(std::string_view sMarker) {
#if defined(__SANITIZE_ADDRESS__)
    static const bool s_bInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)s_bInstalled;
#endif
    watchState& s = state();
    s.sMarker = sMarker;
    s.nHits = 0;
    s.bOn.store(true, std::memory_order_release);
  }
  ~freedMarkerWatch() { state().bOn.store(false, std::memory_order_release); }
  freedMarkerWatch(const freedMarkerWatch&) = delete;
  freedMarkerWatch& operator=(const freedMarkerWatch&) = delete;

  // Blocks freed so far that held the marker.
  int hits() const { return state().nHits.load(); }

  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }
};

}  // namespace freed_watch
