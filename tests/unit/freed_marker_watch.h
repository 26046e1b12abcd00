// The tests' one watch for secrets left in freed memory: while a
// freedMarkerWatch lives, it counts the heap blocks that go back still
// holding one of its marker texts (or byte strings). It looks through the
// sanitizers' allocation hooks (AddressSanitizer's and ThreadSanitizer's
// alike), which see the blocks of malloc and of operator new, the free
// hook before the block is poisoned. While a watch lives every block is
// cleared as it is handed out, so that what a block holds when it goes
// back is what it held itself: an allocator that hands a freed block
// straight back out (ThreadSanitizer's) would otherwise bring in the bytes
// of a block freed where nothing watched. A watch sees the frees of every
// thread, or with thisThread only those of the thread that made it (where
// another thread of the test, a peer, holds the secret's text itself).
// Blocks that a library keeping its own buffers frees (libcurl: the request
// it sends, the answer it reads) are not looked at; which those are, the
// stack walk and the clearing are shared with the end-to-end watch
// (../common/freed_blocks.h). Without a sanitizer it cannot look and says
// so (available()).
#pragma once

#include <dlfcn.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "../common/freed_blocks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CVT_FREED_WATCH_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace freed_watch {

constexpr size_t kMaxMarkers = 4;

struct watchState {
  std::atomic<bool> bOn{false};
  bool bThisThread = false;
  size_t nMarkers = 0;
  std::array<std::string, kMaxMarkers> asMarkers;
  std::array<std::atomic<int>, kMaxMarkers> anHits{};
};

// Constant-initialized at namespace scope, so that no first-use guard
// stands in the hooks' way: the registration of its destructor may itself
// allocate, and the hooks below read the state from inside that
// allocation.
inline constinit watchState g_state{};

inline watchState& state() { return g_state; }

// The thread that made a watch of its own thread's frees.
inline thread_local bool t_bWatching = false;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer calls the hooks of a realloc around it: the free hook for
// the old block, then the malloc hook for the new one once the bytes are
// copied into it. A malloc hook right after a free hook on the same thread,
// for a block that begins with the bytes the one just freed began with, is
// taken for a realloc and left as it is.
constexpr size_t kReallocHead = 64;
struct justFreed {
  const void* p = nullptr;
  size_t n = 0;
  unsigned char ab[kReallocHead];
};
inline thread_local justFreed t_freed;
#endif

#if defined(CVT_FREED_WATCH_HOOKS)
// Whose free it is, walking out from the free hook: the hook's own frames
// (in this program) come first, then the sanitizer's runtime; past it, the
// first frame that is not of the C or C++ runtime decides. The test and the
// library are ours alike here, the not-ours libraries not.
inline bool freedByNotOurs() {
  using freed_blocks::owner;
  freed_blocks::stack s;
  freed_blocks::unwind(s);
  bool bPastHook = false;
  return freed_blocks::firstOwner(s, [&](uintptr_t ip) {
           Dl_info info;
           if (!::dladdr(reinterpret_cast<void*>(ip), &info) || !info.dli_fname) return owner::ours;
           const char* pszPath = info.dli_fname;
           if (!bPastHook) {
             bPastHook = freed_blocks::sanitizerModule(pszPath);
             return owner::neither;
           }
           if (freed_blocks::runtimeModule(pszPath)) return owner::neither;
           return freed_blocks::notOursModule(pszPath) ? owner::notOurs : owner::ours;
         }) == owner::notOurs;
}

inline void onFree(const volatile void* pv) {
  watchState& s = state();
#if defined(__SANITIZE_THREAD__)
  if (pv) {
    const void* pFreed = const_cast<const void*>(pv);
    const size_t nFreed = __sanitizer_get_allocated_size(pFreed);
    t_freed.n = nFreed < kReallocHead ? nFreed : kReallocHead;
    ::memcpy(t_freed.ab, pFreed, t_freed.n);
    t_freed.p = pFreed;
  }
#endif
  if (!pv || !s.bOn.load(std::memory_order_acquire) || (s.bThisThread && !t_bWatching)) return;
  const void* p = const_cast<const void*>(pv);
  const size_t n = __sanitizer_get_allocated_size(p);
  bool bLooked = false, bNotOurs = false;
  for (size_t i = 0; i < s.nMarkers; ++i) {
    const std::string& sMarker = s.asMarkers[i];
    if (sMarker.empty() || ::memmem(p, n, sMarker.data(), sMarker.size()) == nullptr) continue;
    if (!bLooked) {
      bNotOurs = freedByNotOurs();
      bLooked = true;
    }
    if (!bNotOurs) s.anHits[i].fetch_add(1);
  }
}

inline void onMalloc(const volatile void* pv, size_t n) {
  void* p = const_cast<void*>(pv);
#if defined(__SANITIZE_THREAD__)
  const void* pOld = t_freed.p;
  t_freed.p = nullptr;
  if (p && pOld && pOld != p && ::memcmp(p, t_freed.ab, n < t_freed.n ? n : t_freed.n) == 0) return;
#endif
  if (p && state().bOn.load(std::memory_order_acquire)) freed_blocks::startClean(p, n);
}
#endif

class freedMarkerWatch {
 public:
  enum scope { anyThread, thisThread };

  explicit freedMarkerWatch(std::string_view sMarker, scope where = anyThread) : freedMarkerWatch({sMarker}, where) {}
  // At most kMaxMarkers; each is counted on its own (hits(i)), and an
  // empty one never.
  freedMarkerWatch(std::initializer_list<std::string_view> asMarkers, scope where) {
#if defined(CVT_FREED_WATCH_HOOKS)
    static const bool s_bInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)s_bInstalled;
#endif
    watchState& s = state();
    s.nMarkers = 0;
    for (std::string_view sMarker : asMarkers) {
      if (s.nMarkers == kMaxMarkers) break;
      s.anHits[s.nMarkers] = 0;
      s.asMarkers[s.nMarkers++] = sMarker;
    }
    s.bThisThread = where == thisThread;
    t_bWatching = true;
    s.bOn.store(true, std::memory_order_release);
  }
  ~freedMarkerWatch() { stop(); }
  // Stops looking; the counts stay.
  void stop() {
    state().bOn.store(false, std::memory_order_release);
    t_bWatching = false;
  }
  freedMarkerWatch(const freedMarkerWatch&) = delete;
  freedMarkerWatch& operator=(const freedMarkerWatch&) = delete;

  // Blocks freed so far that held the first marker, or marker i.
  int hits(size_t i = 0) const { return state().anHits[i].load(); }

  static bool available() {
#if defined(CVT_FREED_WATCH_HOOKS)
    return true;
#else
    return false;
#endif
  }
};

}  // namespace freed_watch
