// The WebSocket upgrade request and the check of its reply, and the base64
// encoder under the key.
#include "corvantasql/wire/ws_upgrade.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

using corvantasql::checkWebSocketUpgradeReply;
using corvantasql::webSocketAcceptFor;

namespace {

// The inputs of 0 to 6 bytes cover each padding case twice or more: one byte left over gives "==",
// two give "=", none gives no padding.
TEST(Base64, VectorsOfTheStandard) {
  struct Case {
    const char* szIn;
    const char* szOut;
  } aCases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : aCases) EXPECT_EQ(plat::base64Encode(plat::asBytes(c.szIn)), c.szOut) << c.szIn;
  // Chosen to hit the last two characters of the alphabet: the first three bytes split into the
  // 6-bit values 62, 63, 62, 63, which is "+/+/". The zero byte needs an array, since a C string
  // would end there.
  const uint8_t ab[] = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(plat::base64Encode(ab), "+/+/AA==");
}

TEST(WebSocketUpgrade, RequestLines) {
  // Comparing the whole text fixes the order of the headers, the CRLF line ends and the blank line
  // that closes the request. The brackets of the IPv6 address and the port must reach Host
  // unchanged.
  EXPECT_EQ(corvantasql::makeWebSocketUpgradeRequest("[::1]:443", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /gateway HTTP/1.1\r\n"
            "Host: [::1]:443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST(WebSocketUpgrade, AcceptValueOfTheProtocolsOwnExample) {
  // The value is the base64 form of a SHA-1 hash over the key and a fixed GUID, so 20 bytes become
  // 28 characters with one "=".
  EXPECT_EQ(webSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The result is the text of the problem, or empty for a good reply. The status line and the
// Upgrade line must match exactly, in first and second place; the other headers are found by name,
// in any case. A reply with several faults names just one: the single status line also lacks all
// headers, yet only the line count is reported.
TEST(WebSocketUpgrade, ReplyCheck) {
  const std::string sKey = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string sAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    std::vector<std::string> asLines;
    const char* szProblem;  // empty: accepted
  } aCases[] = {
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", sAccept}, ""},
      // Header names in any case, values with blanks, Connection as a list.
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "connection:  keep-alive, upgrade ",
        "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo= ", "Server: x"},
       ""},
      {{"HTTP/1.1 101 Switching Protocols"}, "the reply has fewer than two lines"},
      {{}, "the reply has fewer than two lines"},
      {{"HTTP/1.1 101 switching protocols", "Upgrade: websocket", "Connection: Upgrade", sAccept},
       "the status line is not HTTP/1.1 101 Switching Protocols"},
      {{"HTTP/1.0 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", sAccept},
       "the status line is not HTTP/1.1 101 Switching Protocols"},
      {{"HTTP/1.1 101 Switching Protocols", "Connection: Upgrade", "Upgrade: websocket", sAccept},
       "the second line is not Upgrade: websocket"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: WebSocket", "Connection: Upgrade", sAccept},
       "the second line is not Upgrade: websocket"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", sAccept}, "no Connection header lists Upgrade"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: keep-alive", sAccept},
       "no Connection header lists Upgrade"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"},
       "the Sec-WebSocket-Accept header is missing"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ=="},
       "the Sec-WebSocket-Accept value dGhlIHNhbXBsZSBub25jZQ== does not answer the key sent (expected "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=)"},
  };
  for (const auto& c : aCases) {
    // The last line of the reply labels a failure. The case without lines needs its own label,
    // because back() on an empty vector is undefined.
    EXPECT_EQ(checkWebSocketUpgradeReply(c.asLines, sKey), c.szProblem)
        << (c.asLines.empty() ? std::string("(none)") : c.asLines.back());
  }
}

}  // namespace
