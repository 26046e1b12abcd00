#include "marvek/json_combine.h"

#include <variant>
#include <vector>

#include "corvantasql/base/json_teardown.h"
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

json numberValue(std::string_view s) {
  return std::visit([](auto v) { return json(v); }, jsonNumberValue(s));
}

// Builds the document from the walk of its text: a member given twice
// keeps its last value, as the JSON reader keeps it.
class documentBuilder final : public jsonWalkHandler {
 public:
  ~documentBuilder() override { emptyJSON(root); }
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
    if (into.is_object()) {
      // A member given before is emptied first: the assignment destroys it.
      json& member = into[m_sKey];
      emptyJSON(member);
      return &(member = std::move(v));
    }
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
// which recurses once per level, ever sees it. A malformed text's fault is
// worded by the walk: the text may hold a secret, and goes to no reader
// that keeps buffers of its own.
plat::Result<json> readObject(std::string_view sText, bool bNullIsEmpty) {
  documentBuilder doc;
  jsonFault fault;
  switch (walkJSON(sText, doc, kMaxJSONDepth, /*bWhole=*/true, &fault)) {
    case jsonWalk::done:
      break;
    case jsonWalk::tooDeep:
      return {json(), plat::Errorf("%v", jsonTooDeepText())};
    case jsonWalk::malformed:
      return {json(), plat::Errorf("%v", jsonFaultText(sText, fault))};
    case jsonWalk::stopped:  // the builder takes every value
      return {json(), plat::Error::New("json: the text could not be read as a document")};
  }
  json j = std::move(doc.root);
  const jsonEmptiedAtEnd emptied(j);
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
  plat::Result<json> first = readObject(sFirst, false);
  const jsonEmptiedAtEnd emptiedFirst(first.value);
  if (first.err) return {std::string(), first.err};
  plat::Result<json> second = readObject(sSecond, false);
  const jsonEmptiedAtEnd emptiedSecond(second.value);
  if (second.err) return {std::string(), second.err};
  json& j = first.value;
  json& j2 = second.value;
  for (auto it = j2.begin(); it != j2.end(); ++it) {
    // The value given over is emptied first: the assignment destroys it.
    json& into = j[it.key()];
    emptyJSON(into);
    into = std::move(it.value());
  }
  return writeObject(j);
}

plat::Result<std::string> addDefaultValuesToJSON(std::string_view sJSON,
                                                 const std::map<std::string, std::string>& mapDefaults) {
  plat::Result<json> read = readObject(sJSON, true);
  const jsonEmptiedAtEnd emptied(read.value);
  if (read.err) return {std::string(), read.err};
  json& j = read.value;
  for (const auto& [sKey, sValue] : mapDefaults) {
    bool bGiven = false;
    for (auto it = j.begin(); it != j.end() && !bGiven; ++it) bGiven = plat::equalFoldASCII(it.key(), sKey);
    if (!bGiven) j[secretString(sKey.data(), sKey.size())] = secretString(sValue.data(), sValue.size());
  }
  return writeObject(j);
}

std::string maskedConnectionText(std::string_view sJSON) {
  plat::Result<json> read = readObject(sJSON, true);
  const jsonEmptiedAtEnd emptied(read.value);
  if (read.err) return "(connection parameters that are not a JSON object)";
  json& j = read.value;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // An unknown key may be a misspelt "password": its value is shown only
    // once the key is known to name no secret.
    if (conParamValueIsShown(it.key())) continue;
    const bool bEmpty = it.value().is_string() && it.value().get_ref<const json::string_t&>().empty();
    // Emptied first, as the assignment destroys it.
    emptyJSON(it.value());
    it.value() = bEmpty ? "" : "***";
  }
  auto [s, errWrite] = writeObject(j);
  return errWrite ? std::string("(connection parameters that cannot be written)") : s;
}

}  // namespace corvantasql
