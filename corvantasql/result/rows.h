// The rows object of one request: its per-request options, which the
// driver's escape functions set while the request text is translated, and
// what the request answers with. It is the driver's rows for the generic
// SQL layer, and it is shared: the layer, the rows-handle registry and the
// binding layer may each hold it.
// Rows hold what they read: their session, counted, and the request text
// they run for; the statement that made them is only kept alive.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/result/column_metadata.h"
#include "corvantasql/result/record_sink.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/value/host_types.h"
#include "corvantasql/value/host_value.h"
#include "corvantasql/base/json_text.h"
#include "corvantasql/base/log.h"
#include "corvantasql/value/param_typing.h"
#include "corvantasql/wire/exchange_breaker.h"
#include "corvantasql/wire/response_parcels.h"
#include "platform/error.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/shared_flag.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class bulkdrainManager;  // corvantasql/session/bulk_jobs.h

class boundBatch;  // corvantasql/request/data_parcels.h
class fileExporter;
class fileImporter;

// The end of a result set (from Next) or of the response (from
// NextResultSet): not an error, and every loop over rows or result sets
// stops on it. Recognise it with Error::is. It is the SQL layer's own
// plat::ErrEndOfData().
const plat::Error& ErrEndOfData();

// A batch is cut into segments of at most this many rows, counted from its
// first row.
inline constexpr size_t kBatchSegmentRows = 16383;

// Why one statement of a batch failed.
struct batchStatementError {
  uint16_t m_uErrorCode = 0;  // a database error code, or 529 for a statement not executed
  std::string m_sErrorMsg;
  // The statement went out and the reply that would tell its fate was
  // lost: m_uErrorCode is the driver's 528, and the database may have
  // carried the statement out.
  bool m_bOutcomeUnknown = false;
  friend bool operator==(const batchStatementError&, const batchStatementError&) = default;
};

class CorvantaRows : public plat::SqlDriverRows {
 public:
  // The session the rows read their settings from and talk to, counted:
  // rows may outlive the close of their connection (a call that waited for
  // its turn meanwhile) or their bulk job's release of its session, and
  // whoever lets go last frees the session. Declared first, so that it goes
  // last. Every session that runs requests is counted, so it is always set.
  std::shared_ptr<corvantaConnection> m_con;
  // The statement the rows run for, kept alive as long as they are (null
  // for rows made without one). The rows read nothing through it.
  std::shared_ptr<plat::SqlDriverStmt> m_stmtKeepAlive;
  std::string m_sRequestText;  // as submitted, before escape translation
  bool m_bFakeResultSets = false;
  bool m_bSendRunStartupParcel = false;
  bool m_bColumnName = false;
  bool m_bPOSIXlt = false;
  std::string m_sNativeSQL;       // the request text after escape translation
  uint32_t m_uRequestTimeout = 0;  // seconds, 0 for none
  uint64_t m_uRowsHandle = 0;      // 0 for none
  uint8_t m_byRPO = 'B';           // request-processing option
  uint8_t m_byLOBSelect = 'I';
  uint8_t m_byCLOBTranslate = 'L';
  uint8_t m_byAGKR = 0;  // 0: auto-generated keys not asked for
  bool m_bFailFast = false;
  bool m_bUntrusted = false;
  // Read by the binding layer while the SQL layer may close the rows on
  // another thread (when their request's context ends).
  plat::SharedFlag m_bFreedSpool = false;  // the response spool is freed: Close sends no cancel
  plat::SharedFlag m_bClosed = false;
  bool m_bUseLOB = false;
  bool m_bWantSIP = false;
  bool m_bSendSIP = false;
  bool m_bWantBigRows = false;      // ask for response rows above 64768 bytes
  uint32_t m_uRequestLimit = 0;     // largest request message body
  uint32_t m_uResponseLimit = 0;    // largest response message body, asked of the database
  uint32_t m_uRequestNumber = 0;  // of the request's Start message
  // A reply gave m_uRequestNumber: the database may hold a response under
  // it, whatever the number (the first request of a session is 0).
  bool m_bRequestNumbered = false;
  uint32_t m_uErrorQueryCount = 0;
  uint32_t m_uErrorQueryInterval = 0;  // milliseconds
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = false;
  bool m_bGetErrors = false;
  bool m_bGetWarnings = false;
  bool m_bLSN = false;
  uint32_t m_uSessions = 0;
  bool m_bRequireBulkfill = false;
  bool m_bTryBulkfill = false;
  bool m_bRequireBulkdrain = false;
  bool m_bTryBulkdrain = false;
  // The control rows of a Bulkdrain job, handed out in the place of the
  // rows of the application's request that the job runs, hold those rows
  // (and through them the application session the job works for) until
  // they are closed: whoever holds the control rows reaches everything a
  // fetch through the job uses, whether or not the request named a rows
  // handle. Declared before m_bulkdrainManager, so let go after it: rows
  // dropped without their close let the job go while its application
  // session is whole.
  std::shared_ptr<CorvantaRows> m_requestRows;
  // The Bulkdrain job whose rows these are: its export sessions' rows are
  // read in their place. The job holds these rows uncounted.
  std::shared_ptr<bulkdrainManager> m_bulkdrainManager;
  // The sessions of the bulk job that serves these rows follow it: a close
  // of the rows while a call on them waits breaks their exchanges. Made with
  // the rows and not replaced while they are in use, so any thread may
  // reach it.
  std::shared_ptr<exchangeBreaker> m_jobBreaker = std::make_shared<exchangeBreaker>();
  // The context of the calls that read the response further: every
  // Continue runs under it, so that a close of the rows or a cancel of the
  // request (its parent's end) ends the Continue in flight with an Abort
  // and refuses every later one at once. Made with the request, never
  // under its time-out (which bounds the creation of the rows only), and
  // not replaced while the rows are in use.
  plat::Context m_ctxCall;
  plat::CancelFunc m_endCall;
  // Any thread, once a close of the rows has begun while a call on them is
  // in flight: ends m_ctxCall, and that call's error says the rows were
  // closed. Allocates nothing.
  void endCall() noexcept;
  // The error of a call whose context ended (a close or a cancel), with
  // the error its exchange met, if any.
  Error endedCallError(const Error& err) const;
  bool m_bReceiveOnly = false;
  bool m_bSendOnly = false;
  std::string m_sCSVPathName;
  // The open CSV file whose records are the request's bound values.
  std::shared_ptr<fileImporter> m_fileImporter;
  std::string m_sExportPathName;
  std::shared_ptr<fileExporter> m_fileExporter;
  int m_nFileExporterType = 0;  // 1 = CSV
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
  bool m_bIsGoverned = false;
  bool m_bCorvantaValues = false;
  // The current statement's outcome.
  uint32_t m_uStatementNumber = 0;
  uint16_t m_uActivityType = 0;
  uint64_t m_uActivityCount = 0;
  uint16_t m_uWarningCode = 0;
  std::string m_sRawWarningMsg;  // as the database sent it
  plat::ErrorText m_sWarningMsg;  // with the lines of a messages result set appended
  // The parameter markers, and the current result set's columns with their
  // names and host value types (one entry each per column).
  std::vector<columnMetadata> m_aParamMetadata;
  std::vector<columnMetadata> m_aColumnMetadata;
  std::vector<std::string> m_asColumnNames;
  std::vector<HostType> m_atColumnScanTypes;
  bool m_bNoExecute = false;
  int m_nFakeState = 0;  // 0 none, 1 fake row pending, 2 fake row delivered
  bool m_bCommitRequest = false;
  bool m_bBypassTxCommands = false;
  bool m_bProcessingBatchRequest = false;
  // The 0-based index of the segment's first row in the batch. Row numbers
  // are kept in 32 bits, so that the failures of a batch of more than
  // 65,535 rows stay attached to their own rows.
  uint32_t m_uBatchSegmentStartRow = 0;
  // The failed statements of a batch, by 1-based row number.
  std::map<uint32_t, batchStatementError> m_batchStatementErrorMap;
  // The key of the batch row that a statement of the current segment's
  // response stands for (statement numbers count from 1 in each segment).
  uint32_t batchRowKey(uint32_t uStatementNumber) const { return m_uBatchSegmentStartRow + uStatementNumber; }
  bool m_bAbortSent = false;  // an Abort went out during one of the request's exchanges
  plat::SharedFlag m_bClosedInCall;  // set by endCall
  // The last Start exchange failed after its request went out, with no
  // reply read whole: the database may have carried the request out.
  bool m_bOutcomeUnknown = false;
  parcelCursor m_abyCurrentParcelHeader;  // the current parcel of the response
  // Declared types of bound parameters, by 1-based parameter number
  // (corvanta_parameter); empty when the request declares none.
  ParameterDataTypeMap m_mapParameterDataTypes;
  // Kept from row to row so that reading rows allocates nothing once warm:
  // the joined body of a multipart row and the text of a value converted
  // for the host.
  plat::Bytes m_abyMultipartRow;
  std::string m_sValueScratch;
  // The fields of the record that a sink is handed (NextTo), kept from row
  // to row.
  std::vector<recordField> m_aRecordFields;

  corvantaConnection& con() const { return *m_con; }

  // The database keeps the response until the rows close (LOB mode with a
  // LOB selection other than inline): the request and every Continue ask it
  // to, and the end of the request does not free the spool.
  bool keepsResponse() const { return m_bUseLOB && m_byLOBSelect != 'I'; }

  // "<statement> rows=<address> noex=.. fake=.. freed=.. closed=.. req=..
  // stmt=.. acttype=.. actcnt=.. params=<count> cols=<count>": the rows'
  // text in every TRACE and DEBUG line about them. The statement part is
  // written as the statement writes itself ("<connection> stmt=<address>
  // sql=<request text>"), from the rows' own members; "<nil>" for rows
  // made without a statement.
  std::string String() const;

  // --- What the binding layer asks (rows.cpp) ---
  uint64_t ActivityCount() const;
  // Marks the spool freed, so that a later Close sends no cancel.
  void AvoidFreeingSpool();
  bool ResultPOSIXlt() const;
  bool IsClosed() const;

  // --- Response bundles (response_bundle.cpp, metadata_parcels.cpp) ---

  // Consumes the bundle that begins a statement's response: its status
  // parcel, an optional result-set marker and its metadata parcel; leaves
  // the cursor on the statement's first record parcel (or its end parcel).
  // `cause` is attached to a database error of the response.
  plat::Error processResponseBundle(const plat::Error& cause, const responseParcels& parcels);
  // Marks the spool freed when the parcels end the request (outside
  // keep-response mode).
  void processEndRequest(std::span<const plat::ByteView> aParcels);
  // The per-statement errors of a batch response.
  plat::Error gatherBatchStatementErrors(std::span<const plat::ByteView> aParcels);
  // Folds a messages result set into the warning text.
  plat::Error fetchMessagesFromResultSet();
  // The metadata parcels, each from its header on.
  plat::Error parseDataInfoParcel(uint16_t uFlavor, plat::ByteView abParcel);
  plat::Error parsePrepInfoParcel(uint16_t uFlavor, plat::ByteView abParcel);
  plat::Error parseStatementInfoParcel(plat::ByteView abParcel);

  // --- The Start message (execute_request.cpp) ---

  // Composes the request's Start message from the session kind, the
  // per-request options and the bound values (none, one row of named
  // CorvantaValue records, or a batch in the first named value), sends it
  // (or only sends it, or only reads the response of one sent earlier) and
  // processes the response up to the first row. ctx is the background
  // context when the request has none. pComposed, when given, holds the
  // batch's rows instead (composed already; aValues is then empty).
  plat::Error executeSQLRequest(const plat::Context& ctx, std::span<const NamedValue> aValues,
                                std::span<const bindMetadata> aBindMetadata,
                                const boundBatch* pComposed = nullptr);
  // The error of a Start exchange that failed: records whether its outcome
  // is unknown (m_bOutcomeUnknown) and, when it is, says so.
  plat::Error lostReply(bool bOutcomeUnknown, const plat::Error& err);

  // --- Batches (batch_segments.cpp) ---

  // The boundaries of a batch's segments: 0, the first row of each further
  // segment, and the number of rows. A segment ends after every 16,383 rows
  // of the batch and before a row that its Start message would not hold
  // within the request limit (the rows' parcels counted with the message's
  // other parcels); a row that no message can hold is an error, found
  // before anything is sent. One pass over the rows, from their values'
  // lengths.
  plat::Result<std::vector<size_t>> calculateBatchSegmentSizes(std::span<const std::vector<NamedValue>> aaBatchValues,
                                                                std::span<const bindMetadata> aBindMetadata) const;
  // Marks the rows nStartStmt to nEndStmt (1-based, inclusive) that have
  // no failure recorded yet as not executed (529), and returns driver error
  // 528 with baseError as its cause; no error when the request only tried a
  // Bulkfill job (its failures are only recorded).
  plat::Error generateBatchErrors(uint32_t nStartStmt, uint32_t nEndStmt, const plat::Error& baseError);

  // --- Row fetch (row_fetch.cpp) ---

  // Moves the cursor one parcel on; when the cursor stands on the last
  // parcel of its message, asks the database for the rest of the response
  // (a Continue message) and sets the cursor on the reply's first parcel.
  plat::Error fetchNextParcel();
  // The same for a caller that has just read the current parcel whole and
  // knows its length (header included).
  plat::Error fetchParcelAfter(size_t uCurrentLength);
  // Both without their TRACE lines.
  plat::Error moveCursorOn(size_t uCurrentLength);
  // Reads the next row of the current result set into dest (one slot per
  // column of Columns); ErrEndOfData at the end of the result set. A slot
  // is overwritten in place, so slots reused from row to row keep their
  // buffers.
  plat::Error Next(std::span<HostValue> dest);
  // The same for the generic SQL layer, in its own value form: typed values
  // as opaque CorvantaValue records (sql_values.h).
  plat::Error Next(std::span<plat::SqlValue> dest) override;
  // The same for a sink: a recordSink gets each record's fields as they
  // lie in the response (the rows that are not plain records, and every
  // row when it asks, as values); any other sink the values.
  plat::Error NextTo(plat::SqlRowSink& sink, std::span<plat::SqlValue> aSlots) override;
  // Every row read writes every column's slot (a record, the fake row, an
  // export session's row), so the SQL layer leaves the slots of the row
  // before as they are and Next reuses their buffers and records.
  bool WritesEverySlot() const override { return true; }
  // Decodes one record body (presence bits, then one field per column of
  // m_aColumnMetadata) into dest, which has a slot for every column. The
  // values own copies of their bytes, so the body may go away afterwards.
  plat::Error decodeRecordBody(plat::ByteView abBody, std::span<HostValue> dest);
  // The text of a CLOB, XML or JSON locator, read with "SELECT ?" on the
  // same connection, for a CSV export.
  plat::Result<std::string> fetchClobForExport(plat::ByteView abyLocator, uint16_t uCookedDataType, size_t iColumn);

  // --- Result sets (result_sets.cpp) ---

  // Column names of the current result set.
  std::vector<std::string> Columns() override;
  bool HasNextResultSet() override;
  // Makes the next result set current; ErrEndOfData when the response has
  // none.
  plat::Error NextResultSet() override;
  // Skips the rest of the current statement's rows.
  plat::Error consumeCurrentResultSet();
  // Ends the request: a cancel goes to the database while it still holds
  // the response. Only the first call does anything. Every wait ends by
  // `by`'s deadline when a host's close or cancel caused the close.
  plat::Error Close(const plat::CloseDeadline& by) override;

  // --- Column types of the current result set (column_types.cpp) ---
  // Column indexes count from 0; an index outside the result set gives the
  // zero answer (unknown).
  std::string ColumnTypeDatabaseTypeName(size_t iColumn) override;
  plat::SqlLength ColumnTypeLength(size_t iColumn) override;
  plat::SqlNullable ColumnTypeNullable(size_t iColumn) override;
  plat::SqlPrecisionScale ColumnTypePrecisionScale(size_t iColumn) override;
  plat::SqlScanType ColumnTypeScanType(size_t iColumn) override;

  // The JSON text of a record that has a toJSON form; empty when it cannot
  // be encoded. Written as marshalJSON writes it (json_text.h).
  template <typename T>
  std::string safeMarshal(const T& v) const {
    const bool bTrace = con().hasTraceLog();
    if (bTrace) traceLog(plat::Logf("> enter safeMarshal %v", String()));
    std::string s;
    try {
      s = marshalJSON(toJSON(v));
    } catch (const std::exception& e) {
      if (con().hasDebugLog()) debugLog(plat::Logf("safeMarshal: %v", e.what()));
    }
    if (bTrace) traceLog(plat::Logf("< leave safeMarshal %v", String()));
    return s;
  }
};

void formatValue(std::string& out, const CorvantaRows& rows, char verb);

// "<connection> stmt=<address> sql=<request text>": how a statement writes
// itself, and so the statement part of its rows' text ("<nil>" for no
// connection).
std::string statementText(const corvantaConnection* pCon, const void* pStmt, std::string_view sRequestText);

}  // namespace corvantasql
