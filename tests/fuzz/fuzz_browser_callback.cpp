// The browser logon's inputs from outside: the request head a local
// program sends to the callback listener, the redirect's escaped values,
// and the provider addresses the gateway and the provider name. Each
// reader must end without fault and keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvantasql/session/browser_auth.h"
#include "corvantasql/session/browser_listener.h"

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
    std::string sDecoded;
    if (corvantasql::queryUnescape(sValue, sDecoded)) {
      std::string sAgain;
      if (!corvantasql::queryUnescape(corvantasql::queryEscape(sDecoded), sAgain) || sAgain != sDecoded) std::abort();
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
  return 0;
}
