// Properties files: text lines of name=value pairs, read line by line with
// a bound on the length of a line. The encrypted-password files are of this
// form; what a file holds is the caller's to judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/fd.h"
#include "platform/secret.h"

namespace corvantasql {

// The longest line a properties file may hold: a longer one ends the
// reading as if the file ended before it.
inline constexpr size_t kMaxPropertiesLine = 64 * 1024;

// Reads the lines of a file or of bytes in memory. A line ends at a line
// feed, which is not part of it, and a carriage return before the line feed
// is dropped; the last line needs no line feed. Every buffer that held file
// text is zeroed as it is released, since the files may hold key material.
class lineScanner {
 public:
  // Opens the file for reading only: no shell, no expansion, the name as it
  // is. Only a regular file is read, so that a pipe or a device cannot hold
  // the logon up; the error says what failed, with the system's text.
  static plat::Result<lineScanner> openFile(const std::string& sFileName);
  // Lines of bytes that the caller keeps alive while the scanner reads.
  static lineScanner overBytes(plat::ByteView ab);

  lineScanner(lineScanner&&) noexcept;
  lineScanner& operator=(lineScanner&&) noexcept;
  lineScanner(const lineScanner&) = delete;
  lineScanner& operator=(const lineScanner&) = delete;
  ~lineScanner();

  // The next line into sLine (its previous text zeroed first: only what
  // that line held, so a long line does not make every later one cost as
  // much); false at the end of the input, at a line longer than
  // kMaxPropertiesLine, and at a read error, which err() then holds.
  bool next(plat::SecretText& sLine);
  const plat::Error& err() const { return m_err; }

 private:
  lineScanner() = default;
  // More bytes into the buffer; false at the end or on an error.
  bool fill();

  plat::UniqueFd m_fd;
  plat::ByteView m_abMemory;  // the input when there is no file
  bool m_bEOF = false;
  std::string m_sBuffer;  // fixed size; [m_nStart, m_nEnd) read and not yet handed out
  size_t m_nStart = 0;    // where the unread part of m_sBuffer begins
  size_t m_nEnd = 0;      // where the bytes read end
  size_t m_nMemoryRead = 0;
  plat::Error m_err;
};

// What one line of a properties file is.
enum class propertyLine { skipped, pair, invalid };

// An empty line and a line that begins with "#" are skipped; any other line
// must hold exactly one "=": the name before it and the value after it, each
// with surrounding white space removed.
propertyLine splitPropertyLine(std::string_view sLine, std::string_view& sName, std::string_view& sValue);

// Reads every line of the scanner and hands each pair to onPair in file
// order (a later pair of a name overrides an earlier one where the caller
// stores them so). An invalid line stops the reading: its text is left in
// sInvalidLine and the result is false. A read error also stops it with
// false, and the scanner's err() says why. The line buffer is zeroed.
bool readPropertyLines(lineScanner& scanner, const std::function<void(std::string_view, std::string_view)>& onPair,
                       std::string& sInvalidLine);

}  // namespace corvantasql
