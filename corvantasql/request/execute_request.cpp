// One Start exchange of a request: compose the message, send it (or only
// send it, or only read the response of one sent earlier), serve the
// database's requests for client files and deferred values, process the
// first bundle of the response, turn the warnings that mean failure into
// errors, and write the result sets to a CSV file when the request asks.
#include "corvantasql/request/execute_request.h"

#include <algorithm>
#include <array>
#include <memory>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/wire/database_codes.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/request/request_seams.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

// The activity types whose statements produce a result set.
constexpr std::array<uint16_t, 18> kResultSetActivities = {1,   40,  49,  50,  51,  105, 122, 123, 152,
                                                           153, 176, 196, 197, 209, 230, 246, 248, 250};

bool producesResultSet(uint16_t uActivityType) {
  return std::find(kResultSetActivities.begin(), kResultSetActivities.end(), uActivityType) !=
         kResultSetActivities.end();
}

plat::Result<responseParcels> splitReplyParcels(const corvantaConnection& con, plat::Bytes abReply,
                                                std::string_view sTitle, uint32_t* puRequestNumber) {
  if (abReply.size() < MESSAGE_HEADER_LENGTH) {
    return {responseParcels(), con.makeDriverError(Error(), "Malformed response: %v bytes are too short for a "
                                                            "message header",
                                                   abReply.size())};
  }
  if (puRequestNumber != nullptr) *puRequestNumber = plat::getU32(abReply.data() + 32);
  // Shared from the connection's pool, so that once the rows let go of it a
  // later reply (to a Continue) is received into its buffer.
  const sharedMessage pReply = con.m_receiveBuffers->share(std::move(abReply));
  plat::Result<responseParcels> split =
      splitResponseParcels(con, pReply, plat::ByteView(*pReply).subspan(MESSAGE_HEADER_LENGTH));
  if (!split.err && con.hasDebugLog()) debugLogParcelHeaders(sTitle, split.value.m_aViews);
  return split;
}

Error warningAsError(const CorvantaRows& rows) {
  if (std::find(kDbWarningsThatAreErrors.begin(), kDbWarningsThatAreErrors.end(), rows.m_uWarningCode) ==
      kDbWarningsThatAreErrors.end()) {
    return Error();
  }
  Error cause = rows.m_sWarningMsg.empty() ? Error() : Error::New(rows.m_sWarningMsg);
  return formatError(cause, "[Version %v] [Session %v] [Corvanta Database] [Error %v] %v", G_sVersionNumber.get(),
                     rows.con().m_uSessionNumber, rows.m_uWarningCode, rows.m_sRawWarningMsg)
      .withKind(kDatabaseRefusal)
      .withCode(rows.m_uWarningCode);
}

namespace {

// A send-only request: its reply is handed over for a receive-only request
// to read. Its write is bounded by the host call's context (its deadline,
// the host's cancel) as a close's cut bounds it; a send that failed or was
// cut part way closes the session.
Error sendOnly(corvantaConnection& c, const plat::Context& ctx, plat::ByteView abRequest) {
  corvantaConnection::exchange x(c, c.m_socket.get(), ctx);
  Error err = x.sendUnderContext(abRequest).err;
  if (!err) x.handOver();
  return err;
}

}  // namespace

Error CorvantaRows::lostReply(bool bOutcomeUnknown, const Error& err) {
  m_bOutcomeUnknown = bOutcomeUnknown;
  if (!bOutcomeUnknown) return err;
  // Restates its cause (its code and kind stay those of the cause) and
  // says what the cause cannot: the database was asked.
  return con().makeDriverError(err, "The request went out and its reply was lost: the database may have carried "
                                    "it out or not");
}

Error CorvantaRows::executeSQLRequest(const plat::Context& ctx, std::span<const NamedValue> aValues,
                                      std::span<const bindMetadata> aBindMetadata, const boundBatch* pComposed) {
  corvantaConnection& c = con();
  const sessionKind kind = sessionKindOf(c.m_params.M_sPartition);
  m_bOutcomeUnknown = false;

  // Both scopes at once would send nothing and read nothing of this
  // request, yet report success.
  if (m_bSendOnly && m_bReceiveOnly) {
    return c.makeDriverError(Error(), "A request cannot be both send-only and receive-only");
  }
  // Responses arrive in the order their requests were sent: an ordinary
  // request sent now would read a send-only request's response as its own.
  if (!m_bSendOnly && !m_bReceiveOnly && c.m_uUnreadSendOnlyResponses > 0) {
    return c.makeDriverError(Error(), "A request cannot run while %v send-only request response(s) wait to be "
                                      "read by receive-only requests on this session",
                             c.m_uUnreadSendOnlyResponses);
  }

  // A load session's rows laid out in their message's memory are sent from
  // there, as they are.
  if (m_bSendOnly) {
    const boundBatch batch = pComposed        ? *pComposed
                             : aValues.empty() ? boundBatch(BoundValue())
                                               : boundBatch(aValues[0].value);
    if (const composedBatch* pLaid = laidOutLoadRows(*this, batch)) {
      plat::Result<std::span<uint8_t>> m = composeLaidOutStartMessage(*this, *pLaid);
      if (m.err) return m.err;
      c.makeMessageInPlace(kClassRequest, kKindStart, kNewRequestNumber, m.value);
      return sendOnly(c, ctx, m.value);
    }
  }

  // A receive-only request builds no message and takes no request number;
  // its rows are still counted for a load session. A fault in values that
  // are never sent must not leave the response it is to read unread, which
  // would put every later exchange of the session out of step.
  plat::Result<plat::Bytes> request = pComposed
                                          ? composeStartMessage(*this, *pComposed, aBindMetadata, !m_bReceiveOnly)
                                          : composeStartMessage(*this, aValues, aBindMetadata, !m_bReceiveOnly);
  if (request.err && !m_bReceiveOnly) return request.err;
  if (!m_bReceiveOnly) c.makeMessageInPlace(kClassRequest, kKindStart, kNewRequestNumber, request.value);

  if (m_bSendOnly) return sendOnly(c, ctx, request.value);

  plat::Bytes abReply;
  if (m_bReceiveOnly) {
    // Nothing sent means nothing will arrive: the read would never end.
    if (c.m_uUnreadSendOnlyResponses == 0) {
      return c.makeDriverError(Error(), "A receive-only request has no response to read: no send-only request "
                                        "awaits one on this session");
    }
    // Without a context, like the exchanges: a cancel or a close may cut
    // it. Read or lost, that response is gone once the read returns; owed
    // since its send-only request went, a read that ends short closes the
    // session.
    corvantaConnection::exchange x(c, c.m_socket.get(), plat::Background());
    x.takeOver();
    plat::Result<plat::Bytes> rr = x.receive();
    if (rr.err) return lostReply(x.outcomeUnknown(), rr.err);
    abReply = std::move(rr.value);
  } else {
    // A bulk job's extra session is never sent an Abort: its job ends what
    // the request began in its own way. A reply whose wait the context cut
    // is still owed then, and the exchange closes the session.
    const bool bJobSession = c.m_params.M_uConnectFunction != 0;
    exchangeResult x = c.socketSendAndReceiveContext(c.m_socket.get(), ctx, request.value, !bJobSession, false);
    if (x.bAbortSent) m_bAbortSent = true;
    if (x.err) return lostReply(x.bOutcomeUnknown, x.err);
    abReply = std::move(x.abReply);
  }
  request.value = plat::Bytes();

  m_bRequestNumbered = m_bRequestNumbered || abReply.size() >= MESSAGE_HEADER_LENGTH;
  plat::Result<responseParcels> split = splitReplyParcels(c, std::move(abReply), "newCorvantaRows", &m_uRequestNumber);
  if (split.err) return split.err;
  responseParcels parcels = std::move(split.value);

  // The database asks for client files first, then for deferred values;
  // once it asks for values, a file request is no longer served here. A
  // file that could not be read stays the cause of the database's error
  // even when further uploads follow it.
  Error fileErr;
  while (parcels.cookedFlavor(0) == PCLELICITFILE) {
    elicitResult o = elicitedUploadsInUse().processElicitFileParcel(*this, ctx, parcels);
    parcels = std::move(o.parcels);
    if (o.errFile) fileErr = o.errFile;
    if (o.errCon) return o.errCon;
  }
  while (parcels.cookedFlavor(0) == PCLELICITDATA) {
    elicitResult o = elicitedUploadsInUse().processElicitDataParcel(*this, ctx, parcels);
    parcels = std::move(o.parcels);
    if (o.errFile) fileErr = o.errFile;
    if (o.errCon) return o.errCon;
  }

  processEndRequest(parcels.m_aViews);
  if (Error err = processResponseBundle(fileErr, parcels)) return err;
  if (Error err = fetchMessagesFromResultSet()) return err;

  if (Error err = warningAsError(*this)) {
    if (c.hasDebugLog()) debugLog(plat::Logf("warningIsReallyError: %v %v", c.String(), err));
    return err;
  }

  if (m_sExportPathName.empty()) return Error();

  resultSetExport* pExport = getResultSetExport();
  if (pExport == nullptr) return c.makeDriverError(Error(), "Writing result sets to a file is not available");
  if (kind == sessionKind::bulkdrainExport) return pExport->exportResultSet(*this, true, 0);

  int nResultSet = 0;
  for (;;) {
    if (producesResultSet(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++nResultSet;
    if (Error err = pExport->exportResultSet(*this, false, nResultSet)) return err;
    Error err = NextResultSet();
    if (err.is(ErrEndOfData())) return Error();
    if (err) return err;
  }
}

}  // namespace corvantasql
