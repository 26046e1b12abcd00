/*
 * Expands printf-like formats into a caller's string. vformatTo reads each placeholder into a
 * Placeholder and hands it with the next argument to appendOne, which picks the text by the
 * argument's kind and the verb; most results then go through appendPadded for the width. Mistakes
 * in a format are not reported to the caller but show in the output as "%!" marks. Escaping has
 * one implementation, appendEscapedText, which the formatter shares with escapedText and
 * appendEscaped. Output is always appended, so what the string already holds stays.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/utf8.h"

namespace plat {

void formatValue(std::string& out, const Error& err, char verb) {
  if (err) {
    out += err.text();
  } else {
    out += "<nil>";
  }
}

void formatValue(std::string& out, const ErrorText& text, char) { out += text.view(); }
void formatValue(std::string& out, const LogText& text, char) { out += text.str(); }

// A character that must not reach an error text or a log line as it is:
// the C1 controls (U+0085 ends a line for some readers), the line and
// paragraph separators, and the format characters (general category Cf),
// which show nothing or change how the text around them reads: the soft
// hyphen, the Arabic and Syriac number signs and marks, the Mongolian vowel
// separator, the zero-width spaces, joiners and word joiner, the
// bidirectional marks, embeddings, overrides and isolates, the invisible
// operators, the byte order mark, the interlinear annotations, the Kaithi,
// Egyptian, shorthand and musical format controls, and the tag characters.
bool isHiddenRune(char32_t cp) {
  // ASCII controls are not reported here: appendEscapedText deals with them before it asks.
  if (cp < 0x80) return false;
  if (cp <= 0x9F || cp == 0x00AD) return true;
  // A quick way out for the letters from U+00A0 up to U+05FF, of which only the soft hyphen is
  // hidden.
  if (cp < 0x0600) return false;
  if (cp <= 0x0605 || cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x08E2 || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x2064) return true;
  // U+2065, between this range and the one above, is unassigned and so left out.
  if (cp >= 0x2066 && cp <= 0x206F) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  if (cp == 0x110BD || cp == 0x110CD) return true;
  if (cp >= 0x13430 && cp <= 0x1343F) return true;
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return true;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return true;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return true;
  return false;
}

namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

void appendHexByte(std::string& out, uint8_t c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 15];
}

void appendRuneEscape(std::string& out, char32_t cp) {
  int nShift = 12;
  if (cp > 0xFFFF) {
    out += "\\U";
    nShift = 28;
  } else {
    out += "\\u";
  }
  for (; nShift >= 0; nShift -= 4) out += kLowerHex[(cp >> nShift) & 15];
}

// The one escape rule (escapedText). Inside a quoted form (%q), the quote
// that encloses it is escaped too (\" or \'), so that the value cannot
// close it.
void appendEscapedText(std::string& out, std::string_view s, char cQuote = 0) {
  // The loop has no step of its own: each branch must advance i by the bytes it consumed.
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      // Doubling the backslash keeps the escapes unambiguous: a value that holds the four
      // characters \x0a comes out as \\x0a, while a real newline comes out as \x0a.
      if (c == '\\' || (cQuote != 0 && c == uint8_t(cQuote))) out += '\\';
      out += char(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      appendHexByte(out, c);
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s.substr(i));
    // No UTF-8 character above ASCII is one byte long, so this byte starts no valid sequence. Only
    // it is consumed, and decoding starts afresh at the next byte.
    if (r.len <= 1) {
      appendHexByte(out, c);
      ++i;
    } else if (isHiddenRune(r.cp)) {
      appendRuneEscape(out, r.cp);
      i += r.len;
    } else {
      out.append(s.substr(i, r.len));
      i += r.len;
    }
  }
}

struct Placeholder {
  bool bMinus = false;
  bool bPlus = false;
  bool bSharp = false;
  bool bSpace = false;
  bool bZero = false;
  int nWidth = -1;
  int nPrec = -1;
  char verb = 'v';
  FmtEscape escape = FmtEscape::None;
};

const char* kindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Bool: return "bool";
    case FmtArg::Int: return "int";
    case FmtArg::Uint: return "uint";
    case FmtArg::Float: return "float64";
    case FmtArg::Str: return "string";
    case FmtArg::Bytes: return "[]uint8";
    case FmtArg::Ptr: return "pointer";
    case FmtArg::Custom: return "value";
  }
  return "?";
}

// Pads `s` to the width its placeholder asks for. Zero padding goes after a sign.
void appendPadded(std::string& out, std::string_view s, const Placeholder& sp, bool bNumeric) {
  // The width counts bytes of the finished text, escapes included, not characters; a longer text
  // is never cut.
  size_t nWidth = sp.nWidth < 0 ? 0 : size_t(sp.nWidth);
  if (s.size() >= nWidth) {
    out += s;
    return;
  }
  size_t nPad = nWidth - s.size();
  // The minus flag wins over the zero flag, since zeros to the right would change a number.
  if (sp.bMinus) {
    out += s;
    out.append(nPad, ' ');
  } else if (sp.bZero && bNumeric) {
    // With width 6, "-42" becomes "-00042": the sign goes first, then the three zeros, then the
    // digits.
    size_t nSign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, nSign);
    out.append(nPad, '0');
    out += s.substr(nSign);
  } else {
    out.append(nPad, ' ');
    out += s;
  }
}

std::string unsignedText(uint64_t u, int nBase, bool bUpper) {
  // Base 2 is the longest case, with 64 digits for a uint64_t, so to_chars cannot run out of room.
  char ac[72];
  auto r = std::to_chars(ac, ac + sizeof ac, u, nBase);
  std::string s(ac, r.ptr);
  if (bUpper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    }
  }
  return s;
}

void appendInteger(std::string& out, bool bNegative, uint64_t uMagnitude, const Placeholder& sp) {
  int nBase = 10;
  bool bUpper = false;
  const char* pszPrefix = "";
  switch (sp.verb) {
    case 'x': nBase = 16; pszPrefix = sp.bSharp ? "0x" : ""; break;
    case 'X': nBase = 16; bUpper = true; pszPrefix = sp.bSharp ? "0X" : ""; break;
    case 'o': nBase = 8; pszPrefix = sp.bSharp ? "0" : ""; break;
    case 'b': nBase = 2; break;
    default: break;
  }
  std::string sDigits = unsignedText(uMagnitude, nBase, bUpper);
  // For integers the precision is the least number of digits, without the sign: %.3d of -5 gives
  // "-005".
  if (sp.nPrec >= 0 && sDigits.size() < size_t(sp.nPrec)) {
    sDigits.insert(0, size_t(sp.nPrec) - sDigits.size(), '0');
  }
  std::string s;
  if (bNegative) {
    s += '-';
  } else if (sp.bPlus) {
    s += '+';
  } else if (sp.bSpace) {
    s += ' ';
  }
  s += pszPrefix;
  s += sDigits;
  Placeholder spPad = sp;
  // A precision turns zero padding off: %08.3d of 5 gives five spaces and "005".
  if (sp.nPrec >= 0) spPad.bZero = false;
  appendPadded(out, s, spPad, true);
}

std::string quoted(std::string_view s, char cQuote = '"') {
  std::string q(1, cQuote);
  appendEscapedText(q, s, cQuote);
  q += cQuote;
  return q;
}

// The character of a code point, as a text of its own; a negative or too
// large one as U+FFFD.
std::string runeText(bool bNeg, uint64_t u) {
  std::string s;
  // The range check comes before the narrowing to 32 bits; otherwise 0x100000041 would lose its
  // top bits and pass as "A".
  appendRune(s, bNeg ? 0xFFFD : uint32_t(u > 0x10FFFF ? 0xFFFD : u));
  return s;
}

std::string hexText(std::string_view s, const Placeholder& sp) {
  const char* pszDigits = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string h;
  // Room for two digits and a separator for each byte; the 0x prefixes may make the string grow
  // further.
  h.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.bSpace && i > 0) h += ' ';
    // For the bytes 01 ab, %#x puts one prefix in front ("0x01ab"), while the space flag gives
    // each byte its own ("0x01 0xab").
    if (sp.bSharp && (sp.bSpace || i == 0)) h += sp.verb == 'X' ? "0X" : "0x";
    uint8_t c = uint8_t(s[i]);
    h += pszDigits[c >> 4];
    h += pszDigits[c & 15];
  }
  return h;
}

std::string floatText(double f, const Placeholder& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? (sp.bPlus ? "+Inf" : "+Inf") : "-Inf";
  char verb = sp.verb;
  if (verb == 'v') {
    std::string s = formatFloatShortest(f);
    // Negative zero has its sign bit set and its text already begins with a minus, so it gets no
    // plus.
    if (sp.bPlus && !std::signbit(f)) s.insert(0, 1, '+');
    return s;
  }
  char acFormat[16];
  int nPrec = sp.nPrec < 0 ? 6 : sp.nPrec;
  if ((verb == 'g' || verb == 'G') && sp.nPrec < 0) {
    std::string s = formatFloatShortest(f);
    if (verb == 'G') {
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
    }
    return s;
  }
  // Builds a C format such as "%+.2f". The width is left out because appendPadded applies it
  // later. vformatTo caps the precision at 100000, so even "%+.100000f" with its terminator fits
  // the 16 bytes.
  std::snprintf(acFormat, sizeof acFormat, "%%%s.%d%c", sp.bPlus ? "+" : "", nPrec, verb);
  char acBuf[400];
  int n = std::snprintf(acBuf, sizeof acBuf, acFormat, f);
  if (n < 0) return "NaN";
  // The buffer holds even the largest double at the default precision (309 digits, the point and
  // six decimals). A longer text, from a large precision, is printed again into a string of the
  // exact size, whose extra byte for the terminator is then cut off.
  if (size_t(n) < sizeof acBuf) return std::string(acBuf, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), acFormat, f);
  s.resize(size_t(n));
  return s;
}

// Declared ahead because the calls form a ring: appendOne calls badVerb, which calls
// appendNatural, which calls appendOne again. The ring ends there because each kind accepts the
// verb v; a new kind must accept it too.
void appendOne(std::string& out, const FmtArg& a, const Placeholder& sp);

// The value in its natural form, escaped as the format's values are.
void appendNatural(std::string& out, const FmtArg& a, FmtEscape escape) {
  // Only the escape mode is carried over; the width, precision and flags of the failed placeholder
  // are dropped.
  Placeholder sp;
  sp.escape = escape;
  appendOne(out, a, sp);
}

void badVerb(std::string& out, const FmtArg& a, const Placeholder& sp) {
  // For example, %d given the string "hi" yields "%!d(string=hi)".
  out += "%!";
  out += sp.verb;
  out += '(';
  out += kindName(a);
  out += '=';
  appendNatural(out, a, sp.escape);
  out += ')';
}

void appendOne(std::string& out, const FmtArg& a, const Placeholder& sp) {
  char verb = sp.verb;
  switch (a.kind) {
    case FmtArg::Bool:
      if (verb == 'v' || verb == 't') {
        appendPadded(out, a.b ? "true" : "false", sp, false);
      } else {
        badVerb(out, a, sp);
      }
      return;
    case FmtArg::Int:
    case FmtArg::Uint: {
      bool bNeg = a.kind == FmtArg::Int && a.i < 0;
      // The negation is done in unsigned arithmetic, because the smallest int64_t has no positive
      // counterpart: it becomes 2^63 here, where negating it as signed would overflow.
      uint64_t u = a.kind == FmtArg::Uint ? a.u : (bNeg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i));
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b':
          appendInteger(out, bNeg, u, sp);
          return;
        case 'c': {
          std::string s;
          // Escaped whatever the escape mode says, so %c of 10 gives \x0a and not a line break.
          appendEscapedText(s, runeText(bNeg, u));
          appendPadded(out, s, sp, false);
          return;
        }
        case 'q':
          appendPadded(out, quoted(runeText(bNeg, u), '\''), sp, false);
          return;
        case 'f': case 'e': case 'g': case 'F': case 'E': case 'G': {
          badVerb(out, a, sp);
          return;
        }
        default:
          badVerb(out, a, sp);
          return;
      }
    }
    case FmtArg::Float:
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          appendPadded(out, floatText(a.f, sp), sp, true);
          return;
        default:
          badVerb(out, a, sp);
          return;
      }
    case FmtArg::Str:
      switch (verb) {
        case 'v': case 's': {
          std::string_view s = a.s;
          // The precision cuts bytes of the raw value, before escaping, so that no escape is cut
          // in half; the output may be longer than the precision.
          if (sp.nPrec >= 0 && s.size() > size_t(sp.nPrec)) s = s.substr(0, size_t(sp.nPrec));
          if (sp.escape != FmtEscape::None) {
            std::string sEscaped;
            appendEscapedText(sEscaped, s);
            appendPadded(out, sEscaped, sp, false);
            return;
          }
          appendPadded(out, s, sp, false);
          return;
        }
        case 'q':
          // Quoting always escapes, even with FmtEscape::None, and ignores the precision.
          appendPadded(out, quoted(a.s), sp, false);
          return;
        case 'x': case 'X':
          appendPadded(out, hexText(a.s, sp), sp, false);
          return;
        default:
          badVerb(out, a, sp);
          return;
      }
    case FmtArg::Bytes:
      switch (verb) {
        case 's':
          if (sp.escape != FmtEscape::None) {
            std::string sEscaped;
            appendEscapedText(sEscaped, a.s);
            appendPadded(out, sEscaped, sp, false);
            return;
          }
          appendPadded(out, a.s, sp, false);
          return;
        case 'q':
          appendPadded(out, quoted(a.s), sp, false);
          return;
        case 'x': case 'X':
          appendPadded(out, hexText(a.s, sp), sp, false);
          return;
        case 'v': case 'd': {
          // Bytes print as decimal numbers: "hi" gives [104 105].
          std::string s = "[";
          for (size_t i = 0; i < a.s.size(); ++i) {
            if (i) s += ' ';
            s += unsignedText(uint8_t(a.s[i]), 10, false);
          }
          s += ']';
          appendPadded(out, s, sp, false);
          return;
        }
        default:
          badVerb(out, a, sp);
          return;
      }
    case FmtArg::Ptr: {
      if (verb != 'v' && verb != 'p' && verb != 'x' && verb != 'X') {
        badVerb(out, a, sp);
        return;
      }
      // A null pointer reads <nil> only with the verb v; the other verbs give 0x0.
      std::string s = a.u == 0 && verb == 'v' ? "<nil>" : "0x" + unsignedText(a.u, 16, verb == 'X');
      appendPadded(out, s, sp, false);
      return;
    }
    case FmtArg::Custom: {
      // A value's own text form may quote what it holds from outside (a
      // host name, a gateway's text): it is escaped as a whole.
      if (sp.nWidth < 0 && (sp.escape == FmtEscape::None || a.bOwnText)) {
        // With no width to pad to and nothing to escape, the value writes straight into the output
        // and needs no temporary string.
        a.custom(out, a.p, verb);
        return;
      }
      std::string s;
      a.custom(s, a.p, verb);
      // A value marked bOwnText is left as it is: escaping an already escaped text would double
      // its backslashes.
      if (sp.escape != FmtEscape::None && !a.bOwnText) {
        std::string sEscaped;
        appendEscapedText(sEscaped, s);
        s = std::move(sEscaped);
      }
      appendPadded(out, s, sp, false);
      return;
    }
  }
}

}  // namespace

std::string escapedText(std::string_view s) {
  std::string out;
  // A lower bound: escaping never shortens a text.
  out.reserve(s.size());
  appendEscapedText(out, s);
  return out;
}

void appendEscaped(std::string& out, std::string_view s) { appendEscapedText(out, s); }

void appendLogLines(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t nEnd = s.find('\n', i);
    if (nEnd == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, nEnd - i));
    // The tab marks a continuation line, so a text of several lines is not mistaken for several
    // log entries. Nothing else is changed or escaped here.
    out += "\n\t";
    i = nEnd + 1;
  }
}

namespace fmt_detail {
void appendArg(std::string& out, const FmtArg& a, char verb) {
  // The default placeholder means no width, no precision and no escaping.
  Placeholder sp;
  sp.verb = verb;
  appendOne(out, a, sp);
}
}  // namespace fmt_detail

std::string formatFloatShortest(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Negative zero equals zero, so only the sign bit tells them apart.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // The shortest digits and the decimal exponent, from the scientific form.
  char ac[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. For
  // 1234.5 that is "1.2345e+03", taken apart below into the digits 12345 and the exponent 3.
  auto r = std::to_chars(ac, ac + sizeof ac, f, std::chars_format::scientific);
  std::string_view sci(ac, size_t(r.ptr - ac));
  size_t nE = sci.find('e');
  std::string_view mant = sci.substr(0, nE);
  int nExp = 0;
  // from_chars accepts a minus but no plus, so a plus must be stepped over.
  std::from_chars(sci.data() + nE + 1 + (sci[nE + 1] == '+' ? 1 : 0), sci.data() + sci.size(), nExp);
  bool bNeg = mant[0] == '-';
  if (bNeg) mant.remove_prefix(1);
  std::string sDigits;
  for (char c : mant) {
    if (c != '.') sDigits += c;
  }
  std::string s = bNeg ? "-" : "";
  // Plain notation covers exponents from -4 to 5: 0.0001 and 100000 stay plain, while 0.00001
  // becomes 1e-05 and 1000000 becomes 1e+06.
  if (nExp < -4 || nExp >= 6) {
    s += sDigits[0];
    if (sDigits.size() > 1) {
      s += '.';
      s.append(sDigits, 1);
    }
    s += 'e';
    s += nExp < 0 ? '-' : '+';
    int nAbs = nExp < 0 ? -nExp : nExp;
    if (nAbs < 10) s += '0';
    s += std::to_string(nAbs);
    return s;
  }
  if (nExp < 0) {
    s += "0.";
    // For 0.00123 the exponent is -3, so two zeros go between the point and the digits 123.
    s.append(size_t(-nExp - 1), '0');
    s += sDigits;
    return s;
  }
  size_t nIntDigits = size_t(nExp) + 1;
  if (sDigits.size() <= nIntDigits) {
    s += sDigits;
    // Zeros fill the places the shortest digits leave open: 1200 has the digits 12 and exponent 3,
    // so two zeros follow.
    s.append(nIntDigits - sDigits.size(), '0');
  } else {
    s.append(sDigits, 0, nIntDigits);
    s += '.';
    s.append(sDigits, nIntDigits);
  }
  return s;
}

void vformatTo(std::string& out, std::string_view sFormat, std::span<const FmtArg> args, FmtEscape escape) {
  size_t nArg = 0;
  size_t i = 0;
  const size_t n = sFormat.size();
  while (i < n) {
    size_t j = sFormat.find('%', i);
    if (j == std::string_view::npos) {
      out.append(sFormat.substr(i));
      break;
    }
    out.append(sFormat.substr(i, j - i));
    i = j + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Placeholder sp;
    sp.escape = escape;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %08d means
    // zero padding and width 8.
    for (; i < n; ++i) {
      char c = sFormat[i];
      if (c == '-') sp.bMinus = true;
      else if (c == '+') sp.bPlus = true;
      else if (c == '#') sp.bSharp = true;
      else if (c == ' ') sp.bSpace = true;
      else if (c == '0') sp.bZero = true;
      else break;
    }
    while (i < n && sFormat[i] >= '0' && sFormat[i] <= '9') {
      sp.nWidth = (sp.nWidth < 0 ? 0 : sp.nWidth) * 10 + (sFormat[i] - '0');
      // Capping after each digit keeps the next multiplication by ten within an int, however many
      // digits the format has, and bounds the padding.
      if (sp.nWidth > 100000) sp.nWidth = 100000;
      ++i;
    }
    if (i < n && sFormat[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f is the same as %.0f.
      sp.nPrec = 0;
      while (i < n && sFormat[i] >= '0' && sFormat[i] <= '9') {
        sp.nPrec = sp.nPrec * 10 + (sFormat[i] - '0');
        if (sp.nPrec > 100000) sp.nPrec = 100000;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = sFormat[i++];
    // A percent sign takes no argument, and flags or a width before it are ignored.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // The verb is shown and the rest of the format still runs: "%d %d" with the single argument 1
    // gives "1 %!d(MISSING)".
    if (nArg >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    appendOne(out, args[nArg++], sp);
  }
  // Arguments left over are shown with their kinds: "%d" given 1 and "x" gives "1%!(EXTRA
  // string=x)". They are escaped like the others.
  if (nArg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = nArg; k < args.size(); ++k) {
      if (k > nArg) out += ", ";
      out += kindName(args[k]);
      out += '=';
      appendNatural(out, args[k], escape);
    }
    out += ')';
  }
}

}  // namespace plat
