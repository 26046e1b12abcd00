// Decoding of the gateway's Config reply parcels: the Config Response
// (fixed part, then numbered items) and the gateway configuration
// (features). Every read is bounds-checked against the parcel; counts from
// the wire are checked against the bytes that remain before anything is
// allocated for them.
#include <string>
#include <string_view>

#include "corvantasql/wire/config_exchange.h"
#include "corvantasql/base/driver_context.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Two bytes of number, one of state and one skipped.
constexpr size_t kVProcEntryLength = 4;
// One byte of code, one of hash and the 30-byte name; the read loop must consume exactly this much
// per entry.
constexpr size_t kCharsetEntryLength = 32;
constexpr size_t kCharsetNameLength = 30;
constexpr size_t kVellumVersionLength = 30;
constexpr size_t kDatabaseVersionLength = 32;
// An item's declared length leaves this header out, whereas a feature's declared length includes
// its own header.
constexpr size_t kConfigItemHeaderLength = 4;
constexpr size_t kFeatureHeaderLength = 4;

// Builds the error for content that breaks the parcel's layout; sWhy completes the sentence, so it
// starts in lower case.
Error malformedItem(const driverContext& con, uint16_t uFlavor, std::string sWhy) {
  return con.makeDriverError(Error(), "Malformed %v parcel: %v", nameOf(FLAVOR, uFlavor), sWhy);
}

// A byte taken as a character code (0 to 255), as a text of that one
// character.
bool readOneChar(plat::BeReader& r, std::string& s) {
  // The text is cleared after the read, so s keeps its former value when no byte remains.
  uint8_t u = 0;
  if (!r.u8(u)) return false;
  s.clear();
  appendRune(s, char32_t(u));
  return true;
}

// Consumes the full width whatever the trimming removes, so the next field starts at its place. On
// a short read s is untouched.
bool readTrimmed(plat::BeReader& r, size_t nWidth, std::string& s) {
  plat::ByteView ab;
  if (!r.bytes(nWidth, ab)) return false;
  s = std::string(trimSpace(plat::asText(ab)));
  return true;
}

// Feature levels of items 10, 11, 12 and 14, in the order of their bytes:
// the required ones first, then the optional ones.
using levelField = uint8_t config::*;

// The order is the wire order, one byte per field: moving or inserting an entry shifts the fields
// after it. The 12 entries also set the least content length of item 10.
constexpr levelField kItem10Required[] = {
    &config::M_uAtomicUpsertSupport,         &config::M_uDMLArraySupport,
    &config::M_uMergeIntoSupport,            &config::M_uOUTParamArgMarkerSupport,
    &config::M_uLargeDecimalAndBigintSupport, &config::M_uAGKRSupport,
    &config::M_uQueryBandSupport,            &config::M_uFullANSIMergeSupport,
    &config::M_uLoggingErrorsSupport,        &config::M_uColumnCorrelationSupport,
    &config::M_uTemporalSemanticsSupport,    &config::M_uQueryBandProxyUserSupport,
};
// These follow the 12 required bytes. With 15 bytes of content the first three are filled and the
// others keep the record's initial values.
constexpr levelField kItem10Optional[] = {
    &config::M_uUserDefinedIndexSupport,      &config::M_uTrustedSQLRequestSupport,
    &config::M_uMandatoryAccessControlSupport, &config::M_uUserDefinedOperatorSupport,
    &config::M_uXMLDataTypeAndXQuerySupport,  &config::M_uTemporalEnabledLevel,
    &config::M_uPartitionLevelLockingSupport, &config::M_uBooleanDataTypeSupport,
    &config::M_uJSONDataTypeSupport,          &config::M_uSecureZonesSupport,
    &config::M_uUnicodePassThroughSupport,    &config::M_uAvroDatasetDataTypeSupport,
    &config::M_uCSVDatasetDataTypeSupport,
};
// Three bytes are the least content of item 11; the optional levels start at the fourth.
constexpr levelField kItem11Required[] = {
    &config::M_uMultipartParcelAndLOBSupport,
    &config::M_uAPHRequestSupport,
    &config::M_u1MBExtendedResponseSupport,
};
constexpr levelField kItem11Optional[] = {
    &config::M_uSSRCursorPositioningSupport,    &config::M_uUDTSupport,
    &config::M_uAPHResponseSupport,             &config::M_uSIPResponseSupport,
    &config::M_uIncreasedHashBucketsSupport,    &config::M_uSPDynamicResultSetsSupport,
    &config::M_uMSRCursorPositioningSupport,    &config::M_uSIPRequestSupport,
    &config::M_uStructSupport,                  &config::M_uPeriodDataTypeSupport,
    &config::M_uElicitByNameSupport,            &config::M_uClientAttributesParcelSupport,
    &config::M_uFetchRowCountParcelSupport,     &config::M_uStatementIndependenceSupport,
    &config::M_uRNPSupport,                     &config::M_uArrayDataTypeSupport,
    &config::M_uRowDataTypeSupport,             &config::M_uRedriveSupport,
    &config::M_uControlDataSupport,             &config::M_uOverrideGeneratedValuesSupport,
    &config::M_uNumberDataTypeSupport,          &config::M_uEnhancedStatementStatusSupport,
    &config::M_uQXWMFailFastSupport,            &config::M_uMeridorClientAttributesSupport,
    &config::M_uQXWMMeridorSupport,             &config::M_uMeridorStoredProcedureSupport,
    &config::M_uSLOBClientToServerSupport,      &config::M_uSLOBServerToClientSupport,
    &config::M_uMeridorCDCSupport,
};
// A single required level, so an item 12 without content is malformed.
constexpr levelField kItem12Required[] = {&config::M_uLoadIdentityColumnSupport};
constexpr levelField kItem12Optional[] = {
    &config::M_uBulkdrainNoSpoolSupport,   &config::M_uCheckWorkloadSupport,
    &config::M_uMergefeedXProtocolSupport, &config::M_uMonitorPartitionAsyncAbort,
    &config::M_uMultipleTransformSupport,
};
// Item 14 has no optional list: four bytes are needed and further ones are ignored.
constexpr levelField kItem14Required[] = {
    &config::M_uExtendedObjectNamesOnDisk,
    &config::M_uExtendedObjectNamesInViews,
    &config::M_uExtendedObjectNameProcessing,
    &config::M_uExtendedObjectNamesInParcels,
};

// The limits of item 7 after its 8-byte LOB limit, all u32 and optional.
using limitField = uint32_t config::*;
// Thirty fields of four bytes, read in this order, so a complete item 7 has 20 + 120 = 140 bytes
// of content.
constexpr limitField kItem7OptionalAfterLOB[] = {
    &config::M_uMaxRequestSizeInBytes,          &config::M_uMaxResponseSizeInBytes,
    &config::M_uMaxSPParameterCount,            &config::M_uMaxColumnsInGroupBy,
    &config::M_uMaxColumnsInOrderBy,            &config::M_uMaxColumnsInSelect,
    &config::M_uMaxColumnsInTable,              &config::M_uMaxObjectNameLengthInChars,
    &config::M_uMaxTablesInSelect,              &config::M_uMaxUsingFieldCount,
    &config::M_uMaxUsingDataSizeInBytes,        &config::M_uMaxByteLiteralLengthInChars,
    &config::M_uMaxCharLiteralLengthInChars,    &config::M_uMaxDecimalPrecision,
    &config::M_uMaxColumnDataSizeInBytes,       &config::M_uMaxVarcharLengthInChars,
    &config::M_uMaxCharLengthInChars,           &config::M_uMaxGraphicLengthInChars,
    &config::M_uMaxVargraphicLengthInChars,     &config::M_uMaxVarbyteSizeInBytes,
    &config::M_uMaxByteSizeInBytes,             &config::M_uMaxParameterCountInRequest,
    &config::M_uMaxTimeScale,                   &config::M_uMaxTimestampScale,
    &config::M_uMaxIntervalToSecondScale,       &config::M_uMaxDeferredByNameFileNameBytes,
    &config::M_uMaxAvailableBytesInResponseRow, &config::M_uMaxJsonByteCount,
    &config::M_uMaxRequestTextByteCount,        &config::M_uMaxRecordCountInIteratedRequest,
};

template <size_t N>
bool readRequiredLevels(plat::BeReader& r, config& c, const levelField (&aFields)[N]) {
  // N comes from the table, so the check follows when a field is added. It precedes the reads, so
  // a short item leaves these fields untouched and the reads below cannot fail.
  if (r.remaining() < N) return false;
  for (levelField p : aFields) r.u8(c.*p);
  return true;
}

// An optional field is read only when its own width remains; a field that
// does not fit is skipped and the next one is still tried (a short read
// consumes nothing).
template <size_t N>
void readOptionalLevels(plat::BeReader& r, config& c, const levelField (&aFields)[N]) {
  // The results are ignored on purpose: a level that is not there keeps its former value.
  for (levelField p : aFields) r.u8(c.*p);
}

// Decodes one item's content into the record; false when the content is too
// short for the item's required fields. Unknown types are skipped.
bool readItem(uint16_t uType, plat::BeReader& r, config& c) {
  switch (uType) {
    case 1:
      return readOneChar(r, c.M_sDefaultTransactionSemantics);
    case 6:
      return r.u8(c.M_uANSIDateTimeSupport) && readOneChar(r, c.M_sDefaultDateForm);
    case 7: {
      // The required part is 1 + 1 + 2 + 4 bytes, up to and including the segment size. From the
      // row size on, a field may be missing.
      if (r.remaining() < 8) return false;
      readOneChar(r, c.M_sDefaultRowSize);
      r.skip(1);
      r.u16(c.M_uMaxMultiVKMSegmentCount);
      r.u32(c.M_uMaxMultiVKMSegmentSize);
      r.u32(c.M_uMaxRowSizeInBytes);
      // This is the one 8-byte field among 4-byte ones. With 16 bytes of content, 4 remain here:
      // too few for the LOB limit, so they go to the first field of the table.
      r.u64(c.M_uMaxLOBSizeInBytes);
      for (limitField p : kItem7OptionalAfterLOB) r.u32(c.*p);
      return true;
    }
    case 9:
      return r.u8(c.M_uSSOSupported);
    case 10:
      if (!readRequiredLevels(r, c, kItem10Required)) return false;
      readOptionalLevels(r, c, kItem10Optional);
      return true;
    case 11:
      if (!readRequiredLevels(r, c, kItem11Required)) return false;
      readOptionalLevels(r, c, kItem11Optional);
      return true;
    case 12:
      if (!readRequiredLevels(r, c, kItem12Required)) return false;
      readOptionalLevels(r, c, kItem12Optional);
      return true;
    case 13:
      // Both texts or neither: 30 + 32 = 62 bytes are needed before the first is read.
      if (r.remaining() < kVellumVersionLength + kDatabaseVersionLength) return false;
      readTrimmed(r, kVellumVersionLength, c.M_sVellumVersion);
      // A version text of "17.20.03" gives the number 17 * 10000 + 20 * 100 + 3 = 172003 below.
      readTrimmed(r, kDatabaseVersionLength, c.M_sDatabaseVersion);
      // a.b.c as a*10^4 + b*10^2 + c; missing numbers count as 0.
      c.M_uDatabaseVersionNumber = composeParseAllUint32(c.M_sDatabaseVersion, 2, 3);
      return true;
    case 14:
      return readRequiredLevels(r, c, kItem14Required);
    // Nothing has to be skipped here, because the caller has already taken the whole content out
    // of the parcel.
    default:
      return true;
  }
}

// The fixed part of the Config Response; the description of what is
// missing, or empty when it is complete.
std::string readFixedPart(plat::BeReader& r, config& c) {
  // Twelve bytes in all; the || chain stops at the first field that does not fit.
  if (!r.u32(c.M_uFirstSessionNumber) || !r.u32(c.M_uFirstRequestNumber) || !r.u16(c.M_uMaxSessionCount) ||
      !r.u16(c.M_uIFPCount)) {
    return "the fixed part ends before the vproc count";
  }
  // Dividing what remains asks how many whole entries fit: with 10 bytes left two fit, so a count
  // of 3 is refused. The count is at most 65535 and is trusted for the resize only after this
  // check.
  if (r.remaining() / kVProcEntryLength < c.M_uIFPCount) {
    return plat::Sprintf("%v vproc entries need %v bytes, but %v remain", c.M_uIFPCount,
                         size_t(c.M_uIFPCount) * kVProcEntryLength, r.remaining());
  }
  c.M_aVProcs.resize(c.M_uIFPCount);
  // The check above covers the 4 bytes read per entry, so the results need no test.
  for (vproc& v : c.M_aVProcs) {
    r.u16(v.M_uVProcNumber);
    r.u8(v.M_uVProcState);
    r.skip(1);
  }

  if (!r.u16(c.M_uAMPCount)) return "the fixed part ends before the AMP count";
  // The numbers have two bytes each, so 7 remaining bytes hold three of them.
  if (r.remaining() / 2 < c.M_uAMPCount) {
    return plat::Sprintf("%v AMP numbers need %v bytes, but %v remain", c.M_uAMPCount, size_t(c.M_uAMPCount) * 2,
                         r.remaining());
  }
  c.M_auAMPNumbers.resize(c.M_uAMPCount);
  for (uint16_t& u : c.M_auAMPNumbers) r.u16(u);

  if (!r.u8(c.M_uDefaultCharsetCode) || !r.skip(1) || !r.u16(c.M_uCharsetCount)) {
    return "the fixed part ends before the character-set count";
  }
  // With 70 bytes left two entries of 32 fit, and the 6 bytes over belong to what follows the
  // list.
  if (r.remaining() / kCharsetEntryLength < c.M_uCharsetCount) {
    return plat::Sprintf("%v character-set entries need %v bytes, but %v remain", c.M_uCharsetCount,
                         size_t(c.M_uCharsetCount) * kCharsetEntryLength, r.remaining());
  }
  c.M_aCharsets.resize(c.M_uCharsetCount);
  // The reads add up to 1 + 1 + 30 bytes, the entry length used in the check.
  for (charset& cs : c.M_aCharsets) {
    r.u8(cs.M_uCharsetCode);
    r.u8(cs.m_uInternationalHash);
    readTrimmed(r, kCharsetNameLength, cs.M_sCharsetName);
  }

  // The marker is recorded but does not steer the parse: the item loop goes by the bytes that
  // remain.
  if (!readOneChar(r, c.M_sInDoubtSessionsExist) || !r.u8(c.m_uExtensionAreaFollows)) {
    return "the fixed part ends before its in-doubt flag and extension marker";
  }
  return {};
}

}  // namespace

plat::Result<config> parseConfigResponse(const driverContext& con, plat::ByteView abBody) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter parseConfigResponse %v", con.String()));
  plat::Result<config> result;
  // The record is filled in place inside the result, so a failure has to reset it at the end.
  config& c = result.value;
  plat::BeReader r(abBody);

  std::string sWhy = readFixedPart(r, c);
  // Stops at the first fault, or when fewer than four bytes remain; one to three bytes left over
  // are ignored.
  while (sWhy.empty() && r.remaining() >= kConfigItemHeaderLength) {
    uint16_t uType = 0;
    uint16_t uLength = 0;
    r.u16(uType);
    r.u16(uLength);
    plat::ByteView abItem;
    // A declared length of 20 with 12 bytes left ends the parse, since no later item could be
    // found after it.
    if (!r.bytes(uLength, abItem)) {
      sWhy = plat::Sprintf("item %v declares %v bytes of content, but %v remain", uType, uLength, r.remaining());
      break;
    }
    // A reader of its own confines the item: a short one cannot take bytes from its neighbour, and
    // surplus content does not shift the next header.
    plat::BeReader item(abItem);
    if (!readItem(uType, item, c)) {
      sWhy = plat::Sprintf("item %v of %v bytes is too short for its required fields", uType, uLength);
    }
  }

  if (!sWhy.empty()) {
    // Discards what was decoded before the fault, so the caller gets no half-filled record beside
    // the error.
    result.value = config();
    result.err = malformedItem(con, PCLCONFIGRESP, std::move(sWhy));
  } else if (con.hasDebugLog()) {
    debugLog(plat::Logf("Config Response = %+v", c));
  }
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave parseConfigResponse %v", con.String()));
  return result;
}

plat::Result<gtwConfig> parseGtwConfig(const driverContext& con, plat::ByteView abParcel) {
  plat::Result<gtwConfig> result;
  plat::Result<ParcelView> view = viewParcel(abParcel);
  // This return comes before the enter line is logged, so the trace shows no enter without its
  // leave.
  if (view.err) {
    result.err = con.makeDriverError(view.err, "Malformed %v parcel", nameOf(FLAVOR, PCLGTWCONFIG));
    return result;
  }
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter parseGtwConfig %v", con.String()));

  gtwConfig& g = result.value;
  std::string sWhy;
  uint32_t uFeatureFlag = 0;
  plat::BeReader r(view.value.abBody);
  // Truncation is tested first, since the body in view is then not the whole one and its fields
  // would mislead.
  if (view.value.bTruncated) {
    sWhy = plat::Sprintf("its length %v runs past the %v bytes received", view.value.uLength, abParcel.size());
  } else if (!r.u32(uFeatureFlag)) {
    sWhy = plat::Sprintf("its body of %v bytes is too short for the feature flag", view.value.abBody.size());
  }

  // A flag of 0 means that the features are not read: the record keeps its initial values and
  // there is no error. The flag's other values are not told apart.
  while (sWhy.empty() && uFeatureFlag != 0 && r.remaining() >= kFeatureHeaderLength) {
    uint16_t uType = 0;
    uint16_t uLength = 0;
    r.u16(uType);
    r.u16(uLength);
    plat::ByteView abContent;
    // A feature's length includes its 4-byte header. Without this check a length of 3 would wrap
    // around in the unsigned subtraction below; a length of 4 is valid and means no content.
    if (uLength < kFeatureHeaderLength) {
      sWhy = plat::Sprintf("feature %v declares a length of %v, less than its own header", uType, uLength);
      break;
    }
    // A length of 8 leaves 4 bytes of content to take.
    if (!r.bytes(uLength - kFeatureHeaderLength, abContent)) {
      sWhy = plat::Sprintf("feature %v declares %v bytes of content, but %v remain", uType,
                           uLength - kFeatureHeaderLength, r.remaining());
      break;
    }
    // Confined to this feature, as with the items, so the next header is found whatever is read
    // here.
    plat::BeReader f(abContent);
    bool bComplete = true;
    switch (uType) {
      case 1:
        bComplete = f.u8(g.M_uSSOSupport);
        break;
      case 2: {
        plat::ByteView ab;
        bComplete = f.bytes(4, ab);
        if (bComplete) {
          g.m_abyQXGSSVersion.assign(ab.begin(), ab.end());
          g.M_sQXGSSVersion = plat::Sprintf("%02d.%02d.%02d.%02d", ab[0], ab[1], ab[2], ab[3]);
        }
        break;
      }
      // Features 3, 5, 6 and 7 carry their meaning by being present; content they may have is not
      // looked at.
      case 3:
        g.M_bUTF16Credentials = true;
        break;
      case 4:
        bComplete = f.u16(g.M_uGatewayNodeId);
        break;
      case 5:
        g.M_bRecoverableProtocol = true;
        break;
      case 6:
        g.M_bControlData = true;
        break;
      case 7:
        g.M_bRedrive = true;
        break;
      case 10:
        bComplete = f.u8(g.M_uSecurityPolicy);
        break;
      case 12:
        bComplete = f.u8(g.M_uNegoMech);
        break;
      case 15: {
        uint16_t uIdLength = 0;
        uint16_t uURLLength = 0;
        plat::ByteView abId;
        plat::ByteView abURL;
        // Two texts, each after its own 2-byte length. The && order matters, since each length
        // must be read before its text, and the record changes only when both are complete.
        bComplete = f.u16(uIdLength) && f.bytes(uIdLength, abId) && f.u16(uURLLength) && f.bytes(uURLLength, abURL);
        if (bComplete) {
          g.M_sIdentityProviderClientID = std::string(plat::asText(abId));
          g.M_sIdentityProviderURL = std::string(plat::asText(abURL));
        }
        break;
      }
      case 16:
        // Both bytes are checked before the flag is set, so TLS support is not recorded without
        // the two offers that go with it.
        bComplete = f.remaining() >= 2;
        if (bComplete) {
          g.M_bSupportsTLS = true;
          f.u8(g.M_byOffersLegacyPort);
          f.u8(g.M_byOffersHTTPSPort);
        }
        break;
      case 17: {
        uint16_t uScopeLength = 0;
        plat::ByteView abScope;
        // Same layout as one text of feature 15: a 2-byte length, then that many bytes; anything
        // after them is ignored.
        bComplete = f.u16(uScopeLength) && f.bytes(uScopeLength, abScope);
        if (bComplete) g.M_sOIDCScope = std::string(plat::asText(abScope));
        break;
      }
      // An unknown feature counts as complete, so a type not listed here does not fail the parcel.
      default:
        break;
    }
    // Setting sWhy also ends the loop through its condition.
    if (!bComplete) {
      sWhy = plat::Sprintf("feature %v of %v content bytes is too short for its content", uType, abContent.size());
    }
  }

  if (!sWhy.empty()) {
    // Features stored before the fault are dropped again, so an error comes with an empty record.
    result.value = gtwConfig();
    result.err = malformedItem(con, PCLGTWCONFIG, std::move(sWhy));
  } else if (uFeatureFlag != 0 && con.hasDebugLog()) {
    debugLog(plat::Logf("GtwConfig Response = %+v", g));
  }
  if (con.hasTraceLog()) traceLog(plat::Logf("< leave parseGtwConfig %v", con.String()));
  return result;
}

}  // namespace corvantasql
