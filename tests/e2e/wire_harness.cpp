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

#include "corvantasql/config_exchange.h"
#include "corvantasql/connection.h"
#include "corvantasql/framing.h"
#include "corvantasql/transport.h"
#include "platform/format.h"
#include "platform/net.h"

using corvantasql::corvantaConnection;
using corvantasql::Error;

namespace {

constexpr uint8_t kKindStart = 5;
constexpr uint8_t kClassRequest = 1;

// Start: the options parcel (indicator mode, request processing 'B'), the
// request text, and a response-size parcel of 64 KiB.
plat::Bytes startMessage(corvantaConnection& con, const std::string& sSQL) {
  static const uint8_t abOptions[] = {0x49, 0x42, 0x00, 0x00, 0x59, 0x00, 0x00, 0x26, 0x00, 0x00};
  static const uint8_t abResp[] = {0x00, 0x00, 0xFF, 0xFF};
  std::vector<plat::Bytes> a = {
      corvantasql::makeParcelEx(false, 85, {plat::ByteView(abOptions)}),
      corvantasql::makeParcelEx(false, 69, {plat::asBytes(sSQL)}),
      corvantasql::makeParcelEx(false, 153, {plat::ByteView(abResp)}),
  };
  return con.makeMessage(kClassRequest, kKindStart, 0xFFFFFFFF, a);
}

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

// The error text on one line: its lines (the error, its stack, its causes)
// joined by " | ".
std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += " | ";
    else out += c;
  }
  return out;
}

Error upgrade(plat::StreamConn& socket, const std::string& sAddress) {
  std::string sRequest = "GET /gateway HTTP/1.1\r\nHost: " + sAddress +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (Error err = socket.write(plat::asBytes(sRequest))) return err;
  auto block = corvantasql::readHttpHeaders(socket);
  if (block.err) return block.err;
  if (block.asLines.size() < 2 || block.asLines[0] != "HTTP/1.1 101 Switching Protocols" ||
      block.asLines[1] != "Upgrade: websocket") {
    return Error::New("unexpected upgrade reply: " + std::string(plat::asText(block.abRaw).substr(0, 200)));
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sAddress;
  bool bTLS = false;
  std::vector<std::string> asSteps;
  corvantaConnection con;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--address" && i + 1 < argc) {
      sAddress = argv[++i];
    } else if (s == "--tls") {
      bTLS = true;
    } else if (s == "--abort-reply-ms" && i + 1 < argc) {
      con.m_durAbortReplyTimeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (s == "--log" && i + 1 < argc) {
      con.m_params.M_uLog = std::strtoull(argv[++i], nullptr, 0);
    } else {
      asSteps.push_back(s);
    }
  }
  if (sAddress.empty()) {
    std::fprintf(stderr, "usage: cvt_wire_harness --address HOST:PORT [--tls] STEP...\n");
    return 2;
  }

  if (bTLS) {
    auto r = plat::dialTLS(plat::Background(), sAddress, std::chrono::seconds(10), plat::TlsConfig{});
    if (r.err) {
      std::printf("connect error: %s\n", r.err.text().c_str());
      return 1;
    }
    if (Error err = upgrade(*r.value, sAddress)) {
      std::printf("upgrade error: %s\n", err.text().c_str());
      return 1;
    }
    con.m_socket = std::move(r.value);
  } else {
    auto r = plat::dialTCP(plat::Background(), sAddress, std::chrono::seconds(10));
    if (r.err) {
      std::printf("connect error: %s\n", r.err.text().c_str());
      return 1;
    }
    con.m_socket = std::move(r.value);
  }
  // The first error text of a process loads the debug information for its
  // stack once; do it now, so that it does not count in a step's timing.
  (void)con.makeDriverError(Error(), "warm-up");
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);

  enum class Next { None, Cancel, Timeout, Cancelled } next = Next::None;
  int nNextMs = 0;
  for (const std::string& sStep : asSteps) {
    size_t nEq = sStep.find('=');
    std::string sName = sStep.substr(0, nEq);
    std::string sArg = nEq == std::string::npos ? "" : sStep.substr(nEq + 1);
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
      Error err = corvantasql::configMessageHandshake(con, [&](plat::ByteView ab) {
        auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), ab, false, false);
        return plat::Result<plat::Bytes>{std::move(r.abReply), r.err};
      });
      std::printf("step=config code=%lld closed=%d\ntext=%s\n", (long long)(err ? con.getErrorCode(err) : 0),
                  con.m_socket ? 0 : 1, oneLine(err.text()).c_str());
      std::fflush(stdout);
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
    plat::Bytes abRequest = startMessage(con, sSQL);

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
    std::printf("text=%s\n", oneLine(r.err.text()).c_str());
    std::fflush(stdout);
  }
  return 0;
}
