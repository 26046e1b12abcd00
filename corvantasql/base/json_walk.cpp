// The JSON walk (see the header): a recursive descent bounded by the depth
// it is given.
#include "corvantasql/base/json_walk.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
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

// Where a well-formed number lies against a double's range. Read from the
// decimal exponent of its first significant digit, once over the text, and
// only at the edge of the range (10^308) from the number's value.
enum class magnitude { inRange, tooLarge, tooSmall };

magnitude numberMagnitude(std::string_view s) {
  constexpr int64_t kFar = int64_t(1) << 40;  // beyond any double, either way
  size_t i = s.starts_with('-') ? 1 : 0;
  const size_t nInt = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const size_t nIntEnd = i;
  size_t nFrac = nIntEnd, nFracEnd = nIntEnd;
  if (i < s.size() && s[i] == '.') {
    nFrac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    nFracEnd = i;
  }
  int64_t nExp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool bNegative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    for (; i < s.size(); ++i) nExp = std::min(kFar, nExp * 10 + (s[i] - '0'));
    if (bNegative) nExp = -nExp;
  }
  // The exponent of the first significant digit: the integer part has one
  // unless it is "0"; else the first non-zero digit of the fraction; a
  // zero is in range.
  int64_t nLead = 0;
  if (s[nInt] != '0') {
    nLead = std::min(kFar, int64_t(nIntEnd - nInt)) - 1 + nExp;
  } else {
    size_t k = nFrac;
    while (k < nFracEnd && s[k] == '0') ++k;
    if (k == nFracEnd) return magnitude::inRange;
    nLead = nExp - std::min(kFar, int64_t(k - nFrac + 1));
  }
  constexpr int64_t kMaxLead = std::numeric_limits<double>::max_exponent10;  // 308
  if (nLead > kMaxLead) return magnitude::tooLarge;
  if (nLead < std::numeric_limits<double>::min_exponent10 - 20) return magnitude::tooSmall;  // below any subnormal
  if (nLead < kMaxLead && nLead > std::numeric_limits<double>::min_exponent10) return magnitude::inRange;
  double d = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), d).ec != std::errc::result_out_of_range) return magnitude::inRange;
  return nLead > 0 ? magnitude::tooLarge : magnitude::tooSmall;
}

class walker {
 public:
  walker(std::string_view s, jsonWalkHandler& h, size_t nMaxDepth) : m_s(s), m_h(h), m_nMaxDepth(nMaxDepth) {
    if (m_s.starts_with("\xEF\xBB\xBF")) m_i = 3;  // a byte order mark
  }

  jsonWalk walk(bool bWhole, jsonFault* pFault) {
    jsonWalk end = jsonWalk::done;
    if (!value(0)) {
      end = m_end;
    } else if (bWhole) {
      skipBlanks();
      if (m_i != m_s.size()) {
        expected(m_i, "expected the end of the text after the value");
        end = m_end;
      }
    }
    if (end == jsonWalk::malformed && pFault != nullptr) *pFault = m_fault;
    return end;
  }

 private:
  bool fail(jsonWalk end) {
    m_end = end;
    return false;
  }
  bool malformed(size_t at, std::string_view sWhat, bool bBroken) {
    m_fault = {at, sWhat, bBroken};
    return fail(jsonWalk::malformed);
  }
  // The walk expected something else at the byte at (or the end).
  bool expected(size_t at, std::string_view sWhat) { return malformed(at, sWhat, false); }
  // The byte at is wrong in itself.
  bool broken(size_t at, std::string_view sWhat) { return malformed(at, sWhat, true); }
  bool told(bool bGoOn) { return bGoOn || fail(jsonWalk::stopped); }

  bool at(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }

  void skipBlanks() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
  }

  // A value inside nDepth levels of objects and arrays.
  bool value(size_t nDepth, std::string_view sExpected = "expected a value") {
    skipBlanks();
    if (m_i >= m_s.size()) return expected(m_i, sExpected);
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
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        const size_t nStart = m_i;
        return number() && told(m_h.number(m_s.substr(nStart, m_i - nStart)));
      }
      default:
        return expected(m_i, sExpected);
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
      for (bool bFirst = true;; bFirst = false) {
        if (bObject) {
          skipBlanks();
          if (!at('"')) {
            return expected(m_i, bFirst ? "expected a member's name (a string) or '}'"
                                        : "expected a member's name (a string)");
          }
          if (!text() || !told(m_h.key(m_sText))) return false;
          skipBlanks();
          if (!at(':')) return expected(m_i, "expected ':' after a member's name");
          ++m_i;
        }
        if (!value(nDepth, bObject || !bFirst ? "expected a value" : "expected a value or ']'")) return false;
        skipBlanks();
        if (at(cClose)) break;
        if (!at(',')) {
          return expected(m_i, bObject ? "expected ',' or '}' after a member" : "expected ',' or ']' after an element");
        }
        ++m_i;
      }
    }
    m_h.nOffset = ++m_i;
    return told(bObject ? m_h.endObject() : m_h.endArray());
  }

  // The literal's bytes one by one: the fault is at the first that differs.
  bool literal(std::string_view s) {
    for (size_t k = 0; k < s.size(); ++k) {
      if (!at(s[k])) {
        return expected(m_i, s[0] == 't' ? "expected the literal true" : s[0] == 'f' ? "expected the literal false"
                                                                                      : "expected the literal null");
      }
      ++m_i;
    }
    return true;
  }

  bool digitAt(size_t i) const { return i < m_s.size() && m_s[i] >= '0' && m_s[i] <= '9'; }

  bool number() {
    const size_t nStart = m_i;
    size_t i = m_i;
    if (i < m_s.size() && m_s[i] == '-') ++i;
    if (!digitAt(i)) return expected(i, "expected a digit in a number");
    if (m_s[i] == '0') {
      ++i;
    } else {
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && m_s[i] == '.') {
      if (!digitAt(++i)) return expected(i, "expected a digit after a number's decimal point");
      while (digitAt(i)) ++i;
    }
    if (i < m_s.size() && (m_s[i] == 'e' || m_s[i] == 'E')) {
      ++i;
      if (i < m_s.size() && (m_s[i] == '+' || m_s[i] == '-')) ++i;
      if (!digitAt(i)) return expected(i, "expected a digit in a number's exponent");
      while (digitAt(i)) ++i;
    }
    // The JSON reader refuses a number no double holds; so does the walk,
    // or a handler would take it as infinite.
    if (numberMagnitude(m_s.substr(nStart, i - nStart)) == magnitude::tooLarge) {
      return broken(nStart, "a number too large for a double");
    }
    m_i = i;
    return true;
  }

  bool hex4(char32_t& u) {
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = m_i < m_s.size() ? m_s[m_i] : 0;
      const int n = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (n < 0) return expected(m_i, "expected four hexadecimal digits after \\u in a string");
      u = u * 16 + char32_t(n);
      ++m_i;
    }
    return true;
  }

  // The escape after a backslash, as a code point; the cursor on the byte
  // after the backslash.
  bool escape(char32_t& cp) {
    if (m_i >= m_s.size()) return expected(m_i, "expected an escape after a backslash in a string");
    const size_t nBackslash = m_i - 1;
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
      default: return broken(m_i - 1, "invalid escape in a string");
    }
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return broken(nBackslash, "a low surrogate without a high one before it in a string");
    }
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    char32_t low = 0;
    for (char c : std::string_view("\\u")) {
      if (!at(c)) return expected(m_i, "expected the \\u escape of a low surrogate after a high one in a string");
      ++m_i;
    }
    const size_t nLow = m_i - 2;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return broken(nLow, "a \\u escape that is no low surrogate after a high one in a string");
    }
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
      if (c < 0x20) return broken(m_i, "a control character in a string (it must be escaped)");
      if (c == '\\') {
        ++m_i;
        char32_t cp = 0;
        if (!escape(cp)) return false;
        appendUTF8(m_sText, cp);
        continue;
      }
      size_t n = 1;
      if (c >= 0x80) {
        const plat::DecodedRune r = plat::decodeRune(m_s.substr(m_i));
        if (r.cp == plat::kReplacementChar && r.len != 3) return broken(m_i, "invalid UTF-8 in a string");
        n = r.len;
      }
      m_sText.append(m_s.data() + m_i, n);
      m_i += n;
    }
    return expected(m_i, "expected '\"' to end a string");
  }

  std::string_view m_s;
  jsonWalkHandler& m_h;
  const size_t m_nMaxDepth;
  size_t m_i = 0;
  jsonWalk m_end = jsonWalk::malformed;
  jsonFault m_fault;
  plat::SecretText m_sText;
};

}  // namespace

jsonWalk walkJSON(std::string_view sText, jsonWalkHandler& h, size_t nMaxDepth, bool bWhole, jsonFault* pFault) {
  return walker(sText, h, nMaxDepth).walk(bWhole, pFault);
}

std::string jsonFaultText(std::string_view sText, const jsonFault& fault) {
  const size_t nByte = std::min(fault.nByte, sText.size());
  const std::string_view sBefore = sText.substr(0, nByte);
  const size_t nLine = 1 + size_t(std::count(sBefore.begin(), sBefore.end(), '\n'));
  const size_t nLineStart = sBefore.rfind('\n');
  const size_t nColumn = nByte - (nLineStart == std::string_view::npos ? 0 : nLineStart + 1) + 1;
  // Made of the walk's own words alone: nothing here came from outside.
  std::string s = "json: parse error at line " + std::to_string(nLine) + ", column " + std::to_string(nColumn) + ": ";
  s += fault.sWhat;
  if (fault.bBroken) return s;
  // What was found instead: JSON's punctuation by name, any other byte
  // (a letter or digit of a secret, perhaps) only as what it is not.
  s += ", found ";
  if (nByte == sText.size()) {
    s += "the end of the text";
  } else if (const char c = sText[nByte]; std::string_view("{}[],:\"").find(c) != std::string_view::npos) {
    s += '\'';
    s += c;
    s += '\'';
  } else if (c == '\0') {
    s += "a NUL byte";
  } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
    s += "a blank";
  } else {
    s += "another character";
  }
  return s;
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
    // Too large is infinite (the walk refuses it), too small is zero, as
    // the C library reads them.
    d = numberMagnitude(s) == magnitude::tooLarge ? std::numeric_limits<double>::infinity() : 0.0;
    if (s.front() == '-') d = -d;
  }
  return d;
}

}  // namespace corvantasql
