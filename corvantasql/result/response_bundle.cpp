#include "corvantasql/result/response_bundle.h"

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/wire/vocab.h"
#include "platform/ascii.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

bool isExportPartition(std::string_view sPartition) { return plat::equalFoldASCII(sPartition, "EXPORT"); }

// Appends a trimmed line to a text, after a line feed when the text is not
// empty; a line that trims to nothing is left out. The line is the
// database's: it enters as a value, so that nothing in it (a line feed, a
// control, a hidden character) makes a line of its own.
void appendLine(plat::ErrorText& s, std::string_view sLine) {
  sLine = trimSpace(sLine);
  if (sLine.empty()) return;
  if (!s.empty()) s += "\n";
  plat::MessagefTo(s, "%v", sLine);
}

// The rows take over a statement's outcome (from a success or a statement
// status parcel).
void takeOutcome(CorvantaRows& rows, statementOutcome&& o) {
  rows.m_uStatementNumber = o.m_uStatementNumber;
  rows.m_uActivityType = o.m_uActivityType;
  rows.m_uActivityCount = o.m_uActivityCount;
  rows.m_uWarningCode = o.m_uWarningCode;
  rows.m_sRawWarningMsg = std::move(o.m_sRawWarningMsg);
  rows.m_sWarningMsg = std::move(o.m_sWarningMsg);
}

// A batch statement's error, kept under its row of the whole batch.
void recordBatchStatementError(CorvantaRows& rows, errorParcelDetails&& d) {
  rows.m_batchStatementErrorMap[rows.batchRowKey(d.m_uStatementNumber)] =
      batchStatementError{d.m_uErrorCode, std::move(d.m_sErrorMsg)};
}

}  // namespace

void debugLogParcelHeaders(std::string_view sTitle, std::span<const plat::ByteView> aParcels) {
  const size_t n = aParcels.size();
  for (size_t i = 0; i < n; ++i) {
    const uint16_t uFlavor = cookedFlavorAt(aParcels[i]);
    debugLog(plat::Logf("%v: Parcel %v of %v %v %v", sTitle, i + 1, n, nameOf(FLAVOR, uFlavor), uFlavor));
  }
}

void CorvantaRows::processEndRequest(std::span<const plat::ByteView> aParcels) {
  rowsTraceScope trace(*this, "processEndRequest");
  // A request that keeps its response leaves the spool to the database
  // until the rows close.
  if (keepsResponse()) return;
  if (anyParcelOf(aParcels, PCLENDREQUEST)) m_bFreedSpool = true;
}

Error CorvantaRows::gatherBatchStatementErrors(std::span<const plat::ByteView> aParcels) {
  rowsTraceScope trace(*this, "gatherBatchStatementErrors");
  Error errStatus;
  for (plat::ByteView abParcel : aParcels) {
    switch (cookedFlavorAt(abParcel)) {
      case PCLSUCCESS: {
        if (m_uStatementNumber != 0) break;
        plat::Result<statementOutcome> o = processSuccessParcel(con(), abParcel);
        if (o.err) return o.err;
        takeOutcome(*this, std::move(o.value));
        break;
      }
      case PCLSTMTERROR: {
        plat::Result<errorParcelDetails> d = retrieveErrorParcelDetails(con(), abParcel);
        if (d.err) return d.err;
        recordBatchStatementError(*this, std::move(d.value));
        break;
      }
      case PCLSTMTSTATUS: {
        if (m_uStatementNumber != 0) break;
        plat::Result<statementOutcome> o = processStatementStatusParcel(con(), abParcel);
        if (o.err && o.err.code() != kStatementStatusError) return o.err;  // malformed
        takeOutcome(*this, std::move(o.value));
        errStatus = o.err;
        break;
      }
      default: break;
    }
  }
  return errStatus;
}

Error CorvantaRows::processResponseBundle(const Error& cause, const responseParcels& parcels) {
  rowsTraceScope trace(*this, "processResponseBundle");

  // On a Bulkdrain export session the column metadata comes from the block
  // request's parameters and is kept.
  if (!isExportPartition(con().m_params.M_sPartition)) {
    m_aParamMetadata = {};
    m_aColumnMetadata = {};
    m_asColumnNames = {};
    m_atColumnScanTypes = {};
  }
  if (m_bFakeResultSets) m_nFakeState = 1;

  std::span<const plat::ByteView> aViews(parcels.m_aViews);
  if (m_bProcessingBatchRequest && anyParcelOf(aViews, PCLSTMTERROR)) return gatherBatchStatementErrors(aViews);

  // The status parcel.
  Error errPending;
  const uint16_t uStatusFlavor = parcels.cookedFlavor(0);
  switch (uStatusFlavor) {
    case PCLSUCCESS: {
      plat::Result<statementOutcome> o = processSuccessParcel(con(), aViews[0]);
      if (o.err) return o.err;
      takeOutcome(*this, std::move(o.value));
      break;
    }
    case PCLFAILURE:
    case PCLERROR: {
      if (m_bProcessingBatchRequest) {
        // A parcel whose details cannot be read is reported below, as the
        // malformed error parcel it is.
        plat::Result<errorParcelDetails> d = retrieveErrorParcelDetails(con(), aViews[0]);
        if (!d.err) recordBatchStatementError(*this, std::move(d.value));
      }
      plat::Result<warningOutcome> w = processErrorParcel(con(), cause, aViews[0]);
      m_uWarningCode = w.value.m_uWarningCode;
      m_sRawWarningMsg = std::move(w.value.m_sRawWarningMsg);
      m_sWarningMsg = std::move(w.value.m_sWarningMsg);
      m_bFreedSpool = true;
      return w.err;
    }
    case PCLSTMTSTATUS: {
      plat::Result<statementOutcome> o = processStatementStatusParcel(con(), aViews[0]);
      if (o.err && o.err.code() != kStatementStatusError) return o.err;  // malformed
      takeOutcome(*this, std::move(o.value));
      errPending = o.err;
      break;
    }
    default:
      return con().makeDriverError(Error(), "The Corvanta Database provided unexpected response parcel %v %v",
                                   nameOf(FLAVOR, uStatusFlavor), uStatusFlavor);
  }

  // A result-set marker after the status parcel is passed over.
  const size_t iFirst = parcels.cookedFlavor(1) == PCLRESULTSET ? 1 : 0;
  const size_t iMetadata = iFirst + 1;
  const uint16_t uMetadataFlavor = parcels.cookedFlavor(iMetadata);
  const uint16_t uNextFlavor = parcels.cookedFlavor(iMetadata + 1);

  switch (uMetadataFlavor) {
    case PCLENDSTATEMENT:
      m_abyCurrentParcelHeader = parcels.cursorAt(iMetadata);
      return errPending;
    case PCLENDREQUEST:
      // The response ends without rows. A fresh response leaves the cursor
      // empty; a later statement's bundle moves it onto the end of the
      // request, since left on this bundle's status parcel it would offer
      // the same bundle again as a further result set.
      if (!m_abyCurrentParcelHeader.empty()) m_abyCurrentParcelHeader = parcels.cursorAt(iMetadata);
      return errPending;
    case PCLDATAINFO:
    case PCLDATAINFOX: {
      Error err = parseDataInfoParcel(uMetadataFlavor, aViews[iMetadata]);
      if (err) return err;
      m_abyCurrentParcelHeader = parcels.cursorAt(iMetadata);
      break;
    }
    case PCLPREPINFO:
    case PCLPREPINFOX: {
      Error err = parsePrepInfoParcel(uMetadataFlavor, aViews[iMetadata]);
      if (err) return err;
      // The data information that may follow describes the same columns.
      const bool bDataInfoFollows = uNextFlavor == PCLDATAINFO || uNextFlavor == PCLDATAINFOX;
      m_abyCurrentParcelHeader = parcels.cursorAt(bDataInfoFollows ? iMetadata + 1 : iMetadata);
      break;
    }
    case PCLSTATEMENTINFO:
      if (uNextFlavor == PCLSTATEMENTINFOEND) {
        Error err = parseStatementInfoParcel(aViews[iMetadata]);
        if (err) return err;
        m_abyCurrentParcelHeader = parcels.cursorAt(iMetadata + 1);
        break;
      }
      [[fallthrough]];
    default:
      if (!isExportPartition(con().m_params.M_sPartition)) {
        return con().makeDriverError(Error(), "The Corvanta Database provided unexpected metadata parcel %v %v",
                                     nameOf(FLAVOR, uMetadataFlavor), uMetadataFlavor);
      }
      // An export session's block responses carry no metadata parcel: the
      // cursor goes to the parcel before the metadata position, so that the
      // step below lands on whatever stands there.
      m_abyCurrentParcelHeader = parcels.cursorAt(iFirst);
      break;
  }
  // Onto the first record parcel, or the statement's end parcel.
  return fetchNextParcel();
}

Error CorvantaRows::fetchMessagesFromResultSet() {
  rowsTraceScope trace(*this, "fetchMessagesFromResultSet");
  const bool bMessages = messagesResultSet(m_uActivityType) && m_aColumnMetadata.size() == 1;
  if (con().hasDebugLog()) {
    debugLog(plat::Logf("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(), bMessages));
  }
  if (!bMessages) return Error();

  // No fake row while the lines are read; the state comes back on every way
  // out (before the leave line above is written).
  struct fakeStateRestore {
    int& nState;
    int nSaved;
    ~fakeStateRestore() { nState = nSaved; }
  } restore{m_nFakeState, m_nFakeState};
  m_nFakeState = 0;

  if (!m_asColumnNames.empty()) appendLine(m_sWarningMsg, m_asColumnNames[0]);
  for (;;) {
    HostValue value;
    Error err = Next(std::span<HostValue>(&value, 1));
    if (err.is(ErrEndOfData())) break;
    if (err) return err;
    appendLine(m_sWarningMsg, plat::Sprintf("%v", value));
  }
  if (con().hasDebugLog()) {
    debugLog(plat::Logf("fetchMessagesFromResultSet: %v code=%v msg=%v", String(), m_uWarningCode, m_sWarningMsg));
  }
  return Error();
}

}  // namespace corvantasql
