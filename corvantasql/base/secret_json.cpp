/*
 * Serialises a JSON tree by recursion, appending straight to the caller's string. String values
 * and object keys share one escaping routine, and numbers of every kind go through double. The
 * first error ends the walk and is handed up through each level, so out then holds a partial
 * document.
 */
#include "corvantasql/base/secret_json.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvantasql {

namespace {

void writeString(secretString& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue moves the for loop on to the next byte, so only bytes without a case here
    // reach the tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in script texts.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this passes over all three bytes of the sequence.
      i += 2;
    } else {
      // Bytes from 0x80 up are copied as they are, without a check that they form valid UTF-8.
      out += char(c);
    }
  }
  out += '"';
}

// The shortest text that reads back to the same float: plain decimal for
// magnitudes from 1e-6 up to 1e21, otherwise with an exponent without
// leading zeros ("1e+21", "1e-7"). The digits are the shortest ones; a
// plain form pads them with zeros (12345678901234567890 is written
// 12345678901234567000).
void writeNumber(secretString& out, double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view s(buf, size_t(r.ptr - buf));  // "-d.ddde+XX"
  const size_t nE = s.find('e');
  std::string_view sMantissa = s.substr(0, nE);
  int nExp = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over: "e+21" gives 21 and
  // "e-07" gives -7.
  std::from_chars(s.data() + nE + 1 + (s[nE + 1] == '+' ? 1 : 0), s.data() + s.size(), nExp);
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sMantissa);
    out += nExp < 0 ? "e-" : "e+";
    out += std::to_string(nExp < 0 ? -nExp : nExp);
    return;
  }
  if (!sMantissa.empty() && sMantissa[0] == '-') {
    out += '-';
    sMantissa.remove_prefix(1);
  }
  std::string sDigits;
  for (char c : sMantissa)
    if (c != '.') sDigits += c;
  // The sign has been written already, so negative zero comes out as "-0".
  if (a == 0) {
    out += '0';
    return;
  }
  // The value is 0.<digits> times 10 to the power nExp + 1.
  const int nPoint = nExp + 1;
  // 0.00015 has the digits 15 and nExp -4, so nPoint is -3: "0.", three zeros, then 15.
  if (nPoint <= 0) {
    out += "0.";
    out.append(size_t(-nPoint), '0');
    out += sDigits;
  } else if (size_t(nPoint) >= sDigits.size()) {
    // 1500 has the digits 15 and nPoint 4, so two zeros are appended.
    out += sDigits;
    out.append(size_t(nPoint) - sDigits.size(), '0');
  } else {
    // 12.5 has the digits 125 and nPoint 2, so the point goes after 12.
    out.append(sDigits, 0, size_t(nPoint));
    out += '.';
    out.append(sDigits, size_t(nPoint), std::string::npos);
  }
}

}  // namespace

plat::Error writeSecretJSON(secretString& out, const secretJSON& j) {
  switch (j.type()) {
    case secretJSON::value_t::null: out += "null"; break;
    case secretJSON::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case secretJSON::value_t::number_integer:
    case secretJSON::value_t::number_unsigned:
    case secretJSON::value_t::number_float: {
      // Integers beyond 2^53 may be rounded here: 9007199254740993 is written as 9007199254740992.
      const double f = j.get<double>();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(f)) return plat::Error::New("json: a number is out of the range of a 64-bit float");
      writeNumber(out, f);
      break;
    }
    case secretJSON::value_t::string: writeString(out, j.get_ref<const secretJSON::string_t&>()); break;
    case secretJSON::value_t::array: {
      out += '[';
      bool bFirst = true;
      for (const secretJSON& e : j) {
        if (!bFirst) out += ',';
        bFirst = false;
        if (plat::Error err = writeSecretJSON(out, e)) return err;
      }
      out += ']';
      break;
    }
    case secretJSON::value_t::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool bFirst = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!bFirst) out += ',';
        bFirst = false;
        writeString(out, it.key());
        out += ':';
        if (plat::Error err = writeSecretJSON(out, it.value())) return err;
      }
      out += '}';
      break;
    }
    default: return plat::Error::New("json: a value of an unsupported kind");
  }
  return plat::Error();
}

}  // namespace corvantasql
