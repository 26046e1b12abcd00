// A Bulkfill job's creation checks, its sessions (logon, count, close),
// its warning texts and the HELP SESSION reading that the workload checks
// use.
#include "corvantasql/bulk/bulkfill_job.h"

#include <algorithm>

#include <re2/re2.h>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/request/session_requests.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/startup.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/database_codes.h"
#include "corvantasql/wire/vocab.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"
#include "platform/thread_failure.h"
#include "platform/ascii.h"

namespace corvantasql {

namespace {

// Compared with the activity type of the prepared request, which is how make tells an INSERT from
// other statements.
constexpr uint16_t kActivityInsert = 2;
// Applies only when the application asked for no particular count.
constexpr uint32_t kDefaultMaxSessions = 8;

// The session count when the workload check gives none: the requested
// count up to the AMPs, or the AMPs up to the default.
uint32_t countWithoutWorkload(uint32_t uRequested, uint32_t uAMPs) {
  return uRequested != 0 ? std::min(uRequested, uAMPs) : std::min(uAMPs, kDefaultMaxSessions);
}

// For trace lines written while a session slot may still be empty.
std::string sessionText(const corvantaConnection* p) {
  return p ? plat::Sprintf("%p", static_cast<const void*>(p)) : std::string("<nil>");
}

}  // namespace

// Makes an SQL literal by doubling each single quote: O'Hare becomes 'O''Hare'. Without the
// doubling, a quote in the text would end the literal early and the rest would be read as SQL.
std::string quoteSQLText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Copies the settings the job needs, so that it does not depend on the application's rows staying
// alive. The rows' description is taken now for the same reason: String falls back to it once they
// are gone.
bulkfillRequest::bulkfillRequest(const CorvantaRows& r)
    : m_sNativeSQL(r.m_sNativeSQL),
      m_sCSVPathName(r.m_sCSVPathName),
      m_sErrorTableDatabase(r.m_sErrorTableDatabase),
      m_sErrorTable1Suffix(r.m_sErrorTable1Suffix),
      m_sErrorTable2Suffix(r.m_sErrorTable2Suffix),
      m_uSessions(r.m_uSessions),
      m_uErrorQueryCount(r.m_uErrorQueryCount),
      m_uErrorQueryInterval(r.m_uErrorQueryInterval),
      m_bTryBulkfill(r.m_bTryBulkfill),
      m_bIsGoverned(r.m_bIsGoverned),
      m_bManageErrorTables(r.m_bManageErrorTables),
      m_sRowsText(r.String()) {}

// m_appCon is a plain pointer and keeps nothing alive. The destructor may still use it, so the
// application connection must outlive the job.
bulkfillManagerBase::bulkfillManagerBase(std::shared_ptr<CorvantaRows> appRows)
    : m_appRequest(*appRows), m_appRows(appRows), m_appCon(&appRows->con()) {}

bulkfillManagerBase::~bulkfillManagerBase() {
  // A job dropped while connected (replaced in the map, say) leaves no
  // session behind. No close of the host's drops it: the Logoffs are
  // bounded by their own reply time.
  if (m_bConnected) (void)closeJobSessions(*m_appCon, m_sessions, plat::CloseDeadline::ofItsOwn());
}

// The lock may fail when the application's rows are already gone; the description copied at
// construction is shown then.
std::string bulkfillManagerBase::String() const {
  const std::shared_ptr<CorvantaRows> app = m_appRows.lock();
  return plat::Sprintf("bkfManager=%p key=%v %v", static_cast<const void*>(this), m_appRequest.m_sNativeSQL,
                       app ? app->String() : m_appRequest.m_sRowsText);
}

bool bulkfillManagerBase::tryMode() const { return m_appRequest.m_bTryBulkfill; }

std::string bulkfillManagerBase::makeWarning(const corvantaConnection* pCon, int nCode, std::string sMessage) const {
  return formatStackTrace(Error(), "[Version %v] [Session %v] [Corvanta SQL Driver] [Warning %v] %v",
                          G_sVersionNumber.get(), on(pCon).m_uSessionNumber, nCode, sMessage)
      .str();
}

// The single way to say that Bulkfill cannot be used. In try mode the reason becomes a warning and
// the result is no error, so a caller cannot take the absence of an error as a sign that the job
// can load. Otherwise the same reason is returned as an error with its own code.
Error bulkfillManagerBase::refuse(int nTryCode, int nRequireCode, std::string sMessage) {
  if (tryMode()) {
    m_asWarnings.push_back(makeWarning(m_appCon, nTryCode, std::move(sMessage)));
    return Error();
  }
  // The message is passed as an argument and not as the format, so a percent sign within it is not
  // read as a directive.
  return m_appCon->makeDriverErrorCode(Error(), nRequireCode, "%v", std::move(sMessage));
}

// Uses find, because indexing the map would add an empty entry for a request that has none.
size_t bulkfillManagerBase::getErrorCount() const {
  auto it = m_appCon->m_mapRequestToErrors.find(m_appRequest.m_sNativeSQL);
  return it == m_appCon->m_mapRequestToErrors.end() ? 0 : it->second.size();
}

// Sends the application's INSERT once on its own connection to learn its activity type, its
// parameter metadata and whether it holds more than one statement. make reads all three from
// m_preparedRows and m_errNextResultSet afterwards.
Error bulkfillManagerBase::prepareInsert(const plat::Context& ctx) {
  const std::string sQuery = "{fn corvanta_rpo(S)}{fn corvanta_fake_result_sets_off}" + m_appRequest.m_sNativeSQL;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter BulkfillManager.prepareInsert sQuery=%v", sQuery));
  std::shared_ptr<corvantaStatement> stmt = newCorvantaStatement(uncountedSession(*m_appCon), ctx, sQuery);
  plat::Result<std::shared_ptr<CorvantaRows>> rows = newCorvantaRows(stmt, ctx, {}, true);
  // Stored before the error is looked at, so m_preparedRows may be empty after a failure; use it
  // only when this method returned no error.
  m_preparedRows = rows.value;
  Error err = rows.err;
  if (!err && m_preparedRows) {
    // Whether a further statement follows is read before the close, while
    // the response is still there; the statement information stays.
    m_errNextResultSet = m_preparedRows->NextResultSet();
    // Part of the request that makes the job: by one deadline.
    err = m_preparedRows->Close(plat::cleanUpDeadline(ctx, m_appCon->m_durAbortReplyTimeout));
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.prepareInsert sQuery=%v %v", sQuery,
                           m_preparedRows ? m_preparedRows->String() : std::string("<nil>")));
  }
  return err;
}

// Runs the checks in an order where each relies on those before it: the prepared rows exist once
// prepareInsert has succeeded, and the first parameter may be read once the metadata is known not
// to be empty. The job is returned on refusals and errors too, so its warnings can be fetched.
plat::Result<std::shared_ptr<bulkfillManager>> bulkfillManagerBase::make(const std::shared_ptr<CorvantaRows>& appRows,
                                                                        const plat::Context& ctx) {
  auto job = std::make_shared<bulkfillManagerBase>(appRows);
  CorvantaRows& r = *appRows;
  // Under auto-commit the request that falls back to an ordinary INSERT
  // ends the connection's jobs when it commits; a job refused here keeps
  // its warnings through that, so that they can still be fetched.
  if (job->m_appCon->m_bAutoCommit) job->m_bSaveErrorsWarnings = true;
  const bool bTrace = job->m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter BulkfillManager.newBulkfillManager %v", r.String()));
  // Kept apart from job because a file import replaces it with a CSV manager, while the checks go
  // on using the plain job.
  std::shared_ptr<bulkfillManager> result = job;
  // Every way out below goes through here, for the trace line. It captures result by reference, so
  // it returns whichever manager is held at that moment.
  auto leave = [&](Error err) -> plat::Result<std::shared_ptr<bulkfillManager>> {
    if (bTrace) {
      traceLog(plat::Logf("< leave BulkfillManager.newBulkfillManager m_sTableName=%v %v sWarning=%v",
                             job->m_sTableName, job->String(),
                             job->m_asWarnings.empty() ? std::string() : job->m_asWarnings.back()));
    }
    return {result, err};
  };

  // Tested before prepareInsert, so a connection without statement information costs no round
  // trip.
  if (!r.m_bWantSIP || !r.m_bSendSIP) {
    return leave(job->refuse(kWarningBulkfillNoStatementInfo, kErrorBulkfillNoStatementInfo, "Cannot Bulkfill because StatementInfo parcel support is not available"));
  }
  if (Error err = job->prepareInsert(ctx)) {
    // Refused for a table a load holds: a load this application session
    // left is named, with what ends it (the same INSERT cannot, before it
    // knows its table).
    if (job->m_appCon->getErrorCode(err) == kDbErrorTableHeldByLoad) {
      for (const Error& words : heldLoadsOf(job->m_appCon->m_sConnectionID)) {
        err = job->m_appCon->chainErrors(err, words);
      }
    }
    return leave(err);
  }
  const CorvantaRows& prepared = *job->m_preparedRows;
  if (prepared.m_uActivityType != kActivityInsert) {
    return leave(job->refuse(kWarningBulkfillNotInsert, kErrorBulkfillNotInsert, "Cannot Bulkfill because statement is not an INSERT"));
  }
  // No error from NextResultSet means that a second statement exists. The next line then separates
  // the expected end of data from a real fault.
  if (!job->m_errNextResultSet) return leave(job->refuse(kWarningBulkfillMultiStatement, kErrorBulkfillMultiStatement, "Cannot Bulkfill a multi-statement request"));
  if (!job->m_errNextResultSet.is(ErrEndOfData())) return leave(job->m_errNextResultSet);
  if (prepared.m_aParamMetadata.empty()) {
    return leave(job->refuse(kWarningBulkfillNoMetadata, kErrorBulkfillNoMetadata, "Cannot Bulkfill because no metadata is available"));
  }
  if (!RE2::PartialMatch(r.m_sNativeSQL, regexBulkfillInsertValuesStatement())) {
    return leave(job->refuse(kWarningBulkfillInsertSyntax, kErrorBulkfillInsertSyntax, "Cannot Bulkfill because the INSERT statement does not match the required syntax"));
  }
  // The CSV manager takes over the prepared job here, so the column checks below apply only to
  // rows bound by the application.
  if (r.m_fileImporter) {
    result = std::make_shared<bulkfillManagerCSV>(job);
    return leave(bulkfillManagerCSV::build(*job));
  }

  const std::vector<columnMetadata>& aParams = prepared.m_aParamMetadata;
  // Set already here because castColumn puts the table name in its trace lines; makeLoadTexts sets
  // it again for its own callers.
  job->m_sTableName = quoteTable(aParams[0].M_sDatabaseName, aParams[0].M_sObjectName);
  // The estimate starts from a size that depends on the number of columns and grows by the bytes
  // of each cast.
  uint64_t uEstimate = rowSizeEstimateStart(aParams.size());
  for (size_t i = 0; i < aParams.size(); ++i) {
    const columnMetadata& col = aParams[i];
    // The bind type is derived from the column's own type, so this checks the table and not values
    // the application has bound.
    const uint16_t uBind = preferredDataType(col.M_uCookedDataType);
    // Positions are counted from 1 in messages, hence i + 1.
    const typeCast c = job->castColumn(i + 1, col, uBind, col.M_uByteCount);
    // One column that cannot be cast ends the checks. In try mode castColumn has recorded a
    // warning instead of setting an error, and the job leaves before its load texts are made.
    if (c.eOutcome != typeCast::outcome::cast) {
      if (!c.err && c.eOutcome == typeCast::outcome::mismatch) return leave(Error());
      return leave(c.err);
    }
    uEstimate += c.uBytes;
  }
  if (rowSizeExceedsLimit(job->m_appCon->m_config.M_uMaxUsingDataSizeInBytes, uEstimate)) {
    return leave(job->refuse(
        kWarningBulkfillRowTooLarge, kErrorBulkfillRowTooLarge, plat::Sprintf("Cannot Bulkfill because the potential row data size of %v bytes exceeds 64000 bytes",
                                uEstimate)));
  }
  // Reached only when all columns can be cast and the row fits, so the load texts exist just for
  // jobs that passed the checks.
  job->makeLoadTexts();
  return leave(Error());
}

// Finds the cast for one column and bind type and reports what stands in the way. In try mode the
// outcome is kept in the result and a warning is recorded; otherwise c.err carries the driver
// error. The caller must therefore look at eOutcome and not only at the error.
typeCast bulkfillManagerBase::castColumn(size_t nPosition, const columnMetadata& col, uint16_t uBind,
                                         uint64_t uBindByteCount) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf(
        "> enter BulkfillManager.getCorvantaTypeCast m_sTableName=%v col=%v type=%v (cookedType=%v, byteCount=%v, "
        "scale=%v) bind type=%v (cookedType=%v, byteCount=%v)",
        m_sTableName, nPosition, col.M_sTypeName, col.M_uCookedDataType, col.M_uByteCount, col.M_uScale,
        dataTypeInfo(uBind).sTypeName, uBind, uBindByteCount));
  }
  typeCast c = castForBindType(col, uBind, uBindByteCount);
  std::string sWarning;
  // Metadata without a type name falls back to the name known for the type's code.
  const std::string sColumnType = col.M_sTypeName.empty() ? std::string(dataTypeInfo(col.M_uCookedDataType).sTypeName)
                                                          : col.M_sTypeName;
  if (c.eOutcome == typeCast::outcome::mismatch) {
    const std::string sMessage =
        plat::Sprintf("Bound parameter %v type %v (%v) is not supported with target column type %v (%v)", nPosition,
                      dataTypeInfo(uBind).sTypeName, uBind, sColumnType, col.M_uCookedDataType);
    if (tryMode()) {
      sWarning = makeWarning(m_appCon, kWarningBulkfillTypeMismatch, sMessage);
      // A mismatch is put in a list of its own, apart from m_asWarnings, since it concerns the
      // bound type and not the table.
      m_asWarningsAtTypeCast.push_back(sWarning);
    } else {
      c.err = m_appCon->makeDriverErrorCode(Error(), kErrorBulkfillTypeMismatch, "%v", sMessage);
    }
  } else if (c.eOutcome == typeCast::outcome::unsupported) {
    const std::string sMessage =
        plat::Sprintf("Cannot Bulkfill because a data type of %v in column %v of the destination database table is "
                      "not supported",
                      sColumnType, nPosition);
    if (tryMode()) {
      sWarning = makeWarning(m_appCon, kWarningBulkfillTypeUnsupported, sMessage);
      // An unsupported column type is a property of the table, so it joins the job's general
      // warnings.
      m_asWarnings.push_back(sWarning);
    } else {
      c.err = m_appCon->makeDriverErrorCode(Error(), kErrorBulkfillTypeUnsupported, "%v", sMessage);
    }
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.getCorvantaTypeCast m_sTableName=%v col=%v colTypeCast=%v "
                           "bytes=%v sWarning=%v",
                           m_sTableName, nPosition, c.sCast, c.uBytes, sWarning));
  }
  return c;
}

// Derives the quoted table names and the start of the loading statement from the first parameter's
// metadata. It reads aParams[0] unchecked, so the metadata must not be empty.
void bulkfillManagerBase::makeLoadTexts() {
  const std::vector<columnMetadata>& aParams = m_preparedRows->m_aParamMetadata;
  const columnMetadata& first = aParams[0];
  m_sTableName = quoteTable(first.M_sDatabaseName, first.M_sObjectName);
  // Without a database set for the error tables, they go beside the target table.
  const std::string sErrDatabase =
      m_appRequest.m_sErrorTableDatabase.empty() ? first.M_sDatabaseName : m_appRequest.m_sErrorTableDatabase;
  // The suffix is added before the quoting, so it becomes part of one identifier: Sales with the
  // suffix _E1 gives the table name Sales_E1.
  m_sTableNameErr1 = quoteTable(sErrDatabase, first.M_sObjectName + m_appRequest.m_sErrorTable1Suffix);
  m_sTableNameErr2 = quoteTable(sErrDatabase, first.M_sObjectName + m_appRequest.m_sErrorTable2Suffix);
  // Ends in WITH INTERVAL on purpose left without a value; getSessionsCount uses the text as it
  // stands in the workload check and in its warnings.
  m_sBeginLoading = "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " + m_sTableNameErr2 +
                    " WITH INTERVAL";
  // A load this application session left on the table is this job's to end
  // (or to name) from now on; its words are made before any load begins.
  m_pLife = lifeOf(m_appCon->m_sConnectionID, m_sTableName);
  // Words already present are kept, so those made for an earlier load on this table are not
  // overwritten.
  if (!m_pLife->hasWords()) m_pLife->setWords(makeLoadWords());
}

// --- Sessions ---

plat::Result<std::vector<plat::SqlValue>> executeHelpSession(corvantaConnection& con, const plat::Context& ctx,
                                                             const plat::CloseDeadline& by) {
  plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(
      con.shared_from_this(), ctx,
      "{fn corvanta_rpo(E)}{fn corvanta_fake_result_sets_off}{fn corvanta_values_off}HELP SESSION", {});
  if (rows.err || !rows.value) return {{}, rows.err};
  std::vector<plat::SqlValue> aRow(rows.value->Columns().size());
  Error err = rows.value->Next(aRow);
  (void)rows.value->Close(by);
  return {std::move(aRow), err};
}

// Splits the query band text in column 44 into its transaction and session parts. From "=T> a=1;
// =S> b=2;" it takes "a=1;" and "b=2;". A missing marker leaves its part empty, and a row that is
// too short or holds no text gives two empty parts.
queryBandParts getQueryBandFromHelpSessionResult(const std::vector<plat::SqlValue>& aRow) {
  queryBandParts q;
  // Index 43 is read below, so at least 44 columns are needed.
  if (aRow.size() < 44) return q;
  const std::string* p = aRow[43].getIf<std::string>();
  if (p == nullptr) return q;
  const std::string& s = *p;
  constexpr std::string_view kT = "=T> ", kS = "=S> ";
  const size_t t = s.find(kT), sp = s.find(kS);
  auto trimmed = [](std::string_view v) { return std::string(trimSpace(v)); };
  if (t != std::string::npos && sp == std::string::npos) {
    q.sTransaction = trimmed(std::string_view(s).substr(t + kT.size()));
  } else if (t == std::string::npos && sp != std::string::npos) {
    q.sSession = trimmed(std::string_view(s).substr(sp + kS.size()));
  } else if (t != std::string::npos && sp != std::string::npos) {
    // The markers are accepted in either order; the part named first ends where the other marker
    // begins.
    if (t < sp) {
      // In the example the first marker is at 0 and the second at 9, so the part is 9 - 0 - 4 = 5
      // characters long before trimming. The condition keeps the unsigned subtraction from
      // wrapping.
      q.sTransaction = trimmed(std::string_view(s).substr(t + kT.size(), sp > t + kT.size() ? sp - t - kT.size() : 0));
      q.sSession = trimmed(std::string_view(s).substr(sp + kS.size()));
    } else {
      q.sSession = trimmed(std::string_view(s).substr(sp + kS.size(), t > sp + kS.size() ? t - sp - kS.size() : 0));
      q.sTransaction = trimmed(std::string_view(s).substr(t + kT.size()));
    }
  }
  return q;
}

// Reads column 125, ignoring case and surrounding blanks. A shorter row or a value that is not
// text counts as off.
bool getUnicodePassThroughFromHelpSessionResult(const std::vector<plat::SqlValue>& aRow) {
  if (aRow.size() < 125) return false;
  const std::string* p = aRow[124].getIf<std::string>();
  return p && plat::equalFoldASCII(trimSpace(*p), "S");
}

// An estimate that needs no job session. getSessionsCount may arrive at another number, because it
// can ask the database's workload check.
uint32_t bulkfillManagerBase::expectedSessionsCount() const {
  return std::max<uint32_t>(countWithoutWorkload(m_appRequest.m_uSessions, m_appCon->m_config.M_uAMPCount), 1);
}

// Decides how many load sessions to open. Where the workload check applies, its answer is used; if
// it gives none, the AMP limit and the default decide. The control session must be logged on,
// since the check runs there. An error closes the job's sessions before it is returned.
plat::Result<uint32_t> bulkfillManagerBase::getSessionsCount(uint32_t uRequested, const plat::CloseDeadline& by) {
  corvantaConnection& control = *m_sessions.last;
  const uint32_t uAMPs = control.m_config.M_uAMPCount;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(plat::Logf("> enter BulkfillManager.getSessionsCount m_sTableName=%v ampCnt=%v requestedSessions=%v",
                           m_sTableName, uAMPs, uRequested));
  }
  std::string sWarning;
  // 0 means undecided, and it is what lets the fallback at the end take over.
  uint32_t uPermitted = 0;
  // A count below the one requested is told in a warning (sFormat: the
  // requested count, the count, the statement).
  auto sayOverridden = [&](int nCode, std::string_view sFormat) {
    // Says nothing when no count was requested or when the request was met in full.
    if (uRequested == 0 || uPermitted >= uRequested) return;
    sWarning = makeWarning(&control, nCode, plat::Sprintf(sFormat, uRequested, uPermitted, m_sBeginLoading));
    m_asWarnings.push_back(sWarning);
  };
  const config& appConfig = m_appCon->m_config;
  if (appConfig.M_uCheckWorkloadSupport != 0 && (m_appRequest.m_bIsGoverned || appConfig.M_uQXWMFailFastSupport != 0)) {
    // Closes the job here already. The failure path of connectBulkfill calls closeBulkfill once
    // more, which then returns at once because the job is no longer connected.
    auto fail = [&](const Error& err) -> plat::Result<uint32_t> {
      return {0, m_appCon->chainErrors(err, closeBulkfill(by))};
    };
    if (Error e = command(control, "{fn corvanta_rpo(E)}SET QUERY_BAND='UtilityName=VUVAZ;' FOR SESSION", by)) {
      return fail(e);
    }
    // The application session's own request, in the same context.
    plat::Result<std::vector<plat::SqlValue>> help;
    {
      replyWait wait(*this, "HELP SESSION", by);
      // Asked on the application's session, because its settings are to be carried over to the
      // control session before the workload check.
      help = executeHelpSession(*m_appCon, wait.ctx(), by);
      help.err = wait.said(help.err);
    }
    // A reply without a row is not a fault: the readers below then find no query band and no
    // pass-through, and nothing is carried over.
    if (help.err && !help.err.is(ErrEndOfData())) return fail(help.err);
    const queryBandParts q = getQueryBandFromHelpSessionResult(help.value);
    if (!q.sSession.empty()) {
      // The query band is the application's text: it goes into the
      // statement as a quoted literal, never as SQL of its own.
      if (Error e = command(control,
                            "{fn corvanta_rpo(E)}SET QUERY_BAND=" + quoteSQLText(q.sSession) + " UPDATE FOR SESSION",
                            by)) {
        return fail(e);
      }
    }
    if (getUnicodePassThroughFromHelpSessionResult(help.value)) {
      if (Error e = command(control, "{fn corvanta_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", by)) {
        return fail(e);
      }
    }
    if (Error e = command(control, "{fn corvanta_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginLoading, by)) {
      return fail(e);
    }
    // A job that is not governed asks with the fail-fast function added; a governed one asks
    // without it.
    const std::string sEnd = m_appRequest.m_bIsGoverned ? "{fn corvanta_values_off}CHECK WORKLOAD END"
                                                      : "{fn corvanta_failfast}{fn corvanta_values_off}CHECK WORKLOAD END";
    std::vector<std::string> asColumns;
    std::vector<plat::SqlValue> aRow;
    Error errNext;
    {
      replyWait wait(*this, "CHECK WORKLOAD END", by);
      plat::Result<std::shared_ptr<plat::SqlDriverRows>> rows = queryOnSession(m_sessions.last, wait.ctx(), sEnd, {});
      if (rows.err || !rows.value) return fail(wait.said(rows.err));
      asColumns = rows.value->Columns();
      aRow.resize(asColumns.size());
      errNext = wait.said(rows.value->Next(aRow));
      (void)rows.value->Close(by);
    }
    if (errNext && !errNext.is(ErrEndOfData())) return fail(errNext);
    // A reply without a row, or whose values are not a flag text and a
    // 32-bit count, says nothing: the default count applies.
    if (!errNext && asColumns.size() >= 2 && !asColumns[1].empty()) {
      const std::string* pFlag = aRow[0].getIf<std::string>();
      const int32_t* pMax = aRow[1].getIf<int32_t>();
      // The count is believed only with the flag Y and a 32-bit integer beside it.
      if (pFlag && plat::equalFoldASCII(trimSpace(*pFlag), "Y") && pMax) {
        if (*pMax > 0) {
          const uint32_t uMax = uint32_t(*pMax);
          // The smaller of the two counts. With a maximum of 10, a request for 4 gives 4, a
          // request for 20 gives 10 and no request gives 10.
          uPermitted = uRequested != 0 && uRequested < uMax ? uRequested : uMax;
          sayOverridden(kWarningSessionsByWorkload,
                        "Requested SESSIONS=%v was overridden by the Corvanta Database as a session count of %v for "
                        "statement %v");
          if (bTrace) traceLog(plat::Logf("Permitted Bulkfill sessions count: %v", uPermitted));
        } else if (bTrace) {
          traceLog(plat::Logf("Bulkfill received no valid SESSIONS count from %v, thus assuming default SESSIONS count.", sEnd));
        }
      } else if (bTrace) {
        traceLog(plat::Logf("Bulkfill was told to assume default SESSIONS count by %v.", sEnd));
      }
    }
  }
  if (uPermitted == 0) {
    // A server that reports no AMP still gets one load session: without one
    // the rows would go nowhere. The warning tells the count opened.
    uPermitted = std::max<uint32_t>(countWithoutWorkload(uRequested, uAMPs), 1);
    // With 12 AMPs and 20 sessions requested, 12 are opened and the warning names both numbers.
    sayOverridden(kWarningSessionsOverAMPLimit,
                  "Requested SESSIONS=%v was overridden by the Corvanta Database AMP limit as a session count of %v "
                  "for statement %v");
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave BulkfillManager.getSessionsCount m_sTableName=%v permittedSessions=%v sWarning=%v",
                           m_sTableName, uPermitted, sWarning));
  }
  return {uPermitted, Error()};
}

// Logs on the control session, then the auxiliary one, then as many load sessions as
// getSessionsCount permits. Any failure closes what was opened so far and leaves the job
// unconnected; a job already connected returns at once.
Error bulkfillManagerBase::connectBulkfill(const plat::CloseDeadline& by) {
  if (m_bConnected) return Error();
  const bool bTrace = m_appCon->hasTraceLog();
  // Reads the members when called, so the lines for entering and leaving show the state before and
  // after.
  auto line = [&](const char* szWhich) {
    traceLog(plat::Logf("%v BulkfillManager.connectBulkfill m_sTableName=%v m_bConnected=%v m_controlSession=%v "
                           "m_kovaCon=%v m_bulkfillCon=%v",
                           szWhich, m_sTableName, m_bConnected, sessionText(m_sessions.last.get()),
                           sessionText(m_sessions.first.get()), m_sessions.middle.size()));
  };
  if (bTrace) line("> enter");
  // Set before the first logon, because closeBulkfill does nothing for a job that is not
  // connected. Set at the end instead, a failure halfway would leave sessions logged on.
  m_bConnected = true;
  // The way out of a failed logon allocates nothing it cannot do without:
  // the fault it ends may be that memory ran out.
  auto fail = [&](const Error& err) {
    Error e = chainOrKeep(*m_appCon, err, closeBulkfill(by));
    if (bTrace) line("< leave");
    return e;
  };
  // A fault on the way (out of memory) leaves the job as a failed logon
  // does: not connected, with none of its sessions logged on.
  try {
    // Each session comes under the watch of the request from its logon on:
    // its cancel ends the logons and the commands sent while others log on.
    // A logon is one wait: its replies are read without a context, and the
    // bound of a clean-up's wait ends them through the watch.
    const std::shared_ptr<exchangeBreaker> pWatch = m_pWatch ? m_pWatch->breaker() : nullptr;
    auto logOn = [&](std::string sWhich, const sessionOverrides& overrides) {
      replyWait wait(*this, "the logon of the Bulkfill " + sWhich, by);
      plat::Result<std::shared_ptr<corvantaConnection>> con = openJobSession(*m_appCon, overrides, pWatch);
      con.err = wait.said(con.err);
      return con;
    };
    // The control session must come first: the others are tied to it by its logon sequence number.
    plat::Result<std::shared_ptr<corvantaConnection>> control =
        logOn("control session", {{"tmode", "KOVA"}, {"connect_function", "1"}});
    if (control.err) return fail(control.err);
    m_sessions.last = std::move(control.value);
    const std::string sLSN = std::to_string(m_sessions.last->m_uLogonSequenceNumber);
    plat::Result<std::shared_ptr<corvantaConnection>> aux = logOn(
        "auxiliary session", {{"tmode", "KOVA"}, {"connect_function", "2"}, {"logon_sequence_number", sLSN}});
    if (aux.err) return fail(aux.err);
    m_sessions.first = std::move(aux.value);
    // Comes after both logons, as the count may have to be asked for on the control session.
    plat::Result<uint32_t> count = getSessionsCount(m_appRequest.m_uSessions, by);
    if (count.err) return fail(count.err);
    for (uint32_t i = 0; i < count.value; ++i) {
      plat::Result<std::shared_ptr<corvantaConnection>> load = logOn(
          "load session", {{"partition", "bulkfill"}, {"connect_function", "2"}, {"logon_sequence_number", sLSN}});
      if (load.err) return fail(load.err);
      // Stored as soon as it is logged on, so a failure on the next load session closes this one
      // too.
      m_sessions.middle.push_back(std::move(load.value));
    }
  } catch (...) {
    return fail(plat::errorOfCurrentException("The logon of a Bulkfill job's sessions"));
  }
  if (bTrace) line("< leave");
  return Error();
}

// Closes the job's sessions and clears what belonged to them. May be called more than once, since
// a job that is not connected returns without an error.
Error bulkfillManagerBase::closeBulkfill(const plat::CloseDeadline& by) {
  if (!m_bConnected) return Error();
  const bool bTrace = m_appCon->hasTraceLog();
  auto line = [&](const char* szWhich) {
    traceLog(plat::Logf("%v BulkfillManager.closeBulkfill m_sTableName=%v m_bConnected=%v m_controlSession=%v "
                           "m_kovaCon=%v m_bulkfillCon=%v",
                           szWhich, m_sTableName, m_bConnected, sessionText(m_sessions.last.get()),
                           sessionText(m_sessions.first.get()), m_sessions.middle.size()));
  };
  if (bTrace) line("> enter");
  // An error is kept and returned at the end, so the state below is reset even when a close
  // failed.
  Error err = closeJobSessions(*m_appCon, m_sessions, by);
  m_aMessageMemory.clear();
  m_aRowsMemory.clear();
  m_bConnected = false;
  // Reported only after the sessions are closed and the flag is down.
  moved(loadEvent::sessionsGone);
  if (bTrace) line("< leave");
  return err;
}

}  // namespace corvantasql
