// One database session: its socket, parameters, server configuration and
// per-session registries, with the operations that move its messages.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantasql/wire/config_records.h"
#include "corvantasql/session/conparams.h"
#include "corvantasql/base/driver_context.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "corvantasql/wire/receive_buffer.h"
#include "platform/bytes.h"
#include "platform/context.h"
#include "platform/net.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class bulkJob;  // corvantasql/session/bulk_jobs.h

// The outcome of one message exchange.
struct exchangeResult {
  plat::Bytes abReply;      // the reply message (header and body), in the clear
  bool bAbortSent = false;  // an asynchronous Abort went out
  // With err: the request went out and no reply to it was read whole, so
  // the database may have carried it out or not.
  bool bOutcomeUnknown = false;
  Error err;
};

// The outcome of an asynchronous Abort on a socket.
struct abortResult {
  plat::Bytes abReply;       // the Abort's reply, in the clear
  Error err;
  bool bUnanswered = false;  // no reply came in time: the socket was closed
};

// The outcome of doHttpRequest.
struct httpResponse {
  int nStatusCode = 0;
  std::string sStatus;  // "404 Not Found"
  plat::Bytes abBody;
  Error err;
  bool bBodyTooLarge = false;  // the body outgrew the request's bound (err says so too)
};

// The request number that asks makeMessage for the session's next one.
inline constexpr uint32_t kNewRequestNumber = 0xFFFFFFFF;

// A session is always counted (newCorvantaConnection makes it so): the
// statements and rows of its requests hold it, so that they never outlive
// it. The generic SQL layer reaches it through the driver's connection
// (driver/driver_connection.h), which owns it.
class corvantaConnection : public driverContext,
                           public std::enable_shared_from_this<corvantaConnection> {
 public:
  std::string m_sConnectionID;
  ConParams m_params;
  // The ports the connect tries, computed once per connection.
  std::vector<uint32_t> m_auPorts;
  bool m_bAutoCommit = true;
  config m_config;
  gtwConfig m_gtwConfig;
  std::unique_ptr<plat::StreamConn> m_socket;  // absent when closed
  // Where received messages are read into: the buffer of the last message
  // let go is used again.
  std::shared_ptr<receiveBufferPool> m_receiveBuffers = std::make_shared<receiveBufferPool>();
  // Where the receiver stands in the WebSocket frame header of the next
  // message: -1 a frame header comes first; 0 the frame header is consumed
  // and the message header comes next; n > 0 the first two frame bytes are
  // consumed and n bytes of the extended length are still to be read.
  int m_nFrameBytesToRead = -1;
  // Certificate status text of the chosen TLS socket (empty for plain TCP).
  std::string m_sCertStatus;
  std::string m_sConnectedHostName;
  // The session logged on through the browser flow.
  bool m_bBrowserAuth = false;
  // The bridge's security context of the session: made by the bridge when
  // the configuration exchange hands it the gateway's mechanisms, released
  // and cleared by the bridge when the session's security is freed.
  security_struct* m_pSecurity = nullptr;
  uint64_t m_uCryptoNonce = 0;
  uint32_t m_uSessionNumber = 0;
  uint16_t m_uHostID = 0;
  uint32_t m_uCurrentRequestNumber = 0;
  uint32_t m_uLogonSequenceNumber = 0;
  // The Connect succeeded and no Close has run.
  bool m_bLoggedOn = false;
  // Bit 0 of byte 5 of each message header received while logged on.
  bool m_bInTransaction = false;
  bool m_bRNPActive = false;
  bool m_bRedriveActive = false;
  // The deferred-LOB registry: large bound values waiting for the database
  // to elicit them, by token; the lock guards the counter and the map.
  std::mutex m_mutexDeferredLobs;
  int32_t m_nDeferredLobToken = 0;
  std::map<int32_t, plat::Bytes> m_mapDeferredLobs;
  int m_nConnectAttempts = 0;
  int m_nConnectFailures = 0;
  std::chrono::nanoseconds m_durConnectTime{0};
  std::chrono::nanoseconds m_durConnectTotalTime{0};
  // Error texts of earlier requests, by request text.
  std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
  // Bulkfill and Bulkdrain jobs, by trimmed translated request text.
  std::map<std::string, std::shared_ptr<bulkJob>> m_mapRequestToManager;
  // On a Bulkdrain export session, the length of the raw block request.
  // On a Bulkfill load session, the rows that fitted in the last send-only
  // request (0: all).
  int m_nBulkfillCurrentRow = 0;
  // On a Bulkfill load session, the place in the host's batch (from 1) of
  // the first row its next send-only request carries: the row a request
  // too small for it is told by.
  uint64_t m_uBulkfillFirstBatchRow = 1;
  // Send-only requests whose responses no receive-only request has read
  // yet. A receive-only request without one would wait for ever.
  uint32_t m_uUnreadSendOnlyResponses = 0;
  int m_nBulkdrainReqMsgLen = 0;
  // A database error code that this session's caller expects and drops
  // (an export session's "no more blocks" at the end of a statement's data
  // without spool): its error is made without the stack lines, whose first
  // look-up in a process reads the library's debug information (about a
  // tenth of a second). With DEBUG lines on it is made in full, as its
  // line shows it. 0: none.
  uint16_t m_uDroppedErrorCode = 0;
  // On a Bulkfill load session, the bind metadata of its rows.
  std::vector<bindMetadata> m_bulkfillBindMetadata;
  // The security policy of the Connect reply: whether messages must be
  // protected, whether confidentially, and the protection level asked for.
  uint8_t m_uSecurityRequired = 0;
  uint8_t m_uConfidentialityRequired = 0;
  uint32_t m_uSecurityLevel = 0;

  // How long the reply to an asynchronous Abort is waited for. A gateway
  // that stays silent longer leaves the stream out of step, so the socket
  // is closed.
  std::chrono::nanoseconds m_durAbortReplyTimeout = std::chrono::seconds(10);
  // A deadline a caller puts on the session's reads around an exchange that
  // waits without a context (a close's END BULKDRAIN and last blocks): the
  // rest of a reply is not waited for past it either (readBodyComing).
  // nullopt clears it.
  void boundReadsBy(std::optional<plat::MonoTime> deadline);
  std::optional<plat::MonoTime> m_readsBoundBy;
  // The watch of the exchange in flight under a context (exchange starts
  // and stops it); kept here so that closing the socket stops it first.
  plat::DoneRegistration m_watchExchange;
  // The exchange in flight, for a cancel or a close on another thread that
  // must end one stuck on a silent gateway. Shared with the binding layer's
  // handle, which may outlive the session.
  const std::shared_ptr<exchangeBreaker> m_breaker = std::make_shared<exchangeBreaker>();

  // The error that took the session's socket (lostConnectionError), for
  // closedConnectionError; none while the socket was only ever closed on
  // purpose.
  Error m_errSocketLost;

  // One exchange with the gateway: a request and its whole reply, or one
  // half of it (a send-only request's send, or a receive-only request's
  // read of the reply a send-only request handed over). It is begun in one
  // place, with the socket it runs on and what bounds its wait: the call's
  // context (its deadline on the socket, and a watch that ends a pending
  // read or write once the context ends), or without one the deadline its
  // reply is due by, or a deadline of its own (an Abort's). While it lives
  // it is the exchange in flight, which a cancel or a close on another
  // thread may cut (exchangeBreaker::inFlight).
  //
  // A request and its whole reply are one unit: the reply is owed from the
  // request's first byte on (socketSendMessage marks it before it writes,
  // before anything more can throw) until the reply's last byte is in
  // (socketReceiveMessageBody). An exchange left with its reply still owed,
  // for whatever reason (an error, an exception, a cut, a cancel that gave
  // up waiting, a reply whose framing does not add up), closes the socket:
  // no later request may read that reply as its own. One exchange at a
  // time on a session; one begun inside another (the Abort of an
  // interrupted exchange, whose reply is the one owed) joins it.
  class exchange {
   public:
    // bOwnDeadline: the exchange sets a deadline of its own on the socket
    // (an Abort's reply time), which bounds it as a context would.
    exchange(corvantaConnection& con, plat::StreamConn* pSocket, const plat::Context& ctx,
             const exchangeBreaker::replyDue* pDue = nullptr, bool bOwnDeadline = false);
    ~exchange();
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;

    // The time at which the write began.
    plat::Result<plat::MonoTime> send(plat::ByteView abRequest);
    // send, bounded by the exchange's context: one that has ended sends
    // nothing, and one that ends during the write ends it at once (its
    // deadline and the host's cancel or close alike); a write cut part way
    // leaves the stream out of step, and the session's socket goes.
    plat::Result<plat::MonoTime> sendUnderContext(plat::ByteView abRequest);
    plat::Result<plat::Bytes> receive(std::optional<plat::MonoTime> sendStart = std::nullopt);
    // The request and its reply under the exchange's context: with
    // bAbortable, a context that ends while the reply is awaited sends the
    // asynchronous Abort, whose reply then ends the request.
    exchangeResult sendAndReceive(plat::ByteView abRequest, bool bAbortable, bool bProcessingElicit);
    // The asynchronous Abort of the request sent last on the socket; its
    // reply is waited for no longer than m_durAbortReplyTimeout.
    abortResult abort(bool bUseUCAbort);
    // A send-only request's reply, left owed on purpose for a receive-only
    // request to read: counted in m_uUnreadSendOnlyResponses.
    void handOver() noexcept;
    // A receive-only request takes the reply handed over last: owed from
    // now, and no longer counted as waiting.
    void takeOver() noexcept;
    // The request went out (or a reply was taken over) and no reply was
    // read whole and in step: what became of it is unknown.
    bool outcomeUnknown() const noexcept;

   private:
    friend class corvantaConnection;
    exchange& unit() noexcept { return m_pUnit != nullptr ? *m_pUnit : *this; }
    const exchange& unit() const noexcept { return m_pUnit != nullptr ? *m_pUnit : *this; }
    bool socketAlive() const noexcept;
    // The context's deadline on the socket and its watch; endWatch takes
    // both off again.
    Error startWatch();
    void endWatch() noexcept;
    // After a read or write that timed out: when the context's deadline has
    // passed, its done mark is due from the deadline timer and is waited
    // for, but no longer than one Abort reply time past the deadline (a
    // timer held up elsewhere must not hold the call). Unmarked then, the
    // timeout stays a plain one, and an owed reply closes the socket.
    void awaitDueMark() const;

    corvantaConnection& m_con;
    plat::StreamConn* m_pSocket;
    const plat::Context& m_ctx;
    const bool m_bContext;
    exchange* const m_pUnit;  // the exchange this one joined; null when none
    const bool m_bOwnSocket;  // m_pSocket is the session's own (it may go first)
    std::optional<exchangeBreaker::inFlight> m_mark;
    bool m_bWatching = false;
    bool m_bOwed = false;   // a reply is owed on the socket
    bool m_bSent = false;   // a request went out, or a reply was taken over
    bool m_bAnswered = false;  // a reply was read whole and in step
  };
  // The exchange in flight; null between exchanges.
  exchange* m_pExchange = nullptr;
  // Set when a unit closed the socket with a reply unread, for
  // closedConnectionError.
  bool m_bReplyLeftUnread = false;

  // How long Close waits for the reply to its Logoff. A gateway that stays
  // silent longer does not hold the close up: the socket is closed anyway.
  std::chrono::nanoseconds m_durLogoffReplyTimeout = std::chrono::seconds(10);

  corvantaConnection() = default;
  corvantaConnection(const corvantaConnection&) = delete;
  corvantaConnection& operator=(const corvantaConnection&) = delete;
  // Releases a security context that is still held (a session that was
  // never logged on, or never closed); sends nothing.
  ~corvantaConnection();

  // The next value of the process-wide connection counter as lower-case
  // hexadecimal text: "1" for the first connection of the process.
  static std::string newConnectionID();

  // Deferred large values: the first token of a connection is 1, tokens
  // are never reused; taking out a token that is not there gives no bytes
  // (and false in *pbFound, when given, which tells it from an empty value).
  int32_t registerDeferredLob(plat::Bytes abValue);
  plat::Bytes unRegisterDeferredLob(int32_t nToken, bool* pbFound = nullptr);

  // Closes the socket and clears m_socket; a failed close is stored in
  // *pErr when given and still empty.
  void alwaysCloseSocket(Error* pErr);
  // Closes the socket when *pErr holds an error.
  void closeSocketOnError(const Error* pErr);
  // A reply whose framing does not add up: the stream cannot be read in
  // step any more, so the session is broken at once. The socket is closed
  // (the session's own one freed), so nothing is left of the reply for the
  // next one to read; the next call on the session is told why
  // (closedConnectionError). `what` names the part that does not add up;
  // the error to report has code 503 and `cause` behind it.
  Error breakOnMisframe(plat::StreamConn* pSocket, const Error& cause, plat::ErrorText what);

  bool hasTraceLog() const final { return m_params.hasTraceLog(); }
  bool hasDebugLog() const final { return m_params.hasDebugLog(); }
  bool hasDumpLog() const final { return m_params.hasDumpLog(); }
  bool hasTimingLog() const final { return m_params.hasTimingLog(); }

  // "<version> con=<address> sess=<session number>": the text of every
  // TRACE and DEBUG line of the session.
  std::string String() const final;

  // Error makers: driver, coded driver, security, database and interrupt
  // errors in the session's text forms. The templates are the context's
  // again so that an error made on the session names the session's maker
  // in its stack lines.
  template <typename... Args>
  Error makeDriverError(const Error& cause, plat::Literal sFormat, const Args&... args) const {
    return makeDriverErrorMessage(cause, plat::Messagef(sFormat, args...));
  }
  template <typename... Args>
  Error makeDriverErrorCode(const Error& cause, int nCode, plat::Literal sFormat, const Args&... args) const {
    return makeDriverErrorCodeMessage(cause, nCode, plat::Messagef(sFormat, args...));
  }
  // The cause, when given, is what the security library said beside the
  // statuses (its configuration text).
  Error makeSecurityError(std::string_view sFunction, uint32_t uMajStat, uint32_t uMinStat,
                          const Error& cause = Error()) const final;
  // `parcel` is an Error or Failure parcel with its header.
  Error makeChainedDatabaseError(const Error& cause, plat::ByteView parcel) const final;
  Error makeDatabaseError(plat::ByteView parcel) const { return makeChainedDatabaseError(Error(), parcel); }
  Error makeInterruptError(const Error& ctxErr, bool bAbortSent) const final;

  // --- Message transport (connection_transport.cpp) ----------------------
  // The socket argument may be a candidate socket other than m_socket; a
  // null socket is "Connection is closed". A background context stands
  // for "no context": no watcher, no deadline, no Abort. With pDue (and no
  // context), the reply is waited for until its deadline only: a gateway
  // silent until then loses the session, as a cut does.
  exchangeResult socketSendAndReceiveContext(plat::StreamConn* pSocket, const plat::Context& ctx,
                                             plat::ByteView abRequest, bool bAbortable, bool bProcessingElicit,
                                             const exchangeBreaker::replyDue* pDue = nullptr);
  plat::Result<plat::Bytes> sendAndReceive(plat::ByteView abRequest);
  // The time at which the write began.
  plat::Result<plat::MonoTime> socketSendMessage(plat::StreamConn* pSocket, plat::ByteView abRequest);
  plat::Result<plat::Bytes> socketReceiveMessage(plat::StreamConn* pSocket,
                                                 std::optional<plat::MonoTime> sendStart = std::nullopt);
  // The 52-byte header.
  plat::Result<plat::Bytes> socketReceiveMessageHeader(plat::StreamConn* pSocket);
  // The whole message (unwrapped); on a failed read the part received.
  plat::Result<plat::Bytes> socketReceiveMessageBody(plat::StreamConn* pSocket, plat::ByteView abHeader,
                                                     std::optional<plat::MonoTime> sendStart);
  // nullopt clears the deadline.
  Error socketSetReadDeadline(plat::StreamConn* pSocket, std::optional<plat::MonoTime> deadline);
  plat::Result<plat::Bytes> executeAsynchronousAbort(bool bUseUCAbort);
  void dumpMessage(std::string_view sTitle, plat::ByteView abMessage) const;
  Error writeToSocket(plat::StreamConn* pSocket, plat::ByteView ab);
  Error readFromSocket(plat::StreamConn* pSocket, std::span<uint8_t> ab);
  // A message body whose header is in: in an exchange that nothing else
  // bounds, each chunk of it within one reply time (m_durAbortReplyTimeout).
  Error readBodyComing(plat::StreamConn* pSocket, std::span<uint8_t> abBody, std::string_view sTitle);
  // A read or a write failed because the stream ended: the peer ended or
  // broke it, or a cut from another thread shut it down.
  bool isLostConnection(const plat::StreamConn* pSocket, const Error& err) const;
  // Then closes the session's socket and gives error 503 with the cause.
  Error lostConnectionError(plat::StreamConn* pSocket, const Error& err);
  // "Connection is closed", for a call on a session whose socket is gone;
  // when a lost connection took it, with that error as the cause, so that
  // the calls after the loss still say why (a cancel or a rows close that
  // had to give the session up reports nothing itself).
  Error closedConnectionError() const;
  // nMaxBody bounds the body kept (0: the client's own bound, 16 MiB);
  // a longer one fails the request with bBodyTooLarge set.
  httpResponse doHttpRequest(std::string_view sMethod, std::string_view sURL,
                             const std::vector<std::pair<std::string, std::string>>& aHeaders,
                             std::string_view sBody, const std::vector<int>* pAcceptedCodes = nullptr,
                             std::chrono::milliseconds totalLimit = std::chrono::milliseconds::zero(),
                             const std::function<plat::Error(std::string_view)>* pRedirectCheck = nullptr,
                             size_t nMaxBody = 0);

  // --- The logon (logon.cpp) and the security context -------------------
  // One initiation step of the security context through the bridge: the
  // gateway's token (none for the first step) in, the client's next token
  // out, and whether the context is complete.
  struct gssStep {
    bool bComplete = false;
    plat::Bytes abToken;
    Error err;
  };
  gssStep doGssCall(std::optional<plat::ByteView> abInputToken);
  // Releases the security context through the bridge and clears
  // m_pSecurity; a failure is stored in *pErr when given and still empty.
  void freeGssMemory(Error* pErr);

  // --- Alternative credentials --------------------------------------------
  // The text with an encrypted-password reference ("ENCRYPTED_PASSWORD(")
  // replaced by the password it refers to; a text without one comes back
  // unchanged. With bWholeValue the reference must be the whole text.
  plat::Result<std::string> DecryptPass(std::string_view sText, bool bWholeValue) const;
  // The browser logon: on success m_params say logon mechanism JWT with the
  // token as logon data, and m_bBrowserAuth is set.
  Error browserAuth();

  Error chainErrors(const Error& first, const Error& second) const { return chainErrorsPlain(first, second); }
  // The error's code, set where it was made (plat::Error::code).
  int64_t getErrorCode(const Error& err) const { return err.code(); }

  // Builds a message stamped with the session's numbers; a request number
  // of kNewRequestNumber takes the next one. Every message built takes a
  // nonce.
  plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber,
                          std::span<const plat::Bytes> aParcels);
  // The same for a message whose body the caller has already written behind
  // 52 reserved bytes: stamps the header there and returns the request
  // number it carries. A large request is so laid out once, in place.
  uint32_t makeMessageInPlace(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber, plat::Bytes& abMessage);
  // The same in memory the message is kept in, of at least 52 bytes.
  uint32_t makeMessageInPlace(uint8_t uClass, uint8_t uKind, uint32_t uRequestNumber, std::span<uint8_t> abMessage);

  // --- The close (connection_close.cpp) -----------------------------------
  // Ends the session: closeBy.
  Error Close(const plat::CloseDeadline& by);
  // Ends the session's bulk jobs as its close does (the Bulkdrain jobs
  // side by side), every wait ending by `by`; the job map is empty
  // afterwards. For a close of the session's handle, which ends the jobs
  // before it closes their rows one by one.
  Error closeBulkJobsBy(const plat::CloseDeadline& by);
  // Ends the session, its bulk jobs first; every wait of the close (the
  // jobs' statements and Logoffs, this session's Logoff, which also waits
  // no longer than m_durLogoffReplyTimeout) ends by one deadline: `by`'s,
  // or one Abort reply time from now when that comes first (or `by` has
  // none), so that the sessions of one close, ended side by side, all give
  // up together.
  Error closeBy(const plat::CloseDeadline& by);
  // Test hook: told of each closeBy as it starts, with that one deadline.
  static inline std::function<void(const corvantaConnection&, const plat::CloseDeadline&)> s_onCloseBy;

 protected:
  // Behind makeDriverError and makeDriverErrorCode, which escape the values.
  Error makeDriverErrorMessage(const Error& cause, plat::ErrorText message) const final;
  Error makeDriverErrorCodeMessage(const Error& cause, int nCode, plat::ErrorText message) const final;
};

// How the logon runs its session commands (run-startup, DATABASE): through
// the request path, which lies above the session, so its callers hand it
// in (executeSessionCommand, request/session_requests.h). A session that
// logs on with the mechanism NONE runs none and may be given none.
using sessionCommandRunner = Error (*)(const std::shared_ptr<corvantaConnection>& con, const plat::Context& ctx,
                                       std::string_view sRequestText);

// Logs a session on with the parsed connection parameters. The session
// follows each of aLeaders (a bulk job's) from before its logon on, so that
// their break ends the logon as well. It is counted from the start: the
// rows of its requests (its logon's session commands too) hold it.
plat::Result<std::shared_ptr<corvantaConnection>> newCorvantaConnection(
    const ConParams& params, sessionCommandRunner runCommand,
    std::span<const std::shared_ptr<exchangeBreaker>> aLeaders = {});

void formatValue(std::string& out, const corvantaConnection& con, char verb);

// The error of a request that its context's end interrupted before it
// reached the session (while it waited for another call to let go of it),
// as the session itself words it: made from the session's number alone,
// for the session cannot be asked then. None for an error that is no
// context's end.
Error interruptErrorOfSession(uint32_t uSessionNumber, const Error& ctxErr);
// A driver error of the session, made from its number alone, in the same
// form as the session's own.
Error driverErrorOfSession(uint32_t uSessionNumber, const Error& cause, plat::ErrorText message);

}  // namespace corvantasql
