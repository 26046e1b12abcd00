// The one-shot loopback listener of the browser logon: it waits, on a
// thread of its own, for the browser to come back with the redirect of the
// identity provider, answers it with a completion page, and hands the
// redirect's query parameters to the waiting session opening.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvantasql/base/errors.h"
#include "platform/clock.h"
#include "platform/listener.h"

namespace corvantasql {

class corvantaConnection;

// What the request head of one connection says.
struct callbackRequest {
  bool bComplete = false;  // the head ends with an empty line
  bool bValid = false;     // a GET of the expected prefix over HTTP
  // The query parameters, exactly as they appear (no percent-decoding).
  std::map<std::string, std::string> mapParams;
};

// Reads a request head (the bytes received so far on one connection).
callbackRequest parseCallbackRequest(std::string_view sHead, std::string_view sExpectedPrefix);

// The reply to a request: 200 with the completion page for a valid one,
// 404 without a body otherwise. A negative tab time-out leaves the tab open.
std::string callbackReply(bool bValid, int64_t nTabTimeoutInMs);

// The reply to a callback that does not carry this logon's state: 400 with
// a page saying so; the logon goes on waiting for its own callback.
std::string callbackStateRefusedReply();

class httpServer {
 public:
  // Opens the listener on 127.0.0.1 with a port the system chooses and
  // starts the listener thread. Only a callback whose "state" parameter
  // (percent-decoded) is sExpectedState ends the wait: any local process
  // can reach the port, and must not be able to end the logon.
  static plat::Result<std::unique_ptr<httpServer>> newHttpServer(const corvantaConnection& con,
                                                                 std::string sExpectedPrefix,
                                                                 std::string_view sExpectedState,
                                                                 int64_t nBrowserTimeoutInMs,
                                                                 int64_t nBrowserTabTimeoutInMs);
  // Stops the thread when it still runs; the port is closed on return.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  std::string getLocalPort() const { return m_sPort; }
  // Blocks until the listener has finished; the query parameters of the
  // callback, or the listener's failure.
  plat::Result<std::map<std::string, std::string>> waitForRequestParams();

  // Bounds of a request head and of the connections waited on at once:
  // any local process can connect, so a connection at the bound makes room
  // for the next one by closing the oldest, and the listener never stops
  // taking connections.
  static constexpr size_t kMaxRequestHead = 16 * 1024;
  static constexpr size_t kMaxPendingConnections = 64;
  // How long an accepted connection may take to bring its whole request
  // head before it is closed. A browser writes its request the moment its
  // connection is up (milliseconds on loopback); five seconds leave room
  // for a loaded machine's stalls, while a silent or trickling connection
  // gives up its place within seconds instead of at the browser time-out.
  static constexpr std::chrono::seconds kRequestReadDeadline{5};
  // Tests only: when not zero, the read deadline of the servers made after
  // it was set, in place of kRequestReadDeadline.
  static std::chrono::milliseconds s_readDeadlineForTests;

 private:
  httpServer(const corvantaConnection& con, std::string sExpectedPrefix, std::string_view sExpectedState,
             int64_t nBrowserTimeoutInMs, int64_t nBrowserTabTimeoutInMs)
      : m_con(con),
        m_sExpectedPrefix(std::move(sExpectedPrefix)),
        m_sExpectedState(sExpectedState),
        m_nBrowserTimeoutInMs(nBrowserTimeoutInMs),
        m_nBrowserTabTimeoutInMs(nBrowserTabTimeoutInMs),
        m_readDeadline(s_readDeadlineForTests.count() != 0 ? s_readDeadlineForTests : kRequestReadDeadline) {}
  // The name the listener's failures and the test hook know its thread by.
  static constexpr std::string_view kThreadName = "browser listener";

  struct pendingConnection;
  void run();
  // Called in a catch block: the error the waiter gets for the exception.
  Error failed() const noexcept;
  Error serve();
  Error timedOut(const std::vector<pendingConnection>& aConns) const;
  std::chrono::milliseconds nextWait(const std::vector<pendingConnection>& aConns, plat::MonoTime deadline) const;
  void dropLateConnections(std::vector<pendingConnection>& aConns) const;
  std::optional<Error> serveReadyConnections(const plat::ReadableWait& wait,
                                             std::vector<pendingConnection>& aConns, plat::MonoTime start);
  std::optional<Error> serveConnection(pendingConnection& c, plat::MonoTime start);
  bool readMore(pendingConnection& c) const;
  void dumpHead(std::string_view sHead) const;
  std::optional<Error> settle(callbackRequest& req, bool bOwnState, const Error& sendErr);
  Error acceptOne(std::vector<pendingConnection>& aConns, bool& bAccepted, plat::MonoTime start);
  void finish(Error err);

  const corvantaConnection& m_con;
  const std::string m_sExpectedPrefix;
  std::string m_sExpectedState;  // a secret of the logon: zeroed by the destructor
  const int64_t m_nBrowserTimeoutInMs;
  const int64_t m_nBrowserTabTimeoutInMs;
  const std::chrono::milliseconds m_readDeadline;  // kRequestReadDeadline but in tests
  plat::LoopbackListener m_listener;
  plat::StopSignal m_stop;  // the listener thread watches it; the destructor stops it
  std::string m_sPort;
  std::thread m_thread;

  // Written by the thread before it sets m_bDone under the lock; read by
  // the waiter only after it saw m_bDone.
  std::map<std::string, std::string> m_mapRequestParams;
  Error m_err;
  std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_bDone = false;
};

}  // namespace corvantasql
