#include "marvek/json_combine.h"

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

#include "corvantasql/base/json_reader_copy.h"
#include "corvantasql/base/json_text.h"
#include "corvantasql/base/json_walk.h"
#include "corvantasql/base/secret_json.h"
#include "corvantasql/session/conparams.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

// The texts read here hold the host's connection parameters, the password
// among them: they are read into a document of secret_json.h.
using json = secretJSON;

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

// The fault of a text that is not JSON, in the JSON reader's words. The
// reader reads a copy whose strings it takes as well-formed are written
// over, so that none of its buffers holds what the strings held.
plat::Error readerFault(std::string_view sText) {
  const plat::SecretText sCopy = jsonTextForReader(sText);
  try {
    using event = nlohmann::json::parse_event_t;
    auto refuseTooDeep = [](int nDepth, event ev, nlohmann::json&) {
      // nDepth counts the levels around the one that opens here.
      if ((ev == event::object_start || ev == event::array_start) && size_t(nDepth) >= kMaxJSONDepth) {
        throw nestedTooDeep{};
      }
      return true;
    };
    const std::string_view s = sCopy.view();
    nlohmann::json j = nlohmann::json::parse(s.begin(), s.end(), refuseTooDeep);
  } catch (const nestedTooDeep&) {
    return plat::Error::New(jsonTooDeepText());
  } catch (const nlohmann::json::exception& ex) {
    return plat::Error::New(readerMessage(ex));
  }
  // The reader ends a text at a NUL byte outside a string and takes what
  // came before it; the walk reads the text to its given end. A host's
  // text reaches us NUL-terminated, so only a text with bytes past a NUL
  // gets here.
  return plat::Error::New(std::string(kJSONNulBeforeEndText));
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
    return {json(), plat::Errorf("json: cannot read a JSON %v as an object", j.type_name())};
  }
  return {std::move(j), plat::Error()};
}

// The text is handed out in a plain text made to its size: the caller
// zeroes that one.
plat::Result<std::string> writeObject(const json& j) {
  secretString s;
  if (plat::Error err = writeSecretJSON(s, j)) return {std::string(), err};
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
