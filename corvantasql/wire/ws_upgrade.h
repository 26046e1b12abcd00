// The WebSocket upgrade that a TLS socket to the gateway's HTTPS port goes
// through before any message: the request on "/gateway" and the check of
// the gateway's reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantasql {

// The request, lines ending in CR LF, ending with an empty line:
// GET /gateway, Host (the target's address and port), Upgrade, Connection,
// Sec-WebSocket-Key and Sec-WebSocket-Version 13.
std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort, std::string_view sKey);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")): the
// Sec-WebSocket-Accept value that proves the server read this key.
std::string webSocketAcceptFor(std::string_view sKey);

// Why the reply's header lines (without their line ends) do not accept the
// upgrade asked for with `sKey`; empty when they do. The status line and
// the Upgrade header must be the first two lines exactly as the gateway
// writes them; a Connection header must list "Upgrade", and the
// Sec-WebSocket-Accept header must answer the key.
std::string checkWebSocketUpgradeReply(const std::vector<std::string>& asLines, std::string_view sKey);

}  // namespace corvantasql
