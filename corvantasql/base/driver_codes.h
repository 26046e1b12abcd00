// The driver's own error and warning codes (500-569), each raised with its
// text where it happens. Hosts read the code back out of the text.
#pragma once

namespace corvantasql {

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

}  // namespace corvantasql
