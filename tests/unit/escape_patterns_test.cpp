#include "corvantasql/escape/escape_patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

using corvantasql::escapeRecognisers;
using corvantasql::matchEscapeClauseOpener;
using corvantasql::matchEscapeName;

TEST(EscapePatterns, NinetyNineCompiledPatterns) {
  const auto& r = escapeRecognisers();
  size_t n = 0;
  for (const auto& e : r.aClauses) n += e.re->ok();
  for (const auto& e : r.aScalar) n += e.re->ok();
  for (const auto& e : r.aDriver) n += e.re->ok();
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(r.aClauses[0].sPattern, "(?i)^\\{d\\s+");
  EXPECT_EQ(r.aClauses[2].sPattern, "(?i)^\\{ts\\s+");
  EXPECT_EQ(r.aClauses[6].sPattern, "(?i)^\\{escape\\s+");
  EXPECT_EQ(r.aScalar[0].sPattern, "(?i)^ATAN2\\s*");
  EXPECT_EQ(r.aDriver[46].sPattern, "(?i)^CORVANTA_ROWS_HANDLE\\s*");
  EXPECT_EQ(r.aDriver[53].sPattern, "(?i)^CORVANTA_PROVIDE\\s*");
}

// Built once, whichever thread asks first.
TEST(EscapePatterns, OneTableForAllThreads) {
  std::vector<const corvantasql::EscapeRecognisers*> ap(8);
  std::vector<std::thread> at;
  for (auto& p : ap) at.emplace_back([&p] { p = &escapeRecognisers(); });
  for (auto& t : at) t.join();
  for (auto* p : ap) EXPECT_EQ(p, ap[0]);
}

// The fast matchers against the compiled patterns: the opener's consumed
// length is that of the pattern's match, a name matches when its pattern
// does.
void expectSameAnswers(std::string_view s) {
  const auto& r = escapeRecognisers();
  for (const auto& e : r.aClauses) {
    re2::StringPiece in(s.data(), s.size());
    const bool bRE = re2::RE2::Consume(&in, *e.re);
    const size_t nRE = bRE ? s.size() - in.size() : 0;
    EXPECT_EQ(matchEscapeClauseOpener(s, e.sName), nRE) << e.sPattern << " on [" << s << "]";
  }
  const corvantasql::escapeNameHead head(s);
  auto names = [&](const auto& arr) {
    for (const auto& e : arr) {
      const bool bRE = re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *e.re);
      EXPECT_EQ(matchEscapeName(s, e.sName), bRE) << e.sPattern << " on [" << s << "]";
      EXPECT_EQ(head.matches(e.sName), bRE) << "name head: " << e.sPattern << " on [" << s << "]";
    }
  };
  names(r.aScalar);
  names(r.aDriver);
}

TEST(EscapePatterns, MatchersAgreeWithPatterns) {
  const std::string_view aTexts[] = {
      "{d '2024-01-31'}", "{D\t'x'}", "{d'x'}", "{ts\r\n\f 'x'}", "{T '1'}", "{t", "{fn}", "{fn ", "{FN\vx",
      "{oj a", "{call p}", "{CALL\np}", "{escape '!'}", "{esc", "{ t 'x'}", "d '2024'",
      "{t\xC5\xBF 'x'}",          // U+017F folds to s
      "{e\xC5\xBF" "cape '!'}",  // same inside a word
      "{\xE2\x84\xAA 'x'}",       // U+212A folds to k, no opener has k
      "now()", "NOW", "no", "Nowx", "LOG10(x)", "log(x)", "CHAR_LENGTH(x)", "atan2 (1,2)", "",
      "\xC5\xBF" "pace(3)", "\xC5\xBF" "econd(t)", "wee\xE2\x84\xAA(d)", "WEE\xE2\x84\xAA", "wee\xC4\xB8(d)",
      "corvanta_rows_handle(1)", "CORVANTA_ROW\xC5\xBF_HANDLE(1)", "corvanta_\xC5\xBF" "ocket_info",
      "corvanta_autocommit_off", "corvanta_autocommit", "CORVANTA_PROVIDE(x)", "corvanta_provid",
      "corvanta_parameter(1, INTEGER)", "\xff\xfe", "c\xC3\xA9", "corvanta_rows_handle\xC3",
      // Names whose ASCII beginning ends inside, at or past a name's length,
      // and one past the upper-cased head's room.
      "corvanta_rp\xC3\xA9", "corvanta_rpo\xC3\xA9", "corvanta_rp", "Corvanta_Send_Run_Startup_Parcel",
      "corvanta_send_run_startup_parcel_and_more_text_past_the_head(1)",
      "corvanta_send_run_startup_parcel_and_more_text_past_the_\xC5\xBF",
      "CORVANTA_SEND_RUN_\xC5\xBFTARTUP_PARCEL", "corvanta_provide\x7f", "corvanta_provide\x80",
  };
  for (std::string_view s : aTexts) expectSameAnswers(s);
}

TEST(EscapePatterns, MatchersAgreeOnRandomTexts) {
  // Texts built from pieces of names and openers with folded and odd bytes.
  const std::string_view aPieces[] = {"{", "d", "T", "s", "S", "\xC5\xBF", "k", "K", "\xE2\x84\xAA", "fn", "OJ", "call",
                                      "escape", " ", "\t", "\n", "\f", "\r", "\v", "corvanta_", "ROWS_HANDLE", "now",
                                      "log", "10", "_", "\xff", "\xC5", "\xE2\x84", "week", "char", "a"};
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = int(rng() % 8);
    for (int k = 0; k < n; ++k) s += aPieces[rng() % std::size(aPieces)];
    expectSameAnswers(s);
  }
}

}  // namespace
