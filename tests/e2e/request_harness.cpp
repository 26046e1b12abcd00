// A driver of single requests for end-to-end tests against the simulated
// gateway: each request is a rows object whose bound values go through the
// bind validation and whose Start exchange is executeSQLRequest. The
// Python test starts the gateway, runs this program with its address and a
// list of steps, and reads one result line per request:
//
//   cvt_request_harness --address 127.0.0.1:PORT [--tls] [--log N] STEP...
//
// Steps, in order on one connection:
//   config             the configuration exchange (sets the request limits)
//   run=SQL            one request with the SQL text and the modifiers given
//                      since the last request
// Modifiers of the next request:
//   values=V,V,...     one row of bound values
//   batch=V,...|V,...  a batch of rows
//   sip                describe bound values by statement information and ask
//                      for it in the response
//   lob                LOB mode; lobselect=C sets the LOB selection letter
//   sendonly, receiveonly   the request scopes
//   partition=P        the session's partition from now on
//   timeout=MS         the request runs under a deadline MS from now
//   reqlimit=N         the request limit of the next request
// Values: i:N (32-bit integer), b:N (64-bit integer), f:X (float), s:TEXT
// (text, no commas), x:HEX (bytes), ts:TEXT (a TIMESTAMP in character
// form), n (null).
//
// Result line of a request:
//   step=run code=C abort=0|1 req=R act=T count=N warn=W cols=K flavor=F
//       records=N rec=HEX freed=0|1 bulkrow=B batcherrors=ROW:CODE;...
// C is the first error code in the error text (0 without error, -1 for an
// error without code), F the flavor the parcel cursor stands on, records
// the record parcels from the cursor to the statement's end in the message
// held, rec the first record's body; then "text=..." with the error text
// on one line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "corvantasql/bound_value_validation.h"
#include "corvantasql/config_exchange.h"
#include "corvantasql/elicit_upload.h"
#include "corvantasql/connection.h"
#include "corvantasql/framing.h"
#include "corvantasql/row_fetch_seam.h"
#include "corvantasql/rows.h"
#include "corvantasql/statement.h"
#include "corvantasql/transport.h"
#include "platform/format.h"
#include "platform/net.h"

using namespace corvantasql;

namespace {

std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += " | ";
    else out += c;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> a;
  size_t nStart = 0;
  for (;;) {
    size_t n = s.find(c, nStart);
    a.push_back(s.substr(nStart, n - nStart));
    if (n == std::string::npos) return a;
    nStart = n + 1;
  }
}

plat::Bytes fromHex(const std::string& s) {
  plat::Bytes ab;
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

BoundValue parseValue(const std::string& s) {
  if (s == "n") return BoundValue(HostValue());
  size_t n = s.find(':');
  std::string sKind = s.substr(0, n), sArg = n == std::string::npos ? "" : s.substr(n + 1);
  if (sKind == "i") return BoundValue(HostValue(int32_t(std::atol(sArg.c_str()))));
  if (sKind == "b") return BoundValue(HostValue(int64_t(std::atoll(sArg.c_str()))));
  if (sKind == "f") return BoundValue(HostValue(std::strtod(sArg.c_str(), nullptr)));
  if (sKind == "s") return BoundValue(HostValue(sArg));
  if (sKind == "x") return BoundValue(HostValue(fromHex(sArg)));
  if (sKind == "ts") return BoundValue(HostValue(NewCorvantaValueTimestamp(sArg)));
  std::fprintf(stderr, "unknown value %s\n", s.c_str());
  std::exit(2);
}

std::vector<NamedValue> parseRow(const std::string& s) {
  std::vector<NamedValue> a;
  for (const std::string& v : split(s, ',')) {
    NamedValue nv;
    nv.nOrdinal = int64_t(a.size() + 1);
    nv.value = parseValue(v);
    a.push_back(std::move(nv));
  }
  return a;
}

// Moves the cursor within the message held; fetching beyond it (the
// Continue exchange) is the row fetch's, which these tests do not need.
class InMessageFetch final : public rowFetch {
 public:
  Error fetchNextParcel(CorvantaRows& rows) override {
    plat::Result<responseParcels> p = splitResponseParcels(rows.con(), rows.m_abyCurrentParcelHeader);
    if (p.err) return p.err;
    if (p.value.size() < 2) return Error::New("the response continues in a further message");
    rows.m_abyCurrentParcelHeader = p.value.cursorAt(1);
    return Error();
  }
  Error Next(CorvantaRows&, std::span<HostValue>) override { return Error::New("rows are not read here"); }
};

Error upgrade(plat::StreamConn& socket, const std::string& sAddress) {
  std::string sRequest = "GET /gateway HTTP/1.1\r\nHost: " + sAddress +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (Error err = socket.write(plat::asBytes(sRequest))) return err;
  auto block = readHttpHeaders(socket);
  if (block.err) return block.err;
  if (block.asLines.empty() || block.asLines[0] != "HTTP/1.1 101 Switching Protocols") {
    return Error::New("unexpected upgrade reply");
  }
  return Error();
}

struct Modifiers {
  std::vector<NamedValue> aValues;
  bool bBatch = false;
  bool bSIP = false;
  bool bLOB = false;
  uint8_t byLOBSelect = 'I';
  bool bSendOnly = false;
  bool bReceiveOnly = false;
  int nTimeoutMs = 0;
  int64_t nRequestLimit = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string sAddress;
  bool bTLS = false;
  std::vector<std::string> asSteps;
  corvantaConnection con;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--address" && i + 1 < argc) sAddress = argv[++i];
    else if (s == "--tls") bTLS = true;
    else if (s == "--log" && i + 1 < argc) con.m_params.M_uLog = std::strtoull(argv[++i], nullptr, 0);
    else asSteps.push_back(s);
  }
  if (sAddress.empty()) {
    std::fprintf(stderr, "usage: cvt_request_harness --address HOST:PORT [--tls] STEP...\n");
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
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);
  InMessageFetch fetch;
  setRowFetch(&fetch);
  // Deferred values and client files go as the library uploads them.
  installElicitedUploads();

  corvantaStatement stmt;
  stmt.m_con = &con;
  Modifiers next;
  for (const std::string& sStep : asSteps) {
    size_t nEq = sStep.find('=');
    std::string sName = sStep.substr(0, nEq);
    std::string sArg = nEq == std::string::npos ? "" : sStep.substr(nEq + 1);
    if (sName == "config") {
      Error err = configMessageHandshake(con, [&](plat::ByteView ab) {
        auto r = con.socketSendAndReceiveContext(con.m_socket.get(), plat::Background(), ab, false, false);
        return plat::Result<plat::Bytes>{std::move(r.abReply), r.err};
      });
      std::printf("step=config code=%lld\ntext=%s\n", (long long)(err ? con.getErrorCode(err) : 0),
                  oneLine(err.text()).c_str());
      std::fflush(stdout);
      continue;
    }
    if (sName == "values") {
      next.aValues = parseRow(sArg);
      next.bBatch = false;
      continue;
    }
    if (sName == "batch") {
      BoundBatch batch;
      for (const std::string& sRow : split(sArg, '|')) {
        std::vector<HostValue> row;
        for (NamedValue& nv : parseRow(sRow)) row.push_back(std::get<HostValue>(std::move(nv.value)));
        batch.aRows.push_back(std::move(row));
      }
      next.aValues.assign(1, NamedValue{"", 1, BoundValue(std::move(batch))});
      next.bBatch = true;
      continue;
    }
    if (sName == "sip") { next.bSIP = true; continue; }
    if (sName == "lob") { next.bLOB = true; continue; }
    if (sName == "lobselect") { next.byLOBSelect = uint8_t(sArg.empty() ? 'I' : sArg[0]); continue; }
    if (sName == "sendonly") { next.bSendOnly = true; continue; }
    if (sName == "receiveonly") { next.bReceiveOnly = true; continue; }
    if (sName == "partition") { con.m_params.M_sPartition = sArg; continue; }
    if (sName == "timeout") { next.nTimeoutMs = std::atoi(sArg.c_str()); continue; }
    if (sName == "reqlimit") { next.nRequestLimit = std::atoll(sArg.c_str()); continue; }
    if (sName != "run") {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }

    CorvantaRows rows;
    rows.m_stmt = &stmt;
    rows.m_sNativeSQL = sArg;
    const uint32_t uMaxBody = con.m_params.M_uMaxMessageBodySize;
    rows.m_uRequestLimit = std::min(uMaxBody, con.m_config.M_uMaxRequestSizeInBytes);
    rows.m_uResponseLimit = std::min(uMaxBody, con.m_config.M_uMaxResponseSizeInBytes);
    rows.m_bWantBigRows = std::min(uMaxBody, con.m_config.M_uMaxAvailableBytesInResponseRow) > 64768;
    if (next.nRequestLimit >= 0) rows.m_uRequestLimit = uint32_t(next.nRequestLimit);
    rows.m_bSendSIP = rows.m_bWantSIP = next.bSIP;
    rows.m_bUseLOB = next.bLOB;
    rows.m_byLOBSelect = next.byLOBSelect;
    rows.m_bSendOnly = next.bSendOnly;
    rows.m_bReceiveOnly = next.bReceiveOnly;
    rows.m_bProcessingBatchRequest = next.bBatch;

    Error err;
    std::vector<bindMetadata> aMeta;
    deferredLobTokens tokens;
    if (!next.aValues.empty()) {
      auto v = next.bBatch ? validateBatchValues(rows, next.aValues, tokens)
                           : validateBindValues(rows, next.aValues, tokens);
      err = v.err;
      aMeta = std::move(v.value);
    }
    if (!err) {
      plat::Context ctx = plat::Background();
      plat::CancelFunc cancel = [] {};
      if (next.nTimeoutMs > 0) {
        std::tie(ctx, cancel) = plat::WithTimeout(plat::Background(), std::chrono::milliseconds(next.nTimeoutMs));
      }
      err = rows.executeSQLRequest(ctx, next.aValues, aMeta);
      cancel();
    }
    tokens.removeAll(con);

    // The records of the current statement in the message held.
    size_t nRecords = 0;
    std::string sFirstRecord;
    if (!rows.m_abyCurrentParcelHeader.empty()) {
      auto p = splitResponseParcels(con, rows.m_abyCurrentParcelHeader);
      for (size_t i = 0; i < p.value.size() && p.value.cookedFlavor(i) == 10; ++i) {
        if (nRecords++ == 0) {
          auto v = viewParcel(p.value.m_aViews[i]);
          sFirstRecord = toHex(v.value.abBody);
        }
      }
    }
    std::string sBatchErrors;
    for (const auto& [uRow, e] : rows.m_batchStatementErrorMap) {
      if (!sBatchErrors.empty()) sBatchErrors += ';';
      sBatchErrors += plat::Sprintf("%v:%v", uRow, e.m_uErrorCode);
    }
    long long nCode = err ? con.getErrorCode(err) : 0;
    if (err && nCode == 0) nCode = -1;
    std::printf(
        "step=run code=%lld abort=%d req=%u act=%u count=%llu warn=%u cols=%zu flavor=%u records=%zu rec=%s "
        "freed=%d bulkrow=%d batcherrors=%s\n",
        nCode, rows.m_bAbortSent ? 1 : 0, rows.m_uRequestNumber, rows.m_uActivityType,
        (unsigned long long)rows.m_uActivityCount, rows.m_uWarningCode, rows.m_aColumnMetadata.size(),
        rows.m_abyCurrentParcelHeader.cookedFlavor(), nRecords, sFirstRecord.empty() ? "-" : sFirstRecord.c_str(),
        rows.m_bFreedSpool ? 1 : 0, con.m_nBulkfillCurrentRow, sBatchErrors.empty() ? "-" : sBatchErrors.c_str());
    std::printf("text=%s\n", oneLine(err.text()).c_str());
    std::fflush(stdout);
    next = Modifiers();
  }
  setRowFetch(nullptr);
  return 0;
}
