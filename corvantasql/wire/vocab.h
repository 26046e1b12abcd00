// Names of the numbers met on the wire (message kinds and classes, parcel
// flavors, activity types) and the one table of facts per data type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace corvantasql {

// Every message class and kind the driver writes or reads, by the name
// MESSAGE_CLASS and MESSAGE_KIND give it in log lines.
inline constexpr uint8_t kClassRequest = 1;
inline constexpr uint8_t kClassResponse = 2;
inline constexpr uint8_t kKindAssign = 1;
inline constexpr uint8_t kKindReassign = 2;
inline constexpr uint8_t kKindConnect = 3;
inline constexpr uint8_t kKindReconnect = 4;
inline constexpr uint8_t kKindStart = 5;
inline constexpr uint8_t kKindContinue = 6;
inline constexpr uint8_t kKindAbort = 7;
inline constexpr uint8_t kKindLogoff = 8;
inline constexpr uint8_t kKindConfig = 10;
inline constexpr uint8_t kKindAuthMethods = 11;
inline constexpr uint8_t kKindSSO = 12;
inline constexpr uint8_t kKindElicit = 13;

// The session character sets: the code in every message header and
// client attribute, and the logon text's for the security bridge.
inline constexpr uint8_t CHARSET_UTF16 = 190;
inline constexpr uint8_t CHARSET_UTF8 = 191;

// Every parcel flavor the driver writes or reads, by the name FLAVOR gives
// it in log lines (cooked: bit 0x8000 cleared).
inline constexpr uint16_t PCLREQUEST = 1;
inline constexpr uint16_t PCLRUNSTARTUP = 2;
inline constexpr uint16_t PCLDATA = 3;
inline constexpr uint16_t PCLRESP = 4;
inline constexpr uint16_t PCLABORT = 6;
inline constexpr uint16_t PCLCANCEL = 7;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLLOGON = 36;
inline constexpr uint16_t PCLLOGOFF = 37;
inline constexpr uint16_t PCLUCABORT = 40;
inline constexpr uint16_t PCLCONFIGRESP = 43;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLINDICDATA = 68;
inline constexpr uint16_t PCLINDICREQ = 69;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLOPTIONS = 85;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLCONNECT = 88;
inline constexpr uint16_t PCLLSN = 89;
inline constexpr uint16_t PCLASSIGN = 100;
inline constexpr uint16_t PCLASSIGNRSP = 101;
inline constexpr uint16_t PCLSESSOPT = 114;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLMULTIVKM = 128;
inline constexpr uint16_t PCLSPOPTIONS = 129;
inline constexpr uint16_t PCLSSOREQ = 132;
inline constexpr uint16_t PCLSSORESP = 134;
inline constexpr uint16_t PCLMULTIPARTDATA = 140;
inline constexpr uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLELICITDATA = 150;
inline constexpr uint16_t PCLELICITFILE = 151;
inline constexpr uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr uint16_t PCLBIGRESP = 153;
inline constexpr uint16_t PCLBIGKEEPRESP = 154;
inline constexpr uint16_t PCLGTWCONFIG = 165;
inline constexpr uint16_t PCLCLIENTCONFIG = 166;
inline constexpr uint16_t PCLAUTHMECH = 167;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLSTMTSTATUS = 205;
inline constexpr uint16_t PCLSECURITYPOLICY = 206;

// The security bridge's own statuses, as session and transport code both
// test them. Any other non-zero status is the security library's major
// status, passed through with its minor status beside it.
inline constexpr uint32_t KOVASSO_SUCCESS = 0;
inline constexpr uint32_t KOVASSO_CONTINUE_NEEDED = 1;  // gss_call: another token from the gateway is needed
inline constexpr uint32_t KOVASSO_MEM_FAIL = 1200;
inline constexpr uint32_t KOVASSO_BADPARM_FAIL = 1201;      // bad parameter or handle, no security context
inline constexpr uint32_t KOVASSO_SECPKGMATCH_FAIL = 1206;  // no logon mechanism shared with the gateway
inline constexpr uint32_t KOVASSO_MECHUNAVAILABLE = 1215;   // the chosen logon mechanism is not available
inline constexpr uint32_t KOVASSO_CHARSETNOTSUPP = 1216;    // character set not supported by the mechanism

// The limited-content layout of a statement-information item.
inline constexpr uint16_t kLayoutLimitedContent = 2;
// The driver's own error and warning codes (500-569), each raised with its
// text where it happens. Hosts read the code back out of the text.
inline constexpr int kErrorEmptyBatch = 500;  // "Empty batch contains no rows"
inline constexpr int kErrorBatchParamCount = 501;  // a batch row's parameter count differs from row 1's
inline constexpr int kErrorBatchParamType = 502;  // a batch row's parameter type differs from row 1's
inline constexpr int kErrorLostConnection = 503;  // "Lost connection to the Corvanta Database"
inline constexpr int kErrorBulkfillNoStatementInfo = 504;  // Bulkfill refused: StatementInfo parcels not supported
inline constexpr int kErrorBulkfillNotInsert = 505;  // Bulkfill refused: not an INSERT
inline constexpr int kErrorBulkfillMultiStatement = 506;  // Bulkfill refused: a multi-statement request
inline constexpr int kErrorBulkfillNoMetadata = 507;  // Bulkfill refused: no metadata
inline constexpr int kErrorBulkfillInsertSyntax = 508;  // Bulkfill refused: the INSERT does not match the syntax
inline constexpr int kErrorBulkfillRowTooLarge = 509;  // Bulkfill refused: a row may exceed 64000 bytes
inline constexpr int kErrorBulkfillTypeUnsupported = 510;  // Bulkfill refused: a destination column's type
inline constexpr int kWarningSessionsOverAMPLimit = 511;  // SESSIONS lowered to the AMP limit
inline constexpr int kErrorNoBoundValues = 512;  // "No bound parameter values specified"
inline constexpr int kErrorBulkfillBatchRowParamCount = 513;  // a Bulkfill batch row's parameter count
inline constexpr int kErrorBulkfillParamCount = 514;  // a Bulkfill request's parameter count
inline constexpr int kErrorBulkfillParamType = 515;  // a Bulkfill parameter type differs from the first call
inline constexpr int kErrorBulkfillTypeMismatch = 516;  // a bound type the destination column cannot take
inline constexpr int kErrorBulkfillErrorTableRows = 517;  // an error table holds another row count than reported
inline constexpr int kWarningBulkfillFaultyRows = 518;  // duplicate or faulty rows found at the end of a Bulkfill
inline constexpr int kErrorBulkfillUniqueViolation = 519;  // a unique primary index violation in the second error table
inline constexpr int kWarningBulkfillNoStatementInfo = 520;  // 504 in try mode
inline constexpr int kWarningBulkfillNotInsert = 521;  // 505 in try mode
inline constexpr int kWarningBulkfillMultiStatement = 522;  // 506 in try mode
inline constexpr int kWarningBulkfillNoMetadata = 523;  // 507 in try mode
inline constexpr int kWarningBulkfillInsertSyntax = 524;  // 508 in try mode
inline constexpr int kWarningBulkfillRowTooLarge = 525;  // 509 in try mode
inline constexpr int kWarningBulkfillTypeUnsupported = 526;  // 510 in try mode
inline constexpr int kWarningBulkfillTypeMismatch = 527;  // 516 in try mode
inline constexpr int kErrorBatchSegment = 528;  // a failed or interrupted batch or CSV segment
inline constexpr int kErrorStatementNotExecuted = 529;  // a batched statement that was not executed
inline constexpr int kErrorContextCanceled = 530;  // the context was canceled
inline constexpr int kErrorContextTimeout = 531;  // the context timed out
inline constexpr int kErrorBulkdrainNotSelect = 532;  // Bulkdrain refused: not a SELECT
inline constexpr int kErrorBulkdrainTypeUnsupported = 533;  // Bulkdrain refused: a column's type
inline constexpr int kWarningBulkdrainNotSelect = 534;  // 532 in try mode
inline constexpr int kWarningBulkdrainTypeUnsupported = 535;  // 533 in try mode
inline constexpr int kErrorBulkdrainBatchedMetadata = 536;  // Bulkdrain metadata parameters in a batch
inline constexpr int kErrorBulkdrainMetadataCount = 537;  // Bulkdrain metadata parameters not three
inline constexpr int kErrorBulkdrainMetadataType = 538;  // a Bulkdrain metadata parameter of another type
inline constexpr int kErrorBulkdrainMetadataLengths = 539;  // Bulkdrain metadata lists of different lengths
inline constexpr int kErrorCSVImportBoundValues = 540;  // bound values with a CSV import file
inline constexpr int kErrorCSVImportRead = 541;  // the CSV import file cannot be read
inline constexpr int kErrorCSVImportFile = 542;  // the CSV import file cannot be opened
inline constexpr int kErrorBulkfillFileRead = 543;  // Bulkfill's CSV file cannot be read
inline constexpr int kErrorQX2NeedsCredentials = 544;  // QX2 without user and password
inline constexpr int kErrorLDAPNeedsCredentials = 545;  // LDAP without user and password or logdata
inline constexpr int kErrorCSVExportType = 546;  // a result column a CSV export cannot carry
inline constexpr int kWarningNoResultSet = 547;  // a CSV export without a result set
inline constexpr int kErrorCSVExportFile = 548;  // the CSV export file cannot be created
inline constexpr int kStatementStatusError = 549;  // the statement status that reports an error
inline constexpr int kErrorCSVSameQuoteAndSeparator = 550;  // the same character as field quote and separator
inline constexpr int kErrorBrowserUser = 552;  // user given with BROWSER
inline constexpr int kErrorBrowserPassword = 553;  // password given with BROWSER
inline constexpr int kErrorBrowserLogdata = 554;  // logdata given with BROWSER
inline constexpr int kErrorBrowserNotSupported = 556;  // BROWSER not supported by the database
inline constexpr int kErrorBrowserNoIdentityProvider = 557;  // no identity provider configured
inline constexpr int kErrorHTTPStatus = 558;  // an HTTP error status
inline constexpr int kErrorBrowserAccept = 559;  // the browser's request was not accepted
inline constexpr int kErrorBrowserReadHeaders = 560;  // the browser's headers were not read
inline constexpr int kErrorBrowserRespond = 562;  // the response to the browser was not sent
inline constexpr int kErrorBrowserListener = 563;  // the HTTP listener was not created
inline constexpr int kErrorBrowserCommand = 564;  // the browser command did not start
inline constexpr int kErrorBrowserNoCode = 565;  // the redirect carried no usable code
inline constexpr int kErrorProviderMetadata = 566;  // the identity provider's metadata failed
inline constexpr int kErrorProviderToken = 567;  // no token from the identity provider
inline constexpr int kErrorProviderTokenField = 568;  // a field missing from the identity provider's token response
inline constexpr int kWarningSessionsByWorkload = 569;  // SESSIONS lowered by a workload rule
// The longest response row that fits the ordinary row form; longer rows
// need the big-rows form on both sides.
inline constexpr uint32_t kBigRowsThreshold = 64768;  // 0xFD00

// Name tables, indexed by the number they name. A number beyond the end or
// with an empty entry is named "unknown" by nameOf.
extern const std::span<const std::string_view> MESSAGE_KIND;   // 16 entries
extern const std::span<const std::string_view> MESSAGE_CLASS;  // 3 entries
extern const std::span<const std::string_view> FLAVOR;         // 216 entries, by cooked flavor
extern const std::span<const std::string_view> ACTIVITY;       // 251 entries

std::string_view nameOf(std::span<const std::string_view> aTable, uint64_t uNumber);

// "<kind> <class>" of a message of at least 52 bytes; empty otherwise.
std::string MessageTitle(plat::ByteView abMessage);

// Whether a statement of this activity type answers with a messages
// result set.
bool messagesResultSet(uint32_t uActivityType);

struct DataTypeInfo {
  uint8_t uLengthPrefix;   // bytes of length before a value: 0, 1, 2 or 8
  bool bVariableLength;
  bool bPrecisionScale;
  bool bBindable;
  std::string_view sTypeName;  // "unknown" for a code not in the table
};

// Facts of a cooked data-type code (the type code lowered by 500 when it is
// 900 or more, with its two low bits cleared).
const DataTypeInfo& dataTypeInfo(uint16_t uCookedDataType);

}  // namespace corvantasql
