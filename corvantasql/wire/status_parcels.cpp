// The status parcels of a reply read against a session's context.
#include "corvantasql/wire/status_parcels.h"

#include <optional>
#include <string_view>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/driver_context.h"
#include "corvantasql/wire/database_codes.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The sum of the fields read in processStatementStatusParcel: 1+1+2+4+2+2+8+4+4 = 28. It serves
// only the error text; the reads themselves enforce the length, so a changed layout must be
// changed in both places.
constexpr size_t kStatementStatusFixedLength = 28;
// A 16-bit type and a 32-bit length; the length counts the content alone, not these 6 bytes.
constexpr size_t kExtensionHeaderLength = 6;
constexpr uint16_t kExtensionWarning = 1;
// Counted from the start of the parcel's body, not from its header.
constexpr size_t kAssignRespHostIdOffset = 92;

Error malformed(const driverContext& con, uint16_t uCookedFlavor, const plat::ErrorText& sWhy) {
  return con.makeDriverError(Error(), "Malformed %v parcel: %v", nameOf(FLAVOR, uCookedFlavor), sWhy);
}

// A refused parcel: the error alone, with nothing of what was read; it
// converts to the result of any parser.
struct refusal {
  Error err;
  template <class T>
  operator plat::Result<T>() const {
    plat::Result<T> r;
    r.err = err;
    return r;
  }
};

// The parcel at the first byte given, with its body within its declared
// length. A header that cannot be read, or a declared length beyond the
// bytes given, is malformed.
plat::Result<ParcelView> viewWhole(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<ParcelView> view = viewParcel(abParcel);
  // The header error is tested first, because the flavor and length quoted in the other branch
  // mean something only once the header has been read.
  if (view.err) {
    view.err = con.makeDriverError(view.err, "Malformed parcel: its header cannot be read");
  } else if (view.value.bTruncated) {
    view.err = malformed(con, view.value.uCookedFlavor,
                         plat::Messagef("its length %v runs past the %v bytes received", view.value.uLength,
                                       abParcel.size()));
  }
  return view;
}

// Builds one warning line, without a line break; code 3514 with text "abc" gives "[Corvanta
// Database] [Warning 3514] abc". The caller joins several lines.
plat::ErrorText databaseWarning(uint16_t uCode, std::string_view sText) {
  return plat::Messagef("[Corvanta Database] [Warning %v] %v", uCode, sText);
}

}  // namespace

plat::Result<statementOutcome> processSuccessParcel(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<statementOutcome> result;
  plat::Result<ParcelView> view = viewWhole(con, abParcel);
  if (view.err) return refusal{view.err};
  const ParcelView& pv = view.value;
  statementOutcome& o = result.value;
  plat::BeReader r(pv.abBody);
  uint16_t uStatementNumber = 0;
  uint32_t uActivityCount = 0;
  uint16_t uFieldCount = 0;
  uint16_t uTextLength = 0;
  plat::ByteView abText;
  // The reads follow the wire order and stop at the first that fails: 2+4+2+2+2+2 = 14 bytes. Two
  // of them fill the result directly, which is harmless on failure because refusal returns a fresh
  // result.
  if (!r.u16(uStatementNumber) || !r.u32(uActivityCount) || !r.u16(o.m_uWarningCode) || !r.u16(uFieldCount) ||
      !r.u16(o.m_uActivityType) || !r.u16(uTextLength)) {
    return refusal{malformed(
        con, pv.uCookedFlavor,
        plat::Messagef("its body of %v bytes is shorter than its 14 bytes of fields", pv.abBody.size()))};
  }
  // The text must fit in what is left of this parcel's body: a body of 20 bytes leaves 6 after the
  // fields, so a stated length of 10 is refused. Bytes after the text are ignored.
  if (!r.bytes(uTextLength, abText)) {
    return refusal{malformed(con, pv.uCookedFlavor,
                             plat::Messagef("its warning text of %v bytes runs past the parcel's end (%v bytes left)",
                                           uTextLength, r.remaining()))};
  }
  // This parcel has a 16-bit statement number and a 32-bit count; the outcome's fields are wider
  // because a StatementStatus parcel fills them too, so both go through locals.
  o.m_uStatementNumber = uStatementNumber;
  o.m_uActivityCount = uActivityCount;
  o.m_sRawWarningMsg = std::string(plat::asText(abText));
  // Without this test, a parcel with no warning text would still yield a line holding just the
  // prefix, and the message could no longer be tested for emptiness.
  if (!o.m_sRawWarningMsg.empty()) o.m_sWarningMsg = databaseWarning(o.m_uWarningCode, o.m_sRawWarningMsg);

  if (con.hasDebugLog()) {
    debugLog(plat::Logf(
        "processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v uFieldCount=%v "
        "uActivityType=%v sWarningMsg=%v",
        con, nameOf(FLAVOR, pv.uCookedFlavor), o.m_uStatementNumber, o.m_uActivityCount, o.m_uWarningCode,
        uFieldCount, o.m_uActivityType, o.m_sWarningMsg));
  }
  return result;
}

plat::Result<statementOutcome> processStatementStatusParcel(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<statementOutcome> result;
  plat::Result<ParcelView> view = viewWhole(con, abParcel);
  if (view.err) return refusal{view.err};
  const ParcelView& pv = view.value;
  statementOutcome& o = result.value;
  plat::BeReader r(pv.abBody);
  uint8_t uStatus = 0;
  uint8_t uResponseMode = 0;
  uint16_t uErrorCode = 0;
  uint32_t uFieldCount = 0;
  if (!r.u8(uStatus) || !r.u8(uResponseMode) || !r.skip(2) || !r.u32(o.m_uStatementNumber) || !r.u16(uErrorCode) ||
      !r.u16(o.m_uActivityType) || !r.u64(o.m_uActivityCount) || !r.u32(uFieldCount) || !r.skip(4)) {
    return refusal{malformed(con, pv.uCookedFlavor,
                             plat::Messagef("its body of %v bytes is shorter than its fixed part of %v bytes",
                                           pv.abBody.size(), kStatementStatusFixedLength))};
  }

  // Returns result and not a refusal, so the statement number, activity type and count read above
  // reach the caller together with the error. The extensions are left unread.
  if (uStatus != 0) {
    result.err = con.makeDriverErrorCode(Error(), kStatementStatusError,
                                         "The Corvanta Database reported non-successful status code %v for statement %v",
                                         uStatus, o.m_uStatementNumber);
    return result;
  }

  // Each pass consumes at least the 6 header bytes, so the loop ends even with empty extensions.
  // Fewer than 6 trailing bytes are ignored: with 15 left, an extension with 4 bytes of content
  // takes 10 and the last 5 are dropped.
  while (r.remaining() >= kExtensionHeaderLength) {
    uint16_t uType = 0;
    uint32_t uLength = 0;
    plat::ByteView abContent;
    // These two results need no check, since the loop condition has just ensured the 6 bytes.
    r.u16(uType);
    r.u32(uLength);
    if (!r.bytes(uLength, abContent)) {
      return refusal{malformed(con, pv.uCookedFlavor,
                               plat::Messagef("extension %v of %v bytes runs past the parcel's end (%v bytes left)",
                                             uType, uLength, r.remaining()))};
    }
    // The content has already been consumed by r.bytes, so an extension of another type is skipped
    // whole and the next pass starts at the following header.
    if (uType != kExtensionWarning) continue;

    // A second reader confined to this extension keeps a wrong text length from reaching into the
    // next one. With uLength 20, code, component and text length take 8 bytes, so the text may
    // have at most 12.
    plat::BeReader w(abContent);
    uint16_t uCode = 0;
    uint16_t uComponentId = 0;
    uint32_t uTextLength = 0;
    plat::ByteView abText;
    if (!w.u16(uCode) || !w.u16(uComponentId) || !w.u32(uTextLength) || !w.bytes(uTextLength, abText)) {
      return refusal{malformed(con, pv.uCookedFlavor,
                               plat::Messagef("a warning extension of %v bytes is too short for its code and a "
                                             "text of %v bytes",
                                             uLength, uTextLength))};
    }
    // Set before the empty-text test, so the last warning's code wins even without text. Warning 5
    // with "a" followed by warning 7 without text leaves code 7, raw message "a" and one line for
    // warning 5.
    o.m_uWarningCode = uCode;
    if (abText.empty()) continue;
    o.m_sRawWarningMsg = std::string(plat::asText(abText));
    // The separator goes in front of every line but the first, so the text has no trailing line
    // break.
    if (!o.m_sWarningMsg.empty()) o.m_sWarningMsg += "\n";
    o.m_sWarningMsg += databaseWarning(uCode, o.m_sRawWarningMsg);
    if (con.hasDebugLog()) {
      debugLog(plat::Logf("processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v", uCode,
                             uComponentId, o.m_sRawWarningMsg));
    }
  }

  // The field count, response mode and error code go no further than this log line; the outcome
  // has no place for them.
  if (con.hasDebugLog()) {
    debugLog(plat::Logf(
        "processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v uLastWarningCode=%v "
        "uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, uErrorCode=%v",
        con, nameOf(FLAVOR, pv.uCookedFlavor), o.m_uStatementNumber, o.m_uActivityCount, o.m_uWarningCode,
        uFieldCount, o.m_uActivityType, o.m_sWarningMsg, uResponseMode, uErrorCode));
  }
  return result;
}

plat::Result<errorParcelDetails> retrieveErrorParcelDetails(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<errorParcelDetails> result;
  plat::Result<ParcelView> view = viewWhole(con, abParcel);
  if (view.err) return refusal{view.err};
  const ParcelView& pv = view.value;
  errorParcelDetails& d = result.value;
  plat::BeReader r(pv.abBody);
  uint16_t uLength = 0;
  plat::ByteView abText;
  // The fields take 2+2+2+2 = 8 bytes, which puts the error code at offset 4 of the body, where
  // processErrorParcel also reads it.
  if (!r.u16(d.m_uStatementNumber) || !r.skip(2) || !r.u16(d.m_uErrorCode) || !r.u16(uLength)) {
    return refusal{malformed(
        con, pv.uCookedFlavor,
        plat::Messagef("its body of %v bytes is shorter than its 8 bytes of fields", pv.abBody.size()))};
  }
  if (!r.bytes(uLength, abText)) {
    // The refusal drops all details, so the code is quoted in the error text; otherwise the
    // database's own error number would be lost.
    const uint16_t uCode = d.m_uErrorCode;
    return refusal{malformed(con, pv.uCookedFlavor,
                             plat::Messagef("error %v has a message of %v bytes, which runs past the parcel's end (%v "
                                           "bytes left)",
                                           uCode, uLength, r.remaining()))};
  }
  d.m_sErrorMsg = std::string(plat::asText(abText));
  return result;
}

plat::Result<warningOutcome> processErrorParcel(const driverContext& con, const Error& cause,
                                                plat::ByteView abParcel) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter processErrorParcel %v", con.String()));
  plat::Result<warningOutcome> result;

  // The code decides; a parcel whose code cannot be read is left to the
  // database-error maker, which reports it as malformed with the cause.
  uint16_t uCode = 0;
  plat::Result<ParcelView> view = viewParcel(abParcel);
  // Six bytes are the least that hold the code: it starts at offset 4 and is 2 long. viewParcel is
  // used instead of viewWhole so that a bad parcel produces no error here.
  const bool bCodeRead = !view.err && !view.value.bTruncated && view.value.abBody.size() >= 6;
  // Big-endian, after the statement number and two skipped bytes: a body starting 00 01 00 00 0D
  // BA gives 0x0DBA = 3514.
  if (bCodeRead) uCode = plat::getU16(view.value.abBody.data() + 4);

  plat::ByteView abMessage;
  bool bWarning = false;
  if (bCodeRead && (uCode == kDbErrorNoDataA || uCode == kDbErrorNoDataB)) {
    // The rest starts at the message length. The size test above makes the subspan valid; a body
    // of exactly 6 bytes leaves nothing, the length read fails and bWarning stays false.
    plat::BeReader r(view.value.abBody.subspan(6));
    uint16_t uLength = 0;
    // A message that runs past the parcel is reported below as malformed,
    // with the cause, by the database-error maker.
    bWarning = r.u16(uLength) && r.bytes(uLength, abMessage);
  }

  if (bWarning) {
    warningOutcome& w = result.value;
    w.m_uWarningCode = uCode;
    w.m_sRawWarningMsg = std::string(plat::asText(abMessage));
    if (!w.m_sRawWarningMsg.empty()) w.m_sWarningMsg = databaseWarning(uCode, w.m_sRawWarningMsg);
    if (con.hasDebugLog()) {
      debugLog(plat::Logf("processErrorParcel %v errorIsReallyWarning %v %v", con, uCode, w.m_sRawWarningMsg));
    }
  } else {
    // The maker gets the parcel from its header on, not the body viewed above, and result.value
    // keeps its defaults.
    result.err = con.makeChainedDatabaseError(cause, abParcel);
  }

  if (con.hasTraceLog()) traceLog(plat::Logf("< leave processErrorParcel %v", con.String()));
  return result;
}

Error processMessageSuccessOrError(const driverContext& con, plat::ByteView abMessage, bool bResultRequired) {
  const std::string sTitle = MessageTitle(abMessage);
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter processMessageSuccessOrError %v %v", con, sTitle));

  Error err;
  // The size test keeps subspan within the message when it is shorter than a header. A message of
  // exactly header length also gives an empty view, and the branches below tell the two cases
  // apart.
  const plat::ByteView abParcels =
      abMessage.size() > MESSAGE_HEADER_LENGTH ? abMessage.subspan(MESSAGE_HEADER_LENGTH) : plat::ByteView();
  if (abMessage.size() < MESSAGE_HEADER_LENGTH) {
    err = con.makeDriverError(Error(), "Malformed message: %v bytes are too few for a message header", abMessage.size());
  } else if (abParcels.empty()) {
    if (bResultRequired) err = con.makeDriverError(Error(), "%v message contains no parcel", sTitle);
  } else {
    // Only the flavor is taken from this view. The success and status parsers get the same bytes
    // and check the declared length themselves.
    plat::Result<ParcelView> view = viewParcel(abParcels);
    if (view.err) {
      err = con.makeDriverError(view.err, "Malformed %v message: its first parcel cannot be read", sTitle);
    } else {
      const uint16_t uFlavor = view.value.uCookedFlavor;
      switch (uFlavor) {
        case PCLSUCCESS:
          // Only the error is kept; a warning in the parcel reaches the debug log at most, and the
          // reply still counts as a success.
          err = processSuccessParcel(con, abParcels).err;
          break;
        case PCLFAILURE:
        case PCLERROR:
          // Goes straight to the error maker, so the no-data codes that processErrorParcel returns
          // as warnings get no such treatment here.
          err = con.makeChainedDatabaseError(Error(), abParcels);
          break;
        case PCLSTMTSTATUS:
          err = processStatementStatusParcel(con, abParcels).err;
          break;
        default:
          if (bResultRequired) {
            err = con.makeDriverError(Error(), "%v message contains unexpected parcel %v %v", sTitle,
                                      nameOf(FLAVOR, uFlavor), uFlavor);
          }
          break;
      }
    }
  }

  if (con.hasTraceLog()) traceLog(plat::Logf("< leave processMessageSuccessOrError %v %v", con, sTitle));
  return err;
}

plat::Result<lsnFacts> readLSNParcel(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<lsnFacts> result;
  plat::Result<ParcelView> view = viewWhole(con, abParcel);
  if (view.err) return refusal{view.err};
  plat::BeReader r(view.value.abBody);
  // The flavor is recorded but not compared with an expected one, so the caller must pass the
  // right parcel. Bytes after the 4-byte number are ignored.
  result.value.m_uCookedFlavor = view.value.uCookedFlavor;
  if (!r.u32(result.value.m_uLogonSequenceNumber)) {
    return refusal{malformed(con, view.value.uCookedFlavor,
                             plat::Messagef("its body of %v bytes is too short for the logon sequence number",
                                           view.value.abBody.size()))};
  }
  return result;
}

plat::Result<securityPolicyFacts> readSecurityPolicyParcel(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<securityPolicyFacts> result;
  plat::Result<ParcelView> view = viewWhole(con, abParcel);
  if (view.err) return refusal{view.err};
  plat::BeReader r(view.value.abBody);
  securityPolicyFacts& f = result.value;
  f.m_uCookedFlavor = view.value.uCookedFlavor;
  // The layout is 1+1+2+4 = 8 bytes; the two skipped bytes must stay in the chain, or the level
  // would be read from the wrong offset.
  if (!r.u8(f.m_uSecurityRequired) || !r.u8(f.m_uConfidentialityRequired) || !r.skip(2) ||
      !r.u32(f.m_uSecurityLevel)) {
    return refusal{malformed(
        con, view.value.uCookedFlavor,
        plat::Messagef("its body of %v bytes is shorter than its 8 bytes of fields", view.value.abBody.size()))};
  }
  return result;
}

plat::Result<std::optional<uint16_t>> readAssignHostID(const driverContext& con, plat::ByteView abParcels) {
  plat::Result<std::optional<uint16_t>> result;
  // Only an Assign response as the first parcel carries the host id; any
  // other first parcel is the logon sequence's business.
  if (abParcels.size() >= 2 && (plat::getU16(abParcels.data()) & ~PARCEL_LONG_FORM_BIT) == PCLASSIGNRSP) {
    plat::Result<ParcelView> view = viewWhole(con, abParcels);
    // Built before the view's error is looked at, but read from only in the branch after that
    // test.
    plat::BeReader r(view.value.abBody);
    uint16_t uHostID = 0;
    if (view.err) {
      // Needs 92+2 = 94 bytes of body; a shorter one is an error and not a missing host id.
      result.err = view.err;
    } else if (!r.skip(kAssignRespHostIdOffset) || !r.u16(uHostID)) {
      result.err = malformed(con, PCLASSIGNRSP,
                             plat::Messagef("its body of %v bytes is too short for the host id at offset %v",
                                           view.value.abBody.size(), kAssignRespHostIdOffset));
    } else {
      // The optional is filled only here, so an empty one without an error tells the caller that
      // no Assign response came first. A host id of 0 still counts as present.
      result.value = uHostID;
    }
  }
  return result;
}

}  // namespace corvantasql
