// The copy of a JSON text for the reader (see the header). The lengths
// below follow the reader's own string grammar: a length of 0 is a sequence
// the reader refuses, which is written over with one it refuses alike; the
// copy is left as it is after it.
#include "corvantasql/base/json_reader_copy.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <nlohmann/json.hpp>

namespace corvantasql {

namespace {

bool byteIn(std::string_view s, size_t i, uint8_t uLow, uint8_t uHigh) {
  return i < s.size() && uint8_t(s[i]) >= uLow && uint8_t(s[i]) <= uHigh;
}

// The bytes of the well-formed UTF-8 character that starts with the byte at
// i (0x80 or above), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  auto tail = [&](size_t n) {
    for (size_t k = 1; k <= n; ++k) {
      if (!byteIn(s, i + k, 0x80, 0xBF)) return false;
    }
    return true;
  };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c == 0xE0) return byteIn(s, i + 1, 0xA0, 0xBF) && tail(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(2) ? 3 : 0;
  if (c == 0xED) return byteIn(s, i + 1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (c == 0xF0) return byteIn(s, i + 1, 0x90, 0xBF) && tail(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(3) ? 4 : 0;
  if (c == 0xF4) return byteIn(s, i + 1, 0x80, 0x8F) && tail(3) ? 4 : 0;
  return 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at i, or -1.
int hexUnit(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int n = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    n = n * 16 + d;
  }
  return n;
}

// The bytes of the well-formed escape that starts with the backslash at i:
// a two-byte escape, a \u escape of a code unit that is no surrogate, or a
// high surrogate's escape directly followed by a low surrogate's; or 0.
size_t escapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const int nUnit = hexUnit(s, i + 2);
  if (nUnit < 0 || (nUnit >= 0xDC00 && nUnit <= 0xDFFF)) return 0;
  if (nUnit < 0xD800 || nUnit > 0xDBFF) return 6;
  if (i + 7 >= s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return 0;
  const int nLow = hexUnit(s, i + 8);
  return nLow >= 0xDC00 && nLow <= 0xDFFF ? 12 : 0;
}

// Writes over the byte at at that the reader reads and refuses, unless it
// is a line feed: the reader counts lines by them, and says where it
// stopped by line and column.
void blankRefusedByte(char* pc, std::string_view s, size_t at, char c) {
  if (s[at] != '\n') pc[at] = c;
}

// The digits of a \u escape at at that the reader refuses: each digit,
// up to the first that is none, written over with a 0, and that one with a
// letter that is no digit either.
void blankHexDigits(char* pc, std::string_view s, size_t at) {
  for (size_t k = at; k < at + 4 && k < s.size(); ++k) {
    if (hexDigit(s[k]) < 0) {
      blankRefusedByte(pc, s, k, 'x');
      return;
    }
    pc[k] = '0';
  }
}

// The sequence at i in a string, which the reader refuses, written over
// with one it refuses alike: as many bytes read, in the same words. Of the
// text the reader then reads no byte but a control character, which its
// words name. The text is looked at before each byte is written over.
void blankRefused(char* pc, std::string_view s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  if (c < 0x20) return;
  if (c >= 0x80) {
    // The bytes each place after the lead byte may hold, as the reader
    // checks them one by one: it reads up to the first out of its range.
    struct range {
      uint8_t uLow, uHigh;
    };
    range aTail[3] = {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}};
    size_t nTail = 0;
    char cLead = char(0xFF);  // a lead byte the reader refuses at once
    if (c >= 0xC2 && c <= 0xDF) {
      nTail = 1;
      cLead = char(0xC2);
    } else if (c >= 0xE0 && c <= 0xEF) {
      nTail = 2;
      cLead = char(0xE1);
      if (c == 0xE0) aTail[0] = {0xA0, 0xBF};
      if (c == 0xED) aTail[0] = {0x80, 0x9F};
    } else if (c >= 0xF0 && c <= 0xF4) {
      nTail = 3;
      cLead = char(0xF1);
      if (c == 0xF0) aTail[0] = {0x90, 0xBF};
      if (c == 0xF4) aTail[0] = {0x80, 0x8F};
    }
    pc[i] = cLead;
    for (size_t k = 0; k < nTail && i + 1 + k < s.size(); ++k) {
      if (!byteIn(s, i + 1 + k, aTail[k].uLow, aTail[k].uHigh)) {
        blankRefusedByte(pc, s, i + 1 + k, char(0xFF));
        return;
      }
      pc[i + 1 + k] = char(0x80);
    }
    return;
  }
  // An escape, the backslash at i: a letter no escape begins with, a \u
  // without four digits, a lone low surrogate, or a high one that no low
  // one's escape follows.
  if (i + 1 >= s.size()) return;
  if (s[i + 1] != 'u') {
    blankRefusedByte(pc, s, i + 1, 'q');
    return;
  }
  const int nUnit = hexUnit(s, i + 2);
  if (nUnit < 0) {
    blankHexDigits(pc, s, i + 2);
    return;
  }
  if (nUnit >= 0xDC00 && nUnit <= 0xDFFF) {
    std::memcpy(pc + i + 2, "DC00", 4);
    return;
  }
  std::memcpy(pc + i + 2, "D800", 4);
  if (i + 6 >= s.size()) return;
  if (s[i + 6] != '\\') {
    blankRefusedByte(pc, s, i + 6, 'x');
    return;
  }
  if (i + 7 >= s.size()) return;
  if (s[i + 7] != 'u') {
    blankRefusedByte(pc, s, i + 7, 'x');
    return;
  }
  if (hexUnit(s, i + 8) < 0) {
    blankHexDigits(pc, s, i + 8);
    return;
  }
  std::memcpy(pc + i + 8, "0041", 4);
}

}  // namespace

plat::SecretText jsonTextForReader(std::string_view sText) {
  plat::SecretText sCopy(sText.data(), sText.size());
  const std::string_view s = sCopy.view();
  char* pc = sCopy.data();
  bool bInString = false;
  // Outside a string the reader either starts a string at a quote or stops
  // at it (a quote inside a literal or right after a minus sign), so the
  // strings found here are the strings it reads, up to where it stops.
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    if (c == '"') {
      bInString = !bInString;
      ++i;
      continue;
    }
    if (!bInString) {
      ++i;
      continue;
    }
    size_t n = 0;
    if (c == '\\') {
      n = escapeLength(s, i);
    } else if (c >= 0x80) {
      n = utf8Length(s, i);
    } else if (c >= 0x20) {
      n = 1;
    }
    // The reader refuses this sequence (a control character, a broken
    // escape or UTF-8 sequence): it stops here and reads nothing after.
    if (n == 0) {
      blankRefused(pc, s, i);
      break;
    }
    std::memset(pc + i, 'x', n);
    i += n;
  }
  return sCopy;
}

namespace {

// Takes every value the reader reads and keeps only its fault.
class verdictReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  jsonReaderVerdict v;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t nByte, const std::string& sLastToken,
                   const nlohmann::detail::exception& ex) override {
    v.nByte = nByte;
    v.sLastRead = sLastToken;
    v.sMessage = ex.what();
    const std::string sExcerpt = "; last read: '" + sLastToken + "'";
    if (size_t n = v.sMessage.find(sExcerpt); n != std::string::npos) {
      v.sMessage.erase(n, sExcerpt.size());
    } else if (size_t m = v.sMessage.find("; last read:"); m != std::string::npos) {
      v.sMessage.resize(m);
    }
    return false;
  }
};

}  // namespace

jsonReaderVerdict jsonReaderVerdictOn(std::string_view sText) {
  verdictReader reader;
  try {
    reader.v.bTaken = nlohmann::json::sax_parse(sText.begin(), sText.end(), &reader,
                                                nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    // The SAX reader reports its failures through parse_error; this is a
    // guard, not a path that input is known to take.
    reader.v.bTaken = false;
  }
  return std::move(reader.v);
}

}  // namespace corvantasql
