// The browser logon's callback listener. A browser may open more than one
// connection (a speculative preconnect that never sends anything, a request
// for a page icon), so the listener waits on every connection at once and
// serves whichever brings the callback first: a silent connection never
// holds up the real one, and every wait ends at the browser time-out.
#include "corvantasql/session/browser_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/session/browser_auth.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/vocab.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

plat::Error listenerErrnoError(std::string_view sWhat, int nErrno) {
  return plat::Error::New(plat::Sprintf("%v: %v", sWhat, std::system_category().message(nErrno)));
}

std::vector<std::string_view> splitAt(std::string_view s, char c) {
  std::vector<std::string_view> parts;
  size_t nStart = 0;
  for (;;) {
    size_t n = s.find(c, nStart);
    parts.push_back(s.substr(nStart, n == std::string_view::npos ? std::string_view::npos : n - nStart));
    if (n == std::string_view::npos) return parts;
    nStart = n + 1;
  }
}

// The values of the redirect's query stay out of log lines: the code and
// the state are secrets of this logon.
std::string maskedParams(const std::map<std::string, std::string>& map) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [sName, sValue] : map) {
    if (!bFirst) s += " ";
    bFirst = false;
    s += sName + ":" + (sName == "code" || sName == "state" ? std::string(sValue.empty() ? "" : "***") : sValue);
  }
  return s + "]";
}

void zeroParams(std::map<std::string, std::string>& map) {
  for (auto& [sName, sValue] : map) plat::secureZero(sValue);
  map.clear();
}

// Whether the callback's "state" parameter, percent-decoded, is the
// expected one (compared in constant time: it is a secret of the logon).
bool carriesState(const std::map<std::string, std::string>& map, std::string_view sExpected) {
  auto it = map.find("state");
  if (it == map.end() || sExpected.empty()) return false;
  std::string sState;
  bool bSame = queryUnescape(it->second, sState) && sState.size() == sExpected.size() &&
               CRYPTO_memcmp(sState.data(), sExpected.data(), sState.size()) == 0;
  plat::secureZero(sState);
  return bSame;
}

struct pendingConnection {
  plat::UniqueFd fd;
  std::string sHead;
};

}  // namespace

callbackRequest parseCallbackRequest(std::string_view sHead, std::string_view sExpectedPrefix) {
  callbackRequest req;
  size_t nEnd = sHead.find("\r\n\r\n");
  if (nEnd == std::string_view::npos) return req;
  req.bComplete = true;
  std::string_view sFirst = sHead.substr(0, sHead.find("\r\n"));
  std::vector<std::string_view> asParts;
  for (std::string_view s : splitAt(sFirst, ' ')) {
    if (!s.empty()) asParts.push_back(s);
  }
  if (asParts.size() < 3 || asParts[0] != "GET" || !asParts[1].starts_with(sExpectedPrefix) ||
      !asParts[2].starts_with("HTTP/")) {
    return req;
  }
  req.bValid = true;
  for (std::string_view sPiece : splitAt(asParts[1].substr(sExpectedPrefix.size()), '&')) {
    size_t nEq = sPiece.find('=');
    if (nEq == std::string_view::npos || nEq == 0 || nEq + 1 == sPiece.size()) continue;
    std::string& sSlot = req.mapParams[std::string(sPiece.substr(0, nEq))];
    plat::secureZero(sSlot);
    sSlot.assign(sPiece.substr(nEq + 1));
  }
  return req;
}

namespace {

// The status line and headers every answer to the browser carries: it is
// shown once and never cached.
std::string replyHead(std::string_view sStatus) {
  std::string s = "HTTP/1.1 ";
  s += sStatus;
  s += "\r\n";
  s += "Content-Type: text/html; charset=utf-8\r\n";
  s += "Cache-Control: no-cache\r\n";
  s += "Pragma: no-cache\r\n";
  s += "Connection: close\r\n";
  s += "\r\n";
  return s;
}

void appendPageHead(std::string& s) {
  s += "<!DOCTYPE html>\r\n";
  s += "<html>\r\n";
  s += "<head>\r\n";
  s += "<meta charset=\"utf-8\">\r\n";
  s += "<title>Corvanta Browser Authentication</title>\r\n";
  s += "</head>\r\n";
}

}  // namespace

std::string callbackReply(bool bValid, int64_t nTabTimeoutInMs) {
  std::string s = replyHead(bValid ? "200 OK" : "404 Not Found");
  if (!bValid) return s;
  appendPageHead(s);
  s += "<body style=\"background-color:DimGray\"";
  if (nTabTimeoutInMs >= 0) s += plat::Sprintf(" onload=\"setTimeout(window.close,%v);\"", nTabTimeoutInMs);
  s += ">\r\n";
  s += "<p style=\"border-radius:10pt;padding:22pt;background-color:DarkOrange;color:white;text-align:center;"
       "font-family:sans-serif;font-weight:bolder;font-size:24pt\">CORVANTA BROWSER AUTHENTICATION COMPLETED</p>\r\n";
  s += "</body>\r\n";
  s += "</html>\r\n";
  return s;
}

std::string callbackStateRefusedReply() {
  std::string s = replyHead("400 Bad Request");
  appendPageHead(s);
  s += "<body>\r\n";
  s += "<p>This answer does not belong to the logon in progress. The logon goes on waiting for its own "
       "answer.</p>\r\n";
  s += "</body>\r\n";
  s += "</html>\r\n";
  return s;
}

plat::Result<std::unique_ptr<httpServer>> httpServer::newHttpServer(const corvantaConnection& con,
                                                                    std::string sExpectedPrefix,
                                                                    std::string_view sExpectedState,
                                                                    int64_t nBrowserTimeoutInMs,
                                                                    int64_t nBrowserTabTimeoutInMs) {
  if (con.hasTraceLog()) traceLog(plat::Sprintf("> enter newHttpServer %v", con.String()));
  std::unique_ptr<httpServer> server(new httpServer(con, std::move(sExpectedPrefix), sExpectedState,
                                                    nBrowserTimeoutInMs, nBrowserTabTimeoutInMs));
  auto fail = [&](const plat::Error& cause) -> plat::Result<std::unique_ptr<httpServer>> {
    Error err = con.makeDriverErrorCode(cause, kErrorBrowserListener, "Failed to create HTTP listener for Browser Authentication");
    if (con.hasTraceLog()) traceLog(plat::Sprintf("< leave newHttpServer %v", con.String()));
    return {nullptr, err};
  };

  server->m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->m_listener) return fail(listenerErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(server->m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(listenerErrnoError("bind 127.0.0.1:0", errno));
  }
  if (::listen(server->m_listener.get(), int(kMaxPendingConnections)) != 0) return fail(listenerErrnoError("listen", errno));
  socklen_t nLen = sizeof addr;
  if (::getsockname(server->m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    return fail(listenerErrnoError("getsockname", errno));
  }
  server->m_sPort = std::to_string(ntohs(addr.sin_port));
  int afd[2];
  if (::pipe2(afd, O_CLOEXEC | O_NONBLOCK) != 0) return fail(listenerErrnoError("pipe", errno));
  server->m_stopRead.reset(afd[0]);
  server->m_stopWrite.reset(afd[1]);
  try {
    server->m_thread = std::thread([p = server.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(plat::Error::New(e.what()));
  }
  if (con.hasTraceLog()) traceLog(plat::Sprintf("< leave newHttpServer %v", con.String()));
  return {std::move(server), Error()};
}

httpServer::~httpServer() {
  m_stopWrite.reset();  // the thread sees the pipe's end and stops
  if (m_thread.joinable()) m_thread.join();
  zeroParams(m_mapRequestParams);
  plat::secureZero(m_sExpectedState);
}

void httpServer::run() {
  if (m_con.hasTraceLog()) traceLog(plat::Sprintf("> enter httpServer.run %v", m_con.String()));
  if (m_con.hasDebugLog()) debugLog(plat::Sprintf("httpServer listening on port %v", m_sPort));
  Error err = serve();
  m_listener.reset();
  if (m_con.hasTraceLog()) traceLog(plat::Sprintf("< leave httpServer.run %v", m_con.String()));
  finish(std::move(err));
}

void httpServer::finish(Error err) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_err = std::move(err);
  m_bDone = true;
  m_cvDone.notify_all();
}

Error httpServer::serve() {
  const plat::MonoTime start = plat::monoNow();
  const plat::MonoTime deadline = start + std::chrono::milliseconds(m_nBrowserTimeoutInMs);
  std::vector<pendingConnection> aConns;
  bool bAccepted = false;
  for (;;) {
    // Every connection is closed on the way out by its owner, the vector.
    std::vector<pollfd> aPoll;
    aPoll.push_back({m_stopRead.get(), POLLIN, 0});
    bool bListen = aConns.size() < kMaxPendingConnections;
    aPoll.push_back({bListen ? m_listener.get() : -1, POLLIN, 0});
    for (const pendingConnection& c : aConns) aPoll.push_back({c.fd.get(), POLLIN, 0});

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - plat::monoNow());
    if (remaining.count() <= 0) {
      bool bPartial = false;
      for (const pendingConnection& c : aConns) bPartial = bPartial || !c.sHead.empty();
      if (bPartial) {
        return m_con.makeDriverErrorCode(plat::Error::New("timed out before the request was complete"), kErrorBrowserReadHeaders,
                                         "Failed to read HTTP headers from browser");
      }
      return m_con.makeDriverErrorCode(
          plat::Error::New(plat::Sprintf("no request from the browser within %v ms", m_nBrowserTimeoutInMs)), kErrorBrowserAccept,
          "Failed to accept HTTP request from browser");
    }
    int n = ::poll(aPoll.data(), aPoll.size(), int(std::min<int64_t>(remaining.count() + 1, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return m_con.makeDriverErrorCode(listenerErrnoError("poll", errno), kErrorBrowserAccept, "Failed to accept HTTP request from browser");
    }
    if (aPoll[0].revents != 0) {
      return m_con.makeDriverErrorCode(plat::Error::New("the listener was stopped"), kErrorBrowserAccept,
                                       "Failed to accept HTTP request from browser");
    }
    // Connections first: a request that arrived is served before more are
    // accepted.
    for (size_t i = 0; i < aConns.size(); ++i) {
      if (aPoll[i + 2].revents == 0) continue;
      pendingConnection& c = aConns[i];
      char ab[4096];
      ssize_t nRead = ::recv(c.fd.get(), ab, sizeof ab, 0);
      if (nRead < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (nRead <= 0) {
        // A connection that ended without a request: dropped, the wait goes on.
        if (m_con.hasDebugLog()) debugLog("httpServer: a browser connection closed without a request");
        c.fd.reset();
        continue;
      }
      c.sHead.append(ab, size_t(nRead));
      if (c.sHead.size() > kMaxRequestHead) {
        if (m_con.hasDebugLog()) debugLog("httpServer: a browser request head is too large; connection dropped");
        plat::secureZero(c.sHead);
        c.fd.reset();
        continue;
      }
      callbackRequest req = parseCallbackRequest(c.sHead, m_sExpectedPrefix);
      if (!req.bComplete) continue;
      if (m_con.hasTimingLog()) timingLog("Waiting to read HTTP headers took " + formatElapsed(start));
      if (m_con.hasDumpLog()) {
        // The head carries the authorization code: only its first line's
        // method and the header lines are of use, so the query is cut.
        std::string sShown = c.sHead;
        size_t nQ = sShown.find('?');
        size_t nEOL = sShown.find("\r\n");
        if (nQ != std::string::npos && nQ < nEOL) sShown.replace(nQ, nEOL - nQ, "?*** HTTP/1.1");
        dumpLogHexDump("Received HTTP response", plat::asBytes(sShown));
        plat::secureZero(sShown);
      }
      // A callback without this logon's state came from someone else (any
      // local process can reach the port): it is told so, and the wait
      // for the real one goes on.
      const bool bOwnState = req.bValid && carriesState(req.mapParams, m_sExpectedState);
      // The reply goes out blocking, bounded in time.
      int nFlags = ::fcntl(c.fd.get(), F_GETFL);
      if (nFlags >= 0) (void)::fcntl(c.fd.get(), F_SETFL, nFlags & ~O_NONBLOCK);
      timeval tv{5, 0};
      (void)::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string sReply =
          req.bValid && !bOwnState ? callbackStateRefusedReply() : callbackReply(req.bValid, m_nBrowserTabTimeoutInMs);
      size_t nSent = 0;
      int nErrno = 0;
      while (nSent < sReply.size()) {
        ssize_t w = ::send(c.fd.get(), sReply.data() + nSent, sReply.size() - nSent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          nErrno = w < 0 ? errno : EPIPE;
          break;
        }
        nSent += size_t(w);
      }
      plat::secureZero(c.sHead);
      c.fd.reset();
      if (!req.bValid) {
        // Not the redirect (another path, a page icon): answered 404 and
        // the wait for the redirect goes on.
        if (m_con.hasDebugLog()) debugLog("httpServer: answered 404 to a request that is not the callback");
        continue;
      }
      if (!bOwnState) {
        zeroParams(req.mapParams);
        if (m_con.hasDebugLog()) debugLog("httpServer: answered 400 to a callback without this logon's state");
        continue;
      }
      if (nErrno != 0) {
        zeroParams(req.mapParams);
        return m_con.makeDriverErrorCode(listenerErrnoError("write", nErrno), kErrorBrowserRespond, "Failed to transmit HTTP response to browser");
      }
      m_mapRequestParams = std::move(req.mapParams);
      return Error();
    }
    std::erase_if(aConns, [](const pendingConnection& c) { return !c.fd; });

    if (bListen && aPoll[1].revents != 0) {
      sockaddr_in peer{};
      socklen_t nLen = sizeof peer;
      int fd = ::accept4(m_listener.get(), reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return m_con.makeDriverErrorCode(listenerErrnoError("accept", errno), kErrorBrowserAccept, "Failed to accept HTTP request from browser");
      }
      if (!bAccepted) {
        bAccepted = true;
        if (m_con.hasTimingLog()) {
          timingLog(plat::Sprintf("Waiting for httpServer.m_listener.Accept took %v", formatElapsed(start)));
        }
      }
      if (m_con.hasDebugLog()) {
        char sz[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, sz, sizeof sz);
        debugLog(plat::Sprintf("httpServer.m_listener.Accept returned: %v:%v", sz, ntohs(peer.sin_port)));
      }
      aConns.push_back({plat::UniqueFd(fd), {}});
    }
  }
}

plat::Result<std::map<std::string, std::string>> httpServer::waitForRequestParams() {
  if (m_con.hasTraceLog()) traceLog(plat::Sprintf("> enter waitForRequestParams %v", m_con.String()));
  plat::MonoTime start = plat::monoNow();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvDone.wait(lock, [this] { return m_bDone; });
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_con.hasTimingLog()) timingLog(plat::Sprintf("Waiting for httpServer took %v", formatElapsed(start)));
  plat::Result<std::map<std::string, std::string>> r;
  if (m_err) {
    if (m_con.hasDebugLog()) debugLog(plat::Sprintf("httpServer returned error: %v", m_err));
    r.err = m_err;
  } else {
    if (m_con.hasDebugLog()) debugLog(plat::Sprintf("httpServer returned: %v", maskedParams(m_mapRequestParams)));
    r.value = std::move(m_mapRequestParams);
    m_mapRequestParams.clear();
  }
  if (m_con.hasTraceLog()) traceLog(plat::Sprintf("< leave waitForRequestParams %v", m_con.String()));
  return r;
}

}  // namespace corvantasql
