// The configuration image reader. Every number of an image is checked
// against the image's own size before a query may follow it, so the
// queries read the validated working copy without further bounds checks.
#include "qxgss/configapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "qxgss/gsspport.h"
#include "qxgss/gssp_helpers.h"

// Opens a binary configuration image from a file or from memory, validates a private working copy
// and answers queries about its element tree. Offsets in the image lead from elements to runs of
// children, attributes and data, and from those to texts in a string pool. QcfgLock takes the
// mutex, if there is one, and refreshes the working copy when the source has changed. Names and
// values handed out mostly point into that copy, so they last only until a refresh or the close.
// Queries return 0 on success, -1 for a bad handle, id or argument, and 1 when a result cannot be
// built.
qcfg_handle_t pQcfgHandle = nullptr;

namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters: 34 12 00 00 gives
// 0x1234.
std::uint32_t le32(const char* p) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(q[0]) | (std::uint32_t(q[1]) << 8) | (std::uint32_t(q[2]) << 16) |
         (std::uint32_t(q[3]) << 24);
}

// The header's numbers, read once.
struct Header {
  std::uint32_t uVersion, uSequence;
  // The Last fields hold the index of a table's final entry, not a count, so uElemLast 0 means one
  // element and no table can be empty.
  std::uint32_t uElemOff, uElemLast, uAttrOff, uAttrLast, uDataOff, uDataLast;
  std::uint32_t uStrOff, uStrCount, uStrSize;
};

// The caller must already know that QCFG_HEADER_SIZE bytes are readable at p; nothing is checked
// here.
Header readHeader(const char* p) {
  Header h{};
  h.uVersion = le32(p + 0);
  h.uSequence = le32(p + 4);
  h.uElemOff = le32(p + 8);
  h.uElemLast = le32(p + 12);
  h.uAttrOff = le32(p + 16);
  h.uAttrLast = le32(p + 20);
  h.uDataOff = le32(p + 24);
  h.uDataLast = le32(p + 28);
  h.uStrOff = le32(p + 32);
  h.uStrCount = le32(p + 36);
  h.uStrSize = le32(p + 40);
  return h;
}

// Fields of an element, by byte offset within its entry.
enum : std::size_t {
  kElDepth = 0, kElParent = 4, kElName = 8, kElChildIdx = 12, kElChildCnt = 16,
  kElAttrIdx = 20, kElAttrCnt = 24, kElDataIdx = 28, kElDataCnt = 32,
};

// Keeping numbers below 2^31 lets an element index pass through the int ids of the interface
// unchanged.
bool isNonNegative(std::uint32_t u) { return u < 0x80000000u; }

// The sums are done in 64 bits so that large 32-bit inputs cannot wrap to a small end. With offset
// 100, last index 2 and 8-byte entries the table ends at 100 + 3 * 8 = 124, which must not exceed
// the limit.
bool tableFits(std::uint64_t uOff, std::uint64_t uLast, std::uint64_t uEntry, std::uint64_t uLimit) {
  return uOff + (uLast + 1) * uEntry <= uLimit;
}

// An index pair is valid when the count is not negative and the entries
// it names exist; an empty run may point one past the table.
bool runFits(std::uint32_t uIdx, std::uint32_t uCnt, std::uint32_t uLast) {
  if (!isNonNegative(uIdx) || !isNonNegative(uCnt)) return false;
  // With uLast 4, index 3 and count 2 pass (5 <= 5), index 5 and count 0 pass as an empty run, and
  // index 4 and count 2 fail (6 > 5).
  return std::uint64_t(uIdx) + uCnt <= std::uint64_t(uLast) + 1;
}

// Walks the tables of an image whose header numbers, table extents and pool ends have been checked
// already. QcfgValidateImage must do that first, because these methods read entries and pool bytes
// without asking whether they lie inside the buffer.
class Checker {
 public:
  Checker(const char* p, const Header& h) : m_p(p), m_h(h), m_pPool(p + h.uStrOff) {}

  // A name must be non-empty and start right after a zero byte, so an offset into the middle of
  // another text is refused. The test for 0 comes first because the last one reads the byte before
  // u.
  bool name(std::uint32_t u) const { return u != 0 && u < m_h.uStrSize && m_pPool[u] != 0 && m_pPool[u - 1] == 0; }
  // Unlike a name, a value may be empty. Offset 0 is allowed as the pool's leading zero byte,
  // which reads as an empty text.
  bool value(std::uint32_t u) const { return u < m_h.uStrSize && (u == 0 || m_pPool[u - 1] == 0); }
  const char* element(std::uint32_t i) const { return m_p + m_h.uElemOff + std::size_t(i) * QCFG_ELEMENT_SIZE; }

  bool elements() const {
    // Element 0 is the root that QcfgGetRootElement_r hands out, so it has to sit at depth 0.
    if (le32(element(0) + kElDepth) != 0) return false;
    for (std::uint32_t i = 0; i <= m_h.uElemLast; ++i) {
      const char* e = element(i);
      std::uint32_t uParent = le32(e + kElParent);
      if (!isNonNegative(uParent) || uParent > m_h.uElemLast) return false;
      if (!name(le32(e + kElName))) return false;
      std::uint32_t uChild = le32(e + kElChildIdx), nChild = le32(e + kElChildCnt);
      if (!runFits(uChild, nChild, m_h.uElemLast)) return false;
      if (!runFits(le32(e + kElAttrIdx), le32(e + kElAttrCnt), m_h.uAttrLast)) return false;
      if (!runFits(le32(e + kElDataIdx), le32(e + kElDataCnt), m_h.uDataLast)) return false;
      // Each child names this element as its parent one level deeper, so a
      // walk down the tree always ends.
      std::uint32_t uDepth = le32(e + kElDepth);
      // The runFits check above keeps uChild + nChild within the table, so the sum cannot wrap and
      // every child entry can be read.
      for (std::uint32_t c = uChild; c < uChild + nChild; ++c) {
        const char* pc = element(c);
        // The root may not be anybody's child. As a child must name i as its parent, no element
        // can belong to two parents either.
        if (c == 0 || le32(pc + kElParent) != i || le32(pc + kElDepth) != uDepth + 1) return false;
      }
    }
    return true;
  }

  bool attributes() const {
    for (std::uint32_t i = 0; i <= m_h.uAttrLast; ++i) {
      const char* a = m_p + m_h.uAttrOff + std::size_t(i) * QCFG_ATTRIBUTE_SIZE;
      if (!name(le32(a)) || !value(le32(a + 4))) return false;
    }
    return true;
  }

  bool data() const {
    for (std::uint32_t i = 0; i <= m_h.uDataLast; ++i) {
      if (!value(le32(m_p + m_h.uDataOff + std::size_t(i) * QCFG_DATA_SIZE))) return false;
    }
    return true;
  }

 private:
  const char* m_p;
  Header m_h;
  const char* m_pPool;
};

}  // namespace

// Gives the size the header claims, that is the end of the string pool, and 0 when there is no
// usable header. The result may exceed cbImage, so callers compare the two before they copy.
std::size_t QcfgImageSize(const void* pImage, std::size_t cbImage) {
  if (pImage == nullptr || cbImage < QCFG_HEADER_SIZE) return 0;
  Header h = readHeader(static_cast<const char*>(pImage));
  std::uint64_t n = std::uint64_t(h.uStrOff) + h.uStrSize;
  return n > 0xffffffffu ? 0 : std::size_t(n);
}

bool QcfgValidateImage(const void* pImage, std::size_t cbImage) {
  if (pImage == nullptr || cbImage < QCFG_HEADER_SIZE) return false;
  const char* p = static_cast<const char*>(pImage);
  Header h = readHeader(p);
  if (h.uVersion != QXGSS_CONFIG_VERSION) return false;
  for (std::uint32_t u : {h.uElemOff, h.uElemLast, h.uAttrOff, h.uAttrLast, h.uDataOff, h.uDataLast, h.uStrOff,
                          h.uStrCount, h.uStrSize}) {
    if (!isNonNegative(u)) return false;
  }
  // The pool ends the image; every table lies before that end, and the pool
  // starts and ends with a zero byte, so each of its texts ends inside it.
  std::uint64_t uEnd = std::uint64_t(h.uStrOff) + h.uStrSize;
  // These tests come before the pool bytes are read: the end must lie inside the buffer, and an
  // empty pool would make uEnd - 1 fall before the pool's start.
  if (uEnd > cbImage || h.uStrSize == 0) return false;
  if (p[h.uStrOff] != 0 || p[uEnd - 1] != 0) return false;
  if (!tableFits(h.uElemOff, h.uElemLast, QCFG_ELEMENT_SIZE, uEnd) ||
      !tableFits(h.uAttrOff, h.uAttrLast, QCFG_ATTRIBUTE_SIZE, uEnd) ||
      !tableFits(h.uDataOff, h.uDataLast, QCFG_DATA_SIZE, uEnd)) {
    return false;
  }
  Checker chk(p, h);
  return chk.elements() && chk.attributes() && chk.data();
}

// State behind a handle. pFileHdr is the copy that queries read, and pImage is what it is compared
// with to notice a change. The working copy belongs to the handle until QcfgGetFileHeader gives it
// away; pImage is freed only when bReleaseImage is set, so an in-memory image must outlive its
// handle.
struct qcfg_context_desc {
  // This and iTrailer frame the object with a known value that the public functions test before
  // they use the handle.
  std::uint32_t iHeader = QCFG_GUARD;
  std::size_t ulFileHdrSize = 0;
  char* pFileHdr = nullptr;      // working copy, C heap
  const char* pImage = nullptr;  // source: owned reference copy (file) or the owner's image
  std::size_t cbImage = 0;       // size of the source buffer
  // Null for a file opened without QCFG_OPEN_DYNAMIC; QcfgLock and QcfgUnlock then skip the mutex
  // step.
  std::unique_ptr<std::mutex> Mutex;
  qcfg_updatecb_f fUpdateProc = nullptr;
  void* pClosure = nullptr;
  std::string pszFileName;  // empty for an in-memory image
  int iFlags = QCFG_OPEN_NONE;
  bool bReleaseImage = false;
  timespec timeLastMod{};
  // Set once at open to refreshFile or refreshImage, so QcfgLock need not know the kind of source.
  void (*fLocalUpdate)(qcfg_context_desc*) = nullptr;
  std::uint32_t iTrailer = QCFG_GUARD;

  qcfg_context_desc() = default;
  qcfg_context_desc(const qcfg_context_desc&) = delete;
  qcfg_context_desc& operator=(const qcfg_context_desc&) = delete;
  ~qcfg_context_desc() {
    iHeader = iTrailer = 0;
    std::free(pFileHdr);
    if (bReleaseImage) std::free(const_cast<char*>(pImage));
  }
};

namespace {

using gssp_help::FreeDeleter;
using CBuffer = std::unique_ptr<char, FreeDeleter>;
using Handle = std::unique_ptr<qcfg_context_desc>;

bool guardsOk(const qcfg_context_desc* h) {
  return h != nullptr && h->iHeader == QCFG_GUARD && h->iTrailer == QCFG_GUARD;
}

// A readable handle: guards intact and a working copy present.
const char* workingCopy(const qcfg_context_desc* h) { return guardsOk(h) ? h->pFileHdr : nullptr; }

// One element's entry together with the header and base needed to follow its offsets. It is usable
// only after elementOf returned true and holds raw pointers into the working copy, so it must not
// be kept across a refresh.
struct ElementRef {
  const char* p = nullptr;  // the element's entry
  const char* pBase = nullptr;
  Header hdr{};
  std::uint32_t u(std::size_t off) const { return le32(p + off); }
  // The const is dropped because the result lists carry plain char pointers. Writing through one
  // would alter the working copy that later queries read.
  char* text(std::uint32_t uOff) const { return const_cast<char*>(pBase + hdr.uStrOff + uOff); }
  const char* child(std::uint32_t i) const { return pBase + hdr.uElemOff + std::size_t(i) * QCFG_ELEMENT_SIZE; }
  const char* attribute(std::uint32_t i) const { return pBase + hdr.uAttrOff + std::size_t(i) * QCFG_ATTRIBUTE_SIZE; }
  std::uint32_t data(std::uint32_t i) const { return le32(pBase + hdr.uDataOff + std::size_t(i) * QCFG_DATA_SIZE); }
};

// Element ids the handle did not give out are refused rather than read.
bool elementOf(const char* pWork, int id, ElementRef& ref) {
  if (pWork == nullptr) return false;
  ref.pBase = pWork;
  ref.hdr = readHeader(pWork);
  // The sign is tested before the cast, and uElemLast is itself a valid id, hence > and not >=.
  if (id < 0 || std::uint32_t(id) > ref.hdr.uElemLast) return false;
  ref.p = ref.child(std::uint32_t(id));
  return true;
}

// Reads a whole open file; short reads and read errors give none.
CBuffer readWhole(int fd, std::size_t cb) {
  CBuffer buf(static_cast<char*>(std::malloc(cb == 0 ? 1 : cb)));
  if (!buf) return nullptr;
  std::size_t nDone = 0;
  while (nDone < cb) {
    ssize_t n = ::read(fd, buf.get() + nDone, cb - nDone);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before cb bytes, as when it shrank after its size was
    // taken; the partial buffer is freed on return.
    if (n <= 0) return nullptr;
    nDone += std::size_t(n);
  }
  return buf;
}

CBuffer copyOf(const char* p, std::size_t cb) {
  CBuffer buf(static_cast<char*>(std::malloc(cb == 0 ? 1 : cb)));
  if (buf) std::memcpy(buf.get(), p, cb);
  return buf;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::uint32_t sequenceOf(const char* p) { return le32(p + QCFG_HDR_SEQUENCE); }

// Holds the shared whole-file lock while a changed file is read, so that a
// writer holding the exclusive lock cannot change it under the reader.
class SharedFileLock {
 public:
  // The descriptor is borrowed and has to stay open until release. In refreshFile the lock is
  // declared after the descriptor's owner, so an early return unlocks before it closes.
  explicit SharedFileLock(int fd) : m_fd(fd) {
    OM_uint32 minor = 0;
    m_fLocked = gssp_lock_file_shared(&minor, fd) == GSS_S_COMPLETE;
  }
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  ~SharedFileLock() { release(); }
  bool locked() const { return m_fLocked; }
  // The flag is cleared before the unlock, so a failed unlock is not tried again by the
  // destructor. Returns true when nothing was held.
  bool release() {
    if (!m_fLocked) return true;
    m_fLocked = false;
    OM_uint32 minor = 0;
    return gssp_unlock_file(&minor, m_fd) == GSS_S_COMPLETE;
  }

 private:
  int m_fd;
  bool m_fLocked = false;
};

// Builds both new buffers before it touches the handle. Any failure on the way keeps the old copy
// and the old modification time, so the next QcfgLock tries again.
void refreshFile(qcfg_context_desc* h) {
  plat::UniqueFd fd(::open(h->pszFileName.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  if (sameTime(st.st_mtim, h->timeLastMod)) return;
  SharedFileLock lock(fd.get());
  if (!lock.locked()) return;
  std::size_t cb = std::size_t(st.st_size);
  CBuffer work = readWhole(fd.get(), cb);
  // The new content is taken only if reading, unlocking and closing all went well, in that order,
  // as the unlock needs the descriptor still open.
  if (!work || !lock.release() || fd.reset() != 0) return;
  if (!QcfgValidateImage(work.get(), cb)) return;
  CBuffer ref = copyOf(work.get(), cb);
  if (!ref) return;
  // From here on nothing can fail. Texts handed out from the old copy become invalid with this
  // free.
  std::free(h->pFileHdr);
  std::free(const_cast<char*>(h->pImage));
  h->pFileHdr = work.release();
  h->ulFileHdrSize = cb;
  h->pImage = ref.release();
  h->cbImage = cb;
  // This is the time read before the content, so a write that gives the file a later time is
  // noticed at the next refresh.
  h->timeLastMod = st.st_mtim;
  if (h->fUpdateProc != nullptr) h->fUpdateProc(QCFG_UPDATE_UPDATE, h->pClosure);
}

// An image may be rewritten by its owner while it is copied; the copy is
// validated, never the live source, so a torn copy is simply refused.
CBuffer copyImage(const char* pSrc, std::size_t cbBuffer, std::size_t& cbCopy) {
  // The size comes from the live header and is held against the buffer before any copying.
  // Validation then judges the copied header with n as its bound, so a header that changed in
  // between cannot point past the copy.
  std::size_t n = QcfgImageSize(pSrc, cbBuffer);
  if (n < QCFG_HEADER_SIZE || n > cbBuffer) return nullptr;
  CBuffer buf = copyOf(pSrc, n);
  if (!buf || !QcfgValidateImage(buf.get(), n)) return nullptr;
  cbCopy = n;
  return buf;
}

// How many times an in-memory refresh tries for a copy whose Sequence
// matches its source before it keeps the copy it has: an owner that never
// settles on a valid image must not hold the caller in QcfgLock for ever.
constexpr int kMaxImageRefreshTries = 8;

// Each round compares Sequence numbers first, so a successful copy is confirmed by the next round.
// With source 7 and copy 6, round one copies 7 and round two finds them equal and returns.
void refreshImage(qcfg_context_desc* h) {
  for (int i = 0; i < kMaxImageRefreshTries; ++i) {
    if (sequenceOf(h->pImage) == sequenceOf(h->pFileHdr)) return;
    const char* pSrc = nullptr;
    // The owner may use this call to hold off its writer and may answer with the address to copy
    // from; a null answer falls back to the image given at open.
    if (h->fUpdateProc != nullptr) pSrc = static_cast<const char*>(h->fUpdateProc(QCFG_UPDATE_LOCK, h->pClosure));
    if (pSrc == nullptr) pSrc = h->pImage;
    std::size_t cb = 0;
    CBuffer copy = copyImage(pSrc, h->cbImage, cb);
    bool fCopied = copy != nullptr;
    if (fCopied) {
      std::free(h->pFileHdr);
      h->pFileHdr = copy.release();
      h->ulFileHdrSize = cb;
    }
    // Sent even when the copy was refused, so that each lock call is paired with an unlock call.
    if (h->fUpdateProc != nullptr) h->fUpdateProc(QCFG_UPDATE_UNLOCK, h->pClosure);
    // The owner is told of new content only after its own lock is released, and only if the
    // working copy was really replaced.
    if (fCopied && h->fUpdateProc != nullptr) h->fUpdateProc(QCFG_UPDATE_UPDATE, h->pClosure);
  }
}

template <typename T>
T* allocArray(std::size_t n) {
  return static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The element's single data text, or none; false when it has more than one.
bool singleDataText(const ElementRef& ref, const char** ppsz) {
  std::uint32_t n = ref.u(kElDataCnt);
  if (n > 1) return false;
  *ppsz = n == 0 ? nullptr : ref.text(ref.data(ref.u(kElDataIdx)));
  return true;
}

}  // namespace

// Gives a null handle when the path is empty, is not a regular file, cannot be read whole or fails
// validation. A success holds two equal buffers, the working copy and a reference copy, and the
// descriptor is closed on return.
qcfg_handle_t QcfgOpenFile(const char* pszPath, qcfg_openflags_t flags) {
  if (pszPath == nullptr || *pszPath == 0) return nullptr;
  plat::UniqueFd fd(::open(pszPath, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::size_t cb = std::size_t(st.st_size);
  CBuffer work = readWhole(fd.get(), cb);
  if (!work) return nullptr;
  // Validation also requires the pool to end inside what was read.
  if (!QcfgValidateImage(work.get(), cb)) return nullptr;
  CBuffer ref = copyOf(work.get(), cb);
  if (!ref) return nullptr;
  Handle h(new (std::nothrow) qcfg_context_desc);
  if (!h) return nullptr;
  h->fLocalUpdate = refreshFile;
  h->pszFileName = pszPath;
  h->iFlags = flags;
  if (flags & QCFG_OPEN_DYNAMIC) h->Mutex = std::make_unique<std::mutex>();
  h->pFileHdr = work.release();
  h->ulFileHdrSize = cb;
  h->pImage = ref.release();
  h->cbImage = cb;
  h->bReleaseImage = true;
  h->timeLastMod = st.st_mtim;
  return h.release();
}

// Takes a validated copy at once but keeps the caller's pointer for later refreshes, so the image
// must stay readable for cbBuffer bytes until the handle is closed.
qcfg_handle_t QcfgOpenMappedImage(const void* pImage, std::size_t cbBuffer) {
  if (pImage == nullptr) return nullptr;
  std::size_t cb = 0;
  CBuffer work = copyImage(static_cast<const char*>(pImage), cbBuffer, cb);
  if (!work) return nullptr;
  Handle h(new (std::nothrow) qcfg_context_desc);
  if (!h) return nullptr;
  h->fLocalUpdate = refreshImage;
  h->pImage = static_cast<const char*>(pImage);
  // The whole buffer size is kept, not the size of the current image, so an image that grows
  // within its buffer can still be taken over.
  h->cbImage = cbBuffer;
  h->Mutex = std::make_unique<std::mutex>();
  h->pFileHdr = work.release();
  h->ulFileHdrSize = cb;
  return h.release();
}

// Opens the source afresh and does not clone the working copy, so the duplicate may show newer
// content or fail where the original still works. A registered callback is not carried over.
qcfg_handle_t QcfgDuplicateHandle(qcfg_handle_t h) {
  if (!guardsOk(h)) return nullptr;
  if (h->pszFileName.empty()) return QcfgOpenMappedImage(h->pImage, h->cbImage);
  return QcfgOpenFile(h->pszFileName.c_str(), qcfg_openflags_t(h->iFlags));
}

// The destructor frees what the handle owns, and texts obtained from it end with it. The handle
// must not be locked at this point, since its mutex is destroyed too.
int QcfgCloseFile(qcfg_handle_t h) {
  if (!guardsOk(h)) return -1;
  Handle owned(h);
  return 0;
}

int QcfgIsImage(qcfg_handle_t h, int* pfIsImage) {
  if (!guardsOk(h) || pfIsImage == nullptr) return -1;
  *pfIsImage = h->pszFileName.empty() ? 1 : 0;
  return 0;
}

// Hands the working copy to the caller, who releases it with free. Afterwards element queries on
// the handle return -1, QcfgLock no longer refreshes, and a second call gives null.
void* QcfgGetFileHeader(qcfg_handle_t h) {
  if (!guardsOk(h)) return nullptr;
  h->ulFileHdrSize = 0;
  return std::exchange(h->pFileHdr, nullptr);
}

int QcfgRegisterUpdateCallback(qcfg_handle_t h, qcfg_updatecb_f fUpdate, void* pClosure) {
  if (!guardsOk(h)) return -1;
  h->fUpdateProc = fUpdate;
  h->pClosure = pClosure;
  return 0;
}

// Only in-memory images can show a difference here. A file handle's two buffers come from the same
// read, and its changes are found by modification time in QcfgLock.
int QcfgIsUpdateNeeded(qcfg_handle_t h) {
  if (workingCopy(h) == nullptr) return 0;
  return sequenceOf(h->pImage) != sequenceOf(h->pFileHdr) ? 1 : 0;
}

int QcfgLock(qcfg_handle_t h) {
  if (!guardsOk(h)) return -1;
  // Taken before the refresh, so two threads cannot replace the working copy at once. The update
  // callback runs with it held and must not lock the same handle, as std::mutex is not recursive.
  if (h->Mutex) h->Mutex->lock();
  // A refresh that fails or finds nothing new is not reported: the lock still succeeds and queries
  // go on with the previous copy.
  if (h->pFileHdr != nullptr) h->fLocalUpdate(h);
  return 0;
}

// To be called by the thread that locked. Texts obtained under the lock may vanish once another
// thread's QcfgLock refreshes the handle, so copy what is needed for longer.
int QcfgUnlock(qcfg_handle_t h) {
  if (!guardsOk(h)) return -1;
  if (h->Mutex) h->Mutex->unlock();
  return 0;
}

int QcfgGetRootElement_r(qcfg_handle_t h, int* pId) {
  const char* pWork = workingCopy(h);
  if (pWork == nullptr || pId == nullptr || readHeader(pWork).uVersion != QXGSS_CONFIG_VERSION) return -1;
  *pId = 0;
  return 0;
}

int QcfgGetElementName_r(qcfg_handle_t h, int id, const char** ppszName) {
  ElementRef ref;
  if (ppszName == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppszName = ref.text(ref.u(kElName));
  return 0;
}

// Looks at direct children only and gives the first whose name matches exactly, case included. No
// match is a success with *pChild set to -1.
int QcfgGetChildElement_r(qcfg_handle_t h, int id, const char* pszName, int* pChild) {
  ElementRef ref;
  if (pszName == nullptr || pChild == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *pChild = -1;
  std::uint32_t uFirst = ref.u(kElChildIdx), n = ref.u(kElChildCnt);
  for (std::uint32_t c = uFirst; c < uFirst + n; ++c) {
    if (std::strcmp(ref.text(le32(ref.child(c) + kElName)), pszName) == 0) {
      *pChild = int(c);
      break;
    }
  }
  return 0;
}

int QcfgGetChildElements_r(qcfg_handle_t h, int id, const char* pszName, int** ppIds, int* pCount) {
  ElementRef ref;
  if (pszName == nullptr || ppIds == nullptr || pCount == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppIds = nullptr;
  *pCount = 0;
  std::uint32_t uFirst = ref.u(kElChildIdx), n = ref.u(kElChildCnt);
  if (n == 0) return 0;
  // Sized for all children, as the number of matches is not known yet. If none matches, the caller
  // receives a count of 0 with a non-null array that still has to be freed.
  int* pIds = allocArray<int>(n);
  if (pIds == nullptr) return 1;
  int nFound = 0;
  for (std::uint32_t c = uFirst; c < uFirst + n; ++c) {
    if (std::strcmp(ref.text(le32(ref.child(c) + kElName)), pszName) == 0) pIds[nFound++] = int(c);
  }
  *ppIds = pIds;
  *pCount = nFound;
  return 0;
}

// The list is one allocation for the caller to free; the names in it belong to the working copy
// and must not be freed.
int QcfgEnumElements_r(qcfg_handle_t h, int id, int* pCount, ElementList_t** ppList) {
  ElementRef ref;
  if (pCount == nullptr || ppList == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppList = nullptr;
  *pCount = 0;
  std::uint32_t uFirst = ref.u(kElChildIdx), n = ref.u(kElChildCnt);
  if (n == 0) return 0;
  ElementList_t* pList = allocArray<ElementList_t>(n);
  if (pList == nullptr) return 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    pList[i].ElementId = int(uFirst + i);
    pList[i].pszElementName = ref.text(le32(ref.child(uFirst + i) + kElName));
  }
  *ppList = pList;
  *pCount = int(n);
  return 0;
}

// An attribute that is absent gives 0 with a null value, while one that is present but empty gives
// an empty text, so callers can tell the two apart.
int QcfgGetAttribute_r(qcfg_handle_t h, int id, const char* pszName, char** ppszValue) {
  ElementRef ref;
  if (pszName == nullptr || ppszValue == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppszValue = nullptr;
  std::uint32_t uFirst = ref.u(kElAttrIdx), n = ref.u(kElAttrCnt);
  for (std::uint32_t a = uFirst; a < uFirst + n; ++a) {
    const char* pa = ref.attribute(a);
    if (std::strcmp(ref.text(le32(pa)), pszName) == 0) {
      *ppszValue = ref.text(le32(pa + 4));
      break;
    }
  }
  return 0;
}

// The list is the caller's to free, while names and values point into the working copy. Entries
// keep the order of the image.
int QcfgEnumAttributes_r(qcfg_handle_t h, int id, int* pCount, NameValueList_t** ppList) {
  ElementRef ref;
  if (pCount == nullptr || ppList == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppList = nullptr;
  *pCount = 0;
  std::uint32_t uFirst = ref.u(kElAttrIdx), n = ref.u(kElAttrCnt);
  if (n == 0) return 0;
  NameValueList_t* pList = allocArray<NameValueList_t>(n);
  if (pList == nullptr) return 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* pa = ref.attribute(uFirst + i);
    pList[i].pszName = ref.text(le32(pa));
    pList[i].pszValue = ref.text(le32(pa + 4));
  }
  *ppList = pList;
  *pCount = int(n);
  return 0;
}

// Gives one token per data entry, unsplit and pointing into the working copy, so the caller frees
// just the list. QcfgGetDataEx_r splits on blanks and has other ownership rules.
int QcfgGetData_r(qcfg_handle_t h, int id, int* pCount, TokenList_t** ppList) {
  ElementRef ref;
  if (pCount == nullptr || ppList == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppList = nullptr;
  *pCount = 0;
  std::uint32_t uFirst = ref.u(kElDataIdx), n = ref.u(kElDataCnt);
  if (n == 0) return 0;
  TokenList_t* pList = allocArray<TokenList_t>(n);
  if (pList == nullptr) return 1;
  for (std::uint32_t i = 0; i < n; ++i) pList[i].pszToken = ref.text(ref.data(uFirst + i));
  *ppList = pList;
  *pCount = int(n);
  return 0;
}

// Counts runs of non-blank characters. For two blanks, ab, a tab and c it gives 2; text that is
// empty or all blank gives 0, as does null.
int QcfCountTokens(const char* pszText) {
  if (pszText == nullptr) return 0;
  int n = 0;
  for (const char* p = pszText; *p != 0;) {
    while (*p != 0 && isBlank(*p)) ++p;
    if (*p == 0) break;
    ++n;
    while (*p != 0 && !isBlank(*p)) ++p;
  }
  return n;
}

// Counts blank-separated words in the element's text, not data entries. An element without data
// gives 0 words, and one with several entries is refused with 1.
int QcfgGetDataCount_r(qcfg_handle_t h, int id, int* pCount) {
  ElementRef ref;
  if (pCount == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  const char* psz = nullptr;
  if (!singleDataText(ref, &psz)) return 1;
  *pCount = QcfCountTokens(psz);
  return 0;
}

// Each token is a separate allocation, so the caller frees every pszToken and then the list. These
// tokens are copies and outlive a refresh or the close.
int QcfgGetDataEx_r(qcfg_handle_t h, int id, int* pCount, TokenList_t** ppList) {
  ElementRef ref;
  if (pCount == nullptr || ppList == nullptr || !elementOf(workingCopy(h), id, ref)) return -1;
  *ppList = nullptr;
  *pCount = 0;
  const char* psz = nullptr;
  if (!singleDataText(ref, &psz)) return 1;
  int n = QcfCountTokens(psz);
  // Also covers an element without data, where psz is null, so the loop below never starts from a
  // null pointer.
  if (n == 0) return 0;
  TokenList_t* pList = allocArray<TokenList_t>(std::size_t(n));
  if (pList == nullptr) return 1;
  int i = 0;
  // The bound on i stops the loop after the last counted token, so trailing blanks do not produce
  // an empty one.
  for (const char* p = psz; *p != 0 && i < n;) {
    while (*p != 0 && isBlank(*p)) ++p;
    const char* pStart = p;
    while (*p != 0 && !isBlank(*p)) ++p;
    std::size_t cb = std::size_t(p - pStart);
    char* pTok = static_cast<char*>(std::malloc(cb + 1));
    if (pTok == nullptr) {
      // Only the first i entries were filled, so these are released before the list, and the
      // outputs keep the null and 0 set above.
      for (int j = 0; j < i; ++j) std::free(pList[j].pszToken);
      std::free(pList);
      return 1;
    }
    std::memcpy(pTok, pStart, cb);
    pTok[cb] = 0;
    pList[i++].pszToken = pTok;
  }
  *ppList = pList;
  *pCount = n;
  return 0;
}

// The forms without a handle all refuse with -1 and leave their output arguments unwritten;
// callers need the _r functions with a handle of their own.
int QcfgGetRootElement(int*) { return -1; }
int QcfgGetElementName(int, const char**) { return -1; }
int QcfgGetChildElement(int, const char*, int*) { return -1; }
int QcfgGetChildElements(int, const char*, int**, int*) { return -1; }
int QcfgEnumElements(int, int*, ElementList_t**) { return -1; }
int QcfgGetAttribute(int, const char*, char**) { return -1; }
int QcfgEnumAttributes(int, int*, NameValueList_t**) { return -1; }
int QcfgGetData(int, int*, TokenList_t**) { return -1; }
int QcfgGetDataCount(int, int*) { return -1; }
int QcfgGetDataEx(int, int*, TokenList_t**) { return -1; }
