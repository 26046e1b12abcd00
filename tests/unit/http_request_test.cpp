// The driver's HTTP client against a one-shot HTTP server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/transport.h"
#include "loopback_peer.h"

using corvantasql::corvantaConnection;

namespace {

// Answers one request with `sReply` and keeps the request's header block.
struct OneShotServer {
  loopback::Listener listener;
  std::string sRequest;
  std::thread thread;
  explicit OneShotServer(std::string sReply) {
    thread = std::thread([this, sReply = std::move(sReply)] {
      loopback::UniqueFd fd(::accept(listener.fd.get(), nullptr, nullptr));
      std::string s;
      char ac[4096];
      while (s.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd.get(), ac, sizeof ac, 0);
        if (n <= 0) break;
        s.append(ac, size_t(n));
      }
      sRequest = s;
      loopback::sendBytes(fd.get(), plat::asBytes(sReply));
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://" + listener.address() + "/token"; }
};

}  // namespace

TEST(HttpRequest, StatusBodyAndHeaders) {
  OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  corvantaConnection con;
  auto r = con.doHttpRequest("GET", server.url(), {{"x-custom-HEADER", "v1"}, {"X-Custom-Header", "v2"}}, "");
  server.thread.join();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.nStatusCode, 404);
  EXPECT_EQ(r.sStatus, "404 Not Found");
  EXPECT_EQ(plat::asText(r.abBody), "nope!");
  EXPECT_NE(server.sRequest.find("GET /token HTTP/1.1\r\n"), std::string::npos) << server.sRequest;
  EXPECT_NE(server.sRequest.find("Accept: */*\r\n"), std::string::npos) << server.sRequest;
  EXPECT_NE(server.sRequest.find("X-Custom-Header: v1\r\nX-Custom-Header: v2\r\n"), std::string::npos)
      << server.sRequest;
}

TEST(HttpRequest, StatusOutsideTheAcceptedListIsError558) {
  OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  corvantaConnection con;
  std::vector<int> anAccepted = {200};
  auto r = con.doHttpRequest("POST", server.url(), {}, "a=b", &anAccepted);
  server.thread.join();
  EXPECT_NE(r.err.text().find("[Error 558] Received error response code 404 from URL " + server.url()),
            std::string::npos)
      << r.err.text();
  EXPECT_EQ(r.nStatusCode, 404);
  EXPECT_EQ(plat::asText(r.abBody), "nope!");
  EXPECT_NE(server.sRequest.find("POST /token HTTP/1.1\r\n"), std::string::npos) << server.sRequest;
}

TEST(HttpRequest, FailuresAndBadInput) {
  corvantaConnection con;
  uint16_t uPort = 0;
  {
    loopback::Listener l;
    uPort = l.uPort;
  }
  auto r = con.doHttpRequest("GET", "http://127.0.0.1:" + std::to_string(uPort) + "/", {}, "");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.nStatusCode, 0);
  r = con.doHttpRequest("GET", "http://127.0.0.1:1/", {{"Bad\r\nHeader", "x"}}, "");
  EXPECT_NE(r.err.text().find("invalid header"), std::string::npos) << r.err.text();
  r = con.doHttpRequest("GET", "http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}, "");
  EXPECT_NE(r.err.text().find("invalid header"), std::string::npos) << r.err.text();
  r = con.doHttpRequest("GET", "file:///etc/passwd", {}, "");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.abBody.empty());
}
