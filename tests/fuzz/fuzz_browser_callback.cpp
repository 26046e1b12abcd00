// The browser logon's inputs from outside: the request head a local
// program sends to the callback listener, the redirect's escaped values,
// the provider addresses the gateway and the provider name, and the token
// answer. Each reader must end without fault and keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvantasql/session/browser_auth.h"
#include "corvantasql/session/browser_listener.h"
#include "corvantasql/session/token_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view s(reinterpret_cast<const char*>(pData), nSize);
  constexpr std::string_view kPrefix = "/openid-callback?";

  corvantasql::callbackRequest req = corvantasql::parseCallbackRequest(s, kPrefix);
  if (req.bValid && !req.bComplete) std::abort();
  if (!req.bValid && !req.mapParams.empty()) std::abort();
  for (const auto& [sName, sValue] : req.mapParams) {
    if (sName.empty() || sValue.empty() || sName.find('&') != std::string::npos ||
        sValue.find('&') != std::string::npos || sName.find('=') != std::string::npos) {
      std::abort();
    }
    // Decoding a value and escaping it again gives a text that decodes
    // to the same value: the code goes out escaped exactly once.
    plat::SecretText sDecoded;
    if (corvantasql::queryUnescape(sValue, sDecoded)) {
      plat::SecretText sAgain;
      if (!corvantasql::queryUnescape(corvantasql::queryEscape(sDecoded.view()), sAgain) ||
          sAgain.view() != sDecoded.view()) {
        std::abort();
      }
    }
  }

  corvantasql::discoveryAddress a = corvantasql::discoveryURL(s);
  if (!a.sURL.empty() && !a.sURL.ends_with("/.well-known/openid-configuration") &&
      !a.sURL.ends_with("/.WELL-KNOWN/OPENID-CONFIGURATION") && a.bAppended) {
    std::abort();
  }
  if (!corvantasql::checkProviderURL(s)) {
    // An accepted address stays one argument of the browser's command line.
    for (char c : s) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '"') std::abort();
    }
  }
  std::string sCommand = corvantasql::replacePlaceholder(s, "U");
  (void)sCommand;

  // The token answer read in place says what the JSON document says.
  plat::SecretText sToken;
  const corvantasql::tokenAnswer r = corvantasql::readTokenAnswer(s, "access_token", sToken);
  if (r != corvantasql::tokenAnswer::found && !sToken.empty()) std::abort();
  if (r != corvantasql::tokenAnswer::malformed) {
    nlohmann::json doc = nlohmann::json::parse(s, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) std::abort();
    auto it = doc.find("access_token");
    const bool bThere = it != doc.end() && !it->is_null();
    if (bThere != (r == corvantasql::tokenAnswer::found)) std::abort();
    if (bThere && it->is_string() && it->get_ref<const std::string&>() != sToken.view()) std::abort();
  }
  return 0;
}
