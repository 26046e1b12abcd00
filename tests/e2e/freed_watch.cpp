// The freed-block watch of the secret tests (test_freed_secrets.py): a
// shared object preloaded (LD_PRELOAD) into a host process that logs on
// through libcorvantasql.so. It stands in for malloc and its kin, and
// writes to the file $CVT_FREED_WATCH_OUT what each block of the library
// held when it went back: the test then looks for the logon's secrets in
// it. Without that variable it only passes every call on.
//
// A block is the library's when its allocation ran under a call into the
// library: walking out along the allocating stack, a frame of
// libcorvantasql.so comes before any of a library that keeps its own
// buffers. The host's own blocks (Python's copies of what it passed in)
// are not the library's. Every block of the library starts zero-filled,
// so that what a freed block holds was written while the library had it,
// not left by an earlier owner. Which object is whose, the stack walk and
// the clearing are shared with the unit tests' watch
// (../common/freed_blocks.h).
//
// A thread the library started is watched too: the stack it used is
// zeroed when it starts and written out when its function returns, and a
// buffer on it that a read (recv) filled is written out as it is once the
// frame that owned it has returned.
//
// Records: "CVTW", kind (u32: 1 freed, 2 live at the end, 3 a thread's
// stack), byte count (u64), frame count (u32), frames (u64 addresses of
// the allocating stack, nearest the allocation first), then the bytes.
// At the end, lines "CVTM <start> <end> <load bias> <path>\n"
// (hexadecimal) name the code of the loaded objects.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/freed_blocks.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr size_t kKeptFrames = 16;
constexpr size_t kTableSlots = size_t(1) << 18;
// The part of a watched thread's stack under its start that is zeroed and
// read back: deeper than the library's threads ever go.
constexpr size_t kWatchedStack = 256 * 1024;
constexpr size_t kStackMargin = 2048;

struct block {
  uintptr_t p;  // 0: a free slot
  size_t n;
  uintptr_t aFrames[kKeptFrames];
  uint32_t nFrames;
};

struct range {
  uintptr_t lo, hi;
};

// Mappings of the library, and of the libraries whose own buffers the
// library cannot reach.
constexpr int kMaxRanges = 16;
struct modules {
  range aOurs[kMaxRanges];
  int nOurs;
  range aNotOurs[kMaxRanges];
  int nNotOurs;
  range aSelf[kMaxRanges];  // the watch's own
  int nSelf;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_state{0};  // 0 not yet read, 1 inert, 2 watching
int g_fd = -1;
block* g_table = nullptr;
size_t g_nBlocks = 0;
modules g_mods{};
std::atomic<bool> g_bOursFound{false};
thread_local int t_nDepth = 0;  // inside the watch: calls pass straight on
// A thread the library started: the top of its watched stack, and the
// buffer on that stack that its last read filled, until the frame that
// owns the buffer has returned.
thread_local unsigned char* t_pStackTop = nullptr;
thread_local unsigned char* t_pRead = nullptr;
thread_local size_t t_nRead = 0;

struct guard {
  guard() { ++t_nDepth; }
  ~guard() { --t_nDepth; }
};

void writeAll(const void* p, size_t n) {
  const char* pc = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(g_fd, pc, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::abort();
    pc += w;
    n -= size_t(w);
  }
}

int writeModule(dl_phdr_info* pInfo, size_t, void*) {
  const char* pszName = pInfo->dlpi_name ? pInfo->dlpi_name : "";
  for (int i = 0; i < pInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t lo = pInfo->dlpi_addr + ph.p_vaddr;
    char sz[600];
    int n = std::snprintf(sz, sizeof sz, "CVTM %lx %lx %lx %s\n", static_cast<unsigned long>(lo),
                          static_cast<unsigned long>(lo + ph.p_memsz), static_cast<unsigned long>(pInfo->dlpi_addr),
                          pszName);
    if (n > 0 && size_t(n) < sizeof sz) writeAll(sz, size_t(n));
  }
  return 0;
}

int collectModule(dl_phdr_info* pInfo, size_t, void* pv) {
  auto* m = static_cast<modules*>(pv);
  const char* pszName = pInfo->dlpi_name ? pInfo->dlpi_name : "";
  const bool bOurs = freed_blocks::libraryModule(pszName);
  const bool bNotOurs = freed_blocks::notOursModule(pszName);
  const auto self = reinterpret_cast<uintptr_t>(&collectModule);
  for (int i = 0; i < pInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    range r{pInfo->dlpi_addr + ph.p_vaddr, pInfo->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    if (bOurs && m->nOurs < kMaxRanges) m->aOurs[m->nOurs++] = r;
    if (bNotOurs && m->nNotOurs < kMaxRanges) m->aNotOurs[m->nNotOurs++] = r;
    if (self >= r.lo && self < r.hi && m->nSelf < kMaxRanges) m->aSelf[m->nSelf++] = r;
  }
  return 0;
}

int loadCount(dl_phdr_info* pInfo, size_t, void* pv) {
  *static_cast<unsigned long long*>(pv) = pInfo->dlpi_adds + pInfo->dlpi_subs;
  return 1;
}

// Reads the mappings again whenever objects were loaded or unloaded since
// the last look; true once the library is among them, with a copy of
// what is known. No lock of the watch is held while the loader's is
// taken: a thread that loads an object allocates under it.
bool findModules(modules& out) {
  static unsigned long long s_nSeen = ~0ull;
  unsigned long long nLoads = 0;
  dl_iterate_phdr(loadCount, &nLoads);
  pthread_mutex_lock(&g_mutex);
  const bool bStale = nLoads != s_nSeen;
  pthread_mutex_unlock(&g_mutex);
  if (bStale) {
    modules m{};
    dl_iterate_phdr(collectModule, &m);
    pthread_mutex_lock(&g_mutex);
    s_nSeen = nLoads;
    g_mods = m;
    g_bOursFound.store(m.nOurs != 0, std::memory_order_release);
    pthread_mutex_unlock(&g_mutex);
  }
  pthread_mutex_lock(&g_mutex);
  const bool bFound = g_bOursFound.load(std::memory_order_relaxed);
  if (bFound) out = g_mods;
  pthread_mutex_unlock(&g_mutex);
  return bFound;
}

bool in(const range* a, int n, uintptr_t ip) {
  for (int i = 0; i < n; ++i) {
    if (ip >= a[i].lo && ip < a[i].hi) return true;
  }
  return false;
}

// Whether the calling stack is the library's, a frame of it deciding
// before any of a library that keeps its own buffers. Keeps the stack for
// the record, from the watch's caller on.
bool callerIsOurs(block& b) {
  using freed_blocks::owner;
  modules mods;
  if (!findModules(mods)) return false;
  freed_blocks::stack s;
  freed_blocks::unwind(s);
  const owner o = freed_blocks::firstOwner(s, [&mods](uintptr_t ip) {
    if (in(mods.aNotOurs, mods.nNotOurs, ip)) return owner::notOurs;
    return in(mods.aOurs, mods.nOurs, ip) ? owner::ours : owner::neither;
  });
  if (o != owner::ours) return false;
  b.nFrames = 0;
  for (int i = 0; i < s.n && b.nFrames < kKeptFrames; ++i) {
    if (!in(mods.aSelf, mods.nSelf, s.aIPs[i])) b.aFrames[b.nFrames++] = s.aIPs[i];
  }
  return true;
}

bool watching() {
  int s = g_state.load(std::memory_order_acquire);
  if (s == 0) {
    pthread_mutex_lock(&g_mutex);
    s = g_state.load(std::memory_order_relaxed);
    if (s == 0) {
      const char* pszOut = std::getenv("CVT_FREED_WATCH_OUT");
      s = 1;
      if (pszOut && *pszOut) {
        g_fd = ::open(pszOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        void* p = ::mmap(nullptr, kTableSlots * sizeof(block), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (g_fd < 0 || p == MAP_FAILED) ::abort();
        g_table = static_cast<block*>(p);
        s = 2;
      }
      g_state.store(s, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_mutex);
  }
  return s == 2;
}

size_t slotOf(uintptr_t p) { return size_t((p >> 4) * 0x9E3779B97F4A7C15ull >> 46) & (kTableSlots - 1); }

// Under g_mutex.
void insertBlock(const block& b) {
  if (g_nBlocks + 1 >= kTableSlots / 2) {
    static const char kFull[] = "freed_watch: too many live blocks\n";
    (void)::write(2, kFull, sizeof kFull - 1);
    ::abort();
  }
  size_t i = slotOf(b.p);
  while (g_table[i].p) i = (i + 1) & (kTableSlots - 1);
  g_table[i] = b;
  ++g_nBlocks;
}

// Under g_mutex. Linear probing with deletion by shifting back, so that no
// slot is left marked as deleted.
bool takeBlock(uintptr_t p, block& out) {
  size_t i = slotOf(p);
  while (g_table[i].p && g_table[i].p != p) i = (i + 1) & (kTableSlots - 1);
  if (!g_table[i].p) return false;
  out = g_table[i];
  size_t hole = i;
  for (size_t j = (i + 1) & (kTableSlots - 1); g_table[j].p; j = (j + 1) & (kTableSlots - 1)) {
    const size_t home = slotOf(g_table[j].p);
    // Moves j into the hole unless its home lies cyclically in (hole, j].
    const bool bStays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (bStays) continue;
    g_table[hole] = g_table[j];
    hole = j;
  }
  g_table[hole].p = 0;
  --g_nBlocks;
  return true;
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// Under g_mutex.
void record(uint32_t uKind, const block& b, const void* pBytes) {
  const auto* pb = static_cast<const unsigned char*>(pBytes);
  if (allZero(pb, b.n)) return;
  uint64_t aFrames[kKeptFrames];
  for (uint32_t i = 0; i < b.nFrames; ++i) aFrames[i] = b.aFrames[i];
  const uint64_t n = b.n;
  const uint32_t nFrames = b.nFrames;
  iovec aIov[6] = {{const_cast<char*>("CVTW"), 4},   {const_cast<uint32_t*>(&uKind), 4},
                   {const_cast<uint64_t*>(&n), 8},   {const_cast<uint32_t*>(&nFrames), 4},
                   {aFrames, 8 * size_t(nFrames)},   {const_cast<unsigned char*>(pb), b.n}};
  size_t nTotal = 0;
  for (const iovec& v : aIov) nTotal += v.iov_len;
  ssize_t w = ::writev(g_fd, aIov, 6);
  if (w < 0 || size_t(w) != nTotal) {
    // A short write: the rest one piece at a time.
    size_t nDone = w < 0 ? 0 : size_t(w);
    for (const iovec& v : aIov) {
      if (nDone >= v.iov_len) {
        nDone -= v.iov_len;
        continue;
      }
      writeAll(static_cast<const char*>(v.iov_base) + nDone, v.iov_len - nDone);
      nDone = 0;
    }
  }
}

// Once the frame that owned the last read's stack buffer has returned (the
// buffer lies wholly above the caller's frame), what the buffer holds
// still is recorded as a thread's stack (kind 3): a buffer that is zeroed
// after use holds nothing by then. Called first thing in malloc and free,
// before the watch's own frames go deep.
__attribute__((noinline)) void readBufferLeft(const unsigned char* pFrame) {
  if (!t_pRead || t_nDepth || pFrame <= t_pRead + t_nRead) return;
  guard g;
  block b{};
  b.n = t_nRead;
  pthread_mutex_lock(&g_mutex);
  record(3, b, t_pRead);
  pthread_mutex_unlock(&g_mutex);
  t_pRead = nullptr;
}

// A block just allocated: tracked (and zero-filled) when it is the library's.
void* track(void* p, size_t n) {
  if (!p || t_nDepth || !watching()) return p;
  guard g;
  block b{};
  if (!callerIsOurs(b)) return p;
  b.p = reinterpret_cast<uintptr_t>(p);
  b.n = n;
  freed_blocks::startClean(p, n);
  pthread_mutex_lock(&g_mutex);
  insertBlock(b);
  pthread_mutex_unlock(&g_mutex);
  return p;
}

// A block about to be freed: recorded when it is the library's.
void untrack(void* p) {
  if (!p || t_nDepth || g_state.load(std::memory_order_acquire) != 2) return;
  guard g;
  block b;
  pthread_mutex_lock(&g_mutex);
  if (takeBlock(reinterpret_cast<uintptr_t>(p), b)) record(1, b, p);
  pthread_mutex_unlock(&g_mutex);
}

size_t usable(void* p, size_t nMax) {
  block b;
  bool bTracked = false;
  if (g_state.load(std::memory_order_acquire) == 2) {
    pthread_mutex_lock(&g_mutex);
    size_t i = slotOf(reinterpret_cast<uintptr_t>(p));
    while (g_table[i].p && g_table[i].p != reinterpret_cast<uintptr_t>(p)) i = (i + 1) & (kTableSlots - 1);
    if (g_table[i].p) {
      b = g_table[i];
      bTracked = true;
    }
    pthread_mutex_unlock(&g_mutex);
  }
  size_t n = bTracked ? b.n : malloc_usable_size(p);
  return n < nMax ? n : nMax;
}

// A thread the library starts: its function, and the stack it ran on.
struct threadStart {
  void* (*fn)(void*);
  void* pArg;
  block b;
};

__attribute__((noinline)) void* watchedThread(void* pv) {
  threadStart s = *static_cast<threadStart*>(pv);
  __libc_free(pv);
  auto* pTop = static_cast<unsigned char*>(__builtin_frame_address(0)) - kStackMargin;
  unsigned char* pLow = pTop - kWatchedStack;
  pthread_attr_t attr;
  void* pStack = nullptr;
  size_t nStack = 0;
  {
    guard g;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstack(&attr, &pStack, &nStack);
      pthread_attr_destroy(&attr);
    }
  }
  if (pStack && pLow < static_cast<unsigned char*>(pStack) + 4096) pLow = static_cast<unsigned char*>(pStack) + 4096;
  // A stack taken from glibc's cache still holds an earlier thread's frames.
  std::memset(pLow, 0, size_t(pTop - pLow));
  t_pStackTop = pTop;
  void* pResult = s.fn(s.pArg);
  t_pStackTop = nullptr;
  t_pRead = nullptr;
  {
    guard g;
    s.b.n = size_t(pTop - pLow);
    pthread_mutex_lock(&g_mutex);
    record(3, s.b, pLow);
    pthread_mutex_unlock(&g_mutex);
  }
  return pResult;
}

using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

createFn realCreate() {
  static std::atomic<createFn> s_fn{nullptr};
  createFn fn = s_fn.load(std::memory_order_acquire);
  if (!fn) {
    guard g;
    fn = reinterpret_cast<createFn>(dlsym(RTLD_NEXT, "pthread_create"));
    s_fn.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) {
  if (t_pRead) readBufferLeft(static_cast<const unsigned char*>(__builtin_frame_address(0)));
  return track(__libc_malloc(n), n);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t nEach) {
  void* p = __libc_calloc(n, nEach);
  return track(p, n * nEach);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (t_pRead) readBufferLeft(static_cast<const unsigned char*>(__builtin_frame_address(0)));
  untrack(p);
  __libc_free(p);
}

// A block that grows or shrinks always moves, so that the old one is seen
// as it goes back.
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  if (!p) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  if (t_nDepth || g_state.load(std::memory_order_acquire) != 2) return __libc_realloc(p, n);
  void* pNew = malloc(n);
  if (!pNew) return nullptr;
  std::memcpy(pNew, p, usable(p, n));
  free(p);
  return pNew;
}

__attribute__((visibility("default"))) void* reallocarray(void* p, size_t n, size_t nEach) {
  size_t nAll = 0;
  if (__builtin_mul_overflow(n, nEach, &nAll)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, nAll);
}

__attribute__((visibility("default"))) void* memalign(size_t nAlign, size_t n) {
  return track(__libc_memalign(nAlign, n), n);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t nAlign, size_t n) { return memalign(nAlign, n); }

__attribute__((visibility("default"))) int posix_memalign(void** pp, size_t nAlign, size_t n) {
  if (nAlign < sizeof(void*) || (nAlign & (nAlign - 1))) return EINVAL;
  void* p = memalign(nAlign, n);
  if (!p) return ENOMEM;
  *pp = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t n) { return memalign(size_t(::sysconf(_SC_PAGESIZE)), n); }

__attribute__((visibility("default"))) void* pvalloc(size_t n) {
  const size_t nPage = size_t(::sysconf(_SC_PAGESIZE));
  return memalign(nPage, (n + nPage - 1) / nPage * nPage);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* pThread, const pthread_attr_t* pAttr,
                                                          void* (*fn)(void*), void* pArg) {
  createFn real = realCreate();
  if (t_nDepth || !watching()) return real(pThread, pAttr, fn, pArg);
  block b{};
  bool bOurs;
  {
    guard g;
    bOurs = callerIsOurs(b);
  }
  if (!bOurs) return real(pThread, pAttr, fn, pArg);
  auto* pStart = static_cast<threadStart*>(__libc_malloc(sizeof(threadStart)));
  if (!pStart) return EAGAIN;
  *pStart = {fn, pArg, b};
  int rc = real(pThread, pAttr, watchedThread, pStart);
  if (rc != 0) __libc_free(pStart);
  return rc;
}

// A read into a buffer on the stack of a thread the library started: the
// buffer is looked at again once its frame has returned.
__attribute__((visibility("default"))) ssize_t recv(int fd, void* pBuf, size_t n, int nFlags) {
  using recvFn = ssize_t (*)(int, void*, size_t, int);
  static std::atomic<recvFn> s_fn{nullptr};
  recvFn fn = s_fn.load(std::memory_order_acquire);
  if (!fn) {
    guard g;
    fn = reinterpret_cast<recvFn>(dlsym(RTLD_NEXT, "recv"));
    s_fn.store(fn, std::memory_order_release);
  }
  const ssize_t nGot = fn(fd, pBuf, n, nFlags);
  auto* p = static_cast<unsigned char*>(pBuf);
  if (nGot > 0 && t_pStackTop && p < t_pStackTop && p > static_cast<unsigned char*>(__builtin_frame_address(0))) {
    t_pRead = p;
    t_nRead = size_t(nGot);
  }
  return nGot;
}

// Writes every block of the library still live (kind 2); the host calls it
// once the logon is over and the session closed.
__attribute__((visibility("default"))) void cvt_freed_watch_finish() {
  if (!watching()) return;
  guard g;
  dl_iterate_phdr(writeModule, nullptr);
  pthread_mutex_lock(&g_mutex);
  for (size_t i = 0; i < kTableSlots; ++i) {
    if (g_table[i].p) record(2, g_table[i], reinterpret_cast<const void*>(g_table[i].p));
  }
  pthread_mutex_unlock(&g_mutex);
}

}  // extern "C"
