// The connection's text form and its error makers.
#include "corvantasql/session/connection.h"

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/logon.h"
#include "corvantasql/wire/vocab.h"
#include "corvantasql/session/version.h"
#include "platform/context.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Error and Failure parcel bodies: the code at bytes 4-5, the message
// length at 6-7 and the message from byte 8.
constexpr size_t kErrorCodeOffset = 4;

// The security bridge's own statuses, with the session's logon mechanism
// in the message where it matters, escaped.
plat::ErrorText securityMessage(uint32_t uMajStat, std::string_view sLogMech) {
  // The cases here and in securityCode list the same statuses and must stay in step, or a message
  // would show an error number that the error's code does not carry.
  switch (uMajStat) {
    case KOVASSO_MEM_FAIL: return plat::Messagef("[Error %v] Memory allocation failure", uMajStat);
    case KOVASSO_BADPARM_FAIL: return plat::Messagef("[Error %v] Invalid parameter value", uMajStat);
    case KOVASSO_SECPKGMATCH_FAIL: return plat::Messagef("[Error %v] Gateway does not support logon mechanism %v", uMajStat, sLogMech);
    case KOVASSO_MECHUNAVAILABLE: return plat::Messagef("[Error %v] Invalid logon mechanism %v", uMajStat, sLogMech);
    case KOVASSO_CHARSETNOTSUPP: return plat::Messagef("[Error %v] Character set not supported by logon mechanism %v", uMajStat, sLogMech);
    default: return "Error";
  }
}

// The code of the statuses whose message above tells one; 0 for the rest.
int64_t securityCode(uint32_t uMajStat) {
  // The zero for other statuses goes into withCode as it is; the raw status then appears only in
  // the message text.
  switch (uMajStat) {
    case KOVASSO_MEM_FAIL:
    case KOVASSO_BADPARM_FAIL:
    case KOVASSO_SECPKGMATCH_FAIL:
    case KOVASSO_MECHUNAVAILABLE:
    case KOVASSO_CHARSETNOTSUPP: return uMajStat;
    default: return 0;
  }
}

}  // namespace

std::string corvantaConnection::String() const {
  // The object's address tells apart connections that show the same session number in a log.
  return plat::Sprintf("%v con=%p sess=%v", G_sVersionNumber.get(), static_cast<const void*>(this), m_uSessionNumber);
}

void formatValue(std::string& out, const corvantaConnection& con, char) { out += con.String(); }

// Puts the version and session prefix before a message that is already formatted. The message is
// joined on and not used as a template, so a percent sign inside it is not expanded again.
Error corvantaConnection::makeDriverErrorMessage(const Error& cause, plat::ErrorText message) const {
  if (hasTraceLog()) traceLog(plat::Logf("> enter makeDriverError %v", String()));
  // The message's values were escaped as the maker's template made it.
  Error err = formatErrorMessage(cause, plat::Messagef("[Version %v] [Session %v] [Corvanta SQL Driver] ",
                                                       G_sVersionNumber.get(), m_uSessionNumber) +
                                            message);
  if (hasDebugLog()) debugLog(plat::Logf("makeDriverError: %v %v", String(), err));
  if (hasTraceLog()) traceLog(plat::Logf("< leave makeDriverError %v", String()));
  return err;
}

// The number goes in twice: a code of 5 gives "[Error 5]" in the text and 5 through withCode, so
// that callers can test the code without parsing the message.
Error corvantaConnection::makeDriverErrorCodeMessage(const Error& cause, int nCode, plat::ErrorText message) const {
  if (hasTraceLog()) traceLog(plat::Logf("> enter makeDriverErrorCode %v", String()));
  Error err = formatErrorMessage(cause, plat::Messagef("[Version %v] [Session %v] [Corvanta SQL Driver] [Error %v] ",
                                                       G_sVersionNumber.get(), m_uSessionNumber, nCode) +
                                            message)
                  .withCode(nCode);
  if (hasDebugLog()) debugLog(plat::Logf("makeDriverErrorCode: %v %v", String(), err));
  if (hasTraceLog()) traceLog(plat::Logf("< leave makeDriverErrorCode %v", String()));
  return err;
}

// Prints both statuses in decimal and hex. An unlisted major status of 255 from function f reads
// "Error from f maj_stat=255 (0xFF)" and gets code 0, while a listed one gets its own text and its
// own value as code.
Error corvantaConnection::makeSecurityError(std::string_view sFunction, uint32_t uMajStat, uint32_t uMinStat,
                                            const Error& cause) const {
  if (hasTraceLog()) traceLog(plat::Logf("> enter makeSecurityError %v", String()));
  Error err = formatErrorMessage(
      cause, plat::Messagef("[Version %v] [Session %v] [Corvanta Security] %v from %v maj_stat=%d (0x%X) min_stat=%d (0x%X)",
                             G_sVersionNumber.get(), m_uSessionNumber, securityMessage(uMajStat, m_params.M_sLogMech),
                             sFunction, uMajStat, uMajStat, uMinStat, uMinStat))
                  .withCode(securityCode(uMajStat));
  if (hasDebugLog()) debugLog(plat::Logf("makeSecurityError: %v %v", String(), err));
  if (hasTraceLog()) traceLog(plat::Logf("< leave makeSecurityError %v", String()));
  return err;
}

// Works in two stages: parsing leaves either a description of the damage or the code and text, and
// the second stage builds the matching error. Every path returns an error built with the given
// cause.
Error corvantaConnection::makeChainedDatabaseError(const Error& cause, plat::ByteView parcel) const {
  if (hasTraceLog()) traceLog(plat::Logf("> enter makeChainedDatabaseError %v", String()));

  // The parcel is read only within the bytes given and within its own
  // declared length; a parcel that does not hold its fields becomes a
  // driver error that still carries the cause.
  plat::ErrorText sMalformed;
  // Stays "unknown" if the parcel header cannot be read, so the debug line at the end still has a
  // name to print.
  std::string_view sFlavorName = "unknown";
  uint16_t uCode = 0;
  std::string_view sText;
  auto view = viewParcel(parcel);
  if (view.err) {
    sMalformed = plat::Messagef("Malformed Error or Failure parcel: %v", view.err);
  } else {
    const ParcelView& pv = view.value;
    sFlavorName = nameOf(FLAVOR, pv.uCookedFlavor);
    plat::BeReader body(pv.abBody);
    uint16_t uMessageLength = 0;
    plat::ByteView abMessage;
    // Comes before the field reads, so a cut-off parcel is reported by its declared length and not
    // as a body too short for its fields.
    if (pv.bTruncated) {
      sMalformed = plat::Messagef("Malformed %v parcel: its length %v runs past the %v bytes received",
                                 sFlavorName, pv.uLength, parcel.size());
    } else if (!body.skip(kErrorCodeOffset) || !body.u16(uCode) || !body.u16(uMessageLength)) {
      // The reads stop at the first that fails. In a body of 7 bytes the skip and the code take 6,
      // and the one byte left cannot hold the message length.
      sMalformed = plat::Messagef("Malformed %v parcel: its body of %v bytes is too short for the error code and message length",
                                 sFlavorName, pv.abBody.size());
    } else if (!body.bytes(uMessageLength, abMessage)) {
      // With a body of 20 bytes, 12 remain after the length field, so a declared message length of
      // 15 is refused and one of 12 is accepted.
      sMalformed = plat::Messagef("Malformed %v parcel: error %v has a message of %v bytes, which runs past the parcel's end (%v bytes left)",
                                 sFlavorName, uCode, uMessageLength, body.remaining());
    } else {
      // This is a view into the parcel, not a copy, so the parcel's bytes must stay alive until
      // the message is formatted below.
      sText = plat::asText(abMessage);
    }
  }

  Error err;
  // A malformed parcel skips the database kind and code set below, even if its code was readable,
  // because it is reported as a driver error.
  if (!sMalformed.empty()) {
    err = makeDriverError(cause, "%v", sMalformed);
  } else {
    plat::ErrorText sMessage = plat::Messagef("[Version %v] [Session %v] [Corvanta Database] [Error %v] %v",
                                         G_sVersionNumber.get(), m_uSessionNumber, uCode, sText);
    // For the one code the connection marks as dropped, the error is wrapped directly instead of
    // going through formatErrorMessage, unless debug logging is on. The test for zero keeps a
    // parcel with code 0 from matching a mark of 0.
    if (uCode != 0 && uCode == m_uDroppedErrorCode && !hasDebugLog()) {
      // The cause is written into the text by hand here, and only if it has text, to avoid an
      // empty "Caused by" line.
      if (!cause.text().empty()) plat::MessagefTo(sMessage, "\nCaused by %v", cause);
      err = Error::Wrap(std::move(sMessage), cause);
    } else {
      err = formatErrorMessage(cause, std::move(sMessage));
    }
    // Applies to both forms, so callers that test the kind or code see no difference between them
    // or with debug logging on.
    err = err.withKind(kDatabaseRefusal).withCode(uCode);
  }
  if (hasDebugLog()) {
    debugLog(plat::Logf("makeChainedDatabaseError: %v %v %v", String(), sFlavorName, err));
  }
  if (hasTraceLog()) traceLog(plat::Logf("< leave makeChainedDatabaseError %v", String()));
  return err;
}

namespace {

// The code and the words of a request that its context's end interrupted;
// no code for an error that is no context's end.
struct interruptWords {
  int nCode = 0;
  plat::Literal sText{""};
};

// Whether an abort was sent changes only the timeout's words; the code is the same, and a
// cancellation reads alike in both cases.
interruptWords wordsOfInterrupt(const Error& ctxErr, bool bAbortSent) {
  if (ctxErr.is(plat::ErrDeadlineExceeded())) {
    if (bAbortSent) {
      return {kErrorContextTimeout,
              "The context timeout expired while the SQL request was being executed, so an Abort Request was sent "
              "to the Corvanta Database."};
    }
    return {kErrorContextTimeout, "The context timeout expired while the SQL request was being executed."};
  }
  if (ctxErr.is(plat::ErrCanceled())) {
    return {kErrorContextCanceled, "The context associated with this SQL request has been canceled by another thread."};
  }
  // The default code of 0 tells both callers to return an empty Error.
  return {};
}

}  // namespace

// An empty result means ctxErr was neither a timeout nor a cancellation, so the caller must still
// handle ctxErr itself. Otherwise ctxErr is kept as the cause.
Error corvantaConnection::makeInterruptError(const Error& ctxErr, bool bAbortSent) const {
  const interruptWords w = wordsOfInterrupt(ctxErr, bAbortSent);
  return w.nCode != 0 ? makeDriverErrorCode(ctxErr, w.nCode, w.sText) : Error();
}

// Serves callers that have a session number but no connection, so it writes no log lines. Its
// prefix repeats that of makeDriverErrorCodeMessage and must change with it. It passes false for
// the abort, so its text never claims that one was sent.
Error interruptErrorOfSession(uint32_t uSessionNumber, const Error& ctxErr) {
  const interruptWords w = wordsOfInterrupt(ctxErr, false);
  if (w.nCode == 0) return Error();
  return formatErrorMessage(ctxErr, plat::Messagef("[Version %v] [Session %v] [Corvanta SQL Driver] [Error %v] ",
                                                   G_sVersionNumber.get(), uSessionNumber, w.nCode) +
                                        plat::ErrorText(w.sText))
      .withCode(w.nCode);
}

// The counterpart of makeDriverErrorMessage for use without a connection: same prefix, no logging
// and no code.
Error driverErrorOfSession(uint32_t uSessionNumber, const Error& cause, plat::ErrorText message) {
  return formatErrorMessage(cause, plat::Messagef("[Version %v] [Session %v] [Corvanta SQL Driver] ",
                                                  G_sVersionNumber.get(), uSessionNumber) +
                                       message);
}

// Declared with the logon, whose DATABASE command reads it; it lives with
// the connection, which every request reads it of.
bool isAnsiMode(const corvantaConnection& con) {
  const std::string& sTMode = con.m_params.M_sTMode;
  // An explicit mode wins over the gateway's default. "DEFAULT" with semantics "A" gives true,
  // while any other mode gives false even when the gateway says "A". The comparison is
  // case-sensitive.
  return sTMode == "ANSI" || (sTMode == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

}  // namespace corvantasql
