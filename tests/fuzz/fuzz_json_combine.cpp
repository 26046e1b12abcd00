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

// The reader stops on the copy where it stops on the text, in the same
// words (the token it last read differs: the copy's strings are written over).
bool sameVerdict(std::string_view sCopy, std::string_view sText) {
  const jsonReaderVerdict copy = jsonReaderVerdictOn(sCopy);
  const jsonReaderVerdict text = jsonReaderVerdictOn(sText);
  return copy.bTaken == text.bTaken && copy.nByte == text.nByte && copy.sMessage == text.sMessage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sAll(reinterpret_cast<const char*>(pData), nSize);
  const size_t nSplit = sAll.find('\0');
  const std::string_view sFirst = sAll.substr(0, nSplit);
  const std::string_view sSecond = nSplit == std::string_view::npos ? "{}" : sAll.substr(nSplit + 1);

  if (!sameVerdict(jsonTextForReader(sFirst).view(), sFirst)) __builtin_trap();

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
