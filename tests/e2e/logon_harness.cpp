// Opens and closes sessions the way the binding layer does (a pool of the
// generic SQL layer for the driver registered as "corvanta", one leased
// connection), for end-to-end tests of the logon against the simulated
// gateway. The Python test starts the gateway, sets its logon mechanism
// and faults, then runs this program and reads one result line per step:
//
//   cvt_logon_harness --params JSON [--steps N] [--no-bridge]
//                     [--thread-fault THREAD:POINT:KIND] STEP...
//
// The security library does not exist yet, so a stand-in bridge answers
// the logon: it yields the client tokens "T1", "T2", ... and reports the
// context complete at step N (--steps, default 1); it protects messages by
// identity, as the gateway's scripted mechanism does. --no-bridge runs
// without any bridge. --thread-fault makes every library thread of that
// name ("connect attempt", "resolver", ...) throw at that point of its
// body ("start" or "midway"): std::bad_alloc ("bad_alloc") or a
// std::runtime_error ("runtime_error"). The run-startup and DATABASE commands of the logon
// run through the library's request path; the gateway records them.
//
// Steps:
//   open      lease the connection (discovery, connect, logon)
//   close     Close of the session, directly (may be repeated)
//   release   close the lease and the pool
//
// Result lines: "step=NAME code=C loggedon=0|1 session=S socket=0|1 ms=T"
// (C the first error code in the error text, 0 without error), then
// "text=..." with the error on one line. At the end: "gss_inputs=..." (the
// gateway tokens the bridge received, comma-separated hex, "-" for the
// first step's absent token; empty when no step ran) and
// "gss_term=N" (security contexts released).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/driver/assembly.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/session/security_bridge.h"
#include "platform/format.h"
#include "platform/sql.h"
#include "platform/thread_failure.h"
#include "harness_common.h"
#include "stand_in_bridge.h"
#include "platform/close_deadline.h"

// The closes this harness makes itself: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using corvantasql::corvantaConnection;
using corvantasql::corvantaDriverConnection;
using corvantasql::Error;

using e2e::oneLine;

namespace {

// What --thread-fault asks for; set before any thread starts.
struct threadFault {
  std::string sThread;
  plat::threadPoint point = plat::threadPoint::start;
  bool bBadAlloc = true;
} g_fault;

void throwAtPoint(std::string_view sThread, plat::threadPoint point) {
  if (sThread != g_fault.sThread || point != g_fault.point) return;
  if (g_fault.bBadAlloc) throw std::bad_alloc();
  throw std::runtime_error("a fault made by the harness");
}

// "THREAD:POINT:KIND"; false when it does not read.
bool setThreadFault(const std::string& s) {
  const std::vector<std::string> a = e2e::split(s, ':');
  if (a.size() != 3 || (a[1] != "start" && a[1] != "midway") || (a[2] != "bad_alloc" && a[2] != "runtime_error")) {
    return false;
  }
  g_fault = {a[0], a[1] == "start" ? plat::threadPoint::start : plat::threadPoint::midway, a[2] == "bad_alloc"};
  plat::setThreadPointHook(throwAtPoint);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sParams;
  bool bBridge = true;
  std::string sThreadFault;
  e2e::StandInBridge bridge;
  const std::vector<std::string> asSteps =
      e2e::parseArgs(argc, argv,
                     {{"--params", true, [&](const char* v) { sParams = v; }},
                      {"--steps", true, [&](const char* v) { bridge.nCompleteAt = std::atoi(v); }},
                      {"--no-bridge", false, [&](const char*) { bBridge = false; }},
                      {"--thread-fault", true, [&](const char* v) { sThreadFault = v; }}});
  if (sParams.empty() || (!sThreadFault.empty() && !setThreadFault(sThreadFault))) {
    std::fprintf(stderr, "usage: cvt_logon_harness --params JSON [--steps N] [--thread-fault THREAD:POINT:KIND] STEP...\n");
    return 2;
  }
  if (bBridge) corvantasql::setSecurityBridge(&bridge);
  corvantasql::assembleCorvantaDriver();

  auto [db, errOpen] = plat::SqlOpen("corvanta", sParams);
  if (errOpen) {
    std::printf("pool error: %s\n", oneLine(errOpen.text()).c_str());
    return 1;
  }
  e2e::warmUpErrorText();

  std::shared_ptr<plat::SqlConn> conn;
  for (const std::string& sStep : asSteps) {
    auto start = std::chrono::steady_clock::now();
    Error err;
    if (sStep == "open") {
      auto r = db->Conn(plat::Background());
      err = r.err;
      conn = r.value;
    } else if (sStep == "close") {
      if (conn) {
        err = conn->Raw([](plat::SqlDriverConn& c) { return c.Close(kOwnClose); });
      }
    } else if (sStep == "release") {
      if (conn) err = conn->Close(kOwnClose);
      conn.reset();
      Error errDB = db->Close(kOwnClose);
      if (!err) err = errDB;
    } else {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    bool bLoggedOn = false, bSocket = false;
    uint32_t uSession = 0;
    if (conn) {
      (void)conn->Raw([&](plat::SqlDriverConn& c) {
        corvantaConnection& con = static_cast<corvantaDriverConnection&>(c).session();
        bLoggedOn = con.m_bLoggedOn;
        bSocket = con.m_socket != nullptr;
        uSession = con.m_uSessionNumber;
        return Error();
      });
    }
    std::printf("step=%s code=%lld loggedon=%d session=%u socket=%d ms=%lld\n", sStep.c_str(),
                (long long)(err ? err.code() : 0), bLoggedOn ? 1 : 0, uSession, bSocket ? 1 : 0,
                (long long)ms);
    e2e::printText(err);
  }
  conn.reset();
  db->Close(kOwnClose);
  db.reset();
  std::string sInputs;
  for (const std::string& s : bridge.asInputs) sInputs += (sInputs.empty() ? "" : ",") + s;
  std::printf("gss_inputs=%s\ngss_term=%d\n", sInputs.c_str(), bridge.nTerms);
  corvantasql::setSecurityBridge(nullptr);
  return 0;
}
