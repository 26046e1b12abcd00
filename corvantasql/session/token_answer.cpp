// The identity provider's token answer, read in place: a JSON document
// parser keeps its own growing copies of every string it reads (the token
// among them) and frees them unzeroed.
#include "corvantasql/session/token_answer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "corvantasql/base/json_text.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

// A JSON number as the JSON writer writes it out: an integer that fits 64
// bits as that integer, anything else as the nearest double.
std::string numberText(std::string_view s) {
  const char* pEnd = s.data() + s.size();
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s.front() == '-') {
      int64_t n = 0;
      if (std::from_chars(s.data(), pEnd, n).ec == std::errc()) return nlohmann::json(n).dump();
    } else {
      uint64_t n = 0;
      if (std::from_chars(s.data(), pEnd, n).ec == std::errc()) return nlohmann::json(n).dump();
    }
  }
  double d = 0;
  if (std::from_chars(s.data(), pEnd, d).ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as the C library reads them.
    const size_t nExp = s.find_first_of("eE");
    const bool bTiny = nExp != std::string_view::npos && s[nExp + 1] == '-';
    d = bTiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (s.front() == '-') d = -d;
  }
  return nlohmann::json(d).dump();
}

void appendCodePoint(plat::SecretText& s, char32_t cp) {
  char ac[4];
  size_t n = 0;
  if (cp < 0x80) {
    ac[n++] = char(cp);
  } else if (cp < 0x800) {
    ac[n++] = char(0xC0 | (cp >> 6));
    ac[n++] = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    ac[n++] = char(0xE0 | (cp >> 12));
    ac[n++] = char(0x80 | ((cp >> 6) & 0x3F));
    ac[n++] = char(0x80 | (cp & 0x3F));
  } else {
    ac[n++] = char(0xF0 | (cp >> 18));
    ac[n++] = char(0x80 | ((cp >> 12) & 0x3F));
    ac[n++] = char(0x80 | ((cp >> 6) & 0x3F));
    ac[n++] = char(0x80 | (cp & 0x3F));
  }
  s.append(ac, n);
}

// Walks the answer's text, checking it as JSON (RFC 8259, UTF-8, nested at
// most kMaxJSONDepth deep); a string is decoded only where it is wanted.
class answerReader {
 public:
  explicit answerReader(std::string_view s) : m_s(s) {
    if (m_s.starts_with("\xEF\xBB\xBF")) m_i = 3;  // a byte order mark
  }

  tokenAnswer read(std::string_view sMember, plat::SecretText& sToken) {
    bool bFound = false;
    if (!take('{')) return tokenAnswer::malformed;
    skipBlanks();
    if (at('}')) {
      ++m_i;
    } else {
      plat::SecretText sName;
      for (;;) {
        skipBlanks();
        if (!at('"') || !text(&sName) || !take(':')) return tokenAnswer::malformed;
        skipBlanks();
        if (sName.view() == sMember) {
          if (!memberValue(sToken, bFound)) return tokenAnswer::malformed;
        } else if (!value(1)) {
          return tokenAnswer::malformed;
        }
        skipBlanks();
        if (at('}')) {
          ++m_i;
          break;
        }
        if (!at(',')) return tokenAnswer::malformed;
        ++m_i;
      }
    }
    skipBlanks();
    if (m_i != m_s.size()) return tokenAnswer::malformed;
    return bFound ? tokenAnswer::found : tokenAnswer::missing;
  }

 private:
  bool at(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }

  void skipBlanks() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
  }

  bool take(char c) {
    skipBlanks();
    if (!at(c)) return false;
    ++m_i;
    return true;
  }

  // The member's value in its natural text form; a null takes an earlier
  // value of the same name back.
  bool memberValue(plat::SecretText& sToken, bool& bFound) {
    if (at('"')) {
      bFound = text(&sToken);
      return bFound;
    }
    const size_t nStart = m_i;
    if (!value(1)) return false;
    const std::string_view sText = m_s.substr(nStart, m_i - nStart);
    bFound = sText.front() != 'n';
    if (!bFound) {
      sToken.clear();
    } else if (sText.front() == '-' || (sText.front() >= '0' && sText.front() <= '9')) {
      sToken = numberText(sText);
    } else {
      sToken.assign(sText.data(), sText.size());
    }
    return true;
  }

  // A value inside nDepth levels of objects and arrays.
  bool value(size_t nDepth) {
    skipBlanks();
    if (m_i >= m_s.size()) return false;
    switch (m_s[m_i]) {
      case '"':
        return text(nullptr);
      case '{':
        return container('}', nDepth + 1);
      case '[':
        return container(']', nDepth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(char cClose, size_t nDepth) {
    if (nDepth > kMaxJSONDepth) return false;
    ++m_i;
    skipBlanks();
    if (at(cClose)) {
      ++m_i;
      return true;
    }
    for (;;) {
      if (cClose == '}') {
        skipBlanks();
        if (!at('"') || !text(nullptr) || !take(':')) return false;
      }
      if (!value(nDepth)) return false;
      skipBlanks();
      if (at(cClose)) {
        ++m_i;
        return true;
      }
      if (!at(',')) return false;
      ++m_i;
    }
  }

  bool literal(std::string_view s) {
    if (m_s.substr(m_i, s.size()) != s) return false;
    m_i += s.size();
    return true;
  }

  bool digitAt(size_t i) const { return i < m_s.size() && m_s[i] >= '0' && m_s[i] <= '9'; }

  bool number() {
    size_t i = m_i;
    if (i < m_s.size() && m_s[i] == '-') ++i;
    if (!digitAt(i)) return false;
    if (m_s[i] == '0') {
      ++i;
    } else {
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && m_s[i] == '.') {
      if (!digitAt(++i)) return false;
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && (m_s[i] == 'e' || m_s[i] == 'E')) {
      ++i;
      if (i < m_s.size() && (m_s[i] == '+' || m_s[i] == '-')) ++i;
      if (!digitAt(i)) return false;
      while (digitAt(i)) ++i;
    }
    m_i = i;
    return true;
  }

  bool hex4(char32_t& u) {
    if (m_s.size() - m_i < 4) return false;
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = m_s[m_i++];
      const int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (n < 0) return false;
      u = u * 16 + char32_t(n);
    }
    return true;
  }

  // The escape after a backslash, as a code point.
  bool escape(char32_t& cp) {
    if (m_i >= m_s.size()) return false;
    switch (m_s[m_i++]) {
      case '"': cp = '"'; return true;
      case '\\': cp = '\\'; return true;
      case '/': cp = '/'; return true;
      case 'b': cp = '\b'; return true;
      case 'f': cp = '\f'; return true;
      case 'n': cp = '\n'; return true;
      case 'r': cp = '\r'; return true;
      case 't': cp = '\t'; return true;
      case 'u': break;
      default: return false;
    }
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    char32_t low = 0;
    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  // A string at the cursor; decoded into pOut (replacing it) when given.
  bool text(plat::SecretText* pOut) {
    if (pOut) pOut->clear();
    ++m_i;  // the opening quote
    while (m_i < m_s.size()) {
      const auto c = static_cast<unsigned char>(m_s[m_i]);
      if (c == '"') {
        ++m_i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++m_i;
        char32_t cp = 0;
        if (!escape(cp)) return false;
        if (pOut) appendCodePoint(*pOut, cp);
        continue;
      }
      size_t n = 1;
      if (c >= 0x80) {
        const plat::DecodedRune r = plat::decodeRune(m_s.substr(m_i));
        if (r.cp == plat::kReplacementChar && r.len != 3) return false;  // not UTF-8
        n = r.len;
      }
      if (pOut) pOut->append(m_s.data() + m_i, n);
      m_i += n;
    }
    return false;
  }

  std::string_view m_s;
  size_t m_i = 0;
};

}  // namespace

tokenAnswer readTokenAnswer(std::string_view sJSON, std::string_view sMember, plat::SecretText& sToken) {
  sToken.clear();
  const tokenAnswer r = answerReader(sJSON).read(sMember, sToken);
  if (r != tokenAnswer::found) sToken.clear();
  return r;
}

}  // namespace corvantasql
