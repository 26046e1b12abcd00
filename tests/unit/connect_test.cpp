// The staggered parallel connect against a scripted dialer: which targets
// are tried in which order, how attempts are staggered and capped, how
// completed attempts are vetted, the failure cache, and that only the
// chosen socket stays open.
#include "corvantasql/session/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "corvantasql/session/connection.h"
#include "corvantasql/wire/ws_upgrade.h"
#include "platform/socket.h"
#include "thread_fault.h"
#include "platform/format.h"

using corvantasql::connectToHost;
using corvantasql::ConnectServices;
using corvantasql::ConnectThread;
using corvantasql::corvantaConnection;
using corvantasql::nameAddress;
using corvantasql::socketAddress;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_nOpenSockets{0};

// A connected socket that answers the WebSocket upgrade as scripted. The
// reply's "{accept}" is replaced by the right answer to the key sent.
class FakeConn : public plat::StreamConn {
 public:
  FakeConn(std::string sRemote, bool bTLS, std::string sReply)
      : m_sRemote(std::move(sRemote)), m_bTLS(bTLS), m_sReplyTemplate(std::move(sReply)) {
    ++g_nOpenSockets;
  }
  ~FakeConn() override {
    if (!m_bClosed) --g_nOpenSockets;
  }
  plat::Error write(plat::ByteView ab) override {
    if (m_bFailWrite) return plat::Error::New("write tcp: broken pipe");
    std::string s(plat::asText(ab));
    m_sWritten += s;
    size_t nKey = s.find("Sec-WebSocket-Key: ");
    if (nKey != std::string::npos) {
      std::string sKey = s.substr(nKey + 19, s.find("\r\n", nKey) - nKey - 19);
      std::string sReply = m_sReplyTemplate;
      size_t n = sReply.find("{accept}");
      if (n != std::string::npos) sReply.replace(n, 8, corvantasql::webSocketAcceptFor(sKey));
      m_sPending += sReply;
    }
    return {};
  }
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override {
    if (m_nDeadlineCalls++ == 0) m_firstReadDeadline = t;
    m_readDeadline = t;
    return {};
  }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime>) override { return {}; }
  plat::Error close() override {
    if (m_bClosed) return plat::ErrNetClosed();
    m_bClosed = true;
    --g_nOpenSockets;
    return {};
  }
  bool isClosed() const override { return m_bClosed; }
  std::string localAddr() const override { return "127.0.0.1:40000"; }
  std::string remoteAddr() const override { return m_sRemote; }
  bool isTLS() const override { return m_bTLS; }

  std::string m_sWritten;
  bool m_bFailWrite = false;
  int m_nDeadlineCalls = 0;
  std::optional<plat::MonoTime> m_readDeadline;
  std::optional<plat::MonoTime> m_firstReadDeadline;

  plat::Result<size_t> readPending(std::span<uint8_t> ab) { return readSome(ab); }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override {
    if (m_sPending.empty()) return {0, plat::ErrEOF()};
    size_t n = std::min(ab.size(), m_sPending.size());
    std::copy_n(m_sPending.begin(), n, ab.begin());
    m_sPending.erase(0, n);
    return {n, {}};
  }

 private:
  std::string m_sRemote;
  bool m_bTLS;
  std::string m_sReplyTemplate;
  std::string m_sPending;
  bool m_bClosed = false;
};

const std::string kGoodReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {accept}\r\n\r\n";

// What the dialer does for one address-and-port text.
struct DialScript {
  enum Kind { Succeed, Fail, BlackHole } kind = Succeed;
  std::chrono::milliseconds delay{0};
  std::string sReply = kGoodReply;
  // The dial completes only once the upgrade reply of this address was
  // read (or its context ends): an order of completion that holds however
  // the threads are scheduled.
  std::string sAfterReplyOf = {};
};

// A scripted network, with the other services of the connect.
class FakeNet {
 public:
  std::map<std::string, DialScript> mapScripts;  // unknown targets succeed
  std::mutex mutex;
  std::vector<std::string> asDialed;  // in start order
  std::vector<std::string> asCancelled;
  int nInFlight = 0;
  int nMaxInFlight = 0;
  std::function<void(corvantaConnection&, ConnectThread&)> checkCert = [](corvantaConnection&, ConnectThread& a) {
    a.m_sCertStatus = "cert ok for " + a.m_sockAddr.m_sAddressAndPort;
  };
  // Gateway's port offers for the configuration exchange, and its result.
  corvantasql::gtwConfig gtw;
  plat::Error errConfig;
  std::chrono::milliseconds configDelay{0};
  std::vector<std::string> asConfigExchanges;
  std::vector<std::optional<plat::MonoTime>> aConfigDeadlines;
  plat::Error errRandom;
  std::vector<FakeConn*> apTLSSockets;
  std::set<std::string> setReplied;  // addresses whose upgrade reply was read

  bool replied(const std::string& sAddress) {
    std::lock_guard<std::mutex> lk(mutex);
    return setReplied.count(sAddress) != 0;
  }

  void reset() {
    mapScripts.clear();
    asDialed.clear();
    asCancelled.clear();
    nMaxInFlight = 0;
    checkCert = [](corvantaConnection&, ConnectThread& a) {
      a.m_sCertStatus = "cert ok for " + a.m_sockAddr.m_sAddressAndPort;
    };
    gtw = {};
    errConfig = {};
    asConfigExchanges.clear();
    aConfigDeadlines.clear();
    errRandom = {};
    apTLSSockets.clear();
    setReplied.clear();
  }

  ConnectServices services() {
    ConnectServices s;
    s.dial = [this](const plat::Context& ctx, const socketAddress& target,
                    std::chrono::milliseconds timeout) -> plat::Result<std::unique_ptr<plat::StreamConn>> {
      DialScript script;
      {
        std::lock_guard<std::mutex> lk(mutex);
        asDialed.push_back(target.m_sAddressAndPort);
        auto it = mapScripts.find(target.m_sAddressAndPort);
        if (it != mapScripts.end()) script = it->second;
        nMaxInFlight = std::max(nMaxInFlight, ++nInFlight);
      }
      struct Done {
        FakeNet* p;
        ~Done() {
          std::lock_guard<std::mutex> lk(p->mutex);
          --p->nInFlight;
        }
      } done{this};
      if (script.kind == DialScript::BlackHole) {
        bool bDone = timeout.count() == 0 ? (ctx.wait(), true) : ctx.wait(timeout);
        if (bDone) {
          std::lock_guard<std::mutex> lk(mutex);
          asCancelled.push_back(target.m_sAddressAndPort);
          return {nullptr, plat::Error::Wrap(plat::Messagef("dial tcp %v: operation was canceled", target.m_sAddressAndPort),
                                             ctx.Err())};
        }
        return {nullptr, plat::Error::Wrap(plat::Messagef("dial tcp %v: i/o timeout", target.m_sAddressAndPort), plat::ErrTimeout())};
      }
      if (!script.sAfterReplyOf.empty()) {
        while (!replied(script.sAfterReplyOf) && !ctx.Done()) ctx.wait(1ms);
        if (ctx.Done()) return {nullptr, plat::Error::Wrap("dial canceled", ctx.Err())};
      }
      if (script.delay.count() != 0 && ctx.wait(script.delay)) {
        return {nullptr, plat::Error::Wrap("dial canceled", ctx.Err())};
      }
      if (script.kind == DialScript::Fail) {
        return {nullptr, plat::Errorf("dial tcp %v: connection refused", target.m_sAddressAndPort)};
      }
      auto conn = std::make_unique<FakeConn>(target.m_sAddressAndPort, target.m_configTLS.has_value(), script.sReply);
      if (target.m_configTLS) {
        std::lock_guard<std::mutex> lk(mutex);
        apTLSSockets.push_back(conn.get());
      }
      return {std::move(conn), {}};
    };
    s.checkCert = [this](corvantaConnection& con, ConnectThread& a) { checkCert(con, a); };
    s.readHttpHeaders = [this](plat::StreamConn& socket) {
      // The reader of the upgrade reply, as simple as the fake needs.
      ConnectServices::HttpHeaders h;
      std::string sLine;
      uint8_t by;
      while (true) {
        auto r = static_cast<FakeConn&>(socket).readPending(std::span<uint8_t>(&by, 1));
        if (r.err) {
          h.err = r.err;
          return h;
        }
        h.abRaw.push_back(by);
        sLine += char(by);
        if (by != '\n') continue;
        if (sLine == "\r\n") {
          std::lock_guard<std::mutex> lk(mutex);
          setReplied.insert(socket.remoteAddr());
          return h;
        }
        while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n')) sLine.pop_back();
        h.asLines.push_back(sLine);
        sLine.clear();
      }
    };
    s.configMessageHandshake = [this](corvantaConnection& con, plat::StreamConn& socket, const plat::Context& ctx) {
      std::this_thread::sleep_for(configDelay);
      asConfigExchanges.push_back(socket.remoteAddr());
      aConfigDeadlines.push_back(ctx.Deadline());
      if (errConfig) return errConfig;
      con.m_gtwConfig = gtw;
      return plat::Error();
    };
    s.randomBytes = [this](std::span<uint8_t> ab) {
      if (errRandom) return std::exchange(errRandom, plat::Error());  // fails once
      std::fill(ab.begin(), ab.end(), 0x5A);
      return plat::Error();
    };
    return s;
  }
};

std::vector<nameAddress> targets(std::initializer_list<const char*> asAddresses) {
  std::vector<nameAddress> a;
  for (const char* s : asAddresses) a.push_back({std::string("gw-") + s, s});
  return a;
}

class Connect : public ::testing::Test {
 protected:
  std::unique_ptr<corvantaConnection> m_con = std::make_unique<corvantaConnection>();
  FakeNet m_net;
  int m_nOpenBefore = 0;

  void SetUp() override { m_nOpenBefore = g_nOpenSockets.load(); }

  // Parameters as the session would have them, with a host text of the
  // test's own so that failure-cache entries of other tests do not matter.
  void params(const std::string& sJSONMembers) {
    auto r = corvantasql::ParseConParams("{" + sJSONMembers + "}");
    ASSERT_FALSE(r.err) << r.err.text();
    m_con->m_params = r.value;
  }
  plat::Error connect(const std::vector<nameAddress>& aTargets, const plat::Context& ctx = plat::Background()) {
    ConnectServices s = m_net.services();
    return connectToHost(*m_con, ctx, aTargets, s);
  }
  int openSockets() const { return g_nOpenSockets.load() - m_nOpenBefore; }
};

// Each test uses its own addresses (10.<test>.x.y), since the failure cache
// is process-wide.

TEST_F(Connect, PortsAndTheirOrderFollowTheTLSMode) {
  struct Case {
    const char* szMode;
    std::vector<std::string> asExpected;
  } aCases[] = {
      {"DISABLE", {"10.1.0.1:1025", "10.1.0.2:1025"}},
      {"ALLOW", {"10.1.0.1:1025", "10.1.0.1:443", "10.1.0.2:1025", "10.1.0.2:443"}},
      {"PREFER", {"10.1.0.1:443", "10.1.0.1:1025", "10.1.0.2:443", "10.1.0.2:1025"}},
      {"REQUIRE", {"10.1.0.1:443", "10.1.0.2:443"}},
      {"VERIFY-CA", {"10.1.0.1:443", "10.1.0.2:443"}},
      {"verify-full", {"10.1.0.1:443", "10.1.0.2:443"}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szMode);
    m_con = std::make_unique<corvantaConnection>();
    m_net.asDialed.clear();
    // One attempt at a time, so the order of the dials is the target order.
    params(std::string(R"("host":"gw1","concurrent_limit":"1","sslmode":")") + c.szMode + "\"");
    for (const auto& s : c.asExpected) m_net.mapScripts[s] = {DialScript::Fail};
    plat::Error err = connect(targets({"10.1.0.1", "10.1.0.2"}));
    ASSERT_TRUE(err);
    EXPECT_EQ(m_net.asDialed, c.asExpected);
    EXPECT_EQ(m_con->m_nConnectAttempts, static_cast<int>(c.asExpected.size()));
    EXPECT_EQ(m_con->m_nConnectFailures, static_cast<int>(c.asExpected.size()));
    // The error names the host and carries the failure handled last.
    EXPECT_THAT(err.text(), HasSubstr("[Corvanta SQL Driver] Failed to connect to gw1\n"));
    EXPECT_THAT(err.text(), HasSubstr("Caused by dial tcp " + c.asExpected.back() + ": connection refused"));
  }
}

TEST_F(Connect, TargetsTextsAndTLSSettings) {
  params(R"("host":"gw2","sslmode":"ALLOW","sslprotocol":"TLSv1.3","sslcipher":"TLS_AES_128_GCM_SHA256")");
  socketAddress v6 = corvantasql::newSocketAddress(*m_con, {"::1", "::1"}, 443);
  EXPECT_EQ(v6.m_sAddressAndPort, "[::1]:443");
  EXPECT_EQ(v6.m_sResolvedHostName, "");
  EXPECT_EQ(v6.String(), "[::1]:443");
  ASSERT_TRUE(v6.m_configTLS);
  EXPECT_EQ(v6.m_configTLS->m_uTLSVersion, 0x0304);
  EXPECT_THAT(v6.m_configTLS->m_auTLSCiphers, ElementsAre(0x1301));

  socketAddress v4 = corvantasql::newSocketAddress(*m_con, {"gwcop1", "10.2.0.1"}, 1025);
  EXPECT_EQ(v4.String(), "gwcop1/10.2.0.1:1025");
  EXPECT_FALSE(v4.m_configTLS);

  // The same address under two names gives one target per port.
  m_net.mapScripts["10.2.0.1:1025"] = {DialScript::Fail};
  m_net.mapScripts["10.2.0.1:443"] = {DialScript::Fail};
  (void)connect({{"gwcop1", "10.2.0.1"}, {"gwcop2", "10.2.0.1"}});
  EXPECT_THAT(m_net.asDialed, ElementsAre("10.2.0.1:1025", "10.2.0.1:443"));
}

TEST_F(Connect, ABlackHoledFirstAddressCostsAboutOneInterval) {
  params(R"("host":"gw3","sslmode":"DISABLE","concurrent_interval":"300","connect_timeout":"20000")");
  m_net.mapScripts["10.3.0.1:1025"] = {DialScript::BlackHole};
  plat::MonoTime t0 = plat::monoNow();
  plat::Error err = connect(targets({"10.3.0.1", "10.3.0.2"}));
  auto elapsed = plat::monoNow() - t0;
  ASSERT_FALSE(err) << err.text();
  EXPECT_GE(elapsed, 300ms);
  // Not the 20 s time-out of the black-holed dial.
  EXPECT_LT(elapsed, 10000ms);
  ASSERT_TRUE(m_con->m_socket);
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.3.0.2:1025");
  EXPECT_EQ(m_con->m_sConnectedHostName, "gw-10.3.0.2");
  // The black-holed dial was cancelled and waited for; it is no failure.
  EXPECT_THAT(m_net.asCancelled, ElementsAre("10.3.0.1:1025"));
  EXPECT_EQ(m_con->m_nConnectAttempts, 2);
  EXPECT_EQ(m_con->m_nConnectFailures, 0);
  EXPECT_FALSE(corvantasql::g_mapConnectFailures().load("10.3.0.1:1025"));
  EXPECT_EQ(openSockets(), 1);
  EXPECT_GE(m_con->m_durConnectTotalTime, 300ms);
}

TEST_F(Connect, AFailedAttemptMakesRoomAtOnceAndTheCapHolds) {
  // Five black holes and a working address, at most two dials at once: the
  // limit is never passed, and each time-out starts the next attempt.
  params(R"("host":"gw4","sslmode":"DISABLE","concurrent_limit":"2","concurrent_interval":"10","connect_timeout":"200")");
  for (int i = 1; i <= 5; ++i) m_net.mapScripts["10.4.0." + std::to_string(i) + ":1025"] = {DialScript::BlackHole};
  plat::Error err = connect(targets({"10.4.0.1", "10.4.0.2", "10.4.0.3", "10.4.0.4", "10.4.0.5", "10.4.0.6"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_net.nMaxInFlight, 2);
  EXPECT_EQ(m_con->m_nConnectAttempts, 6);
  // The last black hole may still be dialling when the working address
  // wins; it is then discarded, not failed.
  EXPECT_GE(m_con->m_nConnectFailures, 4);
  EXPECT_LE(m_con->m_nConnectFailures, 5);
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.4.0.6:1025");
  EXPECT_EQ(openSockets(), 1);
  // Time-outs are failures and enter the cache.
  EXPECT_TRUE(corvantasql::g_mapConnectFailures().load("10.4.0.3:1025"));
}

TEST_F(Connect, AConcurrentLimitOfZeroStillConnects) {
  params(R"("host":"gw5","sslmode":"DISABLE","concurrent_limit":"0","concurrent_interval":"0")");
  m_net.mapScripts["10.5.0.1:1025"] = {DialScript::Fail};
  plat::Error err = connect(targets({"10.5.0.1", "10.5.0.2"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_net.nMaxInFlight, 1);
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.5.0.2:1025");
}

TEST_F(Connect, AnIntervalOfZeroStartsTheNextAttemptAtOnce) {
  params(R"("host":"gw6","sslmode":"DISABLE","concurrent_interval":"0","connect_timeout":"20000")");
  m_net.mapScripts["10.6.0.1:1025"] = {DialScript::BlackHole};
  m_net.mapScripts["10.6.0.2:1025"] = {DialScript::BlackHole};
  plat::MonoTime t0 = plat::monoNow();
  plat::Error err = connect(targets({"10.6.0.1", "10.6.0.2", "10.6.0.3"}));
  ASSERT_FALSE(err) << err.text();
  // Not the two default intervals (2 s) that the third attempt would
  // otherwise wait for.
  EXPECT_LT(plat::monoNow() - t0, 2000ms);
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.6.0.3:1025");
  EXPECT_EQ(openSockets(), 1);
}

TEST_F(Connect, TheFailureCacheSkipsRecentFailuresForTheirTimeToLive) {
  params(R"("host":"gw7","sslmode":"DISABLE","connect_failure_ttl":"60","log":"8")");
  m_net.mapScripts["10.7.0.1:1025"] = {DialScript::Fail};
  ASSERT_FALSE(connect(targets({"10.7.0.1", "10.7.0.2"})));
  auto tFailed = corvantasql::g_mapConnectFailures().load("10.7.0.1:1025");
  ASSERT_TRUE(tFailed);
  m_con->m_socket.reset();

  // Within the time-to-live the failed target is skipped with a TIMING line.
  m_net.asDialed.clear();
  ::testing::internal::CaptureStdout();
  plat::Error err = connect(targets({"10.7.0.1", "10.7.0.2"}));
  std::string sOut = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(m_net.asDialed, ElementsAre("10.7.0.2:1025"));
  EXPECT_THAT(sOut, HasSubstr("Fail-fast connection attempt skipped due to failure at " +
                              plat::formatLocalTime(*tFailed) + ", 10.7.0.1:1025 will become usable at " +
                              plat::formatLocalTime(*tFailed + 60s)));
  m_con->m_socket.reset();

  // Every target skipped: nothing is dialled.
  params(R"("host":"gw7","sslmode":"DISABLE","connect_failure_ttl":"60")");
  m_net.asDialed.clear();
  err = connect(targets({"10.7.0.1"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("Failed to connect to gw7 because all IP addresses for this database have had "
                                    "recent connection failures within the Connect Failure Time-to-Live of 60 seconds"));
  EXPECT_TRUE(m_net.asDialed.empty());
  EXPECT_EQ(m_con->m_nConnectAttempts, 0);

  // Once the time-to-live has passed, and for a failure time in the future
  // (the clock went back), the target is tried again.
  struct Case {
    std::chrono::seconds age;
  } aCases[] = {{61s}, {60s}, {-5s}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.age.count());
    corvantasql::g_mapConnectFailures().store("10.7.0.1:1025", plat::wallNow() - c.age);
    m_net.asDialed.clear();
    (void)connect(targets({"10.7.0.1"}));
    EXPECT_THAT(m_net.asDialed, ElementsAre("10.7.0.1:1025"));
  }

  // With the default time-to-live 0 nothing is ever skipped.
  params(R"("host":"gw7","sslmode":"DISABLE")");
  m_net.asDialed.clear();
  (void)connect(targets({"10.7.0.1"}));
  EXPECT_THAT(m_net.asDialed, ElementsAre("10.7.0.1:1025"));
}

TEST_F(Connect, TheChosenAttemptHandsOverItsSocketAndFacts) {
  params(R"("host":"gw8","sslmode":"REQUIRE","connect_timeout":"7000")");
  plat::MonoTime t0 = plat::monoNow();
  plat::Error err = connect({{"gw8cop1", "10.8.0.1"}});
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(m_con->m_socket);
  EXPECT_TRUE(m_con->m_socket->isTLS());
  EXPECT_EQ(m_con->m_sCertStatus, "cert ok for 10.8.0.1:443");
  EXPECT_EQ(m_con->m_sConnectedHostName, "gw8cop1");
  EXPECT_EQ(openSockets(), 1);
  // No configuration exchange outside ALLOW and PREFER.
  EXPECT_TRUE(m_net.asConfigExchanges.empty());

  // The upgrade request went out exactly so, under a deadline that was
  // cleared afterwards.
  auto* p = static_cast<FakeConn*>(m_con->m_socket.get());
  std::string sKey = "WlpaWlpaWlpaWlpaWlpaWg==";  // base64 of sixteen 0x5A bytes
  EXPECT_EQ(p->m_sWritten,
            "GET /gateway HTTP/1.1\r\nHost: 10.8.0.1:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: " + sKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The upgrade ran under "connect_timeout" as its deadline, cleared after.
  EXPECT_EQ(p->m_nDeadlineCalls, 2);
  ASSERT_TRUE(p->m_firstReadDeadline);
  EXPECT_GE(*p->m_firstReadDeadline, t0 + 7000ms);
  EXPECT_LT(*p->m_firstReadDeadline, plat::monoNow() + 7000ms);
  EXPECT_FALSE(p->m_readDeadline);
}

TEST_F(Connect, RefusedAttemptsAreClosedCachedAndTheNextTargetWins) {
  const std::string sGood = kGoodReply;
  struct Case {
    const char* szName;
    std::string sReply;                 // upgrade reply of the first target
    bool bFailCert = false;
    bool bFailRandom = false;
    bool bFailWrite = false;
    std::string sExpected;              // in the first target's error
  } aCases[] = {
      {"certificate", sGood, true, false, false, "TLS certificate verification failed for sslmode=REQUIRE"},
      {"random", sGood, false, true, false, "Failed to obtain random bytes for WebSocket key"},
      {"write", sGood, false, false, true, "Failed to transmit HTTP request to 10.9.0.1:443"},
      {"read", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", false, false, false,
       "Failed to read HTTP response from 10.9.0.1:443"},
      {"second line", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       false, false, false,
       "The database returned an unexpected 129-byte length HTTP response HTTP/1.1 101 Switching Protocols\\x0a"
       "Connection: Upgrade\\x0aUpgrade: websocket\\x0aSec-WebSocket-Accept: "},
      {"status", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n\r\n", false, false, false,
       "The database returned an unexpected 39-byte length HTTP response HTTP/1.1 200 OK\\x0aUpgrade: websocket\n"},
      {"accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       false, false, false, "does not answer the key sent"},
      {"connection", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       false, false, false, "no Connection header lists Upgrade"},
  };
  int nCase = 0;
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    ++nCase;
    m_con = std::make_unique<corvantaConnection>();
    m_net.reset();
    params(R"("host":"gw9","sslmode":"REQUIRE")");
    // Each case has its own addresses, as the failure cache remembers them.
    std::string sBad = "10.9." + std::to_string(nCase) + ".1";
    std::string sGoodAddr = "10.9." + std::to_string(nCase) + ".2";
    m_net.mapScripts[sBad + ":443"] = {DialScript::Succeed, 0ms, c.sReply};
    m_net.mapScripts[sGoodAddr + ":443"] = {DialScript::Succeed, 100ms, kGoodReply};
    if (c.bFailCert) {
      m_net.checkCert = [sBad](corvantaConnection& con, ConnectThread& a) {
        if (a.m_sockAddr.m_sAddressAndPort == sBad + ":443") {
          a.m_err = con.makeDriverError(plat::Error(), "TLS certificate verification failed for sslmode=%v: expired",
                                        con.m_params.M_sSSLMode);
        }
      };
    }
    if (c.bFailRandom) m_net.errRandom = plat::Error::New("no entropy");
    std::string sExpected = c.sExpected;
    size_t n = sExpected.find("10.9.0.1");
    if (n != std::string::npos) sExpected.replace(n, 8, sBad);

    FakeNet* pNet = &m_net;
    if (c.bFailWrite) {
      // The first TLS socket made refuses writes.
      ConnectServices s = m_net.services();
      auto dial = s.dial;
      s.dial = [dial, sBad](const plat::Context& ctx, const socketAddress& t, std::chrono::milliseconds to) {
        auto r = dial(ctx, t, to);
        if (r.value && t.m_sAddressAndPort == sBad + ":443") static_cast<FakeConn*>(r.value.get())->m_bFailWrite = true;
        return r;
      };
      plat::Error err = connectToHost(*m_con, plat::Background(), targets({sBad.c_str(), sGoodAddr.c_str()}), s);
      ASSERT_FALSE(err) << err.text();
    } else {
      plat::Error err = connect(targets({sBad.c_str(), sGoodAddr.c_str()}));
      ASSERT_FALSE(err) << err.text();
    }
    (void)pNet;
    EXPECT_EQ(m_con->m_socket->remoteAddr(), sGoodAddr + ":443");
    EXPECT_EQ(m_con->m_nConnectFailures, 1);
    EXPECT_TRUE(corvantasql::g_mapConnectFailures().load(sBad + ":443"));
    EXPECT_EQ(openSockets(), 1);
    m_con->m_socket.reset();

    // With the good target gone, the error shows the refusal.
    m_con = std::make_unique<corvantaConnection>();
    params(R"("host":"gw9","sslmode":"REQUIRE")");
    m_net.mapScripts[sBad + ":443"] = {DialScript::Succeed, 0ms, c.sReply};
    if (c.bFailRandom) m_net.errRandom = plat::Error::New("no entropy");
    plat::Error err;
    if (c.bFailWrite) {
      ConnectServices s = m_net.services();
      auto dial = s.dial;
      s.dial = [dial](const plat::Context& ctx, const socketAddress& t, std::chrono::milliseconds to) {
        auto r = dial(ctx, t, to);
        if (r.value) static_cast<FakeConn*>(r.value.get())->m_bFailWrite = true;
        return r;
      };
      err = connectToHost(*m_con, plat::Background(), targets({sBad.c_str()}), s);
    } else {
      err = connect(targets({sBad.c_str()}));
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr("Failed to connect to gw9\n"));
    EXPECT_THAT(err.text(), HasSubstr(sExpected));
    EXPECT_EQ(openSockets(), 0);
  }
}

TEST_F(Connect, PreferRefusesALegacySocketWhenTheGatewayOffersHTTPS) {
  // The legacy attempt completes first (the HTTPS dial is slow) and is
  // refused; the HTTPS socket then passes.
  params(R"("host":"gw10","sslmode":"PREFER","concurrent_interval":"20")");
  m_net.mapScripts["10.10.0.1:443"] = {DialScript::Succeed, 200ms, kGoodReply};
  m_net.gtw.M_bSupportsTLS = true;
  m_net.gtw.M_byOffersLegacyPort = 1;
  m_net.gtw.M_byOffersHTTPSPort = 1;
  auto [logonCtx, cancel] = plat::WithTimeout(plat::Background(), 60s);
  plat::Error err = connect(targets({"10.10.0.1"}), logonCtx);
  ASSERT_FALSE(err) << err.text();
  // Both ports are dialled; which dial starts first is up to the scheduler
  // (the second starts 20 ms after the first, on a thread of its own).
  EXPECT_THAT(m_net.asDialed, UnorderedElementsAre("10.10.0.1:443", "10.10.0.1:1025"));
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.10.0.1:443");
  EXPECT_THAT(m_net.asConfigExchanges, ElementsAre("10.10.0.1:1025", "10.10.0.1:443"));
  // Both exchanges ran under the logon deadline.
  EXPECT_THAT(m_net.aConfigDeadlines, ElementsAre(logonCtx.Deadline(), logonCtx.Deadline()));
  cancel();
  EXPECT_EQ(m_con->m_nConnectFailures, 1);
  EXPECT_TRUE(corvantasql::g_mapConnectFailures().load("10.10.0.1:1025"));
  EXPECT_EQ(openSockets(), 1);

  // Without the HTTPS socket the refusal is the error.
  m_con = std::make_unique<corvantaConnection>();
  params(R"("host":"gw10","sslmode":"PREFER")");
  m_net.mapScripts["10.10.0.2:443"] = {DialScript::Fail};
  err = connect(targets({"10.10.0.2"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("sslmode=PREFER cannot use Corvanta port 1025 connection because the database has "
                                    "HTTPS connections enabled, but a connection cannot be made on HTTPS port 443"));
}

TEST_F(Connect, AllowRefusesATLSSocketWhenTheGatewayOffersTheLegacyPort) {
  params(R"("host":"gw11","sslmode":"ALLOW")");
  m_net.mapScripts["10.11.0.1:1025"] = {DialScript::Fail};
  m_net.gtw.M_bSupportsTLS = true;
  m_net.gtw.M_byOffersLegacyPort = 1;
  m_net.gtw.M_byOffersHTTPSPort = 1;
  plat::Error err = connect(targets({"10.11.0.1"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("sslmode=ALLOW cannot use HTTPS port 443 connection because the database has "
                                    "Corvanta port connections enabled, but a connection cannot be made on Corvanta "
                                    "port 1025"));
  EXPECT_EQ(m_con->m_nConnectFailures, 2);
  EXPECT_EQ(openSockets(), 0);

  // A gateway without TLS offers counts as offering only the legacy port:
  // the legacy socket passes.
  m_con = std::make_unique<corvantaConnection>();
  params(R"("host":"gw11","sslmode":"ALLOW")");
  m_net.gtw = {};
  err = connect(targets({"10.11.0.2"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.11.0.2:1025");

  // A failing configuration exchange refuses the socket with its error.
  m_con = std::make_unique<corvantaConnection>();
  params(R"("host":"gw11","sslmode":"ALLOW")");
  m_net.errConfig = plat::Error::New("The Corvanta Database did not provide the expected Config Response parcel");
  err = connect(targets({"10.11.0.3"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("Caused by The Corvanta Database did not provide the expected Config Response parcel"));
  EXPECT_EQ(openSockets(), 0);
}

TEST_F(Connect, TheFirstUsableInCompletionOrderWinsAndTheRestAreClosed) {
  // Three targets dial at once; the second completes first but its vetting
  // fails; the third completes next and wins although the first (slow) one
  // would pass too. Each completes only after the one before was vetted.
  params(R"("host":"gw12","sslmode":"PREFER","concurrent_limit":"6","concurrent_interval":"1","log":"8")");
  m_net.mapScripts["10.12.0.1:443"] = {DialScript::Succeed, 0ms, kGoodReply, "10.12.0.3:443"};
  m_net.mapScripts["10.12.0.2:443"] = {DialScript::Succeed, 0ms, "HTTP/1.1 403 Forbidden\r\n\r\n"};
  m_net.mapScripts["10.12.0.3:443"] = {DialScript::Succeed, 0ms, kGoodReply, "10.12.0.2:443"};
  m_net.mapScripts["10.12.0.1:1025"] = {DialScript::BlackHole};
  m_net.mapScripts["10.12.0.2:1025"] = {DialScript::BlackHole};
  m_net.mapScripts["10.12.0.3:1025"] = {DialScript::BlackHole};
  ::testing::internal::CaptureStdout();
  plat::Error err = connect(targets({"10.12.0.1", "10.12.0.2", "10.12.0.3"}));
  std::string sOut = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m_con->m_socket->remoteAddr(), "10.12.0.3:443");
  EXPECT_EQ(openSockets(), 1);
  EXPECT_THAT(sOut, HasSubstr("Attempting HTTPS connection 1 to 10.12.0.1:443"));
  EXPECT_THAT(sOut, HasSubstr("Attempting Corvanta connection 2 to 10.12.0.1:1025"));
  EXPECT_THAT(sOut, HasSubstr("HTTPS connection attempt to gw-10.12.0.2/10.12.0.2:443 with timeout 10000 ms took"));
  EXPECT_THAT(sOut, HasSubstr("Discarded connection attempt to gw-10.12.0.1/10.12.0.1:443, waiting for thread took"));
  EXPECT_THAT(sOut, HasSubstr("gw12 connection total time"));
}

TEST_F(Connect, TraceLinesShowTheAttemptRecord) {
  params(R"("host":"gw13","sslmode":"DISABLE","log":"1")");
  ::testing::internal::CaptureStdout();
  plat::Error err = connect(targets({"10.13.0.1"}));
  std::string sOut = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(sOut, HasSubstr("> enter connectToHost "));
  EXPECT_THAT(sOut, HasSubstr("< leave connectToHost "));
  EXPECT_THAT(sOut, HasSubstr("> enter ConnectThread.run "));
  EXPECT_THAT(sOut, HasSubstr("thread={m_sockAddr:gw-10.13.0.1/10.13.0.1:1025 m_socket:"));
  EXPECT_THAT(sOut, HasSubstr("< leave isUsableSocket "));
}

// An attempt whose thread throws (memory ran out, or any other fault), at
// its start or once it holds a dialled socket, fails like a refused dial:
// the host's process goes on, the connecting thread is told, the failure
// is counted and cached, no socket stays open, and the error is the
// driver's. Among parallel attempts, one that throws leaves the others to
// win.
TEST_F(Connect, AnAttemptWhoseThreadThrowsFailsLikeARefusedDial) {
  using threadfault::kind;
  int nCase = 0;
  for (const threadfault::faultCase& c : threadfault::kFaultCases) {
    SCOPED_TRACE(c.szName);
    ++nCase;
    const std::string sNet = "10.14." + std::to_string(nCase) + ".";
    const std::string sCause = threadfault::expectedCause("connect attempt", c.what);

    // Every attempt throws: the connect fails with the last one's error.
    m_con = std::make_unique<corvantaConnection>();
    params(R"("host":"gw14","sslmode":"DISABLE","concurrent_limit":"1")");
    {
      threadfault::threadFault fault("connect attempt", c.point, c.what);
      auto done = std::async(std::launch::async, [&] { return connect(targets({(sNet + "1").c_str(), (sNet + "2").c_str()})); });
      ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the connecting thread was never told";
      plat::Error err = done.get();
      EXPECT_EQ(fault.thrown(), 2);
      ASSERT_TRUE(err);
      EXPECT_THAT(err.text(), HasSubstr("[Corvanta SQL Driver] Failed to connect to gw14\n"));
      EXPECT_THAT(err.text(), HasSubstr("[Corvanta SQL Driver] Connection attempt to gw-" + sNet + "2/" + sNet +
                                        "2:1025 failed\n"));
      EXPECT_THAT(err.text(), HasSubstr("Caused by " + sCause));
    }
    EXPECT_EQ(m_con->m_nConnectAttempts, 2);
    EXPECT_EQ(m_con->m_nConnectFailures, 2);
    EXPECT_FALSE(m_con->m_socket);
    EXPECT_EQ(openSockets(), 0);
    EXPECT_TRUE(corvantasql::g_mapConnectFailures().load(sNet + "1:1025"));
    EXPECT_TRUE(corvantasql::g_mapConnectFailures().load(sNet + "2:1025"));

    // Two attempts at once, the first to get there throws: the other wins.
    m_con = std::make_unique<corvantaConnection>();
    params(R"("host":"gw14","sslmode":"DISABLE","concurrent_limit":"2","concurrent_interval":"0")");
    {
      threadfault::threadFault fault("connect attempt", c.point, c.what, 1, 2);
      auto done = std::async(std::launch::async, [&] { return connect(targets({(sNet + "3").c_str(), (sNet + "4").c_str()})); });
      ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the connecting thread was never told";
      plat::Error err = done.get();
      EXPECT_EQ(fault.thrown(), 1);
      ASSERT_FALSE(err) << err.text();
    }
    ASSERT_TRUE(m_con->m_socket);
    EXPECT_THAT(m_con->m_socket->remoteAddr(), ::testing::AnyOf(sNet + "3:1025", sNet + "4:1025"));
    EXPECT_EQ(m_con->m_nConnectAttempts, 2);
    EXPECT_EQ(openSockets(), 1);
    m_con.reset();
  }
}

TEST(WorkerThreadList, WaitsForTheFirstCompletionOrTheDuration) {
  corvantasql::WorkerThreadList list;
  plat::MonoTime t0 = plat::monoNow();
  EXPECT_TRUE(list.waitForThreads(50ms).empty());
  EXPECT_GE(plat::monoNow() - t0, 50ms);

  // Two completions reported before the wait come back together, in order.
  ConnectThread a, b;
  list.reportCompletion(&a);
  list.reportCompletion(&b);
  EXPECT_THAT(list.waitForThreads(0ns), ElementsAre(&a, &b));

  // A completion reported by another thread wakes a waiter without limit.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    list.reportCompletion(&a);
  });
  EXPECT_THAT(list.waitForThreads(0ns), ElementsAre(&a));
  t.join();
  EXPECT_TRUE(list.takeCompletedThreads().empty());
}

TEST(FailureCache, FormatSyncMap) {
  plat::ConcurrentMap<std::string, plat::WallTime> map;
  EXPECT_EQ(corvantasql::formatSyncMap(map), "{}");
  plat::WallTime t = plat::wallNow();
  map.store("10.0.0.1:1025", t);
  EXPECT_EQ(corvantasql::formatSyncMap(map), "{10.0.0.1:1025=" + plat::formatLocalTime(t) + "}");
  map.store("10.0.0.2:443", t);
  std::string sA = "10.0.0.1:1025=" + plat::formatLocalTime(t), sB = "10.0.0.2:443=" + plat::formatLocalTime(t);
  EXPECT_THAT(corvantasql::formatSyncMap(map), ::testing::AnyOf("{" + sA + ", " + sB + "}", "{" + sB + ", " + sA + "}"));
}

}  // namespace
