// One message to the gateway and its reply: the legacy port and WebSocket
// framing on the HTTPS port, message protection through the security
// bridge, the exchange under a context with its asynchronous Abort, dumps
// and timing lines.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/wire/database_codes.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/wire/transport.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Bytes 24 on are covered by message protection; the 28 covered header
// bytes count in the body-length field of a protected message.
constexpr size_t kWrapStart = 24;
constexpr size_t kWrapHeaderPart = MESSAGE_HEADER_LENGTH - kWrapStart;
// A body is read in chunks of this size when its bytes must keep coming
// (readBodyComing): each chunk within one reply time.
constexpr size_t kBodyChunk = size_t(64) << 10;

uint32_t bodyLengthOf(plat::ByteView abHeader) {
  return (uint32_t(plat::getU16(&abHeader[3])) << 16) | plat::getU16(&abHeader[8]);
}

void setBodyLength(uint8_t* pHeader, uint32_t u) {
  plat::putU16(pHeader + 3, uint16_t(u >> 16));
  plat::putU16(pHeader + 8, uint16_t(u));
}

uint32_t requestNumberOf(plat::ByteView abMessage) {
  return abMessage.size() >= 36 ? plat::getU32(&abMessage[32]) : 0;
}

// Messages whose bodies carry passwords, tokens or logon data: their dumps
// show the header alone.
bool carriesLogonData(uint8_t uKind) {
  return uKind == kKindAssign || uKind == kKindReassign || uKind == kKindConnect || uKind == kKindReconnect ||
         uKind == kKindSSO;
}

// Hands a buffer of the bridge back; 0 when there was nothing to release.
uint32_t releaseBridgeBuffer(securityBridge* pBridge, uint32_t* puMinor, qxgss_buffer_desc_struct* pBuffer) {
  if (!pBridge) return KOVASSO_BADPARM_FAIL;
  return pBridge->do_gss_release_buffer(puMinor, pBuffer);
}

}  // namespace

// --- Dumps, low-level reads and writes -------------------------------------

void corvantaConnection::dumpMessage(std::string_view sTitle, plat::ByteView abMessage) const {
  if (!hasDumpLog()) return;
  if (abMessage.size() > 2 && carriesLogonData(abMessage[2])) {
    size_t n = std::min(abMessage.size(), MESSAGE_HEADER_LENGTH);
    dumpLogHexDump(plat::Logf("%v message dump = %v bytes (header only: the body carries logon data)", sTitle,
                                 abMessage.size()),
                   abMessage.first(n));
    return;
  }
  dumpLogHexDump(plat::Logf("%v message dump = %v bytes", sTitle, abMessage.size()), abMessage);
}

bool corvantaConnection::isLostConnection(const plat::StreamConn* pSocket, const Error& err) const {
  return socketErrorEOF(err) || err.is(plat::ErrShutDown()) || !m_breaker->reasonFor(pSocket, err).empty();
}

Error corvantaConnection::lostConnectionError(plat::StreamConn* pSocket, const Error& err) {
  // A socket that another thread shut down, or whose reply a cancel gave
  // up on, carries the reason in its error (a TLS stream may see the
  // shutdown as the end of the stream).
  Error cause = err;
  const plat::ErrorKind* pKind = nullptr;
  if (std::string sReason = m_breaker->reasonFor(pSocket, err); !sReason.empty()) {
    cause = makeDriverError(err, "%v, so the connection was closed", sReason);
    // Of the kind the cutter gave: a close knows its own cuts by it.
    pKind = m_breaker->kindFor(pSocket);
    if (pKind) cause = cause.withKind(*pKind);
  }
  alwaysCloseSocket(nullptr);
  m_errSocketLost = makeDriverErrorCode(cause, kErrorLostConnection, "Lost connection to the Corvanta Database");
  // The loss is the cut itself, told by its code: of the cut's kind too.
  if (pKind) m_errSocketLost = m_errSocketLost.withKind(*pKind);
  return m_errSocketLost;
}

Error corvantaConnection::breakOnMisframe(plat::StreamConn* pSocket, const Error& cause, plat::ErrorText what) {
  // The ending act first: nothing of the stream is read again, whatever
  // the words below meet.
  const bool bOwnSocket = pSocket != nullptr && pSocket == m_socket.get();
  if (bOwnSocket) {
    alwaysCloseSocket(nullptr);
  } else if (pSocket != nullptr && !pSocket->isClosed()) {
    (void)pSocket->close();
  }
  Error err = makeDriverErrorCode(
      makeDriverErrorMessage(cause, plat::Messagef("The gateway's reply does not add up: %v, so the session was "
                                                   "broken and its connection closed",
                                                   what)),
      kErrorLostConnection, "Lost connection to the Corvanta Database");
  if (bOwnSocket) m_errSocketLost = err;
  return err;
}

Error corvantaConnection::closedConnectionError() const {
  if (!m_errSocketLost && m_bReplyLeftUnread) {
    return makeDriverError(Error(), "Connection is closed: an earlier request's reply was not read in full, so the "
                                    "session was closed rather than left out of step");
  }
  return makeDriverError(m_errSocketLost, "Connection is closed");
}

Error corvantaConnection::writeToSocket(plat::StreamConn* pSocket, plat::ByteView ab) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter writeToSocket %v len=%v", String(), ab.size()));
  Error err;
  if (!pSocket) {
    err = closedConnectionError();
  } else {
    err = pSocket->write(ab);
    if (err && isLostConnection(pSocket, err)) err = lostConnectionError(pSocket, err);
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave writeToSocket %v len=%v", String(), ab.size()));
  return err;
}

Error corvantaConnection::readFromSocket(plat::StreamConn* pSocket, std::span<uint8_t> ab) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter readFromSocket %v len=%v", String(), ab.size()));
  Error err;
  if (!pSocket) {
    err = closedConnectionError();
  } else {
    auto r = socketRead(*pSocket, ab);
    err = r.err;
    if (err && plat::isTimeout(err) && r.value > 0) {
      // Keep the bytes of a read that a deadline cut short: the next read
      // of the same item starts with them, so the stream stays in step.
      pSocket->unread(ab.first(r.value));
    }
    if (err && isLostConnection(pSocket, err)) err = lostConnectionError(pSocket, err);
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave readFromSocket %v len=%v", String(), ab.size()));
  return err;
}

Error corvantaConnection::socketSetReadDeadline(plat::StreamConn* pSocket, std::optional<plat::MonoTime> deadline) {
  if (hasTraceLog()) {
    traceLog(plat::Logf("> enter socketSetReadDeadline %v timeout=%v", String(),
                           formatTimeout(deadline.value_or(plat::MonoTime{}))));
  }
  Error err = pSocket ? pSocket->setReadDeadline(deadline) : closedConnectionError();
  if (hasTraceLog()) traceLog(plat::Logf("< leave socketSetReadDeadline %v err=%v", String(), err));
  return err;
}

// --- Sending ---------------------------------------------------------------

plat::Result<plat::MonoTime> corvantaConnection::socketSendMessage(plat::StreamConn* pSocket,
                                                                   plat::ByteView abRequest) {
  std::string sTitle = MessageTitle(abRequest);
  uint32_t uRequest = requestNumberOf(abRequest);
  if (hasTraceLog()) {
    traceLog(plat::Logf("> enter socketSendMessage %v req=%v %v len=%v", String(), uRequest, sTitle,
                           abRequest.size()));
  }
  auto leave = [&](plat::Result<plat::MonoTime> r) {
    if (hasTraceLog()) traceLog(plat::Logf("< leave socketSendMessage %v req=%v", String(), uRequest));
    return r;
  };
  if (abRequest.size() < MESSAGE_HEADER_LENGTH) {
    return leave({{}, makeDriverError(Error(), "Failure sending %v message: only %v bytes, shorter than a message "
                                               "header", sTitle, abRequest.size())});
  }

  bool bTLS = pSocket && pSocket->isTLS();
  uint8_t uKind = abRequest[2];
  bool bWrap = false;
  bool bConfidential = false;
  if (!bTLS) {
    switch (uKind) {
      case kKindAssign:
      case kKindReassign:
      case kKindConfig:
      case kKindAuthMethods:
      case kKindSSO: break;
      case kKindConnect:
      case kKindReconnect:
        bWrap = true;
        bConfidential = true;
        break;
      default: {
        bool bAppRequestedDataEncryption = m_params.M_bEncryptData;
        bool bWrapDataMessages = m_uSecurityRequired != 0;
        bool bCentralAdminDataEncryption = m_uConfidentialityRequired != 0;
        bWrap = bAppRequestedDataEncryption || bWrapDataMessages;
        bConfidential = bAppRequestedDataEncryption || bCentralAdminDataEncryption;
      }
    }
  }

  plat::Bytes abWrapped;
  plat::ByteView abMessage = abRequest;
  if (bWrap) {
    dumpMessage(sTitle, abRequest);
    securityBridge* pBridge = &activeSecurityBridge();
    // The bridge's input: a copy of the covered bytes, zeroed when done
    // (a Connect message holds the password).
    plat::Bytes abInput(abRequest.begin() + kWrapStart, abRequest.end());
    qxgss_buffer_desc_struct input{abInput.size(), abInput.data()};
    qxgss_buffer_desc_struct output;
    uint32_t uMinor = 0;
    int nConfidentialityApplied = 0;
    int nConfidentialityDesired = bConfidential ? 1 : 0;
    uint32_t uMajor = pBridge ? pBridge->kovasso_gss_wrap(&m_pSecurity, &uMinor, nConfidentialityDesired,
                                                          m_uSecurityLevel, &input, &nConfidentialityApplied, &output)
                              : KOVASSO_BADPARM_FAIL;
    plat::secureZero(abInput);
    if (uMajor != 0) return leave({{}, makeSecurityError("kovasso_gss_wrap", uMajor, uMinor)});
    if (hasDebugLog()) {
      debugLog(plat::Logf("kovasso_gss_wrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v "
                             "nQOPDesired=%v",
                             nConfidentialityDesired, nConfidentialityApplied, m_uSecurityLevel));
    }
    Error errToken;
    if (output.length < kWrapHeaderPart || output.length - kWrapHeaderPart > 0xFFFFFFFFu || !output.value) {
      errToken = makeDriverError(Error(), "Failure sending %v message: the security library returned a wrap token "
                                          "of %v bytes",
                                 sTitle, output.length);
    } else {
      abWrapped.reserve(kWrapStart + output.length);
      abWrapped.assign(abRequest.begin(), abRequest.begin() + kWrapStart);
      auto* p = static_cast<const uint8_t*>(output.value);
      abWrapped.insert(abWrapped.end(), p, p + output.length);
      abWrapped[1] = uint8_t(abWrapped[1] | MESSAGE_PROTECTED_BIT);
      setBodyLength(abWrapped.data(), uint32_t(output.length - kWrapHeaderPart));
    }
    uint32_t uRelMinor = 0;
    uint32_t uRel = releaseBridgeBuffer(pBridge, &uRelMinor, &output);
    if (errToken) return leave({{}, errToken});
    if (uRel != 0) return leave({{}, makeSecurityError("do_gss_release_buffer", uRel, uRelMinor)});
    if (hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");
    abMessage = abWrapped;
  }

  plat::Bytes abFrame;
  plat::ByteView abOut = abMessage;
  if (bTLS) {
    abFrame = makeWebSocketFrameHeader(abMessage.size());
    if (hasDumpLog()) dumpLogHexDump("Transmit WebSocket frame", abFrame);
    abFrame.insert(abFrame.end(), abMessage.begin(), abMessage.end());
    abOut = abFrame;
  }
  dumpMessage(sTitle, abMessage);

  plat::MonoTime start = plat::monoNow();
  // From the first byte on, the reply is owed, and what the request did is
  // unknown until it comes. A socket that is gone, closed, or shut down by
  // a cut before the write begins takes no byte of it: the request was
  // not sent, and nothing is owed.
  const bool bTakesNone =
      pSocket == nullptr || pSocket->isClosed() || !m_breaker->reasonFor(pSocket).empty();
  auto markOwed = [&] {
    if (m_pExchange != nullptr && m_pExchange->m_pSocket == pSocket) {
      m_pExchange->m_bOwed = true;
      m_pExchange->m_bSent = true;
    }
  };
  if (!bTakesNone) markOwed();
  Error err = writeToSocket(pSocket, abOut);
  if (bTLS && carriesLogonData(uKind)) plat::secureZero(abFrame);
  if (err) {
    if (hasTimingLog()) timingLog(plat::Logf("Send message took %v and failed", formatElapsed(start)));
    if (bTakesNone) return leave({{}, makeDriverError(err, "The %v message was not sent", sTitle)});
    return leave({{}, makeDriverError(err, "Failure sending %v message", sTitle)});
  }
  if (bTakesNone) markOwed();  // a stand-in that took it after all
  return leave({start, Error()});
}

// --- Receiving ---------------------------------------------------------------

plat::Result<plat::Bytes> corvantaConnection::socketReceiveMessageHeader(plat::StreamConn* pSocket) {
  if (hasTraceLog()) {
    traceLog(plat::Logf("> enter socketReceiveMessageHeader %v con.m_nFrameBytesToRead=%v", String(),
                           m_nFrameBytesToRead));
  }
  plat::MonoTime start = plat::monoNow();
  uint32_t uRequest = 0;
  std::string sTitle = "unknown";
  uint32_t uBodyLength = 0;
  auto leave = [&](plat::Result<plat::Bytes> r) {
    if (hasTraceLog()) {
      traceLog(plat::Logf("< leave socketReceiveMessageHeader %v req=%v sTitle=%v nMessageBodyLength=%v "
                             "con.m_nFrameBytesToRead=%v",
                             String(), uRequest, sTitle, uBodyLength, m_nFrameBytesToRead));
    }
    return r;
  };
  auto frameFailure = [&](const Error& cause) {
    if (hasTimingLog()) timingLog(plat::Logf("Receive WebSocket frame took %v and failed", formatElapsed(start)));
    return makeDriverError(cause, "Failure receiving WebSocket frame");
  };

  if (pSocket && pSocket->isTLS() && m_nFrameBytesToRead != 0) {
    uint8_t abFrame[10] = {};
    size_t nExtension = 0;
    if (m_nFrameBytesToRead < 0) {
      if (Error err = readFromSocket(pSocket, std::span(abFrame, 2))) return leave({{}, frameFailure(err)});
      webSocketFrameStart f = readWebSocketFrameStart(abFrame[0], abFrame[1]);
      // Only unmasked, final binary frames carry messages. Anything else
      // cannot be read in step: a close frame ends the connection, other
      // frames are refused and the connection is closed too.
      if (f.uOpcode == kOpcodeClose) {
        alwaysCloseSocket(nullptr);
        return leave({{}, makeDriverErrorCode(makeDriverError(Error(), "The gateway sent a WebSocket close frame"),
                                              kErrorLostConnection, "Lost connection to the Corvanta Database")});
      }
      if (f.uOpcode != kOpcodeBinary || !f.bFinal || f.bMasked) {
        if (hasDumpLog()) dumpLogHexDump("Received WebSocket frame", std::span(abFrame, 2));
        alwaysCloseSocket(nullptr);
        return leave({{}, frameFailure(makeDriverError(Error(), "Unexpected WebSocket frame: opcode %v, final %t, "
                                                                "masked %t; only unmasked final binary frames are "
                                                                "accepted, so the connection was closed",
                                                       f.uOpcode, f.bFinal, f.bMasked))});
      }
      nExtension = f.nExtensionBytes;
    } else {
      nExtension = size_t(m_nFrameBytesToRead);
    }
    if (nExtension != 0) {
      if (Error err = readFromSocket(pSocket, std::span(abFrame + 2, nExtension))) {
        if (plat::isTimeout(err)) {
          m_nFrameBytesToRead = int(nExtension);
        }
        return leave({{}, frameFailure(err)});
      }
    }
    if (hasDumpLog()) dumpLogHexDump("Received WebSocket frame", std::span(abFrame, 2 + nExtension));
  }

  plat::Bytes abHeader(MESSAGE_HEADER_LENGTH);
  if (Error err = readFromSocket(pSocket, abHeader)) {
    if (hasTimingLog()) timingLog(plat::Logf("Receive message header took %v and failed", formatElapsed(start)));
    if (plat::isTimeout(err)) m_nFrameBytesToRead = 0;
    return leave({{}, makeDriverError(err, "Failure receiving message header")});
  }
  m_nFrameBytesToRead = -1;
  uRequest = requestNumberOf(abHeader);
  sTitle = MessageTitle(abHeader);
  uBodyLength = bodyLengthOf(abHeader);
  // Bytes that are no reply header (the rest of a reply whose header said
  // too few bytes, or noise) give a made-up body length: nothing after them
  // can be read in step.
  if (plat::Result<MessageHeader> checked = readReceivedHeader(abHeader); checked.err) {
    if (hasDumpLog()) dumpLogHexDump("Received message header", abHeader);
    return leave({{}, breakOnMisframe(pSocket, checked.err, plat::Messagef("its message header is malformed"))});
  }
  if (hasTimingLog()) timingLog(plat::Logf("Receive header %v message took %v", sTitle, formatElapsed(start)));
  return leave({std::move(abHeader), Error()});
}

plat::Result<plat::Bytes> corvantaConnection::socketReceiveMessageBody(plat::StreamConn* pSocket,
                                                                       plat::ByteView abHeader,
                                                                       std::optional<plat::MonoTime> sendStart) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter socketReceiveMessageBody %v", String()));
  uint32_t uRequest = requestNumberOf(abHeader);
  std::string sTitle = MessageTitle(abHeader);
  uint32_t uBodyLength = abHeader.size() >= MESSAGE_HEADER_LENGTH ? bodyLengthOf(abHeader) : 0;
  int64_t nActual = -1;
  auto leave = [&](plat::Result<plat::Bytes> r) {
    if (hasTraceLog()) {
      traceLog(plat::Logf("< leave socketReceiveMessageBody %v req=%v title=%v nMessageBodyLength=%v, "
                             "nActualMsgBodyLength=%v",
                             String(), uRequest, sTitle, uBodyLength, nActual));
    }
    return r;
  };
  if (abHeader.size() != MESSAGE_HEADER_LENGTH) {
    return leave({{}, makeDriverError(Error(), "Failure receiving %v message body: a header of %v bytes", sTitle,
                                      abHeader.size())});
  }
  if (uBodyLength > MAX_RECEIVED_MESSAGE_BODY) {
    // The body cannot be skipped in step without reading it all.
    alwaysCloseSocket(nullptr);
    return leave({{}, makeDriverError(Error(), "Failure receiving %v message body: its length %v exceeds the limit "
                                               "of %v bytes, so the connection was closed",
                                      sTitle, uBodyLength, MAX_RECEIVED_MESSAGE_BODY)});
  }

  plat::Bytes abMessage = m_receiveBuffers->take(MESSAGE_HEADER_LENGTH + size_t(uBodyLength));
  std::copy(abHeader.begin(), abHeader.end(), abMessage.begin());
  if (m_bLoggedOn) m_bInTransaction = (abHeader[5] & 1) != 0;

  plat::MonoTime bodyStart = plat::monoNow();
  std::span<uint8_t> abBody = std::span(abMessage).subspan(MESSAGE_HEADER_LENGTH);
  // The session's own socket is closed and freed when the read loses the
  // connection (a deadline a cancel set may do that too).
  const bool bOwnSocket = pSocket != nullptr && pSocket == m_socket.get();
  if (Error err = readBodyComing(pSocket, abBody, sTitle)) {
    if (hasTimingLog()) {
      timingLog(plat::Logf("Receive %v message took %v and failed", sTitle, formatElapsed(bodyStart)));
    }
    // A deadline that cut the body short: give the whole message back to
    // the socket and go back to "message header next", so that the next
    // receive (the Abort's reply) reads this message again from its start.
    const bool bSocketAlive = pSocket != nullptr && (!bOwnSocket || m_socket.get() == pSocket) && !pSocket->isClosed();
    if (plat::isTimeout(err) && bSocketAlive) {
      plat::Bytes abBack(abMessage.begin(), abMessage.begin() + MESSAGE_HEADER_LENGTH);
      // readFromSocket already gave back the part of the body it read.
      pSocket->unread(abBack);
      m_nFrameBytesToRead = 0;
    }
    return leave({std::move(abMessage), makeDriverError(err, "Failure receiving %v message body", sTitle)});
  }
  // The whole reply is in: the stream is in step again, whatever its
  // unwrapping meets; the framing of a clear body is checked first.
  exchange* pUnit = m_pExchange != nullptr && m_pExchange->m_pSocket == pSocket ? m_pExchange : nullptr;
  const bool bProtected = (abMessage[1] & MESSAGE_PROTECTED_BIT) != 0;
  if (!bProtected) {
    if (Error err = checkParcelsFillBody(plat::ByteView(abMessage).subspan(MESSAGE_HEADER_LENGTH))) {
      dumpMessage(sTitle, abMessage);
      return leave({{}, breakOnMisframe(pSocket, err,
                                        plat::Messagef("the parcels of its %v message do not fill its body", sTitle))});
    }
  }
  if (pUnit != nullptr) pUnit->m_bOwed = false;
  if (hasTimingLog()) {
    plat::LogText line = plat::Logf("Receive %v message body took %v", sTitle, formatElapsed(bodyStart));
    if (sendStart) line = line + plat::Logf(", send and receive took %v", formatElapsed(*sendStart));
    timingLog(line);
  }

  if (bProtected) {
    dumpMessage(sTitle, abMessage);
    securityBridge* pBridge = &activeSecurityBridge();
    plat::Bytes abInput(abMessage.begin() + kWrapStart, abMessage.end());
    qxgss_buffer_desc_struct input{abInput.size(), abInput.data()};
    qxgss_buffer_desc_struct output;
    uint32_t uMinor = 0;
    int nConfidentialityApplied = 0;
    uint32_t uQOPApplied = 0;
    uint32_t uMajor = pBridge ? pBridge->kovasso_gss_unwrap(&m_pSecurity, &uMinor, &input, &output,
                                                            &nConfidentialityApplied, &uQOPApplied)
                              : KOVASSO_BADPARM_FAIL;
    // A reply that cannot be unwrapped is a reply lost: the request's
    // outcome is unknown, and the security context may no longer match
    // the gateway's, so the session is broken as for a misframed reply.
    auto unwrapFailed = [&](const Error& cause) {
      return breakOnMisframe(pSocket, cause, plat::Messagef("its protected %v message could not be unwrapped", sTitle));
    };
    if (uMajor != 0) return leave({{}, unwrapFailed(makeSecurityError("kovasso_gss_unwrap", uMajor, uMinor))});
    if (hasDebugLog()) {
      debugLog(plat::Logf("kovasso_gss_unwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v",
                             nConfidentialityApplied, uQOPApplied));
    }
    Error errClear;
    if (output.length < kWrapHeaderPart || output.length - kWrapHeaderPart > 0xFFFFFFFFu || !output.value) {
      errClear = makeDriverError(Error(), "Failure receiving %v message body: the security library returned %v "
                                          "clear bytes, fewer than the %v header bytes it covers",
                                 sTitle, output.length, kWrapHeaderPart);
    } else {
      // The clear message goes into the buffer the protected one came in:
      // its first bytes are kept aside, and the buffer is handed back and
      // taken again at the clear message's size.
      uint8_t abStart[kWrapStart];
      std::copy(abMessage.begin(), abMessage.begin() + kWrapStart, abStart);
      m_receiveBuffers->give(std::move(abMessage));
      plat::Bytes abClear = m_receiveBuffers->take(kWrapStart + output.length);
      std::copy(abStart, abStart + kWrapStart, abClear.begin());
      auto* p = static_cast<const uint8_t*>(output.value);
      std::copy(p, p + output.length, abClear.begin() + kWrapStart);
      abClear[1] = uint8_t(abClear[1] & ~MESSAGE_PROTECTED_BIT);
      setBodyLength(abClear.data(), uint32_t(output.length - kWrapHeaderPart));
      abMessage = std::move(abClear);
    }
    uint32_t uRelMinor = 0;
    uint32_t uRel = releaseBridgeBuffer(pBridge, &uRelMinor, &output);
    if (errClear) return leave({{}, unwrapFailed(errClear)});
    if (uRel != 0) return leave({{}, unwrapFailed(makeSecurityError("do_gss_release_buffer", uRel, uRelMinor))});
    if (hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");
    if (Error err = checkParcelsFillBody(plat::ByteView(abMessage).subspan(MESSAGE_HEADER_LENGTH))) {
      dumpMessage(sTitle, abMessage);
      return leave({{}, breakOnMisframe(pSocket, err,
                                        plat::Messagef("the parcels of its %v message do not fill its body", sTitle))});
    }
  }
  dumpMessage(sTitle, abMessage);
  // Read whole and in step: the request's outcome is what the reply says.
  if (pUnit != nullptr && m_pExchange == pUnit) pUnit->m_bAnswered = true;
  nActual = int64_t(abMessage.size());
  return leave({std::move(abMessage), Error()});
}

Error corvantaConnection::readBodyComing(plat::StreamConn* pSocket, std::span<uint8_t> abBody,
                                        std::string_view sTitle) {
  // Once its header is in, the rest of a reply is on its way: an exchange
  // that nothing else bounds (no context, no deadline of its own, no
  // cancel's) waits for each chunk of it no longer than one reply time,
  // and a gateway that stops part way, or whose header gives more bytes
  // than it sends, breaks the session as the cut of an unanswered reply
  // does. An exchange bounded otherwise reads it whole, by its own bound.
  const bool bInFlight = pSocket != nullptr && m_pExchange != nullptr && m_pExchange->m_pSocket == pSocket;
  if (!bInFlight || abBody.empty() || !m_breaker->waitsUnbounded(pSocket) ||
      (m_readsBoundBy && *m_readsBoundBy <= plat::monoNow() + m_durAbortReplyTimeout)) {
    return readFromSocket(pSocket, abBody);
  }
  const std::string sReason =
      plat::Sprintf("The gateway's reply does not add up: of the %v bytes its header gives its %v message's body, "
                    "no more came within %v",
                    abBody.size(), sTitle, formatDuration(m_durAbortReplyTimeout));
  for (size_t nDone = 0; nDone < abBody.size();) {
    const size_t n = std::min(kBodyChunk, abBody.size() - nDone);
    const plat::MonoTime tChunk = plat::monoNow() + m_durAbortReplyTimeout;
    // A caller's earlier deadline stands, and so does a cancel's.
    if ((m_readsBoundBy && *m_readsBoundBy <= tChunk) || !m_breaker->dueForRestOfReply(pSocket, tChunk, sReason)) {
      m_breaker->stopRestOfReply(pSocket, m_readsBoundBy);
      return readFromSocket(pSocket, abBody.subspan(nDone));
    }
    if (Error err = readFromSocket(pSocket, abBody.subspan(nDone, n))) return err;
    nDone += n;
  }
  m_breaker->stopRestOfReply(pSocket, m_readsBoundBy);
  return Error();
}

void corvantaConnection::boundReadsBy(std::optional<plat::MonoTime> deadline) {
  m_readsBoundBy = deadline;
  if (m_socket) (void)m_socket->setReadDeadline(deadline);
}

plat::Result<plat::Bytes> corvantaConnection::socketReceiveMessage(plat::StreamConn* pSocket,
                                                                   std::optional<plat::MonoTime> sendStart) {
  auto header = socketReceiveMessageHeader(pSocket);
  if (header.err) return header;
  return socketReceiveMessageBody(pSocket, header.value, sendStart);
}

// --- Exchanges -----------------------------------------------------------------

corvantaConnection::exchange::exchange(corvantaConnection& con, plat::StreamConn* pSocket, const plat::Context& ctx,
                                       const exchangeBreaker::replyDue* pDue, bool bOwnDeadline)
    : m_con(con),
      m_pSocket(pSocket),
      m_ctx(ctx),
      m_bContext(!ctx.isBackground()),
      m_pUnit(con.m_pExchange),
      m_bOwnSocket(pSocket != nullptr && pSocket == con.m_socket.get()) {
  // Another thread may cut the exchange: a cancel one that has nothing of
  // its own to end it, a close any. One begun inside another is already
  // marked by it.
  if (m_pUnit == nullptr) {
    m_mark.emplace(*con.m_breaker, pSocket, m_bContext || bOwnDeadline, m_bContext ? nullptr : pDue);
  }
  // Installed last: nothing below can throw.
  if (m_pUnit == nullptr) con.m_pExchange = this;
}

corvantaConnection::exchange::~exchange() {
  endWatch();
  if (m_pUnit != nullptr) return;
  m_con.m_pExchange = nullptr;
  if (!m_bOwed || m_pSocket == nullptr) return;
  // Out of step: the socket goes, without a log line or an error made (the
  // scope may be left for want of memory). The next call on the session
  // finds it closed and says why (closedConnectionError). The watch went
  // first: it touches the socket.
  if (m_bOwnSocket) {
    // Already gone when the exchange lost it (alwaysCloseSocket).
    if (m_con.m_socket.get() != m_pSocket) return;
    m_con.m_breaker->forget(m_pSocket);
    m_con.m_bReplyLeftUnread = true;
    std::unique_ptr<plat::StreamConn> pGone = std::move(m_con.m_socket);
    try {
      (void)pGone->close();
    } catch (...) {
      // Freed below all the same.
    }
  } else if (!m_pSocket->isClosed()) {
    // A candidate socket its connect still owns: closed, not freed.
    try {
      (void)m_pSocket->close();
    } catch (...) {
    }
  }
}

bool corvantaConnection::exchange::socketAlive() const noexcept {
  return m_pSocket != nullptr && (!m_bOwnSocket || m_con.m_socket.get() == m_pSocket);
}

Error corvantaConnection::exchange::startWatch() {
  if (!m_bContext || m_pSocket == nullptr) return Error();
  if (auto deadline = m_ctx.Deadline()) {
    if (Error err = m_con.socketSetReadDeadline(m_pSocket, deadline)) return err;
    m_pSocket->setWriteDeadline(deadline);
  }
  // When the context ends, both deadlines move to now, which ends a pending
  // read or write at once. It runs on the thread that ends the context and
  // is stopped (and waited for) before the deadlines are cleared or the
  // socket is closed.
  m_bWatching = true;
  plat::StreamConn* pSocket = m_pSocket;
  m_con.m_watchExchange = m_ctx.onDone([pSocket] {
    pSocket->setReadDeadline(plat::monoNow());
    pSocket->setWriteDeadline(plat::monoNow());
  });
  return Error();
}

void corvantaConnection::exchange::endWatch() noexcept {
  if (!m_bWatching) return;
  m_bWatching = false;
  m_con.m_watchExchange.stop();
  if (socketAlive()) {
    (void)m_pSocket->setReadDeadline(std::nullopt);
    (void)m_pSocket->setWriteDeadline(std::nullopt);
  }
}

void corvantaConnection::exchange::awaitDueMark() const {
  if (m_ctx.Done()) return;
  const std::optional<plat::MonoTime> deadline = m_ctx.Deadline();
  if (!deadline || plat::monoNow() < *deadline) return;
  (void)m_ctx.waitUntil(*deadline + m_con.m_durAbortReplyTimeout);
}

plat::Result<plat::MonoTime> corvantaConnection::exchange::send(plat::ByteView abRequest) {
  return m_con.socketSendMessage(m_pSocket, abRequest);
}

plat::Result<plat::MonoTime> corvantaConnection::exchange::sendUnderContext(plat::ByteView abRequest) {
  corvantaConnection& c = m_con;
  if (m_bContext && m_ctx.Done()) return {plat::MonoTime(), c.makeInterruptError(m_ctx.Err(), false)};
  if (Error err = startWatch()) return {plat::MonoTime(), err};
  plat::Result<plat::MonoTime> sent = send(abRequest);
  // As for a read: the write's deadline is the context's, and a busy
  // machine may end the write before the context's timer has marked it
  // done; that mark is then due and is waited for.
  if (sent.err && m_bContext && plat::isTimeout(sent.err)) awaitDueMark();
  endWatch();
  if (sent.err && m_bContext && m_ctx.Done() && plat::isTimeout(sent.err) && socketAlive()) {
    // Part of the message may have gone out: the stream is out of step.
    if (m_bOwnSocket) c.alwaysCloseSocket(nullptr);
    else m_pSocket->close();
    sent.err = c.chainErrors(c.makeInterruptError(m_ctx.Err(), false), sent.err);
  }
  return sent;
}

plat::Result<plat::Bytes> corvantaConnection::exchange::receive(std::optional<plat::MonoTime> sendStart) {
  return m_con.socketReceiveMessage(m_pSocket, sendStart);
}

void corvantaConnection::exchange::handOver() noexcept {
  exchange& u = unit();
  if (!u.m_bOwed) return;
  ++m_con.m_uUnreadSendOnlyResponses;
  u.m_bOwed = false;
}

void corvantaConnection::exchange::takeOver() noexcept {
  exchange& u = unit();
  if (m_con.m_uUnreadSendOnlyResponses > 0) --m_con.m_uUnreadSendOnlyResponses;
  u.m_bOwed = true;
  u.m_bSent = true;
}

bool corvantaConnection::exchange::outcomeUnknown() const noexcept {
  const exchange& u = unit();
  return u.m_bSent && !u.m_bAnswered;
}

plat::Result<plat::Bytes> corvantaConnection::sendAndReceive(plat::ByteView abRequest) {
  exchangeResult r = socketSendAndReceiveContext(m_socket.get(), plat::Background(), abRequest, false, false);
  return {std::move(r.abReply), r.err};
}

plat::Result<plat::Bytes> corvantaConnection::executeAsynchronousAbort(bool bUseUCAbort) {
  // Its reply is waited for only so long: a cancel leaves it be, a close
  // of the session cuts it.
  exchange x(*this, m_socket.get(), plat::Background(), nullptr, true);
  abortResult r = x.abort(bUseUCAbort);
  return {std::move(r.abReply), r.err};
}

abortResult corvantaConnection::exchange::abort(bool bUseUCAbort) {
  corvantaConnection& c = m_con;
  if (c.hasTraceLog()) {
    traceLog(plat::Logf("> enter executeAsynchronousAbort %v bUseUCAbort=%v", c.String(), bUseUCAbort));
  }
  plat::Bytes abParcel = makeParcelEx(false, bUseUCAbort ? PCLUCABORT : PCLABORT, {});
  plat::Bytes abMessage =
      c.makeMessage(kClassRequest, kKindAbort, c.m_uCurrentRequestNumber - 1, std::span(&abParcel, 1));

  // Like a plain exchange, but the reply is waited for only so long: a
  // gateway that stays silent must not hold the cancelled request forever.
  abortResult result;
  auto sent = send(abMessage);
  if (sent.err) {
    result.err = sent.err;
  } else {
    if (socketAlive()) m_pSocket->setReadDeadline(plat::monoNow() + c.m_durAbortReplyTimeout);
    auto reply = receive(sent.value);
    result.abReply = std::move(reply.value);
    result.err = reply.err;
    if (socketAlive()) m_pSocket->setReadDeadline(std::nullopt);
    if (result.err && plat::isTimeout(result.err) && socketAlive()) {
      // The reply is still owed: the stream cannot be used in step again.
      if (m_bOwnSocket) c.alwaysCloseSocket(nullptr);
      else m_pSocket->close();
      result.err = c.makeDriverError(result.err, "No reply to the Abort message within %v, so the connection was "
                                                 "closed",
                                     formatDuration(c.m_durAbortReplyTimeout));
      result.bUnanswered = true;
    }
    if (!result.err) result.err = processMessageSuccessOrError(c, result.abReply, false);
  }
  if (c.hasTraceLog()) traceLog(plat::Logf("< leave executeAsynchronousAbort %v", c.String()));
  return result;
}

exchangeResult corvantaConnection::socketSendAndReceiveContext(plat::StreamConn* pSocket, const plat::Context& ctx,
                                                               plat::ByteView abRequest, bool bAbortable,
                                                               bool bProcessingElicit,
                                                               const exchangeBreaker::replyDue* pDue) {
  if (hasTraceLog()) {
    traceLog(plat::Logf("> enter socketSendAndReceiveContext %v len=%v", String(), abRequest.size()));
  }
  exchangeResult result;
  auto leave = [&]() {
    if (hasTraceLog()) traceLog(plat::Logf("< leave socketSendAndReceiveContext %v err=%v", String(), result.err));
    return std::move(result);
  };
  if (!ctx.isBackground() && ctx.Done()) {
    if (hasDebugLog()) debugLog(plat::Logf("Message was interrupted before being sent, context err = %v", ctx.Err()));
    result.err = makeInterruptError(ctx.Err(), false);
    return leave();
  }
  exchange x(*this, pSocket, ctx, pDue);
  result = x.sendAndReceive(abRequest, bAbortable, bProcessingElicit);
  return leave();
}

exchangeResult corvantaConnection::exchange::sendAndReceive(plat::ByteView abRequest, bool bAbortable,
                                                            bool bProcessingElicit) {
  corvantaConnection& c = m_con;
  exchangeResult result;
  auto leave = [&]() {
    result.bOutcomeUnknown = result.err && outcomeUnknown();
    return std::move(result);
  };
  if (m_bContext && m_ctx.Done()) {
    if (c.hasDebugLog()) {
      debugLog(plat::Logf("Message was interrupted before being sent, context err = %v", m_ctx.Err()));
    }
    result.err = c.makeInterruptError(m_ctx.Err(), false);
    return leave();
  }
  if (Error err = startWatch()) {
    result.err = err;
    return leave();
  }
  auto endWatchLogged = [&] {
    if (!m_bContext) return;
    endWatch();
    if (m_ctx.Done() && c.hasDebugLog()) debugLog(plat::Logf("ctx.Done occurred: ctx.Err=%v", m_ctx.Err()));
  };

  auto sent = send(abRequest);
  if (sent.err) {
    endWatchLogged();
    result.err = sent.err;
    if (m_bContext && m_ctx.Done() && plat::isTimeout(sent.err) && socketAlive()) {
      // Part of the message may have gone out: the stream is out of step.
      if (m_bOwnSocket) c.alwaysCloseSocket(nullptr);
      else m_pSocket->close();
      result.err = c.chainErrors(c.makeInterruptError(m_ctx.Err(), false), sent.err);
    }
    return leave();
  }

  auto header = c.socketReceiveMessageHeader(m_pSocket);
  plat::Result<plat::Bytes> body;
  if (!header.err) body = c.socketReceiveMessageBody(m_pSocket, header.value, sent.value);
  Error errRead = header.err ? header.err : body.err;
  // The socket's deadline is the context's, but a busy machine may end the
  // read before the context's timer has marked the context done: the
  // deadline has passed, so that mark is due and is waited for.
  if (m_bContext && errRead && plat::isTimeout(errRead)) awaitDueMark();
  endWatchLogged();

  if (!errRead) {
    result.abReply = std::move(body.value);
    return leave();
  }

  // A read cut short because the context ended leaves the stream in step
  // (the bytes read are kept); the reply still owed ends the request.
  if (bAbortable && m_bContext && m_ctx.Done() && socketAlive() && plat::isTimeout(errRead)) {
    // On the socket of the interrupted exchange, which is the session's
    // own except while the connect vets a candidate socket.
    abortResult abortDone = abort(bProcessingElicit);
    result.bAbortSent = true;
    result.abReply = std::move(abortDone.abReply);
    if (!abortDone.err) {
      result.err = Error();
    } else if (c.getErrorCode(abortDone.err) == kDbErrorRequestAborted) {
      result.err = c.makeInterruptError(m_ctx.Err(), true);
    } else if (abortDone.bUnanswered) {
      // The request was still cancelled (or timed out): the host must see
      // that first, by its code, and then why the connection is gone.
      result.err = c.chainErrors(c.makeInterruptError(m_ctx.Err(), true), abortDone.err);
    } else {
      result.err = c.chainErrors(abortDone.err, errRead);
    }
    if (c.hasDebugLog()) debugLog(plat::Logf("Request was interrupted errAbort is %v", abortDone.err));
    return leave();
  }
  result.err = errRead;
  result.abReply = std::move(body.value);
  return leave();
}

}  // namespace corvantasql
