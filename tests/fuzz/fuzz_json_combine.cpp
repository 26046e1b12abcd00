// Any two texts a host hands to the JSON combining, and any connection text
// given to create-connection, must give a JSON text or an error, never a
// crash or a hang. What comes out must read back as an object and combine
// with {} to itself (the writer's form is a fixed point), and the masked
// form for log lines must show no password, logon data or value of an
// unknown key. The walk of the texts takes what the JSON reader takes,
// and the JSON reader stops on the copy it words a fault on (its strings
// written over) where it stops on the text, in the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvantasql/base/json_reader_copy.h"
#include "corvantasql/session/conparams.h"
#include "marvek/json_combine.h"

using namespace corvantasql;

namespace {

// Where the JSON reader stops on a text and why, without the excerpt of
// the text it read; an empty message for a text it takes.
struct readerVerdict {
  size_t nByte = 0;
  std::string sMessage;
  bool operator==(const readerVerdict&) const = default;
};

class verdictReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  readerVerdict v;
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
    v.sMessage = ex.what();
    const std::string sExcerpt = "; last read: '" + sLastToken + "'";
    if (size_t n = v.sMessage.find(sExcerpt); n != std::string::npos) v.sMessage.erase(n, sExcerpt.size());
    return false;
  }
};

readerVerdict verdictOn(std::string_view s) {
  verdictReader r;
  (void)nlohmann::json::sax_parse(s.begin(), s.end(), &r);
  return r.v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sAll(reinterpret_cast<const char*>(pData), nSize);
  const size_t nSplit = sAll.find('\0');
  const std::string_view sFirst = sAll.substr(0, nSplit);
  const std::string_view sSecond = nSplit == std::string_view::npos ? "{}" : sAll.substr(nSplit + 1);

  if (!(verdictOn(jsonTextForReader(sFirst).view()) == verdictOn(sFirst))) __builtin_trap();

  auto [sCombined, err] = combineJSON(sFirst, sSecond);
  // The texts are walked in place, and worded by the JSON reader only when
  // they are not JSON: the two refuse the same texts, but for one with
  // bytes past a NUL, which the reader takes up to the NUL.
  const bool bReaderTakes = !nlohmann::json::parse(sFirst, nullptr, false).is_discarded() &&
                            !nlohmann::json::parse(sSecond, nullptr, false).is_discarded();
  const bool bPastNUL = err && err.text().find("a NUL byte before the end of the text") != std::string::npos;
  if (bPastNUL && !bReaderTakes) __builtin_trap();
  if (!bReaderTakes && !err) __builtin_trap();
  if (!err) {
    auto [sAgain, errAgain] = combineJSON(sCombined, "{}");
    if (errAgain || sAgain != sCombined) __builtin_trap();
  }
  auto [sDefaults, errDefaults] = addDefaultValuesToJSON(sFirst, {{"corvanta_values", "true"}});

  // The masked form shows the values of secrets, and of keys that name no
  // parameter (a misspelt secret), only as "***" or "". Whatever the
  // defaults could be laid over is shown as an object.
  const std::string sMasked = maskedConnectionText(sFirst);
  if (!errDefaults) {
    const auto j = nlohmann::json::parse(sMasked, nullptr, false);
    if (!j.is_object()) __builtin_trap();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (conParamValueIsShown(it.key())) continue;
      if (it.value() != "***" && it.value() != "") __builtin_trap();
    }
  }
  return 0;
}
