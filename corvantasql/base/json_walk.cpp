// The JSON walk (see the header): a recursive descent bounded by the depth
// it is given.
#include "corvantasql/base/json_walk.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/utf8.h"

namespace corvantasql {

namespace {

void appendUTF8(plat::SecretText& s, char32_t cp) {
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

class walker {
 public:
  walker(std::string_view s, jsonWalkHandler& h, size_t nMaxDepth) : m_s(s), m_h(h), m_nMaxDepth(nMaxDepth) {
    if (m_s.starts_with("\xEF\xBB\xBF")) m_i = 3;  // a byte order mark
  }

  jsonWalk walk(bool bWhole) {
    if (!value(0)) return m_end;
    if (bWhole) {
      skipBlanks();
      if (m_i != m_s.size()) return jsonWalk::malformed;
    }
    return jsonWalk::done;
  }

 private:
  bool fail(jsonWalk end) {
    m_end = end;
    return false;
  }
  bool malformed() { return fail(jsonWalk::malformed); }
  bool told(bool bGoOn) { return bGoOn || fail(jsonWalk::stopped); }

  bool at(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }

  void skipBlanks() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
  }

  // A value inside nDepth levels of objects and arrays.
  bool value(size_t nDepth) {
    skipBlanks();
    if (m_i >= m_s.size()) return malformed();
    switch (m_s[m_i]) {
      case '"':
        return text() && told(m_h.string(m_sText));
      case '{':
        return container('}', nDepth + 1);
      case '[':
        return container(']', nDepth + 1);
      case 't':
        return literal("true") && told(m_h.boolean(true));
      case 'f':
        return literal("false") && told(m_h.boolean(false));
      case 'n':
        return literal("null") && told(m_h.null());
      default: {
        const size_t nStart = m_i;
        return number() && told(m_h.number(m_s.substr(nStart, m_i - nStart)));
      }
    }
  }

  bool container(char cClose, size_t nDepth) {
    if (nDepth > m_nMaxDepth) return fail(jsonWalk::tooDeep);
    const bool bObject = cClose == '}';
    m_h.nOffset = m_i;
    if (!told(bObject ? m_h.startObject() : m_h.startArray())) return false;
    ++m_i;
    skipBlanks();
    if (!at(cClose)) {
      for (;;) {
        if (bObject) {
          skipBlanks();
          if (!at('"')) return malformed();
          if (!text() || !told(m_h.key(m_sText))) return false;
          skipBlanks();
          if (!at(':')) return malformed();
          ++m_i;
        }
        if (!value(nDepth)) return false;
        skipBlanks();
        if (at(cClose)) break;
        if (!at(',')) return malformed();
        ++m_i;
      }
    }
    m_h.nOffset = ++m_i;
    return told(bObject ? m_h.endObject() : m_h.endArray());
  }

  bool literal(std::string_view s) {
    if (m_s.substr(m_i, s.size()) != s) return malformed();
    m_i += s.size();
    return true;
  }

  bool digitAt(size_t i) const { return i < m_s.size() && m_s[i] >= '0' && m_s[i] <= '9'; }

  bool number() {
    size_t i = m_i;
    if (i < m_s.size() && m_s[i] == '-') ++i;
    if (!digitAt(i)) return malformed();
    if (m_s[i] == '0') {
      ++i;
    } else {
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && m_s[i] == '.') {
      if (!digitAt(++i)) return malformed();
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && (m_s[i] == 'e' || m_s[i] == 'E')) {
      ++i;
      if (i < m_s.size() && (m_s[i] == '+' || m_s[i] == '-')) ++i;
      if (!digitAt(i)) return malformed();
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
      const int n = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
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
    if (m_s.substr(m_i, 2) != "\\u") return false;
    m_i += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  // The string at the cursor, decoded into m_sText.
  bool text() {
    m_sText.clear();
    ++m_i;  // the opening quote
    while (m_i < m_s.size()) {
      const auto c = static_cast<unsigned char>(m_s[m_i]);
      if (c == '"') {
        ++m_i;
        return true;
      }
      if (c < 0x20) return malformed();
      if (c == '\\') {
        ++m_i;
        char32_t cp = 0;
        if (!escape(cp)) return malformed();
        appendUTF8(m_sText, cp);
        continue;
      }
      size_t n = 1;
      if (c >= 0x80) {
        const plat::DecodedRune r = plat::decodeRune(m_s.substr(m_i));
        if (r.cp == plat::kReplacementChar && r.len != 3) return malformed();  // not UTF-8
        n = r.len;
      }
      m_sText.append(m_s.data() + m_i, n);
      m_i += n;
    }
    return malformed();
  }

  std::string_view m_s;
  jsonWalkHandler& m_h;
  const size_t m_nMaxDepth;
  size_t m_i = 0;
  jsonWalk m_end = jsonWalk::malformed;
  plat::SecretText m_sText;
};

}  // namespace

jsonWalk walkJSON(std::string_view sText, jsonWalkHandler& h, size_t nMaxDepth, bool bWhole) {
  return walker(sText, h, nMaxDepth).walk(bWhole);
}

std::variant<std::int64_t, std::uint64_t, double> jsonNumberValue(std::string_view s) {
  const char* pEnd = s.data() + s.size();
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s.front() == '-') {
      std::int64_t n = 0;
      if (std::from_chars(s.data(), pEnd, n).ec == std::errc()) return n;
    } else {
      std::uint64_t n = 0;
      if (std::from_chars(s.data(), pEnd, n).ec == std::errc()) return n;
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
  return d;
}

}  // namespace corvantasql
