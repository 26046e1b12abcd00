// The browser logon's callback listener: the request head reader, the
// reply, and the listener thread against real loopback connections (a
// silent preconnect, a page-icon request, a browser that never comes, a
// request that never ends, a stop before any request, idle and slow
// connections from other local processes, a listener thread that throws).
// Threads: the listener answers on a thread of its own.
#include "corvantasql/session/browser_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "platform/bytes.h"
#include "platform/fd.h"
#include "thread_fault.h"

namespace corvantasql {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPrefix = "/openid-callback?";

plat::UniqueFd connectTo(const std::string& sPort) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(std::stoi(sPort)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// A connection that the listener may only take later: started without
// blocking and waited for at most `limit`. Invalid when it did not come up.
plat::UniqueFd connectWithin(const std::string& sPort, std::chrono::milliseconds limit) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(std::stoi(sPort)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    int nErr = 0;
    socklen_t nLen = sizeof nErr;
    if (errno != EINPROGRESS || ::poll(&p, 1, int(limit.count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &nErr, &nLen) != 0 || nErr != 0) {
      fd.reset();
      return fd;
    }
  }
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether the listener closed the connection within `limit` (the client
// sending nothing more); false when it was still open then.
bool closedByListenerWithin(const plat::UniqueFd& fd, std::chrono::seconds limit) {
  timeval tv{time_t(limit.count()), 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ab[256];
  for (;;) {
    ssize_t n = ::recv(fd.get(), ab, sizeof ab, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

void sendAll(const plat::UniqueFd& fd, std::string_view s) {
  ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

std::string readAll(const plat::UniqueFd& fd) {
  std::string s;
  char ab[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), ab, sizeof ab, 0);
    if (n <= 0) return s;
    s.append(ab, size_t(n));
  }
}

std::string get(std::string_view sTarget) {
  return "GET " + std::string(sTarget) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n\r\n";
}

struct listenerFixture : ::testing::Test {
  corvantaConnection con;
  std::unique_ptr<httpServer> start(int64_t nTimeoutMs, int64_t nTabMs = 5000) {
    auto r = httpServer::newHttpServer(con, std::string(kPrefix), "s1/+", nTimeoutMs, nTabMs);
    EXPECT_FALSE(r.err) << r.err.text();
    return std::move(r.value);
  }
};

TEST(BrowserCallbackRequest, ReadsTheFirstLine) {
  struct row {
    std::string sHead;
    bool bComplete;
    bool bValid;
    std::map<std::string, std::string> params;
  };
  const row rows[] = {
      {get("/openid-callback?code=abc&state=xyz"), true, true, {{"code", "abc"}, {"state", "xyz"}}},
      // Stored as they came: no percent-decoding.
      {get("/openid-callback?code=a%2Fb"), true, true, {{"code", "a%2Fb"}}},
      // A later name wins; pieces without "=" or without a name or value are left out.
      {get("/openid-callback?code=1&flag&=v&e=&code=2"), true, true, {{"code", "2"}}},
      {get("/openid-callback?code=x=y"), true, true, {{"code", "x=y"}}},
      {"GET /openid-callback?code=1 HTTP/1.1\r\n", false, false, {}},
      {get("/openid-callback"), true, false, {}},
      {get("/favicon.ico"), true, false, {}},
      {"POST /openid-callback?code=1 HTTP/1.1\r\n\r\n", true, false, {}},
      {"get /openid-callback?code=1 HTTP/1.1\r\n\r\n", true, false, {}},
      {"GET /openid-callback?code=1\r\n\r\n", true, false, {}},
      {"GET /openid-callback?code=1 FTP/1\r\n\r\n", true, false, {}},
      {"\r\n\r\n", true, false, {}},
      {"GET  /openid-callback?code=1  HTTP/1.0 extra\r\n\r\n", true, true, {{"code", "1"}}},
  };
  for (const row& r : rows) {
    callbackRequest req = parseCallbackRequest(r.sHead, kPrefix);
    EXPECT_EQ(req.bComplete, r.bComplete) << r.sHead;
    EXPECT_EQ(req.bValid, r.bValid) << r.sHead;
    EXPECT_EQ(req.mapParams, r.params) << r.sHead;
  }
}

// A name given again and again after a long value of it: the bytes zeroed
// while the head is read stay within a small multiple of the head (the
// hook counts them), where zeroing the long value's room at every later
// piece would count it thousands of times.
TEST(BrowserCallbackRequest, ANameGivenAgainCostsWhatItHolds) {
  std::string sTarget = "/openid-callback?code=" + std::string(8 * 1024, 'c');
  for (int i = 0; i < 3000; ++i) sTarget += "&code=a&state=s";
  const std::string sHead = get(sTarget);
  static size_t s_nZeroed = 0;
  s_nZeroed = 0;
  plat::setSecretZeroHook([](size_t n) { s_nZeroed += n; });
  {
    callbackRequest req = parseCallbackRequest(sHead, kPrefix);
    EXPECT_EQ(req.mapParams, (std::map<std::string, std::string>{{"code", "a"}, {"state", "s"}}));
  }
  plat::setSecretZeroHook(nullptr);
  EXPECT_LE(s_nZeroed, 2 * sHead.size());
}

TEST(BrowserCallbackReply, HeadersPageAndTabTimeout) {
  const std::string sHeaders =
      "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(callbackReply(false, 5000), "HTTP/1.1 404 Not Found\r\n" + sHeaders);
  std::string s = callbackReply(true, 5000);
  ASSERT_TRUE(s.starts_with("HTTP/1.1 200 OK\r\n" + sHeaders + "<!DOCTYPE html>\r\n")) << s;
  EXPECT_NE(s.find("<title>Corvanta Browser Authentication</title>"), std::string::npos);
  EXPECT_NE(s.find("<body style=\"background-color:DimGray\" onload=\"setTimeout(window.close,5000);\">"),
            std::string::npos);
  EXPECT_NE(s.find("border-radius:10pt;padding:22pt;background-color:DarkOrange;color:white;text-align:center;"
                   "font-family:sans-serif;font-weight:bolder;font-size:24pt\">CORVANTA BROWSER AUTHENTICATION "
                   "COMPLETED</p>"),
            std::string::npos);
  EXPECT_NE(callbackReply(true, 0).find("setTimeout(window.close,0);"), std::string::npos);
  EXPECT_EQ(callbackReply(true, -1000).find("onload"), std::string::npos);
}

TEST_F(listenerFixture, ServesTheCallbackAndClosesThePort) {
  auto server = start(10000);
  std::string sPort = server->getLocalPort();
  plat::UniqueFd c = connectTo(sPort);
  ASSERT_TRUE(c);
  sendAll(c, get("/openid-callback?code=c1&state=s1%2F%2B"));
  auto r = server->waitForRequestParams();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, (std::map<std::string, std::string>{{"code", "c1"}, {"state", "s1%2F%2B"}}));
  EXPECT_TRUE(readAll(c).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(connectTo(sPort)) << "the listener's port is still open";
}

TEST_F(listenerFixture, SilentPreconnectAndPageIconDoNotStopTheCallback) {
  auto server = start(10000);
  plat::UniqueFd silent = connectTo(server->getLocalPort());
  ASSERT_TRUE(silent);
  plat::UniqueFd halfway = connectTo(server->getLocalPort());
  sendAll(halfway, "GET /openid-callback?code=never");
  plat::UniqueFd icon = connectTo(server->getLocalPort());
  sendAll(icon, get("/favicon.ico"));
  EXPECT_TRUE(readAll(icon).starts_with("HTTP/1.1 404 Not Found\r\n"));
  plat::UniqueFd closed = connectTo(server->getLocalPort());
  closed.reset();
  plat::UniqueFd real = connectTo(server->getLocalPort());
  sendAll(real, get("/openid-callback?code=c2&state=s1%2f%2b"));
  auto r = server->waitForRequestParams();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.at("code"), "c2");
  EXPECT_TRUE(readAll(real).starts_with("HTTP/1.1 200 OK\r\n"));
  // The connections left waiting are closed with the listener.
  EXPECT_EQ(readAll(silent), "");
}

// Any local process can reach the port: a callback whose state is wrong
// or missing gets an error page and does not end the wait; the one with
// this logon's state does.
TEST_F(listenerFixture, CallbackWithoutThisLogonsStateDoesNotEndTheWait) {
  auto server = start(60000);
  for (const char* pszTarget : {"/openid-callback?code=x1&state=s1", "/openid-callback?code=x2",
                                "/openid-callback?error=access_denied&state=forged",
                                "/openid-callback?code=x3&state=s1%2F%2B%2B", "/openid-callback?code=x4&state=s1%2"}) {
    plat::UniqueFd forged = connectTo(server->getLocalPort());
    ASSERT_TRUE(forged);
    sendAll(forged, get(pszTarget));
    // The answer arrives only after the listener has judged the request.
    std::string sReply = readAll(forged);
    EXPECT_TRUE(sReply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << pszTarget << ": " << sReply;
    EXPECT_NE(sReply.find("does not belong to the logon in progress"), std::string::npos) << sReply;
  }
  plat::UniqueFd real = connectTo(server->getLocalPort());
  ASSERT_TRUE(real) << "a forged callback closed the listener";
  sendAll(real, get("/openid-callback?code=c3&state=s1%2F%2B"));
  auto r = server->waitForRequestParams();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.at("code"), "c3");
  EXPECT_TRUE(readAll(real).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Any local process can open connections to the port and keep them
// silent: however many wait (up to the bound and past it), the listener
// goes on accepting, and the browser's callback behind them is served.
TEST_F(listenerFixture, IdleConnectionsDoNotKeepTheCallbackOut) {
  static_assert(httpServer::kMaxPendingConnections == 64);
  for (size_t nIdle : {size_t(16), httpServer::kMaxPendingConnections}) {
    SCOPED_TRACE(nIdle);
    auto server = start(60000);
    const std::string sPort = server->getLocalPort();
    std::vector<plat::UniqueFd> aIdle;
    for (size_t i = 0; i < nIdle; ++i) {
      aIdle.push_back(connectWithin(sPort, 60000ms));
      ASSERT_TRUE(aIdle.back()) << "idle connection " << i << " was never taken";
    }
    plat::UniqueFd real = connectWithin(sPort, 60000ms);
    ASSERT_TRUE(real) << "the callback's connection was never taken";
    sendAll(real, get("/openid-callback?code=c4&state=s1%2F%2B"));
    auto r = server->waitForRequestParams();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.at("code"), "c4");
    EXPECT_TRUE(readAll(real).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// A connection that sends nothing, or only part of a request, is closed
// once its read deadline has passed, long before the browser time-out;
// the logon goes on waiting and takes its callback.
TEST_F(listenerFixture, SilentAndSlowConnectionsAreClosedAfterTheReadDeadline) {
  static_assert(httpServer::kRequestReadDeadline < std::chrono::seconds(60));
  auto server = start(600000);
  const std::string sPort = server->getLocalPort();
  plat::UniqueFd silent = connectWithin(sPort, 60000ms);
  plat::UniqueFd slow = connectWithin(sPort, 60000ms);
  ASSERT_TRUE(silent && slow);
  sendAll(slow, "GET /openid-callback?code=slow");
  EXPECT_TRUE(closedByListenerWithin(silent, 60s));
  EXPECT_TRUE(closedByListenerWithin(slow, 60s));
  plat::UniqueFd real = connectWithin(sPort, 60000ms);
  ASSERT_TRUE(real) << "the listener stopped after closing the late connections";
  sendAll(real, get("/openid-callback?code=c5&state=s1%2F%2B"));
  auto r = server->waitForRequestParams();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.at("code"), "c5");
}

// At the bound on connections the oldest makes room for the next: with
// read deadlines too long to close anything here, the first idle
// connection is closed as soon as one more than the bound has come, and
// the callback after them is still served.
TEST_F(listenerFixture, AtTheBoundTheOldestConnectionMakesRoom) {
  httpServer::s_readDeadlineForTests = std::chrono::minutes(30);
  auto server = start(600000);
  httpServer::s_readDeadlineForTests = {};
  const std::string sPort = server->getLocalPort();
  std::vector<plat::UniqueFd> aIdle;
  for (size_t i = 0; i <= httpServer::kMaxPendingConnections; ++i) {
    aIdle.push_back(connectWithin(sPort, 60000ms));
    ASSERT_TRUE(aIdle.back()) << "idle connection " << i << " was never taken";
  }
  EXPECT_TRUE(closedByListenerWithin(aIdle[0], 60s));
  plat::UniqueFd real = connectWithin(sPort, 60000ms);
  ASSERT_TRUE(real);
  sendAll(real, get("/openid-callback?code=c6&state=s1%2F%2B"));
  auto r = server->waitForRequestParams();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.at("code"), "c6");
}

TEST_F(listenerFixture, NoBrowserGivesUpAtTheTimeOut) {
  auto server = start(300);
  std::string sPort = server->getLocalPort();
  auto t0 = std::chrono::steady_clock::now();
  auto r = server->waitForRequestParams();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(con.getErrorCode(r.err), 559) << r.err.text();
  EXPECT_NE(r.err.text().find("Failed to accept HTTP request from browser"), std::string::npos);
  EXPECT_GE(took, 250ms);
  // It gives up rather than waiting on; how soon depends on the machine's load.
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(connectTo(sPort));
}

TEST_F(listenerFixture, SilentConnectionOnlyGivesUpAtTheTimeOut) {
  auto server = start(300);
  plat::UniqueFd silent = connectTo(server->getLocalPort());
  auto r = server->waitForRequestParams();
  EXPECT_EQ(con.getErrorCode(r.err), 559) << r.err.text();
}

TEST_F(listenerFixture, UnfinishedRequestGivesUpAtTheTimeOut) {
  auto server = start(300);
  plat::UniqueFd c = connectTo(server->getLocalPort());
  sendAll(c, "GET /openid-callback?code=1 HTTP/1.1\r\nHost: x\r\n");
  auto r = server->waitForRequestParams();
  EXPECT_EQ(con.getErrorCode(r.err), 560) << r.err.text();
  EXPECT_NE(r.err.text().find("Failed to read HTTP headers from browser"), std::string::npos);
}

TEST_F(listenerFixture, OversizedHeadIsDropped) {
  auto server = start(500);
  plat::UniqueFd c = connectTo(server->getLocalPort());
  std::string sHead = "GET /openid-callback?code=1 HTTP/1.1\r\nX: " + std::string(httpServer::kMaxRequestHead, 'a');
  (void)::send(c.get(), sHead.data(), sHead.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readAll(c), "");
  auto r = server->waitForRequestParams();
  EXPECT_EQ(con.getErrorCode(r.err), 559) << r.err.text();
}

// A listener thread that throws (memory ran out, or any other fault), on
// entry or while it reads a request, ends the logon with an error in the
// driver's form: the waiter is woken (long before the browser time-out),
// the host's process goes on, and the port and the connections it held are
// closed.
TEST_F(listenerFixture, AListenerThatThrowsEndsTheLogonWithAnError) {
  for (const threadfault::faultCase& c : threadfault::kFaultCases) {
    SCOPED_TRACE(c.szName);
    threadfault::threadFault fault("browser listener", c.point, c.what);
    auto server = start(600000);
    const std::string sPort = server->getLocalPort();
    plat::UniqueFd browser;
    if (c.point == plat::threadPoint::midway) {
      // The thread throws once this request's first bytes are read.
      browser = connectWithin(sPort, 60000ms);
      ASSERT_TRUE(browser);
      sendAll(browser, "GET /openid-callback?code=c7");
    }
    auto waited = std::async(std::launch::async, [&] { return server->waitForRequestParams(); });
    ASSERT_EQ(waited.wait_for(1min), std::future_status::ready) << "the waiter was never woken";
    auto r = waited.get();
    EXPECT_EQ(fault.thrown(), 1);
    EXPECT_EQ(con.getErrorCode(r.err), 559) << r.err.text();
    EXPECT_NE(r.err.text().find("[Corvanta SQL Driver] [Error 559] Failed to accept HTTP request from browser\n"),
              std::string::npos)
        << r.err.text();
    EXPECT_NE(r.err.text().find("Caused by " + threadfault::expectedCause("browser listener", c.what)),
              std::string::npos)
        << r.err.text();
    EXPECT_TRUE(r.value.empty());
    if (browser) {
      EXPECT_TRUE(closedByListenerWithin(browser, 60s));
    }
    EXPECT_FALSE(connectTo(sPort)) << "the listener's port is still open";
  }
}

TEST_F(listenerFixture, DestroyingStopsTheListenerAtOnce) {
  auto server = start(60000);
  std::string sPort = server->getLocalPort();
  auto t0 = std::chrono::steady_clock::now();
  server.reset();
  // Well inside the minute it would otherwise wait, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(connectTo(sPort));
}

}  // namespace
}  // namespace corvantasql
