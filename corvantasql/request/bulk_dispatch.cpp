// Requests that a Bulkfill or Bulkdrain job runs: the job of the request
// text is found or made, and the request is handed to it, or runs as an
// ordinary request when the job refuses it. Also the block requests of a
// Bulkdrain job's export sessions, whose three metadata parameters
// describe the columns of the blocks.
#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/result/column_metadata.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/base/log.h"
#include "corvantasql/request/request_dispatch.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/wire/vocab.h"
#include "platform/clean_up_deadline.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

std::string mapText(const std::map<std::string, std::shared_ptr<bulkJob>>& m) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [sKey, job] : m) {
    if (!bFirst) s += ' ';
    bFirst = false;
    s += plat::Sprintf("%v:%p", sKey, static_cast<const void*>(job.get()));
  }
  return s + "]";
}

const void* jobAt(const std::map<std::string, std::shared_ptr<bulkJob>>& m, const std::string& sKey) {
  auto it = m.find(sKey);
  return it == m.end() ? nullptr : static_cast<const void*>(it->second.get());
}

// What the two kinds of job differ in while one is found or made.
template <class Job>
struct jobKind;

template <>
struct jobKind<bulkfillManager> {
  static constexpr std::string_view sName = "Bulkfill";
  static constexpr std::string_view sEscape = "CORVANTA_REQUIRE_BULKFILL";
  // A job kept under the text whose sessions are gone is made again.
  static constexpr bool bNeedsSessions = true;
  // A maker that makes no job and says nothing has failed.
  static constexpr bool bNoneIsUnavailable = false;
  static bool required(const CorvantaRows& r) { return r.m_bRequireBulkfill; }
  static void made(bulkfillManager&, const CorvantaRows&) {}
  static plat::Result<std::shared_ptr<bulkfillManager>> make(bulkJobMaker& maker,
                                                             const std::shared_ptr<CorvantaRows>& rows,
                                                             const plat::Context& ctx) {
    return maker.newBulkfillManager(rows, ctx);
  }
};

template <>
struct jobKind<bulkdrainManager> {
  static constexpr std::string_view sName = "Bulkdrain";
  static constexpr std::string_view sEscape = "CORVANTA_REQUIRE_BULKDRAIN";
  // An open export of the text is told apart after the job is found.
  static constexpr bool bNeedsSessions = false;
  // A maker without Bulkdrain jobs: as without a maker.
  static constexpr bool bNoneIsUnavailable = true;
  static bool required(const CorvantaRows& r) { return r.m_bRequireBulkdrain; }
  static void made(bulkdrainManager& job, const CorvantaRows& r) {
    if (!r.m_sExportPathName.empty()) job.setFileExportPath(r.m_sExportPathName);
  }
  static plat::Result<std::shared_ptr<bulkdrainManager>> make(bulkJobMaker& maker,
                                                              const std::shared_ptr<CorvantaRows>& rows,
                                                              const plat::Context& ctx) {
    return maker.newBulkdrainManager(rows, ctx);
  }
};

}  // namespace

template <class Job>
plat::Result<std::shared_ptr<Job>> requestDispatch::bulkJobOfRequest(bool* pbNormal) {
  using kind = jobKind<Job>;
  CorvantaRows& r = *m_rows;
  const bool bDebug = m_con.hasDebugLog();
  auto& mapJobs = m_con.m_mapRequestToManager;
  if (bDebug) debugLog(plat::Logf("m_mapRequestToManager=%v", mapText(mapJobs)));
  const std::string sKey(trimSpace(r.m_sNativeSQL));
  std::shared_ptr<Job> job;
  if (auto it = mapJobs.find(sKey); it != mapJobs.end()) job = std::dynamic_pointer_cast<Job>(it->second);
  if (job && !job->hadWarningsAtNew() && (!kind::bNeedsSessions || job->isConnected())) return {job, Error()};

  if (bDebug) debugLog(plat::Logf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL, jobAt(mapJobs, r.m_sNativeSQL)));
  // No such job can be made: a request that requires one is refused, any
  // other runs as an ordinary request.
  auto unavailable = [&](bool bLog) -> plat::Result<std::shared_ptr<Job>> {
    if (kind::required(r)) {
      *pbNormal = false;
      return {nullptr, m_con.makeDriverError(Error(), "Escape function %v is not available: %v is not supported by "
                                             "this driver", kind::sEscape, kind::sName)};
    }
    if (bLog && bDebug) {
      debugLog(plat::Logf("%v is not available: the request runs as an ordinary request", kind::sName));
    }
    return {nullptr, Error()};
  };
  bulkJobMaker* pMaker = getBulkJobMaker();
  if (pMaker == nullptr) return unavailable(true);
  plat::Result<std::shared_ptr<Job>> made = kind::make(*pMaker, m_rows, m_ctx);
  if (kind::bNoneIsUnavailable && !made.err && !made.value) return unavailable(false);
  if (made.err || !made.value) {
    *pbNormal = false;
    return {nullptr, made.err ? made.err : m_con.makeDriverError(Error(), "No %v job was made", kind::sName)};
  }
  job = std::move(made.value);
  job->setWarningsAtNew(!job->getWarnings().empty());
  mapJobs[sKey] = job;
  kind::made(*job, r);
  return {job, Error()};
}

void requestDispatch::startBulkJob(bulkJob& job) {
  CorvantaRows& r = *m_rows;
  corvantaConnection* pApp = job.getAppCon();
  (pApp ? *pApp : m_con).m_mapRequestToErrors.erase(r.m_sNativeSQL);
  job.setWarnings({});
  if (m_con.hasDebugLog()) {
    debugLog(plat::Logf("m_mapRequestToManager[%v]=%p", r.m_sNativeSQL,
                           jobAt(m_con.m_mapRequestToManager, r.m_sNativeSQL)));
  }
}

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::bulkfillDispatch(bool* pbNormal) {
  CorvantaRows& r = *m_rows;
  plat::Result<std::shared_ptr<bulkfillManager>> found = bulkJobOfRequest<bulkfillManager>(pbNormal);
  if (found.err || !found.value) return {m_rows, found.err};
  bulkfillManager* job = found.value.get();
  if (job->hadWarningsAtNew()) return {m_rows, Error()};
  startBulkJob(*job);

  *pbNormal = false;
  Error err;
  if (r.m_fileImporter) {
    job->setFileImporter(r.m_fileImporter);
    std::vector<NamedValue> aNone;
    err = job->executeInsert(r.m_uActivityCount, aNone, m_ctx);
  } else {
    // A batch still in the host's bytes stays so: the load sessions may
    // compose their rows from those bytes.
    if (Error e = boundValues(true)) return {m_rows, e};
    err = job->executeInsert(r.m_uActivityCount, m_aValues, m_ctx);
  }
  if (err) return {m_rows, err};

  if (!job->getWarningsAtTypeCast().empty()) {
    // Some bound types cannot be cast for the load: the INSERT runs as an
    // ordinary request with the job's bind metadata.
    m_bBatchInsert = job->isBatchInsert();
    m_aBindMetadata = job->getBindMetadata();
    m_bMetadataFromBulkfill = true;
    *pbNormal = true;
    return {m_rows, Error()};
  }
  r.m_bFreedSpool = true;
  return {m_rows, Error()};
}

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::bulkdrainDispatch(bool* pbNormal) {
  CorvantaRows& r = *m_rows;
  const bool bDebug = m_con.hasDebugLog();
  auto& mapJobs = m_con.m_mapRequestToManager;
  const std::string sKey(trimSpace(r.m_sNativeSQL));
  plat::Result<std::shared_ptr<bulkdrainManager>> found = bulkJobOfRequest<bulkdrainManager>(pbNormal);
  if (found.err || !found.value) return {m_rows, found.err};
  std::shared_ptr<bulkdrainManager> job = std::move(found.value);
  if (job->hadWarningsAtNew()) return {m_rows, Error()};

  if (job->isConnected()) {
    // An export of the same text is open: its rows belong to the request
    // that began it, and reading them from here would take rows from it.
    if (!r.m_bRequireBulkdrain) {
      if (bDebug) debugLog("An export of this request text is open: the request runs as an ordinary request");
      return {m_rows, Error()};
    }
    *pbNormal = false;
    return {m_rows, m_con.makeDriverError(Error(), "Cannot Bulkdrain because an export of the same request text is "
                                                   "still open on this session; close its rows first")};
  }

  *pbNormal = false;
  try {
    return runBulkdrainJob(job, sKey, pbNormal);
  } catch (...) {
    // A fault thrown out of the request once the job runs for it (out of
    // memory) reaches no rows that could end the job: it ends here, its
    // sessions with it, and the next request with this text starts afresh.
    // The job's close throws nothing and this takes no memory.
    r.m_bulkdrainManager.reset();
    // The request's own end of the job, on the way out of the host's call:
    // one deadline for all of it.
    (void)job->closeBulkdrainBy(plat::cleanUpDeadline(m_ctx, m_con.m_durAbortReplyTimeout));
    if (auto it = mapJobs.find(sKey); it != mapJobs.end() && it->second == job) mapJobs.erase(it);
    throw;
  }
}

plat::Result<std::shared_ptr<CorvantaRows>> requestDispatch::runBulkdrainJob(
    const std::shared_ptr<bulkdrainManager>& job, const std::string& sKey, bool* pbNormal) {
  CorvantaRows& r = *m_rows;
  const bool bDebug = m_con.hasDebugLog();
  auto& mapJobs = m_con.m_mapRequestToManager;
  startBulkJob(*job);
  job->useRequest(m_rows, m_ctxHost, m_ctx);
  r.m_bulkdrainManager = job;
  Error err = boundValues();
  if (!err) err = job->executeSelect(m_aValues);
  if (err || job->refusedAtRun()) {
    // No rows reach the application to close the job with: it ends here,
    // and the next request with this text starts afresh.
    r.m_bulkdrainManager.reset();
    // The request's own end of the job, on the way out of the host's call:
    // one deadline for all of it.
    err = m_con.chainErrors(err, job->closeBulkdrainBy(plat::cleanUpDeadline(m_ctx, m_con.m_durAbortReplyTimeout)));
    if (err) {
      if (auto it = mapJobs.find(sKey); it != mapJobs.end() && it->second == job) mapJobs.erase(it);
      return {m_rows, err};
    }
    // The export was refused with warnings (try mode): they stay readable
    // under the request text, and the request runs as an ordinary one.
    job->setWarningsAtNew(true);
    *pbNormal = true;
    return {m_rows, Error()};
  }
  std::shared_ptr<CorvantaRows> control = job->takeControlRows();
  if (!control) return {m_rows, m_con.makeDriverError(Error(), "The Bulkdrain job has no control rows")};
  // The control rows stand for the request from here on: whoever holds
  // them holds the request's rows (the job's activity count, its export
  // settings) and the job.
  control->m_requestRows = m_rows;
  control->m_bulkdrainManager = job;
  // The rows are made: the request's time-out bounds the job no longer.
  job->createdFor();
  if (bDebug) debugLog(plat::Logf("m_bulkdrainManager=%p", static_cast<const void*>(job.get())));
  return {control, Error()};
}

Error requestDispatch::bulkdrainMetadataParameters() {
  CorvantaRows& r = *m_rows;
  if (!m_args.empty()) {
    const plat::SqlValue& first = m_args[0].value;
    const plat::SqlOpaque* pOpaque = first.getIf<plat::SqlOpaque>();
    if (batchRows(first) != nullptr ||
        (pOpaque && (pOpaque->holds<BoundBatch>() || pOpaque->holds<BoundRows>()))) {
      return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainBatchedMetadata, "Cannot Bulkdrain batched metadata parameters");
    }
  }
  if (m_args.size() != 3) {
    return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataCount, "Bulkdrain expected metadata parameter count 3, got %v",
                                     m_args.size());
  }
  const plat::Bytes* pScale = nullptr;
  const std::vector<uint16_t>* pRawDataType = nullptr;
  const std::vector<uint64_t>* pByteCount = nullptr;
  Error errType;
  for (size_t i = 0; i < m_args.size(); ++i) {
    const plat::SqlValue& v = m_args[i].value;
    if (const plat::Bytes* p = v.getIf<plat::Bytes>()) {
      pScale = p;
    } else if (const auto* p16 = v.opaque<std::vector<uint16_t>>()) {
      pRawDataType = p16;
    } else if (const auto* p64 = v.opaque<std::vector<uint64_t>>()) {
      pByteCount = p64;
    } else {
      std::string sType;
      if (const CorvantaValue* pValue = v.opaque<CorvantaValue>()) {
        sType = "(" + std::string(dataTypeInfo(pValue->CookedDataType()).sTypeName) + ")";
      }
      errType = m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataType, "Bulkdrain found unexpected metadata parameter %v type %v%v value %v",
                                          i + 1, plat::sqlTypeName(v), sType, v);
    }
  }
  if (errType) return errType;
  const size_t nScale = pScale ? pScale->size() : 0;
  const size_t nRawDataType = pRawDataType ? pRawDataType->size() : 0;
  const size_t nByteCount = pByteCount ? pByteCount->size() : 0;
  if (nScale != nRawDataType || nScale != nByteCount) {
    return m_con.makeDriverErrorCode(Error(), kErrorBulkdrainMetadataLengths,
                                     "Bulkdrain expected equal lengths for metadata parameters, got len(uaScale)=%v, "
                                     "len(uaRawDataType)=%v, len(uaByteCount)=%v",
                                     nScale, nRawDataType, nByteCount);
  }
  const size_t n = nScale;
  r.m_aColumnMetadata.clear();
  r.m_asColumnNames.clear();
  r.m_atColumnScanTypes.clear();
  r.m_aColumnMetadata.reserve(n);
  const bool bTyped = m_con.m_params.M_bCorvantaValues;
  for (size_t j = 0; j < n; ++j) {
    columnMetadata col;
    col.M_uRawDataType = (*pRawDataType)[j];
    col.M_uByteCount = (*pByteCount)[j];
    col.M_uScale = (*pScale)[j];
    col.M_uCookedDataType = cookedDataType(col.M_uRawDataType);
    col.M_sTypeName = std::string(dataTypeInfo(col.M_uCookedDataType).sTypeName);
    r.m_aColumnMetadata.push_back(std::move(col));
    r.m_asColumnNames.emplace_back();
    r.m_atColumnScanTypes.push_back(columnScanType(r.m_aColumnMetadata.back().M_uCookedDataType, bTyped));
  }
  return r.executeSQLRequest(plat::Background(), {}, {});
}

}  // namespace corvantasql
