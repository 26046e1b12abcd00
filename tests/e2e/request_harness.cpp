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
// The rows of the last request (reading them as the SQL layer does):
//   fetch              reads every row of the current result set
//   fetch=N            reads at most N rows
//   coltypes           the column names and types of the current result set
//   hasnext            whether a further result set follows
//   nextrs             moves to the next result set
//   close              closes the rows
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
//   resplimit=N        the response limit of the next request (its Start
//                      and Continue messages)
//   fake               fake result sets; typed: values as CorvantaValue
// Values: i:N (32-bit integer), b:N (64-bit integer), f:X (float), s:TEXT
// (text, no commas), x:HEX (bytes), ts:TEXT (a TIMESTAMP in character
// form), n (null).
//
// Result line of a request:
//   step=run code=C abort=0|1 req=R act=T count=N warn=W cols=K flavor=F
//       records=N rec=HEX freed=0|1 bulkrow=B batcherrors=ROW:CODE;...
//       fake=S
// C is the first error code in the error text (0 without error, -1 for an
// error without code), F the flavor the parcel cursor stands on, records
// the record parcels from the cursor to the statement's end in the message
// held, rec the first record's body, S the fake result set's state; then
// "text=..." with the error text on one line.
// Result lines of the rows steps (C as above):
//   step=fetch code=C rows=N end=0|1      then one "row=V|V|..." line a row
//   step=coltypes cols=N                  then one "col=..." line a column:
//       name|type name|length|has length|nullable|precision|scale|has
//       precision and scale|scan type
//   step=hasnext value=0|1
//   step=nextrs code=C end=0|1
//   step=close code=C freed=0|1
// each followed by "text=..." but for hasnext and coltypes. A value is
// NULL, a number or text as it is, bytes as x'hex', and a typed value as
// TYPE/SCALE/BYTECOUNT:TEXT (TEXT is NULL for a NULL).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/wire/config_exchange.h"
#include "corvantasql/driver/assembly.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/wire/transport.h"
#include "platform/format.h"
#include "platform/net.h"
#include "harness_common.h"
#include "platform/close_deadline.h"

// The closes this harness makes itself: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;

namespace {

using e2e::oneLine;
using e2e::split;
using e2e::toHex;

// The bound values of the steps, with ts:TEXT for a TIMESTAMP in character
// form.
BoundValue parseValue(const std::string& s) {
  return BoundValue(e2e::parseHostValue(s, [](const std::string& sKind, const std::string& sArg) {
    return sKind == "ts" ? std::optional<HostValue>(HostValue(NewCorvantaValueTimestamp(sArg))) : std::nullopt;
  }));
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

std::string valueText(const HostValue& v) {
  if (v.isNull()) return "NULL";
  if (v.is<CorvantaValue>()) {
    const CorvantaValue& cv = v.as<CorvantaValue>();
    return plat::Sprintf("%v/%v/%v:%v", cv.m_uCookedDataType, cv.m_uScale, cv.m_uByteCount,
                         cv.m_bPresent ? cv.String() : std::string("NULL"));
  }
  if (v.is<plat::Bytes>()) return "x'" + toHex(v.as<plat::Bytes>()) + "'";
  return plat::Sprintf("%v", v);
}

long long codeOf(const corvantaConnection&, const Error& err) { return e2e::codeOf(err); }

// One of the rows steps on the rows of the last request.
void rowsStep(corvantaConnection& con, CorvantaRows& rows, const std::string& sName, const std::string& sArg) {
  Error err;
  if (sName == "fetch") {
    const long long nMax = sArg.empty() ? -1 : std::atoll(sArg.c_str());
    std::vector<HostValue> aRow(std::max<size_t>(rows.Columns().size(), 1));
    std::vector<std::string> asRows;
    bool bEnd = false;
    while (nMax < 0 || (long long)asRows.size() < nMax) {
      err = rows.Next(aRow);
      if (err.is(ErrEndOfData())) {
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
    const std::vector<std::string> asNames = rows.Columns();
    std::printf("step=coltypes cols=%zu\n", asNames.size());
    for (size_t i = 0; i < asNames.size(); ++i) {
      const plat::SqlLength len = rows.ColumnTypeLength(i);
      const plat::SqlNullable nul = rows.ColumnTypeNullable(i);
      const plat::SqlPrecisionScale ps = rows.ColumnTypePrecisionScale(i);
      const plat::SqlScanType scan = rows.ColumnTypeScanType(i);
      const std::string sScan =
          scan.kind == plat::SqlKind::Opaque ? scan.sOpaqueName : std::string(plat::sqlKindName(scan.kind));
      std::printf("col=%s|%s|%lld|%d|%d|%lld|%lld|%d|%s\n", asNames[i].c_str(),
                  rows.ColumnTypeDatabaseTypeName(i).c_str(), (long long)len.nLength, len.bKnown ? 1 : 0,
                  nul.bNullable ? 1 : 0, (long long)ps.nPrecision, (long long)ps.nScale, ps.bKnown ? 1 : 0,
                  sScan.c_str());
    }
  } else if (sName == "hasnext") {
    std::printf("step=hasnext value=%d\n", rows.HasNextResultSet() ? 1 : 0);
  } else if (sName == "nextrs") {
    err = rows.NextResultSet();
    const bool bEnd = err.is(ErrEndOfData());
    if (bEnd) err = Error();
    std::printf("step=nextrs code=%lld end=%d\n", codeOf(con, err), bEnd ? 1 : 0);
  } else {
    err = rows.Close(kOwnClose);
    std::printf("step=close code=%lld freed=%d\n", codeOf(con, err), rows.m_bFreedSpool ? 1 : 0);
  }
  e2e::printText(err);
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
  int64_t nResponseLimit = -1;
  bool bFake = false;
  bool bTyped = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  corvantaConnection& con = *pCon;
  const std::optional<e2e::GatewayOptions> options = e2e::gatewayOptions(argc, argv, "cvt_request_harness", con);
  if (!options) return 2;
  const auto& [sAddress, bTLS, asSteps] = *options;
  con.m_socket = e2e::dialGateway(sAddress, bTLS);
  if (!con.m_socket) return 1;
  std::printf("connected tls=%d\n", bTLS ? 1 : 0);
  // Requests run on the driver as the library assembles it.
  assembleCorvantaDriver();
  Modifiers next;
  std::unique_ptr<CorvantaRows> last;  // the rows of the last request
  for (const std::string& sStep : asSteps) {
    const auto [sName, sArg] = e2e::splitStep(sStep);
    if (sName == "config") {
      e2e::configStep(con, false);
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
    if (sName == "resplimit") { next.nResponseLimit = std::atoll(sArg.c_str()); continue; }
    if (sName == "fake") { next.bFake = true; continue; }
    if (sName == "typed") { next.bTyped = true; continue; }
    if (sName == "fetch" || sName == "coltypes" || sName == "hasnext" || sName == "nextrs" || sName == "close") {
      if (!last) {
        std::fprintf(stderr, "%s before any request\n", sName.c_str());
        return 2;
      }
      rowsStep(con, *last, sName, sArg);
      continue;
    }
    if (sName != "run") {
      std::fprintf(stderr, "unknown step %s\n", sStep.c_str());
      return 2;
    }

    last = std::make_unique<CorvantaRows>();
    CorvantaRows& rows = *last;
    rows.m_con = pCon;
    rows.m_sNativeSQL = sArg;
    const uint32_t uMaxBody = con.m_params.M_uMaxMessageBodySize;
    rows.m_uRequestLimit = std::min(uMaxBody, con.m_config.M_uMaxRequestSizeInBytes);
    rows.m_uResponseLimit = std::min(uMaxBody, con.m_config.M_uMaxResponseSizeInBytes);
    rows.m_bWantBigRows = std::min(uMaxBody, con.m_config.M_uMaxAvailableBytesInResponseRow) > 64768;
    if (next.nRequestLimit >= 0) rows.m_uRequestLimit = uint32_t(next.nRequestLimit);
    if (next.nResponseLimit >= 0) rows.m_uResponseLimit = uint32_t(next.nResponseLimit);
    rows.m_bFakeResultSets = next.bFake;
    rows.m_bCorvantaValues = next.bTyped;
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
    const long long nCode = e2e::codeOf(err);
    std::printf(
        "step=run code=%lld abort=%d req=%u act=%u count=%llu warn=%u cols=%zu flavor=%u records=%zu rec=%s "
        "freed=%d bulkrow=%d batcherrors=%s fake=%d\n",
        nCode, rows.m_bAbortSent ? 1 : 0, rows.m_uRequestNumber, rows.m_uActivityType,
        (unsigned long long)rows.m_uActivityCount, rows.m_uWarningCode, rows.m_aColumnMetadata.size(),
        rows.m_abyCurrentParcelHeader.cookedFlavor(), nRecords, sFirstRecord.empty() ? "-" : sFirstRecord.c_str(),
        rows.m_bFreedSpool ? 1 : 0, con.m_nBulkfillCurrentRow, sBatchErrors.empty() ? "-" : sBatchErrors.c_str(),
        rows.m_nFakeState);
    e2e::printText(err);
    next = Modifiers();
  }
  return 0;
}
