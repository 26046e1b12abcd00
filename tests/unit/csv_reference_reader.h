// The CSV importer as it read files before it scanned its read buffer in
// place: a line at a time through a 4096-byte buffer, each field found with
// string searches on the gathered line. Kept as the reference that the
// importer must match record for record and error for error.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/base/errors.h"
#include "corvantasql/bulk/csv_importer.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "platform/error.h"
#include "platform/fd.h"
#include "platform/format.h"
#include "platform/utf8.h"

namespace corvantasql::reference {

inline constexpr size_t kReadBufferSize = 4096;

inline std::string systemErrorText(int nErrno) {
  char ach[256];
  return std::string(strerror_r(nErrno, ach, sizeof ach));
}

// The first character of a delimiter text as a number, for log lines.
inline uint32_t firstRune(const std::string& s) {
  if (s.empty()) return 0;
  return plat::decodeRune(s).cp;
}

// The first character of a delimiter text, the only one that counts.
inline std::string firstCharacter(const std::string& s) { return s.substr(0, plat::decodeRune(s).len); }

// The line structure relies on these; the session and the escape
// functions validate them before a file is read.
inline bool usableDelimiters(const std::string& sSep, const std::string& sQuote) {
  const std::string s1 = firstCharacter(sSep);
  const std::string s2 = firstCharacter(sQuote);
  return !s1.empty() && !s2.empty() && s1 != s2 && s1.find_first_of("\r\n") == std::string::npos &&
         s2.find_first_of("\r\n") == std::string::npos;
}

// Reads lines through a fixed buffer.
class lineReader {
 public:
  explicit lineReader(int fd) : m_fd(fd) {}

  // Appends the next line (through its line feed, or to the end of the
  // file) to `out`. False with no error at the end of the file when nothing
  // was left to read.
  bool readLine(std::string& out, plat::Error& err) {
    bool bAny = false;
    for (;;) {
      if (m_nPos == m_nEnd) {
        if (m_bEOF) return bAny;
        if (!fill(err)) return false;
        continue;
      }
      const char* pStart = m_ach + m_nPos;
      const void* pLF = std::memchr(pStart, '\n', m_nEnd - m_nPos);
      const size_t nTake = pLF ? static_cast<const char*>(pLF) - pStart + 1 : m_nEnd - m_nPos;
      out.append(pStart, nTake);
      m_nPos += nTake;
      bAny = true;
      if (pLF) return true;
    }
  }

 private:
  bool fill(plat::Error& err) {
    m_nPos = m_nEnd = 0;
    for (;;) {
      const ssize_t n = ::read(m_fd, m_ach, sizeof m_ach);
      if (n > 0) {
        m_nEnd = size_t(n);
        return true;
      }
      if (n == 0) {
        m_bEOF = true;
        return true;
      }
      if (errno == EINTR) continue;
      err = plat::Error::New(plat::Messagef("read: %v", systemErrorText(errno)));
      return false;
    }
  }

  int m_fd;
  char m_ach[kReadBufferSize];
  size_t m_nPos = 0;
  size_t m_nEnd = 0;
  bool m_bEOF = false;
};

// The length of the line end of the line that ends at `nEnd` in s: 0
// without a line feed, else the line feed and the carriage returns right
// before it.
inline size_t lineEndLength(std::string_view s, size_t nStart, size_t nEnd) {
  if (nEnd == nStart || s[nEnd - 1] != '\n') return 0;
  size_t n = 1;
  while (nEnd - n > nStart && s[nEnd - n - 1] == '\r') ++n;
  return n;
}

using record = std::vector<NamedValue>;

class fileImporterCSV final : public fileImporter {
 public:
  fileImporterCSV(plat::UniqueFd fd, std::string sFileName, uint64_t uFileSize, std::string sSep, std::string sQuote)
      : m_sFileName(std::move(sFileName)),
        m_file(std::move(fd)),
        m_uFileSize(uFileSize),
        m_sSep(firstCharacter(sSep)),
        m_sQuote(firstCharacter(sQuote)),
        m_reader(m_file.get()) {}

  importedSegment getBatchSegment(uint32_t uMaxSegmentSize, bool bBulkfilling) override;

  plat::Error close() override {
    if (!m_file) return plat::Error::New(plat::Messagef("close %v: file already closed", m_sFileName));
    if (m_file.reset() != 0) return plat::Error::New(plat::Messagef("close %v: %v", m_sFileName, systemErrorText(errno)));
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
  enum class outcome { record, endOfFile, recordError, readError };

  outcome processRecord(record& aoRecord, plat::Error& err);
  outcome recordError(plat::Error& err, std::string_view sMessage) {
    ++m_nErrorCount;
    err = plat::Error::New(
        plat::Messagef("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, sMessage));
    return outcome::recordError;
  }
  // Reads one more line onto m_abyLine; false at the end of the file or on
  // a read error (in err).
  bool readLine(plat::Error& err) {
    if (!m_reader.readLine(m_abyLine, err)) return false;
    ++m_nLineNumber;
    m_nColumnNumber = -1;
    return true;
  }
  void appendValue(record& aoRecord, std::optional<std::string_view> value) {
    NamedValue v;
    v.nOrdinal = int64_t(aoRecord.size()) + 1;
    if (value) {
      v.value = HostValue(NewCorvantaValueVarchar(*value));
      const uint64_t n = value->size();
      m_uRecordByteCount += (n > kMaxInlineImportValue && !m_bBulkfilling) ? 4 : n;
    } else {
      v.value = HostValue(newCorvantaBoundNull(TYPE_VARCHAR, 0, 0, 0, 0));
    }
    aoRecord.push_back(std::move(v));
  }
  bool startsWith(size_t nPos, const std::string& s) const {
    return nPos + s.size() <= m_abyLine.size() && m_abyLine.compare(nPos, s.size(), s) == 0;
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
  bool m_bEndOfFile = false;
  lineReader m_reader;
  std::string m_abyLine;
};

inline fileImporterCSV::outcome fileImporterCSV::processRecord(record& aoRecord, plat::Error& err) {
  m_uRecordByteCount = 0;
  aoRecord.clear();
  // Lines that hold only their line end lie between records.
  for (;;) {
    m_abyLine.clear();
    if (!readLine(err)) return err ? outcome::readError : outcome::endOfFile;
    const size_t nEnd = lineEndLength(m_abyLine, 0, m_abyLine.size());
    if (nEnd == 0 || nEnd != m_abyLine.size()) break;
  }
  ++m_nRecordNumber;

  size_t nPos = 0;
  std::string sGathered;
  for (;;) {
    ++m_nColumnNumber;
    if (!startsWith(nPos, m_sQuote)) {
      // The fields after a quoted field that spanned lines lie on the last
      // line read, so the line end sought is that of the whole data.
      const size_t nContentEnd = m_abyLine.size() - lineEndLength(m_abyLine, nPos, m_abyLine.size());
      const size_t nSep = nPos <= nContentEnd ? m_abyLine.find(m_sSep, nPos) : std::string::npos;
      const bool bLast = nSep == std::string::npos || nSep + m_sSep.size() > nContentEnd;
      const size_t nFieldEnd = bLast ? std::max(nPos, nContentEnd) : nSep;
      const std::string_view sField = std::string_view(m_abyLine).substr(nPos, nFieldEnd - nPos);
      if (sField.find(m_sQuote) != std::string_view::npos) {
        return recordError(err, plat::Sprintf("bare quote (%v) in non-quoted-field", m_sQuote));
      }
      appendValue(aoRecord, sField.empty() ? std::nullopt : std::optional<std::string_view>(sField));
      if (bLast) break;
      // A separator always has a field after it, also when the file ends
      // right behind it: the last field is then NULL, as before a line end.
      nPos = nSep + m_sSep.size();
      continue;
    }

    // A quoted field, gathered in pieces between doubled quotes; its line
    // ends are part of the value.
    sGathered.clear();
    bool bPieces = false;
    size_t nPiece = nPos + m_sQuote.size();
    bool bRecordEnds = false;
    for (;;) {
      const size_t nQuote = m_abyLine.find(m_sQuote, nPiece);
      if (nQuote == std::string::npos) {
        plat::Error errRead;
        if (!readLine(errRead)) {
          if (errRead) {
            err = errRead;
            return outcome::readError;
          }
          return recordError(err, plat::Sprintf("extraneous quote (%v) in field", m_sQuote));
        }
        continue;
      }
      const size_t nAfter = nQuote + m_sQuote.size();
      if (startsWith(nAfter, m_sQuote)) {
        sGathered.append(m_abyLine, nPiece, nAfter - nPiece);
        bPieces = true;
        nPiece = nAfter + m_sQuote.size();
        continue;
      }
      if (nAfter == m_abyLine.size()) {
        bRecordEnds = true;
      } else if (startsWith(nAfter, m_sSep)) {
        nPos = nAfter + m_sSep.size();
      } else {
        size_t n = nAfter;
        while (n < m_abyLine.size() && m_abyLine[n] == '\r') ++n;
        if (n >= m_abyLine.size() || m_abyLine[n] != '\n') {
          return recordError(err, plat::Sprintf("extraneous quote (%v) in field", m_sQuote));
        }
        bRecordEnds = true;
      }
      const std::string_view sPiece = std::string_view(m_abyLine).substr(nPiece, nQuote - nPiece);
      if (bPieces) {
        sGathered.append(sPiece);
        appendValue(aoRecord, std::string_view(sGathered));
      } else {
        appendValue(aoRecord, sPiece);
      }
      break;
    }
    if (bRecordEnds) break;
  }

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

inline importedSegment fileImporterCSV::getBatchSegment(uint32_t uMaxSegmentSize, bool bBulkfilling) {
  m_nErrorCount = 0;
  m_errChain = plat::Error();
  ++m_nSegmentNumber;
  m_bBulkfilling = bBulkfilling;

  importedSegment seg;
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
      err = plat::Error::New(plat::Messagef("parse error in record %d; line %d: record of %v bytes exceeds the maximum "
                                           "segment size of %v bytes",
                                           m_nRecordNumber, m_nLineNumber, m_uRecordByteCount, uMaxSegmentSize));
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
  if (m_errChain) {
    seg.readErr = plat::Error::New(plat::Messagef("\n%v parser errors:\n%v", m_nErrorCount, m_errChain));
    seg.bParseError = true;
    m_errChain = plat::Error();
  } else if (m_nSegmentNumber == 1 && m_bEndOfFile && seg.aaoRecords.empty()) {
    seg.readErr = plat::Error::New(plat::Messagef("the file %v contains no records", m_sFileName));
  }
  return seg;
}

// The reference importer over a descriptor open for reading.
inline std::shared_ptr<fileImporter> newReferenceCSVImporter(plat::UniqueFd fd, std::string sFileName,
                                                             uint64_t uFileSize, const std::string& sSep,
                                                             const std::string& sQuote) {
  if (!usableDelimiters(sSep, sQuote)) return nullptr;
  return std::make_shared<fileImporterCSV>(std::move(fd), std::move(sFileName), uFileSize, sSep, sQuote);
}

}  // namespace corvantasql::reference
