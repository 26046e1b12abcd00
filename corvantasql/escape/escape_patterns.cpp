/*
 * Decides whether a piece of text starts with an escape clause opener or an escape function name.
 * It does so in two ways: through a process-wide table of compiled RE2 patterns, and through
 * hand-written matchers that walk the bytes and share matchFolded for their letter-case rules. A
 * change to one way has to be mirrored in the other, or their answers drift apart.
 */
#include "corvantasql/escape/escape_patterns.h"

#include <algorithm>

namespace corvantasql {

namespace {

std::string upperASCII(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

// The pattern is compiled from r.sPattern because the parameter has already been moved from.
EscapeRecogniser makeRecogniser(std::string_view sName, std::string sPattern) {
  EscapeRecogniser r{sName, std::move(sPattern), nullptr};
  r.re = std::make_unique<const re2::RE2>(r.sPattern, re2::RE2::Quiet);
  return r;
}

EscapeRecognisers buildRecognisers() {
  EscapeRecognisers all;
  for (size_t i = 0; i < kEscapeClauseWords.size(); ++i)
    all.aClauses[i] = makeRecogniser(kEscapeClauseWords[i], "(?i)^\\{" + std::string(kEscapeClauseWords[i]) + "\\s+");
  for (size_t i = 0; i < kScalarEscapeNames.size(); ++i)
    all.aScalar[i] = makeRecogniser(kScalarEscapeNames[i], "(?i)^" + upperASCII(kScalarEscapeNames[i]) + "\\s*");
  for (size_t i = 0; i < kDriverEscapeNames.size(); ++i)
    all.aDriver[i] = makeRecogniser(kDriverEscapeNames[i], "(?i)^" + upperASCII(kDriverEscapeNames[i]) + "\\s*");
  return all;
}

// One letter of a keyword against the start of the text; the bytes taken,
// 0 for no match. Besides both ASCII cases, the patterns' case folding lets
// U+017F stand for s and U+212A for k.
size_t matchFolded(std::string_view s, size_t i, char cUpper) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const char cu = (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
    return cu == cUpper ? 1 : 0;
  }
  // substr stops at the end of the text, so a character cut short compares unequal and nothing is
  // read past the end.
  if (cUpper == 'S' && s.substr(i, 2) == "\xC5\xBF") return 2;
  if (cUpper == 'K' && s.substr(i, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

// The same set as \s in RE2, which leaves out the vertical tab.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

const EscapeRecognisers& escapeRecognisers() {
  static const EscapeRecognisers s_recognisers = buildRecognisers();
  return s_recognisers;
}

size_t matchEscapeClauseOpener(std::string_view sText, std::string_view sWord) {
  if (sText.empty() || sText[0] != '{') return 0;
  size_t i = 1;
  for (char w : sWord) {
    const char cu = (w >= 'a' && w <= 'z') ? char(w - 32) : w;
    const size_t k = matchFolded(sText, i, cu);
    if (k == 0) return 0;
    i += k;
  }
  // At least one space must follow the word, which keeps "{ts '" from matching the word "t"; for
  // "d", the text "{d '" gives 3.
  const size_t iWord = i;
  while (i < sText.size() && isPatternSpace(sText[i])) ++i;
  return i > iWord ? i : 0;
}

// Nothing is checked after the name, so "LOG10(" also matches LOG, and longer names must be tried
// first. The name must already be in upper case.
bool matchEscapeName(std::string_view sText, std::string_view sUpperName) {
  size_t i = 0;
  for (char c : sUpperName) {
    const size_t k = matchFolded(sText, i, c);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

// Keeps only a view of the text, which must outlive this object.
escapeNameHead::escapeNameHead(std::string_view sText) : m_sText(sText) {
  const size_t n = std::min(sText.size(), kHeadBytes);
  while (m_nAscii < n) {
    const auto c = static_cast<unsigned char>(sText[m_nAscii]);
    if (c >= 0x80) break;
    m_acUpper[m_nAscii++] = (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
  }
}

bool escapeNameHead::matches(std::string_view sUpperName) const {
  if (sUpperName.size() <= m_nAscii) return std::string_view(m_acUpper.data(), sUpperName.size()) == sUpperName;
  // The whole text is ASCII and shorter than the name.
  if (m_nAscii == m_sText.size()) return false;
  return matchEscapeName(m_sText, sUpperName);
}

}  // namespace corvantasql
