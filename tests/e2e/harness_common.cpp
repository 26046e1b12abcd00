/*
 * Turns command lines and step text into options and typed values, opens the gateway socket, and
 * builds and runs the exchanges that harness steps need. The parsing helpers keep no state. The
 * session functions work on a connection the caller owns and read its current socket. Results go
 * to stdout as single lines for a calling test to read, while usage and bad-value messages go to
 * stderr.
 */
#include "harness_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvantasql/session/connection_config.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/wire/transport.h"
#include "corvantasql/wire/vocab.h"
#include "platform/net.h"
#include "platform/format.h"

namespace e2e {

using corvantasql::HostValue;
using plat::Error;

std::vector<std::string> parseArgs(int argc, char** argv, const std::vector<Option>& aOptions) {
  std::vector<std::string> asSteps;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    bool bTaken = false;
    for (const Option& o : aOptions) {
      // The first entry with a matching name wins, and the break below ends the search even when
      // its value is missing.
      if (s != o.sName) continue;
      if (!o.bTakesValue) {
        o.set(nullptr);
        bTaken = true;
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like: in "--address --tls" the address becomes
        // "--tls" and TLS stays off.
        o.set(argv[++i]);
        bTaken = true;
      }
      break;
    }
    if (!bTaken) asSteps.push_back(s);
  }
  return asSteps;
}

std::optional<GatewayOptions> gatewayOptions(int argc, char** argv, const char* sProgram,
                                             corvantasql::corvantaConnection& con, std::vector<Option> aExtra) {
  GatewayOptions o;
  // Appended after the harness's own options, so one of those with the same name takes precedence.
  // The setters refer to the local o, which is sound because parseArgs runs them before this
  // function returns.
  aExtra.push_back({"--address", true, [&](const char* v) { o.sAddress = v; }});
  aExtra.push_back({"--tls", false, [&](const char*) { o.bTLS = true; }});
  // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8, and text that is no
  // number gives 0.
  aExtra.push_back({"--log", true, [&](const char* v) { con.m_params.M_uLog = std::strtoull(v, nullptr, 0); }});
  o.asSteps = parseArgs(argc, argv, aExtra);
  if (o.sAddress.empty()) {
    std::fprintf(stderr, "usage: %s --address HOST:PORT [--tls] STEP...\n", sProgram);
    return std::nullopt;
  }
  return o;
}

Step splitStep(const std::string& s) {
  // Only the first '=' separates, so "a=b=c" yields the name "a" and the argument "b=c".
  const size_t nEq = s.find('=');
  return Step{s.substr(0, nEq), nEq == std::string::npos ? "" : s.substr(nEq + 1)};
}

std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += " | ";
    else out += c;
  }
  return out;
}

void printText(const Error& err) {
  std::printf("text=%s\n", oneLine(err.text()).c_str());
  // Pushes the step's lines out at once, since stdout to a pipe is otherwise held in a buffer.
  std::fflush(stdout);
}

long long codeOf(const Error& err) {
  if (!err) return 0;
  const long long n = err.code();
  // An error whose code is 0 would look like success, hence -1.
  return n == 0 ? -1 : n;
}

std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> a;
  size_t nStart = 0;
  for (;;) {
    size_t n = s.find(c, nStart);
    // On the last piece n is npos and the length is huge; substr cuts it to what remains. Empty
    // pieces are kept: "a::b" gives three, and an empty string gives one.
    a.push_back(s.substr(nStart, n - nStart));
    if (n == std::string::npos) return a;
    nStart = n + 1;
  }
}

plat::Bytes fromHex(const std::string& s) {
  plat::Bytes ab;
  // Reads whole pairs and drops an odd last digit: "4a6" gives the single byte 0x4a. A pair that
  // is not hex becomes 0.
  for (size_t i = 0; i + 1 < s.size(); i += 2) ab.push_back(uint8_t(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
  return ab;
}

std::string toHex(plat::ByteView ab) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : ab) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

std::string readFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HostValue parseHostValue(const std::string& s, const ValueKinds& extra) {
  if (s == "n") return HostValue();
  size_t n = s.find(':');
  // Splits at the first colon only, so "s:a:b" is the text "a:b".
  std::string sKind = s.substr(0, n), sArg = n == std::string::npos ? "" : s.substr(n + 1);
  if (sKind == "i") return HostValue(int32_t(std::atol(sArg.c_str())));
  if (sKind == "b") return HostValue(int64_t(std::atoll(sArg.c_str())));
  if (sKind == "f") return HostValue(std::strtod(sArg.c_str(), nullptr));
  if (sKind == "s") return HostValue(sArg);
  if (sKind == "x") return HostValue(fromHex(sArg));
  // Asked only after the built-in kinds, so a harness can add kinds but not replace these.
  if (extra) {
    if (std::optional<HostValue> v = extra(sKind, sArg)) return std::move(*v);
  }
  std::fprintf(stderr, "unknown value %s\n", s.c_str());
  std::exit(2);
}

namespace {

Error upgrade(plat::StreamConn& socket, const std::string& sAddress) {
  std::string sRequest = "GET /gateway HTTP/1.1\r\nHost: " + sAddress +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (Error err = socket.write(plat::asBytes(sRequest))) return err;
  auto block = corvantasql::readHttpHeaders(socket);
  if (block.err) return block.err;
  // The match is exact and depends on order: the Upgrade header must directly follow the status
  // line.
  if (block.asLines.size() < 2 || block.asLines[0] != "HTTP/1.1 101 Switching Protocols" ||
      block.asLines[1] != "Upgrade: websocket") {
    return plat::Errorf("unexpected upgrade reply: %v", plat::asText(block.abRaw).substr(0, 200));
  }
  return Error();
}

}  // namespace

std::unique_ptr<plat::StreamConn> dialGateway(const std::string& sAddress, bool bTLS) {
  if (bTLS) {
    auto r = plat::dialTLS(plat::Background(), sAddress, std::chrono::seconds(10), plat::TlsConfig{});
    if (r.err) {
      std::printf("connect error: %s\n", r.err.text().c_str());
      return nullptr;
    }
    // The upgrade runs before the socket is handed over, so the caller's first message already
    // follows it. On failure r still owns the socket and destroys it on return.
    if (Error err = upgrade(*r.value, sAddress)) {
      std::printf("upgrade error: %s\n", err.text().c_str());
      return nullptr;
    }
    // The move is required: r.value is a member, not a local variable, so a plain return would try
    // to copy the unique_ptr.
    return std::move(r.value);
  }
  auto r = plat::dialTCP(plat::Background(), sAddress, std::chrono::seconds(10));
  if (r.err) {
    std::printf("connect error: %s\n", r.err.text().c_str());
    return nullptr;
  }
  return std::move(r.value);
}

void warmUpErrorText() { (void)corvantasql::formatError(Error(), "warm-up"); }

Error configExchange(corvantasql::corvantaConnection& con) {
  // Lends the handshake the session's request path: each message goes out on the socket held at
  // that moment, and the reply comes back paired with its error.
  return corvantasql::configMessageHandshake(con, [&](plat::ByteView ab) {
    auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), ab, false, false);
    return plat::Result<plat::Bytes>{std::move(r.abReply), r.err};
  });
}

void configStep(corvantasql::corvantaConnection& con, bool bShowClosed) {
  const Error err = configExchange(con);
  std::printf("step=config code=%lld", (long long)(err ? con.getErrorCode(err) : 0));
  // Read after the exchange, because a failing exchange can cost the session its socket.
  if (bShowClosed) std::printf(" closed=%d", con.m_socket ? 0 : 1);
  std::printf("\n");
  printText(err);
}

plat::Bytes startMessage(corvantasql::corvantaConnection& con, const std::string& sSQL, const int32_t* pnToken) {
  static const uint8_t abOptions[] = {0x49, 0x42, 0x00, 0x00, 0x59, 0x00, 0x00, 0x26, 0x00, 0x00};
  static const uint8_t abResp[] = {0x00, 0x00, 0xFF, 0xFF};
  // The type sits in the third and fourth bytes, high byte first: 0x01A5 is 256 + 165 = 421.
  static const uint8_t abDataInfo[] = {0x00, 0x01, 0x01, 0xA5, 0x00, 0x00};
  std::vector<plat::Bytes> a = {
      corvantasql::makeParcelEx(false, 85, {plat::ByteView(abOptions)}),
      corvantasql::makeParcelEx(false, 69, {plat::asBytes(sSQL)}),
  };
  if (pnToken != nullptr) {
    // Byte 0 stays zero and the token fills bytes 1 to 4.
    uint8_t abRow[5] = {0x00};
    plat::putU32(abRow + 1, uint32_t(*pnToken));
    a.push_back(corvantasql::makeParcelEx(false, 71, {plat::ByteView(abDataInfo)}));
    a.push_back(corvantasql::makeParcelEx(false, 68, {plat::ByteView(abRow)}));
  }
  a.push_back(corvantasql::makeParcelEx(false, 153, {plat::ByteView(abResp)}));
  return con.makeMessage(corvantasql::kClassRequest, corvantasql::kKindStart, 0xFFFFFFFF, a);
}

plat::Error CountingConn::write(plat::ByteView ab) {
  plat::Error err = m_p->write(ab);
  size_t n = ++m_count.nWrites;
  // Runs after the write, so the chosen message has already been passed on. Failed writes count
  // too. With nCancelAt = 2 the second write triggers the cancel; the third makes n 3, and
  // equality keeps it from firing again.
  if (m_count.nCancelAt != 0 && n == m_count.nCancelAt && m_count.cancel) m_count.cancel();
  return err;
}

}  // namespace e2e
