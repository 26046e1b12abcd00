// The staggered parallel connect: one target per address and port, attempts
// started one after another at a fixed interval with a cap on how many dial
// at once, and each completed attempt vetted on the connecting thread (the
// certificate check and WebSocket upgrade of a TLS socket, and under the TLS
// modes ALLOW and PREFER a configuration exchange that tells whether the
// gateway's port offers allow the socket). The first attempt to pass
// becomes the session's socket; every other one is cancelled or closed.
// Targets whose attempts fail are remembered process-wide and can be
// skipped for "connect_failure_ttl" seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvantasql/session/discovery.h"
#include "platform/clock.h"
#include "platform/concurrent_map.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/net.h"

namespace corvantasql {

using plat::Error;
class corvantaConnection;
class ConnectThread;

// The sslmode levels.
enum : int {
  SSLMODE_DISABLE = 1,
  SSLMODE_ALLOW = 2,
  SSLMODE_PREFER = 3,
  SSLMODE_REQUIRE = 4,
  SSLMODE_VERIFY_CA = 5,
  SSLMODE_VERIFY_FULL = 6
};

// TLS settings of a target on the HTTPS port. The TLS layer verifies
// nothing and sends no server name (the target is an address): the
// certificate check does the verifying.
struct socketTLSConfig {
  uint16_t m_uTLSVersion = 0;             // minimum protocol version
  std::vector<uint16_t> m_auTLSCiphers;   // empty: the TLS client's defaults
};

// One connect target.
struct socketAddress {
  // The address, a colon and the port; an IPv6 address in brackets.
  std::string m_sAddressAndPort;
  // The name the address was found under; empty when that name is the
  // address itself.
  std::string m_sResolvedHostName;
  // Present only for the HTTPS port.
  std::optional<socketTLSConfig> m_configTLS;

  // "<resolved name>/<address and port>", or the address and port alone.
  std::string String() const;
};
void formatValue(std::string& out, const socketAddress& sa, char verb);

// What the connect needs of the network, the transport, the certificate
// check and the configuration exchange. defaultConnectServices() holds the
// real ones; tests put fakes in their place.
struct ConnectServices {
  // Dials TCP to the target's address and port and, for a target with TLS
  // settings, completes the TLS handshake, all within `timeout` (0: no
  // limit of its own); gives up with an error wrapping ctx.Err() when `ctx`
  // ends first.
  std::function<plat::Result<std::unique_ptr<plat::StreamConn>>(
      const plat::Context& ctx, const socketAddress& target, std::chrono::milliseconds timeout)>
      dial;
  // The certificate check of a TLS attempt: writes the attempt's
  // m_sCertStatus and, when the check fails, its m_err.
  std::function<void(corvantaConnection& con, ConnectThread& attempt)> checkCert;
  // Reads an HTTP header block from the socket: the raw bytes (through the
  // empty line), the lines without their line ends, and the error.
  struct HttpHeaders {
    plat::Bytes abRaw;
    std::vector<std::string> asLines;
    Error err;
  };
  std::function<HttpHeaders(plat::StreamConn& socket)> readHttpHeaders;
  // The configuration exchange on a candidate socket under the connect
  // context (the background context: none); fills the connection's
  // m_gtwConfig.
  std::function<Error(corvantaConnection& con, plat::StreamConn& socket, const plat::Context& ctx)>
      configMessageHandshake;
  // Cryptographic random bytes, for the WebSocket key.
  std::function<Error(std::span<uint8_t> ab)> randomBytes;
};
const ConnectServices& defaultConnectServices();

// Mutex and condition variable: the monitor of the worker list.
class Monitor {
 public:
  std::mutex L;
  std::condition_variable wake;

  void Signal() { wake.notify_one(); }
  // Called holding `lk` (a lock of L): releases L, waits for a Signal or
  // until `timeout` has passed (0: no limit), and takes L again.
  void Wait(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout);
};

// The attempts that have completed and not yet been taken, in completion
// order.
class WorkerThreadList {
 public:
  // The attempts completed so far, waiting up to `d` for the first one
  // (0: no limit); possibly none when `d` ran out.
  std::vector<ConnectThread*> waitForThreads(std::chrono::nanoseconds d);
  // The attempts completed so far, without waiting.
  std::vector<ConnectThread*> takeCompletedThreads();
  // Room for the completions of nAttempts attempts still out, made on the
  // connecting thread: an attempt's report then needs no memory, and
  // reaches the connecting thread whatever the attempt ran into.
  void makeRoom(size_t nAttempts);
  void reportCompletion(ConnectThread* pAttempt);

 private:
  std::vector<ConnectThread*> takeLocked();

  Monitor m_mon;
  std::vector<ConnectThread*> m_listCompletedThreads;
};

// One connection attempt, dialled on a thread of its own. The attempt's
// task writes only this record until it reports completion; the connecting
// thread reads it only after the task has ended (waitDeath).
class ConnectThread {
 public:
  ConnectThread() = default;
  ConnectThread(const ConnectThread&) = delete;
  ConnectThread& operator=(const ConnectThread&) = delete;
  // Cancels a dial still running and waits for the task.
  ~ConnectThread();

  socketAddress m_sockAddr;
  std::unique_ptr<plat::StreamConn> m_socket;  // absent on failure
  plat::CancelFunc m_cancelConnect;            // cancels the dial
  std::chrono::nanoseconds m_durElapsedTime{0};  // duration of the dial
  Error m_err;                                 // of the dial or of vetting
  plat::WallTime m_timeFailure{};              // when it failed
  std::string m_sCertStatus;                   // written by the certificate check

  // Starts the attempt's task.
  void start(const corvantaConnection& con, const socketAddress& sockAddr, uint32_t uTimeoutMs,
             WorkerThreadList& list, const ConnectServices& services);
  // Waits until the task has ended (the attempt's completion latch).
  void waitDeath();
  // Whether the task has been started and not yet waited for.
  bool running() const { return m_death.joinable(); }

 private:
  // The name the attempt's failures and the test hook know its thread by.
  static constexpr std::string_view kThreadName = "connect attempt";

  void run(const corvantaConnection& con, socketAddress sockAddr, uint32_t uTimeoutMs, WorkerThreadList& list,
           const ConnectServices& services, plat::Context ctx);
  void dial(const corvantaConnection& con, uint32_t uTimeoutMs, const ConnectServices& services,
            const plat::Context& ctx);
  // Called in a catch block: the attempt fails with the exception as its
  // error, in the driver's form, and gives up any socket it holds.
  void failed(const corvantaConnection& con) noexcept;

  std::thread m_death;  // the attempt's task; joined to wait for its end
};
// Written with the field names (as %+v asks for).
void formatValue(std::string& out, const ConnectThread& attempt, char verb);

// The failure cache: address-and-port text -> wall time of its last failed
// attempt (failed dial or refusal by vetting). Entries are overwritten,
// never removed.
plat::ConcurrentMap<std::string, plat::WallTime>& g_mapConnectFailures();

// "{k1=v1, k2=v2}" in no fixed order.
std::string formatSyncMap(const plat::ConcurrentMap<std::string, plat::WallTime>& map);

socketAddress newSocketAddress(const corvantaConnection& con, const nameAddress& na, uint32_t uPort);

// Whether a completed attempt may be used; when not, its m_err says why and
// m_timeFailure says when it was refused.
bool isUsableSocket(corvantaConnection& con, const plat::Context& ctx, ConnectThread& attempt,
                    const ConnectServices& services);

// Connects to the first usable target. `ctx` (the background context when
// "logon_timeout" is 0) bounds the configuration exchanges of vetting. On
// success the connection holds the chosen socket, its certificate status,
// dial duration and resolved name.
Error connectToHost(corvantaConnection& con, const plat::Context& ctx, const std::vector<nameAddress>& aTargets);
Error connectToHost(corvantaConnection& con, const plat::Context& ctx, const std::vector<nameAddress>& aTargets,
                    const ConnectServices& services);

}  // namespace corvantasql
