/*
 * Turns two configuration records into JSON objects, with one toJSON overload for each. nlohmann's
 * ordered_json keeps keys in insertion order, so the sequence of the statements is the order of
 * the output. Single values are written whatever they hold, so a zero or empty field still has its
 * key, while lists pass through listOrNull. Neither overload changes its record or keeps anything
 * between calls.
 */
#include "corvantasql/config_records.h"

#include <string_view>

namespace corvantasql {

namespace {

using ojson = nlohmann::ordered_json;

// Calls elem once per element, in the vector's order, and appends each result as one array entry;
// duplicates stay.
template <typename T, typename F>
ojson listOrNull(const std::vector<T>& a, F elem) {
  // An empty list becomes null, not [], so a reader of the JSON must accept null wherever it
  // otherwise finds an array. A list of 0, 1 and 2 gives [0,1,2].
  if (a.empty()) return nullptr;
  ojson j = ojson::array();
  for (const T& e : a) j.push_back(elem(e));
  return j;
}

}  // namespace

// The feature levels are keyed by their field name without "M_u".
#define CVT_LEVEL(field) j[std::string(std::string_view(#field).substr(3))] = c.field

// The parameter has to be named c and the object j, because CVT_LEVEL expands to both names. Each
// key must be used once: assigning to a key that is already present overwrites its value in its
// old place and adds no second entry.
ojson toJSON(const config& c) {
  ojson j = ojson::object();
  j["FirstSessionNumber"] = c.M_uFirstSessionNumber;
  j["FirstRequestNumber"] = c.M_uFirstRequestNumber;
  j["MaxSessionCount"] = c.M_uMaxSessionCount;
  j["IFPCount"] = c.M_uIFPCount;
  // One element with number 7 and state 1 gives [{"Number":7,"State":1}]. The inner keys are
  // shorter than the field names, so they can't be derived from them the way CVT_LEVEL derives its
  // keys.
  j["VProcs"] = listOrNull(c.M_aVProcs, [](const vproc& v) {
    ojson e = ojson::object();
    e["Number"] = v.M_uVProcNumber;
    e["State"] = v.M_uVProcState;
    return e;
  });
  j["AMPCount"] = c.M_uAMPCount;
  // The field's prefix M_au has four characters; cutting three, as CVT_LEVEL does, would leave
  // "uAMPNumbers".
  j["AMPNumbers"] = listOrNull(c.M_auAMPNumbers, [](uint16_t u) { return ojson(u); });
  j["DefaultCharsetCode"] = c.M_uDefaultCharsetCode;
  // Written from its own field, not from the length of M_aCharsets, so nothing here makes the
  // count and the list below agree.
  j["CharsetCount"] = c.M_uCharsetCount;
  j["Charsets"] = listOrNull(c.M_aCharsets, [](const charset& cs) {
    ojson e = ojson::object();
    // nlohmann stores a string as it is and checks that it is UTF-8 only when the JSON is dumped,
    // so by default a malformed name raises its exception there and not here.
    e["Name"] = cs.M_sCharsetName;
    e["Code"] = cs.M_uCharsetCode;
    return e;
  });
  j["InDoubtSessionsExist"] = c.M_sInDoubtSessionsExist;
  j["DefaultTransactionSemantics"] = c.M_sDefaultTransactionSemantics;
  j["ANSIDateTimeSupport"] = c.M_uANSIDateTimeSupport;
  j["DefaultDateForm"] = c.M_sDefaultDateForm;
  j["DefaultRowSize"] = c.M_sDefaultRowSize;
  j["MaxMultiVKMSegmentCount"] = c.M_uMaxMultiVKMSegmentCount;
  j["MaxMultiVKMSegmentSize"] = c.M_uMaxMultiVKMSegmentSize;
  j["MaxRowSizeInBytes"] = c.M_uMaxRowSizeInBytes;
  j["MaxLOBSizeInBytes"] = c.M_uMaxLOBSizeInBytes;
  j["MaxRequestSizeInBytes"] = c.M_uMaxRequestSizeInBytes;
  j["MaxResponseSizeInBytes"] = c.M_uMaxResponseSizeInBytes;
  j["MaxSPParameterCount"] = c.M_uMaxSPParameterCount;
  j["MaxColumnsInGroupBy"] = c.M_uMaxColumnsInGroupBy;
  j["MaxColumnsInOrderBy"] = c.M_uMaxColumnsInOrderBy;
  j["MaxColumnsInSelect"] = c.M_uMaxColumnsInSelect;
  j["MaxColumnsInTable"] = c.M_uMaxColumnsInTable;
  j["MaxObjectNameLengthInChars"] = c.M_uMaxObjectNameLengthInChars;
  j["MaxTablesInSelect"] = c.M_uMaxTablesInSelect;
  j["MaxUsingFieldCount"] = c.M_uMaxUsingFieldCount;
  j["MaxUsingDataSizeInBytes"] = c.M_uMaxUsingDataSizeInBytes;
  j["MaxByteLiteralLengthInChars"] = c.M_uMaxByteLiteralLengthInChars;
  j["MaxCharLiteralLengthInChars"] = c.M_uMaxCharLiteralLengthInChars;
  j["MaxDecimalPrecision"] = c.M_uMaxDecimalPrecision;
  j["MaxColumnDataSizeInBytes"] = c.M_uMaxColumnDataSizeInBytes;
  j["MaxVarcharLengthInChars"] = c.M_uMaxVarcharLengthInChars;
  j["MaxCharLengthInChars"] = c.M_uMaxCharLengthInChars;
  j["MaxGraphicLengthInChars"] = c.M_uMaxGraphicLengthInChars;
  j["MaxVargraphicLengthInChars"] = c.M_uMaxVargraphicLengthInChars;
  j["MaxVarbyteSizeInBytes"] = c.M_uMaxVarbyteSizeInBytes;
  j["MaxByteSizeInBytes"] = c.M_uMaxByteSizeInBytes;
  j["MaxParameterCountInRequest"] = c.M_uMaxParameterCountInRequest;
  j["MaxTimeScale"] = c.M_uMaxTimeScale;
  j["MaxTimestampScale"] = c.M_uMaxTimestampScale;
  j["MaxIntervalToSecondScale"] = c.M_uMaxIntervalToSecondScale;
  j["MaxDeferredByNameFileNameBytes"] = c.M_uMaxDeferredByNameFileNameBytes;
  j["MaxAvailableBytesInResponseRow"] = c.M_uMaxAvailableBytesInResponseRow;
  j["MaxJsonByteCount"] = c.M_uMaxJsonByteCount;
  j["MaxRequestTextByteCount"] = c.M_uMaxRequestTextByteCount;
  j["MaxRecordCountInIteratedRequest"] = c.M_uMaxRecordCountInIteratedRequest;
  j["SSOSupported"] = c.M_uSSOSupported;

  // From here the key comes from the field's spelling: M_uAtomicUpsertSupport is turned into text
  // and loses its first three characters, giving "AtomicUpsertSupport". Renaming such a field
  // therefore renames the JSON key as well, and a field with a longer prefix needs a written-out
  // key.
  CVT_LEVEL(M_uAtomicUpsertSupport);
  CVT_LEVEL(M_uDMLArraySupport);
  CVT_LEVEL(M_uMergeIntoSupport);
  CVT_LEVEL(M_uOUTParamArgMarkerSupport);
  CVT_LEVEL(M_uLargeDecimalAndBigintSupport);
  CVT_LEVEL(M_uAGKRSupport);
  CVT_LEVEL(M_uQueryBandSupport);
  CVT_LEVEL(M_uFullANSIMergeSupport);
  CVT_LEVEL(M_uLoggingErrorsSupport);
  CVT_LEVEL(M_uColumnCorrelationSupport);
  CVT_LEVEL(M_uTemporalSemanticsSupport);
  CVT_LEVEL(M_uQueryBandProxyUserSupport);
  CVT_LEVEL(M_uUserDefinedIndexSupport);
  CVT_LEVEL(M_uTrustedSQLRequestSupport);
  CVT_LEVEL(M_uMandatoryAccessControlSupport);
  CVT_LEVEL(M_uUserDefinedOperatorSupport);
  CVT_LEVEL(M_uXMLDataTypeAndXQuerySupport);
  CVT_LEVEL(M_uTemporalEnabledLevel);
  CVT_LEVEL(M_uPartitionLevelLockingSupport);
  CVT_LEVEL(M_uBooleanDataTypeSupport);
  CVT_LEVEL(M_uJSONDataTypeSupport);
  CVT_LEVEL(M_uSecureZonesSupport);
  CVT_LEVEL(M_uUnicodePassThroughSupport);
  CVT_LEVEL(M_uAvroDatasetDataTypeSupport);
  CVT_LEVEL(M_uCSVDatasetDataTypeSupport);

  CVT_LEVEL(M_uMultipartParcelAndLOBSupport);
  CVT_LEVEL(M_uAPHRequestSupport);
  // The key becomes "1MBExtendedResponseSupport"; a leading digit is valid in a JSON key, though
  // not in a C++ identifier.
  CVT_LEVEL(M_u1MBExtendedResponseSupport);
  CVT_LEVEL(M_uSSRCursorPositioningSupport);
  CVT_LEVEL(M_uUDTSupport);
  CVT_LEVEL(M_uAPHResponseSupport);
  CVT_LEVEL(M_uSIPResponseSupport);
  CVT_LEVEL(M_uIncreasedHashBucketsSupport);
  CVT_LEVEL(M_uSPDynamicResultSetsSupport);
  CVT_LEVEL(M_uMSRCursorPositioningSupport);
  CVT_LEVEL(M_uSIPRequestSupport);
  CVT_LEVEL(M_uStructSupport);
  CVT_LEVEL(M_uPeriodDataTypeSupport);
  CVT_LEVEL(M_uElicitByNameSupport);
  CVT_LEVEL(M_uClientAttributesParcelSupport);
  CVT_LEVEL(M_uFetchRowCountParcelSupport);
  CVT_LEVEL(M_uStatementIndependenceSupport);
  CVT_LEVEL(M_uRNPSupport);
  CVT_LEVEL(M_uArrayDataTypeSupport);
  CVT_LEVEL(M_uRowDataTypeSupport);
  CVT_LEVEL(M_uRedriveSupport);
  CVT_LEVEL(M_uControlDataSupport);
  CVT_LEVEL(M_uOverrideGeneratedValuesSupport);
  CVT_LEVEL(M_uNumberDataTypeSupport);
  CVT_LEVEL(M_uEnhancedStatementStatusSupport);
  CVT_LEVEL(M_uQXWMFailFastSupport);
  CVT_LEVEL(M_uMeridorClientAttributesSupport);
  CVT_LEVEL(M_uQXWMMeridorSupport);
  CVT_LEVEL(M_uMeridorStoredProcedureSupport);
  CVT_LEVEL(M_uSLOBClientToServerSupport);
  CVT_LEVEL(M_uSLOBServerToClientSupport);
  CVT_LEVEL(M_uMeridorCDCSupport);

  CVT_LEVEL(M_uLoadIdentityColumnSupport);
  CVT_LEVEL(M_uBulkdrainNoSpoolSupport);
  CVT_LEVEL(M_uCheckWorkloadSupport);
  CVT_LEVEL(M_uMergefeedXProtocolSupport);
  CVT_LEVEL(M_uMonitorPartitionAsyncAbort);
  CVT_LEVEL(M_uMultipleTransformSupport);

  CVT_LEVEL(M_uExtendedObjectNamesOnDisk);
  CVT_LEVEL(M_uExtendedObjectNamesInViews);
  CVT_LEVEL(M_uExtendedObjectNameProcessing);
  CVT_LEVEL(M_uExtendedObjectNamesInParcels);

  // Literal keys again, so renaming one of these fields leaves the output unchanged.
  j["VellumVersion"] = c.M_sVellumVersion;
  j["DatabaseVersion"] = c.M_sDatabaseVersion;
  j["DatabaseVersionNumber"] = c.M_uDatabaseVersionNumber;
  return j;
}

#undef CVT_LEVEL

ojson toJSON(const gtwConfig& g) {
  ojson j = ojson::object();
  // This key is "SSOSupport", while the config object has "SSOSupported"; a reader must not use
  // one name for both objects.
  j["SSOSupport"] = g.M_uSSOSupport;
  j["QXGSSVersion"] = g.M_sQXGSSVersion;
  j["UTF16Credentials"] = g.M_bUTF16Credentials;
  j["GatewayNodeId"] = g.M_uGatewayNodeId;
  j["RecoverableProtocol"] = g.M_bRecoverableProtocol;
  j["ControlData"] = g.M_bControlData;
  j["Redrive"] = g.M_bRedrive;
  j["SecurityPolicy"] = g.M_uSecurityPolicy;
  j["NegoMech"] = g.M_uNegoMech;
  j["IdentityProviderClientID"] = g.M_sIdentityProviderClientID;
  j["IdentityProviderURL"] = g.M_sIdentityProviderURL;
  j["SupportsTLS"] = g.M_bSupportsTLS;
  // This prefix, M_by, also has four characters, so the key is the field name less four:
  // "OffersLegacyPort".
  j["OffersLegacyPort"] = g.M_byOffersLegacyPort;
  j["OffersHTTPSPort"] = g.M_byOffersHTTPSPort;
  j["OIDCScope"] = g.M_sOIDCScope;
  return j;
}

}  // namespace corvantasql
