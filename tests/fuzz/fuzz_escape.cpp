// Request texts through the escape translation. The first byte chooses the
// session: bit 0 an export data session (with a 4- or 8-byte raw block
// request by bit 1), bit 2 a database below version 151000, bit 3 the
// transaction mode, bit 4 a debug log mask. Besides crashes, it checks that
// the fast keyword matchers answer as the compiled recognisers do, and that
// a text without braces and line ends comes back only trimmed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/escape/escape_translator.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/base/text_utf8.h"

using namespace corvantasql;

namespace {

void checkMatchers(std::string_view s) {
  const auto& r = escapeRecognisers();
  for (const auto& e : r.aClauses) {
    re2::StringPiece in(s.data(), s.size());
    const size_t nRE = re2::RE2::Consume(&in, *e.re) ? s.size() - in.size() : 0;
    if (matchEscapeClauseOpener(s, e.sName) != nRE) abort();
  }
  const corvantasql::escapeNameHead head(s);
  auto names = [&](const auto& aTable) {
    for (const auto& e : aTable) {
      const bool bRE = re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *e.re);
      if (matchEscapeName(s, e.sName) != bRE || head.matches(e.sName) != bRE) abort();
    }
  };
  names(r.aScalar);
  names(r.aDriver);
}

bool plainText(std::string_view s) { return s.find_first_of("{}\r\n") == std::string_view::npos; }

// Whether the text may name an export file, which would be created.
bool mayWriteFile(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (matchEscapeName(s.substr(i), "CORVANTA_WRITE_CSV")) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // DEBUG lines go to standard output; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  escapeRecognisers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view sText(reinterpret_cast<const char*>(data + 1), size - 1);

  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  con.m_params.M_sHostName = "db";
  con.m_config.M_uDatabaseVersionNumber = (flags & 4) ? 140000 : 172003;
  con.m_config.M_uAGKRSupport = 1;
  con.m_params.M_sTMode = (flags & 8) ? "ANSI" : "DEFAULT";
  con.m_params.M_uLog = (flags & 16) ? 2 : 0;
  if (flags & 1) {
    con.m_params.M_sPartition = "EXPORT";
    con.m_nBulkdrainReqMsgLen = (flags & 2) ? 8 : 4;
  }
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_sRequestText = std::string(sText);
  rows.m_sFieldQuote = "\"";
  rows.m_sFieldSeparator = ",";
  // Texts that may name an export file run without execution, which drops
  // the file before it is made.
  rows.m_bNoExecute = mayWriteFile(sText);

  const Error err = toNativeSQL(rows);
  if (!err && !(flags & 1) && plainText(sText) && rows.m_sNativeSQL != trimSpace(sText)) abort();

  for (size_t i = 0; i < sText.size() && i < 64; ++i) checkMatchers(sText.substr(i, 40));
  return 0;
}
