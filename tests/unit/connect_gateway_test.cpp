// Discovery and the staggered connect over real sockets: against the
// simulated gateway (tests/gateway, started as a child process on
// 127.0.0.1 and 127.0.0.2) for the TLS dial, the WebSocket upgrade and the
// configuration exchange of the ALLOW and PREFER modes, and against a
// black-holed address (a listener whose queue is full, so that the kernel
// drops further SYNs) for the staggering. Communication-processor names
// come from libnss_wrapper (see nss_hosts.h). Only the chosen socket may
// stay open: the process's descriptors are counted.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/discovery.h"
#include "corvantasql/session/startup.h"
#include "nss_hosts.h"
#include "platform/fd.h"
#include "platform/socket.h"
#include "real_peer.h"

extern char** environ;

using corvantasql::corvantaConnection;
using corvantasql::nameAddress;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

const char kHosts[] =
    "127.0.0.3 gwcop1\n"  // black-holed
    "127.0.0.2 gwcop2\n"  // the gateway
    "127.0.0.1 gw\n";

// The process's sockets and the event descriptors that come with them.
// (Other descriptors are opened lazily for good, such as the debug
// information that error texts' stack lines are read from.)
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char szTarget[256];
    std::string sLink = std::string("/proc/self/fd/") + e->d_name;
    ssize_t nLen = ::readlink(sLink.c_str(), szTarget, sizeof szTarget - 1);
    if (nLen <= 0) continue;
    std::string_view sTarget(szTarget, static_cast<size_t>(nLen));
    if (sTarget.starts_with("socket:") || sTarget.starts_with("anon_inode:")) ++n;
  }
  ::closedir(d);
  return n;
}

// The simulated gateway as a child process, on 127.0.0.1, .2, .5 and .6.
class GatewayProcess {
 public:
  std::string m_sWhyNot;  // why it could not be started
  uint32_t m_uPort = 0, m_uTLSPort = 0;

  void start() {
    if (::access("/usr/bin/python3", X_OK) != 0) {
      m_sWhyNot = "/usr/bin/python3 is not installed";
      return;
    }
    int aPipe[2];
    if (::pipe2(aPipe, O_CLOEXEC) != 0) {
      m_sWhyNot = "pipe failed";
      return;
    }
    plat::UniqueFd readEnd(aPipe[0]), writeEnd(aPipe[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDOUT_FILENO);
    // The child gets this process's environment without the preloaded
    // libraries and the test host names, and finds its package.
    std::vector<std::string> asEnv;
    for (char** p = environ; *p != nullptr; ++p) {
      std::string s(*p);
      if (s.rfind("LD_PRELOAD=", 0) == 0 || s.rfind("NSS_WRAPPER", 0) == 0 || s.rfind("PYTHONPATH=", 0) == 0) continue;
      asEnv.push_back(s);
    }
    asEnv.push_back(std::string("PYTHONPATH=") + CVT_SOURCE_DIR + "/tests/gateway");
    std::vector<char*> apEnv;
    for (auto& s : asEnv) apEnv.push_back(s.data());
    apEnv.push_back(nullptr);
    // Two plain hosts, one that leaves its upgrade reply unfinished and one
    // whose reply does not answer the key.
    static const char kScript[] = R"(
import os, signal, threading
from corvanta_gateway.server import Gateway
gw = Gateway(hosts=["127.0.0.1", "127.0.0.2", "127.0.0.5", "127.0.0.6"], port=0, tls_port=0)
gw.host_options["127.0.0.5"].upgrade_reply = b"HTTP/1.1 101 Switching Protocols\r\n"
gw.host_options["127.0.0.6"].upgrade_reply = (
    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
gw.start()
print("corvanta_gateway legacy port %d TLS port %d" % (gw.port, gw.tls_port), flush=True)
# Runs until told to stop, or until the test program is gone.
parent = os.getppid()
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: done.set())
while not done.wait(0.2) and os.getppid() == parent:
    pass
gw.stop()
)";
    const char* apArgs[] = {"/usr/bin/python3", "-c", kScript, nullptr};
    int rc = ::posix_spawn(&m_pid, apArgs[0], &fa, nullptr, const_cast<char**>(apArgs), apEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    writeEnd.reset();
    if (rc != 0) {
      m_sWhyNot = std::string("could not start the simulated gateway: ") + std::strerror(rc);
      m_pid = -1;
      return;
    }
    // "corvanta_gateway legacy port N TLS port M"
    std::string sOut;
    plat::MonoTime tEnd = plat::monoNow() + 30s;
    while (sOut.find('\n') == std::string::npos && plat::monoNow() < tEnd) {
      pollfd pfd{readEnd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      sOut.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    if (!std::regex_search(sOut, m, std::regex("legacy port (\\d+) TLS port (\\d+)"))) {
      m_sWhyNot = "the simulated gateway did not start: " + sOut;
      stop();
      return;
    }
    m_uPort = static_cast<uint32_t>(std::stoul(m[1]));
    m_uTLSPort = static_cast<uint32_t>(std::stoul(m[2]));
  }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int nStatus = 0;
    ::waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

GatewayProcess* g_pGateway = nullptr;

// A listener on 127.0.0.3 at the gateway's legacy port whose accept queue
// is full: the kernel drops further SYNs, so a dial there hangs as it would
// against an address that never answers.
class BlackHole {
 public:
  std::string m_sWhyNot;

  explicit BlackHole(uint32_t uPort) {
    m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000003);
    sin.sin_port = htons(static_cast<uint16_t>(uPort));
    int nOne = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::listen(m_listener.get(), 0) != 0) {
      m_sWhyNot = std::string("cannot listen on 127.0.0.3: ") + std::strerror(errno);
      return;
    }
    for (int i = 0; i < 8; ++i) {
      plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      m_aFill.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(50ms);
    auto r = plat::dialTCP(plat::Background(), "127.0.0.3:" + std::to_string(uPort), 150ms);
    if (!r.err || !plat::isTimeout(r.err)) {
      m_sWhyNot = "a full accept queue does not drop connection attempts here";
    }
  }

 private:
  plat::UniqueFd m_listener;
  std::vector<plat::UniqueFd> m_aFill;
};

class ConnectGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_pGateway = new GatewayProcess();
    g_pGateway->start();
  }
  static void TearDownTestSuite() {
    g_pGateway->stop();
    delete g_pGateway;
    g_pGateway = nullptr;
  }
  void SetUp() override {
    if (!g_pGateway->m_sWhyNot.empty()) CVT_REAL_PEER_MISSING(g_pGateway->m_sWhyNot);
  }
  void params(const std::string& sMembers) {
    std::string sJSON = "{" + sMembers + ",\"dbs_port\":\"" + std::to_string(g_pGateway->m_uPort) +
                        "\",\"https_port\":\"" + std::to_string(g_pGateway->m_uTLSPort) + "\"}";
    auto r = corvantasql::ParseConParams(sJSON);
    ASSERT_FALSE(r.err) << r.err.text();
    m_con.m_params = r.value;
  }
  plat::Error open() {
    auto d = corvantasql::discoverCops(m_con);
    if (d.err) return d.err;
    return corvantasql::connectToHost(m_con, plat::Background(), d.value);
  }
  corvantaConnection m_con;
};

// Descriptors of one connected socket of the platform's kind.
int descriptorsPerSocket(uint32_t uPort) {
  int n0 = openDescriptors();
  auto r = plat::dialTCP(plat::Background(), "127.0.0.1:" + std::to_string(uPort), 2s);
  EXPECT_FALSE(r.err) << r.err.text();
  return openDescriptors() - n0;
}

TEST_F(ConnectGateway, TheModesChooseTheirSocketsAndOnlyTheChosenOneStaysOpen) {
  struct Case {
    const char* szMode;
    const char* szInterval;
    bool bTLS;
    int nMaxFailures;
  } aCases[] = {
      {"DISABLE", "1000", false, 0},
      {"ALLOW", "1000", false, 0},
      {"PREFER", "1000", true, 0},
      {"REQUIRE", "1000", true, 0},
      // Both ports dial at once: a legacy socket that completes first is
      // refused (the gateway offers HTTPS) and closed.
      {"PREFER", "0", true, 1},
  };
  int nPerSocket = descriptorsPerSocket(g_pGateway->m_uPort);
  // One TLS session first, so that what the TLS library opens once per
  // process is not counted against the sessions below.
  params(R"("host":"127.0.0.2","sslmode":"REQUIRE")");
  ASSERT_FALSE(open());
  m_con.alwaysCloseSocket(nullptr);
  m_con.m_auPorts.clear();
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szMode);
    int nBefore = openDescriptors();
    params(std::string(R"("host":"127.0.0.2","concurrent_interval":")") + c.szInterval + R"(","sslmode":")" +
           c.szMode + "\"");
    plat::Error err = open();
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(m_con.m_socket);
    EXPECT_EQ(m_con.m_socket->isTLS(), c.bTLS);
    EXPECT_EQ(m_con.m_socket->remoteAddr(),
              "127.0.0.2:" + std::to_string(c.bTLS ? g_pGateway->m_uTLSPort : g_pGateway->m_uPort));
    // The gateway's certificate names the address but its CA is not
    // trusted here: the status says so, and these modes use it anyway.
    EXPECT_EQ(m_con.m_sCertStatus, c.bTLS ? "V,PU,DU,SR,CN,HU,RU,IY,FN,SA" : "");
    EXPECT_EQ(m_con.m_sConnectedHostName, "");
    EXPECT_LE(m_con.m_nConnectFailures, c.nMaxFailures);
    if (std::string(c.szMode) == "ALLOW" || std::string(c.szMode) == "PREFER") {
      // The vetting ran the configuration exchange: the gateway offers both
      // ports.
      EXPECT_TRUE(m_con.m_gtwConfig.M_bSupportsTLS);
      EXPECT_TRUE(m_con.m_gtwConfig.isHTTPSPortAvailable());
      EXPECT_NE(m_con.m_config.M_sDatabaseVersion, "");
    }
    EXPECT_EQ(openDescriptors(), nBefore + nPerSocket);
    m_con.alwaysCloseSocket(nullptr);
    EXPECT_EQ(openDescriptors(), nBefore);
    m_con.m_auPorts.clear();
    m_con.m_config = {};
    m_con.m_gtwConfig = {};
  }
}

TEST_F(ConnectGateway, ABlackHoledFirstCopCostsAboutOneInterval) {
  std::string sWhy = nss_hosts::skipReason();
  if (!sWhy.empty()) CVT_REAL_PEER_MISSING(sWhy);
  BlackHole hole(g_pGateway->m_uPort);
  if (!hole.m_sWhyNot.empty()) CVT_REAL_PEER_MISSING(hole.m_sWhyNot);

  params(R"("host":"gw","sslmode":"DISABLE","concurrent_interval":"400","connect_timeout":"20000")");
  {
    // The next session starts at gwcop1, the black-holed one.
    std::lock_guard<std::mutex> lk(corvantasql::g_mutexHostNameRotations());
    corvantasql::g_mapHostNameRotations()["gw"] = 1;
  }
  int nPerSocket = descriptorsPerSocket(g_pGateway->m_uPort);
  int nBefore = openDescriptors();
  plat::MonoTime t0 = plat::monoNow();
  plat::Error err = open();
  auto elapsed = plat::monoNow() - t0;
  ASSERT_FALSE(err) << err.text();
  EXPECT_GE(elapsed, 400ms);
  // Not the 20 s time-out of the black-holed dial.
  EXPECT_LT(elapsed, 10000ms);
  EXPECT_EQ(m_con.m_socket->remoteAddr(), "127.0.0.2:" + std::to_string(g_pGateway->m_uPort));
  EXPECT_EQ(m_con.m_sConnectedHostName, "gwcop2");
  EXPECT_EQ(m_con.m_nConnectAttempts, 2);
  // The black-holed dial was cancelled, not failed.
  EXPECT_EQ(m_con.m_nConnectFailures, 0);
  EXPECT_EQ(openDescriptors(), nBefore + nPerSocket);
  m_con.alwaysCloseSocket(nullptr);
  EXPECT_EQ(openDescriptors(), nBefore);
}

TEST_F(ConnectGateway, TheUpgradeIsBoundedAndItsReplyChecked) {
  struct Case {
    const char* szHost;
    const char* szExpected;
  } aCases[] = {
      {"127.0.0.5", "Failed to read HTTP response from 127.0.0.5:"},
      {"127.0.0.6", "does not answer the key sent"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szHost);
    int nBefore = openDescriptors();
    params(std::string(R"("sslmode":"REQUIRE","connect_timeout":"500","host":")") + c.szHost + "\"");
    plat::MonoTime t0 = plat::monoNow();
    plat::Error err = open();
    ASSERT_TRUE(err);
    EXPECT_LT(plat::monoNow() - t0, 30000ms);  // bounded by the time-out, not by the peer
    EXPECT_THAT(err.text(), HasSubstr(c.szExpected));
    EXPECT_EQ(openDescriptors(), nBefore);
    EXPECT_FALSE(m_con.m_socket);
  }
}

TEST_F(ConnectGateway, RefusedAndFailedTargetsEnterTheFailureCache) {
  // Nothing listens on 127.0.0.4: the dial is refused at once, the target is
  // cached and skipped by the next session within the time-to-live.
  params(R"("host":"127.0.0.4","sslmode":"DISABLE","connect_failure_ttl":"60")");
  plat::Error err = open();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("Failed to connect to 127.0.0.4\n"));
  EXPECT_THAT(err.text(), HasSubstr("connection refused"));
  EXPECT_EQ(m_con.m_nConnectFailures, 1);
  err = open();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("have had recent connection failures within the Connect Failure Time-to-Live of 60 "
                                    "seconds"));
}

}  // namespace

int main(int argc, char** argv) {
  nss_hosts::runUnderNssWrapper(argc, argv, kHosts);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
