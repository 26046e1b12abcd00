// Properties files. The scanner keeps one buffer of fixed size for the whole
// file, so no line is ever copied into a grown buffer that is then freed
// with file text still in it; every byte it held is zeroed.
#include "corvantasql/base/properties_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/format.h"

namespace corvantasql {

namespace {

constexpr size_t kReadChunk = 4096;
// Room for the longest line and its line feed.
constexpr size_t kBufferSize = kMaxPropertiesLine + 1;

std::string systemText(int nErrno) {
  char ac[256];
  // The GNU strerror_r returns the text, which may not be in the buffer.
  return std::string(strerror_r(nErrno, ac, sizeof ac));
}

std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t nBegin = s.find_first_not_of(kSpace);
  if (nBegin == std::string_view::npos) return {};
  const size_t nEnd = s.find_last_not_of(kSpace);
  return s.substr(nBegin, nEnd - nBegin + 1);
}

}  // namespace

plat::Result<lineScanner> lineScanner::openFile(const std::string& sFileName) {
  plat::Result<lineScanner> r{lineScanner(), plat::Error()};
  // A name with a zero byte would open a shorter name than the one given.
  if (sFileName.find('\0') != std::string::npos) {
    r.err = plat::Errorf("open %v: invalid file name", sFileName);
    return r;
  }
  // Opened without waiting, so that a named pipe without a writer does not
  // hold the open; it is refused below like every file that is not regular.
  plat::UniqueFd fd(::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    r.err = plat::Errorf("open %v: %v", sFileName, systemText(errno));
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.err = plat::Errorf("stat %v: %v", sFileName, systemText(errno));
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.err = plat::Errorf("open %v: not a regular file", sFileName);
    return r;
  }
  if (const int nFlags = ::fcntl(fd.get(), F_GETFL); nFlags >= 0) (void)::fcntl(fd.get(), F_SETFL, nFlags & ~O_NONBLOCK);
  r.value.m_fd = std::move(fd);
  r.value.m_sBuffer.resize(kBufferSize);
  return r;
}

lineScanner lineScanner::overBytes(plat::ByteView ab) {
  lineScanner s;
  s.m_abMemory = ab;
  s.m_sBuffer.resize(kBufferSize);
  return s;
}

lineScanner::lineScanner(lineScanner&& o) noexcept
    : m_fd(std::move(o.m_fd)),
      m_abMemory(o.m_abMemory),
      m_bEOF(o.m_bEOF),
      m_sBuffer(std::move(o.m_sBuffer)),
      m_nStart(o.m_nStart),
      m_nEnd(o.m_nEnd),
      m_nMemoryRead(o.m_nMemoryRead),
      m_err(std::move(o.m_err)) {
  o.m_sBuffer.clear();
}

lineScanner& lineScanner::operator=(lineScanner&& o) noexcept {
  if (this != &o) {
    plat::secureZero(m_sBuffer);
    m_fd = std::move(o.m_fd);
    m_abMemory = o.m_abMemory;
    m_bEOF = o.m_bEOF;
    m_sBuffer = std::move(o.m_sBuffer);
    o.m_sBuffer.clear();
    m_nStart = o.m_nStart;
    m_nEnd = o.m_nEnd;
    m_nMemoryRead = o.m_nMemoryRead;
    m_err = std::move(o.m_err);
  }
  return *this;
}

lineScanner::~lineScanner() { plat::secureZero(m_sBuffer); }

bool lineScanner::fill() {
  if (m_bEOF || m_err) return false;
  // Move the unread bytes to the front and zero what they leave behind.
  if (m_nStart > 0) {
    const size_t nLeft = m_nEnd - m_nStart;
    std::memmove(m_sBuffer.data(), m_sBuffer.data() + m_nStart, nLeft);
    plat::secureZero(m_sBuffer.data() + nLeft, m_nEnd - nLeft);
    m_nStart = 0;
    m_nEnd = nLeft;
  }
  const size_t nRoom = std::min(kReadChunk, m_sBuffer.size() - m_nEnd);
  if (nRoom == 0) return false;
  if (!m_fd) {
    const size_t n = std::min(nRoom, m_abMemory.size() - m_nMemoryRead);
    if (n == 0) {
      m_bEOF = true;
      return false;
    }
    std::memcpy(m_sBuffer.data() + m_nEnd, m_abMemory.data() + m_nMemoryRead, n);
    m_nMemoryRead += n;
    m_nEnd += n;
    return true;
  }
  for (;;) {
    const ssize_t n = ::read(m_fd.get(), m_sBuffer.data() + m_nEnd, nRoom);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      m_err = plat::Errorf("read: %v", systemText(errno));
      return false;
    }
    if (n == 0) {
      m_bEOF = true;
      m_fd.reset();
      return false;
    }
    m_nEnd += size_t(n);
    return true;
  }
}

bool lineScanner::next(plat::SecretText& sLine) {
  sLine.clear();
  size_t nSearched = m_nStart;
  for (;;) {
    const void* pLF = std::memchr(m_sBuffer.data() + nSearched, '\n', m_nEnd - nSearched);
    size_t nLine = 0;
    bool bFound = false;
    if (pLF != nullptr) {
      nLine = size_t(static_cast<const char*>(pLF) - (m_sBuffer.data() + m_nStart));
      bFound = true;
    } else if (m_nEnd - m_nStart > kMaxPropertiesLine) {
      return false;  // too long: the reading ends here
    } else {
      const size_t nBefore = m_nEnd - m_nStart;
      if (fill()) {
        nSearched = m_nStart + nBefore;
        continue;
      }
      if (m_err || m_nEnd == m_nStart) return false;
      nLine = m_nEnd - m_nStart;  // the last line, without a line feed
    }
    if (nLine > kMaxPropertiesLine) return false;
    // Taken only now: a fill above may have moved the unread bytes.
    const char* pBegin = m_sBuffer.data() + m_nStart;
    const size_t nConsumed = nLine + (bFound ? 1 : 0);
    if (nLine > 0 && pBegin[nLine - 1] == '\r') --nLine;
    sLine.assign(pBegin, nLine);
    m_nStart += nConsumed;
    return true;
  }
}

propertyLine splitPropertyLine(std::string_view sLine, std::string_view& sName, std::string_view& sValue) {
  sName = {};
  sValue = {};
  if (sLine.empty() || sLine.front() == '#') return propertyLine::skipped;
  const size_t nEq = sLine.find('=');
  if (nEq == std::string_view::npos || sLine.find('=', nEq + 1) != std::string_view::npos) {
    return propertyLine::invalid;
  }
  sName = trimAsciiSpace(sLine.substr(0, nEq));
  sValue = trimAsciiSpace(sLine.substr(nEq + 1));
  return propertyLine::pair;
}

bool readPropertyLines(lineScanner& scanner, const std::function<void(std::string_view, std::string_view)>& onPair,
                       std::string& sInvalidLine) {
  plat::SecretText sLine;
  bool bOK = true;
  while (scanner.next(sLine)) {
    std::string_view sName, sValue;
    const propertyLine kind = splitPropertyLine(sLine.view(), sName, sValue);
    if (kind == propertyLine::skipped) continue;
    if (kind == propertyLine::invalid) {
      sInvalidLine = sLine.view();
      bOK = false;
      break;
    }
    onPair(sName, sValue);
  }
  return bOK && !scanner.err();
}

}  // namespace corvantasql
