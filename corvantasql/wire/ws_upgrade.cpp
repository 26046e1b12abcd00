/*
 * Builds the HTTP request that asks a gateway to switch to WebSocket, and judges the reply. The
 * caller must pass the same key to makeWebSocketUpgradeRequest and checkWebSocketUpgradeReply, as
 * nothing is remembered between them. The check derives the expected answer through
 * webSocketAcceptFor, and returns an empty string for success or else the reason for refusal.
 */
#include "corvantasql/wire/ws_upgrade.h"

#include <openssl/evp.h>

#include <optional>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/bytes.h"

namespace corvantasql {

namespace {

// Fixed by the WebSocket standard and the same for every connection, so it must not be altered.
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first header of that name (compared without regard to
// letter case, as HTTP has it), blanks around it removed.
std::optional<std::string_view> headerValue(const std::vector<std::string>& asLines, std::string_view sName) {
  for (size_t i = 1; i < asLines.size(); ++i) {
    std::string_view sLine = asLines[i];
    size_t nColon = sLine.find(':');
    if (nColon == std::string_view::npos) continue;
    if (plat::equalFoldASCII(trimBlanks(sLine.substr(0, nColon)), sName)) return trimBlanks(sLine.substr(nColon + 1));
  }
  return std::nullopt;
}

// Whether a comma-separated header value lists the token.
bool listsToken(std::string_view sValue, std::string_view sToken) {
  while (true) {
    size_t nComma = sValue.find(',');
    // Without a comma, nComma is npos and substr takes all that is left, so the last token is
    // tested before the loop ends.
    if (plat::equalFoldASCII(trimBlanks(sValue.substr(0, nComma)), sToken)) return true;
    if (nComma == std::string_view::npos) return false;
    sValue.remove_prefix(nComma + 1);
  }
}

}  // namespace

std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort, std::string_view sKey) {
  std::string s;
  s += "GET /gateway HTTP/1.1\r\n";
  s += "Host: ";
  s += sAddressAndPort;
  s += "\r\n";
  s += "Upgrade: websocket\r\n";
  s += "Connection: Upgrade\r\n";
  s += "Sec-WebSocket-Key: ";
  s += sKey;
  s += "\r\n";
  s += "Sec-WebSocket-Version: 13\r\n";
  s += "\r\n";
  return s;
}

std::string webSocketAcceptFor(std::string_view sKey) {
  std::string sInput(sKey);
  // The key is hashed as the text that was sent, not decoded from base64 first.
  sInput += kWebSocketGUID;
  uint8_t abDigest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  // An empty result marks a failed digest.
  if (EVP_Digest(sInput.data(), sInput.size(), abDigest, &nDigest, EVP_sha1(), nullptr) != 1) return std::string();
  return plat::base64Encode(plat::ByteView(abDigest, nDigest));
}

std::string checkWebSocketUpgradeReply(const std::vector<std::string>& asLines, std::string_view sKey) {
  if (asLines.size() < 2) return "the reply has fewer than two lines";
  if (asLines[0] != "HTTP/1.1 101 Switching Protocols") return "the status line is not HTTP/1.1 101 Switching Protocols";
  if (asLines[1] != "Upgrade: websocket") return "the second line is not Upgrade: websocket";
  auto sConnection = headerValue(asLines, "Connection");
  if (!sConnection || !listsToken(*sConnection, "Upgrade")) return "no Connection header lists Upgrade";
  auto sAccept = headerValue(asLines, "Sec-WebSocket-Accept");
  if (!sAccept) return "the Sec-WebSocket-Accept header is missing";
  std::string sExpected = webSocketAcceptFor(sKey);
  // Base64 distinguishes letter case, so the comparison is exact. The empty test keeps a failed
  // digest from matching an empty header.
  if (sExpected.empty() || *sAccept != sExpected) {
    return "the Sec-WebSocket-Accept value " + std::string(*sAccept) + " does not answer the key sent (expected " +
           sExpected + ")";
  }
  return std::string();
}

}  // namespace corvantasql
