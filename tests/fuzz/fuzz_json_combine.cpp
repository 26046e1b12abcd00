// Any two texts a host hands to the JSON combining, and any connection text
// given to create-connection, must give a JSON text or an error, never a
// crash or a hang. What comes out must read back as an object and combine
// with {} to itself (the writer's form is a fixed point), and the masked
// form for log lines must show no password, logon data or value of an
// unknown key. The walk of the texts takes what a JSON reader takes, and
// words the fault of a text it refuses with a line and a column inside the
// text, in words of its own: no byte of the text but JSON's punctuation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvantasql/session/conparams.h"
#include "marvek/json_combine.h"

using namespace corvantasql;

namespace {

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A parse error names a place inside the text (the end counting as one
// byte more), and holds no byte of the text outside the walk's words:
// printable ASCII, and no run of letters or digits longer than a word.
bool faultFits(const std::string& sError, std::string_view sText) {
  static constexpr std::string_view kAt = "json: parse error at line ";
  if (sError.rfind(kAt, 0) != 0) return true;  // not a fault of the walk
  size_t nLine = 0, nColumn = 0;
  if (std::sscanf(sError.c_str() + kAt.size(), "%zu, column %zu:", &nLine, &nColumn) != 2) return false;
  size_t nLines = 1, nLongest = 0, nRun = 0;
  for (char c : sText) {
    if (c == '\n') {
      ++nLines;
      nRun = 0;
    } else {
      nLongest = std::max(nLongest, ++nRun);
    }
  }
  if (nLine < 1 || nLine > nLines || nColumn < 1 || nColumn > nLongest + 1) return false;
  size_t nWord = 0;
  for (char c : sError) {
    if (c < 0x20 || c > 0x7E) return false;
    const bool bAlnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    nWord = bAlnum ? nWord + 1 : 0;
    if (nWord > 12) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sAll(reinterpret_cast<const char*>(pData), nSize);
  const size_t nSplit = sAll.find('\0');
  const std::string_view sFirst = sAll.substr(0, nSplit);
  const std::string_view sSecond = nSplit == std::string_view::npos ? "{}" : sAll.substr(nSplit + 1);

  auto [sCombined, err] = combineJSON(sFirst, sSecond);
  // The walk refuses the texts a JSON reader refuses, and takes the texts
  // it takes, but for one with bytes past a NUL, which the reader takes up
  // to the NUL.
  const bool bReaderTakes = !nlohmann::json::parse(sFirst, nullptr, false).is_discarded() &&
                            !nlohmann::json::parse(sSecond, nullptr, false).is_discarded();
  const bool bParseError = err && err.text().rfind("json: parse error at ", 0) == 0;
  if (bParseError && bReaderTakes && !hasNUL(sFirst) && !hasNUL(sSecond)) __builtin_trap();
  if (!bReaderTakes && !err) __builtin_trap();
  if (bParseError && !faultFits(err.text(), sFirst) && !faultFits(err.text(), sSecond)) __builtin_trap();
  plat::Result<ConParams> params = ParseConParams(sFirst);
  if (params.err) {
    const std::string sText = params.err.text();
    static constexpr std::string_view kCausedBy = "\nCaused by ";
    const size_t nCause = sText.find(kCausedBy);
    if (nCause != std::string::npos) {
      const size_t nStart = nCause + kCausedBy.size();
      const std::string sCause = sText.substr(nStart, sText.find('\n', nStart) - nStart);
      if (!faultFits(sCause, sFirst)) __builtin_trap();
    }
  }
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
