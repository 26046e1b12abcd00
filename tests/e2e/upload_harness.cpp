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

#include "corvantasql/wire/config_exchange.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/elicit_upload.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/request/procedure_text.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/wire/transport.h"
#include "platform/format.h"
#include "platform/net.h"
#include "harness_common.h"

using corvantasql::corvantaConnection;
using corvantasql::Error;

namespace {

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
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  const std::optional<e2e::GatewayOptions> options = e2e::gatewayOptions(argc, argv, "cvt_upload_harness", con);
  if (!options) return 2;
  const auto& [sAddress, bTLS, asSteps] = *options;

  std::unique_ptr<plat::StreamConn> pSocket = e2e::dialGateway(sAddress, bTLS);
  if (!pSocket) return 1;
  e2e::writeCount count;
  con.m_socket = std::make_unique<e2e::CountingConn>(std::move(pSocket), count);
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);
  bool bLob = false;
  size_t nLob = 0;
  bool bToken = false;
  int32_t nToken = 0;
  size_t nCancelAfter = 0;
  for (const std::string& sStep : asSteps) {
    const auto [sName, sArg] = e2e::splitStep(sStep);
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
      e2e::configStep(con, true);
      continue;
    }
    if (sName == "proc") {
      corvantasql::CorvantaRows rows;
      rows.m_con = pCon;
      rows.m_sNativeSQL = e2e::readFile(sArg);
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
      e2e::printText(err);
      continue;
    }
    if (sName != "start") {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }

    corvantasql::CorvantaRows rows;
    rows.m_con = pCon;
    rows.m_sNativeSQL = sArg;
    if (bLob) {
      nToken = con.registerDeferredLob(plat::toBytes(e2e::letters(nLob)));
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

    plat::Bytes abRequest = e2e::startMessage(con, sArg, bBind ? &nToken : nullptr);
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
    std::printf("text=%s\n", e2e::oneLine(out.err.text()).c_str());
    std::printf("file=%s\n", e2e::oneLine(out.errFile.text()).c_str());
    std::fflush(stdout);
  }
  return 0;
}
