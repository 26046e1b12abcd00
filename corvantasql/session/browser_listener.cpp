// The browser logon's callback listener. A browser may open more than one
// connection (a speculative preconnect that never sends anything, a request
// for a page icon), so the listener waits on every connection at once and
// serves whichever brings the callback first: a silent connection never
// holds up the real one, and every wait ends at the browser time-out. Any
// local process can connect too: a connection gets a few seconds to bring
// its request, and at the bound on connections the oldest makes room, so
// silent connections can neither fill the listener nor stop it accepting.
#include "corvantasql/session/browser_listener.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/session/browser_auth.h"
#include "corvantasql/session/connection.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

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
  plat::SecretText sState;
  return queryUnescape(it->second, sState) && sState.size() == sExpected.size() &&
         CRYPTO_memcmp(sState.data(), sExpected.data(), sState.size()) == 0;
}

}  // namespace

std::chrono::milliseconds httpServer::s_readDeadlineForTests{0};

struct httpServer::pendingConnection {
  plat::AcceptedConn conn;
  // The request carries the code and the state: zeroed as it grows, and
  // whichever way the connection goes.
  plat::SecretText sHead;
  plat::MonoTime readDeadline;  // closed when its request head is not complete by then
};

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
  // The last value of each name, found in the head before any is copied:
  // a name given again costs nothing, however long its earlier value.
  std::map<std::string_view, std::string_view> mapLast;
  for (std::string_view sPiece : splitAt(asParts[1].substr(sExpectedPrefix.size()), '&')) {
    size_t nEq = sPiece.find('=');
    if (nEq == std::string_view::npos || nEq == 0 || nEq + 1 == sPiece.size()) continue;
    mapLast[sPiece.substr(0, nEq)] = sPiece.substr(nEq + 1);
  }
  for (const auto& [sName, sValue] : mapLast) req.mapParams.emplace(sName, sValue);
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
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter newHttpServer %v", con.String()));
  std::unique_ptr<httpServer> server(new httpServer(con, std::move(sExpectedPrefix), sExpectedState,
                                                    nBrowserTimeoutInMs, nBrowserTabTimeoutInMs));
  auto fail = [&](const plat::Error& cause) -> plat::Result<std::unique_ptr<httpServer>> {
    Error err = con.makeDriverErrorCode(cause, kErrorBrowserListener, "Failed to create HTTP listener for Browser Authentication");
    if (con.hasTraceLog()) traceLog(plat::Logf("< leave newHttpServer %v", con.String()));
    return {nullptr, err};
  };

  plat::Result<plat::LoopbackListener> listener = plat::LoopbackListener::open(int(kMaxPendingConnections));
  if (listener.err) return fail(listener.err);
  server->m_listener = std::move(listener.value);
  server->m_sPort = std::to_string(server->m_listener.port());
  plat::Result<plat::StopSignal> stop = plat::StopSignal::open();
  if (stop.err) return fail(stop.err);
  server->m_stop = std::move(stop.value);
  plat::reserveThreadFailure();
  try {
    server->m_thread = std::thread([p = server.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(plat::Errorf("%v", e.what()));
  }
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave newHttpServer %v", con.String()));
  return {std::move(server), Error()};
}

httpServer::~httpServer() {
  m_stop.stop();  // the thread sees the pipe's end and stops
  if (m_thread.joinable()) m_thread.join();
  zeroParams(m_mapRequestParams);
  plat::secureZero(m_sExpectedState);
}

void httpServer::run() {
  Error err;
  try {
    plat::runThreadPointHook(kThreadName, plat::threadPoint::start);
    if (m_con.hasTraceLog()) traceLog(plat::Logf("> enter httpServer.run %v", m_con.String()));
    if (m_con.hasDebugLog()) debugLog(plat::Logf("httpServer listening on port %v", m_sPort));
    err = serve();
    if (m_con.hasTraceLog()) traceLog(plat::Logf("< leave httpServer.run %v", m_con.String()));
  } catch (...) {
    // Memory that ran out, or any other fault, ends the logon with an
    // error instead of the host's process; the connections it held were
    // closed on the way out.
    err = failed();
  }
  m_listener.close();
  // Whichever way serve() ended, the waiter is woken.
  finish(std::move(err));
}

Error httpServer::failed() const noexcept {
  Error cause = plat::errorOfCurrentException(kThreadName);
  try {
    return m_con.makeDriverErrorCode(cause, kErrorBrowserAccept, "Failed to accept HTTP request from browser");
  } catch (...) {
    return cause;
  }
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
  // Every connection is closed on the way out by its owner, the vector.
  std::vector<pendingConnection> aConns;
  bool bAccepted = false;
  plat::ReadableWait wait;
  for (;;) {
    // Slots: the stop signal, the listener, then each connection.
    wait.clear();
    wait.add(m_stop.waitFd());
    wait.add(m_listener.fd());
    for (const pendingConnection& c : aConns) wait.add(c.conn.fd());

    if (plat::monoNow() >= deadline) return timedOut(aConns);
    plat::Result<bool> woke = wait.wait(nextWait(aConns, deadline));
    if (woke.err) return m_con.makeDriverErrorCode(woke.err, kErrorBrowserAccept, "Failed to accept HTTP request from browser");
    if (!woke.value) continue;
    if (wait.ready(0)) {
      return m_con.makeDriverErrorCode(plat::Error::New("the listener was stopped"), kErrorBrowserAccept,
                                       "Failed to accept HTTP request from browser");
    }
    // Connections first: a request that arrived is served before more are
    // accepted.
    if (std::optional<Error> end = serveReadyConnections(wait, aConns, start)) return *end;
    dropLateConnections(aConns);
    std::erase_if(aConns, [](const pendingConnection& c) { return !c.conn; });
    if (wait.ready(1)) {
      if (Error err = acceptOne(aConns, bAccepted, start)) return err;
    }
  }
}

Error httpServer::timedOut(const std::vector<pendingConnection>& aConns) const {
  bool bPartial = false;
  for (const pendingConnection& c : aConns) bPartial = bPartial || !c.sHead.empty();
  if (bPartial) {
    return m_con.makeDriverErrorCode(plat::Error::New("timed out before the request was complete"), kErrorBrowserReadHeaders,
                                     "Failed to read HTTP headers from browser");
  }
  return m_con.makeDriverErrorCode(
      plat::Errorf("no request from the browser within %v ms", m_nBrowserTimeoutInMs), kErrorBrowserAccept,
      "Failed to accept HTTP request from browser");
}

// Until the browser time-out or the first read deadline of a connection,
// whichever comes first; a minute at most (the wait is then renewed).
std::chrono::milliseconds httpServer::nextWait(const std::vector<pendingConnection>& aConns,
                                               plat::MonoTime deadline) const {
  plat::MonoTime wake = deadline;
  for (const pendingConnection& c : aConns) wake = std::min(wake, c.readDeadline);
  // Rounded up: a wait that ends just short of the deadline would only
  // come round again at once.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - plat::monoNow());
  return std::clamp(ms, std::chrono::milliseconds(0), std::chrono::milliseconds(60000));
}

// Closes every connection whose request head did not come in time; the
// erase that follows frees their places.
void httpServer::dropLateConnections(std::vector<pendingConnection>& aConns) const {
  const plat::MonoTime now = plat::monoNow();
  for (pendingConnection& c : aConns) {
    if (!c.conn || now < c.readDeadline) continue;
    if (m_con.hasDebugLog()) {
      debugLog(plat::Logf("httpServer: no request from %v within %v ms; connection closed", c.conn.peerAddr(),
                             m_readDeadline.count()));
    }
    c.sHead.clear();
    c.conn.close();
  }
}

// The end of the wait when a connection brought it (the callback, or a
// failure to answer it); nothing while the wait goes on.
std::optional<Error> httpServer::serveReadyConnections(const plat::ReadableWait& wait,
                                                       std::vector<pendingConnection>& aConns, plat::MonoTime start) {
  for (size_t i = 0; i < aConns.size(); ++i) {
    if (!wait.ready(i + 2)) continue;
    if (std::optional<Error> end = serveConnection(aConns[i], start)) return end;
  }
  return std::nullopt;
}

std::optional<Error> httpServer::serveConnection(pendingConnection& c, plat::MonoTime start) {
  if (!readMore(c)) return std::nullopt;
  plat::runThreadPointHook(kThreadName, plat::threadPoint::midway);
  callbackRequest req = parseCallbackRequest(c.sHead.view(), m_sExpectedPrefix);
  if (!req.bComplete) return std::nullopt;
  if (m_con.hasTimingLog()) timingLog(plat::Logf("Waiting to read HTTP headers took %v", formatElapsed(start)));
  dumpHead(c.sHead.view());
  // A callback without this logon's state came from someone else (any
  // local process can reach the port): it is told so, and the wait
  // for the real one goes on.
  const bool bOwnState = req.bValid && carriesState(req.mapParams, m_sExpectedState);
  // The reply goes out blocking, bounded in time.
  std::string sReply =
      req.bValid && !bOwnState ? callbackStateRefusedReply() : callbackReply(req.bValid, m_nBrowserTabTimeoutInMs);
  Error sendErr = c.conn.sendAll(sReply, std::chrono::seconds(5));
  c.sHead.clear();
  c.conn.close();
  return settle(req, bOwnState, sendErr);
}

// Reads what arrived on c into its head; false when there is nothing new
// to look at (nothing arrived, or the connection was dropped).
bool httpServer::readMore(pendingConnection& c) const {
  char ab[4096];
  size_t nRead = 0;
  const plat::AcceptedConn::Received got = c.conn.receive(ab, nRead);
  if (got == plat::AcceptedConn::Received::again) return false;
  if (got == plat::AcceptedConn::Received::ended) {
    // A connection that ended without a request: dropped, the wait goes on.
    if (m_con.hasDebugLog()) debugLog("httpServer: a browser connection closed without a request");
    c.conn.close();
    return false;
  }
  c.sHead.append(ab, nRead);
  // The request carries the code and the state: the thread's stack keeps
  // no copy of them after the logon.
  plat::secureZero(ab, nRead);
  if (c.sHead.size() > kMaxRequestHead) {
    if (m_con.hasDebugLog()) debugLog("httpServer: a browser request head is too large; connection dropped");
    c.sHead.clear();
    c.conn.close();
    return false;
  }
  return true;
}

void httpServer::dumpHead(std::string_view sHead) const {
  if (!m_con.hasDumpLog()) return;
  // The head carries the authorization code: only its first line's
  // method and the header lines are of use, so the query is cut.
  std::string sShown(sHead);
  size_t nQ = sShown.find('?');
  size_t nEOL = sShown.find("\r\n");
  if (nQ != std::string::npos && nQ < nEOL) sShown.replace(nQ, nEOL - nQ, "?*** HTTP/1.1");
  dumpLogHexDump("Received HTTP response", plat::asBytes(sShown));
  plat::secureZero(sShown);
}

// What an answered request means for the wait: the callback of this logon
// ends it; anything else was answered and the wait goes on.
std::optional<Error> httpServer::settle(callbackRequest& req, bool bOwnState, const Error& sendErr) {
  if (!req.bValid) {
    // Not the redirect (another path, a page icon): answered 404 and
    // the wait for the redirect goes on.
    if (m_con.hasDebugLog()) debugLog("httpServer: answered 404 to a request that is not the callback");
    return std::nullopt;
  }
  if (!bOwnState) {
    zeroParams(req.mapParams);
    if (m_con.hasDebugLog()) debugLog("httpServer: answered 400 to a callback without this logon's state");
    return std::nullopt;
  }
  if (sendErr) {
    zeroParams(req.mapParams);
    return m_con.makeDriverErrorCode(sendErr, kErrorBrowserRespond, "Failed to transmit HTTP response to browser");
  }
  m_mapRequestParams = std::move(req.mapParams);
  return Error();
}

Error httpServer::acceptOne(std::vector<pendingConnection>& aConns, bool& bAccepted, plat::MonoTime start) {
  plat::Result<plat::AcceptedConn> accepted = m_listener.accept();
  if (accepted.err) {
    return m_con.makeDriverErrorCode(accepted.err, kErrorBrowserAccept, "Failed to accept HTTP request from browser");
  }
  if (!accepted.value) return Error();
  if (!bAccepted) {
    bAccepted = true;
    if (m_con.hasTimingLog()) {
      timingLog(plat::Logf("Waiting for httpServer.m_listener.Accept took %v", formatElapsed(start)));
    }
  }
  if (m_con.hasDebugLog()) {
    debugLog(plat::Logf("httpServer.m_listener.Accept returned: %v", accepted.value.peerAddr()));
  }
  if (aConns.size() >= kMaxPendingConnections) {
    // The oldest has waited longest for its request: it makes room.
    if (m_con.hasDebugLog()) {
      debugLog(plat::Logf("httpServer: %v connections without a request; the oldest, from %v, is closed",
                             aConns.size(), aConns.front().conn.peerAddr()));
    }
    aConns.front().sHead.clear();
    aConns.erase(aConns.begin());
  }
  aConns.push_back({std::move(accepted.value), {}, plat::monoNow() + m_readDeadline});
  return Error();
}

plat::Result<std::map<std::string, std::string>> httpServer::waitForRequestParams() {
  if (m_con.hasTraceLog()) traceLog(plat::Logf("> enter waitForRequestParams %v", m_con.String()));
  plat::MonoTime start = plat::monoNow();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvDone.wait(lock, [this] { return m_bDone; });
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_con.hasTimingLog()) timingLog(plat::Logf("Waiting for httpServer took %v", formatElapsed(start)));
  plat::Result<std::map<std::string, std::string>> r;
  if (m_err) {
    if (m_con.hasDebugLog()) debugLog(plat::Logf("httpServer returned error: %v", m_err));
    r.err = m_err;
  } else {
    if (m_con.hasDebugLog()) debugLog(plat::Logf("httpServer returned: %v", maskedParams(m_mapRequestParams)));
    r.value = std::move(m_mapRequestParams);
    m_mapRequestParams.clear();
  }
  if (m_con.hasTraceLog()) traceLog(plat::Logf("< leave waitForRequestParams %v", m_con.String()));
  return r;
}

}  // namespace corvantasql
