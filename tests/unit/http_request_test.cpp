// The driver's HTTP client against a one-shot HTTP server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/transport.h"
#include "loopback_peer.h"

using corvantasql::corvantaConnection;

namespace {

// A server on a loopback address of its own that answers every request
// with 200 and counts them: where a request must never arrive. Destroying
// it shuts the listener down, which wakes its thread.
struct TrapServer {
  loopback::UniqueFd fd;
  uint16_t uPort = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> nRequests{0};
  std::thread thread;
  explicit TrapServer(const char* pszAddress) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, pszAddress, &sin.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    // The port was left at 0 for bind, so the kernel picked a free one; getsockname reads it back
    // for the URLs the test builds.
    socklen_t n = sizeof sin;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &n);
    uPort = ntohs(sin.sin_port);
    // Started last, since the thread uses fd through this and needs it already bound and
    // listening.
    thread = std::thread([this] {
      for (;;) {
        loopback::UniqueFd c(::accept(fd.get(), nullptr, nullptr));
        // After the destructor's shutdown, accept fails and yields an empty descriptor, which ends
        // the loop.
        if (!c) return;
        // Counted before the reply goes out, so a client that has the response in hand also finds
        // the count raised.
        ++nRequests;
        char ac[4096];
        (void)::recv(c.get(), ac, sizeof ac, 0);
        loopback::sendBytes(c.get(), plat::asBytes(std::string_view(
                                         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstolen")));
      }
    });
  }
  ~TrapServer() {
    ::shutdown(fd.get(), SHUT_RDWR);
    // The join must follow the shutdown, or it would wait on a thread still blocked in accept. The
    // descriptor itself is closed later, when the members are destroyed, so the thread never uses
    // a closed one.
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// With a redirect check, a redirect is followed only to a target the check
// accepts and never for a request with a body: the code and verifier of a
// token request must not reach another address.
TEST(HttpRequest, RedirectsOnlyWhereTheCheckAllows) {
  TrapServer trap("127.0.0.2");
  TrapServer allowed("127.0.0.1");
  const std::string sTrap = "http://127.0.0.2:" + std::to_string(trap.uPort) + "/steal";
  const std::string sAllowed = "http://127.0.0.1:" + std::to_string(allowed.uPort) + "/next";
  const std::function<plat::Error(std::string_view)> check = [](std::string_view sTarget) {
    return std::string_view(sTarget).starts_with("http://127.0.0.1:") ? plat::Error()
                                                                      : plat::Error::New("not this host");
  };
  struct Case {
    const char* pszMethod;
    int nStatus;
    std::string sTarget;
    bool bFollowed;
    const char* pszWhy;  // in the error when refused
  };
  // The 308 and 302 POST cases point at an address the check accepts, so their refusal can come
  // only from the body rule. The 307 case breaks both rules and expects the body reason, which
  // must therefore be the one reported.
  const Case aCases[] = {
      {"POST", 307, sTrap, false, "a request with a body is not sent anywhere else"},
      {"POST", 308, sAllowed, false, "a request with a body is not sent anywhere else"},
      {"POST", 302, sAllowed, false, "a request with a body is not sent anywhere else"},
      {"GET", 302, sTrap, false, "not this host"},
      {"GET", 301, sAllowed, true, ""},
  };
  corvantaConnection con;
  std::vector<int> anAccepted = {200};
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pszMethod) + " " + std::to_string(c.nStatus) + " " + c.sTarget);
    // The allowed server lives through all cases and its count accumulates, so each case compares
    // against the count at its own start.
    const int nBefore = allowed.nRequests;
    loopback::OneShotServer server("HTTP/1.1 " + std::to_string(c.nStatus) + " Moved\r\nLocation: " + c.sTarget +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The body decides which rule applies: POST carries a form, GET an empty string that counts as
    // no body.
    const std::string sBody = std::string_view(c.pszMethod) == "POST" ? "code=secret&code_verifier=v" : "";
    auto r = con.doHttpRequest(c.pszMethod, server.url(), {}, sBody, &anAccepted,
                               std::chrono::milliseconds(60000), &check);
    server.thread.join();
    if (c.bFollowed) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(plat::asText(r.abBody), "stolen");
      EXPECT_EQ(allowed.nRequests, nBefore + 1);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find("redirect to \"" + c.sTarget + "\" refused: " + c.pszWhy), std::string::npos)
          << r.err.text();
      EXPECT_EQ(allowed.nRequests, nBefore);
    }
  }
  // Two cases redirect here, one POST and one GET; checking after the loop covers both.
  EXPECT_EQ(trap.nRequests, 0);
}

// No list of accepted statuses is passed, so a 404 is an ordinary result and not an error. Header
// names that differ only in case go out in one canonical spelling, as separate lines in the order
// given.
TEST(HttpRequest, StatusBodyAndHeaders) {
  loopback::OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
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
  loopback::OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  corvantaConnection con;
  std::vector<int> anAccepted = {200};
  auto r = con.doHttpRequest("POST", server.url(), {}, "a=b", &anAccepted);
  // Joined before sRequest is read below, so the server thread is no longer running by then.
  server.thread.join();
  EXPECT_NE(r.err.text().find("[Error 558] Received error response code 404 from URL " + server.url()),
            std::string::npos)
      << r.err.text();
  // The error does not discard the response: status and body stay readable beside it.
  EXPECT_EQ(r.nStatusCode, 404);
  EXPECT_EQ(plat::asText(r.abBody), "nope!");
  EXPECT_NE(server.sRequest.find("POST /token HTTP/1.1\r\n"), std::string::npos) << server.sRequest;
}

TEST(HttpRequest, FailuresAndBadInput) {
  corvantaConnection con;
  uint16_t uPort = 0;
  {
    // The listener lives just for this block; its port number is kept to request an address where
    // nobody should be listening any more.
    loopback::Listener l;
    uPort = l.uPort;
  }
  auto r = con.doHttpRequest("GET", "http://127.0.0.1:" + std::to_string(uPort) + "/", {}, "");
  EXPECT_TRUE(r.err);
  // With no response received, the status code stays 0.
  EXPECT_EQ(r.nStatusCode, 0);
  // The expected text is about the header, not a failed connection, so the check must reject a
  // line break in a name, and below in a value, before connection trouble is reported.
  r = con.doHttpRequest("GET", "http://127.0.0.1:1/", {{"Bad\r\nHeader", "x"}}, "");
  EXPECT_NE(r.err.text().find("invalid header"), std::string::npos) << r.err.text();
  r = con.doHttpRequest("GET", "http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}, "");
  EXPECT_NE(r.err.text().find("invalid header"), std::string::npos) << r.err.text();
  // A file URL must fail and leave the body empty, so no local file content is returned.
  r = con.doHttpRequest("GET", "file:///etc/passwd", {}, "");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.abBody.empty());
}
