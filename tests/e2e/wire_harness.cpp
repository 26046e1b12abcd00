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
//
// Rows (a rows object of the driver reads the response of a query):
//   query=SQL         one Start request with the SQL text; its response is
//                     processed up to the first row, as a request's is
//   fetch             reads every row of the current result set
//   fetch=N           reads at most N rows
//   coltypes          the column names and types of the current result set
//   hasnext           whether a further result set follows
//   nextrs            moves to the next result set
//   close             closes the rows
// Modifiers of the next query:
//   limit=N           the response size limit (Start and Continue messages)
//   lob               LOB mode; keep: LOB selection 'S', so the database
//                     keeps the response until a cancel
//   sip               ask for statement information
//   fake              fake result sets; typed: values as CorvantaValue
//
// Result line of a request step:
//   step=NAME code=C abort=0|1 closed=0|1 kind=K flavor=F len=L ms=T
// where C is the first error code in the error text (0 without error), K
// the reply's message kind, F its first parcel flavor, L its length, T the
// milliseconds the exchange took after the cancel or deadline fired (or in
// all, without one); then "text=..." with the error text on one line.
// Result lines of the rows steps (C as above, -1 for an error without a
// code):
//   step=query code=C req=R cols=N freed=0|1 fake=S
//   step=fetch code=C rows=N end=0|1      then one "row=V|V|..." line a row
//   step=coltypes cols=N                  then one "col=..." line a column:
//       name|type name|length|has length|nullable|precision|scale|has
//       precision and scale|scan type
//   step=hasnext value=0|1
//   step=nextrs code=C end=0|1
//   step=close code=C freed=0|1
// A value is NULL, a number or text as it is, bytes as x'hex', and a typed
// value as TYPE/SCALE/BYTECOUNT:TEXT (TEXT is NULL for a NULL).
// The program exits 0 when it could run every step, whatever the results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/config_exchange.h"
#include "corvantasql/connection.h"
#include "corvantasql/framing.h"
#include "corvantasql/response_bundle.h"
#include "corvantasql/rows.h"
#include "corvantasql/sql_values.h"
#include "corvantasql/statement.h"
#include "corvantasql/transport.h"
#include "platform/format.h"
#include "platform/net.h"

using corvantasql::corvantaConnection;
using corvantasql::CorvantaRows;
using corvantasql::CorvantaValue;
using corvantasql::Error;
using corvantasql::HostValue;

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

// What the next query asks for.
struct QueryOptions {
  uint32_t uLimit = 65535;
  bool bLOB = false;
  bool bKeep = false;
  bool bSIP = false;
  bool bFake = false;
  bool bTyped = false;
};

// Start of a query: the options parcel (LOB mode 'M' or indicator mode
// 'I', request processing 'B', statement information asked for with 'Y'
// in byte 5), the request text, and the response parcel (154 to keep the
// response) with the limit.
plat::Bytes queryMessage(corvantaConnection& con, const std::string& sSQL, const QueryOptions& o) {
  const uint8_t abOptions[] = {uint8_t(o.bLOB ? 'M' : 'I'), 0x42, 0x00, 0x00, 0x59, uint8_t(o.bSIP ? 'Y' : 0),
                               0x00, 0x26, 0x00, 0x00};
  uint8_t abLimit[4];
  plat::putU32(abLimit, o.uLimit);
  std::vector<plat::Bytes> a = {
      corvantasql::makeParcelEx(false, 85, {plat::ByteView(abOptions)}),
      corvantasql::makeParcelEx(false, 69, {plat::asBytes(sSQL)}),
      corvantasql::makeParcelEx(false, o.bLOB && o.bKeep ? 154 : 153, {plat::ByteView(abLimit)}),
  };
  return con.makeMessage(kClassRequest, kKindStart, 0xFFFFFFFF, a);
}

std::string hexOf(plat::ByteView ab) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : ab) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string valueText(const HostValue& v) {
  if (v.isNull()) return "NULL";
  if (v.is<CorvantaValue>()) {
    const CorvantaValue& cv = v.as<CorvantaValue>();
    return plat::Sprintf("%v/%v/%v:%v", cv.m_uCookedDataType, cv.m_uScale, cv.m_uByteCount,
                         cv.m_bPresent ? cv.String() : std::string("NULL"));
  }
  if (v.is<plat::Bytes>()) return "x'" + hexOf(v.as<plat::Bytes>()) + "'";
  return plat::Sprintf("%v", v);
}

long long codeOf(const corvantaConnection& con, const Error& err) {
  if (!err) return 0;
  long long n = con.getErrorCode(err);
  return n == 0 ? -1 : n;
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

  corvantasql::corvantaStatement stmt;
  stmt.m_con = &con;
  std::unique_ptr<CorvantaRows> rows;
  QueryOptions query;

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
    if (sName == "limit") { query.uLimit = uint32_t(std::strtoul(sArg.c_str(), nullptr, 10)); continue; }
    if (sName == "lob") { query.bLOB = true; continue; }
    if (sName == "keep") { query.bKeep = true; continue; }
    if (sName == "sip") { query.bSIP = true; continue; }
    if (sName == "fake") { query.bFake = true; continue; }
    if (sName == "typed") { query.bTyped = true; continue; }
    if (sName == "query") {
      const QueryOptions o = query;
      query = QueryOptions();
      rows = std::make_unique<CorvantaRows>();
      rows->m_stmt = &stmt;
      rows->m_sNativeSQL = sArg;
      rows->m_uResponseLimit = o.uLimit;
      rows->m_bUseLOB = o.bLOB;
      rows->m_byLOBSelect = o.bKeep ? 'S' : 'I';
      rows->m_bFakeResultSets = o.bFake;
      rows->m_bCorvantaValues = o.bTyped;
      auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), queryMessage(con, sArg, o),
                                               false, false);
      Error err = r.err;
      if (!err && r.abReply.size() < corvantasql::MESSAGE_HEADER_LENGTH) err = Error::New("short reply");
      if (!err) {
        rows->m_uRequestNumber = plat::getU32(r.abReply.data() + 32);
        auto pReply = std::make_shared<const plat::Bytes>(std::move(r.abReply));
        auto split = corvantasql::splitResponseParcels(con, pReply, plat::ByteView(*pReply).subspan(52));
        err = split.err;
        if (!err) {
          rows->processEndRequest(split.value.m_aViews);
          err = rows->processResponseBundle(Error(), split.value);
        }
        if (!err) err = rows->fetchMessagesFromResultSet();
      }
      std::printf("step=query code=%lld req=%u cols=%zu freed=%d fake=%d\ntext=%s\n", codeOf(con, err),
                  rows->m_uRequestNumber, rows->m_aColumnMetadata.size(), rows->m_bFreedSpool ? 1 : 0,
                  rows->m_nFakeState, oneLine(err.text()).c_str());
      std::fflush(stdout);
      continue;
    }
    if (sName == "fetch" || sName == "coltypes" || sName == "hasnext" || sName == "nextrs" || sName == "close") {
      if (!rows) {
        std::fprintf(stderr, "%s before any query\n", sName.c_str());
        return 2;
      }
      Error err;
      if (sName == "fetch") {
        const long long nMax = sArg.empty() ? -1 : std::atoll(sArg.c_str());
        std::vector<HostValue> aRow(std::max<size_t>(rows->Columns().size(), 1));
        std::vector<std::string> asRows;
        bool bEnd = false;
        while (nMax < 0 || (long long)asRows.size() < nMax) {
          err = rows->Next(aRow);
          if (err.is(corvantasql::ErrEndOfData())) {
            err = Error();
            bEnd = true;
            break;
          }
          if (err) break;
          std::string sRow;
          for (size_t i = 0; i < aRow.size(); ++i) sRow += (i ? "|" : "") + valueText(aRow[i]);
          asRows.push_back(std::move(sRow));
        }
        std::printf("step=fetch code=%lld rows=%zu end=%d\n", codeOf(con, err), asRows.size(), bEnd ? 1 : 0);
        for (const std::string& sRow : asRows) std::printf("row=%s\n", sRow.c_str());
      } else if (sName == "coltypes") {
        const std::vector<std::string> asNames = rows->Columns();
        std::printf("step=coltypes cols=%zu\n", asNames.size());
        for (size_t i = 0; i < asNames.size(); ++i) {
          const plat::SqlLength len = rows->ColumnTypeLength(i);
          const plat::SqlNullable nul = rows->ColumnTypeNullable(i);
          const plat::SqlPrecisionScale ps = rows->ColumnTypePrecisionScale(i);
          const plat::SqlScanType scan = rows->ColumnTypeScanType(i);
          std::printf("col=%s|%s|%lld|%d|%d|%lld|%lld|%d|%s\n", asNames[i].c_str(),
                      rows->ColumnTypeDatabaseTypeName(i).c_str(), (long long)len.nLength, len.bKnown ? 1 : 0,
                      nul.bNullable ? 1 : 0, (long long)ps.nPrecision, (long long)ps.nScale, ps.bKnown ? 1 : 0,
                      scan.kind == plat::SqlKind::Opaque ? scan.sOpaqueName.c_str()
                                                         : std::string(plat::sqlKindName(scan.kind)).c_str());
        }
      } else if (sName == "hasnext") {
        std::printf("step=hasnext value=%d\n", rows->HasNextResultSet() ? 1 : 0);
      } else if (sName == "nextrs") {
        err = rows->NextResultSet();
        const bool bEnd = err.is(corvantasql::ErrEndOfData());
        if (bEnd) err = Error();
        std::printf("step=nextrs code=%lld end=%d\n", codeOf(con, err), bEnd ? 1 : 0);
      } else {
        err = rows->Close();
        std::printf("step=close code=%lld freed=%d\n", codeOf(con, err), rows->m_bFreedSpool ? 1 : 0);
      }
      std::printf("text=%s\n", oneLine(err.text()).c_str());
      std::fflush(stdout);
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
