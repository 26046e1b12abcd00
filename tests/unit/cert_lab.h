// The certificates, revocation lists and peers of the certificate-check
// tests, made once per test program in a temporary directory: the openssl
// command makes the CA hierarchy and the leaves (data/make_cert_lab.sh), a
// Python HTTP server serves the CRLs and logs every request, openssl ocsp
// answers for the intermediate CA behind a small HTTP responder, and a listener that never
// answers stands for a revocation server that hangs. Each TLS server is an
// openssl s_server started by the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"

extern char** environ;

namespace certlab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (by its own id) when the object goes.
class Process {
 public:
  // Standard output to a pipe the test reads when `bPipe`, else to `sLog`;
  // standard error to `sLog` (or /dev/null).
  Process(const std::vector<std::string>& asArgs, const std::string& sLog, bool bPipe = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int afd[2] = {-1, -1};
    std::string sErr = sLog.empty() ? "/dev/null" : sLog;
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (bPipe) {
      EXPECT_EQ(::pipe(afd), 0);
      posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
      posix_spawn_file_actions_addclose(&fa, afd[0]);
      posix_spawn_file_actions_addclose(&fa, afd[1]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, sErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, sErr.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const std::string& s : asArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << asArgs[0];
    if (bPipe) {
      ::close(afd[1]);
      m_fdOut = afd[0];
    }
  }
  ~Process() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fdOut >= 0) ::close(m_fdOut);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until a line that starts with `sPrefix`; returns
  // the rest of that line.
  std::string waitForLine(const std::string& sPrefix) {
    std::string sBuf;
    char c;
    while (::read(m_fdOut, &c, 1) == 1) {
      if (c != '\n') {
        sBuf += c;
        continue;
      }
      if (sBuf.rfind(sPrefix, 0) == 0) return sBuf.substr(sPrefix.size());
      sBuf.clear();
    }
    return "";
  }

 private:
  pid_t m_pid = -1;
  int m_fdOut = -1;
};

// A free loopback port (free when asked; nothing holds it afterwards).
inline uint16_t freePort() {
  loopback::Listener l;
  return l.uPort;
}

inline bool waitForPort(uint16_t uPort) {
  for (int i = 0; i < 2400; ++i) {  // a minute: a loaded machine starts a server slowly
    loopback::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uPort);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

struct Lab {
  fs::path dir;
  uint16_t uCRLPort = 0, uOCSPPort = 0;
  loopback::Listener deadEnd;  // accepts connections into its backlog, answers nothing
  std::unique_ptr<Process> crlServer, ocspServer;

  ~Lab() {
    crlServer.reset();
    ocspServer.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path file(const std::string& s) const { return dir / s; }
  std::string crlLog() const { return (dir / "crl_access.log").string(); }

  // How many requests for `sPath` the CRL server has logged.
  int crlFetches(const std::string& sPath) const {
    std::ifstream in(crlLog());
    std::string sLine;
    int n = 0;
    while (std::getline(in, sLine)) n += sLine.find("\"GET " + sPath + " ") != std::string::npos;
    return n;
  }
};

// Made on first use; at exit its servers are stopped and its directory
// removed.
inline Lab& lab() {
  static std::unique_ptr<Lab> s_p = [] {
    auto p = std::make_unique<Lab>();
    char acTemplate[] = "/tmp/cvt_cert_lab_XXXXXX";
    p->dir = ::mkdtemp(acTemplate);
    p->uCRLPort = freePort();
    p->uOCSPPort = freePort();
    std::string sCmd = "sh " CVT_SOURCE_DIR "/tests/unit/data/make_cert_lab.sh " + p->dir.string() + " " +
                       std::to_string(p->uCRLPort) + " " + std::to_string(p->uOCSPPort) + " " +
                       std::to_string(p->deadEnd.uPort);
    EXPECT_EQ(std::system(sCmd.c_str()), 0) << sCmd;
    p->crlServer = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(p->uCRLPort), "--bind",
                                 "127.0.0.1", "--directory", (p->dir / "www").string()},
        p->crlLog());
    p->ocspServer = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", "-u", CVT_SOURCE_DIR "/tests/unit/data/ocsp_responder.py",
                                 std::to_string(p->uOCSPPort), p->dir.string()},
        (p->dir / "ocsp.log").string());
    EXPECT_TRUE(waitForPort(p->uCRLPort));
    EXPECT_TRUE(waitForPort(p->uOCSPPort));
    return p;
  }();
  return *s_p;
}

// An openssl s_server with the leaf `sName` (and the chain file, if any),
// at the protocol version asked ("-tls1_2", "-tls1_3"; empty: any).
struct TlsServer {
  std::unique_ptr<Process> proc;
  std::string sAddress;
  TlsServer(const std::string& sName, const std::string& sChain = "", const std::string& sVersion = "") {
    const Lab& l = lab();
    std::vector<std::string> as = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                   "-cert", l.file(sName + ".pem").string(), "-key", l.file(sName + ".key").string()};
    if (!sChain.empty()) {
      as.push_back("-cert_chain");
      as.push_back(l.file(sChain).string());
    }
    if (!sVersion.empty()) as.push_back(sVersion);
    proc = std::make_unique<Process>(as, "", true);
    sAddress = proc->waitForLine("ACCEPT ");
    EXPECT_FALSE(sAddress.empty()) << "s_server for " << sName << " did not start";
  }
};

}  // namespace certlab
