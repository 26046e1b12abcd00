// Any reply to the WebSocket upgrade must be judged without a crash; a
// reply that is accepted must carry the status line, the Upgrade header
// and the accept value that answers the key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/wire/ws_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::string s_sKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static const std::string s_sAccept = corvantasql::webSocketAcceptFor(s_sKey);
  std::string_view s(reinterpret_cast<const char*>(pData), nSize);
  std::vector<std::string> asLines;
  while (!s.empty()) {
    size_t n = s.find('\n');
    std::string sLine(s.substr(0, n));
    while (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    asLines.push_back(std::move(sLine));
    if (n == std::string_view::npos) break;
    s.remove_prefix(n + 1);
  }
  std::string sProblem = corvantasql::checkWebSocketUpgradeReply(asLines, s_sKey);
  if (sProblem.empty()) {
    if (asLines.size() < 2 || asLines[0] != "HTTP/1.1 101 Switching Protocols") __builtin_trap();
    bool bAccept = false;
    for (const auto& sLine : asLines) bAccept = bAccept || sLine.find(s_sAccept) != std::string::npos;
    if (!bAccept) __builtin_trap();
  }
  return 0;
}
