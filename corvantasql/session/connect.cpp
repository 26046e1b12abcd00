/*
 * Dials the addresses of a database on worker threads, a few at a time, and gives the session the
 * first socket that proves usable. The calling thread chooses the ports, drops targets that failed
 * recently, starts the attempts and waits on a shared list of completed ones. Each worker only
 * dials and then puts its record on that list, which hands the record over to the calling thread.
 * Vetting, closing of losing sockets and changes to the session's connect state are done by the
 * calling thread. Failures are stored by address and port in a process-wide map, which makes later
 * connects skip those targets for a while.
 */
#include "corvantasql/session/connect.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/wire/ws_upgrade.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/thread_failure.h"

namespace corvantasql {

namespace {

const char* attemptKind(const socketAddress& sa) { return sa.m_configTLS ? "HTTPS" : "Corvanta"; }

std::string formatWallTime(plat::WallTime t) { return plat::formatLocalTime(t); }

// An IPv6 address goes into brackets before its port is appended.
std::string joinAddressAndPort(const std::string& sAddress, uint32_t uPort) {
  if (sAddress.find(':') != std::string::npos) return "[" + sAddress + "]:" + std::to_string(uPort);
  return sAddress + ":" + std::to_string(uPort);
}

// Closes the socket, if any; an error in closing a socket that is being
// given up changes nothing.
void closeSocket(std::unique_ptr<plat::StreamConn>& socket) {
  if (!socket) return;
  (void)socket->close();
  // Leaves the pointer null, so that closing the same attempt's socket again does nothing.
  socket.reset();
}

}  // namespace

// --- Records -----------------------------------------------------------------

std::string socketAddress::String() const {
  if (m_sResolvedHostName.empty()) return m_sAddressAndPort;
  return m_sResolvedHostName + "/" + m_sAddressAndPort;
}

void formatValue(std::string& out, const socketAddress& sa, char) { out += sa.String(); }

void formatValue(std::string& out, const ConnectThread& a, char) {
  // Always with the field names: the record is only ever printed whole.
  std::string sSocket = a.m_socket ? plat::Sprintf("%v->%v", a.m_socket->localAddr(), a.m_socket->remoteAddr())
                                   : std::string("<nil>");
  // A default time stands for an attempt that has not failed.
  std::string sFailure = a.m_timeFailure == plat::WallTime{} ? std::string("<none>") : formatWallTime(a.m_timeFailure);
  out += plat::Sprintf("{m_sockAddr:%v m_socket:%v m_durElapsedTime:%v m_err:%v m_timeFailure:%v m_sCertStatus:%q}",
                       a.m_sockAddr, sSocket, formatDuration(a.m_durElapsedTime), a.m_err, sFailure, a.m_sCertStatus);
}

plat::ConcurrentMap<std::string, plat::WallTime>& g_mapConnectFailures() {
  // Created on first use and never destroyed, so threads still running while the process exits can
  // use it. Its keys are address and port without the host name, so two names for one address
  // share their failures.
  static auto* s_p = new plat::ConcurrentMap<std::string, plat::WallTime>();
  return *s_p;
}

std::string formatSyncMap(const plat::ConcurrentMap<std::string, plat::WallTime>& map) {
  std::string s = "{";
  bool bFirst = true;
  map.range([&](const std::string& k, const plat::WallTime& v) {
    if (!bFirst) s += ", ";
    bFirst = false;
    s += k;
    s += '=';
    s += formatWallTime(v);
    return true;
  });
  s += '}';
  return s;
}

socketAddress newSocketAddress(const corvantaConnection& con, const nameAddress& na, uint32_t uPort) {
  socketAddress sa;
  sa.m_sAddressAndPort = joinAddressAndPort(na.m_sAddress, uPort);
  // The name is kept only when it says more than the address. An address given literally therefore
  // leaves it empty, and so also the connected host name that the session takes over later.
  if (na.m_sHostName != na.m_sAddress) sa.m_sResolvedHostName = na.m_sHostName;
  // The port number alone decides on TLS. If both ports are configured with the same number, each
  // target is dialled with TLS.
  if (uPort == con.m_params.M_uHTTPSPort) {
    sa.m_configTLS = socketTLSConfig{con.m_params.m_uTLSVersion, con.m_params.m_auTLSCiphers};
  }
  return sa;
}

// --- Monitor and worker list ----------------------------------------------------

void Monitor::Wait(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout) {
  // Zero means no time limit here, not an immediate return. The wait may also end without a
  // signal, so callers have to test their condition again.
  if (timeout.count() == 0) {
    wake.wait(lk);
  } else {
    wake.wait_for(lk, timeout);
  }
}

// A duration of 0 waits until something has completed; otherwise the result may be empty once the
// time is up.
std::vector<ConnectThread*> WorkerThreadList::waitForThreads(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(m_mon.L);
  // The end is fixed once, so waking early does not lengthen the wait: with 100 ms, a wake after
  // 60 ms that finds nothing leaves 40 ms.
  plat::MonoTime tEnd = plat::monoNow() + d;
  while (m_listCompletedThreads.empty()) {
    std::chrono::nanoseconds left{0};
    if (d.count() != 0) {
      left = tEnd - plat::monoNow();
      // Time that has run out must leave the loop here, because passing 0 to Wait would block
      // without limit.
      if (left.count() <= 0) break;
    }
    m_mon.Wait(lk, left);
  }
  return takeLocked();
}

std::vector<ConnectThread*> WorkerThreadList::takeCompletedThreads() {
  std::lock_guard<std::mutex> lk(m_mon.L);
  return takeLocked();
}

// The caller must hold the monitor's lock.
std::vector<ConnectThread*> WorkerThreadList::takeLocked() {
  // A copy, so that the list keeps the room made for the attempts still out.
  std::vector<ConnectThread*> a(m_listCompletedThreads);
  m_listCompletedThreads.clear();
  return a;
}

void WorkerThreadList::makeRoom(size_t nAttempts) {
  std::lock_guard<std::mutex> lk(m_mon.L);
  // Reserving on the connecting thread means that a worker's push in reportCompletion needs no
  // allocation and cannot fail for lack of memory. The number of pending attempts is enough, since
  // a completed one stays pending until it is settled.
  m_listCompletedThreads.reserve(nAttempts);
}

void WorkerThreadList::reportCompletion(ConnectThread* pAttempt) {
  std::lock_guard<std::mutex> lk(m_mon.L);
  m_listCompletedThreads.push_back(pAttempt);
  m_mon.Signal();
}

// --- One attempt ------------------------------------------------------------------

ConnectThread::~ConnectThread() {
  // Destroying a std::thread that is still joinable terminates the process, so the dial is
  // cancelled first to keep the join short.
  if (m_death.joinable()) {
    if (m_cancelConnect) m_cancelConnect();
    m_death.join();
  }
}

// The connection, the list and the services are captured by reference and must outlive the thread,
// which connectRace ensures by joining its attempts. The address and the timeout are copied.
void ConnectThread::start(const corvantaConnection& con, const socketAddress& sockAddr, uint32_t uTimeoutMs,
                          WorkerThreadList& list, const ConnectServices& services) {
  plat::reserveThreadFailure();
  auto [ctx, cancel] = plat::WithCancel(plat::Background());
  // Set before the thread exists, so that the connecting thread can cancel the dial at any moment
  // afterwards.
  m_cancelConnect = cancel;
  try {
    m_death = std::thread([this, &con, sockAddr, uTimeoutMs, &list, &services, ctx = ctx]() {
      run(con, sockAddr, uTimeoutMs, list, services, ctx);
    });
  } catch (const std::system_error& e) {
    // No thread to dial on: the attempt fails at once, like a dial would.
    m_sockAddr = sockAddr;
    m_err = plat::Errorf("cannot start a connect attempt: %v", e.what());
    m_timeFailure = plat::wallNow();
    // Reported through the same list as a failed dial, so the race needs no special case. There is
    // no thread to join, and waitDeath then returns at once.
    list.reportCompletion(this);
  }
}

void ConnectThread::waitDeath() {
  // An attempt is reported shortly before its thread ends, so a completed attempt may still have a
  // running thread. The test makes the call harmless for a thread that never started or was
  // already joined.
  if (m_death.joinable()) m_death.join();
}

void ConnectThread::run(const corvantaConnection& con, socketAddress sockAddr, uint32_t uTimeoutMs,
                        WorkerThreadList& list, const ConnectServices& services, plat::Context ctx) {
  m_sockAddr = std::move(sockAddr);
  try {
    dial(con, uTimeoutMs, services, ctx);
  } catch (...) {
    // Memory that ran out, or any other fault, fails this attempt like a
    // refused dial; the others go on and the host's process with them.
    failed(con);
  }
  // The last touch of the record: from here on it belongs to the
  // connecting thread.
  list.reportCompletion(this);
}

void ConnectThread::dial(const corvantaConnection& con, uint32_t uTimeoutMs, const ConnectServices& services,
                         const plat::Context& ctx) {
  plat::runThreadPointHook(kThreadName, plat::threadPoint::start);
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter ConnectThread.run %v thread=%+v", con.String(), *this));
  plat::MonoTime tStart = plat::monoNow();
  auto r = services.dial(ctx, m_sockAddr, std::chrono::milliseconds(uTimeoutMs));
  m_durElapsedTime = plat::monoNow() - tStart;
  if (r.err) {
    // The error and the failure time are set together, because the race stores that time in the
    // failure map.
    m_err = r.err;
    m_timeFailure = plat::wallNow();
    // A dial that reports an error may still hand back a socket, which is closed here rather than
    // left in the record.
    closeSocket(r.value);
  } else {
    m_socket = std::move(r.value);
  }
  plat::runThreadPointHook(kThreadName, plat::threadPoint::midway);
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave ConnectThread.run %v thread=%+v", con.String(), *this));
}

void ConnectThread::failed(const corvantaConnection& con) noexcept {
  // Must be called from within a catch block, since it reads the exception being handled. The time
  // and the plain error are stored before anything that may throw, so the attempt counts as failed
  // even if the fuller message cannot be built.
  m_timeFailure = plat::wallNow();
  m_err = plat::errorOfCurrentException(kThreadName);
  try {
    closeSocket(m_socket);
    m_err = con.makeDriverError(m_err, "Connection attempt to %v failed", m_sockAddr);
  } catch (...) {
    // The plain error says what happened; the attempt fails all the same,
    // and a socket still held is closed with the other failed ones.
  }
}

// --- Vetting ----------------------------------------------------------------------

namespace {

// Refuses the attempt with `err`.
bool refuse(ConnectThread& attempt, Error err) {
  // Returns false so that isUsableSocket can refuse and return in one statement. The socket stays
  // in the record and is closed when the race settles the attempt.
  attempt.m_err = std::move(err);
  attempt.m_timeFailure = plat::wallNow();
  return false;
}

// The WebSocket upgrade of a TLS socket. The exchange runs under
// "connect_timeout" as a deadline, so that a gateway that accepts the
// handshake but never answers the upgrade cannot hold the connect forever.
Error upgradeToWebSocket(corvantaConnection& con, ConnectThread& attempt, const ConnectServices& services) {
  plat::StreamConn& socket = *attempt.m_socket;
  const std::string& sTarget = attempt.m_sockAddr.m_sAddressAndPort;

  // The WebSocket protocol asks for a fresh 16-byte nonce in base64, which makes 24 characters.
  // The same key is needed again below, because the server's reply is checked against it.
  uint8_t abKey[16];
  if (Error err = services.randomBytes(abKey)) {
    return con.makeDriverError(err, "Failed to obtain random bytes for WebSocket key");
  }
  std::string sKey = plat::base64Encode(abKey);
  std::string sRequest = makeWebSocketUpgradeRequest(sTarget, sKey);

  uint32_t uTimeoutMs = con.m_params.M_uConnectTimeoutMs;
  std::optional<plat::MonoTime> deadline;
  // The deadline is one point in time for the write and the read together, not a fresh allowance
  // for each. A timeout of 0 leaves it unset, so the exchange has no time limit.
  if (uTimeoutMs != 0) deadline = plat::monoNow() + std::chrono::milliseconds(uTimeoutMs);
  (void)socket.setDeadline(deadline);
  // Takes the deadline off again on every way out. The socket goes on to carry the session's
  // messages, and a deadline left behind would make them fail once it passed.
  struct ClearDeadline {
    plat::StreamConn& s;
    bool bSet;
    ~ClearDeadline() {
      if (bSet) (void)s.setDeadline(std::nullopt);
    }
  } clearDeadline{socket, deadline.has_value()};

  if (con.hasDumpLog()) dumpLogHexDump(plat::Logf("Transmit HTTP request to %v", sTarget), plat::asBytes(sRequest));
  plat::MonoTime tStart = plat::monoNow();
  Error err = socket.write(plat::asBytes(sRequest));
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("Transmit HTTP request to %v took %v%v", sTarget, formatElapsed(tStart), err ? " and failed" : ""));
  }
  if (err) return con.makeDriverError(err, "Failed to transmit HTTP request to %v", sTarget);

  tStart = plat::monoNow();
  ConnectServices::HttpHeaders reply = services.readHttpHeaders(socket);
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("Read HTTP response from %v took %v%v", sTarget, formatElapsed(tStart),
                         reply.err ? " and failed" : ""));
  }
  if (reply.err) return con.makeDriverError(reply.err, "Failed to read HTTP response from %v", sTarget);
  if (con.hasDumpLog()) dumpLogHexDump(plat::Logf("Received HTTP response from %v", sTarget), reply.abRaw);

  // An empty text means that the reply accepts the upgrade; otherwise the received lines are
  // joined into the error message.
  std::string sProblem = checkWebSocketUpgradeReply(reply.asLines, sKey);
  if (!sProblem.empty()) {
    std::string sLines;
    for (size_t i = 0; i < reply.asLines.size(); ++i) {
      if (i != 0) sLines += '\n';
      sLines += reply.asLines[i];
    }
    return con.makeDriverError(plat::Errorf("%v", sProblem), "The database returned an unexpected %v-byte length HTTP response %v",
                               reply.abRaw.size(), sLines);
  }
  return Error();
}

}  // namespace

bool isUsableSocket(corvantaConnection& con, const plat::Context& ctx, ConnectThread& attempt,
                    const ConnectServices& services) {
  if (con.hasTraceLog()) {
    traceLog(plat::Logf("> enter isUsableSocket %v thread=%+v", con.String(), attempt));
  }
  struct Leave {
    corvantaConnection& con;
    ConnectThread& attempt;
    ~Leave() {
      if (con.hasTraceLog()) {
        traceLog(plat::Logf("< leave isUsableSocket %v thread=%+v", con.String(), attempt));
      }
    }
  } leave{con, attempt};

  // An attempt whose dial failed already carries its error. Each later refusal sets one too, so a
  // false result comes with m_err set, which settle relies on to record the failure.
  if (attempt.m_err) return false;
  if (!attempt.m_socket) {
    return refuse(attempt, con.makeDriverError(Error(), "Connection to %v produced no socket", attempt.m_sockAddr));
  }

  bool bTLSSocket = attempt.m_socket->isTLS();
  if (bTLSSocket) {
    // The check reports through the attempt's error rather than a return value. It runs before the
    // upgrade, so no HTTP request goes out over a connection whose certificate was refused.
    services.checkCert(con, attempt);
    if (attempt.m_err) {
      attempt.m_timeFailure = plat::wallNow();
      return false;
    }
    if (Error err = upgradeToWebSocket(con, attempt, services)) return refuse(attempt, err);
  }

  int nLevel = con.m_params.m_nSSLModeLevel;
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v", attempt.m_sockAddr, nLevel, bTLSSocket));
  }
  // Only ALLOW and PREFER accept either kind of port. In the other modes there is no choice to
  // confirm with the database, so the socket is usable as it is.
  if (nLevel < SSLMODE_ALLOW || nLevel > SSLMODE_PREFER) return true;

  // Each candidate socket starts its message stream afresh, whatever an
  // exchange on an earlier candidate left behind.
  con.m_nFrameBytesToRead = -1;
  // This exchange fills in the gateway configuration that the two port questions below read, so it
  // has to come first.
  if (Error err = services.configMessageHandshake(con, *attempt.m_socket, ctx)) return refuse(attempt, err);
  bool bLegacy = con.m_gtwConfig.isLegacyPortAvailable();
  bool bHTTPS = con.m_gtwConfig.isHTTPSPortAvailable();
  if (con.hasDebugLog()) {
    debugLog(plat::Logf(
        "Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v isLegacyPortAvailable=%v isHTTPSPortAvailable=%v",
        attempt.m_sockAddr, nLevel, bTLSSocket, bLegacy, bHTTPS));
  }
  // ALLOW may use TLS only when the database offers no plain port. If the dial to the plain port
  // failed and the HTTPS one succeeded, but the database reports the plain port as enabled, the
  // socket is refused.
  if (nLevel == SSLMODE_ALLOW && bTLSSocket && bLegacy) {
    return refuse(attempt,
                  con.makeDriverError(Error(),
                                      "sslmode=ALLOW cannot use HTTPS port %v connection because the database has "
                                      "Corvanta port connections enabled, but a connection cannot be made on Corvanta "
                                      "port %v",
                                      con.m_params.M_uHTTPSPort, con.m_params.M_uDbsPort));
  }
  // The mirror case: PREFER may fall back to the plain port only when the database reports HTTPS
  // as not available, so a failed HTTPS dial alone does not lead to a plain connection.
  if (nLevel == SSLMODE_PREFER && !bTLSSocket && bHTTPS) {
    return refuse(attempt,
                  con.makeDriverError(Error(),
                                      "sslmode=PREFER cannot use Corvanta port %v connection because the database has "
                                      "HTTPS connections enabled, but a connection cannot be made on HTTPS port %v",
                                      con.m_params.M_uDbsPort, con.m_params.M_uHTTPSPort));
  }
  return true;
}

// --- The connect loop ---------------------------------------------------------------

namespace {

// The ports to try, in the order the TLS mode prefers, unless the session
// already has them.
void choosePorts(corvantaConnection& con) {
  const ConParams& params = con.m_params;
  // Ports already set are kept, so a later connect of the same session uses the same ports in the
  // same order.
  if (!con.m_auPorts.empty()) return;
  switch (params.m_nSSLModeLevel) {
    case SSLMODE_DISABLE: con.m_auPorts = {params.M_uDbsPort}; break;
    case SSLMODE_ALLOW: con.m_auPorts = {params.M_uDbsPort, params.M_uHTTPSPort}; break;
    case SSLMODE_PREFER: con.m_auPorts = {params.M_uHTTPSPort, params.M_uDbsPort}; break;
    // The modes stricter than PREFER get no plain port at all.
    default: con.m_auPorts = {params.M_uHTTPSPort}; break;
  }
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v",
                           params.m_nSSLModeLevel, con.m_auPorts.size(), con.m_auPorts));
  }
}

// Whether the address failed within the time-to-live, so that it is not
// tried again yet.
bool failedRecently(const corvantaConnection& con, const socketAddress& sa, std::chrono::seconds ttl) {
  auto t = g_mapConnectFailures().load(sa.m_sAddressAndPort);
  if (!t) return false;
  plat::WallTime now = plat::wallNow();
  // The window includes the failure time and excludes its end. With 5 seconds, a failure at
  // 12:00:00 blocks the address up to but not at 12:00:05, and 0 seconds block nothing. A failure
  // time in the future, as after the clock was set back, does not block either.
  if (!(*t <= now && now < *t + ttl)) return false;
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("Fail-fast connection attempt skipped due to failure at %v, %v will become usable at %v",
                            formatWallTime(*t), sa.m_sAddressAndPort, formatWallTime(*t + ttl)));
  }
  return true;
}

// Targets: one per address and port, in order, without those that failed
// within the time-to-live and without repeats.
std::vector<socketAddress> connectTargets(const corvantaConnection& con, const std::vector<nameAddress>& aTargets) {
  std::vector<socketAddress> aSockAddrs;
  std::set<std::string> setSeen;
  const auto ttl = std::chrono::seconds(con.m_params.M_uConnectFailureTTL);
  for (const nameAddress& na : aTargets) {
    // The ports vary fastest: addresses A and B with ports 443 and 1025 give A:443, A:1025, B:443,
    // B:1025.
    for (uint32_t uPort : con.m_auPorts) {
      socketAddress sa = newSocketAddress(con, na, uPort);
      if (failedRecently(con, sa, ttl)) continue;
      // Several names can resolve to one address; the first occurrence keeps its place and its
      // name.
      if (!setSeen.insert(sa.m_sAddressAndPort).second) continue;
      aSockAddrs.push_back(std::move(sa));
    }
  }
  if (con.hasDebugLog()) debugLog(plat::Logf("setSockAddrs=%v", aSockAddrs));
  return aSockAddrs;
}

// The attempts of one connect, started a few at a time, until one gives a
// usable socket or every target has failed.
struct connectRace {
  connectRace(corvantaConnection& c, const plat::Context& x, const ConnectServices& svc,
              const std::vector<socketAddress>& a)
      : con(c), ctx(x), services(svc), aSockAddrs(a) {}
  // Running workers hold references into the race, so it must stay where it was built.
  connectRace(const connectRace&) = delete;
  connectRace& operator=(const connectRace&) = delete;

  corvantaConnection& con;
  const plat::Context& ctx;
  const ConnectServices& services;
  const std::vector<socketAddress>& aSockAddrs;
  // A limit of 0 would let no attempt start and leave the loop waiting
  // for ever; one attempt at a time is the nearest meaningful reading.
  const size_t nLimit = std::max<uint32_t>(con.m_params.M_uLCCLimit, 1);
  const std::chrono::milliseconds interval{con.m_params.M_uLCCIntervalMs};
  const uint32_t uTimeoutMs = con.m_params.M_uConnectTimeoutMs;

  // Declared before the attempts so that it is destroyed after them: an attempt's destructor may
  // still join a thread that reports to this list.
  WorkerThreadList list;
  // Every attempt started; pending ones are also in apPending.
  std::vector<std::unique_ptr<ConnectThread>> aAttempts;
  std::vector<ConnectThread*> apPending;
  ConnectThread* pChosen = nullptr;
  Error lastErr;
  size_t nNext = 0;

  void run();
  // Without a choice, the race ends only when no target is left to start and no attempt is still
  // pending.
  bool over() const { return pChosen != nullptr || (nNext == aSockAddrs.size() && apPending.empty()); }
  bool mayStartMore() const { return apPending.size() < nLimit && nNext < aSockAddrs.size(); }
  void startNext();
  std::vector<ConnectThread*> waitForCompleted();
  void settle(ConnectThread* p);
  void discardPending();
};

void connectRace::run() {
  // Makes sure no attempt's task outlives the race, whichever way it is
  // left.
  struct DiscardPending {
    connectRace& race;
    ~DiscardPending() { race.discardPending(); }
  } discard{*this};
  // Each pass starts at most one attempt. With a limit of 2 and three targets, the first starts,
  // the second follows after the interval or an earlier failure, and the third has to wait until
  // one of the two has been settled.
  while (!over()) {
    if (mayStartMore()) startNext();
    // Several attempts may have completed together. All of them are settled even after one is
    // chosen, so that the sockets of the others are closed.
    for (ConnectThread* p : waitForCompleted()) settle(p);
  }
}

void connectRace::startNext() {
  const socketAddress& sa = aSockAddrs[nNext++];
  ++con.m_nConnectAttempts;
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("Attempting %v connection %v to %v", attemptKind(sa), con.m_nConnectAttempts,
                            sa.m_sAddressAndPort));
  }
  // Each record is allocated on its own so that its address stays the same while the vector grows;
  // the worker and both lists hold plain pointers to it.
  aAttempts.push_back(std::make_unique<ConnectThread>());
  ConnectThread* p = aAttempts.back().get();
  // Entered as pending and given room in the list before the start, since the attempt may
  // complete, or fail to get a thread, before start returns.
  apPending.push_back(p);
  list.makeRoom(apPending.size());
  p->start(con, sa, uTimeoutMs, list, services);
}

std::vector<ConnectThread*> connectRace::waitForCompleted() {
  // While another target may be started, the wait is cut to the interval so that a slow dial does
  // not hold up the next one.
  if (mayStartMore()) {
    // An interval of 0 starts the next attempt at once.
    return interval.count() == 0 ? list.takeCompletedThreads() : list.waitForThreads(interval);
  }
  // Here 0 means no limit. At least one attempt is pending at this point, either because the limit
  // is reached or because the race would otherwise be over, so a completion is certain to be
  // reported.
  return list.waitForThreads(std::chrono::nanoseconds(0));
}

// A completed attempt: chosen when it is the first usable one, otherwise
// its socket is closed (and its failure remembered).
void connectRace::settle(ConnectThread* p) {
  // Taken off the pending list first, so that discardPending does not later close the chosen
  // socket.
  apPending.erase(std::find(apPending.begin(), apPending.end(), p));
  plat::MonoTime tWait = plat::monoNow();
  p->waitDeath();
  if (con.hasTimingLog()) {
    const char* szOutcome = p->m_err ? "failed" : pChosen ? "succeeded but was discarded" : "succeeded";
    timingLog(plat::Logf("%v connection attempt to %v with timeout %v ms took %v and %v, waiting for thread took %v",
                            attemptKind(p->m_sockAddr), p->m_sockAddr, uTimeoutMs,
                            formatDuration(p->m_durElapsedTime), szOutcome, formatElapsed(tWait)));
  }
  // Once a socket is chosen, later successes are not vetted; they fall through to be closed and do
  // not count as failures.
  if (pChosen == nullptr && isUsableSocket(con, ctx, *p, services)) {
    pChosen = p;
    return;
  }
  // This covers refused sockets as well as failed dials, so an address turned down for its
  // certificate or port kind is also skipped until its time-to-live ends.
  if (p->m_err) {
    ++con.m_nConnectFailures;
    g_mapConnectFailures().store(p->m_sockAddr.m_sAddressAndPort, p->m_timeFailure);
    lastErr = p->m_err;
    closeSocket(p->m_socket);
  } else if (pChosen != p) {
    closeSocket(p->m_socket);
  }
}

// Each pending dial is cancelled and its task waited for.
void connectRace::discardPending() {
  // All dials are cancelled before any is waited for, so they wind down side by side and the wait
  // is about that of the slowest one. Cancelled attempts do not enter the failure map, as nothing
  // was learned about their addresses.
  for (ConnectThread* p : apPending) {
    if (p->m_cancelConnect) p->m_cancelConnect();
  }
  for (ConnectThread* p : apPending) {
    plat::MonoTime tWait = plat::monoNow();
    p->waitDeath();
    if (con.hasTimingLog()) {
      timingLog(plat::Logf("Discarded connection attempt to %v, waiting for thread took %v", p->m_sockAddr,
                              formatElapsed(tWait)));
    }
    // A dial may have succeeded before the cancel reached it, and its socket must not stay open.
    closeSocket(p->m_socket);
  }
  apPending.clear();
}

// The session takes the chosen attempt's socket; without one, the last
// failure tells why.
Error adoptChosen(corvantaConnection& con, connectRace& race) {
  const ConParams& params = con.m_params;
  if (ConnectThread* pChosen = race.pChosen) {
    // Moving the socket out leaves the attempt's own pointer empty, so the destruction of the race
    // cannot close it.
    con.m_socket = std::move(pChosen->m_socket);
    con.m_nFrameBytesToRead = -1;
    con.m_sCertStatus = pChosen->m_sCertStatus;
    con.m_durConnectTime = pChosen->m_durElapsedTime;
    con.m_sConnectedHostName = pChosen->m_sockAddr.m_sResolvedHostName;
    return Error();
  }
  // This is the failure settled last, not necessarily that of the last target. Without one, no
  // attempt was made at all, because connectTargets left nothing to try.
  if (race.lastErr) return con.makeDriverError(race.lastErr, "Failed to connect to %v", params.M_sHostName);
  return con.makeDriverError(Error(),
                             "Failed to connect to %v because all IP addresses for this database have had recent "
                             "connection failures within the Connect Failure Time-to-Live of %v seconds",
                             params.M_sHostName, params.M_uConnectFailureTTL);
}

}  // namespace

Error connectToHost(corvantaConnection& con, const plat::Context& ctx, const std::vector<nameAddress>& aTargets,
                    const ConnectServices& services) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter connectToHost %v", con.String()));
  struct Leave {
    corvantaConnection& con;
    ~Leave() {
      if (con.hasTraceLog()) traceLog(plat::Logf("< leave connectToHost %v", con.String()));
    }
  } leave{con};

  choosePorts(con);
  if (con.hasDebugLog()) {
    debugLog(plat::Logf("Before connect loop: g_mapConnectFailures=%v", formatSyncMap(g_mapConnectFailures())));
  }
  const std::vector<socketAddress> aSockAddrs = connectTargets(con, aTargets);

  con.m_nConnectAttempts = 0;
  plat::MonoTime tStart = plat::monoNow();
  connectRace race{con, ctx, services, aSockAddrs};
  race.run();
  // The total includes vetting and waiting for discarded attempts, whereas the connect time taken
  // from the chosen attempt covers its dial alone.
  con.m_durConnectTotalTime = plat::monoNow() - tStart;
  if (con.hasTimingLog()) {
    timingLog(plat::Logf("%v connection total time %v", con.m_params.M_sHostName,
                            formatDuration(con.m_durConnectTotalTime)));
  }
  return adoptChosen(con, race);
}

}  // namespace corvantasql
