// The server configuration (`config`) and the gateway capabilities
// (`gtwConfig`) that the configuration exchange fills; both are also handed
// to applications as JSON, under the keys given beside the fields, in field
// order. Fields that begin with a lower-case m_ have no key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantasql {

struct vproc {
  uint16_t M_uVProcNumber = 0;  // "Number"
  uint8_t M_uVProcState = 0;    // "State"
};

struct charset {
  std::string M_sCharsetName;       // "Name"
  uint8_t M_uCharsetCode = 0;       // "Code"
  uint8_t m_uInternationalHash = 0;
};

struct config {
  // Fixed part.
  uint32_t M_uFirstSessionNumber = 0;      // "FirstSessionNumber"
  uint32_t M_uFirstRequestNumber = 0;      // "FirstRequestNumber"
  uint16_t M_uMaxSessionCount = 0;         // "MaxSessionCount"
  uint16_t M_uIFPCount = 0;                // "IFPCount"
  std::vector<vproc> M_aVProcs;            // "VProcs"
  uint16_t M_uAMPCount = 0;                // "AMPCount"
  std::vector<uint16_t> M_auAMPNumbers;    // "AMPNumbers"
  uint8_t M_uDefaultCharsetCode = 0;       // "DefaultCharsetCode"
  uint16_t M_uCharsetCount = 0;            // "CharsetCount"
  std::vector<charset> M_aCharsets;        // "Charsets"
  std::string M_sInDoubtSessionsExist;     // "InDoubtSessionsExist"
  uint8_t m_uExtensionAreaFollows = 0;

  // Item 1.
  std::string M_sDefaultTransactionSemantics;  // "DefaultTransactionSemantics"

  // Item 6.
  uint8_t M_uANSIDateTimeSupport = 0;  // "ANSIDateTimeSupport"
  std::string M_sDefaultDateForm;      // "DefaultDateForm"

  // Item 7: limits.
  std::string M_sDefaultRowSize;                    // "DefaultRowSize"
  uint16_t M_uMaxMultiVKMSegmentCount = 0;          // "MaxMultiVKMSegmentCount"
  uint32_t M_uMaxMultiVKMSegmentSize = 0;           // "MaxMultiVKMSegmentSize"
  uint32_t M_uMaxRowSizeInBytes = 0;                // "MaxRowSizeInBytes"
  uint64_t M_uMaxLOBSizeInBytes = 0;                // "MaxLOBSizeInBytes"
  uint32_t M_uMaxRequestSizeInBytes = 0;            // "MaxRequestSizeInBytes"
  uint32_t M_uMaxResponseSizeInBytes = 0;           // "MaxResponseSizeInBytes"
  uint32_t M_uMaxSPParameterCount = 0;              // "MaxSPParameterCount"
  uint32_t M_uMaxColumnsInGroupBy = 0;              // "MaxColumnsInGroupBy"
  uint32_t M_uMaxColumnsInOrderBy = 0;              // "MaxColumnsInOrderBy"
  uint32_t M_uMaxColumnsInSelect = 0;               // "MaxColumnsInSelect"
  uint32_t M_uMaxColumnsInTable = 0;                // "MaxColumnsInTable"
  uint32_t M_uMaxObjectNameLengthInChars = 0;       // "MaxObjectNameLengthInChars"
  uint32_t M_uMaxTablesInSelect = 0;                // "MaxTablesInSelect"
  uint32_t M_uMaxUsingFieldCount = 0;               // "MaxUsingFieldCount"
  uint32_t M_uMaxUsingDataSizeInBytes = 0;          // "MaxUsingDataSizeInBytes"
  uint32_t M_uMaxByteLiteralLengthInChars = 0;      // "MaxByteLiteralLengthInChars"
  uint32_t M_uMaxCharLiteralLengthInChars = 0;      // "MaxCharLiteralLengthInChars"
  uint32_t M_uMaxDecimalPrecision = 0;              // "MaxDecimalPrecision"
  uint32_t M_uMaxColumnDataSizeInBytes = 0;         // "MaxColumnDataSizeInBytes"
  uint32_t M_uMaxVarcharLengthInChars = 0;          // "MaxVarcharLengthInChars"
  uint32_t M_uMaxCharLengthInChars = 0;             // "MaxCharLengthInChars"
  uint32_t M_uMaxGraphicLengthInChars = 0;          // "MaxGraphicLengthInChars"
  uint32_t M_uMaxVargraphicLengthInChars = 0;       // "MaxVargraphicLengthInChars"
  uint32_t M_uMaxVarbyteSizeInBytes = 0;            // "MaxVarbyteSizeInBytes"
  uint32_t M_uMaxByteSizeInBytes = 0;               // "MaxByteSizeInBytes"
  uint32_t M_uMaxParameterCountInRequest = 0;       // "MaxParameterCountInRequest"
  uint32_t M_uMaxTimeScale = 0;                     // "MaxTimeScale"
  uint32_t M_uMaxTimestampScale = 0;                // "MaxTimestampScale"
  uint32_t M_uMaxIntervalToSecondScale = 0;         // "MaxIntervalToSecondScale"
  uint32_t M_uMaxDeferredByNameFileNameBytes = 0;   // "MaxDeferredByNameFileNameBytes"
  uint32_t M_uMaxAvailableBytesInResponseRow = 0;   // "MaxAvailableBytesInResponseRow"
  uint32_t M_uMaxJsonByteCount = 0;                 // "MaxJsonByteCount"
  uint32_t M_uMaxRequestTextByteCount = 0;          // "MaxRequestTextByteCount"
  uint32_t M_uMaxRecordCountInIteratedRequest = 0;  // "MaxRecordCountInIteratedRequest"

  // Item 9.
  uint8_t M_uSSOSupported = 0;  // "SSOSupported"

  // Item 10: feature levels (key: the name without M_u).
  uint8_t M_uAtomicUpsertSupport = 0;
  uint8_t M_uDMLArraySupport = 0;
  uint8_t M_uMergeIntoSupport = 0;
  uint8_t M_uOUTParamArgMarkerSupport = 0;
  uint8_t M_uLargeDecimalAndBigintSupport = 0;
  uint8_t M_uAGKRSupport = 0;
  uint8_t M_uQueryBandSupport = 0;
  uint8_t M_uFullANSIMergeSupport = 0;
  uint8_t M_uLoggingErrorsSupport = 0;
  uint8_t M_uColumnCorrelationSupport = 0;
  uint8_t M_uTemporalSemanticsSupport = 0;
  uint8_t M_uQueryBandProxyUserSupport = 0;
  uint8_t M_uUserDefinedIndexSupport = 0;
  uint8_t M_uTrustedSQLRequestSupport = 0;
  uint8_t M_uMandatoryAccessControlSupport = 0;
  uint8_t M_uUserDefinedOperatorSupport = 0;
  uint8_t M_uXMLDataTypeAndXQuerySupport = 0;
  uint8_t M_uTemporalEnabledLevel = 0;
  uint8_t M_uPartitionLevelLockingSupport = 0;
  uint8_t M_uBooleanDataTypeSupport = 0;
  uint8_t M_uJSONDataTypeSupport = 0;
  uint8_t M_uSecureZonesSupport = 0;
  uint8_t M_uUnicodePassThroughSupport = 0;
  uint8_t M_uAvroDatasetDataTypeSupport = 0;
  uint8_t M_uCSVDatasetDataTypeSupport = 0;

  // Item 11.
  uint8_t M_uMultipartParcelAndLOBSupport = 0;
  uint8_t M_uAPHRequestSupport = 0;
  uint8_t M_u1MBExtendedResponseSupport = 0;
  uint8_t M_uSSRCursorPositioningSupport = 0;
  uint8_t M_uUDTSupport = 0;
  uint8_t M_uAPHResponseSupport = 0;
  uint8_t M_uSIPResponseSupport = 0;
  uint8_t M_uIncreasedHashBucketsSupport = 0;
  uint8_t M_uSPDynamicResultSetsSupport = 0;
  uint8_t M_uMSRCursorPositioningSupport = 0;
  uint8_t M_uSIPRequestSupport = 0;
  uint8_t M_uStructSupport = 0;
  uint8_t M_uPeriodDataTypeSupport = 0;
  uint8_t M_uElicitByNameSupport = 0;
  uint8_t M_uClientAttributesParcelSupport = 0;
  uint8_t M_uFetchRowCountParcelSupport = 0;
  uint8_t M_uStatementIndependenceSupport = 0;
  uint8_t M_uRNPSupport = 0;
  uint8_t M_uArrayDataTypeSupport = 0;
  uint8_t M_uRowDataTypeSupport = 0;
  uint8_t M_uRedriveSupport = 0;
  uint8_t M_uControlDataSupport = 0;
  uint8_t M_uOverrideGeneratedValuesSupport = 0;
  uint8_t M_uNumberDataTypeSupport = 0;
  uint8_t M_uEnhancedStatementStatusSupport = 0;
  uint8_t M_uQXWMFailFastSupport = 0;
  uint8_t M_uMeridorClientAttributesSupport = 0;
  uint8_t M_uQXWMMeridorSupport = 0;
  uint8_t M_uMeridorStoredProcedureSupport = 0;
  uint8_t M_uSLOBClientToServerSupport = 0;
  uint8_t M_uSLOBServerToClientSupport = 0;
  uint8_t M_uMeridorCDCSupport = 0;

  // Item 12.
  uint8_t M_uLoadIdentityColumnSupport = 0;
  uint8_t M_uBulkdrainNoSpoolSupport = 0;
  uint8_t M_uCheckWorkloadSupport = 0;
  uint8_t M_uMergefeedXProtocolSupport = 0;
  uint8_t M_uMonitorPartitionAsyncAbort = 0;
  uint8_t M_uMultipleTransformSupport = 0;

  // Item 14.
  uint8_t M_uExtendedObjectNamesOnDisk = 0;
  uint8_t M_uExtendedObjectNamesInViews = 0;
  uint8_t M_uExtendedObjectNameProcessing = 0;
  uint8_t M_uExtendedObjectNamesInParcels = 0;

  // Item 13.
  std::string M_sVellumVersion;           // "VellumVersion"
  std::string M_sDatabaseVersion;         // "DatabaseVersion"
  uint32_t M_uDatabaseVersionNumber = 0;  // "DatabaseVersionNumber": a.b.c as a*10^4 + b*10^2 + c
};

struct gtwConfig {
  uint8_t M_uSSOSupport = 0;                 // "SSOSupport"
  std::vector<uint8_t> m_abyQXGSSVersion;
  std::string M_sQXGSSVersion;               // "QXGSSVersion"
  bool M_bUTF16Credentials = false;          // "UTF16Credentials"
  uint16_t M_uGatewayNodeId = 0;             // "GatewayNodeId"
  bool M_bRecoverableProtocol = false;       // "RecoverableProtocol"
  bool M_bControlData = false;               // "ControlData"
  bool M_bRedrive = false;                   // "Redrive"
  uint8_t M_uSecurityPolicy = 0;             // "SecurityPolicy"
  uint8_t M_uNegoMech = 0;                   // "NegoMech"
  std::string M_sIdentityProviderClientID;   // "IdentityProviderClientID"
  std::string M_sIdentityProviderURL;        // "IdentityProviderURL"
  bool M_bSupportsTLS = false;               // "SupportsTLS"
  uint8_t M_byOffersLegacyPort = 0;          // "OffersLegacyPort"
  uint8_t M_byOffersHTTPSPort = 0;           // "OffersHTTPSPort"
  std::string M_sOIDCScope;                  // "OIDCScope"

  bool isLegacyPortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort != 0; }
  bool isHTTPSPortAvailable() const { return M_byOffersHTTPSPort != 0; }
};

// The JSON forms: one object per record, keys in field order, an empty list
// as null.
nlohmann::ordered_json toJSON(const config& c);
nlohmann::ordered_json toJSON(const gtwConfig& g);

// The log form: every field, keyed or not, as name:value pairs in braces, in
// field order ("{M_uFirstSessionNumber:1 ...}"); lists in brackets.
void formatValue(std::string& out, const config& c, char verb);
void formatValue(std::string& out, const gtwConfig& g, char verb);

}  // namespace corvantasql
