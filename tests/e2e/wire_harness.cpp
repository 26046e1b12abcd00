// A small driver of the session's transport for end-to-end tests against
// the simulated gateway. The Python test starts the gateway (with whatever
// faults it scripts), then runs this program with the gateway's address and
// a list of steps, and reads one result line per step from standard output:
//
//   cvt_wire_harness --address 127.0.0.1:PORT [--tls] [--abort-reply-ms N]
//                    [--log N] STEP...
//
// Steps (run in order on one connection):
//   config            the configuration exchange
//   start=SQL         one Start request with the SQL text
//   size=N            one Start request of exactly N bytes in all
//                     ("SELECT 1" padded with a comment)
//   cancel=MS         the next request runs under a context cancelled from
//                     another thread MS milliseconds after it starts
//   timeout=MS        the next request runs under a deadline MS from now
//   cancelled         the next request runs under a context already
//                     cancelled
//
// Result line of a request step:
//   step=NAME code=C abort=0|1 closed=0|1 kind=K flavor=F len=L ms=T
// where C is the first error code in the error text (0 without error), K
// the reply's message kind, F its first parcel flavor, L its length, T the
// milliseconds the exchange took after the cancel or deadline fired (or in
// all, without one); then "text=..." with the error text on one line.
// The program exits 0 when it could run every step, whatever the results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/wire/config_exchange.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/transport.h"
#include "platform/format.h"
#include "platform/net.h"
#include "harness_common.h"

using corvantasql::corvantaConnection;
using corvantasql::Error;

namespace {

// The SQL text that makes a Start message of nTotal bytes: 52 header, 14
// options, 4 text-parcel header, 8 response size.
std::string paddedSQL(size_t nTotal) {
  std::string s = "SELECT 1 /*";
  size_t nText = nTotal - 78;
  if (nText < s.size() + 2) return "SELECT 1";
  s.append(nText - s.size() - 2, 'x');
  s += "*/";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  corvantaConnection con;
  const std::optional<e2e::GatewayOptions> options = e2e::gatewayOptions(
      argc, argv, "cvt_wire_harness", con,
      {{"--abort-reply-ms", true,
        [&](const char* v) { con.m_durAbortReplyTimeout = std::chrono::milliseconds(std::atoi(v)); }}});
  if (!options) return 2;
  const auto& [sAddress, bTLS, asSteps] = *options;

  con.m_socket = e2e::dialGateway(sAddress, bTLS);
  if (!con.m_socket) return 1;
  e2e::warmUpErrorText();
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);

  enum class Next { None, Cancel, Timeout, Cancelled } next = Next::None;
  int nNextMs = 0;
  for (const std::string& sStep : asSteps) {
    const auto [sName, sArg] = e2e::splitStep(sStep);
    if (sName == "cancel" || sName == "timeout") {
      next = sName == "cancel" ? Next::Cancel : Next::Timeout;
      nNextMs = std::atoi(sArg.c_str());
      continue;
    }
    if (sName == "cancelled") {
      next = Next::Cancelled;
      continue;
    }
    if (sName == "config") {
      e2e::configStep(con, true);
      continue;
    }
    std::string sSQL;
    if (sName == "start") {
      sSQL = sArg;
    } else if (sName == "size") {
      sSQL = paddedSQL(size_t(std::atoll(sArg.c_str())));
    } else {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }
    plat::Bytes abRequest = e2e::startMessage(con, sSQL);

    plat::Context ctx = plat::Background();
    plat::CancelFunc cancel = [] {};
    std::thread canceller;
    plat::MonoTime fired = plat::monoNow();
    if (next == Next::Cancel || next == Next::Cancelled) {
      std::tie(ctx, cancel) = plat::WithCancel(plat::Background());
      if (next == Next::Cancelled) cancel();
    } else if (next == Next::Timeout) {
      std::tie(ctx, cancel) = plat::WithTimeout(plat::Background(), std::chrono::milliseconds(nNextMs));
      fired += std::chrono::milliseconds(nNextMs);
    }
    if (next == Next::Cancel) {
      fired += std::chrono::milliseconds(nNextMs);
      canceller = std::thread([cancel, nNextMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(nNextMs));
        cancel();
      });
    }
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, abRequest, true, false);
    plat::MonoTime done = plat::monoNow();
    if (canceller.joinable()) canceller.join();
    cancel();
    bool bInterrupted = next != Next::None;
    next = Next::None;

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(done - fired).count();
    unsigned nKind = r.abReply.size() > 2 ? r.abReply[2] : 0;
    unsigned nFlavor = r.abReply.size() >= 56 ? plat::getU16(&r.abReply[52]) & 0x7FFF : 0;
    std::printf("step=%s code=%lld abort=%d closed=%d kind=%u flavor=%u len=%zu ms=%lld interrupted=%d\n",
                sName.c_str(), (long long)(r.err ? con.getErrorCode(r.err) : 0), r.bAbortSent ? 1 : 0,
                con.m_socket ? 0 : 1, nKind, nFlavor, r.abReply.size(), (long long)ms, bInterrupted ? 1 : 0);
    e2e::printText(r.err);
  }
  return 0;
}
