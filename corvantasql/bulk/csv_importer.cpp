#include "corvantasql/bulk/csv_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <memory>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "platform/format.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

// Bytes read from the file at a time; a record longer than the buffer
// grows it (to the record's size, as a line-at-a-time reader would).
constexpr size_t kReadBufferSize = 65536;
// Bytes after the data that a 16-byte search may load (and ignore).
constexpr size_t kSearchSlack = 16;

std::string importErrorText(int nErrno) {
  char ach[256];
  return std::string(strerror_r(nErrno, ach, sizeof ach));
}

// The first character of a delimiter text as a number, for log lines.
uint32_t firstRune(const std::string& s) {
  if (s.empty()) return 0;
  return plat::decodeRune(s).cp;
}

// The first character of a delimiter text, the only one that counts.
std::string importFirstCharacter(const std::string& s) { return s.substr(0, plat::decodeRune(s).len); }

// The line structure relies on these; the session and the escape
// functions validate them before a file is read.
bool usableDelimiters(const std::string& sSep, const std::string& sQuote) {
  const std::string s1 = importFirstCharacter(sSep);
  const std::string s2 = importFirstCharacter(sQuote);
  return !s1.empty() && !s2.empty() && s1 != s2 && s1.find_first_of("\r\n") == std::string::npos &&
         s2.find_first_of("\r\n") == std::string::npos;
}

// The first byte in [p, e) that is a, b or c, or e. Loads up to 15 bytes
// past e, which the caller's buffer must hold.
inline const char* findAnyOf3(const char* p, const char* e, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  for (; p < e; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    const unsigned uBits = unsigned(_mm_movemask_epi8(m));
    if (uBits != 0) {
      const char* q = p + __builtin_ctz(uBits);
      return q < e ? q : e;
    }
  }
  return e;
#else
  for (; p < e; ++p) {
    if (*p == a || *p == b || *p == c) return p;
  }
  return e;
#endif
}

// Whether the delimiter s starts at p, given the data ends at e: `more`
// when the data ends inside what could still be it and more can be read.
enum class match { no, yes, more };
inline match matchAt(const char* p, const char* e, const std::string& s, bool bEOF) {
  if (s.size() == 1) {
    if (p < e) return *p == s[0] ? match::yes : match::no;
    return bEOF ? match::no : match::more;
  }
  const size_t nHave = size_t(e - p);
  if (nHave >= s.size()) return std::memcmp(p, s.data(), s.size()) == 0 ? match::yes : match::no;
  if (std::memcmp(p, s.data(), nHave) != 0 || bEOF) return match::no;
  return match::more;
}

// The file read through one buffer that records are parsed in place: the
// unparsed bytes are kept at the front when more are read behind them.
class readBuffer {
 public:
  readBuffer(int fd, size_t nSize) : m_fd(fd), m_nCapacity(nSize) {}

  const char* begin() const { return m_ab.get() + m_nPos; }
  const char* end() const { return m_ab.get() + m_nEnd; }
  bool eof() const { return m_bEOF; }
  void consume(const char* p) { m_nPos = size_t(p - m_ab.get()); }

  // Reads more bytes behind the unparsed ones (sets eof() at the end of the
  // file); false on a read error, in err.
  bool fillMore(plat::Error& err) {
    if (!m_ab) m_ab = std::make_unique<char[]>(m_nCapacity + kSearchSlack);
    if (m_nPos != 0) {
      std::memmove(m_ab.get(), m_ab.get() + m_nPos, m_nEnd - m_nPos);
      m_nEnd -= m_nPos;
      m_nPos = 0;
    }
    if (m_nEnd == m_nCapacity) {
      const size_t nGrown = m_nCapacity * 2;
      auto ab = std::make_unique<char[]>(nGrown + kSearchSlack);
      std::memcpy(ab.get(), m_ab.get(), m_nEnd);
      m_ab = std::move(ab);
      m_nCapacity = nGrown;
    }
    for (;;) {
      const ssize_t n = ::read(m_fd, m_ab.get() + m_nEnd, m_nCapacity - m_nEnd);
      if (n > 0) {
        m_nEnd += size_t(n);
        return true;
      }
      if (n == 0) {
        m_bEOF = true;
        return true;
      }
      if (errno == EINTR) continue;
      err = plat::Errorf("read: %v", importErrorText(errno));
      return false;
    }
  }

 private:
  int m_fd;
  size_t m_nCapacity;
  std::unique_ptr<char[]> m_ab;
  size_t m_nPos = 0;
  size_t m_nEnd = 0;
  bool m_bEOF = false;
};

using record = std::vector<NamedValue>;

class fileImporterCSV final : public fileImporter {
 public:
  fileImporterCSV(plat::UniqueFd fd, std::string sFileName, uint64_t uFileSize, std::string sSep, std::string sQuote,
                  size_t nReadBufferSize)
      : m_sFileName(std::move(sFileName)),
        m_file(std::move(fd)),
        m_uFileSize(uFileSize),
        m_sSep(importFirstCharacter(sSep)),
        m_sQuote(importFirstCharacter(sQuote)),
        m_in(m_file.get(), nReadBufferSize != 0 ? nReadBufferSize : kReadBufferSize) {}

  importedSegment getBatchSegment(uint32_t uMaxSegmentSize, bool bBulkfilling) override;

  plat::Error close() override {
    if (!m_file) return plat::Errorf("close %v: file already closed", m_sFileName);
    if (m_file.reset() != 0) return plat::Errorf("close %v: %v", m_sFileName, importErrorText(errno));
    return plat::Error();
  }

  std::string String() const override {
    const std::string sBase = plat::Sprintf("fileImporterBase(m_sFileName=%v size=%v m_bBulkfilling=%v)", m_sFileName,
                                            m_uFileSize, m_bBulkfilling);
    return plat::Sprintf(
        "fileImporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v m_nSegmentNumber=%v m_RecNumber=%v "
        "m_nErrorCount=%v m_errChain=%v",
        sBase, firstRune(m_sSep), firstRune(m_sQuote), m_nSegmentNumber, m_nRecordNumber, m_nErrorCount,
        m_errChain ? m_errChain.text() : std::string("<nil>"));
  }

 private:
  enum class outcome { record, endOfFile, recordError, readError, needMore };

  // Where a field's scan left the record.
  enum class step { nextField, recordEnds, needMore, recordError };
  // The cursor of one record's parse over the buffer.
  struct recordScan {
    const char* p;  // the current field's start
    const char* const e;
    const bool bEOF;
    const char cSep;
    const char cQuote;
    const size_t nSep;
    const size_t nQuote;
    const char* pNext = nullptr;  // where the next field or record starts
    // Line feeds inside the record's quoted fields, before its current line.
    int64_t nFeeds = 0;
  };
  // Where an unquoted field ends, and its first quote (an error) if any.
  struct plainEnd {
    const char* pFieldEnd = nullptr;
    const char* pFirstQuote = nullptr;
    bool bLast = false;  // the record ends with it
  };

  outcome processRecord(record& aoRecord, plat::Error& err);
  outcome parseRecord(record& aoRecord, plat::Error& err);
  step plainField(record& aoRecord, recordScan& s, plat::Error& err);
  bool findPlainEnd(recordScan& s, plainEnd& end) const;
  step bareQuote(recordScan& s, const plainEnd& end, plat::Error& err);
  step quotedField(record& aoRecord, recordScan& s, plat::Error& err);
  step unclosedQuote(const recordScan& s, plat::Error& err);
  step afterClosingQuote(recordScan& s, const char* pAfter, plat::Error& err);
  outcome endRecord(record& aoRecord, const recordScan& s, plat::Error& err);
  // The record that ends before pNext is done with: its number and lines
  // (nLines of them, counted from its first) are counted.
  void finishRecord(const char* pNext, int64_t nLines) {
    ++m_nRecordNumber;
    m_nLineNumber += nLines;
    m_nColumnNumber = -1;
    m_in.consume(pNext);
  }
  outcome recordError(plat::Error& err, std::string_view sMessage) {
    ++m_nErrorCount;
    err = plat::Errorf("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, sMessage);
    return outcome::recordError;
  }
  // A value built in place in the record; a NULL for `p` null.
  void appendValue(record& aoRecord, const char* p, size_t n) {
    NamedValue& v = aoRecord.emplace_back();
    v.nOrdinal = int64_t(aoRecord.size());
    CorvantaValue& cv = std::get<HostValue>(v.value).emplace<CorvantaValue>();
    cv.m_uCookedDataType = TYPE_VARCHAR;
    if (p != nullptr) {
      cv.m_bPresent = true;
      cv.m_abyValue = ValueBytes(std::string_view(p, n));
      m_uRecordByteCount += (n > kMaxInlineImportValue && !m_bBulkfilling) ? 4 : n;
    } else {
      cv.m_uByteCount = m_uNullByteCount;
    }
  }

  std::string m_sFileName;
  plat::UniqueFd m_file;
  uint64_t m_uFileSize = 0;
  bool m_bBulkfilling = false;

  std::string m_sSep;
  std::string m_sQuote;
  plat::Error m_errChain;
  int64_t m_nErrorCount = 0;
  int64_t m_nLineNumber = 0;
  int64_t m_nRecordNumber = -1;
  int64_t m_nColumnNumber = -1;
  int64_t m_nSegmentNumber = 0;
  int64_t m_nFieldsPerRecord = 0;
  uint64_t m_uRecordByteCount = 0;
  std::optional<record> m_aoLastRecord;
  uint64_t m_uLastRecordByteCount = 0;
  size_t m_nLastSegmentRecords = 0;
  bool m_bEndOfFile = false;
  readBuffer m_in;
  // A quoted field of several pieces (split by doubled quotes), joined.
  std::string m_sGathered;
  const uint64_t m_uNullByteCount = newCorvantaBoundNull(TYPE_VARCHAR, 0, 0, 0, 0).m_uByteCount;
};

fileImporterCSV::outcome fileImporterCSV::processRecord(record& aoRecord, plat::Error& err) {
  // Lines that hold only their line end lie between records.
  for (;;) {
    const char* p = m_in.begin();
    const char* e = m_in.end();
    const char* q = p;
    while (q < e && *q == '\r') ++q;
    if (q < e && *q == '\n') {
      m_in.consume(q + 1);
      ++m_nLineNumber;
      continue;
    }
    if (q < e || m_in.eof()) {
      if (p == e) return outcome::endOfFile;
      break;
    }
    if (!m_in.fillMore(err)) return outcome::readError;
  }
  // A record is parsed again from its start when its end is not yet in the
  // buffer: nothing of it counts until it is whole.
  for (;;) {
    const outcome o = parseRecord(aoRecord, err);
    if (o != outcome::needMore) return o;
    if (!m_in.fillMore(err)) {
      // As a line-at-a-time reader, which counts the record once its first
      // line is read.
      if (std::memchr(m_in.begin(), '\n', size_t(m_in.end() - m_in.begin())) != nullptr) ++m_nRecordNumber;
      return outcome::readError;
    }
  }
}

fileImporterCSV::outcome fileImporterCSV::parseRecord(record& aoRecord, plat::Error& err) {
  m_uRecordByteCount = 0;
  aoRecord.clear();
  if (aoRecord.capacity() < size_t(m_nFieldsPerRecord)) aoRecord.reserve(size_t(m_nFieldsPerRecord));
  recordScan s{m_in.begin(), m_in.end(), m_in.eof(), m_sSep[0], m_sQuote[0], m_sSep.size(), m_sQuote.size()};
  m_nColumnNumber = -1;
  for (;;) {
    ++m_nColumnNumber;
    const match quoted = matchAt(s.p, s.e, m_sQuote, s.bEOF);
    if (quoted == match::more) return outcome::needMore;
    const step next = quoted == match::no ? plainField(aoRecord, s, err) : quotedField(aoRecord, s, err);
    if (next == step::needMore) return outcome::needMore;
    if (next == step::recordError) return outcome::recordError;
    if (next == step::recordEnds) break;
  }
  return endRecord(aoRecord, s, err);
}

// An unquoted field: up to the separator, or to the line end without its
// carriage returns; a quote inside is an error.
fileImporterCSV::step fileImporterCSV::plainField(record& aoRecord, recordScan& s, plat::Error& err) {
  plainEnd end;
  if (!findPlainEnd(s, end)) return step::needMore;
  if (end.pFirstQuote != nullptr && end.pFirstQuote + s.nQuote <= end.pFieldEnd) return bareQuote(s, end, err);
  appendValue(aoRecord, end.pFieldEnd == s.p ? nullptr : s.p, size_t(end.pFieldEnd - s.p));
  if (end.bLast) return step::recordEnds;
  // A separator always has a field after it, also when the file ends
  // right behind it: the last field is then NULL, as before a line end.
  s.p = s.pNext;
  return step::nextField;
}

// Where the unquoted field at s.p ends; false when its end is not yet in
// the buffer.
bool fileImporterCSV::findPlainEnd(recordScan& s, plainEnd& end) const {
  for (const char* q = s.p;; ++q) {
    q = findAnyOf3(q, s.e, s.cSep, s.cQuote, '\n');
    if (q == s.e) {
      if (!s.bEOF) return false;
      end.pFieldEnd = s.pNext = s.e;
      end.bLast = true;
      return true;
    }
    if (*q == '\n') {
      end.pFieldEnd = q;
      while (end.pFieldEnd > s.p && end.pFieldEnd[-1] == '\r') --end.pFieldEnd;
      s.pNext = q + 1;
      end.bLast = true;
      return true;
    }
    if (*q == s.cQuote && end.pFirstQuote == nullptr) {
      const match m = matchAt(q, s.e, m_sQuote, s.bEOF);
      if (m == match::more) return false;
      if (m == match::yes) end.pFirstQuote = q;
    }
    if (*q != s.cSep) continue;
    const match m = matchAt(q, s.e, m_sSep, s.bEOF);
    if (m == match::more) return false;
    if (m == match::yes) {
      end.pFieldEnd = q;
      s.pNext = q + s.nSep;
      return true;
    }
  }
}

// A quote inside an unquoted field: the rest of the line goes with the
// record, which is an error.
fileImporterCSV::step fileImporterCSV::bareQuote(recordScan& s, const plainEnd& end, plat::Error& err) {
  if (!end.bLast) {
    const void* pFeed = std::memchr(end.pFieldEnd, '\n', size_t(s.e - end.pFieldEnd));
    if (pFeed == nullptr && !s.bEOF) return step::needMore;
    s.pNext = pFeed != nullptr ? static_cast<const char*>(pFeed) + 1 : s.e;
  }
  finishRecord(s.pNext, s.nFeeds + 1);
  (void)recordError(err, plat::Sprintf("bare quote (%v) in non-quoted-field", m_sQuote));
  return step::recordError;
}

// A quoted field, gathered in pieces between doubled quotes; its line
// ends are part of the value.
fileImporterCSV::step fileImporterCSV::quotedField(record& aoRecord, recordScan& s, plat::Error& err) {
  const char* pPiece = s.p + s.nQuote;
  bool bPieces = false;
  for (const char* q = pPiece;; ++q) {
    q = findAnyOf3(q, s.e, s.cQuote, '\n', '\n');
    if (q == s.e) return unclosedQuote(s, err);
    if (*q == '\n') {
      ++s.nFeeds;
      continue;
    }
    const match m = matchAt(q, s.e, m_sQuote, s.bEOF);
    if (m == match::more) return step::needMore;
    if (m == match::no) continue;
    const char* pAfter = q + s.nQuote;
    const match doubled = matchAt(pAfter, s.e, m_sQuote, s.bEOF);
    if (doubled == match::more) return step::needMore;
    if (doubled == match::yes) {
      if (!bPieces) m_sGathered.clear();
      m_sGathered.append(pPiece, size_t(pAfter - pPiece));
      bPieces = true;
      pPiece = pAfter + s.nQuote;
      q = pPiece - 1;
      continue;
    }
    const step next = afterClosingQuote(s, pAfter, err);
    if (next == step::needMore || next == step::recordError) return next;
    if (bPieces) {
      m_sGathered.append(pPiece, size_t(q - pPiece));
      appendValue(aoRecord, m_sGathered.data(), m_sGathered.size());
    } else {
      appendValue(aoRecord, pPiece, size_t(q - pPiece));
    }
    if (next == step::nextField) s.p = s.pNext;
    return next;
  }
}

// Not closed before the end of the file: every line was read.
fileImporterCSV::step fileImporterCSV::unclosedQuote(const recordScan& s, plat::Error& err) {
  if (!s.bEOF) return step::needMore;
  finishRecord(s.e, s.nFeeds + (s.e[-1] == '\n' ? 0 : 1));
  (void)recordError(err, plat::Sprintf("extraneous quote (%v) in field", m_sQuote));
  return step::recordError;
}

// What follows a field's closing quote at pAfter: the end of the file, a
// separator, or the line end (after carriage returns); anything else is an
// error.
fileImporterCSV::step fileImporterCSV::afterClosingQuote(recordScan& s, const char* pAfter, plat::Error& err) {
  if (pAfter == s.e) {
    if (!s.bEOF) return step::needMore;
    s.pNext = s.e;
    return step::recordEnds;
  }
  const match sep = matchAt(pAfter, s.e, m_sSep, s.bEOF);
  if (sep == match::more) return step::needMore;
  if (sep == match::yes) {
    s.pNext = pAfter + s.nSep;
    return step::nextField;
  }
  const char* n = pAfter;
  while (n < s.e && *n == '\r') ++n;
  if (n == s.e && !s.bEOF) return step::needMore;
  if (n != s.e && *n == '\n') {
    s.pNext = n + 1;
    return step::recordEnds;
  }
  const void* pFeed = std::memchr(pAfter, '\n', size_t(s.e - pAfter));
  if (pFeed == nullptr && !s.bEOF) return step::needMore;
  finishRecord(pFeed != nullptr ? static_cast<const char*>(pFeed) + 1 : s.e, s.nFeeds + 1);
  (void)recordError(err, plat::Sprintf("extraneous quote (%v) in field", m_sQuote));
  return step::recordError;
}

// The record is whole: it counts, and its field count must be the file's.
fileImporterCSV::outcome fileImporterCSV::endRecord(record& aoRecord, const recordScan& s, plat::Error& err) {
  finishRecord(s.pNext, s.nFeeds + 1);
  const int64_t nFields = int64_t(aoRecord.size());
  if (m_nFieldsPerRecord == 0) {
    m_nFieldsPerRecord = nFields;
  } else if (nFields != m_nFieldsPerRecord) {
    m_nColumnNumber = 0;
    return recordError(err, plat::Sprintf("wrong number of fields in record, expected value is %v actual value is %v",
                                          m_nFieldsPerRecord, nFields));
  }
  return outcome::record;
}

importedSegment fileImporterCSV::getBatchSegment(uint32_t uMaxSegmentSize, bool bBulkfilling) {
  m_nErrorCount = 0;
  m_errChain = plat::Error();
  ++m_nSegmentNumber;
  m_bBulkfilling = bBulkfilling;

  importedSegment seg;
  seg.aaoRecords.reserve(m_nLastSegmentRecords);
  uint64_t uSize = 0;
  if (m_aoLastRecord) {
    seg.aaoRecords.push_back(std::move(*m_aoLastRecord));
    m_aoLastRecord.reset();
    uSize = m_uLastRecordByteCount;
    ++m_nRecordNumber;
  }

  record aoRecord;
  while (!m_bEndOfFile) {
    plat::Error err;
    const outcome o = processRecord(aoRecord, err);
    if (o == outcome::endOfFile) {
      m_bEndOfFile = true;
      break;
    }
    if (o == outcome::readError) {
      seg.aaoRecords.clear();
      seg.nLastRecordProcessed = 0;
      seg.readErr = err;
      return seg;
    }
    if (o == outcome::record && m_nRecordNumber == 0) continue;  // the header
    if (o == outcome::record && uMaxSegmentSize != 0 && m_uRecordByteCount > uMaxSegmentSize) {
      // Such a record fits no request: it is a bad record of its own, not
      // the end of the file.
      ++m_nErrorCount;
      err = plat::Errorf("parse error in record %d; line %d: record of %v bytes exceeds the maximum "
                                           "segment size of %v bytes",
                                           m_nRecordNumber, m_nLineNumber, m_uRecordByteCount, uMaxSegmentSize);
    }
    if (err) {
      if (m_bBulkfilling) {
        seg.nLastRecordProcessed = 0;
        seg.bParseError = true;
        seg.readErr = err;
        return seg;
      }
      m_errChain = chainError(m_errChain, err);
      continue;
    }
    if ((uMaxSegmentSize != 0 && uSize + m_uRecordByteCount > uMaxSegmentSize) ||
        m_nRecordNumber % kRecordsPerSegmentCycle == kRecordsPerSegmentCycle - 1) {
      m_aoLastRecord = std::move(aoRecord);
      m_uLastRecordByteCount = m_uRecordByteCount;
      --m_nRecordNumber;
      break;
    }
    seg.aaoRecords.push_back(std::move(aoRecord));
    uSize += m_uRecordByteCount;
  }

  seg.nLastRecordProcessed = m_nRecordNumber > 0 ? uint64_t(m_nRecordNumber) : 0;
  m_nLastSegmentRecords = seg.aaoRecords.size();
  if (m_errChain) {
    seg.readErr = plat::Errorf("\n%v parser errors:\n%v", m_nErrorCount, m_errChain);
    seg.bParseError = true;
    m_errChain = plat::Error();
  } else if (m_nSegmentNumber == 1 && m_bEndOfFile && seg.aaoRecords.empty()) {
    seg.readErr = plat::Errorf("the file %v contains no records", m_sFileName);
  }
  return seg;
}

}  // namespace

std::shared_ptr<fileImporter> newCSVImporter(plat::UniqueFd fd, std::string sFileName, uint64_t uFileSize,
                                             const std::string& sFieldSeparator, const std::string& sFieldQuote,
                                             size_t nReadBufferSize) {
  if (!usableDelimiters(sFieldSeparator, sFieldQuote)) return nullptr;
  return std::make_shared<fileImporterCSV>(std::move(fd), std::move(sFileName), uFileSize, sFieldSeparator,
                                           sFieldQuote, nReadBufferSize);
}

plat::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName, int nFileType,
                                                            const std::string& sFieldSeparator,
                                                            const std::string& sFieldQuote) {
  if (sFileName.find('\0') != std::string::npos) {
    return {nullptr, plat::Errorf("open %v: invalid file name", sFileName)};
  }
  plat::UniqueFd fd(::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {nullptr, plat::Errorf("open %v: %v", sFileName, importErrorText(errno))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {nullptr, plat::Errorf("stat %v: %v", sFileName, importErrorText(errno))};
  }
  if (S_ISDIR(st.st_mode)) {
    return {nullptr, plat::Errorf("read %v: %v", sFileName, importErrorText(EISDIR))};
  }
  if (nFileType != kFileTypeCSV) return {nullptr, plat::Error()};
  if (!usableDelimiters(sFieldSeparator, sFieldQuote)) {
    return {nullptr, plat::Error::New("the field separator and the field quote must be two different characters, "
                                      "neither a carriage return nor a line feed")};
  }
  return {newCSVImporter(std::move(fd), sFileName, uint64_t(st.st_size), sFieldSeparator, sFieldQuote), plat::Error()};
}

void installCSVImporter() { setFileImporterOpener(&newFileImporter); }

}  // namespace corvantasql
