// The CSV exporter: records written through a buffer, a field quoted only
// when it must be for the reader to take it back unchanged.
#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/request/file_importer.h"
#include "platform/fd.h"
#include "platform/format.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

// A flush threshold, not a cap: a field is appended whole before the size is checked, so one long
// field can take the buffer past it.
constexpr size_t kWriteBufferSize = 10240;

// This relies on the strerror_r that returns a pointer: the text may lie outside ach, so the
// result is read, not the array.
std::string systemErrorText(int nErrno) {
  char ach[256];
  return std::string(strerror_r(nErrno, ach, sizeof ach));
}

// Keeps all the bytes of the first character, so a delimiter outside ASCII is several bytes long
// and has to be compared as a whole.
std::string firstCharacter(const std::string& s) { return s.substr(0, plat::decodeRune(s).len); }

template <typename T>
void appendInteger(std::string& out, T n) {
  char ach[24];
  const auto r = std::to_chars(ach, ach + sizeof ach, n);
  out.append(ach, r.ptr);
}

// Room for the longest text made here: a double such as -1.7976931348623157e+308 takes 24
// characters, a 64-bit integer at most 20.
constexpr size_t kShortTextSize = 40;

// The text of a number or a truth value, made in ach without a heap block;
// none for the other kinds.
std::optional<std::string_view> shortValueText(const HostValue& v, char (&ach)[kShortTextSize]) {
  // For numbers the view points into ach, so it lasts only as long as the caller's array.
  return std::visit(
      [&](const auto& x) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(x)>;
        // Tested ahead of the integers because bool is an integral type too, and std::to_chars
        // takes no bool.
        if constexpr (std::is_same_v<T, bool>) {
          return x ? std::string_view("true") : std::string_view("false");
        } else if constexpr (std::is_same_v<T, double>) {
          // The shortest digits that read back the same, in exponent form
          // with at least two exponent digits (1.5e+00).
          const auto r = std::to_chars(ach, ach + sizeof ach, x, std::chars_format::scientific);
          return std::string_view(ach, size_t(r.ptr - ach));
        } else if constexpr (std::is_integral_v<T>) {
          const auto r = std::to_chars(ach, ach + sizeof ach, x);
          return std::string_view(ach, size_t(r.ptr - ach));
        } else {
          return std::nullopt;
        }
      },
      static_cast<const HostValueVariant&>(v));
}

// Records collect in m_abyBuffer and reach the file through flush(). A failure is kept in
// m_errWrite and returned by later calls, so success from exportRecord() may only mean that the
// record is buffered; close() gives the final result.
class fileExporterCSV final : public fileExporter {
 public:
  fileExporterCSV(plat::UniqueFd fd, std::string sPath, std::string sSep, std::string sQuote)
      : m_sExportFilePath(std::move(sPath)),
        m_file(std::move(fd)),
        m_sSep(firstCharacter(sSep)),
        m_sQuote(firstCharacter(sQuote)) {
    m_abyBuffer.reserve(kWriteBufferSize);
  }
  // An error from this close is dropped; an owner that needs to know whether the data was written
  // calls close() first.
  ~fileExporterCSV() override { (void)close(); }

  plat::Error close() override {
    // A repeated close still reports an earlier write error; after a clean first close it reports
    // that the file is already closed.
    if (!m_file) return m_errWrite ? m_errWrite : plat::Errorf("close %v: file already closed",
                                                                                  m_sExportFilePath);
    flush();
    // The descriptor is closed even after a failed write, but the write error is kept, being the
    // earlier cause.
    if (m_file.reset() != 0 && !m_errWrite) {
      m_errWrite = plat::Errorf("close %v: %v", m_sExportFilePath, systemErrorText(errno));
    }
    return m_errWrite;
  }

  plat::Error exportRecord(std::span<const HostValue> aValues, int64_t, bool) override {
    if (m_errWrite) return m_errWrite;
    if (!m_file) return plat::Errorf("write %v: file already closed", m_sExportFilePath);
    for (size_t i = 0; i < aValues.size(); ++i) {
      if (i != 0) m_abyBuffer += m_sSep;
      const HostValue& v = aValues[i];
      // NULL leaves nothing between the separators, while an empty string is written as two
      // quotes; the CSV importer tells them apart by this. With comma and double quote, the values
      // 1, NULL and an empty string give 1,,"".
      if (v.isNull()) continue;
      char ach[kShortTextSize];
      if (const auto* ps = std::get_if<std::string>(&v)) {
        writeCSVField(m_abyBuffer, *ps, m_sSep, m_sQuote);
      } else if (const std::optional<std::string_view> s = shortValueText(v, ach)) {
        // Numbers go through the quoting check as well, since the separator may occur in them:
        // with "." as separator, 1.5e+00 must be enclosed.
        writeCSVField(m_abyBuffer, *s, m_sSep, m_sQuote);
      } else {
        writeCSVField(m_abyBuffer, csvValueText(v), m_sSep, m_sQuote);
      }
      // Checked after each non-null field, not just per record, so a wide row does not pile up in
      // memory.
      if (m_abyBuffer.size() >= kWriteBufferSize) flush();
    }
    m_abyBuffer += '\n';
    if (m_abyBuffer.size() >= kWriteBufferSize) flush();
    return m_errWrite;
  }

  const std::string& getFileExportPath() const override { return m_sExportFilePath; }

  std::string String() const override {
    return plat::Sprintf("fileExporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v m_RecNumber=%v",
                         plat::Sprintf("fileExporterBase(m_sExportFilePath=%v m_bBulkfilling=%v)", m_sExportFilePath,
                                       false),
                         uint32_t(plat::decodeRune(m_sSep).cp), uint32_t(plat::decodeRune(m_sQuote).cp), -1);
  }

 private:
  // Writes the whole buffer; the first failure sticks, and what follows it
  // is dropped rather than written with a gap.
  void flush() {
    size_t nDone = 0;
    while (!m_errWrite && nDone < m_abyBuffer.size()) {
      // write() may take fewer bytes than asked: if 4096 of 10240 are taken, the next turn starts
      // at offset 4096 with 6144 left.
      const ssize_t n = ::write(m_file.get(), m_abyBuffer.data() + nDone, m_abyBuffer.size() - nDone);
      if (n > 0) {
        nDone += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A return of 0 sets no errno, so it is reported as EIO; storing the error also ends the
        // loop.
        m_errWrite = plat::Errorf("write %v: %v", m_sExportFilePath, systemErrorText(n < 0 ? errno : EIO));
      }
    }
    m_abyBuffer.clear();
  }

  std::string m_sExportFilePath;
  plat::UniqueFd m_file;
  std::string m_sSep;
  std::string m_sQuote;
  std::string m_abyBuffer;
  // The first write or close error; it is not reset, so the exporter stays failed.
  plat::Error m_errWrite;
};

}  // namespace

void writeCSVField(std::string& out, std::string_view sText, std::string_view sSeparator, std::string_view sQuote) {
  if (sQuote.empty()) {
    // No quote to enclose a field with: the text as it is.
    out += sText;
    return;
  }
  // An empty text must show its quotes, or it would read back as NULL.
  if (sText.empty()) {
    out += sQuote;
    out += sQuote;
    return;
  }
  // One pass over the text: where the first quote is, and whether a
  // separator or a line-end character makes it need quotes.
  const char cQuote = sQuote[0];
  // With no separator the quote byte stands in, so the scan looks for no additional byte.
  const char cSep = sSeparator.empty() ? cQuote : sSeparator[0];
  const char* p = sText.data();
  const char* const e = p + sText.size();
  bool bEnclose = sSeparator.empty();  // an empty separator is found everywhere
#if defined(__SSE2__)
  // Sixteen bytes at a time past the runs that hold none of those bytes.
  const __m128i vQuote = _mm_set1_epi8(cQuote);
  const __m128i vSep = _mm_set1_epi8(cSep);
  const __m128i vCR = _mm_set1_epi8('\r');
  const __m128i vLF = _mm_set1_epi8('\n');
  // Loads only while 16 bytes remain, so nothing past the text is read; the byte loop takes the
  // tail.
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vQuote), _mm_cmpeq_epi8(x, vSep)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, vCR), _mm_cmpeq_epi8(x, vLF)));
    // A hit may be just the first byte of a longer delimiter, so p stays at the block's start and
    // the byte loop decides.
    if (_mm_movemask_epi8(m) != 0) break;
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    const char c = *p;
    // Compared unsigned, so that bytes from 0x80 up pass as large values and are skipped quickly
    // instead of counting as negative.
    if (uint8_t(c) > uint8_t('\r') && c != cQuote && c != cSep) continue;
    // The scan can stop at the first whole quote: the field is then enclosed whatever follows, and
    // p marks where doubling starts.
    if (c == cQuote && size_t(e - p) >= sQuote.size() && std::memcmp(p, sQuote.data(), sQuote.size()) == 0) break;
    if (c == '\r' || c == '\n' ||
        (c == cSep && !sSeparator.empty() && size_t(e - p) >= sSeparator.size() &&
         std::memcmp(p, sSeparator.data(), sSeparator.size()) == 0)) {
      bEnclose = true;
    }
  }
  if (p == e) {
    if (bEnclose) out += sQuote;
    out += sText;
    if (bEnclose) out += sQuote;
    return;
  }
  // Every quote doubled, between quotes.
  out += sQuote;
  size_t nStart = 0;
  // Each turn copies up to and including a quote, then adds a second one. For a"b, n is 1: a" and
  // " are appended, nStart becomes 2, and the rest b follows, giving "a""b".
  for (size_t n = size_t(p - sText.data()); n != std::string_view::npos; n = sText.find(sQuote, nStart)) {
    out.append(sText.substr(nStart, n + sQuote.size() - nStart));
    out += sQuote;
    nStart = n + sQuote.size();
  }
  out.append(sText.substr(nStart));
  out += sQuote;
}

// Gives the bare text without quoting, which is left to writeCSVField(); NULL gives an empty
// string, so callers that must tell them apart test for NULL first.
std::string csvValueText(const HostValue& v) {
  char ach[kShortTextSize];
  if (const std::optional<std::string_view> s = shortValueText(v, ach)) return std::string(*s);
  std::string s;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::string>) {
          s = x;
        } else if constexpr (std::is_same_v<T, plat::Bytes>) {
          // Bytes are written as decimal numbers in brackets: 0x01 0xFF becomes [1 255].
          s += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i != 0) s += ' ';
            appendInteger(s, unsigned(x[i]));
          }
          s += ']';
        } else {
          formatValue(s, v, 'v');
        }
      },
      static_cast<const HostValueVariant&>(v));
  return s;
}

plat::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sPath, int nFileType,
                                                            const std::string& sFieldSeparator,
                                                            const std::string& sFieldQuote) {
  // c_str() would end at an embedded NUL, and a file of a shorter name would be opened.
  if (sPath.find('\0') != std::string::npos) {
    return {nullptr, plat::Errorf("open %v: invalid file name", sPath)};
  }
  // An existing file is emptied at once, before the first record is written.
  plat::UniqueFd fd(::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return {nullptr, plat::Errorf("open %v: %v", sPath, systemErrorText(errno))};
  // Another file type gives a null exporter without an error, so the pointer has to be tested too.
  if (nFileType != kFileTypeCSV) return {nullptr, plat::Error()};
  return {std::make_shared<fileExporterCSV>(std::move(fd), sPath, sFieldSeparator, sFieldQuote), plat::Error()};
}

}  // namespace corvantasql
