#include "marvek/json_combine.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

#include "corvantasql/base/json_text.h"
#include "corvantasql/base/json_walk.h"
#include "corvantasql/session/conparams.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/zeroing_allocator.h"

namespace corvantasql {

namespace {

// The texts read here hold the host's connection parameters, the password
// among them: the document keeps its strings, maps and arrays in memory
// that is zeroed before it is freed, and the text written from it grows in
// such memory too.
using secretString = std::basic_string<char, std::char_traits<char>, plat::ZeroingAllocator<char>>;
using json = nlohmann::basic_json<std::map, std::vector, secretString, bool, std::int64_t, std::uint64_t, double,
                                  plat::ZeroingAllocator>;

// The reader's message without its "[json.exception...] " tag and without
// the "last read" excerpt of the input, which may be part of a password.
std::string readerMessage(const json::exception& ex) {
  std::string_view sWhat = ex.what();
  if (!sWhat.empty() && sWhat[0] == '[') {
    size_t n = sWhat.find("] ");
    if (n != std::string_view::npos) sWhat.remove_prefix(n + 2);
  }
  std::string sMsg = "json: ";
  size_t nExcerpt = sWhat.find("; last read:");
  sMsg.append(sWhat.substr(0, nExcerpt));
  return sMsg;
}

// The refusal of a text nested too deeply, thrown from the reader's
// callback so that it ends the read at once.
struct nestedTooDeep {};

// The fault of a text that is not JSON, in the JSON reader's words (it
// leaves copies of what it read behind, but only for such a text).
plat::Error readerFault(std::string_view sText) {
  try {
    using event = nlohmann::json::parse_event_t;
    auto refuseTooDeep = [](int nDepth, event ev, nlohmann::json&) {
      // nDepth counts the levels around the one that opens here.
      if ((ev == event::object_start || ev == event::array_start) && size_t(nDepth) >= kMaxJSONDepth) {
        throw nestedTooDeep{};
      }
      return true;
    };
    nlohmann::json j = nlohmann::json::parse(sText.begin(), sText.end(), refuseTooDeep);
  } catch (const nestedTooDeep&) {
    return plat::Error::New(jsonTooDeepText());
  } catch (const nlohmann::json::exception& ex) {
    return plat::Error::New(readerMessage(ex));
  }
  // The reader ends a text at a NUL byte outside a string and takes what
  // came before it; the walk reads the text to its given end. A host's
  // text reaches us NUL-terminated, so only a text with bytes past a NUL
  // gets here.
  return plat::Error::New("json: syntax error: a NUL byte before the end of the text");
}

json numberValue(std::string_view s) {
  return std::visit([](auto v) { return json(v); }, jsonNumberValue(s));
}

// Builds the document from the walk of its text: a member given twice
// keeps its last value, as the JSON reader keeps it.
class documentBuilder final : public jsonWalkHandler {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool b) override { return put(json(b)); }
  bool number(std::string_view s) override { return put(numberValue(s)); }
  bool string(plat::SecretText& s) override { return put(json(secretString(s.data(), s.size()))); }
  bool key(plat::SecretText& s) override {
    m_sKey.assign(s.data(), s.size());
    return true;
  }
  bool startObject() override { return open(json::object()); }
  bool endObject() override { return close(); }
  bool startArray() override { return open(json::array()); }
  bool endArray() override { return close(); }

 private:
  // Where the value goes: the root, the member last named, or the end of
  // the array. A container stays where it is while it is filled.
  json* place(json&& v) {
    if (m_apOpen.empty()) {
      root = std::move(v);
      return &root;
    }
    json& into = *m_apOpen.back();
    if (into.is_object()) return &(into[m_sKey] = std::move(v));
    into.push_back(std::move(v));
    return &into.back();
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    m_apOpen.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    m_apOpen.pop_back();
    return true;
  }

  std::vector<json*> m_apOpen;
  secretString m_sKey;
};

// Reads one JSON object. A lone null reads as an empty object where
// bNullIsEmpty is set, and fails like any other value that is not an object
// otherwise. Nesting deeper than kMaxJSONDepth fails before the writer,
// which recurses once per level, ever sees it.
plat::Result<json> readObject(std::string_view sText, bool bNullIsEmpty) {
  documentBuilder doc;
  switch (walkJSON(sText, doc, kMaxJSONDepth, /*bWhole=*/true)) {
    case jsonWalk::done:
      break;
    case jsonWalk::tooDeep:
      return {json(), plat::Error::New(jsonTooDeepText())};
    case jsonWalk::malformed:
    case jsonWalk::stopped:
      return {json(), readerFault(sText)};
  }
  json j = std::move(doc.root);
  if (j.is_null() && bNullIsEmpty) return {json::object(), plat::Error()};
  if (!j.is_object()) {
    return {json(), plat::Error::New(plat::Sprintf("json: cannot read a JSON %v as an object", j.type_name()))};
  }
  return {std::move(j), plat::Error()};
}

void writeString(secretString& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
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
      i += 2;
    } else {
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
  if (a == 0) {
    out += '0';
    return;
  }
  // The value is 0.<digits> times 10 to the power nExp + 1.
  const int nPoint = nExp + 1;
  if (nPoint <= 0) {
    out += "0.";
    out.append(size_t(-nPoint), '0');
    out += sDigits;
  } else if (size_t(nPoint) >= sDigits.size()) {
    out += sDigits;
    out.append(size_t(nPoint) - sDigits.size(), '0');
  } else {
    out.append(sDigits, 0, size_t(nPoint));
    out += '.';
    out.append(sDigits, size_t(nPoint), std::string::npos);
  }
}

plat::Error writeValue(secretString& out, const json& j) {
  switch (j.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double f = j.get<double>();
      if (!std::isfinite(f)) return plat::Error::New("json: a number is out of the range of a 64-bit float");
      writeNumber(out, f);
      break;
    }
    case json::value_t::string: writeString(out, j.get_ref<const json::string_t&>()); break;
    case json::value_t::array: {
      out += '[';
      bool bFirst = true;
      for (const json& e : j) {
        if (!bFirst) out += ',';
        bFirst = false;
        if (plat::Error err = writeValue(out, e)) return err;
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool bFirst = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!bFirst) out += ',';
        bFirst = false;
        writeString(out, it.key());
        out += ':';
        if (plat::Error err = writeValue(out, it.value())) return err;
      }
      out += '}';
      break;
    }
    default: return plat::Error::New("json: a value of an unsupported kind");
  }
  return plat::Error();
}

// The text is handed out in a plain text made to its size: the caller
// zeroes that one.
plat::Result<std::string> writeObject(const json& j) {
  secretString s;
  if (plat::Error err = writeValue(s, j)) return {std::string(), err};
  return {std::string(s.data(), s.size()), plat::Error()};
}

}  // namespace

plat::Result<std::string> combineJSON(std::string_view sFirst, std::string_view sSecond) {
  auto [j, err] = readObject(sFirst, false);
  if (err) return {std::string(), err};
  auto [j2, err2] = readObject(sSecond, false);
  if (err2) return {std::string(), err2};
  for (auto it = j2.begin(); it != j2.end(); ++it) j[it.key()] = std::move(it.value());
  return writeObject(j);
}

plat::Result<std::string> addDefaultValuesToJSON(std::string_view sJSON,
                                                 const std::map<std::string, std::string>& mapDefaults) {
  auto [j, err] = readObject(sJSON, true);
  if (err) return {std::string(), err};
  for (const auto& [sKey, sValue] : mapDefaults) {
    bool bGiven = false;
    for (auto it = j.begin(); it != j.end() && !bGiven; ++it) bGiven = plat::equalFoldASCII(it.key(), sKey);
    if (!bGiven) j[secretString(sKey.data(), sKey.size())] = secretString(sValue.data(), sValue.size());
  }
  return writeObject(j);
}

std::string maskedConnectionText(std::string_view sJSON) {
  auto [j, err] = readObject(sJSON, true);
  if (err) return "(connection parameters that are not a JSON object)";
  for (auto it = j.begin(); it != j.end(); ++it) {
    // An unknown key may be a misspelt "password": its value is shown only
    // once the key is known to name no secret.
    if (conParamValueIsShown(it.key())) continue;
    const bool bEmpty = it.value().is_string() && it.value().get_ref<const json::string_t&>().empty();
    it.value() = bEmpty ? "" : "***";
  }
  auto [s, errWrite] = writeObject(j);
  return errWrite ? std::string("(connection parameters that cannot be written)") : s;
}

}  // namespace corvantasql
