// Moving through the result sets of a response: the column names of the
// current one (the fake result set's while it is shown), skipping the rest
// of a statement's rows, the next statement's bundle, and Close, which
// ends a request whose response the database still holds with a cancel.
#include <string>
#include <vector>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/result/fake_result_set.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/row_fetch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/base/text_utf8.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The control session of a Bulkdrain job.
constexpr uint16_t kConnectFunctionBulkdrainControl = 1;
constexpr uint8_t kLOBSelectBulkdrain = 'S';

bool readsThroughBulkdrain(const CorvantaRows& rows) {
  return rows.m_bulkdrainManager && rows.con().m_params.M_uConnectFunction == kConnectFunctionBulkdrainControl;
}

}  // namespace

std::vector<std::string> CorvantaRows::Columns() {
  rowsTraceScope trace(*this, "Rows.Columns");
  if (readsThroughBulkdrain(*this)) m_bulkdrainManager->copyColMDToControlRows();
  if (m_bNoExecute) return {std::string(s_asFakeColumnNames[0])};
  if (m_nFakeState != 0) return {s_asFakeColumnNames.begin(), s_asFakeColumnNames.end()};
  return m_asColumnNames;
}

bool CorvantaRows::HasNextResultSet() {
  rowsTraceScope trace(*this, "RowsNextResultSet.HasNextResultSet");
  if (m_bNoExecute) return false;
  if (m_nFakeState != 0) return true;
  return !m_abyCurrentParcelHeader.empty() && !isNoDataWarning(m_uWarningCode) &&
         m_abyCurrentParcelHeader.cookedFlavor() != PCLENDREQUEST;
}

Error CorvantaRows::consumeCurrentResultSet() {
  rowsTraceScope trace(*this, "consumeCurrentResultSet");
  for (;;) {
    switch (m_abyCurrentParcelHeader.cookedFlavor()) {
      case PCLRECORD:
      case PCLMULTIPARTRECORD:
      case PCLENDMULTIPARTRECORD:
        if (Error err = fetchNextParcel()) return err;
        break;
      case PCLENDSTATEMENT:
        return fetchNextParcel();
      default:
        return Error();
    }
  }
}

Error CorvantaRows::NextResultSet() {
  rowsTraceScope trace(*this, "RowsNextResultSet.NextResultSet");
  // The real result set whose facts the fake row showed becomes current.
  if (m_nFakeState != 0) {
    m_nFakeState = 0;
    return Error();
  }
  if (readsThroughBulkdrain(*this)) {
    if (Error err = m_bulkdrainManager->nextExportResultSet()) return err;
  }
  if (Error err = consumeCurrentResultSet()) return err;
  if (!HasNextResultSet()) return ErrEndOfData();
  plat::Result<responseParcels> parcels = splitResponseParcels(con(), m_abyCurrentParcelHeader);
  if (parcels.err) return parcels.err;
  const std::vector<plat::ByteView>& aViews = parcels.value.m_aViews;
  const bool bStatementErrors = anyParcelOf(aViews, PCLSTMTERROR);
  Error err = processResponseBundle(Error(), parcels.value);
  if (m_bProcessingBatchRequest && bStatementErrors) {
    // The statement errors of a batch were gathered from every parcel of
    // the message, and the cursor was not moved: the response is read as
    // far as it goes here. Left where it stood, the cursor would bring the
    // same bundle back on every call, and a caller that moves on until the
    // end would never get there.
    size_t i = 0;
    while (i < aViews.size() && cookedFlavorAt(aViews[i]) != PCLENDREQUEST) ++i;
    if (i < aViews.size()) {
      m_abyCurrentParcelHeader = parcels.value.cursorAt(i);
    } else {
      m_abyCurrentParcelHeader.clear();
    }
  }
  return err;
}

Error CorvantaRows::Close(const plat::CloseDeadline& by) {
  rowsTraceScope trace(*this, "Rows.Close");
  corvantaConnection& c = con();
  const bool bDebug = c.hasDebugLog();

  // The rows of a request that a Bulkdrain job runs on its control session
  // stay open for the job.
  if (!m_bulkdrainManager && c.m_params.M_uConnectFunction == kConnectFunctionBulkdrainControl &&
      m_byLOBSelect == kLOBSelectBulkdrain) {
    if (bDebug) debugLog("Avoiding close because this Bulkdrain is still in use");
    return Error();
  }
  if (m_bClosed) return Error();
  m_bClosed = true;

  if (m_bulkdrainManager) {
    // Closed, the rows no longer stand for the request: its rows and its
    // session may go, however this close is left (out of memory on the
    // way), once the job has gone.
    const std::shared_ptr<CorvantaRows> request = std::move(m_requestRows);
    m_requestRows.reset();
    const std::shared_ptr<bulkdrainManager> manager = std::move(m_bulkdrainManager);
    m_bulkdrainManager.reset();
    if (bDebug) debugLog(plat::Logf("found rows.m_bulkdrainManager=%v", static_cast<const void*>(manager.get())));
    const Error errJob = manager->closeBulkdrainBy(by.bounded(c.m_durAbortReplyTimeout));
    if (bDebug) debugLog(plat::Logf("delete rows.m_bulkdrainManager=%v", static_cast<const void*>(manager.get())));
    if (bDebug) debugLog(plat::Logf("delete from rows.m_stmt.m_con.m_mapRequestToManager key=%v", m_sNativeSQL));
    Error errApp;
    if (const std::shared_ptr<CorvantaRows> app = manager->getAppRows()) {
      // The key's copy needs memory: a job ended and left in the map for
      // want of it is found not connected by the next request with its
      // text, and goes with the session's close.
      try {
        app->con().m_mapRequestToManager.erase(std::string(trimSpace(m_sNativeSQL)));
      } catch (...) {
      }
      app->m_bFreedSpool = true;
      errApp = app->Close(by);
    }
    try {
      return c.chainErrors(errJob, errApp);
    } catch (...) {
      return errJob ? errJob : errApp;
    }
  }

  // Another rows object may have taken the handle over since; its entry
  // stays.
  unregisterCorvantaRows(*this);
  if (m_bFreedSpool) return Error();
  // Marked before the cancel goes out: a failed Close is not repeated.
  m_bFreedSpool = true;
  // A request that never got a reply (a send-only one, or one that failed
  // on its way out) has no response for the database to hold, and a cancel
  // would name no request.
  if (!m_bRequestNumbered) return Error();
  // A session whose socket is gone holds no response any more: nothing is
  // sent, and the close has nothing to report (whatever took the socket
  // was reported by the call that met it).
  if (!c.m_socket) {
    if (bDebug) debugLog("Rows.Close: no cancel, the connection is closed");
    return Error();
  }

  // Whoever closes the rows (a host's close, a cancel's close on the
  // cancelling thread, a close of the connection) waits for the cancel's
  // reply as long as for an Abort's and no longer: a silent gateway loses
  // the session instead of holding the caller. Under a host's close or
  // cancel, the reply is awaited no longer than that call's one deadline.
  const exchangeBreaker::replyDue due{
      by.within(c.m_durAbortReplyTimeout),
      plat::Sprintf("The Corvanta Database did not answer the cancel of the request within %v",
                    formatDuration(c.m_durAbortReplyTimeout))};
  exchangeResult x = c.socketSendAndReceiveContext(c.m_socket.get(), plat::Background(),
                                                   makeCancelMessage(c, m_uRequestNumber), false, false, &due);
  if (x.err) return x.err;
  const Error err = processMessageSuccessOrError(c, x.abReply, false);
  if (bDebug && x.abReply.size() > MESSAGE_HEADER_LENGTH) {
    plat::Result<std::vector<plat::ByteView>> views =
        getParcelHeadersFromCurrent(plat::ByteView(x.abReply).subspan(MESSAGE_HEADER_LENGTH));
    debugLogParcelHeaders("Rows.Close", views.value);
  }
  return err;
}

}  // namespace corvantasql
