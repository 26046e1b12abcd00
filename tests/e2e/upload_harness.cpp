// A driver of the elicited uploads for end-to-end tests against the
// simulated gateway. The Python test starts the gateway (with the files it
// elicits and the limits it reports), then runs this program with the
// gateway's address and a list of steps, and reads one result line per
// request step from standard output:
//
//   cvt_upload_harness --address 127.0.0.1:PORT [--tls] [--log N] STEP...
//
// Steps (run in order on one connection):
//   config          the configuration exchange (it brings the server limits)
//   lob=N           the next request binds one deferred CLOB of N bytes
//                   (the letters a-z over and over), registered with the
//                   session under a new token
//   token=T         the next request binds one deferred CLOB under token T
//                   without registering anything
//   cancel-after=K  the next request's context is cancelled once K messages
//                   went out after its Start message (for a procedure: once
//                   K pieces went out)
//   start=SQL       one Start request with the SQL text; the database's
//                   requests for client files and deferred values are
//                   served as the request path serves them
//   proc=PATH       the text of the file at PATH sent as stored-procedure
//                   text, in pieces (executeCreateProcedure)
//
// Result line of a request step:
//   step=start code=C abort=0|1 closed=0|1 flavors=F1.F2... sent=N
//   text=<the error that ended the request, or the database's error>
//   file=<the client-file error, if any>
// where C is the first error code in the text (0 without one), F the
// flavors of the last reply and N the messages sent for the request. A
// procedure's line is
//   step=proc code=C abort=0|1 closed=0|1 act=T req=R freed=0|1 sent=N
//   text=<the error>
// with the activity type, request number and spool state of its rows. The
// program exits 0 when it could run every step, whatever the results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "corvantasql/config_exchange.h"
#include "corvantasql/connection.h"
#include "corvantasql/elicit_upload.h"
#include "corvantasql/framing.h"
#include "corvantasql/procedure_text.h"
#include "corvantasql/response_bundle.h"
#include "corvantasql/rows.h"
#include "corvantasql/statement.h"
#include "corvantasql/transport.h"
#include "platform/format.h"
#include "platform/net.h"

using corvantasql::corvantaConnection;
using corvantasql::Error;

namespace {

constexpr uint8_t kKindStart = 5;
constexpr uint8_t kClassRequest = 1;

// The count of the messages written, kept apart from the socket, which
// the session destroys when the peer goes away.
struct writeCount {
  size_t nWrites = 0;
  size_t nCancelAt = 0;  // cancel once this many went out; 0 never
  plat::CancelFunc cancel;
};

// The session's socket counting the messages written through it.
class CountingConn final : public plat::StreamConn {
 public:
  CountingConn(std::unique_ptr<plat::StreamConn> p, writeCount& count) : m_p(std::move(p)), m_count(count) {}
  plat::Error write(plat::ByteView ab) override {
    plat::Error err = m_p->write(ab);
    size_t n = ++m_count.nWrites;
    if (m_count.nCancelAt != 0 && n == m_count.nCancelAt && m_count.cancel) m_count.cancel();
    return err;
  }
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

// Start: the options parcel (indicator mode, request processing 'B'), the
// request text, for a bound deferred CLOB its data information (nullable
// 421, byte count 0) and its indicator data (the token), and a response
// size of 64 KiB.
plat::Bytes startMessage(corvantaConnection& con, const std::string& sSQL, const int32_t* pnToken) {
  static const uint8_t abOptions[] = {0x49, 0x42, 0x00, 0x00, 0x59, 0x00, 0x00, 0x26, 0x00, 0x00};
  static const uint8_t abResp[] = {0x00, 0x00, 0xFF, 0xFF};
  static const uint8_t abDataInfo[] = {0x00, 0x01, 0x01, 0xA5, 0x00, 0x00};
  std::vector<plat::Bytes> a = {
      corvantasql::makeParcelEx(false, 85, {plat::ByteView(abOptions)}),
      corvantasql::makeParcelEx(false, 69, {plat::asBytes(sSQL)}),
  };
  if (pnToken != nullptr) {
    uint8_t abRow[5] = {0x00};
    plat::putU32(abRow + 1, uint32_t(*pnToken));
    a.push_back(corvantasql::makeParcelEx(false, 71, {plat::ByteView(abDataInfo)}));
    a.push_back(corvantasql::makeParcelEx(false, 68, {plat::ByteView(abRow)}));
  }
  a.push_back(corvantasql::makeParcelEx(false, 153, {plat::ByteView(abResp)}));
  return con.makeMessage(kClassRequest, kKindStart, 0xFFFFFFFF, a);
}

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
  if (block.asLines.size() < 2 || block.asLines[0] != "HTTP/1.1 101 Switching Protocols") {
    return Error::New("unexpected upgrade reply: " + std::string(plat::asText(block.abRaw).substr(0, 200)));
  }
  return Error();
}

struct requestOutcome {
  Error err;
  Error errFile;
  corvantasql::responseParcels parcels;
};

// The request path's handling of a reply: client files first, then
// deferred values, each upload's last reply taking the place of the reply.
requestOutcome serveUploads(corvantasql::CorvantaRows& rows, const plat::Context& ctx, plat::Bytes abReply) {
  using namespace corvantasql;
  requestOutcome out;
  corvantaConnection& c = rows.con();
  rows.m_uRequestNumber = plat::getU32(abReply.data() + 32);
  auto pReply = std::make_shared<const plat::Bytes>(std::move(abReply));
  auto split = splitResponseParcels(c, pReply, plat::ByteView(*pReply).subspan(MESSAGE_HEADER_LENGTH));
  if (split.err) {
    out.err = split.err;
    return out;
  }
  out.parcels = std::move(split.value);
  while (out.parcels.cookedFlavor(0) == PCLELICITFILE) {
    elicitResult r = processElicitFileParcel(rows, ctx, out.parcels.m_aViews[0]);
    out.parcels = std::move(r.parcels);
    if (r.errFile) out.errFile = r.errFile;
    if (r.errCon) {
      out.err = r.errCon;
      return out;
    }
  }
  while (out.parcels.cookedFlavor(0) == PCLELICITDATA) {
    elicitResult r = processElicitDataParcel(rows, ctx, out.parcels.m_aViews[0]);
    out.parcels = std::move(r.parcels);
    if (r.errCon) {
      out.err = r.errCon;
      return out;
    }
  }
  uint16_t uFirst = out.parcels.cookedFlavor(0);
  if (uFirst == PCLFAILURE || uFirst == PCLERROR) {
    out.err = c.makeChainedDatabaseError(out.errFile, out.parcels.m_aViews[0]);
  }
  return out;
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
    } else if (s == "--log" && i + 1 < argc) {
      con.m_params.M_uLog = std::strtoull(argv[++i], nullptr, 0);
    } else {
      asSteps.push_back(s);
    }
  }
  if (sAddress.empty()) {
    std::fprintf(stderr, "usage: cvt_upload_harness --address HOST:PORT [--tls] STEP...\n");
    return 2;
  }

  std::unique_ptr<plat::StreamConn> pSocket;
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
    pSocket = std::move(r.value);
  } else {
    auto r = plat::dialTCP(plat::Background(), sAddress, std::chrono::seconds(10));
    if (r.err) {
      std::printf("connect error: %s\n", r.err.text().c_str());
      return 1;
    }
    pSocket = std::move(r.value);
  }
  writeCount count;
  con.m_socket = std::make_unique<CountingConn>(std::move(pSocket), count);
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);

  corvantasql::corvantaStatement stmt;
  stmt.m_con = &con;
  bool bLob = false;
  size_t nLob = 0;
  bool bToken = false;
  int32_t nToken = 0;
  size_t nCancelAfter = 0;
  for (const std::string& sStep : asSteps) {
    size_t nEq = sStep.find('=');
    std::string sName = sStep.substr(0, nEq);
    std::string sArg = nEq == std::string::npos ? "" : sStep.substr(nEq + 1);
    if (sName == "lob") {
      bLob = true;
      nLob = size_t(std::atoll(sArg.c_str()));
      continue;
    }
    if (sName == "token") {
      bToken = true;
      nToken = int32_t(std::atol(sArg.c_str()));
      continue;
    }
    if (sName == "cancel-after") {
      nCancelAfter = size_t(std::atoll(sArg.c_str()));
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
    if (sName == "proc") {
      std::ifstream in(sArg, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      corvantasql::CorvantaRows rows;
      rows.m_stmt = &stmt;
      rows.m_sNativeSQL = ss.str();
      rows.m_uResponseLimit = 0xFFFF;
      auto [ctx, cancel] = plat::WithCancel(plat::Background());
      const size_t nWritesBefore = count.nWrites;
      if (nCancelAfter != 0) {
        count.cancel = cancel;
        count.nCancelAt = nWritesBefore + nCancelAfter;
      }
      nCancelAfter = 0;
      Error err = corvantasql::executeCreateProcedure(rows, ctx);
      count.nCancelAt = 0;
      count.cancel = nullptr;
      cancel();
      std::printf("step=proc code=%lld abort=%d closed=%d act=%u req=%u freed=%d sent=%zu\n",
                  (long long)(err ? con.getErrorCode(err) : 0), rows.m_bAbortSent ? 1 : 0, con.m_socket ? 0 : 1,
                  unsigned(rows.m_uActivityType), unsigned(rows.m_uRequestNumber), rows.m_bFreedSpool ? 1 : 0,
                  count.nWrites - nWritesBefore);
      std::printf("text=%s\n", oneLine(err.text()).c_str());
      std::fflush(stdout);
      continue;
    }
    if (sName != "start") {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }

    corvantasql::CorvantaRows rows;
    rows.m_stmt = &stmt;
    rows.m_sNativeSQL = sArg;
    if (bLob) {
      std::string sValue(nLob, ' ');
      for (size_t i = 0; i < nLob; ++i) sValue[i] = char('a' + i % 26);
      nToken = con.registerDeferredLob(plat::toBytes(sValue));
    }
    const bool bBind = bLob || bToken;
    bLob = bToken = false;

    auto [ctx, cancel] = plat::WithCancel(plat::Background());
    const size_t nWritesBefore = count.nWrites;
    if (nCancelAfter != 0) {
      count.cancel = cancel;
      count.nCancelAt = nWritesBefore + 1 + nCancelAfter;
    }
    nCancelAfter = 0;

    plat::Bytes abRequest = startMessage(con, sArg, bBind ? &nToken : nullptr);
    auto x = con.socketSendAndReceiveContext(con.m_socket.get(), ctx, abRequest, true, false);
    requestOutcome out;
    if (x.err) {
      out.err = x.err;
    } else {
      out = serveUploads(rows, ctx, std::move(x.abReply));
    }
    count.nCancelAt = 0;
    count.cancel = nullptr;
    cancel();

    std::string sFlavors;
    for (size_t i = 0; i < out.parcels.size(); ++i) {
      if (i) sFlavors += '.';
      sFlavors += std::to_string(out.parcels.cookedFlavor(i));
    }
    std::printf("step=start code=%lld abort=%d closed=%d flavors=%s sent=%zu\n",
                (long long)(out.err ? con.getErrorCode(out.err) : 0), (x.bAbortSent || rows.m_bAbortSent) ? 1 : 0,
                con.m_socket ? 0 : 1, sFlavors.empty() ? "-" : sFlavors.c_str(),
                count.nWrites - nWritesBefore);
    std::printf("text=%s\n", oneLine(out.err.text()).c_str());
    std::printf("file=%s\n", oneLine(out.errFile.text()).c_str());
    std::fflush(stdout);
  }
  return 0;
}
