// What the tests' two freed-block watches do alike: the unit tests' watch
// (unit/freed_marker_watch.h, in the process, through the sanitizers'
// allocation hooks) and the end-to-end one (e2e/freed_watch.cpp, a
// preloaded stand-in for malloc, built without the sanitizers). Both ask
// of a block whether code they watch owns it, by walking the stack out to
// the first frame that says so; both hand a watched block out zero-filled.
//
// Everything here runs inside an allocator's hook or in place of malloc:
// nothing allocates, takes a lock or keeps state of its own.
#pragma once

#include <string.h>
#include <unwind.h>

#include <cstddef>
#include <cstdint>

namespace freed_blocks {

// Which loaded object is whose, by its path. The one place that names
// memory the library does not own: libcurl keeps its own buffers (the
// request it sends, the answer it reads) and frees them itself, out of the
// library's reach.
inline bool notOursModule(const char* pszPath) { return ::strstr(pszPath, "/libcurl.so") != nullptr; }

// The library as a host loads it.
inline bool libraryModule(const char* pszPath) {
  const char* p = ::strrchr(pszPath, '/');
  return p && ::strcmp(p, "/libcorvantasql.so") == 0;
}

inline bool sanitizerModule(const char* pszPath) {
  return ::strstr(pszPath, "/libasan.so") || ::strstr(pszPath, "/libtsan.so");
}

// The runtime between a caller and the allocator: the sanitizers', C's and
// C++'s. Its frames say nothing of whose block it is.
inline bool runtimeModule(const char* pszPath) {
  return sanitizerModule(pszPath) || ::strstr(pszPath, "/libc.so") || ::strstr(pszPath, "/libstdc++.so") ||
         ::strstr(pszPath, "/libgcc_s.so");
}

// The calling stack, nearest frame first: the return addresses of up to
// kMaxFrames frames, deep enough for any call into the library.
constexpr int kMaxFrames = 64;
struct stack {
  uintptr_t aIPs[kMaxFrames];
  int n;
};

inline _Unwind_Reason_Code stepFrame(_Unwind_Context* pCtx, void* pv) {
  auto* s = static_cast<stack*>(pv);
  if (s->n >= kMaxFrames) return _URC_END_OF_STACK;
  s->aIPs[s->n++] = _Unwind_GetIP(pCtx);
  return _URC_NO_REASON;
}

inline void unwind(stack& s) {
  s.n = 0;
  _Unwind_Backtrace(stepFrame, &s);
}

// What a frame says of the block: code we watch, a library that keeps its
// own buffers, or neither (the runtime, the host, a library both use).
enum class owner { ours, notOurs, neither };

// Walking out from the nearest frame, the first that is ours or not ours
// decides: a not-ours library called by our code still owns what it
// allocates and frees. ownerOf(ip) says it of one frame.
template <class fnOwnerOf>
owner firstOwner(const stack& s, fnOwnerOf&& ownerOf) {
  for (int i = 0; i < s.n; ++i) {
    const owner o = ownerOf(s.aIPs[i]);
    if (o != owner::neither) return o;
  }
  return owner::neither;
}

// A watched block as it is handed out: cleared, so that what it holds when
// it goes back was written while it was watched, not left there by an
// earlier owner (an allocator hands a freed block straight back out).
inline void startClean(void* p, size_t n) { ::memset(p, 0, n); }

}  // namespace freed_blocks
