// A Bulkdrain job's creation checks (the request must be SELECT statements
// of exportable columns), its warnings and its text form.
#include "corvantasql/bulk/bulkdrain_job.h"

#include <optional>
#include <tuple>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/bulk/file_exporter.h"
#include "corvantasql/request/file_importer.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/vocab.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

constexpr uint16_t kActivitySelect = 1;
// A request of more statements than this is not walked further: its
// prepare reply would not fit a response anyway.
constexpr size_t kMaxPreparedStatements = 1 << 16;

std::string typeNameOf(const columnMetadata& col) {
  return col.M_sTypeName.empty() ? std::string(dataTypeInfo(col.M_uCookedDataType).sTypeName) : col.M_sTypeName;
}

}  // namespace

bulkdrainManagerBase::bulkdrainManagerBase(std::shared_ptr<CorvantaRows> appRows, const plat::Context& ctx)
    : m_ctx(ctx), m_appCon(&appRows->con()) {
  keepRequest(appRows);
}

void bulkdrainManagerBase::keepRequest(const std::shared_ptr<CorvantaRows>& appRows) {
  m_appRows = appRows;
  m_sAppNativeSQL = appRows->m_sNativeSQL;
  m_bTryMode = appRows->m_bTryBulkdrain && !appRows->m_bRequireBulkdrain;
}

bulkdrainManagerBase::~bulkdrainManagerBase() {
  // The block readers end first: they read on the export sessions that the
  // close below frees (a job dropped with its session, unclosed, may still
  // be reading ahead). All are asked at once and end by one deadline, one
  // Abort reply time of their sessions from now (a job dropped: no close
  // gives it one); none needs the application session, which may be gone
  // already.
  if (!m_aReaders.empty()) stopReaders(plat::CloseDeadline::ofItsOwn());
  // A job dropped while connected (replaced in the job map, say) leaves no
  // session logged on behind it. A destructor has no caller to tell: a
  // close that throws (out of memory) leaves the sessions to their own
  // destructors, which close their sockets.
  if (!m_bConnected) return;
  try {
    (void)closeSessions(replyDeadline());
  } catch (...) {
  }
}

std::string bulkdrainManagerBase::String() const {
  const std::shared_ptr<CorvantaRows> app = appRows();
  return plat::Sprintf("bkdManager=%p key=%v %v", static_cast<const void*>(this), m_sAppNativeSQL,
                       app ? app->String() : std::string("<nil>"));
}

std::string bulkdrainManagerBase::traceName() const { return "BulkdrainManager"; }

bool bulkdrainManagerBase::tryMode() const { return m_bTryMode; }

void bulkdrainManagerBase::addWarning(const corvantaConnection* pCon, int nCode, std::string sMessage) {
  const corvantaConnection& con = pCon ? *pCon : *m_appCon;
  m_asWarnings.push_back(formatStackTrace(Error(), "[Version %v] [Session %v] [Corvanta SQL Driver] [Warning %v] %v",
                                          G_sVersionNumber.get(), con.m_uSessionNumber, nCode, sMessage)
                             .str());
}

void bulkdrainManagerBase::useRequest(const std::shared_ptr<CorvantaRows>& appRows, const plat::Context& ctxHost,
                                      const plat::Context& ctxRequest) {
  if (!appRows || &appRows->con() != m_appCon) return;
  keepRequest(appRows);
  // A life of an earlier run that no close ended (none is connected now)
  // ends here: it must not keep its place in the host's context. Nothing
  // of it is connected, so nothing of its end waits.
  endOwnContext(plat::CloseDeadline::ofItsOwn());
  m_bEndedOnItsOwn = false;
  m_hostCtx = ctxHost;
  std::tie(m_lifeCtx, m_endLife) = plat::WithCancelBy(ctxHost);
  m_ctx = m_lifeCtx;
  // The request's time-out bounds the creation only: it is the deadline of
  // a child that the request lets go of when it returns the rows.
  const std::optional<plat::MonoTime> tRequest = ctxRequest.Deadline();
  if (tRequest && tRequest != ctxHost.Deadline()) {
    std::tie(m_ctx, m_releaseCreate) = plat::WithDeadline(m_lifeCtx, *tRequest);
  }
  watchLife();
}

void bulkdrainManagerBase::createdFor() {
  // The watch first: the release ends the creation's context, whose end
  // must not break the sessions.
  m_createWatch.stop();
  m_ctx = m_lifeCtx;
  // The rows read so far (the control rows, the first round's blocks) read
  // on under the job's context from now on.
  auto liveOn = [this](CorvantaRows* p) {
    if (p) std::tie(p->m_ctxCall, p->m_endCall) = plat::WithCancel(m_lifeCtx);
  };
  if (const std::shared_ptr<CorvantaRows> control = controlRows()) liveOn(control.get());
  for (const std::shared_ptr<CorvantaRows>& rows : m_bulkdrainRows) liveOn(rows.get());
  if (m_releaseCreate) {
    const plat::CancelFunc release = std::move(m_releaseCreate);
    m_releaseCreate = nullptr;
    release();
  }
}

void bulkdrainManagerBase::endOwnContext(const plat::CloseDeadline& by) noexcept {
  m_createWatch.stop();
  m_bEndedOnItsOwn = !m_ctx.Done();
  // Moved out, not copied: a move allocates nothing.
  if (m_releaseCreate) {
    const plat::CancelFunc release = std::move(m_releaseCreate);
    m_releaseCreate = nullptr;
    release();
  }
  if (m_endLife) {
    const plat::CancelByFunc end = std::move(m_endLife);
    m_endLife = nullptr;
    end(by);
  }
}

plat::Result<std::shared_ptr<bulkdrainManager>> bulkdrainManagerBase::make(
    const std::shared_ptr<CorvantaRows>& appRows, const plat::Context& ctx) {
  const CorvantaRows& r = *appRows;
  const bool bCSV = !r.m_sExportPathName.empty() && r.m_nFileExporterType == kFileTypeCSV;
  std::shared_ptr<bulkdrainManagerBase> job = bCSV ? std::make_shared<bulkdrainManagerCSV>(appRows, ctx)
                                                   : std::make_shared<bulkdrainManagerBase>(appRows, ctx);
  const bool bTrace = job->m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.newBulkdrainManager %v", job->traceName(), r.String()));
  auto leave = [&](Error err) -> plat::Result<std::shared_ptr<bulkdrainManager>> {
    if (bTrace) {
      traceLog(plat::Logf("< leave %v.newBulkdrainManager %v warnings=%v err=%v", job->traceName(), job->String(),
                             job->m_asWarnings.size(), err));
    }
    return {job, err};
  };

  if (Error err = job->prepareSelect()) return leave(err);
  job->m_sSelectStmt = r.m_sNativeSQL;
  if (bCSV) {
    job->m_sExportPathName = r.m_sExportPathName;
    return leave(static_cast<bulkdrainManagerCSV&>(*job).makeCSV());
  }
  return leave(job->checkStatements());
}

Error bulkdrainManagerBase::prepareSelect() {
  // Fake result sets would show every statement twice to the walk below.
  const std::string sQuery = "{fn corvanta_rpo(S)}{fn corvanta_fake_result_sets_off}" + appRows()->m_sNativeSQL;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter %v.prepareInsert sQuery=%v", traceName(), sQuery));
  std::shared_ptr<corvantaStatement> stmt = newCorvantaStatement(uncountedSession(*m_appCon), m_ctx, sQuery);
  plat::Result<std::shared_ptr<CorvantaRows>> rows = newCorvantaRows(stmt, m_ctx, {}, true);
  m_preparedRows = rows.value;
  Error err = rows.err;
  m_aPrepared.clear();
  if (!err && m_preparedRows) {
    // Each statement's facts are read while the response is still held.
    CorvantaRows& p = *m_preparedRows;
    for (;;) {
      if (m_aPrepared.size() == kMaxPreparedStatements) {
        err = m_appCon->makeDriverError(Error(), "Cannot Bulkdrain a request of more than %v statements",
                                        kMaxPreparedStatements);
        break;
      }
      m_aPrepared.push_back({p.m_uActivityType, p.m_aColumnMetadata, p.m_asColumnNames, p.m_atColumnScanTypes});
      Error errNext = p.NextResultSet();
      if (errNext.is(ErrEndOfData())) break;
      if (errNext) {
        err = errNext;
        break;
      }
    }
    // Part of the request: by one deadline for the whole close.
    err = m_appCon->chainErrors(err, p.Close(plat::cleanUpDeadline(m_ctx, m_appCon->m_durAbortReplyTimeout)));
  }
  if (bTrace) {
    traceLog(plat::Logf("< leave %v.prepareInsert sQuery=%v statements=%v err=%v", traceName(), sQuery,
                           m_aPrepared.size(), err));
  }
  return err;
}

Error bulkdrainManagerBase::checkStatements() {
  m_aColumnMetadata.clear();
  m_asColumnNames.clear();
  m_atColumnScanTypes.clear();
  for (const preparedStatement& s : m_aPrepared) {
    if (s.uActivityType != kActivitySelect) {
      static constexpr std::string_view kNotSelect = "Cannot Bulkdrain because statement is not a SELECT";
      if (tryMode()) {
        addWarning(m_appCon, kWarningBulkdrainNotSelect, std::string(kNotSelect));
        return Error();
      }
      return m_appCon->makeDriverErrorCode(Error(), kErrorBulkdrainNotSelect, "%v", std::string(kNotSelect));
    }
    if (Error err = isCorvantaTypeSupported(s.aColumns)) return err;
    m_aColumnMetadata.push_back(s.aColumns);
    m_asColumnNames.push_back(s.asNames);
    m_atColumnScanTypes.push_back(s.atScanTypes);
  }
  return Error();
}

// A column the export cannot carry: a warning in try mode (the request
// then runs without the job), else the error.
Error bulkdrainManagerBase::typeNotSupported(const columnMetadata& col, size_t iColumn) {
  std::string sMessage = plat::Sprintf(
      "Cannot Bulkdrain because a data type of %v (%v) in column %v of the selected table %v.%v is not supported",
      typeNameOf(col), col.M_uCookedDataType, iColumn + 1, col.M_sDatabaseName, col.M_sObjectName);
  if (tryMode()) {
    addWarning(m_appCon, kWarningBulkdrainTypeUnsupported, std::move(sMessage));
    return Error();
  }
  return m_appCon->makeDriverErrorCode(Error(), kErrorBulkdrainTypeUnsupported, "%v", std::move(sMessage));
}

Error bulkdrainManagerBase::isCorvantaTypeSupported(const std::vector<columnMetadata>& aColumns) {
  for (size_t i = 0; i < aColumns.size(); ++i) {
    const columnMetadata& col = aColumns[i];
    if (exportRefusalOf(col.M_uCookedDataType, false) == exportRefusal::none) continue;
    return typeNotSupported(col, i);
  }
  return Error();
}

void bulkdrainManagerBase::copyColMDToControlRows() {
  const std::shared_ptr<CorvantaRows> control = controlRows();
  if (!control || m_nColumnMetadataIndex >= m_aColumnMetadata.size()) return;
  control->m_aColumnMetadata = m_aColumnMetadata[m_nColumnMetadataIndex];
  control->m_asColumnNames = m_asColumnNames[m_nColumnMetadataIndex];
  control->m_atColumnScanTypes = m_atColumnScanTypes[m_nColumnMetadataIndex];
}

// --- The CSV variant's checks ---

Error bulkdrainManagerCSV::makeCSV() {
  const std::shared_ptr<CorvantaRows> app = appRows();
  CorvantaRows& r = *app;
  if (r.m_sFieldQuote.empty()) r.m_sFieldQuote = m_appCon->m_params.M_sFieldQuote;
  if (r.m_sFieldSeparator.empty()) r.m_sFieldSeparator = m_appCon->m_params.M_sFieldSeparator;
  if (r.m_sFieldQuote == r.m_sFieldSeparator) {
    return m_appCon->makeDriverErrorCode(
        Error(), kErrorCSVSameQuoteAndSeparator,
        "Different values must be specified for the field quote and field separator characters, but the same value "
        "%v was used",
        r.m_sFieldQuote);
  }
  // The export sessions take the path as the argument of an escape
  // function, which has no quoting: a path that would read back otherwise
  // is refused rather than let it change the clause.
  if (!isPlainEscapeArgument(m_sExportPathName)) {
    return m_appCon->makeDriverError(
        Error(),
        "Cannot Bulkdrain to the CSV file %v because its path is empty, begins or ends with white space, or holds "
        "one of the characters { } ( ) , ' \" @, a line end, -- or /*",
        m_sExportPathName);
  }
  m_nFileExporterType = kFileTypeCSV;
  return checkStatements();
}

Error bulkdrainManagerCSV::isCorvantaTypeSupported(const std::vector<columnMetadata>& aColumns) {
  for (size_t i = 0; i < aColumns.size(); ++i) {
    const columnMetadata& col = aColumns[i];
    const exportRefusal why = exportRefusalOf(col.M_uCookedDataType, true);
    if (why == exportRefusal::none) continue;
    if (why == exportRefusal::notInCSV) {
      return m_appCon->makeDriverErrorCode(
          Error(), kErrorBulkdrainTypeUnsupported,
          "Cannot Bulkdrain because a data type of %v (%v) in column %v of the selected table %v.%v is not supported "
          "when exporting to a csv file",
          typeNameOf(col), col.M_uCookedDataType, i + 1, col.M_sDatabaseName, col.M_sObjectName);
    }
    // The other refusals read as the base check's.
    return typeNotSupported(col, i);
  }
  return Error();
}

std::string bulkdrainManagerCSV::String() const {
  const std::shared_ptr<CorvantaRows> app = appRows();
  return plat::Sprintf("bkdCSVManager=%p key=%v %v", static_cast<const void*>(this), m_sAppNativeSQL,
                       app ? app->String() : std::string("<nil>"));
}

}  // namespace corvantasql
