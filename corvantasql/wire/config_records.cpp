/*
 * Turns the server and gateway configuration records into an ordered JSON object or a single line
 * of log text. The visitFields overloads call a visitor with the name, JSON key and value of each
 * listed field, and the two recursive writers below supply those visitors. A value that is itself
 * a record, or a list of records, goes back through the same walk, so nesting needs no code of its
 * own. A field added to a struct appears in neither output until it gets a line in the matching
 * visitFields, and the compiler does not report a missing one.
 */
#include "corvantasql/wire/config_records.h"

#include <string_view>
#include <type_traits>

#include "platform/format.h"

namespace corvantasql {

namespace {

using ojson = nlohmann::ordered_json;

// Every field of a record in field order, with its JSON key (empty for a
// field that is never written to JSON). The JSON form and the field-name
// text of the log lines both walk this one list, so they cannot drift apart.
#define CVT_KEYED(field, key) f(#field, std::string_view(key), r.field)
// The empty key is the only mark of an unkeyed field: the JSON visitor skips it, while the text
// visitor ignores keys and prints the field anyway. These macros refer to f and r directly, so
// every visitFields must give its parameters those names.
#define CVT_UNKEYED(field) f(#field, std::string_view(), r.field)
// The feature levels are keyed by their field name without "M_u".
#define CVT_LEVEL(field) f(#field, std::string_view(#field).substr(3), r.field)

// The overloads have to stand before recordJSON and appendRecordText. They live in an unnamed
// namespace, which argument-dependent lookup does not search, so a template further down finds
// only those already declared above it.
template <typename F>
void visitFields(const vproc& r, F&& f) {
  CVT_KEYED(M_uVProcNumber, "Number");
  CVT_KEYED(M_uVProcState, "State");
}

template <typename F>
void visitFields(const charset& r, F&& f) {
  CVT_KEYED(M_sCharsetName, "Name");
  CVT_KEYED(M_uCharsetCode, "Code");
  CVT_UNKEYED(m_uInternationalHash);
}

// The order of these lines is the order of both outputs, so moving one changes what applications
// and log readers see. Counts and lists are visited as independent fields: M_uIFPCount is written
// as stored and is not compared with the size of M_aVProcs.
template <typename F>
void visitFields(const config& r, F&& f) {
  CVT_KEYED(M_uFirstSessionNumber, "FirstSessionNumber");
  CVT_KEYED(M_uFirstRequestNumber, "FirstRequestNumber");
  CVT_KEYED(M_uMaxSessionCount, "MaxSessionCount");
  CVT_KEYED(M_uIFPCount, "IFPCount");
  CVT_KEYED(M_aVProcs, "VProcs");
  CVT_KEYED(M_uAMPCount, "AMPCount");
  CVT_KEYED(M_auAMPNumbers, "AMPNumbers");
  CVT_KEYED(M_uDefaultCharsetCode, "DefaultCharsetCode");
  CVT_KEYED(M_uCharsetCount, "CharsetCount");
  CVT_KEYED(M_aCharsets, "Charsets");
  CVT_KEYED(M_sInDoubtSessionsExist, "InDoubtSessionsExist");
  CVT_UNKEYED(m_uExtensionAreaFollows);
  CVT_KEYED(M_sDefaultTransactionSemantics, "DefaultTransactionSemantics");
  CVT_KEYED(M_uANSIDateTimeSupport, "ANSIDateTimeSupport");
  CVT_KEYED(M_sDefaultDateForm, "DefaultDateForm");
  CVT_KEYED(M_sDefaultRowSize, "DefaultRowSize");
  CVT_KEYED(M_uMaxMultiVKMSegmentCount, "MaxMultiVKMSegmentCount");
  CVT_KEYED(M_uMaxMultiVKMSegmentSize, "MaxMultiVKMSegmentSize");
  CVT_KEYED(M_uMaxRowSizeInBytes, "MaxRowSizeInBytes");
  CVT_KEYED(M_uMaxLOBSizeInBytes, "MaxLOBSizeInBytes");
  CVT_KEYED(M_uMaxRequestSizeInBytes, "MaxRequestSizeInBytes");
  CVT_KEYED(M_uMaxResponseSizeInBytes, "MaxResponseSizeInBytes");
  CVT_KEYED(M_uMaxSPParameterCount, "MaxSPParameterCount");
  CVT_KEYED(M_uMaxColumnsInGroupBy, "MaxColumnsInGroupBy");
  CVT_KEYED(M_uMaxColumnsInOrderBy, "MaxColumnsInOrderBy");
  CVT_KEYED(M_uMaxColumnsInSelect, "MaxColumnsInSelect");
  CVT_KEYED(M_uMaxColumnsInTable, "MaxColumnsInTable");
  CVT_KEYED(M_uMaxObjectNameLengthInChars, "MaxObjectNameLengthInChars");
  CVT_KEYED(M_uMaxTablesInSelect, "MaxTablesInSelect");
  CVT_KEYED(M_uMaxUsingFieldCount, "MaxUsingFieldCount");
  CVT_KEYED(M_uMaxUsingDataSizeInBytes, "MaxUsingDataSizeInBytes");
  CVT_KEYED(M_uMaxByteLiteralLengthInChars, "MaxByteLiteralLengthInChars");
  CVT_KEYED(M_uMaxCharLiteralLengthInChars, "MaxCharLiteralLengthInChars");
  CVT_KEYED(M_uMaxDecimalPrecision, "MaxDecimalPrecision");
  CVT_KEYED(M_uMaxColumnDataSizeInBytes, "MaxColumnDataSizeInBytes");
  CVT_KEYED(M_uMaxVarcharLengthInChars, "MaxVarcharLengthInChars");
  CVT_KEYED(M_uMaxCharLengthInChars, "MaxCharLengthInChars");
  CVT_KEYED(M_uMaxGraphicLengthInChars, "MaxGraphicLengthInChars");
  CVT_KEYED(M_uMaxVargraphicLengthInChars, "MaxVargraphicLengthInChars");
  CVT_KEYED(M_uMaxVarbyteSizeInBytes, "MaxVarbyteSizeInBytes");
  CVT_KEYED(M_uMaxByteSizeInBytes, "MaxByteSizeInBytes");
  CVT_KEYED(M_uMaxParameterCountInRequest, "MaxParameterCountInRequest");
  CVT_KEYED(M_uMaxTimeScale, "MaxTimeScale");
  CVT_KEYED(M_uMaxTimestampScale, "MaxTimestampScale");
  CVT_KEYED(M_uMaxIntervalToSecondScale, "MaxIntervalToSecondScale");
  CVT_KEYED(M_uMaxDeferredByNameFileNameBytes, "MaxDeferredByNameFileNameBytes");
  CVT_KEYED(M_uMaxAvailableBytesInResponseRow, "MaxAvailableBytesInResponseRow");
  CVT_KEYED(M_uMaxJsonByteCount, "MaxJsonByteCount");
  CVT_KEYED(M_uMaxRequestTextByteCount, "MaxRequestTextByteCount");
  CVT_KEYED(M_uMaxRecordCountInIteratedRequest, "MaxRecordCountInIteratedRequest");
  CVT_KEYED(M_uSSOSupported, "SSOSupported");

  // The key is cut from the field name, so M_uAtomicUpsertSupport becomes "AtomicUpsertSupport".
  // Renaming such a field therefore also renames its JSON key, unlike the fields above, whose keys
  // are spelled out.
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
  // Dropping three characters leaves a key that starts with a digit, "1MBExtendedResponseSupport",
  // which is valid in JSON.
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

  // These come last, after the extended object name levels, as they do in the struct. The version
  // number is passed on as stored; by the formula given at its declaration, 1.2.3 is 10000 + 200 +
  // 3 = 10203.
  CVT_KEYED(M_sVellumVersion, "VellumVersion");
  CVT_KEYED(M_sDatabaseVersion, "DatabaseVersion");
  CVT_KEYED(M_uDatabaseVersionNumber, "DatabaseVersionNumber");
}

template <typename F>
void visitFields(const gtwConfig& r, F&& f) {
  CVT_KEYED(M_uSSOSupport, "SSOSupport");
  // The raw bytes show up only in the log text; JSON carries just the string form on the next
  // line.
  CVT_UNKEYED(m_abyQXGSSVersion);
  CVT_KEYED(M_sQXGSSVersion, "QXGSSVersion");
  CVT_KEYED(M_bUTF16Credentials, "UTF16Credentials");
  CVT_KEYED(M_uGatewayNodeId, "GatewayNodeId");
  CVT_KEYED(M_bRecoverableProtocol, "RecoverableProtocol");
  CVT_KEYED(M_bControlData, "ControlData");
  CVT_KEYED(M_bRedrive, "Redrive");
  CVT_KEYED(M_uSecurityPolicy, "SecurityPolicy");
  CVT_KEYED(M_uNegoMech, "NegoMech");
  CVT_KEYED(M_sIdentityProviderClientID, "IdentityProviderClientID");
  CVT_KEYED(M_sIdentityProviderURL, "IdentityProviderURL");
  CVT_KEYED(M_bSupportsTLS, "SupportsTLS");
  // The stored value is written, not the result of isLegacyPortAvailable(). With M_bSupportsTLS
  // false and this field 0, the outputs show 0 although that method returns true. The M_by prefix
  // has four characters, so CVT_LEVEL would leave a stray "y" in the key.
  CVT_KEYED(M_byOffersLegacyPort, "OffersLegacyPort");
  CVT_KEYED(M_byOffersHTTPSPort, "OffersHTTPSPort");
  CVT_KEYED(M_sOIDCScope, "OIDCScope");
}

#undef CVT_KEYED
#undef CVT_UNKEYED
#undef CVT_LEVEL

// Tells vectors from other class types at compile time. Both value writers must ask this before
// their std::is_class_v test, because a vector is a class too and would otherwise be treated as a
// record.
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

// Declared ahead because valueJSON and recordJSON call each other.
template <typename R>
ojson recordJSON(const R& r);

// Picks the JSON shape from the static type: list, nested record or plain value. It must compile
// for unkeyed field types as well, since the visitor tests the key only at run time.
template <typename T>
ojson valueJSON(const T& v) {
  if constexpr (IsList<T>::value) {
    // Without this line an empty list would come out as [] instead of null.
    if (v.empty()) return nullptr;
    ojson j = ojson::array();
    for (const auto& e : v) j.push_back(valueJSON(e));
    return j;
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    return recordJSON(v);
  } else {
    // Strings, booleans and integers arrive here; a uint8_t becomes a number, not a character.
    // Keep the parentheses, as braces can make nlohmann::json build a one-element array.
    return ojson(v);
  }
}

// Starts from an explicit object, so a record without keyed fields would give {} and not null. The
// ordered type keeps keys in insertion order, which is what carries the visit order into the
// output. Keys must be unique within a record, because a repeated one would overwrite the earlier
// value in place.
template <typename R>
ojson recordJSON(const R& r) {
  ojson j = ojson::object();
  visitFields(r, [&j](std::string_view, std::string_view sKey, const auto& v) {
    if (!sKey.empty()) j[std::string(sKey)] = valueJSON(v);
  });
  return j;
}

// "{name:value name:value ...}" with the field names; lists as "[a b]",
// records nested the same way, texts as they are.
template <typename R>
void appendRecordText(std::string& out, const R& r);

// The byte vector is tested first because it also satisfies IsList; in the later branch it would
// be written element by element instead of through one "%v". An empty list of another type gives
// "[]" here, whereas the JSON form gives null.
template <typename T>
void appendValueText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    plat::SprintfTo(out, "%v", v);
  } else if constexpr (IsList<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      // Separates elements without a trailing space: three elements get two spaces.
      if (i) out += ' ';
      appendValueText(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    appendRecordText(out, v);
  } else {
    plat::SprintfTo(out, "%v", v);
  }
}

// Appends to out and keeps what it already holds, which lets nested records write straight into
// the same string. The flag is local to each call, so a nested record starts its own separators
// afresh.
template <typename R>
void appendRecordText(std::string& out, const R& r) {
  out += '{';
  bool bFirst = true;
  visitFields(r, [&](std::string_view sName, std::string_view, const auto& v) {
    if (!bFirst) out += ' ';
    bFirst = false;
    out += sName;
    out += ':';
    appendValueText(out, v);
  });
  out += '}';
}

}  // namespace

ojson toJSON(const config& c) { return recordJSON(c); }
ojson toJSON(const gtwConfig& g) { return recordJSON(g); }

// The verb is ignored, so every format letter gives the same text.
void formatValue(std::string& out, const config& c, char) { appendRecordText(out, c); }
void formatValue(std::string& out, const gtwConfig& g, char) { appendRecordText(out, g); }

}  // namespace corvantasql
