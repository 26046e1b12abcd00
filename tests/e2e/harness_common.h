// The plumbing the end-to-end harnesses share: their command lines, the
// "NAME=ARG" steps, the one-line error texts they print, the connection to
// the simulated gateway and a socket that counts the messages written.
// Each harness keeps its own steps and result lines.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/value/host_value.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace e2e {

// An option of a harness's command line: a flag, or one that takes the
// next argument as its value.
struct Option {
  std::string sName;
  bool bTakesValue = false;
  std::function<void(const char*)> set;  // the value, or nullptr for a flag
};

// Hands each option of argv to its setter and returns the other arguments
// (the steps) in order. An option that wants a value but ends the line
// counts as a step.
std::vector<std::string> parseArgs(int argc, char** argv, const std::vector<Option>& aOptions);

// The command line of a harness that dials the gateway itself:
//   PROGRAM --address HOST:PORT [--tls] [--log N] [EXTRA OPTIONS] STEP...
// --log sets the session's log bits. Without an address it prints the
// usage and gives nothing (the harness exits 2).
struct GatewayOptions {
  std::string sAddress;
  bool bTLS = false;
  std::vector<std::string> asSteps;
};
std::optional<GatewayOptions> gatewayOptions(int argc, char** argv, const char* sProgram,
                                             corvantasql::corvantaConnection& con,
                                             std::vector<Option> aExtra = {});

// A step "NAME=ARG" (or "NAME", with an empty argument).
struct Step {
  std::string sName;
  std::string sArg;
};
Step splitStep(const std::string& s);

// The error text on one line: its lines (the error, its stack, its causes)
// joined by " | ".
std::string oneLine(const std::string& s);

// The "text=" line of a result: the error on one line; flushes.
void printText(const plat::Error& err);

// The first error code in the error text: 0 without an error, -1 for an
// error without a code.
long long codeOf(const plat::Error& err);

std::vector<std::string> split(const std::string& s, char c);
plat::Bytes fromHex(const std::string& s);
std::string toHex(plat::ByteView ab);
// n bytes of the letters a-z over and over.
std::string letters(size_t n);
// The whole file at sPath (empty when it cannot be read).
std::string readFile(const std::string& sPath);

// A bound value of a step: n (null), i:N (32-bit integer), b:N (64-bit),
// f:X (float), s:TEXT, x:HEX; other kinds go to `extra`, which gives
// nothing for a kind it does not know. An unknown kind ends the program
// with exit code 2.
using ValueKinds =
    std::function<std::optional<corvantasql::HostValue>(const std::string& sKind, const std::string& sArg)>;
corvantasql::HostValue parseHostValue(const std::string& s, const ValueKinds& extra = {});

// The gateway's socket at sAddress: plain TCP, or TLS with the WebSocket
// upgrade. On failure prints "connect error: ..." or "upgrade error: ..."
// and gives nullptr.
std::unique_ptr<plat::StreamConn> dialGateway(const std::string& sAddress, bool bTLS);

// The first error text of a process loads the debug information for its
// stack once; a harness does it before its steps, so that it does not
// count in a step's timing.
void warmUpErrorText();

// The configuration exchange on the session's socket.
plat::Error configExchange(corvantasql::corvantaConnection& con);

// The "config" step: the exchange, then its result line
//   step=config code=C [closed=0|1]
// (C the first error code in the error text, 0 without one; closed when
// bShowClosed: whether the session lost its socket) and the "text=" line.
void configStep(corvantasql::corvantaConnection& con, bool bShowClosed);

// Start: the options parcel (indicator mode, request processing 'B'), the
// request text, for a bound deferred CLOB (pnToken) its data information
// (nullable 421, byte count 0) and its indicator data (the token), and a
// response size of 64 KiB.
plat::Bytes startMessage(corvantasql::corvantaConnection& con, const std::string& sSQL,
                         const int32_t* pnToken = nullptr);

// The count of the messages written, kept apart from the socket, which
// the session destroys when the peer goes away.
struct writeCount {
  size_t nWrites = 0;
  size_t nCancelAt = 0;  // cancel once this many went out; 0 never
  plat::CancelFunc cancel;
};

// The session's socket counting the messages written through it, so that
// a request can be cancelled between two of them.
class CountingConn final : public plat::StreamConn {
 public:
  CountingConn(std::unique_ptr<plat::StreamConn> p, writeCount& count) : m_p(std::move(p)), m_count(count) {}
  plat::Error write(plat::ByteView ab) override;
  plat::Error setReadDeadline(std::optional<plat::MonoTime> t) override { return m_p->setReadDeadline(t); }
  plat::Error setWriteDeadline(std::optional<plat::MonoTime> t) override { return m_p->setWriteDeadline(t); }
  plat::Error close() override { return m_p->close(); }
  bool isClosed() const override { return m_p->isClosed(); }
  std::string localAddr() const override { return m_p->localAddr(); }
  std::string remoteAddr() const override { return m_p->remoteAddr(); }
  bool isTLS() const override { return m_p->isTLS(); }

 protected:
  plat::Result<size_t> readSome(std::span<uint8_t> ab) override { return m_p->read(ab); }

 private:
  std::unique_ptr<plat::StreamConn> m_p;
  writeCount& m_count;
};

}  // namespace e2e
